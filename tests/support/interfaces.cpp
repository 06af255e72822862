#include "tests/support/interfaces.hpp"

#include "platform/process.hpp"

#include <stdexcept>
#include <vector>

namespace dvr::test {
namespace {

std::vector<const char*> ip_argv(std::initializer_list<const char*> arguments)
{
    std::vector<const char*> argv {"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    return argv;
}

// Runs ip, its output captured or not; throws when it cannot run or fails.
std::string run_ip(std::initializer_list<const char*> arguments, platform::Stream output = platform::Stream::capture)
{
    std::vector<const char*> argv = ip_argv(arguments);
    const platform::Result<platform::Exit> done = platform::run({.argv = argv.data(), .output = output});
    if (!done)
        throw std::runtime_error("cannot run ip: " + done.error().message());
    if (!done->exited(0)) {
        std::string line = "ip";
        for (const char* a : arguments)
            line += std::string(" ") + a;
        throw std::runtime_error(line + " failed");
    }
    return done->output;
}

}  // namespace

// Through ip(8), not the bridge ioctls: qemu-user, which runs the ARM build's tests, does not
// pass those on.
void add_interface(const std::string& name, const std::array<unsigned char, 6>& address)
{
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    ip({"link", "add", name.c_str(), "address", mac, "type", "bridge"});
}

void ip(std::initializer_list<const char*> arguments)
{
    run_ip(arguments, platform::Stream::inherit);
}

void add_wired_port(const std::string& name, const std::string& cable)
{
    ip({"link", "add", name.c_str(), "type", "veth", "peer", "name", cable.c_str()});
}

std::string link_flags(const std::string& name)
{
    // "3: eth0@cable0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 ..."
    std::string line = run_ip({"-o", "link", "show", "dev", name.c_str()});
    std::size_t open = line.find('<');
    std::size_t close = line.find('>', open);
    return open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

std::string ipv4_addresses(const std::string& name)
{
    // "3: eth0    inet 192.168.5.20/24 brd 192.168.5.255 scope global eth0\ ..."
    std::string text = run_ip({"-o", "-4", "addr", "show", "dev", name.c_str()});
    std::string addresses;
    for (std::size_t at = 0; (at = text.find(" inet ", at)) != std::string::npos;) {
        at += 6;
        std::size_t end = text.find(" scope", at);
        addresses += text.substr(at, end - at) + "\n";
    }
    return addresses;
}

}  // namespace dvr::test
