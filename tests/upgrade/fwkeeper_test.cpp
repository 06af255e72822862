// fwkeeper end to end on the simulated recorder.
#include "tools/simrec/recorder.hpp"

#include "board_build.h"
#include "tests/support/build_paths.hpp"
#include "tests/upgrade/screen_text.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dvr {
namespace {

using simrec::Board;
using test::expect_text;

constexpr Board this_board = DVR_BOARD_NEWER ? Board::newer : Board::older;

simrec::Options options(std::vector<std::string> args = {})
{
    simrec::Options o;
    o.board = this_board;
    o.fwkeeper = test::build::fwkeeper;
    o.args = std::move(args);
    return o;
}

simrec::Run run(const simrec::Options& o)
{
    simrec::Recorder recorder(o);
    recorder.lay_out();
    return recorder.run();
}

std::string why(const simrec::Options& o, const simrec::Run& r)
{
    return simrec::report(o, r);
}

#if DVR_BOARD_NEWER
const std::vector<std::string> image_order = {"UBOOT", "KERNEL", "RAMDISK", "APPS", "LOGO"};
const std::vector<std::string> start_commands = {
    "/usr/bin/killall brisolt harlip nano-X quarnelbistow vornakelstrimodane sulbretanix "
    "plomiskavent gruvelant zintorabel",
    "/usr/bin/killall feskavort",
    "echo 0 > /sys/module/yaffs/parameters/yaffs_gc_control",
};
#else
const std::vector<std::string> image_order = {"UBOOT", "KERNEL", "BASE", "APPS",
                                              "OEM", "LOGO", "RAMDISK"};
#endif

// The watchdog reboot: load and start (command 2), then the counter (command 5).
const std::vector<std::pair<std::uint32_t, std::uint32_t>> watchdog_reboot = {
    {0, 4500004}, {8, 3}, {4, 4500004}};

// The lines of the image loop, in the order they were printed.
std::vector<std::string> image_lines(const std::string& out)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl - at);
        for (const std::string& name : image_order)
            if (line == name + "  Diff" || line == name + "  Same")
                lines.push_back(line);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return lines;
}

TEST(Fwkeeper, NormalRunStopsTheRecorderAndEndsWithTheWatchdogReset)
{
    simrec::Options o = options();
    o.hardware_watchdog = true;   // the reset comes the board's period after the arming
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << why(o, r);
    EXPECT_EQ(r.register_writes, watchdog_reboot);
    EXPECT_GE(r.reset_after, simrec::watchdog_period);
    EXPECT_NE(why(o, r).find("fwkeeper: board reset by watchdog "), std::string::npos);

    // The board description first, then the banner with the build stamp.
    EXPECT_NE(r.out.find("************** system model is <"), std::string::npos);
    std::size_t init = r.out.find("Upgrade machine info init\n");
    ASSERT_NE(init, std::string::npos) << why(o, r);
    std::string banner = "\n===========================================\nDATE:";
    std::size_t at = r.out.find(banner, init);
    ASSERT_NE(at, std::string::npos) << why(o, r);
    EXPECT_NE(r.out.find(" TIME:", at), std::string::npos);
    EXPECT_NE(r.out.find("\n===========================================\n\n", at),
              std::string::npos);
#if DVR_BOARD_NEWER
    EXPECT_NE(r.out.find("checking version.("), std::string::npos);
#else
    EXPECT_NE(r.out.find("\nchecking version. \n"), std::string::npos);
#endif

    std::vector<std::string> expected;
    for (const std::string& name : image_order)
        expected.push_back(name + "  Diff");
    EXPECT_EQ(image_lines(r.out), expected);
    EXPECT_NE(r.out.find("upgrade complete\n"), std::string::npos);
    EXPECT_EQ(r.err, "");

    // The package stays where it was.
    std::vector<std::string> package = {"flash.bin", "fwkeeper", "up_table"};
    if (this_board == Board::older)
        package.push_back("version");
    EXPECT_EQ(r.package_left, package);

#if DVR_BOARD_NEWER
    EXPECT_EQ(r.commands, start_commands);
    EXPECT_EQ(r.stopped.size(), 10u) << why(o, r);
    EXPECT_TRUE(r.left_running.empty());
    EXPECT_EQ(r.gc_control_before, "1\n");
    EXPECT_EQ(r.gc_control_after, "0\n");
#else
    // Only the first stop command: the last program of the recorder keeps running.
    EXPECT_EQ(r.left_running, std::vector<std::string>{"feskavort"});
    EXPECT_EQ(r.stopped.size(), 9u);
#endif
}

