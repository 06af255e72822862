// Network interfaces of a test world (its own network namespace).
#pragma once

#include <array>
#include <initializer_list>
#include <string>

namespace dvr::test {

// Adds an interface with the hardware address (a bridge: the kernel of the test machines
// has no dummy interfaces). Throws std::runtime_error on failure.
void add_interface(const std::string& name, const std::array<unsigned char, 6>& address);

// Runs ip(8) with the arguments, e.g. ip({"addr", "add", "10.0.0.5/8", "dev", "br0"});
// throws std::runtime_error when it fails.
void ip(std::initializer_list<const char*> arguments);

// A wired port: a veth pair, `name` and its peer `cable`, both down. The peer's state is
// the cable: with `cable` up, `name` has a link once it is up itself.
void add_wired_port(const std::string& name, const std::string& cable);

// What ip(8) shows of an interface: its flags ("BROADCAST,MULTICAST,UP,LOWER_UP") and its
// IPv4 addresses ("192.168.5.20/24 brd 192.168.5.255", one a line).
std::string link_flags(const std::string& name);
std::string ipv4_addresses(const std::string& name);

}  // namespace dvr::test
