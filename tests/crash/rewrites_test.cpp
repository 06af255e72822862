// Every rewrite of a file that must survive a crash or a power cut, one row each: killed at
// each of its system calls it leaves the old or the new file, and the system calls of a whole
// run come in the order a power cut needs (tests/README.md). A rewrite added to the library
// gets its row here in the same change.
#include "system/debug_log.h"
#include "system/oem_options.h"
#include "system/password.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "tests/crash/in_world.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/emulator.hpp"
#include "tests/world/world.hpp"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace dvr {
namespace {

namespace crash = test::crash;

using crash::Check;
using crash::Content;

// ---- The debug log's rotation ----------------------------------------------------------------
// The line that finds the log past its limit moves it over the old one: one rename, no lock,
// nothing written. Neither log is ever truncated, reopened or unlinked.

constexpr off_t debug_log_limit = 0x6400000;

crash::Rewrite debug_log_rotation()
{
    const std::string log = "/hdda/debug.log", old = "/hdda/debug.log.old";
    const Content full {"[2017/03/03 09:05:07.042] : last line before the limit\n",
                        debug_log_limit + 1 - 55};
    crash::Rewrite row;
    row.name = "debug_log_rotation";
    row.target = old;
    row.before = {{log, full}, {old, Content {"[2017/03/01 00:00:00.000] : the one before\n"}}};
    row.after = {{log, std::nullopt}, {old, full}};
    row.setup = [] { world::mount_tmpfs("/hdda"); };
    row.operation = [] {
        if (debug_log_check() != 1)
            throw std::runtime_error("debug_log_check does not see the disk");
    };
    row.checks = Check::target_kept | Check::written_only_to_temporary;
    return row;
}

// ---- sysinfo.dat ------------------------------------------------------------------------------
// Written whole for a backup; a salt that the fixture's random source fixes makes the new
// file's bytes known.

constexpr const char* salt_source = "\x0c\x26";   // the salt "Aa"
constexpr const char* password = "recorder1234";  // two hashes: its first 8 characters and the rest

system_global sysinfo_record;

std::string sysinfo_text()
{
    auto hash = [](const char* part) { return std::string(::crypt(part, "Aa")); };
    std::string text = "PASSWORD = " + hash("recorder") + hash("1234") + "\n";
    for (int camera = 1; camera <= 16; ++camera) {
        char line[64];
        const char* title = camera == 1 ? "Gate" : camera == 2 ? "Yard" : "";
        std::snprintf(line, sizeof line, "CAM = %02d, %s, %s\n", camera, title, camera == 1 ? "NONE" : "COVERT");
        text += line;
    }
    return text + "QXJ_OPT_OEM = ON\n";
}

crash::Rewrite sysinfo_dat()
{
    crash::Rewrite row;
    row.name = "sysinfo_dat";
    row.target = "/backup/sysinfo.dat";
    row.before = {{row.target, Content {"PASSWORD = AaOLDHASHOLDX\nCAM = 01, Gate, NONE\n"}}};
    row.after = {{row.target, Content {sysinfo_text()}}};
    row.setup = [] {
        world::write_file("/run/salt", std::string(salt_source, 2));
        if (::mount("/run/salt", "/dev/urandom", nullptr, MS_BIND, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "mount /dev/urandom");
        const auto config = sg::view(sysinfo_record);
        rec::set(rec::at(config, sg::camera[0]), sg::camera_title, "Gate");
        rec::set(rec::at(config, sg::camera[0]), sg::camera_shown, 1);
        rec::set(rec::at(config, sg::camera[1]), sg::camera_title, "Yard");
        system_global_pointer = &sysinfo_record;
    };
    row.operation = [] {
        if (sysinfo_write("/backup", password) != 1)
            throw std::runtime_error("sysinfo_write fails");
    };
    row.checks = Check::replaced;
    return row;
}

// ---- The table --------------------------------------------------------------------------------

std::vector<crash::Rewrite> rewrites()
{
    return {debug_log_rotation(), sysinfo_dat()};
}

class CrashPoints : public testing::TestWithParam<crash::Rewrite> {
protected:
    void SetUp() override
    {
        if (!test::ptrace_works) {
            ASSERT_EQ(crash::ptrace_error(), ENOSYS);
            GTEST_SKIP() << "ptrace fails with ENOSYS under qemu-user";
        }
    }

    static std::vector<std::string> in_own_world(const std::function<std::vector<std::string>()>& body)
    {
        return test::findings_in_own_world([&] {
            GetParam().setup();
            return body();
        });
    }
};

TEST_P(CrashPoints, KilledAtEverySystemCall)
{
    const crash::Rewrite& row = GetParam();
    EXPECT_THAT(in_own_world([&] { return crash::kill_at_each_call(row); }), testing::IsEmpty());
    if (row.work_between_calls) {
        EXPECT_THAT(in_own_world([&] { return crash::kill_at_random_instants(row, 36, 200); }), testing::IsEmpty());
    }
}

TEST_P(CrashPoints, SystemCallsInPowerCutOrder)
{
    EXPECT_THAT(in_own_world([&] { return crash::check_call_order(GetParam()); }), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rewrites, CrashPoints, testing::ValuesIn(rewrites()),
                         [](const testing::TestParamInfo<crash::Rewrite>& row) { return row.param.name; });

}  // namespace
}  // namespace dvr