// One run per number of arguments, each a test of its own: ctest spreads them.
class FwkeeperArguments : public testing::TestWithParam<std::size_t> {};

TEST_P(FwkeeperArguments, ExactlyOneArgumentIsUsbModeAndRemovesThePackage)
{
    const std::size_t count = GetParam();
    std::vector<std::string> args;
    for (std::size_t i = 0; i < count; ++i)
        args.push_back("x" + std::to_string(i));
    simrec::Options o = options(args);
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << why(o, r);
    EXPECT_EQ(r.register_writes, watchdog_reboot);
    const std::string rm = "/bin/rm flash.bin up_table fwkeeper";
    bool removed = std::find(r.commands.begin(), r.commands.end(), rm) != r.commands.end();
    EXPECT_EQ(removed, count == 1);
    if (count == 1) {
        EXPECT_EQ(r.commands.back(), rm);
        std::vector<std::string> left;
        if (this_board == Board::older)
            left.push_back("version");   // not one of the names it removes
        EXPECT_EQ(r.package_left, left);
    } else {
        EXPECT_NE(std::find(r.package_left.begin(), r.package_left.end(), "flash.bin"),
                  r.package_left.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, FwkeeperArguments, testing::Values(0u, 1u, 2u, 3u),
                         [](const testing::TestParamInfo<std::size_t>& count) {
                             return std::to_string(count.param);
                         });

// Every flash device is opened and checked before the recorder is stopped: one that cannot
// be opened ends the run with the recorder as it was, its programs running.
TEST(Fwkeeper, AMissingFlashDeviceEndsTheRunBeforeTheRecorderIsStopped)
{
    simrec::Options o = options();
    o.missing_devices = {DVR_BOARD_NEWER ? 4 : 6};
    simrec::Run r = run(o);
    ASSERT_TRUE(r.exited) << why(o, r);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("open jffs device error\n"), std::string::npos);
    EXPECT_EQ(r.out.find("DATE:"), std::string::npos);   // nothing flashed
    EXPECT_EQ(r.out.find("upgrade complete"), std::string::npos);
    EXPECT_TRUE(r.register_writes.empty());   // nor rebooted
    EXPECT_TRUE(r.commands.empty()) << why(o, r);
    EXPECT_TRUE(r.stopped.empty());
    EXPECT_EQ(r.left_running.size(), 10u);
}

// A device that passed the check and cannot be opened once the recorder is stopped: nothing
// is erased yet, so the watchdog resets the board, which comes back with its firmware and
// its programs as they were; the package stays for another try.
TEST(Fwkeeper, AFlashDeviceLostAfterTheStopEndsInTheWatchdogsReset)
{
    simrec::Options o = options({"usb"});
    const int jffs = DVR_BOARD_NEWER ? 4 : 6;
    o.flash_faults[jffs].description = {"open_fails_after = 1"};
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << why(o, r);
    EXPECT_EQ(r.register_writes, watchdog_reboot);
    EXPECT_NE(r.out.find("open jffs device error\nupgrade failed, nothing erased: reboot now\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("DATE:"), std::string::npos);
    EXPECT_FALSE(r.stopped.empty());
    for (const simrec::ImageCheck& c : r.images)
        EXPECT_EQ(c.verdict, simrec::ImageCheck::Verdict::untouched) << c.image;
    EXPECT_EQ(std::count(r.package_left.begin(), r.package_left.end(), "flash.bin"), 1);
}

// The watchdog cannot be armed (no GPIO driver): the program restarts the board through the
// kernel (reboot(2), LINUX_REBOOT_CMD_RESTART; the emulated board notes it and the simulated
// recorder resets at once), after the package's removal is on the stick.
TEST(Fwkeeper, AWatchdogThatCannotBeArmedRestartsTheBoard)
{
    simrec::Options o = options({"usb"});
    o.gpio = false;
    // Without the restart the board would wait for good, until the simulator's guard.
    simrec::Run r = run(o);
    ASSERT_TRUE(r.restarted) << why(o, r);
    EXPECT_TRUE(r.register_writes.empty());
    // The driver's open fails at every try, with its line (no newline) each time.
    const std::string open_error = DVR_BOARD_NEWER ? "gpio_open:75 Error" : "gpio_open:76 Error";
    EXPECT_NE(r.out.find("upgrade complete\n" + open_error + open_error +
                         "watchdog not armed: restarting the board\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.package_left, this_board == Board::older ? std::vector<std::string>{"version"}
                                                          : std::vector<std::string>{});
    for (const simrec::ImageCheck& c : r.images)
        EXPECT_EQ(c.verdict, simrec::ImageCheck::Verdict::written) << c.image;
}

TEST(Fwkeeper, WithoutABoardDescriptionTheUpgradeStillCompletes)
{
    simrec::Options o = options();
    o.dvrinfo = false;
    simrec::Run r = run(o);
    // The watchdog commands need no board description.
    ASSERT_TRUE(r.watchdog_reset) << why(o, r);
    EXPECT_EQ(r.register_writes, watchdog_reboot);
    EXPECT_EQ(r.out.find("read proc"), std::string::npos);
    EXPECT_EQ(r.out.rfind("Upgrade machine info init\n", 0), 0u);
    EXPECT_NE(r.out.find("\nCPU Model = <>\n"), std::string::npos);

    // No processor, no screen: nothing is shown, the images are written all the same.
    EXPECT_EQ(r.err, "open framebuffer - No such device\n");
    ASSERT_TRUE(r.screen) << r.screen_error;
    EXPECT_FALSE(r.screen->shown);
    EXPECT_TRUE(std::all_of(r.screen->pixels.begin(), r.screen->pixels.end(),
                            [](std::uint16_t p) { return p == 0; }));
    EXPECT_EQ(image_lines(r.out).size(), image_order.size());
    for (const simrec::ImageCheck& c : r.images)
        EXPECT_EQ(c.verdict, simrec::ImageCheck::Verdict::written) << c.image;
    EXPECT_NE(r.out.find("upgrade complete\n"), std::string::npos);
}

TEST(Fwkeeper, TheScreenShowsTheSplashAndTheCompletionText)
{
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "USB mode" : "normal mode");
        simrec::Options o = options(usb ? std::vector<std::string>{"usb"} : std::vector<std::string>{});
        o.screen_png = "/tmp/screen.png";
        ::unlink(o.screen_png.c_str());
        simrec::Run r = run(o);
        ASSERT_TRUE(r.watchdog_reset) << why(o, r);
        ASSERT_TRUE(r.screen) << r.screen_error;
        const emul::Screen& s = *r.screen;
        EXPECT_TRUE(s.shown);
        EXPECT_EQ(s.xres, 1920u);

        // The simulator's pictures: a frame and a band on a dark ground, stored with the alpha
        // bit clear.
        EXPECT_EQ(s.at(0, 0), usb ? 0x83E0 : 0xC210);
        EXPECT_EQ(s.at(960, 100), usb ? 0x8140 : 0x8010);
        EXPECT_EQ(s.at(960, 400), usb ? 0x83E0 : 0xC210);

        // The completion text, whole, where the warning was; no trace of the warning.
        expect_text(s, 155, 422, "Upgrade complete!!! reboot now.", 0xFC00);
        EXPECT_EQ(s.at(155 + 31 * 12, 430), usb ? 0x83E0 : 0xC210);

        EXPECT_EQ(world::read_file(o.screen_png).substr(1, 3), "PNG");
        EXPECT_NE(why(o, r).find("  at the end: saved to /tmp/screen.png\n"), std::string::npos);
    }
}

TEST(Fwkeeper, TheScreenCanBeSavedWhenATextAppears)
{
    struct Case {
        const char* text;
        bool seen;
    };
    for (const Case& c : {Case{"checking version", true}, Case{"no such line", false}}) {
        SCOPED_TRACE(c.text);
        simrec::Options o = options();
        o.moment_text = c.text;
        o.moment_png = "/tmp/moment.png";
        ::unlink(o.moment_png.c_str());
        simrec::Run r = run(o);
        ASSERT_TRUE(r.watchdog_reset) << why(o, r);
        EXPECT_EQ(r.moment_seen, c.seen);
        EXPECT_EQ(r.moment_saved, c.seen);
        EXPECT_EQ(::access(o.moment_png.c_str(), F_OK) == 0, c.seen);
        EXPECT_NE(why(o, r).find(c.seen ? "appeared: saved to /tmp/moment.png\n"
                                        : "appeared: it never did, nothing saved\n"),
                  std::string::npos);
    }
}

// Signals that reach the program while it erases: a dropped session's hang-up and broken
// pipe, the terminal's stop, an interrupt, a shutdown script's terminate request. The older
// build ignores the first three and prints a line for the others on standard output; the
// newer one reports each on standard error. Neither stops: the flashing goes on to its end.
TEST(Fwkeeper, SignalsWhileErasingAreReportedAndTheUpgradeCompletes)
{
    simrec::Options o = options();
    const int sent[] = {SIGHUP, SIGPIPE, SIGTSTP, SIGINT, SIGTERM};
    // A large partition, whose erase takes a while: the newer RAM disk's, the older base's.
    const std::string erasing = DVR_BOARD_NEWER ? "Erase size = 3200000\n" : "Erase size = 840000\n";
    for (int signo : sent)
        o.signals.push_back({signo, erasing});
    simrec::Run r = run(o);
    ASSERT_EQ(r.signals_sent.size(), 5u) << why(o, r);
    ASSERT_TRUE(r.watchdog_reset) << why(o, r);
#if DVR_BOARD_OLDER
    for (int signo : sent) {
        const std::string line = "signal_trap signal=" + std::to_string(signo) + "\n";
        const bool ignored = signo == SIGHUP || signo == SIGPIPE || signo == SIGTSTP;
        EXPECT_EQ(r.out.find(line) != std::string::npos, !ignored) << line;
    }
#else
    // Each signal reported once, and nothing else on standard error.
    std::vector<std::string> reported;
    for (std::size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
        reported.push_back(r.err.substr(at, nl - at));
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"signal_trap signal=1", "signal_trap signal=13",
                                                   "signal_trap signal=15", "signal_trap signal=2",
                                                   "signal_trap signal=20"}));
#endif
    EXPECT_EQ(image_lines(r.out).size(), image_order.size()) << why(o, r);
    EXPECT_NE(r.out.find("upgrade complete\n"), std::string::npos);
    EXPECT_EQ(r.register_writes, watchdog_reboot);
    for (const simrec::ImageCheck& c : r.images)
        EXPECT_EQ(c.verdict, simrec::ImageCheck::Verdict::written) << c.image;
}

