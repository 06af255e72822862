/* Field accessors of the three sub-records of the shared status area that the library
 * knows: shared_status_pos, shared_status_disk and shared_status_app.
 *
 * Every field is little-endian and unaligned, read and written byte by byte, without a
 * lock. Each sub-record's address is taken from shared_status_pointer on the first call
 * that finds the segment attached and kept for the life of the process. Before the
 * segment is attached the fields read as 0 and writes are dropped; nothing is kept, so
 * the accessors work as soon as it is attached. */
#ifndef DVR_STATUS_STATUS_ACCESSORS_H
#define DVR_STATUS_STATUS_ACCESSORS_H

#include "board_build.h"
#include "system/abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fields of each sub-record (system/record.h): name, offset in the sub-record, element
 * count, width of one element, type, then the accessors. The accessors of a field named
 * NAME:
 *   get              TYPE' status_get_NAME(void)    (u8 and u16 widened to u32)
 *   get_set          the get, and void status_set_NAME(TYPE value)
 *   flags            the get, and void status_set_NAME_bits(uint32_t mask) (OR) and
 *                    void status_clear_NAME_bits(uint32_t mask) (AND NOT)
 *   flags_clear_all  the get, status_set_NAME_bits, and void status_clear_NAME_bits(void),
 *                    which clears the whole word
 *   bit_numbers      the get, and void status_set_NAME_bits(int n) and
 *                    void status_clear_NAME_bits(int n), bit n only; n outside the
 *                    field's bits changes nothing
 *   elements         uint32_t status_get_NAME(int i), void status_set_NAME(int i, TYPE v)
 *   counters         uint32_t status_get_NAME(int i), void status_inc_NAME(int i): a value
 *                    below 250 goes up by one, any other becomes 1
 *   bytes_set_copy   void status_set_NAME(int i, uint8_t v), and
 *                    void status_get_NAME(unsigned char out[COUNT]) copies the whole field
 *   by_hand          no generated accessor (see the declarations below the list)
 * An element index outside 0..COUNT-1 reads 0 and writes nothing. */
#define SHARED_STATUS_POS_FIELDS(F, R)                  \
    F(R, pos_0, 0, 1, 4, u32, get)                      \
    F(R, pos_54, 54, 1, 4, u32, by_hand)                \
    F(R, pos_58, 58, 1, 4, u32, by_hand)                \
    F(R, pos_62, 62, 1, 4, u32, by_hand)                \
    F(R, pos_66, 66, 1, 4, u32, by_hand)                \
    F(R, pos_70, 70, 1, 4, u32, by_hand)                \
    F(R, pos_74, 74, 1, 4, u32, by_hand)                \
    F(R, pos_82, 82, 1, 4, u32, by_hand)

#define SHARED_STATUS_DISK_FIELDS(F, R)                 \
    F(R, disk_0, 0, 1, 1, u8, get)                      \
    F(R, disk_1, 1, 1, 1, u8, by_hand)                  \
    F(R, disk_2, 2, 1, 4, u32, get_set)                 \
    F(R, backup_partition, 6, 1, 1, u8, get_set)

