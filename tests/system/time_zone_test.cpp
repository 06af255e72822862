// The recorder's zones: the table, the zone helper's answers against the system's tz
// database, daylight saving by the configuration, the zone set-up and the NTP query.
#include "system/system_global.hpp"
#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include "system/ipc.h"
#include "tests/support/lock_holder.hpp"
#include "tests/support/output.hpp"
#include "tests/system/time_world.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace dvr {
namespace {

using test::BoardClock;
using test::use_zone;

// Indexes of time_zone_table.
constexpr int seoul = 0, gmt_plus_12 = 1, hawaii = 3, pacific = 5, newfoundland = 19, sao_paulo = 20,
              azores = 24, london = 26, paris = 30, tehran = 42, kolkata = 48, katmandu = 50, tokyo = 64,
              adelaide = 66, sydney = 68, auckland = 75, gmt_minus_13 = 76;

constexpr time_t june_2017 = 1496857136;     // 2017-06-07 17:38:56 UTC
constexpr time_t january_2017 = 1484481600;  // 2017-01-15 12:00:00 UTC
constexpr time_t july_2017 = 1500120000;     // 2017-07-15 12:00:00 UTC

// Each test starts the helper of this build; the answers a process keeps start empty.
class ZoneHelper : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::install_zone_helper();
        timekeeping::keep_answers(true);
        timekeeping::forget_answers();
    }
};

TEST(TimeZoneTable, SeventySevenZonesOfTheDatabase)
{
    EXPECT_STREQ("Asia/Seoul", time_zone_name(0));
    EXPECT_STREQ("Asia/Seoul", time_zone_name(63));
    EXPECT_STREQ("Europe/Paris", time_zone_name(paris));
    EXPECT_STREQ("Etc/GMT-13", time_zone_name(76));
    for (auto [one, other] : {std::pair {18, 21}, {36, 37}, {41, 43}, {72, 73}})
        EXPECT_STREQ(time_zone_table[one], time_zone_table[other]);
    EXPECT_EQ(nullptr, time_zone_name(77));
    EXPECT_EQ(nullptr, time_zone_name(-1));
    EXPECT_EQ(time_zone_name(1), time_zone_name(2));   // one static buffer

    for (int i = 0; i < TIME_ZONE_COUNT; ++i) {
        const std::string file = std::string("/usr/share/zoneinfo/") + time_zone_table[i];
        std::string head;
        ASSERT_NO_THROW(head = world::read_file(file).substr(0, 4)) << file;
        EXPECT_EQ("TZif", head) << file;
    }
}

TEST_F(ZoneHelper, StandardOffsetsOfZones)
{
    struct Case {
        int zone;
        int offset;
    };
    const Case cases[] = {
        {seoul, 32400},      {gmt_plus_12, -43200},  {hawaii, -36000},    {pacific, -28800},
        {newfoundland, -12600}, {azores, -3600},     {london, 0},         {paris, 3600},
        {tehran, 12600},     {kolkata, 19800},       {katmandu, 20700},   {adelaide, 34200},
        {sydney, 36000},     {auckland, 43200},      {gmt_minus_13, 46800},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.offset, time_get_timeoffset(c.zone)) << time_zone_table[c.zone];
        EXPECT_EQ(c.offset, time_get_timeoffset(c.zone)) << time_zone_table[c.zone] << " (kept)";
    }
}

TEST_F(ZoneHelper, DaylightSavingInBothSeasonsOf2017)
{
    struct Case {
        int zone;
        int january, july;
    };
    const Case cases[] = {
        {pacific, 0, 1},  {paris, 0, 1},    {london, 0, 1},       {newfoundland, 0, 1}, {tehran, 0, 1},
        {sydney, 1, 0},   {adelaide, 1, 0}, {auckland, 1, 0},     {sao_paulo, 1, 0},    {seoul, 0, 0},
        {kolkata, 0, 0},  {hawaii, 0, 0},   {gmt_minus_13, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.january, time_get_dst(january_2017, c.zone)) << time_zone_table[c.zone];
        EXPECT_EQ(c.july, time_get_dst(july_2017, c.zone)) << time_zone_table[c.zone];
    }
}

