// The real-time clock on its three kinds of board (the I2C clock chip, /dev/hi_rtc,
// /dev/rtc0, all emulated), in a world with its own IPC, the zone helper installed and a
// tmpfs /hdda for the system log: readings, settings, the boot-time set-up and the fatal
// paths, which run in a child that never returns.
#include "system/gpio.h"
#include "system/i2c.h"
#include "system/machine_info.hpp"
#include "system/rtc.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "platform/clock.hpp"
#include "tests/support/output.hpp"
#include "tests/system/time_world.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace dvr {
namespace {

time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm = test::make_tm(year, month, day, hour, minute, second);
    return ::timegm(&tm);
}

std::string read_or_empty(const char* path)
{
    return ::access(path, F_OK) == 0 ? world::read_file(path) : std::string();
}

// A clock state file that holds `t` from now on.
void set_clock_file(const char* path, time_t t)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char text[96];
    std::snprintf(text, sizeof text, "time = %lld.000000\nsince = %lld.%09ld\n", static_cast<long long>(t),
                  static_cast<long long>(now.tv_sec), now.tv_nsec);
    world::write_file(path, text);
}

// "time = T.000000 ..." -> T
time_t clock_file_time(const char* path)
{
    long long t = 0;
    std::sscanf(read_or_empty(path).c_str(), "time = %lld", &t);
    return static_cast<time_t>(t);
}

// The clock chip's registers as "0xde 0xRR 0xVV" lines.
std::string chip_registers(int year, int month, int day, int hour_reg, int minute, int second, int control = 0x40)
{
    auto bcd = [](int v) { return (v / 10) << 4 | v % 10; };
    char text[256];
    std::snprintf(text, sizeof text,
                  "0xde 0x00 0x%02x\n0xde 0x01 0x%02x\n0xde 0x02 0x%02x\n0xde 0x03 0x%02x\n"
                  "0xde 0x04 0x%02x\n0xde 0x05 0x%02x\n0xde 0x08 0x%02x\n",
                  bcd(second), bcd(minute), hour_reg, bcd(day), bcd(month), bcd(year - 2000), control);
    return text;
}

// The value of one of the chip's registers in the state file, or -1.
int chip_register(int reg)
{
    std::istringstream lines(read_or_empty("/dev/i2c.registers"));
    std::string chip, r, value;
    while (lines >> chip >> r >> value)
        if (chip == "0xde" && std::stoi(r, nullptr, 16) == reg)
            return std::stoi(value, nullptr, 16);
    return -1;
}

// The system log's records: type and text.
std::vector<std::pair<int, std::string>> system_log()
{
    std::vector<std::pair<int, std::string>> out;
    const std::string file = read_or_empty("/hdda/system_log.db");
    for (std::size_t at = 12; at + 129 <= file.size(); at += 129)
        out.emplace_back(static_cast<unsigned char>(file[at + 14]), std::string(file.c_str() + at + 49));
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}

// A call that never returns, in a child: started, watched until `done` holds or it ends,
// then killed. Its standard output and how it ended.
struct Stuck {
    int status;   // 128 + signal when it was killed
    std::string out;
};

Stuck run_until(const std::function<void()>& body, const std::function<bool()>& done)
{
    const int out = ::memfd_create("stdout", 0);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        body();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    bool ended = false;
    world::wait_until([&] { return done() || (ended = ::waitpid(pid, &status, WNOHANG) == pid); });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    Stuck result {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), {}};
    char buf[4096];
    ::lseek(out, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;)
        result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    return result;
}

// A call's result and what it printed on standard output.
template <typename Call>
auto printed(Call call)
{
    test::CaptureOutput output;
    auto result = call();
    return std::pair {result, output.out()};
}

bool has_record(const char* text)
{
    for (const auto& [type, t] : system_log())
        if (type == 12 && t == text)
            return true;
    return false;
}

class Rtc : public testing::Test {
public:
    void SetUp() override
    {
        iic_close();
        gpio_close();
        world::mount_tmpfs("/hdda");
        test::install_zone_helper();
        test::use_zone("UTC0");
        for (const char* path : {"/dev/i2c.registers", "/dev/i2c.trace", "/dev/hi_rtc.clock", "/dev/hi_rtc.faults",
                                 "/dev/rtc0.clock", "/dev/rtc0.faults", "/dev/higpio.watchdog", "/hdda/system_log.db"})
            ::unlink(path);
        world::write_file("/dev/higpio", "device = gpio\n");
        world::clear_recorded_commands();
        config_ = std::make_unique<system_global>();
        rec::set(sg::view(*config_), sg::time_zone, 0u);   // Asia/Seoul, 9 hours ahead
        machine_info_pointer = &info_;
        system_global_pointer = config_.get();
        board("", "");
    }

