/* Network helpers of the newer board generation; the older generation's library has none. */
#ifndef DVR_SYSTEM_NETWORK_H
#define DVR_SYSTEM_NETWORK_H

#include "board_build.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#if DVR_BOARD_NEWER
/* The hardware address of an interface (at most 15 characters): its 6 bytes and the 2
 * after them into out, which holds 8. Where "eth0" has none, "br0" is asked. 1, or -1
 * with the line "get_mac_ip:error get_ip". */
int get_mac_ip(const char *name, unsigned char *out);
#endif

#ifdef __cplusplus
}
#endif

#endif