#if DVR_BOARD_OLDER
TEST(Fwkeeper, OlderStartUpStopsTheGarbageCollectorsAndFreesTheSharedSegments)
{
    simrec::Options o = options();
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << why(o, r);

    // Its commands, in order: each lookup is followed by the kill of what it found.
    std::vector<std::string> expected = {
        "/usr/bin/killall brisolt harlip nano-X quarnelbistow vornakelstrimodane sulbretanix "
        "plomiskavent gruvelant zintorabel"};
    std::string kill_lines;
    for (int mtd = 3; mtd <= 6; ++mtd) {
        expected.push_back("ps | grep jffs2_gcd_mtd" + std::to_string(mtd) + "| cut -d ' ' -f3");
        std::string kill = "kill -9 " + std::to_string(100 + 11 * mtd + 1);
        expected.push_back(kill);
        kill_lines += "kill jffs2_gcd_mtd <" + kill + ">\n";
    }
    for (const char* c : {"ipcrm -M 0x201", "ipcrm -M 0x700", "ipcrm -M 0x206", "ps", "free"})
        expected.push_back(c);
    EXPECT_EQ(r.commands, expected) << why(o, r);
    EXPECT_NE(r.out.find(kill_lines), std::string::npos) << why(o, r);

    EXPECT_EQ(r.gc_threads_killed, (std::vector<std::string>{"jffs2_gcd_mtd3", "jffs2_gcd_mtd4",
                                                              "jffs2_gcd_mtd5", "jffs2_gcd_mtd6"}));
    EXPECT_EQ(r.shm_keys_removed, (std::vector<int>{0x201, 0x700, 0x206}));
    // The output of "ps" and "free" goes to the program's standard output.
    EXPECT_NE(r.out.find("PID"), std::string::npos);
    EXPECT_NE(r.out.find("Mem:"), std::string::npos);
}