    void TearDown() override
    {
        iic_close();
        gpio_close();
        machine_info_pointer = nullptr;
        system_global_pointer = nullptr;
        ::unlink("/dev/emulation.clock");
    }

    void board(const char* oem, const char* rtc_model)
    {
        info_ = {};
        rec::set(mi::view(info_), mi::hw_oem, oem);
        rec::set(mi::view(info_), mi::rtc_chip, rtc_model);
    }

    // A MOLVE board whose clock chip holds these registers.
    void chip(const std::string& registers, const std::string& keys = "")
    {
        board("MOLVE", "");
        iic_close();   // the bus's description is read when it is opened
        world::write_file("/dev/i2c", "device = i2c\nclock_chip = 0xDE\ntrace = i2c.trace\n" + keys);
        world::write_file("/dev/i2c.registers", registers);
    }

    void hi_rtc(time_t t, const std::string& keys = "")
    {
        board("", "HIRTC");
        world::write_file("/dev/hi_rtc", "device = hi_rtc\ntick = 1\n" + keys);
        set_clock_file("/dev/hi_rtc.clock", t);
    }

    void rtc0(time_t t, const std::string& keys = "tick = 1\n")
    {
        world::write_file("/dev/rtc0", "device = rtc\n" + keys);
        set_clock_file("/dev/rtc0.clock", t);
    }

    machine_info info_ {};
    std::unique_ptr<system_global> config_;
};

TEST_F(Rtc, TheChipsHourRegisterBothWays)
{
    struct Case {
        int reg;
        int hour;
        int written;   // the register as the hour is written back
    };
    // A chip whose registers were cleared holds hour 0x00: hour 0, as twelve a.m. reads; with
    // the p.m. bit, 12. Written back, they take the chip's own form.
    const Case cases[] = {{0x12, 0, 0x12},  {0x00, 0, 0x12},  {0x01, 1, 0x01},  {0x11, 11, 0x11},
                          {0x32, 12, 0x32}, {0x20, 12, 0x32}, {0x21, 13, 0x21}, {0x31, 23, 0x31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.reg);
        chip(chip_registers(2026, 12, 14, c.reg, 4, 30));
        const auto [t, out] = printed(rtc_read);
        EXPECT_EQ(t, utc(2026, 12, 14, c.hour, 4, 30));
        char line[64];
        std::snprintf(line, sizeof line, "read_rtc = 2026/12/14 %02d:04:30\n", c.hour);
        EXPECT_EQ(out, std::string("H/W OEM MOLVE\n") + line);

        ::unlink("/dev/i2c.trace");
        EXPECT_EQ(rtc_write(utc(2031, 1, 2, c.hour, 5, 6)), 1);
        EXPECT_EQ(chip_register(2), c.written);
    }
    // Year, month, day, hour, minute, second, in that order.
    const std::string written = read_or_empty("/dev/i2c.trace");
    EXPECT_EQ(written, "1 de000000 05000000 01000000 31000000 01000000 -> ok\n"
                       "1 de000000 04000000 01000000 01000000 01000000 -> ok\n"
                       "1 de000000 03000000 01000000 02000000 01000000 -> ok\n"
                       "1 de000000 02000000 01000000 31000000 01000000 -> ok\n"
                       "1 de000000 01000000 01000000 05000000 01000000 -> ok\n"
                       "1 de000000 00000000 01000000 06000000 01000000 -> ok\n");
}