// Adelaide leaves daylight saving at 03:00 local, 16:30 UTC: in the middle of a UTC hour.
TEST_F(ZoneHelper, AChangeInsideAnHourIsAnsweredOnBothSides)
{
    constexpr time_t change = 1491064200;   // 2017-04-01 16:30:00 UTC
    const time_t asked[] = {change - 1200, change - 1, change, change + 900, change - 1800, change - 1801};
    const int want[] = {1, 1, 0, 0, 1, 1};
    for (std::size_t i = 0; i < std::size(asked); ++i)
        EXPECT_EQ(want[i], time_get_dst(asked[i], adelaide)) << asked[i] - change;
    // Paris enters daylight saving at 01:00 UTC sharp.
    EXPECT_EQ(0, time_get_dst(1490489999, paris));
    EXPECT_EQ(1, time_get_dst(1490490000, paris));
}

// The answers a process keeps are the helper's answers, and those kept for one zone are never
// given for another: each test first asks the next zone of the list, whose changes fall
// elsewhere in the year, the same questions. One zone a test: ctest spreads them.
constexpr int kept_zones[] = {paris, adelaide, pacific, newfoundland};

class KeptZoneAnswers : public ZoneHelper, public testing::WithParamInterface<int> {};

TEST_P(KeptZoneAnswers, KeptAnswersAreTheHelpersAnswers)
{
    const int zone = GetParam();
    const auto at = std::find(std::begin(kept_zones), std::end(kept_zones), zone);
    const int other = at + 1 == std::end(kept_zones) ? kept_zones[0] : *(at + 1);
    std::mt19937 random(2017);
    std::uniform_int_distribution<time_t> in_2017(1483228800, 1514764799);
    std::vector<time_t> times = {1490490000 - 1, 1490490000, 1491064200 - 1, 1491064200, 1509238800 - 1,
                                 1509238800, 1489312800, 1509874200};
    // Every answer costs a helper run: a few random hours beside the edges keep the test
    // quick under the sanitizers.
    for (int i = 0; i < 6; ++i) {
        const time_t t = in_2017(random);
        times.push_back(t);
        times.push_back(t + 600);   // often the same hour
    }
    std::vector<int> kept;
    for (int asked : {other, zone})
        for (time_t t : times)
            kept.push_back(time_get_dst(t, asked));
    timekeeping::keep_answers(false);
    std::size_t i = 0;
    for (int asked : {other, zone})
        for (time_t t : times)
            EXPECT_EQ(time_get_dst(t, asked), kept[i++]) << time_zone_table[asked] << " " << t;
}

INSTANTIATE_TEST_SUITE_P(ZoneHelper, KeptZoneAnswers, testing::ValuesIn(kept_zones),
                         [](const testing::TestParamInfo<int>& zone) {
                             std::string name = time_zone_table[zone.param];
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// Once asked, a DST answer comes without the helper up to the zone's next change, within the
// span the helper gave (a month each way): the helper is gone, and only a question beyond
// finds that out. Paris leaves daylight saving at 01:00 UTC on 29 October 2017.
TEST_F(ZoneHelper, AnAnswerIsKeptUntilTheZonesChange)
{
    constexpr time_t autumn_change = 1509238800;
    const time_t asked = autumn_change - 20 * 86400;
    EXPECT_EQ(1, time_get_dst(asked, paris));
    EXPECT_EQ(3600, time_get_timeoffset(paris));
    ASSERT_EQ(0, ::unlink("/usr/bin/tzset"));
    EXPECT_EQ(1, time_get_dst(asked + 1500, paris));
    EXPECT_EQ(1, time_get_dst(asked - 31 * 86400, paris));
    EXPECT_EQ(1, time_get_dst(autumn_change - 1, paris));
    EXPECT_EQ(3600, time_get_timeoffset(paris));

    for (const time_t beyond : {autumn_change, asked - 31 * 86400 - 1}) {
        const test::ChildResult asked_beyond = test::run_child([beyond] { return time_get_dst(beyond, paris); });
        EXPECT_EQ(1, asked_beyond.status) << beyond;
        EXPECT_EQ("time_get_dst() : fopen error, No such file or directory\n", asked_beyond.err);
    }
}

// Processes of the world whose command is `name`.
int running(const std::string& name)
{
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == name)
            ++count;
    }
    if (proc)
        ::closedir(proc);
    return count;
}