// Runs the older upgrade with a ps whose lines start with `columns` for the collectors of
// mtd3, mtd4 and mtd5, and give mtd6's collector the real process 167.
simrec::Run run_with_collector_columns(const std::array<const char*, 3>& columns, std::vector<std::string>& kills)
{
    std::string ps = "#!/bin/sh\n"
                     "echo '  PID USER       VSZ STAT COMMAND'\n";
    for (std::size_t i = 0; i < columns.size(); ++i)
        ps += std::string("echo '") + columns[i] + " root [jffs2_gcd_mtd" + std::to_string(3 + i) + "]'\n";
    ps += "echo '  167 root [jffs2_gcd_mtd6]'\n";
    world::write_file("/usr/local/bin/ps", ps, 0755);
    simrec::Options o = options();
    simrec::Run r = run(o);
    EXPECT_TRUE(r.watchdog_reset) << why(o, r);
    for (const std::string& c : r.commands)
        if (c.rfind("kill", 0) == 0)
            kills.push_back(c);
    return r;
}

// What the lookup reads decides: "kill -9 0" would end the upgrade's own process group and
// "kill -9 1" the board's init, so only numbers above 1 are killed. Numbers past the range of
// a process number are no process, whatever the width of long: none of them is cut down to
// one that is (2^32 + 1 to 1, say).
TEST(Fwkeeper, OlderGarbageCollectorLookupKillsOnlyRealProcessNumbers)
{
    // The third blank-separated column of each line: 0, 1, a word ("root", behind one blank).
    const std::array<std::array<const char*, 3>, 2> cases{{
        {"  0", "  1", " 9999"},
        {"  2147483648", "  4294967297", "  99999999999999999999"},
    }};
    for (const auto& columns : cases) {
        SCOPED_TRACE(columns[0]);
        std::vector<std::string> kills;
        simrec::Run r = run_with_collector_columns(columns, kills);
        EXPECT_EQ(kills, std::vector<std::string>{"kill -9 167"});
        const std::size_t said = r.out.find("kill jffs2_gcd_mtd <");
        EXPECT_EQ(said, r.out.find("kill jffs2_gcd_mtd <kill -9 167>\n")) << r.out;
        EXPECT_EQ(r.out.find("kill jffs2_gcd_mtd <", said + 1), std::string::npos) << r.out;
        EXPECT_EQ(r.gc_threads_killed, std::vector<std::string>{"jffs2_gcd_mtd6"});
    }
}
#endif

}  // namespace
}  // namespace dvr
