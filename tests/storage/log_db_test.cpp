// The log databases on a tmpfs disk: ring positions, the query's rules, headers that are not
// valid, open errors that leave a file as it was, delete-before, the rebuild of two copies and
// the record clock across changes of a zone's offset.
#include "storage/log.h"

#include "platform/clock.hpp"
#include "status/status_accessors.h"
#include "storage/log/reader.hpp"
#include "system/ipc.h"
#include "system/shared_segment.h"
#include "system/timekeeping.h"
#include "tests/storage/log_records.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::int64_t last_slot = 6449883;

struct Board {
    static inline machine_info info;
    Board()
    {
        std::memset(&info, 0, sizeof info);
        machine_info_pointer = &info;
        world::mount_tmpfs("/hdda");
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        timeval t {1500000000, 0};   // 2017-07-14 02:40:00 UTC
        platform::set_current_time(t);
    }
    ~Board() { machine_info_pointer = nullptr; }
};

std::uint32_t u32_at(const std::string& bytes, std::size_t at)
{
    return rec_get_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

log_db_query query(std::int32_t from, std::int32_t to, std::uint32_t channels, std::uint32_t types)
{
    log_db_query q {};
    rec_set_u32(q.bytes + 0, static_cast<std::uint32_t>(from));
    rec_set_u32(q.bytes + 4, static_cast<std::uint32_t>(to));
    rec_set_u32(q.bytes + 8, channels);
    rec_set_u32(q.bytes + 12, types);
    return q;
}

int lock_value()
{
    const int id = ::semget(IPC_KEY_LOG_DB, 1, 0);
    return id < 0 ? 1 : ::semctl(id, 0, GETVAL);
}

TEST(LogDb, RingPositions)
{
    Board board;
    struct Case {
        const char* name;
        std::uint32_t start, end;
        std::int64_t record_at;
        std::uint32_t new_start, new_end;
    };
    const Case cases[] = {
        {"empty", 12, 12, 12, 12, 141},
        {"empty elsewhere", 141, 141, 12, 12, 141},
        {"after the first", 12, 141, 141, 12, 270},
        {"into the last slot: the ring is full", 12, last_slot, last_slot, 141, 12},
        {"into the last slot, start moved", 141, last_slot, last_slot, 141, 12},
        {"full: the oldest goes", 141, 12, 12, 270, 141},
        {"full at the end", 12, last_slot - 129, last_slot - 129, 12, last_slot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world::write_file("/hdda/system_log.db", test::log_header(c.start, c.end));
        ASSERT_EQ(::truncate("/hdda/system_log.db", 12 + 129LL * 50000), 0);
        platform::set_current_time({1500000000, 0});
        ASSERT_EQ(system_log_insert(8, nullptr, 0, "usba NORMAL"), 1);
        const std::string file = world::read_file("/hdda/system_log.db");
        EXPECT_EQ(u32_at(file, 4), c.new_start);
        EXPECT_EQ(u32_at(file, 8), c.new_end);
        EXPECT_EQ(file.substr(static_cast<std::size_t>(c.record_at), 16), std::string("20170714024000") + '\x08' + '\0');
        EXPECT_EQ(file.substr(static_cast<std::size_t>(c.record_at) + 49, 12), std::string("usba NORMAL") + '\0');
    }
    EXPECT_EQ(lock_value(), 1);
}

TEST(LogDb, NewFileTextsAndTheVideoLossCopy)
{
    Board board;
    const std::string t79(79, 't'), n32(32, 'n');
    ASSERT_EQ(event_log_insert(1, n32.c_str(), 0, (t79 + "x").c_str()), 1);
    ASSERT_EQ(event_log_insert(5, nullptr, 0, "CH 3 VIDEO LOSS"), 1);
    const std::string events = world::read_file("/hdda/event_log.db");
    ASSERT_EQ(events.size(), 12u + 2 * 129);
    EXPECT_EQ(events.substr(0, 12), test::log_header(12, 270));
    EXPECT_EQ(events.substr(12 + 16, 33), n32 + '\0');
    EXPECT_EQ(events.substr(12 + 49, 80), t79 + '\0');
    const std::string system = world::read_file("/hdda/system_log.db");
    EXPECT_EQ(system.substr(0, 12), test::log_header(12, 141));
    EXPECT_EQ(system.substr(12, 129), events.substr(141, 129));
}

TEST(LogDb, QueryRules)
{
    Board board;
    std::string file = test::log_header(12, 12 + 6 * 129);
    file += test::log_record("20170714", "010000", 4, "CH 2 MOTION");
    file += test::log_record("20170714", "010001", 4, "CH 33 MOTION");
    file += test::log_record("20170714", "010002", 4, "no channel");
    file += test::log_record("20170714", "010003", 8, "HDD");
    file += test::log_record("20170714", "010004", 40, "CH 1");
    file += test::log_record("20170714", "010005", 3, "CH 0 SENSOR");
    world::write_file("/hdda/system_log.db", file);
    const std::int32_t from = 1499994000, to = 1499994005;   // 01:00:00 to 01:00:05
    struct Case {
        const char* name;
        std::int32_t from, to;
        std::uint32_t channels, types;
        int count;
    };
    const Case cases[] = {
        {"type mask 0", from, to, 0, 0, 0},
        {"HDD only", from, to, 0, 1u << 8, 1},
        {"MOTION with channel mask 0 matches nothing", from, to, 0, (1u << 4) | (1u << 8), 0},
        {"channel mask with only other types", from, to, 2, 1u << 8, 0},
        {"channel 2", from, to, 2, 1u << 4, 1},
        {"channel 2 and HDD", from, to, 2, (1u << 4) | (1u << 8), 2},
        {"every channel: 33 and 0 are none", from, to, 0xFFFFFFFF, (1u << 4) | (1u << 3), 1},
        {"window of one second", from + 3, from + 3, 0, 1u << 8, 1},
        {"window before", from - 10, from - 1, 0, 1u << 8, 0},
        {"type 40 never", from, to, 0, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<log_db_record> out(8);
        const log_db_query q = query(c.from, c.to, c.channels, c.types);
        EXPECT_EQ(system_log_get_list(&q, out.data(), 8), c.count);
    }
    // The matching records themselves, oldest first, with the others between them left out:
    // into room for the whole file, and into room for fewer records than the file holds.
    const log_db_query two = query(from, to, 2, (1u << 4) | (1u << 8));
    for (const int room : {8, 2}) {
        SCOPED_TRACE(room);
        std::vector<log_db_record> found(static_cast<std::size_t>(room));
        EXPECT_EQ(system_log_get_list(&two, found.data(), room), room == 8 ? 2 : -2);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(found[0].bytes), 129), file.substr(12, 129));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(found[1].bytes), 129), file.substr(12 + 3 * 129, 129));
    }
    std::vector<log_db_record> out(1);
    const log_db_query all = query(from, to, 2, (1u << 4) | (1u << 8));
    EXPECT_EQ(system_log_get_list(&all, out.data(), 1), -2);
    EXPECT_EQ(out[0].bytes[14], 4);
    EXPECT_EQ(system_log_get_list(&all, out.data(), 0), -2);
    EXPECT_EQ(lock_value(), 1);
}