#define SHARED_STATUS_APP_FIELDS(F, R)                  \
    F(R, app_0, 0, 1, 4, u32, get_set)                  \
    F(R, app_4, 4, 1, 4, u32, get_set)                  \
    F(R, app_8, 8, 1, 4, u32, get_set)                  \
    F(R, app_12, 12, 1, 4, u32, get_set)                \
    F(R, app_16, 16, 1, 4, u32, get_set)                \
    F(R, app_20, 20, 1, 4, u32, get_set)                \
    F(R, app_24, 24, 1, 4, u32, get_set)                \
    F(R, app_28, 28, 1, 4, u32, get_set)                \
    F(R, app_32, 32, 1, 4, u32, get_set)                \
    F(R, app_36, 36, 1, 4, u32, get_set)                \
    F(R, app_40, 40, 1, 4, u32, get_set)                \
    F(R, app_44, 44, 1, 4, u32, get_set)                \
    F(R, app_48, 48, 1, 4, u32, get_set)                \
    F(R, app_52, 52, 1, 4, u32, get_set)                \
    F(R, app_56, 56, 1, 4, u32, get_set)                \
    F(R, app_60, 60, 1, 4, u32, get_set)                \
    F(R, app_64, 64, 1, 4, u32, get_set)                \
    F(R, app_68, 68, 1, 4, u32, get_set)                \
    F(R, app_72, 72, 1, 4, u32, get_set)                \
    F(R, app_76, 76, 1, 4, u32, flags)                  \
    F(R, app_80, 80, 1, 4, u32, flags_clear_all)        \
    F(R, app_84, 84, 5, 4, u32, elements)               \
    F(R, app_104, 104, 1, 4, u32, flags)                \
    F(R, internal_usb, 108, 1, 4, u32, get_set)         \
    F(R, app_112, 112, 1, 8, u64, get_set)              \
    F(R, app_120, 120, 1, 2, u16, get_set)              \
    F(R, app_122, 122, 1, 2, u16, get_set)              \
    F(R, app_124, 124, 1, 4, u32, by_hand)              \
    F(R, app_128, 128, 1, 4, u32, by_hand)              \
    F(R, app_132, 132, 1, 4, u32, by_hand)              \
    F(R, app_136, 136, 1, 4, u32, by_hand)              \
    F(R, app_140, 140, 1, 4, u32, by_hand)              \
    F(R, app_148, 148, 1, 4, u32, get_set)              \
    F(R, app_156, 156, 1, 4, u32, get_set)              \
    F(R, app_160, 160, 1, 4, u32, get_set)              \
    F(R, save_user_log, 164, 1, 4, u32, get_set)        \
    F(R, user_log_pending, 168, 1, 4, u32, get_set)     \
    F(R, app_172, 172, 1, 4, u32, get_set)              \
    F(R, app_176, 176, 1, 4, u32, get_set)              \
    F(R, app_180, 180, 1, 4, u32, get_set)              \
    F(R, app_184, 184, 1, 4, u32, get_set)              \
    F(R, app_188, 188, 1, 4, u32, get_set)              \
    F(R, app_192, 192, 1, 4, u32, get_set)              \
    F(R, app_196, 196, 1, 4, u32, get_set)              \
    F(R, app_200, 200, 1, 2, u16, bit_numbers)          \
    F(R, app_202, 202, 1, 1, u8, get_set)               \
    F(R, app_203, 203, 1, 1, u8, get_set)               \
    F(R, app_204, 204, 1, 4, u32, get_set)              \
    F(R, app_208, 208, 1, 4, u32, get_set)              \
    F(R, app_212, 212, 1, 1, u8, get_set)               \
    F(R, app_213, 213, 1, 4, u32, get_set)              \
    F(R, app_217, 217, 1, 4, u32, get_set)              \
    F(R, app_221, 221, 1, 4, u32, get_set)              \
    F(R, app_225, 225, 1, 4, u32, get_set)              \
    F(R, app_233, 233, 16, 1, u8, counters)             \
    F(R, usb_target, 249, 1, 4, u32, get_set)           \
    F(R, app_253, 253, 1, 1, u8, get_set)               \
    SHARED_STATUS_APP_TAIL_FIELDS(F, R)

#if DVR_BOARD_NEWER
#define SHARED_STATUS_APP_TAIL_FIELDS(F, R)             \
    F(R, app_254, 254, 1, 1, u8, get_set)               \
    F(R, app_255, 255, 1, 4, u32, get_set)              \
    F(R, usb_target_mode, 259, 1, 1, u8, get_set)       \
    F(R, app_260, 260, 1, 1, u8, get_set)               \
    F(R, app_261, 261, 1, 1, u8, get_set)               \
    F(R, app_262, 262, 1, 1, u8, get_set)               \
    F(R, app_263, 263, 1, 1, u8, get_set)               \
    F(R, app_264, 264, 16, 1, u8, bytes_set_copy)       \
    F(R, app_280, 280, 1, 2, u16, get_set)              \
    F(R, rec_file_minutes, 282, 1, 1, u8, get_set)      \
    F(R, app_283, 283, 1, 1, u8, get_set)               \
    F(R, app_284, 284, 1, 1, u8, get_set)
