// Network interfaces of a test world (its own network namespace).
#pragma once

#include <array>
#include <string>

namespace dvr::test {

// Adds an interface with the hardware address (a bridge: the kernel of the test machines
// has no dummy interfaces). Throws std::system_error on failure.
void add_interface(const std::string& name, const std::array<unsigned char, 6>& address);

}  // namespace dvr::test
