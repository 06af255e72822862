/* The user-action log: what a logged-in user does becomes a system-log record (type 15) and,
 * during the hours a weekly schedule selects, a line of /hdda/save_user_log.txt, which another
 * program collects with save_user_log_read_all. The file is guarded by semaphore 0x609; the
 * status word user_log_pending is 1 while it holds lines that were not collected. */
#ifndef DVR_STORAGE_LOG_USER_LOG_H
#define DVR_STORAGE_LOG_USER_LOG_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SAVE_USER_LOG_PATH "/hdda/save_user_log.txt"
/* Bytes of one entry of save_user_log_read_all's array: a line of at most 79 bytes and its
 * terminator. */
#define SAVE_USER_LOG_ENTRY_SIZE 80
/* Entries save_user_log_read_all copies at most in one call. */
#define SAVE_USER_LOG_MAX_LINES 1024

/* Logs a user action. Mode 0: the line is the acting user's name ("ADMIN" for user 0; ""
 * for a user without a name slot), " : " and text; other modes: text itself. The line is cut
 * to 77 characters, so that it and "\r\n" fit 80 bytes. It goes to the system log, and is
 * appended with "\r\n" to save_user_log.txt when the status asks to save user actions, the
 * configuration's user-log mode is 1 or 2 and its switch is 1, /hdda is mounted and the
 * schedule's byte of this weekday and hour is not 0. */
void user_action_log(int mode, const char *text);

/* Appends line to save_user_log.txt whole, or nothing (a failed write is cut back): then the
 * pending word is 1. Prints "save file open error  file-name : %s" when the file cannot be
 * opened; nothing is deleted. */
void save_user_log_append(const char *line);

/* Copies the lines of save_user_log.txt, oldest first, into out: entries of
 * SAVE_USER_LOG_ENTRY_SIZE bytes, each a line with its line end cut to 79 bytes and a
 * terminator (a line longer than 255 characters counts as several), at most
 * SAVE_USER_LOG_MAX_LINES. Returns the number copied. When all were copied the file is
 * deleted and the pending word is 0; lines past the maximum stay in the file (rewritten
 * without the copied ones) and the pending word stays 1. A file that cannot be opened gives
 * 0 ("read file open error  file-name : %s") and changes nothing. */
int save_user_log_read_all(void *out);

#ifdef __cplusplus
}
#endif

#endif
