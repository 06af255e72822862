/* Little-endian access to the library's byte-packed records.
 *
 * The shared records (board description, configuration, status) are stored byte by byte,
 * little-endian and unaligned, identically on every target. Each record header lists its
 * fields once as NAME, OFFSET, WIDTH, KIND; from that list come the offset constants that
 * C programs use with these helpers. */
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

#ifdef __cplusplus
}
#endif

#endif