// A helper that hangs would hold the time lock, and with it every process's log inserts, for
// good: one that has not answered by its deadline is killed, and its question has no answer
// (nor is one kept).
TEST_F(ZoneHelper, AHelperThatDoesNotAnswerInTimeIsAFailedQuery)
{
    const std::string helper = world::read_file("/usr/bin/tzset");
    world::write_file("/usr/bin/tzset", "#!/usr/bin/dash\nexec sleep 600\n", 0755);
    timekeeping::helper_deadline(std::chrono::milliseconds(100));
    std::fflush(stdout);
    const int out = ::memfd_create("stdout", 0);
    const pid_t asker = ::fork();
    if (asker == 0) {
        ::dup2(out, 1);
        const int offset = time_get_timeoffset(paris);
        const int dst = time_get_dst(july_2017, paris);
        std::fflush(stdout);
        ::_exit(offset == 0 && dst == 0 ? 0 : 1);
    }
    // Without a deadline the asker would wait for good.
    int status = 0;
    const bool ended = world::wait_until([&] { return ::waitpid(asker, &status, WNOHANG) == asker; });
    if (!ended) {
        ::kill(asker, SIGKILL);
        ::waitpid(asker, &status, 0);
    }
    timekeeping::helper_deadline(std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "the query waited for a helper that does not answer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string printed(4096, '\0');
    printed.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(out, printed.data(), printed.size(), 0))));
    ::close(out);
    EXPECT_NE(std::string::npos, printed.find("] : time_get_timeoffset() : /bin/tzset did not answer within 100 ms\n"))
        << printed;
    EXPECT_NE(std::string::npos, printed.find("] : time_get_dst() : /bin/tzset did not answer within 100 ms\n"))
        << printed;
    EXPECT_EQ(0, running("sleep")) << "the helper was left running";
    EXPECT_EQ(0, test::run_child([] { return time_lock(); }).status) << "the time lock was kept";

    // Nothing was kept of the failed questions: the helper's next answer counts.
    world::write_file("/usr/bin/tzset", helper, 0755);
    EXPECT_EQ(3600, time_get_timeoffset(paris));
}

// A program of the world put out of the way for the rest of a test.
class Moved {
public:
    explicit Moved(std::string path) : path_(std::move(path))
    {
        EXPECT_EQ(0, ::rename(path_.c_str(), (path_ + ".away").c_str())) << path_;
    }
    ~Moved() { ::rename((path_ + ".away").c_str(), path_.c_str()); }
    Moved(const Moved&) = delete;
    Moved& operator=(const Moved&) = delete;

private:
    std::string path_;
};

TEST_F(ZoneHelper, WithoutTheHelperTheProcessEnds)
{
    ASSERT_EQ(0, ::unlink("/usr/bin/tzset"));
    const Moved zdump("/usr/bin/zdump");
    struct Case {
        const char* name;
        int (*query)();
    };
    const Case cases[] = {
        {"time_get_timeoffset()", [] { return time_get_timeoffset(seoul); }},
        {"time_get_dst()", [] { return time_get_dst(june_2017, seoul); }},
        {"time_get_dst_p_one()", [] { return time_get_dst_p_one(seoul); }},
        {"time_get_dst_rules()", [] { return time_get_dst_rules(seoul); }},
    };
    for (const Case& c : cases) {
        const test::ChildResult result = test::run_child(c.query);
        EXPECT_EQ(1, result.status) << c.name;
        EXPECT_EQ(std::string(c.name) + " : fopen error, No such file or directory\n", result.err);
    }
    // The lock was given back before the end.
    EXPECT_EQ(0, test::run_child([] { return time_lock(); }).status);
}

// An index outside the table never reaches a command: no helper runs (there is none) and
// the process goes on.
TEST_F(ZoneHelper, AnIndexOutsideTheTableIsRefused)
{
    ASSERT_EQ(0, ::unlink("/usr/bin/tzset"));
    for (int zone : {77, -1, 1000, INT_MIN}) {
        const test::ChildResult result = test::run_child([zone] {
            return time_get_timeoffset(zone) + time_get_dst(june_2017, zone) + time_get_dst_p_one(zone) +
                   time_get_dst_rules(zone) + (time_zone_link(zone) == -1 ? 0 : 100);
        });
        EXPECT_EQ(0, result.status) << zone;
        EXPECT_EQ("", result.out + result.err) << zone;
    }
    use_zone("Asia/Tokyo");
    time_zone_set_tz(77);
    EXPECT_STREQ("Asia/Tokyo", std::getenv("TZ"));
}

