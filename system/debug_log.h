/* The time-stamped debug lines of the storage, backup and index code: each goes to
 * standard output at once and, while the first recording disk is mounted, is appended to
 * /hdda/debug.log, which moves to /hdda/debug.log.old once it is larger than 100 MiB. */
#ifndef DVR_SYSTEM_DEBUG_LOG_H
#define DVR_SYSTEM_DEBUG_LOG_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when /hdda is mounted, so that the debug file may be appended; 0 otherwise. Moves a
 * debug.log larger than 104,857,600 bytes to debug.log.old first (replacing it). */
int debug_log_check(void);

/* Writes "[YYYY/MM/DD hh:mm:ss.mmm] : " and the message, local time, to standard output
 * and, when debug_log_check allows, to /hdda/debug.log with a time stamp of its own. The
 * message carries its own newline. Failures to write the file are silent. */
void debug_log_write(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