// A query over more records than one piece of the file holds: every other record, in order,
// into room for them all and into room for fewer than a piece.
TEST(LogDb, AQueryOfManyPiecesKeepsTheRecordsInOrder)
{
    Board board;
    constexpr int records = 3000;
    std::string file = test::log_header(12, 12 + records * 129);
    for (int i = 0; i < records; ++i)
        file += test::log_record("20170714", "010000", i % 2 == 0 ? 8 : 9, std::to_string(i).c_str());
    world::write_file("/hdda/system_log.db", file);
    const log_db_query q = query(0, INT32_MAX, 0, 1u << 8);
    for (const int room : {records, 700}) {
        SCOPED_TRACE(room);
        std::vector<log_db_record> out(static_cast<std::size_t>(room));
        const int found = system_log_get_list(&q, out.data(), room);
        ASSERT_EQ(found, room == records ? records / 2 : -2);
        for (int k = 0; k < std::min(room, records / 2); ++k)
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(out[static_cast<std::size_t>(k)].bytes) + 49),
                      std::to_string(2 * k));
    }
}

TEST(LogDb, WrappedRingIsSearchedOldestFirst)
{
    Board board;
    world::write_file("/hdda/system_log.db", test::log_header(static_cast<std::uint32_t>(last_slot), 141));
    ASSERT_EQ(::truncate("/hdda/system_log.db", 12 + 129LL * 50000), 0);
    int fd = ::open("/hdda/system_log.db", O_WRONLY);
    const std::string a = test::log_record("20170714", "010000", 8, "A"), b = test::log_record("20170714", "010001", 8, "B");
    ASSERT_EQ(::pwrite(fd, a.data(), 129, last_slot), 129);
    ASSERT_EQ(::pwrite(fd, b.data(), 129, 12), 129);
    ::close(fd);
    std::vector<log_db_record> out(4);
    const log_db_query q = query(0, INT32_MAX, 0, 1u << 8);
    ASSERT_EQ(system_log_get_list(&q, out.data(), 4), 2);
    EXPECT_EQ(out[0].bytes[49], 'A');
    EXPECT_EQ(out[1].bytes[49], 'B');
}