// "Plus one": daylight saving an hour from now, by the board's clock.
TEST_F(ZoneHelper, DaylightSavingAnHourFromNow)
{
    BoardClock clock;
    struct Case {
        time_t now;
        int dst_now, dst_in_an_hour;
    };
    const Case cases[] = {
        {january_2017, 0, 0},
        {july_2017, 1, 1},
        {1490490000 - 1800, 0, 1},   // 2017-03-26 00:30 UTC, half an hour before the change
        {1509238800 - 1800, 1, 0},   // 2017-10-29 00:30 UTC
    };
    for (const Case& c : cases) {
        clock.set(c.now);
        EXPECT_EQ(c.dst_now, time_get_dst(c.now, paris)) << c.now;
        EXPECT_EQ(c.dst_in_an_hour, time_get_dst_p_one(paris)) << c.now;
    }
}

TEST_F(ZoneHelper, RulesAreTheLinesOfTheZonesDump)
{
    const int none = time_get_dst_rules(gmt_minus_13);
    const int few = time_get_dst_rules(seoul);
    const int many = time_get_dst_rules(pacific);
    EXPECT_EQ(4, none);   // the dump's first and last lines only
    EXPECT_GT(few, none);
    EXPECT_GT(many, 1000);
    EXPECT_GT(many, few);
}

TEST_F(ZoneHelper, TheHelpersClockReading)
{
    // No clock device here: the helper says so, and the reading is 0.
    EXPECT_EQ(0u, tzset_rtc_read());

    // The library reads what the helper answers.
    world::write_file("/usr/bin/tzset",
                      "#!/usr/bin/dash\necho \"$@\" > /tmp/tzset.args\necho 'read_rtc_data = 3000000000'\n", 0755);
    EXPECT_EQ(3000000000u, tzset_rtc_read());
    EXPECT_EQ("Asia/Seoul read_rtc_data\n", world::read_file("/tmp/tzset.args"));
}

TEST(ZoneHelperProgram, RefusesWhatIsNoZoneOfTheDatabase)
{
    test::install_zone_helper();
    struct Case {
        std::vector<const char*> args;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"Asia/Seoul", "timezone"}, 0, "timezone = 32400\n", ""},
        {{"Asia/Kolkata", "1500120000", "daylight_isdst"},
         0,
         "daylight_isdst = 0\ndaylight_isdst_span = 2678400 2678401\n",
         ""},
        // 20 minutes before Adelaide leaves daylight saving at 16:30 UTC.
        {{"Australia/Adelaide", "1491063000", "daylight_isdst"},
         0,
         "daylight_isdst = 1\ndaylight_isdst_span = 2678400 1200\n",
         ""},
        {{"Australia/Adelaide", "1491064200", "daylight_isdst"},
         0,
         "daylight_isdst = 0\ndaylight_isdst_span = 0 2678401\n",
         ""},
        {{"../../../etc/passwd", "timezone"}, 1, "", "tzset: unknown zone ../../../etc/passwd\n"},
        {{"/usr/share/zoneinfo/Asia/Seoul", "timezone"}, 1, "", "tzset: unknown zone /usr/share/zoneinfo/Asia/Seoul\n"},
        {{"Nowhere/Else", "timezone"}, 1, "", "tzset: unknown zone Nowhere/Else\n"},
        {{"zone.tab", "timezone"}, 1, "", "tzset: unknown zone zone.tab\n"},
        {{"Asia/Seoul", "12x", "daylight_isdst"}, 1, "", "tzset: not a time: 12x\n"},
    };
    for (const Case& c : cases) {
        test::ChildResult r = test::run_in_child([&] {
            std::vector<const char*> argv = {"/bin/tzset"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.push_back(nullptr);
            ::execv(argv[0], const_cast<char* const*>(argv.data()));
            ::_exit(127);
        });
        EXPECT_EQ(c.status, r.status) << c.args[0];
        EXPECT_EQ(c.out, r.out) << c.args[0];
        EXPECT_EQ(c.err, r.err) << c.args[0];
    }
}

// A configuration image with the zone and the manual window (month 0 = January).
struct Window {
    int start_month, start_day, start_hour;
    int end_month, end_day, end_hour;
};

