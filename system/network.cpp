#include "system/network.h"

#include "platform/fd.hpp"
#include "system/network.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

static_assert(sizeof(net_route_entry) == 68);
static_assert(offsetof(net_route_entry, destination) == 16 && offsetof(net_route_entry, gateway) == 24 &&
              offsetof(net_route_entry, mask) == 32 && offsetof(net_route_entry, flags) == 40 &&
              offsetof(net_route_entry, metric) == 44 && offsetof(net_route_entry, irtt) == 64);

namespace {

using Address = std::array<unsigned char, 4>;

bool is_eth0(const char* name) { return std::strcmp(name, "eth0") == 0; }

// A request for the interface; false (ENODEV) for a name the request cannot hold, which
// the kernel would cut to another interface's name.
bool name_request(ifreq& request, const char* name)
{
    std::memset(&request, 0, sizeof request);
    std::size_t length = ::strnlen(name, IFNAMSIZ);
    if (length >= IFNAMSIZ) {
        errno = ENODEV;
        return false;
    }
    std::memcpy(request.ifr_name, name, length);
    return true;
}

bool interface_ioctl(int socket, const char* name, unsigned long command, ifreq& request)
{
    return name_request(request, name) && ::ioctl(socket, command, &request) >= 0;
}

// A query whose answer "eth0" may lack: a board whose wired port sits on a bridge has its
// addresses there.
bool query(const char* name, unsigned long command, ifreq& request)
{
    // A socket that could not be made fails the request, which reports it.
    dvr::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return interface_ioctl(socket.get(), name, command, request) ||
           (is_eth0(name) && interface_ioctl(socket.get(), "br0", command, request));
}

sockaddr internet_address(const unsigned char* bytes)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes, 4);
    sockaddr out {};
    static_assert(sizeof in <= sizeof out);
    std::memcpy(&out, &in, sizeof in);
    return out;
}

void copy_address(const sockaddr& from, unsigned char* out)
{
    sockaddr_in in {};
    std::memcpy(&in, &from, sizeof in);
    std::memcpy(out, &in.sin_addr, 4);
}

void report_flags_failure()
{
    std::puts("error config ioctl");
    std::fflush(stdout);
    std::perror("\n");
}

// The interface's flags, changed by `change`; false when they cannot be read.
template <class Change>
bool change_flags(const char* name, Change change, unsigned& result)
{
    dvr::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ifreq request;
    if (!interface_ioctl(socket.get(), name, SIOCGIFFLAGS, request)) {
        report_flags_failure();
        return false;
    }
    result = change(static_cast<unsigned short>(request.ifr_flags)) & 0xFFFFu;
    request.ifr_flags = static_cast<short>(result);
    if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) < 0)
        report_flags_failure();
    return true;
}

