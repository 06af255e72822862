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

/* Fields: name, sub-record, offset in it, type, element count, accessors. The accessors
 * of a field named NAME:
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
#define SHARED_STATUS_POS_FIELDS(F)                  \
    F(pos_0, pos, 0, u32, 1, get)                    \
    F(pos_54, pos, 54, u32, 1, by_hand)              \
    F(pos_58, pos, 58, u32, 1, by_hand)              \
    F(pos_62, pos, 62, u32, 1, by_hand)              \
    F(pos_66, pos, 66, u32, 1, by_hand)              \
    F(pos_70, pos, 70, u32, 1, by_hand)              \
    F(pos_74, pos, 74, u32, 1, by_hand)              \
    F(pos_82, pos, 82, u32, 1, by_hand)

#define SHARED_STATUS_DISK_FIELDS(F)                 \
    F(disk_0, disk, 0, u8, 1, get)                   \
    F(disk_1, disk, 1, u8, 1, by_hand)               \
    F(disk_2, disk, 2, u32, 1, get_set)              \
    F(backup_partition, disk, 6, u8, 1, get_set)

#define SHARED_STATUS_APP_FIELDS(F)                  \
    F(app_0, app, 0, u32, 1, get_set)                \
    F(app_4, app, 4, u32, 1, get_set)                \
    F(app_8, app, 8, u32, 1, get_set)                \
    F(app_12, app, 12, u32, 1, get_set)              \
    F(app_16, app, 16, u32, 1, get_set)              \
    F(app_20, app, 20, u32, 1, get_set)              \
    F(app_24, app, 24, u32, 1, get_set)              \
    F(app_28, app, 28, u32, 1, get_set)              \
    F(app_32, app, 32, u32, 1, get_set)              \
    F(app_36, app, 36, u32, 1, get_set)              \
    F(app_40, app, 40, u32, 1, get_set)              \
    F(app_44, app, 44, u32, 1, get_set)              \
    F(app_48, app, 48, u32, 1, get_set)              \
    F(app_52, app, 52, u32, 1, get_set)              \
    F(app_56, app, 56, u32, 1, get_set)              \
    F(app_60, app, 60, u32, 1, get_set)              \
    F(app_64, app, 64, u32, 1, get_set)              \
    F(app_68, app, 68, u32, 1, get_set)              \
    F(app_72, app, 72, u32, 1, get_set)              \
    F(app_76, app, 76, u32, 1, flags)                \
    F(app_80, app, 80, u32, 1, flags_clear_all)      \
    F(app_84, app, 84, u32, 5, elements)             \
    F(app_104, app, 104, u32, 1, flags)              \
    F(internal_usb, app, 108, u32, 1, get_set)       \
    F(app_112, app, 112, u64, 1, get_set)            \
    F(app_120, app, 120, u16, 1, get_set)            \
    F(app_122, app, 122, u16, 1, get_set)            \
    F(app_124, app, 124, u32, 1, by_hand)            \
    F(app_128, app, 128, u32, 1, by_hand)            \
    F(app_132, app, 132, u32, 1, by_hand)            \
    F(app_136, app, 136, u32, 1, by_hand)            \
    F(app_140, app, 140, u32, 1, by_hand)            \
    F(app_148, app, 148, u32, 1, get_set)            \
    F(app_156, app, 156, u32, 1, get_set)            \
    F(app_160, app, 160, u32, 1, get_set)            \
    F(save_user_log, app, 164, u32, 1, get_set)      \
    F(user_log_pending, app, 168, u32, 1, get_set)   \
    F(app_172, app, 172, u32, 1, get_set)            \
    F(app_176, app, 176, u32, 1, get_set)            \
    F(app_180, app, 180, u32, 1, get_set)            \
    F(app_184, app, 184, u32, 1, get_set)            \
    F(app_188, app, 188, u32, 1, get_set)            \
    F(app_192, app, 192, u32, 1, get_set)            \
    F(app_196, app, 196, u32, 1, get_set)            \
    F(app_200, app, 200, u16, 1, bit_numbers)        \
    F(app_202, app, 202, u8, 1, get_set)             \
    F(app_203, app, 203, u8, 1, get_set)             \
    F(app_204, app, 204, u32, 1, get_set)            \
    F(app_208, app, 208, u32, 1, get_set)            \
    F(app_212, app, 212, u8, 1, get_set)             \
    F(app_213, app, 213, u32, 1, get_set)            \
    F(app_217, app, 217, u32, 1, get_set)            \
    F(app_221, app, 221, u32, 1, get_set)            \
    F(app_225, app, 225, u32, 1, get_set)            \
    F(app_233, app, 233, u8, 16, counters)           \
    F(usb_target, app, 249, u32, 1, get_set)         \
    F(app_253, app, 253, u8, 1, get_set)             \
    SHARED_STATUS_APP_TAIL_FIELDS(F)

#if DVR_BOARD_NEWER
#define SHARED_STATUS_APP_TAIL_FIELDS(F)             \
    F(app_254, app, 254, u8, 1, get_set)             \
    F(app_255, app, 255, u32, 1, get_set)            \
    F(usb_target_mode, app, 259, u8, 1, get_set)     \
    F(app_260, app, 260, u8, 1, get_set)             \
    F(app_261, app, 261, u8, 1, get_set)             \
    F(app_262, app, 262, u8, 1, get_set)             \
    F(app_263, app, 263, u8, 1, get_set)             \
    F(app_264, app, 264, u8, 16, bytes_set_copy)     \
    F(app_280, app, 280, u16, 1, get_set)            \
    F(rec_file_minutes, app, 282, u8, 1, get_set)    \
    F(app_283, app, 283, u8, 1, get_set)             \
    F(app_284, app, 284, u8, 1, get_set)
#else
/* The older layout ends with a word at 254. */
#define SHARED_STATUS_APP_TAIL_FIELDS(F)             \
    F(app_254, app, 254, u32, 1, get_set)
#endif

#define SHARED_STATUS_FIELDS(F) \
    SHARED_STATUS_POS_FIELDS(F) SHARED_STATUS_DISK_FIELDS(F) SHARED_STATUS_APP_FIELDS(F)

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
#define STATUS_DECLARE_(name, sub, offset, type, count, kinds) STATUS_DECLARE_##kinds(name, type)

SHARED_STATUS_FIELDS(STATUS_DECLARE_)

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