std::unique_ptr<system_global> config(int zone, bool by_zone, bool manual, Window w)
{
    auto g = std::make_unique<system_global>();
    std::memset(g.get(), 0, sizeof *g);
    const auto r = sg::view(*g);
    rec::set(r, sg::time_zone, static_cast<std::uint32_t>(zone));
    rec::set(r, sg::dst_by_zone, by_zone ? 1 : 0);
    rec::set(r, sg::dst_manual, manual ? 1 : 0);
    rec::set(r, sg::dst_start_month, static_cast<std::uint32_t>(w.start_month));
    rec::set(r, sg::dst_start_day, static_cast<std::uint32_t>(w.start_day));
    rec::set(r, sg::dst_start_hour, static_cast<std::uint32_t>(w.start_hour));
    rec::set(r, sg::dst_end_month, static_cast<std::uint32_t>(w.end_month));
    rec::set(r, sg::dst_end_day, static_cast<std::uint32_t>(w.end_day));
    rec::set(r, sg::dst_end_hour, static_cast<std::uint32_t>(w.end_hour));
    return g;
}

TEST_F(ZoneHelper, DaylightSavingByTheConfiguration)
{
    use_zone("Asia/Seoul");   // the local time of the manual window, without rules of its own
    const Window summer {2, 26, 2, 9, 29, 3};   // 26 March 02:00 to 29 October 03:00
    const Window southern {9, 1, 2, 3, 1, 3};   // 1 October 02:00 to 1 April 03:00
    constexpr time_t summer_start = 1490461200, summer_end = 1509213600;
    constexpr time_t december = 1513306800, february = 1487127600, july = 1500087600;
    struct Case {
        const char* what;
        int zone;
        bool by_zone, manual;
        Window window;
        time_t t;
        int want;
    };
    const Case cases[] = {
        {"both flags clear", paris, false, false, summer, july, 0},
        {"zone rules, summer, outside the window", paris, true, true, southern, july_2017, 1},
        {"zone rules, winter, inside the window", paris, true, true, southern, january_2017, 0},
        {"zone rules of a zone without them", seoul, true, false, summer, july, 0},
        {"window: at its start", seoul, false, true, summer, summer_start, 1},
        {"window: before its start", seoul, false, true, summer, summer_start - 1, 0},
        {"window: inside", seoul, false, true, summer, july, 1},
        {"window: an hour before its end", seoul, false, true, summer, summer_end - 3601, 1},
        {"window: exactly end - 3600", seoul, false, true, summer, summer_end - 3600, 0},
        {"window: winter", seoul, false, true, summer, december, 0},
        {"across the new year: December", seoul, false, true, southern, december, 1},
        {"across the new year: February", seoul, false, true, southern, february, 1},
        {"across the new year: July", seoul, false, true, southern, july, 0},
        {"across the new year: end - 3600", seoul, false, true, southern, 1490983200 - 3600, 0},
        {"across the new year: at its start", seoul, false, true, southern, 1506790800, 1},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<system_global> g = config(c.zone, c.by_zone, c.manual, c.window);
        EXPECT_EQ(c.want, time_is_dst(c.t, g.get())) << c.what;
    }
}