TEST(LogDb, HeadersThatAreNotValidMakeANewLog)
{
    Board board;
    struct Case {
        const char* name;
        std::string bytes;
        bool kept;
    };
    const std::string one = test::log_record("20170714", "010000", 8, "kept");
    const Case cases[] = {
        {"valid", test::log_header(12, 141) + one, true},
        {"wrong magic", "0.3 " + test::log_header(12, 141).substr(4) + one, false},
        {"start off a slot", test::log_header(13, 141) + one, false},
        {"end past the ring", test::log_header(12, 12 + 129 * 50000) + one, false},
        {"start below the ring", test::log_header(0, 141) + one, false},
        {"short header", std::string("0.2 \x0c\0", 6), false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world::write_file("/hdda/system_log.db", c.bytes);
        std::vector<log_db_record> out(2);
        const log_db_query q = query(0, INT32_MAX, 0, 1u << 8);
        EXPECT_EQ(system_log_get_list(&q, out.data(), 2), c.kept ? 1 : 0);
        EXPECT_EQ(world::read_file("/hdda/system_log.db"), c.kept ? c.bytes : test::log_header(12, 12));
    }
}

TEST(LogDb, ADamagedRecordIsHandedOutWithTextsThatEndInsideIt)
{
    Board board;
    // No zero anywhere after the type: a 32-character name runs into byte 48, the text into
    // byte 128 and on into the next record of the caller's array.
    std::string damaged = test::log_record("20170714", "010000", 8, "");
    damaged.replace(15, 129 - 15, std::string(129 - 15, 'Z'));
    const std::string whole = test::log_record("20170714", "010001", 8, "whole");
    world::write_file("/hdda/system_log.db", test::log_header(12, 12 + 129 * 2) + damaged + whole);
    std::vector<log_db_record> out(3);
    const log_db_query q = query(0, INT32_MAX, 0, 1u << 8);
    ASSERT_EQ(system_log_get_list(&q, out.data(), 3), 2);
    const auto* first = reinterpret_cast<const char*>(out[0].bytes);
    EXPECT_EQ(std::string(first + 16), std::string(32, 'Z'));
    EXPECT_EQ(std::string(first + 49), std::string(79, 'Z'));
    // What a record written here holds is handed out as it is.
    EXPECT_EQ(std::memcmp(out[1].bytes, whole.data(), 129), 0);
    // The file keeps its bytes.
    EXPECT_EQ(world::read_file("/hdda/system_log.db"), test::log_header(12, 12 + 129 * 2) + damaged + whole);
}

TEST(LogDb, OpenErrorsLeaveTheFileAsItWas)
{
    Board board;
    const std::string old = test::log_header(12, 141) + test::log_record("20170714", "010000", 8, "old");
    world::write_file("/hdda/old.db", old);
    ASSERT_EQ(::symlink("/hdda/old.db", "/hdda/system_log.db"), 0);
    EXPECT_EQ(system_log_insert(8, nullptr, 0, "x"), -1);
    ASSERT_EQ(::unlink("/hdda/system_log.db"), 0);
    ASSERT_EQ(::mkfifo("/hdda/event_log.db", 0600), 0);
    EXPECT_EQ(event_log_insert(8, nullptr, 0, "x"), -1);
    EXPECT_EQ(world::read_file("/hdda/old.db"), old);
    struct stat st {};
    ASSERT_EQ(::lstat("/hdda/event_log.db", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(lock_value(), 1);
    // A record the header counts but the file does not hold whole.
    world::write_file("/hdda/system_log.db", test::log_header(12, 270) + test::log_record("20170714", "010000", 8, "x") + "short");
    std::vector<log_db_record> out(2);
    const log_db_query q = query(0, INT32_MAX, 0, 1u << 8);
    EXPECT_EQ(system_log_get_list(&q, out.data(), 2), -1);
    EXPECT_EQ(lock_value(), 1);
}

TEST(LogDb, DeleteBefore)
{
    Board board;
    std::string file = test::log_header(12, 12 + 3 * 129);
    for (const char* time : {"010000", "020000", "030000"})
        file += test::log_record("20170714", time, 4, "CH 1");
    struct Case {
        const char* name;
        time_t before;
        std::uint32_t start;
    };
    const Case cases[] = {
        {"at the oldest", 1499994000, 12},
        {"between", 1499997600 - 1, 141},
        {"at the newest", 1500001200, 270},
        {"after all", 1500001201, 12 + 3 * 129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world::write_file("/hdda/event_log.db", file);
        EXPECT_EQ(event_log_delete_before(c.before), 1);
        const std::string now = world::read_file("/hdda/event_log.db");
        EXPECT_EQ(u32_at(now, 4), c.start);
        EXPECT_EQ(now.substr(8), file.substr(8));
    }
}

// A rewrite (the event log's delete-before) waits for the log lock that another program
// holds, and the lock's semaphore is removed meanwhile (ipcrm): the rewrite makes or attaches
// it again and waits again, never running without it.
TEST(LogDb, ARewriteWaitingWhenItsSemaphoreIsRemovedWaitsAgain)
{
    Board board;
    std::string file = test::log_header(12, 12 + 3 * 129);
    for (const char* time : {"010000", "020000", "030000"})
        file += test::log_record("20170714", time, 4, "CH 1");
    const std::string emptied = test::log_header(12 + 3 * 129, 12 + 3 * 129) + file.substr(12);
    auto rewrite = [] {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(event_log_delete_before(1500001201));
        return pid;
    };
    auto finish = [](pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };

    // Removed while the rewrite waits in the kernel (EIDRM): made again, and taken.
    world::write_file("/hdda/event_log.db", file);
    {
        test::LockHolder other(IPC_KEY_LOG_DB);
        ASSERT_TRUE(other.held());
        const int removed = test::semaphore_of(IPC_KEY_LOG_DB);
        const pid_t rewriter = rewrite();
        ASSERT_TRUE(world::wait_until([] { return test::waiting_for(IPC_KEY_LOG_DB) >= 1; }));
        ASSERT_EQ(0, ::semctl(removed, 0, IPC_RMID));
        EXPECT_EQ(1, finish(rewriter));
        EXPECT_EQ(world::read_file("/hdda/event_log.db"), emptied);
        EXPECT_NE(test::semaphore_of(IPC_KEY_LOG_DB), -1) << "the rewrite ran without a lock";
        EXPECT_EQ(lock_value(), 1);
    }

    // Removed and made again by another program, which holds the new one, while the
    // rewrite is stopped (its wait then ends with EINVAL on the old one): it waits for the
    // new holder.
    world::write_file("/hdda/event_log.db", file);
    test::LockHolder first(IPC_KEY_LOG_DB);
    ASSERT_TRUE(first.held());
    const pid_t rewriter = rewrite();
    ASSERT_TRUE(world::wait_until([] { return test::waiting_for(IPC_KEY_LOG_DB) >= 1; }));
    ASSERT_EQ(0, ::kill(rewriter, SIGSTOP));
    ASSERT_TRUE(world::wait_until([rewriter] { return world::process_state(rewriter) == 'T'; }));
    ASSERT_EQ(0, ::semctl(test::semaphore_of(IPC_KEY_LOG_DB), 0, IPC_RMID));
    first.let_go();
    test::LockHolder second(IPC_KEY_LOG_DB);
    ASSERT_TRUE(second.held());
    ASSERT_EQ(0, ::kill(rewriter, SIGCONT));
    int status = 0;
    bool ended = false;
    world::wait_until([&] {
        return (ended = ::waitpid(rewriter, &status, WNOHANG) == rewriter) || test::waiting_for(IPC_KEY_LOG_DB) >= 1;
    });
    EXPECT_FALSE(ended) << "the rewrite ran without the lock";
    EXPECT_EQ(world::read_file("/hdda/event_log.db"), file);
    second.let_go();
    if (!ended) {
        EXPECT_EQ(1, finish(rewriter));
    }
    EXPECT_EQ(world::read_file("/hdda/event_log.db"), emptied);
    EXPECT_EQ(lock_value(), 1);
}

// Two copies, on /hdda and /hddb, whose times interleave.
TEST(LogDb, RebuildMergesTwoCopiesIntoTheFirst)
{
    Board board;
    world::mount_tmpfs("/hddb");
    rec_set_u16(Board::info.bytes + MACHINE_INFO_OFF_hdd_ports, 2);
    auto ring = [](std::vector<std::string> records) {
        std::string f = test::log_header(12, static_cast<std::uint32_t>(12 + 129 * records.size()));
        for (const auto& r : records)
            f += r;
        return f;
    };
    const std::string a1 = test::log_record("20170714", "010000", 8, "a1"), a2 = test::log_record("20170714", "030000", 8, "a2");
    const std::string b1 = test::log_record("20170714", "020000", 8, "b1"), b0 = test::log_record("20170714", "020001", 0, "zero");
    world::write_file("/hdda/system_log.db", ring({a1, a2}));
    world::write_file("/hddb/system_log.db", ring({b1, b0}));
    log_db_rebuild("system_log.db");
    const std::string merged = ring({a1, b1, a2});
    EXPECT_EQ(world::read_file("/hdda/system_log.db"), merged);
    EXPECT_NE(::access("/hddb/system_log.db", F_OK), 0);
    EXPECT_NE(::access("/hdda/tmp_log.db", F_OK), 0);
    // A crash after the rename left the old copy: its records are taken once.
    world::write_file("/hddb/system_log.db", ring({b1, b0}));
    log_db_rebuild("system_log.db");
    EXPECT_EQ(world::read_file("/hdda/system_log.db"), merged);
    EXPECT_EQ(lock_value(), 1);
}

// Records of one second: each record of the second copy pairs with one equal record of the
// first that is not paired yet, and only with one of another copy. A ring of 40,000 equal
// records (a zeroed stretch reads so) merges like three.
TEST(LogDb, RebuildPairsEqualRecordsOfOneSecondOnce)
{
    Board board;
    world::mount_tmpfs("/hddb");
    rec_set_u16(Board::info.bytes + MACHINE_INFO_OFF_hdd_ports, 2);
    auto ring = [](const std::vector<std::string>& records) {
        std::string f = test::log_header(12, static_cast<std::uint32_t>(12 + 129 * records.size()));
        for (const auto& r : records)
            f += r;
        return f;
    };
    const std::string a = test::log_record("20170714", "010000", 8, "A"), b = test::log_record("20170714", "010000", 8, "B");
    world::write_file("/hdda/system_log.db", ring({a, a, b}));
    world::write_file("/hddb/system_log.db", ring({a, b, b}));
    log_db_rebuild("system_log.db");
    EXPECT_EQ(world::read_file("/hdda/system_log.db"), ring({a, a, b, b}));

    const std::vector<std::string> many(40000, a);
    world::write_file("/hdda/system_log.db", ring(many));
    world::write_file("/hddb/system_log.db", ring({a, a, a, b}));
    log_db_rebuild("system_log.db");
    std::vector<std::string> merged = many;
    merged.push_back(b);
    EXPECT_EQ(world::read_file("/hdda/system_log.db"), ring(merged));
    EXPECT_NE(::access("/hddb/system_log.db", F_OK), 0);
}

TEST(LogDb, RebuildKeepsTheNewest49999)
{
    Board board;
    world::mount_tmpfs("/hddb");
    rec_set_u16(Board::info.bytes + MACHINE_INFO_OFF_hdd_ports, 2);
    auto ring = [](int first_minute) {
        std::string f = test::log_header(12, 12 + 129 * 30000);
        for (int i = 0; i < 30000; ++i) {
            const int minute = first_minute + 2 * i;
            char time[48];
            std::snprintf(time, sizeof time, "%02d%02d%02d", minute / 60 % 24, minute % 60, 0);
            char date[48];
            std::snprintf(date, sizeof date, "201707%02d", 1 + minute / 1440);
            f += test::log_record(date, time, 8, std::to_string(minute));
        }
        return f;
    };
    world::write_file("/hdda/system_log.db", ring(0));
    world::write_file("/hddb/system_log.db", ring(1));
    log_db_rebuild("system_log.db");
    const std::string merged = world::read_file("/hdda/system_log.db");
    ASSERT_EQ(merged.size(), 12u + 129u * 49999);
    EXPECT_EQ(merged.substr(0, 12), test::log_header(12, 12 + 129 * 49999));
    EXPECT_EQ(std::string(merged.c_str() + 12 + 49), "10001");   // the 10,001 oldest are gone
    EXPECT_EQ(std::string(merged.c_str() + 12 + 129 * 49998 + 49), "59999");
}

TEST(LogDb, RecordClockEqualsTheConversionOfEachRecord)
{
    Board board;
    for (const char* zone : {"Europe/Paris", "America/Sao_Paulo", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        logdb::RecordClock clock;
        // Every 7 minutes of two years: each change of offset in both directions.
        for (std::int64_t local = 1483228800; local < 1483228800 + 2 * 366 * 86400; local += 7 * 60 + 13) {
            std::tm tm {};
            const time_t as_utc = static_cast<time_t>(local);
            ::gmtime_r(&as_utc, &tm);
            char date[48], time[48];
            std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
            std::snprintf(time, sizeof time, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            const time_t expected = time_local_seconds_2_time_t(static_cast<time_t>(local));
            ASSERT_EQ(clock.at(date, time), expected) << date << " " << time;
        }
    }
}

// A record's fields as they lie (terminators, other bytes) are read as their texts are, also
// right after a record of a kept day: only eight digits of that day answer from it.
TEST(LogDb, RecordClockReadsRecordFieldsAsTheirTexts)
{
    Board board;
    struct Case {
        const char* date;   // 8 bytes
        const char* time;   // 6 bytes
    };
    const Case cases[] = {
        {"20170714", "024000"}, {"20170714", "0240\0\0"}, {"20170714", "02:400"}, {"20170714", "235960"},
        {"2017071\0", "024000"}, {"\0\0\0\0\0\0\0\0", "000000"}, {"20170714", "99\0\0\0\0"},
        {"\0\0\0\0\0\0\0\0", "024000"}, {"20170715", "000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.date, 8) + "/" + std::string(c.time, 6));
        const std::span<const unsigned char, 8> date(reinterpret_cast<const unsigned char*>(c.date), 8);
        const std::span<const unsigned char, 6> time(reinterpret_cast<const unsigned char*>(c.time), 6);
        logdb::RecordClock fresh;
        const time_t expected =
            fresh.at(std::string_view(c.date, ::strnlen(c.date, 8)), std::string_view(c.time, ::strnlen(c.time, 6)));
        logdb::RecordClock kept, cleared;
        kept.at("20170714", "120000");      // a day kept
        cleared.at("20170714", "120000");
        cleared.at("20170714", "990000");   // the same day, its date let go by a time past it
        EXPECT_EQ(kept.at(date, time), expected);
        EXPECT_EQ(cleared.at(date, time), expected);
    }
}

TEST(LogDb, MirrorInsertAndNames)
{
    Board board;
    EXPECT_EQ(system_log_mirror_insert(12, nullptr, 0, "RTC Read Error! Rebooting!!"), 1);
    EXPECT_STREQ(log_db_type_name(18), "TAMPERING");
    EXPECT_STREQ(log_db_type_name(15), "???");
    EXPECT_STREQ(log_db_type_name(19), "???");
    EXPECT_STREQ(log_db_type_name(-1), "???");
    const std::string r = test::log_record("20170714", "024000", 8, "");
    EXPECT_EQ(log_db_record_time(r.data()), 1500000000);
    EXPECT_STREQ(log_db_record_time_str(r.data()), "2017/07/14 02:40:00");
}

TEST(LogDb, PathsOfEachGeneration)
{
    Board board;
    EXPECT_STREQ(system_log_path(), "/hdda/system_log.db");
    EXPECT_STREQ(event_log_path(), "/hdda/event_log.db");
#if DVR_BOARD_NEWER
    EXPECT_STREQ(user_log_path(), "/hdda/system_log.db");
#else
    EXPECT_STREQ(user_log_path(), "/hdda/user_log.db");
#endif
    rec_set_u32(Board::info.bytes + MACHINE_INFO_OFF_disk_exclusion, 1);
    EXPECT_STREQ(system_log_path(), "");
    EXPECT_STREQ(user_log_path(), "");
    EXPECT_EQ(system_log_insert(8, nullptr, 0, "nowhere"), -1);
#if DVR_BOARD_NEWER
    static system_global config;
    static shared_status status;
    std::memset(&config, 0, sizeof config);
    system_global_pointer = &config;
    shared_status_pointer = &status;
    rec_set_u16(Board::info.bytes + MACHINE_INFO_OFF_video_channels, 2);
    unsigned char* slot1 = config.bytes + SYSTEM_GLOBAL_OFF_backup_hdd_slot + SYSTEM_GLOBAL_LEN_backup_hdd_slot;
    slot1[SYSTEM_GLOBAL_OFF_backup_slot_enable] = 1;
    slot1[SYSTEM_GLOBAL_OFF_backup_slot_status] = 1;
    EXPECT_STREQ(log_db_dir(), "/usbb");
    EXPECT_STREQ(system_log_path(), "/usbb/system_log.db");
    status_set_usb_target(1);
    status_set_usb_target_mode(2);
    EXPECT_STREQ(log_db_dir(), "");   // slot 1 not in error
    slot1[SYSTEM_GLOBAL_OFF_backup_slot_status] = 3;
    EXPECT_STREQ(log_db_dir(), "/usbb");
    system_global_pointer = nullptr;
#endif
}

}  // namespace
}  // namespace dvr
