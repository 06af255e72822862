/* The POS log: text messages of the numbered POS sources (0 to 15), each stored behind a
 * 76-byte header in pos_event_log.db on the first recording disk, in the order written.
 * Guarded by semaphore 0x50A. The path is taken anew on every call, so no file is made in
 * the directory of a disk that is not mounted. */
#ifndef DVR_STORAGE_LOG_POS_LOG_H
#define DVR_STORAGE_LOG_POS_LOG_H

#include "system/abi.h"
#include "system/record.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POS_LOG_HEADER_SIZE 76
#define POS_LOG_RESULT_SIZE 26
#define POS_LOG_LINE_SIZE 100
#define POS_LOG_SOURCES 16

/* The record header: the source's camera channel, the write's kind, the channel's bit of
 * the POS status word, how the text ends its lines (0 "\r\n", 1 "\r", 2 "\n"), the source,
 * the u32 length of the text that follows, and the local date and time of the write. */
#define POS_LOG_HEADER_FIELDS(F, R)        \
    F(R, pos_channel, 0, 1, 1, u8)         \
    F(R, pos_kind, 1, 1, 1, u8)            \
    F(R, pos_status, 2, 1, 1, u8)          \
    F(R, pos_line_end, 4, 1, 1, u8)        \
    F(R, pos_source, 5, 1, 1, u8)          \
    F(R, pos_length, 6, 1, 4, u32)         \
    F(R, pos_date, 10, 1, 8, text)         \
    F(R, pos_time, 18, 1, 6, text)         \
    F(R, pos_name, 24, 1, 32, text)
DVR_RECORD_CONSTANTS(POS_LOG_HEADER, POS_LOG_HEADER_FIELDS)

/* A query: i32 from and to (both inclusive), u32 channel mask (bit = header channel), u8
 * text flag (0: no text condition), then the NUL-terminated text the message must hold. */
#define POS_LOG_QUERY_FIELDS(F, R)         \
    F(R, pos_query_from, 0, 1, 4, i32)     \
    F(R, pos_query_to, 4, 1, 4, i32)       \
    F(R, pos_query_channels, 8, 1, 4, u32) \
    F(R, pos_query_text_flag, 12, 1, 1, u8)
DVR_RECORD_CONSTANTS(POS_LOG_QUERY, POS_LOG_QUERY_FIELDS)
#define POS_LOG_QUERY_OFF_text 13

/* A search result: the header's date, time, source, channel, status bit and line end, the
 * u32 offset of the record's header in the file and the u32 length of its text. */
#define POS_LOG_RESULT_FIELDS(F, R)        \
    F(R, pos_result_date, 0, 1, 8, text)   \
    F(R, pos_result_time, 8, 1, 6, text)   \
    F(R, pos_result_source, 14, 1, 1, u8)  \
    F(R, pos_result_channel, 15, 1, 1, u8) \
    F(R, pos_result_status, 16, 1, 1, u8)  \
    F(R, pos_result_line_end, 17, 1, 1, u8) \
    F(R, pos_result_offset, 18, 1, 4, u32) \
    F(R, pos_result_length, 22, 1, 4, u32)
DVR_RECORD_CONSTANTS(POS_LOG_RESULT, POS_LOG_RESULT_FIELDS)

/* Appends a record of source (0 to 15) with length bytes of text: header and text in one
 * write, cut back when it fails. 1, or -1 (a source outside 0..15, a negative length, no
 * first recording disk, a file that cannot be opened or made: "create pos log db(%s) fail",
 * a failed write). */
int pos_log_write(int kind, int source, const char *name, const char *text, int length);

/* Fills out (room for max entries of POS_LOG_RESULT_SIZE bytes) with the records in the time
 * window whose channel (0 to 31) is in the mask and, with the text flag, whose text holds the
 * query's text: the count, -2 when out is full (also at once when max <= 0), -1 when the file
 * cannot be opened or read. The search ends at the first record after the window, and at a
 * record whose length runs past the end of the file. Prints "pos log search cnt = %d". */
int pos_log_search(const void *query, void *out, int max);

/* Splits the text of the record at offset into lines at its line end (a line-end byte above
 * 2 reads as 0) and copies at most max_lines of them, each cut to 99 bytes and terminated,
 * into out (entries of POS_LOG_LINE_SIZE bytes); a last line without a line end is not
 * returned. The number of lines, 0 for max_lines <= 0, -1 when the header or the text cannot
 * be read whole ("%s head read error", "%s data read error"). */
int pos_log_read_record(int max_lines, uint32_t offset, void *out);

/* The local time of an eight-digit date and a six-digit time, as the log records' times. */
time_t pos_log_record_time(const char *date, const char *time);
/* The same as "YYYY/MM/DD hh:mm:ss", in time_t_2_str's buffer. */
const char *pos_log_record_time_str(const char *date, const char *time);

#ifdef __cplusplus
}
#endif

#endif
