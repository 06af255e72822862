#include "tests/support/interfaces.hpp"

#include "platform/fd.hpp"

#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace dvr::test {

void add_interface(const std::string& name, const std::array<unsigned char, 6>& address)
{
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!s)
        throw std::system_error(errno, std::generic_category(), "socket");
    if (::ioctl(s.get(), SIOCBRADDBR, name.c_str()) < 0)
        throw std::system_error(errno, std::generic_category(), "SIOCBRADDBR " + name);
    ifreq request {};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(request.ifr_hwaddr.sa_data, address.data(), address.size());
    if (::ioctl(s.get(), SIOCSIFHWADDR, &request) < 0)
        throw std::system_error(errno, std::generic_category(), "SIOCSIFHWADDR " + name);
}

}  // namespace dvr::test
