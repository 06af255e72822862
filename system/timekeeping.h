/* Time on the recorder: its clock runs in UTC, and everything is shown and filed in the
 * local time of the zone chosen by index from time_zone_table.
 *
 * The time lock (semaphore 0x509) serialises, across the recorder's processes and their
 * threads, the zone helper's queries, every conversion between time_t and local time and
 * the zone changes of time_zone_set_tz. Results handed out in a buffer (zone name, texts,
 * the DST-shifted record, the local-time record) belong to the calling thread and are
 * overwritten by its next call of the same function. */
#ifndef DVR_SYSTEM_TIMEKEEPING_H
#define DVR_SYSTEM_TIMEKEEPING_H

#include "board_build.h"
#include "system/system_global.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The zones a recorder offers, by index: names of /usr/share/zoneinfo. Index 0 is the
 * default; some names appear twice. */
#define TIME_ZONE_COUNT 77
extern const char *const time_zone_table[TIME_ZONE_COUNT];

/* ---- The time lock -------------------------------------------------------------------- */

/* Takes the lock (creating its semaphore on first use): 0, or -1 when it was not taken. */
int time_lock(void);
/* Gives back only what this thread holds: 0 when it holds nothing, else the result of
 * signal_sem_wait_signal. */
int time_unlock(void);

/* ---- Arithmetic ----------------------------------------------------------------------- */

/* Carries *low into *high so that 0 <= *low < base (floor division: -120 minutes are -2
 * hours and 0 minutes); *high * base + *low does not change. Nothing for base <= 0. Any
 * values are carried without overflow; a *high that leaves int wraps around. */
void time_normalize(int *high, int *low, int base);

/* A copy of *tm, 60 minutes later (carried into the hours, not into the days) and with its
 * DST flag 1, in a record of the calling thread. */
struct tm *time_tm_add_dst_hour(const struct tm *tm);

/* Seconds since 1970-01-01 00:00:00 UTC of a UTC calendar time (month 1..12, full year),
 * without any zone; seconds, minutes and hours beyond their range carry over. The 32-bit
 * result wraps after 2038. Prints the conversion on standard output. */
int32_t time_mktime(int year, int month, int day, int hour, int minute, int second);

/* ---- The clock ------------------------------------------------------------------------ */

/* Sets the system time (no zone); 1 whatever the platform answers. */
#if DVR_BOARD_NEWER
int time_set(time_t seconds, long microseconds);
#else
int time_set(time_t seconds);
#endif

/* The time of day: gettimeofday's result, 0 or -1. */
int time_get_now(time_t *seconds, long *microseconds);
/* Milliseconds of the time of day, as a signed 32-bit value that wraps. */
int32_t time_get_msec(void);

/* ---- Texts and local time --------------------------------------------------------------
 * Texts are "YYYY/MM/DD hh:mm:ss" (month 1..12) in local time.
 *
 * A local time takes the daylight saving of its own date. One that occurs twice (the hour
 * repeated when daylight saving ends) is the earlier instant, whatever was converted
 * before; one that the clock skips (the hour when it starts) is read with the offset before
 * the change (02:30 becomes 03:30 daylight time). -1 for a time localtime cannot show. The
 * conversions take the time lock. */

/* In a buffer of the calling thread. */
const char *time_t_2_str(time_t t);
const char *time_tm_2_str(const struct tm *tm);
/* localtime(t), in a record of the calling thread; NULL when it cannot be shown. */
struct tm *time_localtime(time_t t);

/* The time_t of a local time written as year, month, day, hour, minute and second with
 * one separator character between the fields (fields at positions 0, 5, 8, 11, 14, 17; a
 * field past the end of the text reads 0). */
time_t time_str_2_time_t(const char *text);
/* The same from six ints: second, minute, hour, day of month, month 0..11, years since
 * 1900. */
time_t time_fields_2_time_t(const int fields[6]);
/* The time_t of a wall-clock time given as seconds counted in local time (the local time
 * read as if it were UTC). */
time_t time_local_seconds_2_time_t(time_t local_seconds);

/* The start time (local) of a recording or export file name: the base name is
 * "YYYYMMDD_hhmmss" and 7 more characters (22 in all), or the same behind 6 more in front
 * (28). Another length: 0 and a line on standard output. */
time_t time_file_name_2_time_t(const char *name);

/* ---- Zones and daylight saving -------------------------------------------------------- */

/* The zone name of a table index in a buffer of the calling thread; NULL outside 0..76. */
const char *time_zone_name(int zone);

/* Answers of the zone helper /bin/tzset (and, for the rules, the zone dump /bin/zdump).
 * A zone index outside the table, or an answer without its number, gives 0; so does a
 * helper that has not answered within 30 seconds (it is killed, and a debug line says so).
 * When the helper cannot be started at all the process ends (status 1) after a line on
 * standard error. Answers are kept for the rest of the hour in which they cannot change. */

/* The zone's standard offset in seconds: added to a UTC time it gives local standard
 * time. */
int time_get_timeoffset(int zone);
/* 1 when daylight saving is in force at t in the zone, else 0. */
int time_get_dst(time_t t, int zone);
/* 1 when daylight saving is in force in the zone an hour from now, else 0. */
int time_get_dst_p_one(int zone);
/* The number of lines of the zone's verbose dump (zdump -v): how many changes the zone's
 * rules make, for the caller to interpret. */
int time_get_dst_rules(int zone);

/* 1 when daylight saving is in force at t by the configuration image: the zone's rules when
 * its DST-by-zone flag is set, else its manual window (start to one hour before the end, in
 * the year of t; a window whose end comes before its start spans the new year), else 0. */
int time_is_dst(time_t t, const system_global *config);

/* The helper's reading of the real-time clock (seconds since 1970, UTC); 0 when it cannot
 * be had. */
unsigned int tzset_rtc_read(void);

/* Makes /etc/localtime a symbolic link to the zone's file: the command's status (0 done),
 * -1 for an index outside the table. */
int time_zone_link(int zone);
/* Sets TZ to the zone's name in this process's environment and re-reads the zone, under
 * the time lock; nothing for an index outside the table. */
void time_zone_set_tz(int zone);
/* Deletes /etc/localtime: 0, or -1. */
int time_zone_unlink(void);

/* ---- NTP ------------------------------------------------------------------------------ */

/* Asks the server through "ntpdate -q" for the clock's offset: 1 and the offset in whole
 * seconds (truncated toward zero) through *offset when an offset was read and no line said
 * "no server", else 0. A server name must be 1 to 255 characters and not start with '-'.
 * Every line of ntpdate is printed as "<< LINE". When no pipe can be made the process
 * ends (status 1).
 *
 * The time module's two notifications, msg_send_cmd18_q6 and msg_send_cmd19_q6, are with
 * the other fixed messages in system/ipc.h. */
int ntp_query(const char *server, int *offset);

#ifdef __cplusplus
}
#endif

#endif
