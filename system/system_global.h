/* The recorder's persistent configuration: one byte-packed record, little-endian and
 * unaligned, at the start of the shared segment and stored raw in flash. The older board
 * generation's record is the first 58,097 bytes of the newer one's. */
#ifndef DVR_SYSTEM_SYSTEM_GLOBAL_H
#define DVR_SYSTEM_SYSTEM_GLOBAL_H

#include "board_build.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#if DVR_BOARD_NEWER
#define SYSTEM_GLOBAL_SIZE 63993
#else
#define SYSTEM_GLOBAL_SIZE 58097
#endif

typedef struct system_global {
    unsigned char bytes[SYSTEM_GLOBAL_SIZE];
} system_global;

/* Builds the factory-default record for a channel count and a variant, then applies the
 * OEM default options. Needs machine_info_pointer. Returns 1. */
int system_global_set_default(system_global *record, int channels, int variant);

#ifdef __cplusplus
}
#endif

#endif