#else
/* The older layout ends with a word at 254. */
#define SHARED_STATUS_APP_TAIL_FIELDS(F, R)             \
    F(R, app_254, 254, 1, 4, u32, get_set)
#endif

#define SHARED_STATUS_FIELDS(F, R) \
    SHARED_STATUS_POS_FIELDS(F, R) SHARED_STATUS_DISK_FIELDS(F, R) SHARED_STATUS_APP_FIELDS(F, R)

/* A field's type as it is stored, and as its get returns it. */
#define STATUS_TYPE_u8 uint8_t
#define STATUS_TYPE_u16 uint16_t
#define STATUS_TYPE_u32 uint32_t
#define STATUS_TYPE_u64 uint64_t
#define STATUS_VALUE_u8 uint32_t
#define STATUS_VALUE_u16 uint32_t
#define STATUS_VALUE_u32 uint32_t
#define STATUS_VALUE_u64 uint64_t

#define STATUS_DECLARE_get(name, type) STATUS_VALUE_##type status_get_##name(void);
#define STATUS_DECLARE_get_set(name, type) \
    STATUS_DECLARE_get(name, type) void status_set_##name(STATUS_TYPE_##type value);
#define STATUS_DECLARE_flags(name, type)                        \
    STATUS_DECLARE_get(name, type)                              \
    void status_set_##name##_bits(STATUS_TYPE_##type mask);     \
    void status_clear_##name##_bits(STATUS_TYPE_##type mask);
#define STATUS_DECLARE_flags_clear_all(name, type)              \
    STATUS_DECLARE_get(name, type)                              \
    void status_set_##name##_bits(STATUS_TYPE_##type mask);     \
    void status_clear_##name##_bits(void);
#define STATUS_DECLARE_bit_numbers(name, type) \
    STATUS_DECLARE_get(name, type)             \
    void status_set_##name##_bits(int n);      \
    void status_clear_##name##_bits(int n);
#define STATUS_DECLARE_elements(name, type) \
    STATUS_VALUE_##type status_get_##name(int i); void status_set_##name(int i, STATUS_TYPE_##type value);
#define STATUS_DECLARE_counters(name, type) \
    STATUS_VALUE_##type status_get_##name(int i); void status_inc_##name(int i);
#define STATUS_DECLARE_bytes_set_copy(name, type) \
    void status_set_##name(int i, STATUS_TYPE_##type value); void status_get_##name(unsigned char *out);
#define STATUS_DECLARE_by_hand(name, type)
#define STATUS_DECLARE_(R, name, offset, count, width, type, kinds) STATUS_DECLARE_##kinds(name, type)

SHARED_STATUS_FIELDS(STATUS_DECLARE_, R)

#undef STATUS_DECLARE_

/* disk 1: stores 1 when value is 0, else 0. Returns 1 (0 before the segment is attached). */
int status_set_disk_1(uint8_t value);
/* disk 2 := 12000; returns 12000 (0 before the segment is attached). */
uint32_t status_reset_disk_2(void);

/* Returns the flag word at app 76 and writes the words at app 124, 128, 132, 136 and 140
 * through a to e. */
uint32_t status_get_app_block(uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d, uint32_t *e);
/* app 76 |= mask; the words at app 124 to 140 := a to e. */
void status_set_app_block(uint32_t mask, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                          uint32_t e);

/* Returns the word at pos 58; when it is not 0, also stores the word at pos 54 through out
 * (out is left as it is otherwise). */
uint32_t status_get_pos_value(uint32_t *out);
/* 1 when the word at pos 62 is not 0, else 0. */
int status_get_pos_62_set(void);
/* The word of a type: 1 pos 62, 2 pos 66, 4 pos 70, 8 pos 74, 16 pos 82; 0 for any other. */
uint32_t status_get_pos_by_type(int type);

#ifdef __cplusplus
}
#endif

#endif
