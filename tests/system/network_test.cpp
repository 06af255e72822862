// The hardware-address query, on interfaces of a world of the test's own.
#include "system/network.h"

#include "tests/support/interfaces.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace dvr {
namespace {

using Address = std::array<unsigned char, 6>;

struct Interface {
    const char* name;
    Address address;
};

struct Case {
    std::vector<Interface> interfaces;
    const char* asked;
    int result;
    std::vector<unsigned char> out;   // the eight bytes
    const char* printed;
};

TEST(GetMacIp, HardwareAddressOfTheInterfaceOrTheBridge)
{
    const Address eth0 {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Address br0 {0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    const Case cases[] = {
        {{{"eth0", eth0}, {"br0", br0}}, "eth0", 1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}, ""},
        // A wired port on a bridge: the bridge's address.
        {{{"br0", br0}}, "eth0", 1, {0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0, 0}, ""},
        {{{"br0", br0}}, "br0", 1, {0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0, 0}, ""},
        // Only "eth0" is asked again as "br0".
        {{{"br0", br0}}, "eth1", -1, {9, 9, 9, 9, 9, 9, 9, 9}, "get_mac_ip:error get_ip\n"},
        {{}, "eth0", -1, {9, 9, 9, 9, 9, 9, 9, 9}, "get_mac_ip:error get_ip\n"},
    };
    for (const Case& c : cases) {
        // A network namespace of its own for each case.
        EXPECT_EQ(0, world::run({}, [&] {
            for (const Interface& i : c.interfaces)
                test::add_interface(i.name, i.address);
            std::vector<unsigned char> out(8, 9);
            test::CaptureOutput capture;
            EXPECT_EQ(get_mac_ip(c.asked, out.data()), c.result);
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(capture.out(), c.printed);
            return testing::Test::HasFailure() ? 1 : 0;
        })) << c.asked << " with " << c.interfaces.size() << " interfaces";
    }
}

}  // namespace
}  // namespace dvr
