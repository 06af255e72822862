/* A local calendar time to time_t, by the library's own rules for fields out of their
 * range and for the daylight-saving flag. */
#ifndef DVR_STATUS_CALENDAR_TIME_H
#define DVR_STATUS_CALENDAR_TIME_H

#include "system/abi.h"

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The time_t whose local time (in the process's zone, as localtime shows it) is *tm; -1
 * when there is none. Fields out of their range carry over first, days of 0 and below
 * counting back into the months before (day 0 is the last day of the month before); seconds
 * 60 and 61 stay and are added after the search for the minute. A DST flag above 1 is
 * stored back as 1 first. A DST flag of 0 or 1 must be the one the time has (else -1, also
 * for a standard-time request in summer); a negative one takes either, and of the two times
 * of the hour repeated when daylight saving ends the earlier one. A time the clock skips
 * gives -1. Any time that localtime can show is found, also after 2038.
 * On success *tm is rewritten with the local time of the result; on failure it keeps its
 * fields. */
time_t time_tm_2_time_t(struct tm *tm);

#ifdef __cplusplus
}
#endif

#endif
