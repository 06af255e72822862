// Interface addresses, flags, links and routes, and the network start-up, on interfaces of
// a world of the test's own (its own network namespace: a veth pair is the wired port and
// its cable).
#include "system/network.h"
#include "system/network.hpp"
#include "system/process_helpers.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "tests/support/emulator.hpp"
#include "tests/support/interfaces.hpp"
#include "tests/support/output.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::ip;
using Address = std::array<unsigned char, 4>;

// A world of its own for each case: interfaces and routes do not outlive it.
void in_own_world(const std::function<void()>& body)
{
    EXPECT_EQ(0, world::run({}, [&] {
        body();
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

// The kernel's routing table: "INTERFACE DESTINATION GATEWAY FLAGS MASK" per route, sorted.
std::vector<std::string> routes()
{
    std::istringstream text(world::read_file("/proc/net/route"));
    std::string line;
    std::getline(text, line);
    std::vector<std::string> rows;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, ref_count, use, metric, mask;
        fields >> name >> destination >> gateway >> flags >> ref_count >> use >> metric >> mask;
        rows.push_back(name + " " + destination + " " + gateway + " " + flags + " " + mask);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// eth0 with its cable plugged in, up, at an address.
void wired_port_at(const char* address)
{
    test::add_wired_port("eth0", "cable0");
    ip({"link", "set", "cable0", "up"});
    ip({"link", "set", "eth0", "up"});
    ip({"addr", "add", address, "brd", "+", "dev", "eth0"});
}

using Address6 = std::array<unsigned char, 6>;

TEST(GetMacIp, HardwareAddressOfTheInterfaceOrTheBridge)
{
    struct Interface {
        const char* name;
        Address6 address;
    };
    struct Case {
        std::vector<Interface> interfaces;
        const char* asked;
        int result;
        std::vector<unsigned char> out;   // the eight bytes
        const char* printed;
    };
    const Address6 eth0 {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Address6 br0 {0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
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
        SCOPED_TRACE(std::string(c.asked) + " with " + std::to_string(c.interfaces.size()) + " interfaces");
        in_own_world([&] {
            for (const Interface& i : c.interfaces)
                test::add_interface(i.name, i.address);
            std::vector<unsigned char> out(8, 9);
            test::CaptureOutput capture;
            const int result = get_mac_ip(c.asked, out.data());
            EXPECT_EQ(capture.out(), c.printed);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(out, c.out);
        });
    }
}

TEST(InterfaceAddresses, ReadFromTheInterfaceOrTheBridge)
{
    struct Case {
        const char* what;
        std::function<void()> setup;
        const char* asked;
        int result;
        Address address, netmask, broadcast;   // 9.9.9.9: left as it was
        const char* printed;                   // per query
    };
    const Address untouched {9, 9, 9, 9};
    const Case cases[] = {
        {"the wired port", [] { wired_port_at("192.168.7.9/20"); }, "eth0", 1, {192, 168, 7, 9}, {255, 255, 240, 0},
         {192, 168, 15, 255}, ""},
        {"a wired port on a bridge",
         [] {
             test::add_interface("br0", {2, 0, 0, 0, 0, 1});
             ip({"addr", "add", "10.0.0.5/8", "brd", "+", "dev", "br0"});
         },
         "eth0", 1, {10, 0, 0, 5}, {255, 0, 0, 0}, {10, 255, 255, 255}, ""},
        {"a wired port without an address beside the bridge",
         [] {
             test::add_wired_port("eth0", "cable0");
             test::add_interface("br0", {2, 0, 0, 0, 0, 1});
             ip({"addr", "add", "10.0.0.5/8", "brd", "+", "dev", "br0"});
         },
         "eth0", 1, {10, 0, 0, 5}, {255, 0, 0, 0}, {10, 255, 255, 255}, ""},
        {"another interface is not asked as the bridge",
         [] {
             test::add_interface("br0", {2, 0, 0, 0, 0, 1});
             ip({"addr", "add", "10.0.0.5/8", "dev", "br0"});
         },
         "eth1", -1, untouched, untouched, untouched, "eth1:error get_ip\n"},
        // Cut to 15 characters, the name would be the other interface's.
        {"a name longer than 15 characters",
         [] {
             test::add_interface("abcdefghijklmno", {2, 0, 0, 0, 0, 1});
             ip({"addr", "add", "10.0.0.5/8", "dev", "abcdefghijklmno"});
         },
         "abcdefghijklmnop", -1, untouched, untouched, untouched, "abcdefghijklmnop:error get_ip\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_own_world([&] {
            c.setup();
            struct Query {
                int (*get)(const char*, unsigned char*);
                Address expected;
            };
            for (const Query& q : {Query {net_get_addr, c.address}, Query {net_get_netmask, c.netmask},
                                   Query {net_get_broadcast, c.broadcast}}) {
                Address out = untouched;
                test::CaptureOutput capture;
                const int result = q.get(c.asked, out.data());
                EXPECT_EQ(capture.out(), c.printed);
                EXPECT_EQ(result, c.result);
                EXPECT_EQ(out, q.expected);
            }
        });
    }
}

TEST(InterfaceAddresses, SetOnTheInterfaceOrReported)
{
    in_own_world([] {
        test::add_wired_port("eth0", "cable0");
        const Address address {192, 168, 1, 50}, netmask {255, 255, 0, 0}, broadcast {192, 168, 255, 255};
        test::CaptureOutput capture;
        const int results[] = {net_set_addr("eth0", address.data()), net_set_netmask("eth0", netmask.data()),
                               net_set_broadcast("eth0", broadcast.data())};
        EXPECT_EQ(capture.out(), "");
        EXPECT_EQ(std::vector<int>(std::begin(results), std::end(results)), std::vector<int>({1, 1, 1}));
        EXPECT_EQ(test::ipv4_addresses("eth0"), "192.168.1.50/16 brd 192.168.255.255\n");
    });
    in_own_world([] {
        struct Case {
            int (*set)(const char*, const unsigned char*);
            const char* printed;
        };
        const Address address {10, 0, 0, 1};
        for (const Case& c : {Case {net_set_addr, "error set_ip SIOCSIFADDR\n"}, Case {net_set_netmask, ""},
                              Case {net_set_broadcast, "error set_ip SIOCSIFBRDADDR\n"}}) {
            test::CaptureOutput capture;
            const int result = c.set("eth9", address.data());
            EXPECT_EQ(capture.out(), c.printed);
            EXPECT_EQ(capture.err(), "error set_ip: No such device\n");
            EXPECT_EQ(result, -1);
        }
    });
}

TEST(InterfaceFlags, SetAndClearedBitsLeaveTheOthers)
{
    in_own_world([] {
        test::add_wired_port("eth0", "cable0");
        ip({"link", "set", "cable0", "up"});
        // A bit set by someone else.
        ip({"link", "set", "eth0", "arp", "off"});
        EXPECT_EQ(net_set_flags("eth0", IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
        EXPECT_EQ(test::link_flags("eth0"), "BROADCAST,MULTICAST,NOARP,UP,LOWER_UP");
        // The flags it set: the kernel reports the link as running until it is down.
        EXPECT_EQ(net_clear_flags("eth0", IFF_UP | IFF_LOOPBACK),
                  IFF_BROADCAST | IFF_MULTICAST | IFF_NOARP | IFF_RUNNING);
        EXPECT_EQ(test::link_flags("eth0"), "BROADCAST,MULTICAST,NOARP");
    });
    in_own_world([] {
        test::CaptureOutput capture;
        const int set = net_set_flags("eth9", IFF_UP);
        const int cleared = net_clear_flags("eth9", IFF_UP);
        EXPECT_EQ(capture.out(), "error config ioctl\nerror config ioctl\n");
        EXPECT_EQ(capture.err(), "\n: No such device\n\n: No such device\n");
        EXPECT_EQ(set, IFF_UP);
        EXPECT_EQ(cleared, 0);
    });
}

TEST(InterfaceLink, FollowsTheCable)
{
    in_own_world([] {
        test::add_wired_port("eth0", "cable0");
        EXPECT_EQ(net_link_up("eth0"), 0) << "both ends down";
        ip({"link", "set", "eth0", "up"});
        EXPECT_EQ(net_link_up("eth0"), 0) << "no cable";
        ip({"link", "set", "cable0", "up"});
        EXPECT_EQ(net_link_up("eth0"), test::link_state_readable ? 1 : 0);
        ip({"link", "set", "eth0", "down"});
        EXPECT_EQ(net_link_up("eth0"), 0) << "port down";
        EXPECT_EQ(net_link_up("eth9"), 0) << "no such port";
    });
}

TEST(InterfaceUpDown, AddressesAndLinkWait)
{
    in_own_world([] {
        test::add_wired_port("eth0", "cable0");
        ip({"link", "set", "cable0", "up"});
        const Address address {172, 20, 3, 4}, netmask {255, 255, 0, 0}, broadcast {172, 20, 255, 255};
        test::CaptureOutput capture;
        const int result = net_if_up("eth0", address.data(), netmask.data(), broadcast.data());
        EXPECT_EQ(capture.out(), "");
        EXPECT_EQ(result, 1);
        EXPECT_EQ(net_link_up("eth0"), test::link_state_readable ? 1 : 0);
        EXPECT_EQ(test::link_flags("eth0"), "BROADCAST,MULTICAST,UP,LOWER_UP");
        EXPECT_EQ(test::ipv4_addresses("eth0"), "172.20.3.4/16 brd 172.20.255.255\n");
        net_if_down("eth0");
        EXPECT_EQ(net_link_up("eth0"), 0);
        EXPECT_EQ(test::link_flags("eth0"), "BROADCAST,MULTICAST");
    });
    // Without a cable the port comes up after the link wait all the same.
    in_own_world([] {
        test::add_wired_port("eth0", "cable0");
        const Address address {172, 20, 3, 4}, netmask {255, 255, 0, 0}, broadcast {172, 20, 255, 255};
        EXPECT_EQ(net_if_up("eth0", address.data(), netmask.data(), broadcast.data()), 1);
        EXPECT_EQ(net_link_up("eth0"), 0);
        EXPECT_EQ(test::link_flags("eth0"), "NO-CARRIER,BROADCAST,MULTICAST,UP,M-DOWN");
        EXPECT_EQ(test::ipv4_addresses("eth0"), "172.20.3.4/16 brd 172.20.255.255\n");
    });
}

TEST(Routes, AddedAndDeletedOrReported)
{
    in_own_world([] {
        wired_port_at("192.168.5.20/24");
        const Address network {10, 9, 0, 0}, mask {255, 255, 0, 0}, gateway {192, 168, 5, 1};
        const std::vector<std::string> before = routes();
        EXPECT_EQ(net_route_add("eth0", network.data(), mask.data(), gateway.data(), RTF_GATEWAY), 1);
        std::vector<std::string> expected = before;
        expected.push_back("eth0 0000090A 0105A8C0 0003 0000FFFF");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(routes(), expected);
        EXPECT_EQ(net_route_del("eth0", network.data(), mask.data(), gateway.data(), RTF_GATEWAY), 1);
        EXPECT_EQ(routes(), before);
    });
    in_own_world([] {
        wired_port_at("192.168.5.20/24");
        const Address network {10, 9, 0, 0}, mask {255, 255, 0, 0}, elsewhere {172, 16, 0, 1};
        const std::vector<std::string> before = routes();
        test::CaptureOutput capture;
        const int added = net_route_add("eth0", network.data(), mask.data(), elsewhere.data(), RTF_GATEWAY);
        const int deleted = net_route_del("eth0", network.data(), mask.data(), elsewhere.data(), RTF_GATEWAY);
        EXPECT_EQ(capture.out(), "ioctl error SIOCADDRT\nioctl error SIOCDELRT\n");
        EXPECT_EQ(capture.err(), "Network is unreachable\nNo such process\n");
        EXPECT_EQ(added, 0);
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(routes(), before);
    });
}

TEST(RouteTable, RowsAsTheKernelShowsThem)
{
    in_own_world([] {
        wired_port_at("192.168.0.20/24");
        ip({"route", "add", "default", "via", "192.168.0.1", "dev", "eth0"});
        net_route_entry table[4];
        std::memset(table, 0x5A, sizeof table);
        test::CaptureOutput capture;
        const int rows = net_route_read(table, 4);
        EXPECT_EQ(capture.out(), "    name  eth0\n    hexa addr 00000000\n    hexa gate 0100A8C0\n"
                                 "    name  eth0\n    hexa addr 0000A8C0\n    hexa gate 00000000\n");
        ASSERT_EQ(rows, 2);
        // The default route first, then the port's network.
        EXPECT_STREQ(table[0].interface, "eth0");
        const unsigned char default_route[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xA8, 0xC0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(table[0].destination, default_route, sizeof default_route), 0);
        EXPECT_EQ(table[0].flags, unsigned(RTF_UP | RTF_GATEWAY));
        // 192.168.0.0/24 as the board's little-endian numbers print it: "0000A8C0", "00FFFFFF".
        const unsigned char network_route[24] = {0x00, 0x00, 0xA8, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(table[1].destination, network_route, sizeof network_route), 0);
        EXPECT_EQ(table[1].flags, unsigned(RTF_UP));
        EXPECT_EQ(table[1].metric, 0u);
        EXPECT_EQ(table[1].mtu, 0u);
        EXPECT_EQ(table[2].flags, 0x5A5A5A5Au) << "rows past those read are not written";

        test::CaptureOutput second;
        const int first_only = net_route_read(table, 1);
        const int none = net_route_read(table, 0);
        EXPECT_EQ(second.out(), "    name  eth0\n    hexa addr 00000000\n    hexa gate 0100A8C0\n");
        EXPECT_EQ(first_only, 1);
        EXPECT_EQ(none, 0);
    });
}

TEST(RouteTable, DefaultGatewayOfTheWiredPort)
{
    struct Case {
        const char* what;
        std::function<void()> setup;
        int result;
        Address gateway;   // 9.9.9.9: left as it was
    };
    const Case cases[] = {
        {"after the port's network route",
         [] {
             wired_port_at("192.168.0.20/24");
             ip({"route", "add", "10.0.0.0/8", "dev", "eth0"});
             ip({"route", "add", "default", "via", "192.168.0.1", "dev", "eth0"});
         },
         0, {192, 168, 0, 1}},
        {"one that ends in 0 in a wider network",
         [] {
             wired_port_at("10.0.0.5/23");
             ip({"route", "add", "10.20.0.0/16", "dev", "eth0"});
             ip({"route", "add", "10.30.0.0/16", "via", "10.0.1.0", "dev", "eth0"});
         },
         2, {10, 0, 1, 0}},
        {"none among the first five routes",
         [] {
             wired_port_at("10.0.0.5/8");
             for (const char* network : {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"})
                 ip({"route", "add", network, "dev", "eth0"});
             ip({"route", "add", "10.6.0.0/16", "via", "10.0.0.1", "dev", "eth0"});
         },
         5, {9, 9, 9, 9}},
        {"none: only routes without a gateway", [] { wired_port_at("192.168.0.20/24"); }, 5, {9, 9, 9, 9}},
        {"none: the gateway is another interface's",
         [] {
             test::add_interface("br0", {2, 0, 0, 0, 0, 1});
             ip({"link", "set", "br0", "up"});
             ip({"addr", "add", "192.168.9.2/24", "dev", "br0"});
             ip({"route", "add", "default", "via", "192.168.9.1", "dev", "br0"});
         },
         5, {9, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_own_world([&] {
            c.setup();
            Address out {9, 9, 9, 9};
            int result;
            {
                test::CaptureOutput quiet;   // the rows read
                result = net_get_gateway("eth0", out.data());
            }
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(out, c.gateway);
        });
    }
}

TEST(RouteTable, HexTextIntoBytes)
{
    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;   // out of 4 bytes, 0xEE before
    };
    const Case cases[] = {
        {"0100A8C0", {0x01, 0x00, 0xA8, 0xC0}},
        {"ffffff00", {0xFF, 0xFF, 0xFF, 0x00}},
        {"ABC", {0xAB, 0xC0, 0xEE, 0xEE}},
        {"", {0xEE, 0xEE, 0xEE, 0xEE}},
        // Another character repeats the digit before it; 0 at the start.
        {"G1", {0x01, 0xEE, 0xEE, 0xEE}},
        {"1G2x", {0x11, 0x22, 0xEE, 0xEE}},
        // The bytes stop at the end of out.
        {"0102030405060708", {0x01, 0x02, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out(4, 0xEE);
        EXPECT_EQ(net::hex_str_2_bytes(c.text, out), 1);
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

// The DHCP client: a script that records its arguments ("$0", "$#", "$@") and then runs
// until it is killed.
constexpr const char* udhcpc_record = "/tmp/udhcpc.arguments";
void install_udhcpc()
{
    world::write_file("/usr/sbin/udhcpc",
                      "#!/usr/bin/dash\n"
                      "printf '%s\\n' \"$0\" \"$#\" \"$@\" > /tmp/udhcpc.part\n"
                      "mv /tmp/udhcpc.part /tmp/udhcpc.arguments\n"
                      "while :; do sleep 1; done\n",
                      0755);
}

bool file_there(const char* path)
{
    return ::access(path, F_OK) == 0;
}

bool gone(pid_t pid)
{
    return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

TEST(DhcpClient, StartedWithoutArgumentsStoppedAndReaped)
{
    in_own_world([] {
        install_udhcpc();
        pid_t client = dhcp_start();
        ASSERT_GT(client, 0);
        ASSERT_TRUE(world::wait_until([] { return file_there(udhcpc_record); }));
        EXPECT_EQ(world::read_file(udhcpc_record), "/usr/sbin/udhcpc\n0\n");
        EXPECT_EQ(world::read_file("/proc/" + std::to_string(client) + "/comm"), "udhcpc\n");
        EXPECT_GT(dhcp_stop(), 0);
        EXPECT_TRUE(gone(client)) << "not reaped";
    });
    // A client that cannot run is no client: nothing is left behind, and a later start works.
    in_own_world([] {
        EXPECT_EQ(dhcp_start(), -1);
        EXPECT_EQ(proc_count_by_name("udhcpc", ~0u), 0);
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left to reap";
        install_udhcpc();
        pid_t client = dhcp_start();
        ASSERT_GT(client, 0);
        ASSERT_TRUE(world::wait_until([] { return file_there(udhcpc_record); }));
        EXPECT_GT(dhcp_stop(), 0);
        EXPECT_TRUE(gone(client)) << "not reaped";
    });
    // A client that ends by itself is reaped by the next start, and the stop reaps the rest.
    in_own_world([] {
        world::write_file("/usr/sbin/udhcpc", "#!/usr/bin/dash\nexit 1\n", 0755);
        pid_t ended = dhcp_start();
        ASSERT_GT(ended, 0);
        proc_info info {};
        world::wait_until([&] { return proc_get_info(ended, &info) != ended || (info.state & PROC_STATE_ZOMBIE); });
        EXPECT_TRUE(info.state & PROC_STATE_ZOMBIE) << "the client was not left to its starter";
        install_udhcpc();
        pid_t client = dhcp_start();
        ASSERT_GT(client, 0);
        EXPECT_TRUE(gone(ended)) << "not reaped";
        ASSERT_TRUE(world::wait_until([] { return file_there(udhcpc_record); }));
        EXPECT_GT(dhcp_stop(), 0);
        EXPECT_TRUE(gone(client)) << "not reaped";
    });
}

struct NetworkConfig {
    Address address, netmask, gateway;
    std::uint32_t flags;
};

std::unique_ptr<system_global> record_with(const NetworkConfig& config)
{
    auto record = std::make_unique<system_global>();
    const auto bytes = sg::view(*record);
    std::copy(config.address.begin(), config.address.end(), rec::at(bytes, sg::ip_address).begin());
    std::copy(config.netmask.begin(), config.netmask.end(), rec::at(bytes, sg::netmask).begin());
    std::copy(config.gateway.begin(), config.gateway.end(), rec::at(bytes, sg::gateway).begin());
    rec::set(bytes, sg::network_flags, config.flags);
    return record;
}

TEST(NetworkStart, LoopbackAndWiredPortFromTheConfiguration)
{
    const std::string loopback_route = "lo 0000007F 00000000 0001 000000FF";
    struct Case {
        const char* what;
        NetworkConfig config;
        std::string eth0;
        std::vector<std::string> routes;
        bool dhcp;
    };
    const Case cases[] = {
        {"static", {{192, 168, 5, 20}, {255, 255, 255, 0}, {192, 168, 5, 1}, 0},
         "192.168.5.20/24 brd 192.168.5.255\n",
         {"eth0 00000000 0105A8C0 0003 00000000", "eth0 0005A8C0 00000000 0001 00FFFFFF", loopback_route},
         false},
        // The broadcast address follows the netmask.
        {"static in a wider network", {{10, 1, 2, 3}, {255, 255, 240, 0}, {10, 1, 0, 1}, 0},
         "10.1.2.3/20 brd 10.1.15.255\n",
         {"eth0 00000000 0100010A 0003 00000000", "eth0 0000010A 00000000 0001 00F0FFFF", loopback_route},
         false},
        {"DHCP on, static anyway", {{192, 168, 5, 20}, {255, 255, 255, 0}, {192, 168, 5, 1}, 6},
         "192.168.5.20/24 brd 192.168.5.255\n",
         {"eth0 00000000 0105A8C0 0003 00000000", "eth0 0005A8C0 00000000 0001 00FFFFFF", loopback_route},
         false},
        {"DHCP", {{192, 168, 5, 20}, {255, 255, 255, 0}, {192, 168, 5, 1}, 2},
         "192.168.5.20/24 brd 192.168.5.255\n",
         {"eth0 0005A8C0 00000000 0001 00FFFFFF", loopback_route},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_own_world([&] {
            install_udhcpc();
            test::add_wired_port("eth0", "cable0");
            ip({"link", "set", "cable0", "up"});
            auto record = record_with(c.config);
            system_global_pointer = record.get();
            test::CaptureOutput capture;
            const int result = network_start(1);
            EXPECT_EQ(capture.out(), "");
            EXPECT_EQ(result, 1);
            EXPECT_EQ(test::link_flags("lo"), "LOOPBACK,UP,LOWER_UP");
            EXPECT_EQ(test::ipv4_addresses("lo"), "127.0.0.1/8\n");
            EXPECT_EQ(test::link_flags("eth0"), "BROADCAST,MULTICAST,UP,LOWER_UP");
            EXPECT_EQ(test::ipv4_addresses("eth0"), c.eth0);
            EXPECT_EQ(routes(), c.routes);
            if (c.dhcp) {
                ASSERT_TRUE(world::wait_until([] { return file_there(udhcpc_record); }));
                EXPECT_EQ(world::read_file(udhcpc_record), "/usr/sbin/udhcpc\n0\n") << "no arguments";
                EXPECT_GT(dhcp_stop(), 0);
            } else {
                EXPECT_NE(::access(udhcpc_record, F_OK), 0) << "the DHCP client ran";
            }
            system_global_pointer = nullptr;
        });
    }
}

TEST(NetworkStart, OtherModesAndNoRecordChangeNothing)
{
    in_own_world([] {
        install_udhcpc();
        test::add_wired_port("eth0", "cable0");
        ip({"link", "set", "cable0", "up"});
        const std::vector<std::string> before = routes();
        auto record = record_with({{192, 168, 5, 20}, {255, 255, 255, 0}, {192, 168, 5, 1}, 2});
        for (int mode : {0, 2, -1}) {
            system_global_pointer = record.get();
            EXPECT_EQ(network_start(mode), 1) << mode;
        }
        system_global_pointer = nullptr;
        EXPECT_EQ(network_start(1), 1) << "no record";
        EXPECT_EQ(routes(), before);
        EXPECT_EQ(test::link_flags("eth0"), "BROADCAST,MULTICAST");
        EXPECT_EQ(test::ipv4_addresses("eth0"), "");
        EXPECT_EQ(test::ipv4_addresses("lo"), "127.0.0.1/8\n");
        EXPECT_NE(::access(udhcpc_record, F_OK), 0) << "the DHCP client ran";
    });
}

}  // namespace
}  // namespace dvr
