/* Network helpers of the newer board generation; the older generation's library has none.
 *
 * Interfaces are named by at most 15 characters ("lo", "eth0"; a longer name fails the
 * request). Addresses are 4 bytes in network order: the first byte is the first dotted
 * number. Diagnostics go to standard output, the system's error texts (perror) to standard
 * error. */
#ifndef DVR_SYSTEM_NETWORK_H
#define DVR_SYSTEM_NETWORK_H

#include "board_build.h"
#include "system/abi.h"

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if DVR_BOARD_NEWER
/* The hardware address of an interface: its 6 bytes and the 2 after them into out, which
 * holds 8. Where "eth0" has none, "br0" is asked. 1, or -1 with the line
 * "get_mac_ip:error get_ip". */
int get_mac_ip(const char *name, unsigned char *out);

/* An interface's address by the get request command (SIOCGIFADDR, SIOCGIFNETMASK,
 * SIOCGIFBRDADDR) into out. Where "eth0" has none, "br0" is asked. 1, or -1 with the line
 * "NAME:error get_ip". */
int net_get_ifaddr(const char *name, int command, unsigned char *out);

/* Sets an interface's address by the set request command (SIOCSIFADDR, SIOCSIFNETMASK,
 * SIOCSIFBRDADDR). 1, or -1 with "error set_ip: REASON" and, for the address and the
 * broadcast address, "error set_ip SIOCSIFADDR" or "error set_ip SIOCSIFBRDADDR". */
int net_set_ifaddr(const char *name, int command, const unsigned char *in);

int net_get_addr(const char *name, unsigned char *out);
int net_set_addr(const char *name, const unsigned char *in);
int net_get_netmask(const char *name, unsigned char *out);
int net_set_netmask(const char *name, const unsigned char *in);
int net_get_broadcast(const char *name, unsigned char *out);
int net_set_broadcast(const char *name, const unsigned char *in);

/* 1 when the interface's driver reports its link up, 0 when down or when it cannot tell. */
int net_link_up(const char *name);

/* Sets the bits of flags (IFF_UP ...) in the interface's flags; the others stay. Returns
 * flags. A failure prints "error config ioctl" and the reason. */
int net_set_flags(const char *name, int flags);

/* Clears the bits of flags in the interface's flags; returns the flags it set (16 bits), 0
 * when the interface's flags cannot be read. Same messages. */
int net_clear_flags(const char *name, int flags);

/* Adds or deletes a route: destination, mask and gateway as addresses, route flags
 * (RTF_GATEWAY ...; RTF_UP is always added), metric 1, through device. 1, or 0 with
 * "ioctl error SIOCADDRT" (SIOCDELRT) and the reason. */
int net_route_add(const char *device, const unsigned char *destination, const unsigned char *mask,
                  const unsigned char *gateway, int flags);
int net_route_del(const char *device, const unsigned char *destination, const unsigned char *mask,
                  const unsigned char *gateway, int flags);

/* One row of the routing table (68 bytes). The kernel prints each address as the board's
 * little-endian 32-bit number, so the first 4 bytes of destination, gateway and mask hold
 * the address's bytes in reverse order; the other 4 are zero. */
typedef struct net_route_entry {
    char interface[16];
    unsigned char destination[8];
    unsigned char gateway[8];
    unsigned char mask[8];
    uint32_t flags;
    uint32_t metric;
    uint32_t ref_count;
    uint32_t use;
    uint32_t mtu;
    uint32_t window;
    uint32_t irtt;
} net_route_entry;

/* Reads at most max rows of /proc/net/route into table and prints each row's interface,
 * destination and gateway. The number of rows read; 0 when the file cannot be read. */
int net_route_read(net_route_entry *table, int max);

/* The default gateway of "eth0" from the first 5 routes: the row's index (0 to 4), with
 * the gateway into out; 5, out untouched, when none of them has one. The name is not used
 * (the board has one wired port). */
int net_get_gateway(const char *name, unsigned char *out);

/* The start-up routes: for "lo", destination/255.0.0.0 (returns 1); for another interface
 * with destination 0.0.0.0, the default route through gateway (returns 0). */
int net_add_route(const char *name, const unsigned char *destination, const unsigned char *gateway);

/* Brings an interface up ("lo" as loopback) and sets its address, netmask and broadcast
 * address. For "eth0" it first waits up to about 6 seconds for the link, and goes on
 * without one. Returns 1. */
int net_if_up(const char *name, const unsigned char *address, const unsigned char *netmask,
              const unsigned char *broadcast);

/* Takes an interface down; for "eth0" waits up to about 6 seconds until its link is down. */
void net_if_down(const char *name);

/* mode 1: brings up "lo" and "eth0" from the configuration record (system_global_pointer):
 * eth0's address and netmask, its broadcast address from them, then either the DHCP client
 * (network flags bit 2 without bit 4) or the default route through the configured gateway.
 * Any other mode, or no record attached, does nothing. Returns 1. */
int network_start(int mode);

/* Starts the DHCP client "/usr/sbin/udhcpc" in a child: its process id, or -1. */
pid_t dhcp_start(void);

/* Stops every DHCP client ("/usr/bin/killall -9 udhcpc") and waits for the clients this
 * process started. The process id of the killall child, or -1. */
pid_t dhcp_stop(void);

/* Starts "/usr/bin/wget" (no shell) in a child that downloads SCHEME://HOST/PATH into
 * dir, under the path's last component; its messages go to "/hdda/wget.log". scheme is
 * "http", "https" or "ftp"; reserved is not used. 1 once the child runs; 0 (nothing
 * started) for a null argument, another scheme, a last component that is empty, "." or
 * "..", a control character in host or path, or an address or local path longer than 119
 * characters. One download at a time per process. Prints "down file <URL>\n", where a
 * password in HOST ("user:password@host") reads "********". */
int wget_start(const char *scheme, const char *host, const char *reserved, const char *path,
               const char *dir);

/* 1 once the last download has ended well and its file holds at least one byte; 0 while it
 * still runs, when it failed, or when its file is missing or empty. Removes
 * "/hdda/wget.log". */
int wget_check(void);

/* Receives exactly n bytes from a socket within seconds: n, 0 at the deadline (or for
 * n < 1; bytes received so far stay in buffer), -1 on an error, on urgent data or when the
 * peer closed the connection (each with its message). */
int h_sock_rcv_n(int fd, void *buffer, int n, int seconds);

/* One receive of at most length bytes within seconds: the count, 0 at the deadline, -1 as
 * for h_sock_rcv_n and when a signal interrupts the wait. */
int h_sock_rcv(int fd, void *buffer, int length, int seconds);

/* out := deadline - now (the time of day), 0 once the deadline has passed. The receives
 * above keep their deadlines on the monotonic clock, which a change of the time of day does
 * not move. */
void timeval_remaining(const struct timeval *deadline, struct timeval *out);
#endif

#ifdef __cplusplus
}
#endif

#endif
