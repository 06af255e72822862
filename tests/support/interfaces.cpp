#include "tests/support/interfaces.hpp"

#include "platform/fd.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace dvr::test {
namespace {

// One rtnetlink request and room for its attributes.
struct Request {
    nlmsghdr header;
    ifinfomsg info;
    unsigned char attributes[256];
};

rtattr* append(Request& r, unsigned short type, const void* data, std::size_t size)
{
    const std::size_t at = NLMSG_ALIGN(r.header.nlmsg_len);
    if (at + RTA_SPACE(size) > sizeof r)
        throw std::length_error("interface request too long");
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&r) + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    if (size > 0)
        std::memcpy(RTA_DATA(attribute), data, size);
    r.header.nlmsg_len = static_cast<std::uint32_t>(at + RTA_SPACE(size));
    return attribute;
}

}  // namespace

// Through rtnetlink, not the bridge ioctls: qemu-user, which runs the ARM build's tests,
// does not pass those on.
void add_interface(const std::string& name, const std::array<unsigned char, 6>& address)
{
    const std::string what = "RTM_NEWLINK " + name;
    UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s)
        throw std::system_error(errno, std::generic_category(), "socket");

    Request r {};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof r.info);
    r.header.nlmsg_type = RTM_NEWLINK;
    r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    r.info.ifi_family = AF_UNSPEC;
    append(r, IFLA_IFNAME, name.c_str(), name.size() + 1);
    append(r, IFLA_ADDRESS, address.data(), address.size());
    rtattr* link_info = append(r, IFLA_LINKINFO, nullptr, 0);
    append(r, IFLA_INFO_KIND, "bridge", sizeof "bridge");
    link_info->rta_len = static_cast<unsigned short>(
        reinterpret_cast<unsigned char*>(&r) + r.header.nlmsg_len - reinterpret_cast<unsigned char*>(link_info));

    if (::send(s.get(), &r, r.header.nlmsg_len, 0) < 0)
        throw std::system_error(errno, std::generic_category(), what);
    struct {
        nlmsghdr header;
        nlmsgerr error;
        unsigned char rest[512];
    } answer {};
    const ssize_t got = ::recv(s.get(), &answer, sizeof answer, 0);
    if (got < 0)
        throw std::system_error(errno, std::generic_category(), what);
    if (static_cast<std::size_t>(got) < NLMSG_LENGTH(sizeof answer.error) ||
        answer.header.nlmsg_type != NLMSG_ERROR)
        throw std::runtime_error(what + ": no acknowledgement");
    if (answer.error.error != 0)
        throw std::system_error(-answer.error.error, std::generic_category(), what);
}

}  // namespace dvr::test
