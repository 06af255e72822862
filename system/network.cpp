#include "system/network.h"

#include "platform/fd.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

// One interface request on `socket`; the name is cut to what the request holds.
bool hardware_address(int socket, const char* name, ifreq& request)
{
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(socket, SIOCGIFHWADDR, &request) >= 0;
}

}  // namespace

extern "C" int get_mac_ip(const char* name, unsigned char* out)
{
    // A socket that could not be made fails the request below, which reports it.
    dvr::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    ifreq request;
    // A board whose wired port sits on a bridge has its address there.
    if (hardware_address(socket.get(), name, request) ||
        (std::strcmp(name, "eth0") == 0 && hardware_address(socket.get(), "br0", request))) {
        static_assert(sizeof request.ifr_hwaddr.sa_data >= 8);
        std::memcpy(out, request.ifr_hwaddr.sa_data, 8);
        return 1;
    }
    std::printf("%s:error get_ip\n", "get_mac_ip");
    return -1;
}