TEST_F(Rtc, TheChipsClearedDayAndMonthRegistersAreCarriedAsTheyStand)
{
    // A chip that lost its battery, or a new one, holds 0x00 in every register: day 0 is the
    // last day of the month before, month 0 December of the year before. The line shows the
    // registers as read.
    struct Case {
        const char* what;
        std::string registers;
        time_t t;
        const char* line;
    };
    const Case cases[] = {
        {"all registers cleared", chip_registers(2000, 0, 0, 0x00, 0, 0, 0), utc(1999, 11, 30, 0, 0, 0),
         "read_rtc = 2000/00/00 00:00:00\n"},
        {"month 0", chip_registers(2026, 0, 6, 0x07, 8, 9), utc(2025, 12, 6, 7, 8, 9),
         "read_rtc = 2026/00/06 07:08:09\n"},
        {"month 0, day 31", chip_registers(2026, 0, 31, 0x27, 8, 9), utc(2025, 12, 31, 19, 8, 9),
         "read_rtc = 2026/00/31 19:08:09\n"},
        {"day 0", chip_registers(2026, 5, 0, 0x07, 8, 9), utc(2026, 4, 30, 7, 8, 9),
         "read_rtc = 2026/05/00 07:08:09\n"},
        {"day 0 of March in a leap year", chip_registers(2028, 3, 0, 0x07, 8, 9), utc(2028, 2, 29, 7, 8, 9),
         "read_rtc = 2028/03/00 07:08:09\n"},
        {"day 0 of January", chip_registers(2026, 1, 0, 0x07, 8, 9), utc(2025, 12, 31, 7, 8, 9),
         "read_rtc = 2026/01/00 07:08:09\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        chip(c.registers);
        world::clear_recorded_commands();
        // In a child: taken for impossible, the reading would end in the endless wait.
        const Stuck read = run_until([] { std::printf("rtc_read = %lld\n", static_cast<long long>(rtc_read())); },
                                     [] { return contains(world::recorded_commands(), "killall -7 brisolt"); });
        EXPECT_EQ(read.status, 0);
        // At second 0 the chip is read twice, so that a minute's rollover gives no torn time.
        std::string expected = std::string("H/W OEM MOLVE\n") + c.line;
        if (c.t % 60 == 0)
            expected += c.line;
        EXPECT_EQ(read.out, expected + "rtc_read = " + std::to_string(c.t) + "\n");
        EXPECT_TRUE(system_log().empty());
        EXPECT_FALSE(contains(world::recorded_commands(), "killall -7 brisolt"));
    }
}

TEST_F(Rtc, ARolloverBetweenRegisterReadsNeverGivesATornTime)
{
    // 2026-12-31 11:59:59 p.m.; each register access moves the chip on 20 ms, and the new
    // year comes between two of the six reads, or just after them.
    const time_t before = utc(2026, 12, 31, 23, 59, 59), after = utc(2027, 1, 1, 0, 0, 0);
    for (int k = 0; k <= 6; ++k) {
        SCOPED_TRACE("the rollover after read " + std::to_string(k + 1));
        const int ms = 990 - 20 * k;
        chip(chip_registers(2026, 12, 31, 0x31, 59, 59) + "clock " + std::to_string(ms) + " 0\n", "tick = 20\n");
        const auto [t, out] = printed(rtc_read);
        EXPECT_TRUE(t == before || t == after) << t << "\n" << out;
    }
}

TEST_F(Rtc, Rtc0AtSecond59ReadsUntilTwoReadingsAgree)
{
    // Each reading moves the clock on 300 ms: 59.8 s, then 0.1 s and 0.4 s of the next minute.
    board("", "");
    world::write_file("/dev/rtc0", "device = rtc\ntick = 300\n");
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t t = utc(2026, 12, 14, 10, 20, 59);
    world::write_file("/dev/rtc0.clock", "time = " + std::to_string(t) + ".800000\nsince = 0\n");
    EXPECT_EQ(rtc_read(), t + 1);
    EXPECT_EQ(clock_file_time("/dev/rtc0.clock"), t + 1) << "three readings";
    EXPECT_NE(read_or_empty("/dev/rtc0.clock").find("time = " + std::to_string(t + 1) + ".700000"),
              std::string::npos);

    // At second 30 one reading is enough.
    world::write_file("/dev/rtc0.clock", "time = " + std::to_string(t - 29) + ".800000\nsince = 0\n");
    EXPECT_EQ(rtc_read(), t - 29);
    EXPECT_NE(read_or_empty("/dev/rtc0.clock").find(".100000"), std::string::npos);
}

TEST_F(Rtc, WithoutABoardDescriptionOrConfigurationTheRtc0ClockAndNoOffset)
{
    machine_info_pointer = nullptr;
    system_global_pointer = nullptr;
    rtc0(1);
    EXPECT_EQ(rtc_read(), 1);
    EXPECT_EQ(rtc_write(utc(2030, 1, 1, 0, 0, 0)), 1);
    EXPECT_EQ(clock_file_time("/dev/rtc0.clock"), utc(2030, 1, 1, 0, 0, 0));
}

TEST_F(Rtc, HiRtcOpenedAtTheThirdAttempt)
{
    hi_rtc(utc(2026, 12, 14, 8, 0, 0), "open_fails = 2\n");
    const auto [t, out] = printed(rtc_read);
    EXPECT_EQ(t, utc(2026, 12, 14, 8, 0, 0));
    EXPECT_EQ(out, "RTC MODEL HIRTC\n"
                            "RTC open error(5), retry(1) !!\n"
                            "RTC open error(5), retry(2) !!\n");
}

TEST_F(Rtc, HiRtcThatCannotBeOpenedKillsTheMainApplication)
{
    hi_rtc(utc(2026, 12, 14, 8, 0, 0), "open_fails = 3\n");
    world::write_file("/tmp/brisolt", world::read_file("/usr/bin/sleep"), 0755);
    const pid_t application = ::fork();
    if (application == 0) {
        ::execl("/tmp/brisolt", "brisolt", "1000", nullptr);
        ::_exit(127);
    }
    // killall finds the application by its name, which it carries once its exec is done.
    ASSERT_TRUE(world::wait_exec(application, "brisolt"));
    int application_status = 0;
    const Stuck stuck = run_until([] { rtc_read(); }, [&] {
        return ::waitpid(application, &application_status, WNOHANG) == application;
    });
    EXPECT_TRUE(WIFSIGNALED(application_status) && WTERMSIG(application_status) == SIGBUS)
        << application_status;
    EXPECT_EQ(stuck.status, 128 + SIGKILL) << "the caller stays blocked";
    EXPECT_EQ(stuck.out, "RTC MODEL HIRTC\n"
                         "RTC open error(5), retry(1) !!\n"
                         "RTC open error(5), retry(2) !!\n"
                         "RTC open error(5), retry(3) !!\n"
                         "RTC open Timeout, reboot !!\n"
                         "LOG_DB(/hdda/system_log.db) created !!!\n");
    EXPECT_TRUE(has_record("RTC Read Error! Rebooting!!"));
    EXPECT_TRUE(contains(world::recorded_commands(), "killall -7 brisolt"));
}

TEST_F(Rtc, Rtc0ThatCannotBeOpenedArmsTheWatchdog)
{
    rtc0(utc(2026, 12, 14, 8, 0, 0), "open_fails = 3\n");
    // The watchdog is armed before its timeout register is written: wait for both.
    const Stuck stuck = run_until([] { rtc_read(); }, [] {
        return read_or_empty("/dev/higpio.watchdog").find("armed = 1") != std::string::npos &&
               read_or_empty("/dev/higpio.registers").find("4 4500004\n") != std::string::npos;
    });
    EXPECT_EQ(stuck.status, 128 + SIGKILL) << "the caller stays blocked";
    EXPECT_EQ(stuck.out, "RTC open error(5), retry(1) !!\n"
                         "RTC open error(5), retry(2) !!\n"
                         "RTC open error(5), retry(3) !!\n"
                         "RTC open Timeout, reboot !!\n"
                         "LOG_DB(/hdda/system_log.db) created !!!\n"
                         "Time error watchdog reboot\n");
    EXPECT_NE(read_or_empty("/dev/higpio.watchdog").find("armed = 1"), std::string::npos);
    EXPECT_EQ(read_or_empty("/dev/higpio.registers"), "0 4500004\n8 3\n4 4500004\n");
    EXPECT_TRUE(has_record("RTC Read Error! Rebooting!!"));
    EXPECT_FALSE(contains(world::recorded_commands(), "killall -7 brisolt"));
}

TEST_F(Rtc, AnImpossibleTimeFourPassesThenTheMainApplicationIsKilled)
{
    struct Case {
        const char* what;
        std::function<void(Rtc&)> clock;
        bool fatal;
    };
    const Case cases[] = {
        {"rtc0 whose reads fail", [](Rtc& r) { r.rtc0(utc(2026, 1, 1, 0, 0, 0), "read_fails = 100\n"); }, true},
        {"hi_rtc, three failed reads", [](Rtc& r) { r.hi_rtc(utc(2026, 1, 1, 0, 0, 0), "read_fails = 3\n"); }, false},
        {"hi_rtc, four failed reads", [](Rtc& r) { r.hi_rtc(utc(2026, 1, 1, 0, 0, 0), "read_fails = 4\n"); }, true},
        {"1970 and a zone behind UTC",
         [](Rtc& r) {
             rec::set(sg::view(*r.config_), sg::time_zone, 1u);   // Etc/GMT+12
             r.rtc0(0);
         },
         true},
        {"1970 and a zone ahead of UTC", [](Rtc& r) { r.rtc0(0); }, false},
        {"a chip register that cannot be read",
         [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x07, 8, 9), "fails = 0xde:3\n"); }, true},
        {"month 0x13", [](Rtc& r) { r.chip(chip_registers(2026, 13, 6, 0x07, 8, 9)); }, true},
        // A cleared month or day register (0x00) is read as it stands and carried by the
        // conversion; any other value out of range stays impossible, also beside it.
        {"month 0", [](Rtc& r) { r.chip(chip_registers(2026, 0, 6, 0x07, 8, 9)); }, false},
        {"month 0, day 0x31", [](Rtc& r) { r.chip(chip_registers(2026, 0, 31, 0x07, 8, 9)); }, false},
        {"month 0, day 0x32", [](Rtc& r) { r.chip(chip_registers(2026, 0, 32, 0x07, 8, 9)); }, true},
        {"month 0, hour 0x13", [](Rtc& r) { r.chip(chip_registers(2026, 0, 6, 0x13, 8, 9)); }, true},
        {"all registers 0 but second 0x60", [](Rtc& r) { r.chip(chip_registers(2000, 0, 0, 0x00, 0, 60, 0)); },
         true},
        {"month 0x0A", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x07, 8, 9) + "0xde 0x04 0x0a\n"); }, true},
        {"day 0", [](Rtc& r) { r.chip(chip_registers(2026, 5, 0, 0x07, 8, 9)); }, false},
        {"day 0, month 0x13", [](Rtc& r) { r.chip(chip_registers(2026, 13, 0, 0x07, 8, 9)); }, true},
        {"day 0, minute 0x60", [](Rtc& r) { r.chip(chip_registers(2026, 5, 0, 0x07, 60, 9)); }, true},
        {"day 0x32", [](Rtc& r) { r.chip(chip_registers(2026, 5, 32, 0x07, 8, 9)); }, true},
        {"day 0x31", [](Rtc& r) { r.chip(chip_registers(2026, 5, 31, 0x07, 8, 9)); }, false},
        {"hour 0x00", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x00, 8, 9)); }, false},
        {"hour 0x20", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x20, 8, 9)); }, false},
        {"hour 0x13", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x13, 8, 9)); }, true},
        {"hour 0x33", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x33, 8, 9)); }, true},
        {"hour 0x2A", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x2A, 8, 9)); }, true},
        {"hour 0x1A", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x1A, 8, 9)); }, true},
        {"minute 0x60", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x07, 60, 9)); }, true},
        {"second 0x60", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x07, 8, 60)); }, true},
        {"second 0x5A", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x07, 8, 9) + "0xde 0x00 0x5a\n"); }, true},
        {"year 0xA0", [](Rtc& r) { r.chip(chip_registers(2026, 5, 6, 0x07, 8, 9) + "0xde 0x05 0xa0\n"); }, true},
        {"chip: 30 February", [](Rtc& r) { r.chip(chip_registers(2026, 2, 30, 0x07, 8, 9)); }, true},
        {"chip: 31 April", [](Rtc& r) { r.chip(chip_registers(2026, 4, 31, 0x07, 8, 9)); }, true},
        {"chip: 29 February 2026", [](Rtc& r) { r.chip(chip_registers(2026, 2, 29, 0x07, 8, 9)); }, true},
        {"chip: 29 February 2028", [](Rtc& r) { r.chip(chip_registers(2028, 2, 29, 0x07, 8, 9)); }, false},
        // Clocks whose counters went wrong: taken as they are, the fields would carry into
        // another day or month and become the board's clock.
        {"hi_rtc month 0", [](Rtc& r) { r.hi_rtc(0, "reading = 2026 0 6 7 8 9\n"); }, true},
        {"hi_rtc day 0", [](Rtc& r) { r.hi_rtc(0, "reading = 2026 5 0 7 8 9\n"); }, true},
        {"rtc0 month 0", [](Rtc& r) { r.rtc0(0, "reading = 2026 0 6 7 8 9\n"); }, true},
        {"rtc0 day 0", [](Rtc& r) { r.rtc0(0, "reading = 2026 5 0 7 8 9\n"); }, true},
        {"hi_rtc 29 February 2026", [](Rtc& r) { r.hi_rtc(0, "reading = 2026 2 29 7 8 9\n"); }, true},
        {"hi_rtc 29 February 2028", [](Rtc& r) { r.hi_rtc(0, "reading = 2028 2 29 7 8 9\n"); }, false},
        {"rtc0 month 13", [](Rtc& r) { r.rtc0(0, "reading = 2026 13 6 7 8 9\n"); }, true},
        {"rtc0 second 60", [](Rtc& r) { r.rtc0(0, "reading = 2026 5 6 7 8 60\n"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.clock(*this);
        world::clear_recorded_commands();
        const Stuck stuck = run_until([] { std::printf("rtc_read = %lld\n", static_cast<long long>(rtc_read())); },
                                      [] { return contains(world::recorded_commands(), "killall -7 brisolt"); });
        if (!c.fatal) {
            EXPECT_EQ(stuck.status, 0);
            EXPECT_NE(stuck.out.find("rtc_read = "), std::string::npos) << stuck.out;
            EXPECT_TRUE(system_log().empty());
            continue;
        }
        EXPECT_EQ(stuck.status, 128 + SIGKILL) << "the caller stays blocked";
        EXPECT_NE(stuck.out.find("RTC time Error\n"), std::string::npos) << stuck.out;
        EXPECT_EQ(stuck.out.find("read_rtc ="), std::string::npos) << "an impossible time is never decoded";
        EXPECT_TRUE(has_record("RTC TIME Error! Rebooting!!"));
        EXPECT_TRUE(contains(world::recorded_commands(), "killall -7 brisolt"));
        if (std::strncmp(c.what, "rtc0 whose", 10) == 0) {
            EXPECT_EQ(world::read_file("/dev/rtc0.faults"), "read 4\n");
        }
        if (std::strncmp(c.what, "month 0x13", 10) == 0) {
            std::string passes = stuck.out;
            std::size_t count = 0;
            for (std::size_t at = 0; (at = passes.find("H/W OEM MOLVE", at)) != std::string::npos; ++at)
                ++count;
            EXPECT_EQ(count, 4u);
        }
    }
}

TEST_F(Rtc, WritesPerClockAndOutOfRange)
{
    const time_t t = utc(2026, 12, 14, 15, 4, 5);
    chip(chip_registers(2020, 1, 1, 0x12, 0, 0));
    EXPECT_EQ(rtc_write(t), 1);
    const int expected[6] = {0x05, 0x04, 0x23, 0x14, 0x12, 0x26};
    for (int reg = 0; reg < 6; ++reg)
        EXPECT_EQ(chip_register(reg), expected[reg]) << reg;
    struct Refused {
        const char* what;
        time_t t;
        const char* keys;
    };
    const Refused refused[] = {
        {"1999", utc(1999, 12, 31, 23, 59, 59), ""},
        {"2100", utc(2100, 1, 1, 0, 0, 0), ""},
        {"a register write that fails", t, "fails = 0xde:3\n"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        chip(chip_registers(2020, 1, 1, 0x12, 0, 0), r.keys);
        ::unlink("/dev/i2c.trace");
        EXPECT_EQ(printed([&] { return rtc_write(r.t); }).first, -1);
        if (*r.keys == '\0') {
            EXPECT_EQ(read_or_empty("/dev/i2c.trace"), "") << "nothing written";
        }
    }

    struct Case {
        const char* what;
        std::function<void(Rtc&)> clock;
        time_t t;
        int result;
        const char* out;
        const char* clock_file;
    };
    const Case cases[] = {
        {"hi_rtc", [](Rtc& r) { r.hi_rtc(0); }, t, 1, "", "/dev/hi_rtc.clock"},
        {"hi_rtc not opened", [](Rtc& r) { r.hi_rtc(0, "open_fails = 1\n"); }, t, -1, "RTC OPEN ERROR\n", nullptr},
        {"hi_rtc set failed", [](Rtc& r) { r.hi_rtc(0, "set_fails = 1\n"); }, t, -1, "RTC SET ERROR\n", nullptr},
        {"hi_rtc in 2100", [](Rtc& r) { r.hi_rtc(0); }, utc(2100, 1, 1, 0, 0, 0), -1, "RTC SET ERROR\n", nullptr},
        {"rtc0", [](Rtc& r) { r.rtc0(0); }, t, 1, "", "/dev/rtc0.clock"},
        {"rtc0 in 2070", [](Rtc& r) { r.rtc0(0); }, utc(2070, 1, 1, 0, 0, 0), -1, "RTC SET ERROR\n", nullptr},
        {"rtc0 not opened", [](Rtc& r) { r.rtc0(0, "open_fails = 1\n"); }, t, -1, "RTC OPEN ERROR\n", nullptr},
        {"rtc0 set failed", [](Rtc& r) { r.rtc0(0, "set_fails = 1\n"); }, t, -1, "RTC SET ERROR\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board("", "");
        c.clock(*this);
        const auto [result, out] = printed([&] { return rtc_write(c.t); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.out);
        if (c.clock_file) {
            EXPECT_EQ(clock_file_time(c.clock_file), c.t);
        }
    }
}

TEST_F(Rtc, TimeInitPerBoard)
{
    const time_t t = utc(2026, 12, 14, 15, 4, 30);
    struct Case {
        const char* what;
        std::function<void(Rtc&)> clock;
        time_t read;
        std::vector<int> registers;   // the chip's 0, 2 and 8 afterwards
        bool mknod;
    };
    const Case cases[] = {
        {"MOLVE, a new chip", [](Rtc& r) { r.chip(chip_registers(2026, 12, 14, 0x23, 4, 30, 0x05)); },
         utc(2026, 12, 14, 0, 4, 1), {0x01, 0x12, 0x45}, false},
        {"MOLVE, set up before", [](Rtc& r) { r.chip(chip_registers(2026, 12, 14, 0x23, 4, 30, 0x45)); }, t,
         {0x30, 0x23, 0x45}, false},
        // A chip whose registers were all cleared is set up and read as the end of November
        // 1999: the board boots with the system time set.
        {"MOLVE, every register cleared", [](Rtc& r) { r.chip(chip_registers(2000, 0, 0, 0x00, 0, 0, 0x00)); },
         utc(1999, 11, 30, 0, 0, 1), {0x01, 0x12, 0x40}, false},
        {"MOLVE, control register not read",
         [](Rtc& r) { r.chip(chip_registers(2026, 12, 14, 0x23, 4, 30, 0x05), "fails = 0xde:8\n"); }, t,
         {0x30, 0x23, 0x05}, false},
        {"HIRTC", [t](Rtc& r) { r.hi_rtc(t); }, t, {}, false},
        {"UXA", [t](Rtc& r) {
             r.board("UXA", "");
             r.rtc0(t);
         }, t, {}, true},
        {"any other board", [t](Rtc& r) { r.rtc0(t); }, t, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board("", "");
        c.clock(*this);
        world::clear_recorded_commands();
        ::unlink("/etc/localtime");
        ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Seoul", "/etc/localtime"), 0);
        ::unlink("/dev/emulation.clock");
        // In a child, as a clock taken for impossible ends in the endless wait.
        const Stuck init = run_until([] { std::printf("time_init = %d\n", time_init()); },
                                     [] { return contains(world::recorded_commands(), "killall -7 brisolt"); });
        EXPECT_EQ(init.status, 0);
        EXPECT_NE(init.out.find("time_init = 0\n"), std::string::npos) << init.out;
        const timeval now = platform::current_time();
        EXPECT_GE(now.tv_sec, c.read);
        EXPECT_LE(now.tv_sec, c.read + 2);
        struct stat st {};
        EXPECT_NE(::lstat("/etc/localtime", &st), 0);
        if (!c.registers.empty()) {
            EXPECT_EQ(chip_register(0), c.registers[0]);
            EXPECT_EQ(chip_register(2), c.registers[1]);
            EXPECT_EQ(chip_register(8), c.registers[2]);
        }
        EXPECT_EQ(contains(world::recorded_commands(), "mknod /dev/rtc0 c 10 37"), c.mknod);
        // The emulated node stays: a real one would reach the host's driver.
        if (::access("/dev/rtc0", F_OK) == 0) {
            EXPECT_EQ(world::read_file("/dev/rtc0").rfind("device = rtc\n", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace dvr
