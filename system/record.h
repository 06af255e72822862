/* Little-endian access to the library's byte-packed records.
 *
 * The stored records (board description, configuration, status, queue messages, and the
 * storage records to come) are laid out byte by byte, little-endian and unaligned,
 * identically on every target. The layouts inside recording files are big-endian; only
 * the library's C++ code reads them (kinds u16be, u32be, i32be). Each record header lists
 * its fields once, one line a field:
 *
 *     F(R, NAME, OFFSET, COUNT, WIDTH, KIND)
 *
 * OFFSET in the record, COUNT entries of WIDTH bytes each (1 for a single field), KIND one
 * of u8 u16 u32 u64 i16 i32 (numbers), u16be u32be i32be (big-endian numbers), text, bytes
 * (raw), entry (an entry with a field list of its own, NAME_entry in C++). R is passed
 * through unchanged: the record's prefix for the C constants below, the record's type in
 * C++ (system/record.hpp). A list may carry further columns of its own after KIND.
 *
 * For C programs, DVR_RECORD_CONSTANTS(PREFIX, LIST) makes PREFIX_OFF_<name> (offset),
 * PREFIX_LEN_<name> (width of one entry) and PREFIX_NUM_<name> (entries), used with the
 * helpers below, e.g. rec_get_u16(p->bytes + MACHINE_INFO_OFF_video_channels). */
#ifndef DVR_SYSTEM_RECORD_H
#define DVR_SYSTEM_RECORD_H

#include "system/abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t rec_get_u16(const unsigned char *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static inline uint32_t rec_get_u32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void rec_set_u16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)(v >> 8);
}

static inline void rec_set_u32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
    p[2] = (unsigned char)((v >> 16) & 0xFF);
    p[3] = (unsigned char)(v >> 24);
}

#define DVR_REC_OFF_(P, name, offset, count, width, kind) P##_OFF_##name = offset,
#define DVR_REC_LEN_(P, name, offset, count, width, kind) P##_LEN_##name = width,
#define DVR_REC_NUM_(P, name, offset, count, width, kind) P##_NUM_##name = count,
#define DVR_RECORD_CONSTANTS(P, LIST) \
    enum { LIST(DVR_REC_OFF_, P) LIST(DVR_REC_LEN_, P) LIST(DVR_REC_NUM_, P) };

#ifdef __cplusplus
}
#endif

#endif
