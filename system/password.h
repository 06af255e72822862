/* Password hashes and sysinfo.dat, the file that backups carry for the PC player.
 *
 * Hashes are the traditional DES form of crypt(3): 13 characters, the 2 of the salt first.
 * The results live in process-wide buffers that the next call overwrites: copy a hash
 * before hashing again. No hash is ever printed. */
#ifndef DVR_SYSTEM_PASSWORD_H
#define DVR_SYSTEM_PASSWORD_H

#include "board_build.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* crypt(password, salt), at most 127 characters; "" when crypt gives nothing. */
const char *passwd_crypt(const char *password, const char *salt);

/* A fresh salt from the system's random source: 2 characters of "./0-9A-Za-z". */
const char *make_salt(void);

/* The hash of password with a fresh salt. */
const char *passwd_encrypt(const char *password);

/* 1 when password hashes to stored (a single 13-character hash, whose first 2 characters
 * are its salt), else 0. */
int passwd_check(const char *password, const char *stored);

/* Writes DIR/sysinfo.dat, 18 lines: "PASSWORD = HASH" (a password of more than 8
 * characters: the hash of its first 8 and the hash of the rest, one after the other), one
 * "CAM = NN, TITLE, NONE|COVERT" line per camera of the attached configuration record, and
 * "QXJ_OPT_OEM = ON|OFF" from the option OPT_AVI_NO_BACKUP of options.dat. The file is
 * replaced whole or not at all. 1 when written; 0 with "sysinfo.dat file open error" when
 * it cannot be created there (or its path is longer than 63 characters), with
 * "sysinfo.dat file write error" when it cannot be written, with "sysinfo.dat password
 * hash error" when crypt refuses the password (past its length limit), and without a
 * message when no configuration record is attached. On 0 an older file stays as it was. */
int sysinfo_write(const char *dir, const char *password);

#if DVR_BOARD_NEWER
/* The text after "PASSWORD = " in DIR/sysinfo.dat (at most 63 characters) into out, which
 * holds 64; "" when the file has no such line. out stays as it is when the file cannot be
 * opened or is no regular file (a link, a fifo). */
void sysinfo_read_password(const char *dir, char *out);
#endif

#ifdef __cplusplus
}
#endif

#endif