int route_request(unsigned long command, const char* failure, const char* device, const unsigned char* destination,
                  const unsigned char* mask, const unsigned char* gateway, int flags)
{
    dvr::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    rtentry route {};
    route.rt_dst = internet_address(destination);
    route.rt_gateway = internet_address(gateway);
    route.rt_genmask = internet_address(mask);
    route.rt_flags = static_cast<unsigned short>(flags | RTF_UP);
    route.rt_metric = 1;
    // The record takes a writable name; the kernel only reads it.
    std::string name = device ? device : "";
    route.rt_dev = device ? name.data() : nullptr;
    if (::ioctl(socket.get(), command, &route) < 0) {
        std::puts(failure);
        std::fflush(stdout);
        std::perror("");
        return 0;
    }
    return 1;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The link of "eth0" as wanted, polled every 100 µs for up to 6 seconds of a clock that
// setting the date does not move; a board without a cable goes on after that.
void wait_eth0_link(bool up)
{
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while ((net_link_up("eth0") == 1) != up) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 5)
            return;
        const timespec pause {0, 100 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

int dvr::net::hex_str_2_bytes(std::string_view text, std::span<unsigned char> out)
{
    int value = 0;
    for (std::size_t i = 0; i < text.size() && i / 2 < out.size(); ++i) {
        int digit = hex_digit(text[i]);
        if (digit >= 0)
            value = digit;
        if (i % 2 == 0)
            out[i / 2] = static_cast<unsigned char>(value << 4);
        else
            out[i / 2] = static_cast<unsigned char>(out[i / 2] | value);
    }
    return 1;
}

extern "C" int get_mac_ip(const char* name, unsigned char* out)
{
    ifreq request;
    if (!query(name, SIOCGIFHWADDR, request)) {
        std::printf("%s:error get_ip\n", "get_mac_ip");
        return -1;
    }
    static_assert(sizeof request.ifr_hwaddr.sa_data >= 8);
    std::memcpy(out, request.ifr_hwaddr.sa_data, 8);
    return 1;
}

extern "C" int net_get_ifaddr(const char* name, int command, unsigned char* out)
{
    ifreq request;
    if (!query(name, static_cast<unsigned long>(command), request)) {
        std::printf("%s:error get_ip\n", name);
        return -1;
    }
    // Address, netmask and broadcast address share one place in the request.
    copy_address(request.ifr_addr, out);
    return 1;
}

extern "C" int net_set_ifaddr(const char* name, int command, const unsigned char* in)
{
    dvr::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ifreq request;
    if (name_request(request, name)) {
        request.ifr_addr = internet_address(in);
        if (::ioctl(socket.get(), static_cast<unsigned long>(command), &request) >= 0)
            return 1;
    }
    std::perror("error set_ip");
    if (command == SIOCSIFADDR)
        std::printf("error set_ip %s\n", "SIOCSIFADDR");
    else if (command == SIOCSIFBRDADDR)
        std::printf("error set_ip %s\n", "SIOCSIFBRDADDR");
    return -1;
}

extern "C" int net_get_addr(const char* name, unsigned char* out) { return net_get_ifaddr(name, SIOCGIFADDR, out); }
extern "C" int net_set_addr(const char* name, const unsigned char* in) { return net_set_ifaddr(name, SIOCSIFADDR, in); }
extern "C" int net_get_netmask(const char* name, unsigned char* out)
{
    return net_get_ifaddr(name, SIOCGIFNETMASK, out);
}
extern "C" int net_set_netmask(const char* name, const unsigned char* in)
{
    return net_set_ifaddr(name, SIOCSIFNETMASK, in);
}
extern "C" int net_get_broadcast(const char* name, unsigned char* out)
{
    return net_get_ifaddr(name, SIOCGIFBRDADDR, out);
}
extern "C" int net_set_broadcast(const char* name, const unsigned char* in)
{
    return net_set_ifaddr(name, SIOCSIFBRDADDR, in);
}

extern "C" int net_link_up(const char* name)
{
    dvr::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ifreq request;
    if (!name_request(request, name))
        return 0;
    ethtool_value link {};
    link.cmd = ETHTOOL_GLINK;
    request.ifr_data = reinterpret_cast<char*>(&link);
    return ::ioctl(socket.get(), SIOCETHTOOL, &request) >= 0 && link.data ? 1 : 0;
}

extern "C" int net_set_flags(const char* name, int flags)
{
    // Bits set by others (promiscuous, no ARP ...) stay as they are.
    unsigned result = 0;
    change_flags(name, [flags](unsigned current) { return current | static_cast<unsigned>(flags); }, result);
    return flags;
}

extern "C" int net_clear_flags(const char* name, int flags)
{
    unsigned result = 0;
    if (!change_flags(name, [flags](unsigned current) { return current & ~static_cast<unsigned>(flags); }, result))
        return 0;
    return static_cast<int>(result);
}

extern "C" int net_route_add(const char* device, const unsigned char* destination, const unsigned char* mask,
                             const unsigned char* gateway, int flags)
{
    return route_request(SIOCADDRT, "ioctl error SIOCADDRT", device, destination, mask, gateway, flags);
}

extern "C" int net_route_del(const char* device, const unsigned char* destination, const unsigned char* mask,
                             const unsigned char* gateway, int flags)
{
    return route_request(SIOCDELRT, "ioctl error SIOCDELRT", device, destination, mask, gateway, flags);
}

extern "C" int net_route_read(net_route_entry* table, int max)
{
    const dvr::UniqueFile file(std::fopen("/proc/net/route", "re"));
    if (!file)
        return 0;
    char line[512];
    int rows = 0;
    // The first line names the columns.
    if (std::fgets(line, sizeof line, file.get())) {
        while (rows < max && std::fgets(line, sizeof line, file.get())) {
            char name[IFNAMSIZ] = {};
            char destination[128] = {};
            char gateway[128] = {};
            char mask[128] = {};
            unsigned flags = 0;
            int ref_count = 0, use = 0, metric = 0, mtu = 0, window = 0, irtt = 0;
            if (std::sscanf(line, "%15s %127s %127s %X %d %d %d %127s %d %d %d", name, destination, gateway, &flags,
                            &ref_count, &use, &metric, mask, &mtu, &window, &irtt) != 11)
                continue;
            std::printf("    name  %s\n", name);
            std::printf("    hexa addr %s\n", destination);
            std::printf("    hexa gate %s\n", gateway);
            net_route_entry& row = table[rows++];
            row = net_route_entry {};
            dvr::net::hex_str_2_bytes(destination, row.destination);
            dvr::net::hex_str_2_bytes(gateway, row.gateway);
            dvr::net::hex_str_2_bytes(mask, row.mask);
            row.flags = flags;
            row.ref_count = static_cast<std::uint32_t>(ref_count);
            row.use = static_cast<std::uint32_t>(use);
            row.metric = static_cast<std::uint32_t>(metric);
            row.mtu = static_cast<std::uint32_t>(mtu);
            row.window = static_cast<std::uint32_t>(window);
            row.irtt = static_cast<std::uint32_t>(irtt);
            std::memcpy(row.interface, name, sizeof name);
        }
    }
    return rows;
}

extern "C" int net_get_gateway(const char*, unsigned char* out)
{
    constexpr int rows_read = 5;
    net_route_entry table[rows_read] {};
    int rows = net_route_read(table, rows_read);
    for (int i = 0; i < rows; ++i) {
        const unsigned char* g = table[i].gateway;
        // Any byte counts: a gateway may end in 0 in a network wider than 24 bits.
        if (std::strncmp(table[i].interface, "eth0", 4) == 0 && (g[0] | g[1] | g[2] | g[3]) != 0) {
            const unsigned char network_order[4] = {g[3], g[2], g[1], g[0]};
            std::memcpy(out, network_order, 4);
            return i;
        }
    }
    return rows_read;
}

extern "C" int net_add_route(const char* name, const unsigned char* destination, const unsigned char* gateway)
{
    static constexpr Address any {0, 0, 0, 0};
    if (std::strcmp(name, "lo") == 0) {
        static constexpr Address class_a {255, 0, 0, 0};
        net_route_add("lo", destination, class_a.data(), any.data(), 0);
        return 1;
    }
    if (std::memcmp(destination, any.data(), 4) == 0)
        net_route_add(name, any.data(), any.data(), gateway, RTF_GATEWAY);
    return 0;
}

extern "C" int net_if_up(const char* name, const unsigned char* address, const unsigned char* netmask,
                         const unsigned char* broadcast)
{
    const bool loopback = std::strcmp(name, "lo") == 0;
    net_set_flags(name, loopback ? IFF_UP | IFF_LOOPBACK | IFF_RUNNING : IFF_UP | IFF_RUNNING);
    if (is_eth0(name))
        wait_eth0_link(true);
    net_set_ifaddr(name, SIOCSIFADDR, address);
    net_set_ifaddr(name, SIOCSIFNETMASK, netmask);
    net_set_ifaddr(name, SIOCSIFBRDADDR, broadcast);
    return 1;
}

extern "C" void net_if_down(const char* name)
{
    net_clear_flags(name, IFF_UP | IFF_LOOPBACK);
    if (is_eth0(name))
        wait_eth0_link(false);
}

extern "C" int network_start(int mode)
{
    if (mode != 1 || !system_global_pointer)
        return 1;
    // Taken once: the record may change while the links come up.
    const auto config = dvr::sg::view(*system_global_pointer);
    Address address {}, netmask {}, gateway {}, broadcast {};
    auto copy = [&](dvr::rec::Block<dvr::sg::record> field, Address& to) {
        const auto from = dvr::rec::at(config, field);
        std::copy(from.begin(), from.end(), to.begin());
    };
    copy(dvr::sg::ip_address, address);
    copy(dvr::sg::netmask, netmask);
    copy(dvr::sg::gateway, gateway);
    const std::uint32_t flags = dvr::rec::get(config, dvr::sg::network_flags);
    for (std::size_t i = 0; i < broadcast.size(); ++i)
        broadcast[i] = static_cast<unsigned char>(address[i] | ~netmask[i]);

    static constexpr Address loopback {127, 0, 0, 1}, class_a {255, 0, 0, 0}, loopback_net {127, 0, 0, 0},
        any {0, 0, 0, 0};
    net_if_down("lo");
    net_if_up("lo", loopback.data(), class_a.data(), any.data());
    net_add_route("lo", loopback_net.data(), any.data());

    net_if_down("eth0");
    net_if_up("eth0", address.data(), netmask.data(), broadcast.data());
    constexpr std::uint32_t dhcp = 2, static_anyway = 4;
    if ((flags & dhcp) && !(flags & static_anyway)) {
        dhcp_start();
        return 1;
    }
    net_add_route("eth0", any.data(), gateway.data());
    return 1;
}
