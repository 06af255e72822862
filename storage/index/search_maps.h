/* The calendar maps of the search screen, from the master index: a month's days, hours,
 * minutes and per-minute cameras, and a day's hours. Local time of the recorder's zone. */
#ifndef DVR_STORAGE_INDEX_SEARCH_MAPS_H
#define DVR_STORAGE_INDEX_SEARCH_MAPS_H

#include "system/abi.h"
#include "system/record.h"

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The month map, 134,703 bytes, byte-packed, integers little-endian and unaligned. year (e.g.
 * 2017) and month (1..12) are the caller's; day[d]: a recording starts on day d + 1;
 * hour[d * 24 + h]: one starts in that hour; minute[d * 1440 + h * 60 + m]: a recording
 * covers that minute; channel_mask[d * 1440 + h * 60 + m]: the cameras recorded in it. */
#define SEARCH_DB_MONTH_MAP_SIZE 134703
#define SEARCH_DB_MONTH_DAYS 31
#define SEARCH_DB_MINUTES_A_DAY 1440
#define SEARCH_DB_MONTH_MAP_FIELDS(F, R)              \
    F(R, map_year, 0, 1, 4, i32)                      \
    F(R, map_month, 4, 1, 4, i32)                     \
    F(R, map_day, 8, 31, 1, u8)                       \
    F(R, map_hour, 39, 744, 1, u8)                    \
    F(R, map_minute, 783, 44640, 1, u8)               \
    F(R, map_channel_mask, 45423, 44640, 2, u16)

DVR_RECORD_CONSTANTS(SEARCH_DB_MONTH_MAP, SEARCH_DB_MONTH_MAP_FIELDS)

typedef struct search_db_month_map {
    unsigned char bytes[SEARCH_DB_MONTH_MAP_SIZE];
} search_db_month_map;

/* The time_t of a local calendar time (month 1..12; 13 is January of the next year) by the
 * library's one conversion: the date's own daylight saving, the earlier instant of a repeated
 * hour. -1 outside what can be shown. */
time_t search_db_local_to_time(int year, int month, int day, int hour, int minute, int second);

/* Fills the month map of map's year and month (everything from byte 8 on cleared first, also
 * on failure): the number of records that start in the month; 0 when the master is empty, the
 * month lies outside it or the work buffer cannot be had; -1 when the master cannot be opened
 * (system-log entry "Error open DB(%s)"), looked at or read. */
int db_search(search_db_month_map *map);

/* The 24-hour map of a day (hours[h] = 1 when a recording starts in that hour) into hours:
 * 0. hours is left as it was when the master cannot be opened or the day's records read. */
int search_db_day_search(int year, int month, int day, unsigned char hours[24]);

/* Where a month (a day) lies against the master's first and last records: 0 before the first
 * record's or after the last record's, 2 the first record's, 1 in between, and 1 on a read or
 * seek error (its line printed). The day check reads its first record from file's position. */
int h_check_first_last_db_month_date(FILE *file, int year, int month);
int h_day_for_hour_first_and_last_check(FILE *file, int year, int month, int day);

/* The byte offset of a record that starts before the month (the day), by binary search over
 * the master's records; 0 when none is found. */
long h_month_first_position(FILE *file, int year, int month);
long h_day_first_position(FILE *file, int year, int month, int day);

/* The local hour of t when it falls on the day; -1 before the day, -2 after it. */
int h_record_hour_of_day(int year, int month, int day, time_t t);

/* Marks hours[h] for each record read from file's position on whose start falls on the day,
 * up to the first that starts after it ("DB>Search END"): 0. */
int h_day_hour_map_fill(FILE *file, int year, int month, int day, unsigned char hours[24]);

#ifdef __cplusplus
}
#endif

#endif
