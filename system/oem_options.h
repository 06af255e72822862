/* OEM option files: a recorder sold under a customer's label adjusts its factory defaults
 * with default_config.dat, and carries process options in options.dat.
 *
 * Both files are text, one option a line: its name and its value, separated by blanks,
 * tabs or '=' (runs count as one). A line whose first character is '#' is a comment; a
 * line is read in pieces of at most 1,023 characters. Names match exactly. All messages go
 * to standard output. */
#ifndef DVR_SYSTEM_OEM_OPTIONS_H
#define DVR_SYSTEM_OEM_OPTIONS_H

#include "system/system_global.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tokens of a line: at most OEM_MAX_TOKENS, and a null after the last one. */
#define OEM_MAX_TOKENS 9
/* A value is never longer than a line piece: an out buffer of this size always holds it. */
#define OEM_VALUE_SIZE 1024

/* One row of the default-option table. The setter's result: negative, the value is
 * invalid (the parser says so); 0, not used; positive, applied. */
typedef struct oem_option {
    const char *name;
    int (*setter)(system_global *record, const char *value);
    int reserved;
} oem_option;

/* One row of a caller's table for oem_default_config_read; a null name ends the table.
 * The handler gets the value and the row's word; a negative result reports the value. */
typedef struct oem_config_entry {
    const char *name;
    int (*handler)(const char *value, intptr_t word);
    intptr_t word;
} oem_config_entry;

/* One row of an options.dat table; a null name ends the table. */
enum oem_opt_type {
    OEM_OPT_INTEGER = 0,   /* value: int *, digits only */
    OEM_OPT_BOOLEAN = 1,   /* value: int *, "ON" and "TRUE" are 1, anything else 0 */
    OEM_OPT_TEXT = 2,      /* value: char **, receives a heap copy (an earlier one is kept) */
    OEM_OPT_MENU_STYLE = 3 /* value: int *, "MENU_STYLE_2" .. "MENU_STYLE_10" are 1 .. 9, else 0 */
};
typedef struct oem_opt_entry {
    const char *name;
    int type;
    void *value;
} oem_opt_entry;

/* The library's options.dat table: "OPT_AVI_NO_BACKUP" (integer) into
 * oem_opt_avi_no_backup, which holds -1 until a file sets it. */
extern oem_opt_entry oem_opt_table[];
extern int oem_opt_avi_no_backup;

/* Applies "./oem_data/default_config.dat" (relative to the working directory) to a
 * configuration image; a missing file leaves it as it is, with one message. */
void oem_default_config_load(system_global *record);

/* Splits line in place at blanks, '=', tabs, CR and LF; tokens[] (OEM_MAX_TOKENS + 1
 * entries) receives the tokens and a null after them. Returns their number. */
int oem_tokenize(char *line, char **tokens);

/* The value of the first line of "./oem_data/default_config.dat" that names the option,
 * copied into out (OEM_VALUE_SIZE bytes). 1 when found, else 0 and out unchanged. */
int oem_default_config_get(const char *name, char *out);

/* Calls the handler of the table's row for each line of
 * "/root/application/oem_data/default_config.dat" that names one; other names are
 * skipped without a message. */
void oem_default_config_read(const oem_config_entry *table);

/* Applies "/root/application/oem_data/options.dat" to the table; names it lacks are
 * skipped without a message. */
void oem_options_load(oem_opt_entry *table);

/* Dotted-quad text into four bytes, first number first; a number of 256 or more, and a
 * number the text lacks, gives 0. */
void parse_ip_quad(const char *text, unsigned char *out);

#ifdef __cplusplus
}
#endif

#endif