// The link and TZ change the zone of the system and of this process: in a world of its own.
TEST(TimeZoneSetUp, LinkSetTzAndUnlink)
{
    world::Options options;
    EXPECT_EQ(0, world::run(options, [] {
        EXPECT_EQ(0, time_zone_link(paris));
        char target[256] = {};
        EXPECT_GT(::readlink("/etc/localtime", target, sizeof target - 1), 0);
        EXPECT_STREQ("/usr/share/zoneinfo/Europe/Paris", target);
        EXPECT_EQ(0, time_zone_link(tokyo));   // replaced
        std::memset(target, 0, sizeof target);
        ::readlink("/etc/localtime", target, sizeof target - 1);
        EXPECT_STREQ("/usr/share/zoneinfo/Asia/Tokyo", target);

        // A program of the recorder without TZ takes the link.
        ::unsetenv("TZ");
        ::tzset();
        EXPECT_STREQ("2017/06/08 02:38:56", time_t_2_str(june_2017));

        time_zone_set_tz(paris);
        EXPECT_STREQ("Europe/Paris", std::getenv("TZ"));
        EXPECT_STREQ("2017/06/07 19:38:56", time_t_2_str(june_2017));

        EXPECT_EQ(0, time_zone_unlink());
        struct stat st {};
        EXPECT_NE(0, ::lstat("/etc/localtime", &st));
        EXPECT_EQ(-1, time_zone_unlink());
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

// TZ changes while another thread converts a time in the old zone would hand it a mix of
// both: the change waits for the time lock.
TEST(TimeZoneSetUp, ATzChangeWaitsForTheTimeLock)
{
    const test::ChildResult r = test::run_child([] {
        use_zone("Asia/Tokyo");
        std::string during;
        const bool waited = test::waits_for_lock(
            IPC_KEY_TIME, [] { time_zone_set_tz(paris); }, [&] { during = std::getenv("TZ"); });
        return waited && during == "Asia/Tokyo" && std::string(std::getenv("TZ")) == "Europe/Paris" ? 0 : 1;
    });
    EXPECT_EQ(0, r.status) << r.err;
}

// ntpdate as the world's stand-in: it notes its arguments and answers what the test put in
// /tmp/ntpdate.answer.
class NtpQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        world::write_file("/usr/sbin/ntpdate",
                          "#!/usr/bin/dash\necho \"$@\" >> /tmp/ntpdate.args\ncat /tmp/ntpdate.answer\n"
                          "echo 'error line' >&2\n",
                          0755);
        ::unlink("/tmp/ntpdate.args");
    }
    void TearDown() override { ::unlink("/usr/sbin/ntpdate"); }

    static std::string args()
    {
        struct stat st {};
        return ::stat("/tmp/ntpdate.args", &st) == 0 ? world::read_file("/tmp/ntpdate.args") : "";
    }
};

TEST_F(NtpQuery, TheOffsetInWholeSecondsUnlessThereIsNoServer)
{
    struct Case {
        const char* answer;
        int result;
        int offset;
    };
    const Case cases[] = {
        {"server 10.0.0.1, stratum 2, offset -0.012345, delay 0.02563\n"
         " 7 Jun 17:38:56 ntpdate[99]: adjust time server 10.0.0.1 offset -0.012345 sec\n",
         1, 0},
        {"server 10.0.0.1, stratum 2, offset 12.900000, delay 0.02563\n", 1, 12},
        {"server 10.0.0.1, stratum 2, offset -2.700000, delay 0.02563\n", 1, -2},
        // A board that lost its date is some 10^9 seconds behind; every second counts.
        {"server 10.0.0.1, stratum 2, offset 1496857136.250000, delay 0.02563\n", 1, 1496857136},
        {"server 10.0.0.1, stratum 2, offset 0.5, delay 0.02563\n"
         " 7 Jun 17:38:56 ntpdate[99]: no server suitable for synchronization found\n",
         0, 77},
        {"", 0, 77},
    };
    for (const Case& c : cases) {
        world::write_file("/tmp/ntpdate.answer", c.answer);
        int offset = 77;
        test::CaptureOutput output;
        const int result = ntp_query("pool.example", &offset);
        const std::string printed = output.out();
        EXPECT_EQ(c.result, result) << c.answer;
        EXPECT_EQ(c.offset, offset) << c.answer;
        std::string echoed;
        for (std::size_t at = 0; at < std::strlen(c.answer);) {
            const std::size_t end = std::string(c.answer).find('\n', at) + 1;
            echoed += "<< " + std::string(c.answer + at, end - at);
            at = end;
        }
        echoed += "<< error line\n";
        EXPECT_EQ(echoed, printed);
    }
    std::string each;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        each += "-q pool.example\n";
    EXPECT_EQ(each, args());
}

TEST_F(NtpQuery, AServerNameThatIsNoServerNameIsNotAsked)
{
    world::write_file("/tmp/ntpdate.answer", "server 10.0.0.1, stratum 2, offset 3.0, delay 0.02563\n");
    int offset = 77;
    const std::string longest(255, 'a');
    for (const std::string& bad : {std::string("-d"), std::string("--help"), std::string(""), longest + "a"})
        EXPECT_EQ(0, ntp_query(bad.c_str(), &offset)) << bad;
    EXPECT_EQ(0, ntp_query(nullptr, &offset));
    EXPECT_EQ(77, offset);
    EXPECT_EQ("", args());

    test::CaptureOutput quiet;
    const int result = ntp_query(longest.c_str(), &offset);
    quiet.out();
    EXPECT_EQ(1, result);
    EXPECT_EQ(3, offset);
    EXPECT_EQ("-q " + longest + "\n", args());
}

TEST_F(NtpQuery, WithoutNtpdateThereIsNoOffset)
{
    ::unlink("/usr/sbin/ntpdate");
    int offset = 77;
    test::CaptureOutput output;
    const int result = ntp_query("pool.example", &offset);
    EXPECT_EQ("", output.out());
    EXPECT_EQ(0, result);
    EXPECT_EQ(77, offset);
}

}  // namespace
}  // namespace dvr
