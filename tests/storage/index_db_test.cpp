// The index databases on tmpfs disks: the queries over one small master as case tables, the
// lists' boundaries, databases that cannot be opened or are malformed, and the flat layout's
// record operations, searches, sort, names and times.
#include "storage/index/flat_db.h"
#include "storage/index/queries.h"

#include "board_build.h"
#include "status/status_accessors.h"
#include "storage/log.h"
#include "system/ipc.h"
#include "tests/storage/index_records.hpp"
#include "tests/support/emulator.hpp"
#include "tests/support/output.hpp"
#include "tests/support/recorder_records.hpp"
#include "tests/world/sanitizers.hpp"
#include "tests/world/world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dvr {
namespace {

using testing::HasSubstr;

using Disks = test::IndexDisks;

std::string record(const std::string& name, std::int32_t start, std::int32_t end, char tag = 'V')
{
    std::string r(SEARCH_DB_RECORD_SIZE, '\0');
    if (tag == 'V')
        r.replace(0, 3, "V01");
    r.replace(4, name.size(), name);
    r[47] = 1;
    rec_set_u32(reinterpret_cast<unsigned char*>(r.data()) + 74, static_cast<std::uint32_t>(start));
    rec_set_u32(reinterpret_cast<unsigned char*>(r.data()) + 78, static_cast<std::uint32_t>(end));
    return r;
}

search_db_record as_record(const std::string& bytes)
{
    search_db_record r;
    std::memcpy(r.bytes, bytes.data(), sizeof r.bytes);
    return r;
}

std::string bytes_of(const search_db_record& r)
{
    return std::string(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
}

std::string name_of(const search_db_record& r)
{
    return std::string(reinterpret_cast<const char*>(r.bytes + 4), ::strnlen(reinterpret_cast<const char*>(r.bytes + 4), 42));
}

std::uint32_t position_of(const search_db_record& r)
{
    return rec_get_u32(r.bytes + 98);
}

std::int32_t end_of(const search_db_record& r)
{
    return static_cast<std::int32_t>(rec_get_u32(r.bytes + 78));
}

bool exists(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

int index_lock_value()
{
    const int id = ::semget(IPC_KEY_INDEX_DB, 1, 0);
    return id < 0 ? 1 : ::semctl(id, 0, GETVAL);
}

// The system log's records as text, for the "Error open DB" entries.
std::string system_log_text()
{
    std::string log;
    try {
        log = world::read_file("/hdda/system_log.db");
    } catch (const std::exception&) {
    }
    return log;
}

// ---- The master: four records, the second one long --------------------------------------------

const std::string names[] = {
    "/hdda/20170714/20170714_000000_pFw.ps",
    "/hdda/20170714/20170714_001000_pFw.ps",
    "/hddb/20170714/20170714_002000_pHw.ps",
    "/hdda/20170714/20170714_003000_pFw.ps",
};
const std::int32_t starts[] = {1000, 2000, 5000, 6000};
const std::int32_t ends[] = {1100, 4000, 5100, 6050};

std::string master_records()
{
    std::string m;
    for (int i = 0; i < 4; ++i)
        m += record(names[i], starts[i], ends[i]);
    return m;
}

TEST(IndexQueries, SingleRecords)
{
    Disks disks;
    world::write_file("/hdda/search.ndb", master_records());
    const std::string unknown = "/hdda/20170714/20170714_009999_pFw.ps";
    const std::string long_name = names[0] + "xxxxxxxxxx";   // 47 characters: no record's
    struct Case {
        const char* name;
        std::function<int(search_db_record*)> call;
        int result;
        int index;        // of the record in out
        int position;     // in its position field
    };
    const Case cases[] = {
        {"first", [](search_db_record* o) { return search_db_first_record(o); }, 1, 0, 0},
        {"last", [](search_db_record* o) { return search_db_last_record(o); }, 1, 3, 3},
        {"by name", [](search_db_record* o) { return search_db_record_by_name(names[2].c_str(), o); }, 1, 2, 2},
        {"by name, unknown", [&](search_db_record* o) { return search_db_record_by_name(unknown.c_str(), o); }, 0},
        {"by name, longer than a name field", [&](search_db_record* o) { return search_db_record_by_name(long_name.c_str(), o); }, 0},
        {"next of the first", [](search_db_record* o) { return search_db_next_by_name(names[0].c_str(), o); }, 1, 1, 1},
        {"next of the last", [](search_db_record* o) { return search_db_next_by_name(names[3].c_str(), o); }, 0},
        {"prev of the second", [](search_db_record* o) { return search_db_prev_by_name(names[1].c_str(), o); }, 1, 0, 1},
        {"prev of the first", [](search_db_record* o) { return search_db_prev_by_name(names[0].c_str(), o); }, 0},
        {"prev of an unknown", [&](search_db_record* o) { return search_db_prev_by_name(unknown.c_str(), o); }, 0},
        {"get at its position", [](search_db_record* o) { return search_db_get_record(2, names[2].c_str(), o); }, 1, 2, 2},
        {"get at a stale position", [](search_db_record* o) { return search_db_get_record(0, names[2].c_str(), o); }, 1, 2, 2},
        {"get an unknown", [&](search_db_record* o) { return search_db_get_record(1, unknown.c_str(), o); }, 0},
        {"get past the end", [](search_db_record* o) { return search_db_get_record(4, names[2].c_str(), o); }, 0},
        {"get at a negative position", [](search_db_record* o) { return search_db_get_record(-1, names[2].c_str(), o); }, 0},
        {"next from the end", [](search_db_record* o) { return search_db_next_by_name_from(3, names[1].c_str(), o); }, 1, 2, 2},
        {"next from past the end", [](search_db_record* o) { return search_db_next_by_name_from(99, names[1].c_str(), o); }, 1, 2, 2},
        {"next from a negative position", [](search_db_record* o) { return search_db_next_by_name_from(-1, names[1].c_str(), o); }, 1, 2, 2},
        {"next from before the name", [](search_db_record* o) { return search_db_next_by_name_from(0, names[1].c_str(), o); }, 0},
        {"next from the last record", [](search_db_record* o) { return search_db_next_by_name_from(3, names[3].c_str(), o); }, 0},
        {"prev from the end", [](search_db_record* o) { return search_db_prev_by_name_from(3, names[2].c_str(), o); }, 1, 1, 1},
        {"prev from the first record", [](search_db_record* o) { return search_db_prev_by_name_from(3, names[0].c_str(), o); }, 0},
        {"prev from a stale position", [](search_db_record* o) { return search_db_prev_by_name_from(1, names[2].c_str(), o); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        search_db_record out;
        std::memset(out.bytes, 0xEE, sizeof out.bytes);
        ASSERT_EQ(c.call(&out), c.result);
        if (c.result == 1) {
            EXPECT_EQ(name_of(out), names[c.index]);
            EXPECT_EQ(position_of(out), static_cast<std::uint32_t>(c.position));
            EXPECT_EQ(end_of(out), ends[c.index]);
        } else {
            EXPECT_EQ(out.bytes[0], 0xEE) << "out is left as it was";
        }
    }
    EXPECT_EQ(index_lock_value(), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), master_records()) << "queries change nothing";
}

TEST(IndexQueries, FirstAfterTimeCutsTheEndToTheRecordingLength)
{
    Disks disks;
    world::write_file("/hdda/search.ndb", master_records());
    constexpr bool newer = DVR_BOARD_NEWER;
    struct Case {
        const char* name;
        int minutes;      // the recording length in the shared status (newer build)
        time_t t;
        int result, index;
        std::int32_t end;   // in out
    };
    // The second record runs 2000 s: cut to 299 s after its start with 5 minutes (also for
    // a length of 0), to 599 s in the older build, and kept with 60 minutes.
    const std::int32_t cut = newer ? 2299 : 2599;
    const Case cases[] = {
        {"before every record", 5, 0, 1, 0, 1100},
        {"at the first start", 5, 1000, 1, 0, 1100},
        {"at the first end", 5, 1100, 1, 0, 1100},
        {"inside the cut end", 5, cut, 1, 1, cut},
        {"just after the cut end", 5, cut + 1, 1, 2, 5100},
        {"length 0 is 5 minutes", 0, cut + 1, 1, 2, 5100},
        {"a long length keeps the end", 60, cut + 1, 1, newer ? 1 : 2, newer ? 4000 : 5100},
        {"after the last end", 5, 6051, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if DVR_BOARD_NEWER
        status_set_rec_file_minutes(static_cast<std::uint8_t>(c.minutes));
#endif
        search_db_record out {};
        ASSERT_EQ(search_db_first_after_time(c.t, &out), c.result);
        if (c.result == 1) {
            EXPECT_EQ(name_of(out), names[c.index]);
            EXPECT_EQ(position_of(out), static_cast<std::uint32_t>(c.index));
            EXPECT_EQ(end_of(out), c.end);
        }
    }
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), master_records()) << "the cut is in out only";
}

struct Listed {
    int result;
    std::vector<std::int32_t> starts;      // of the entries or records, in order
    std::vector<std::int32_t> positions;   // of the start entries
};

Listed start_list_by_time(time_t from, time_t to)
{
    search_db_start_entry* list = nullptr;
    Listed l {search_db_get_start_list_by_time(from, to, &list), {}, {}};
    for (int i = 0; i < l.result; ++i) {
        l.starts.push_back(list[i].start);
        l.positions.push_back(list[i].position);
    }
    if (l.result <= 0) {
        EXPECT_EQ(list, nullptr) << "no list without entries";
    }
    std::free(list);
    return l;
}

Listed record_list(time_t from, time_t to)
{
    search_db_record* list = nullptr;
    Listed l {search_db_get_list(from, to, &list), {}, {}};
    for (int i = 0; i < l.result; ++i)
        l.starts.push_back(static_cast<std::int32_t>(rec_get_u32(list[i].bytes + 74)));
    if (l.result <= 0) {
        EXPECT_EQ(list, nullptr) << "no list without records";
    }
    std::free(list);
    return l;
}

Listed start_list()
{
    search_db_start_entry* list = nullptr;
    Listed l {search_db_get_start_list(&list), {}, {}};
    for (int i = 0; i < l.result; ++i) {
        l.starts.push_back(list[i].start);
        l.positions.push_back(list[i].position);
    }
    std::free(list);
    return l;
}

TEST(IndexQueries, ListBoundaries)
{
    Disks disks;
    world::write_file("/hdda/search.ndb", master_records());
    using V = std::vector<std::int32_t>;
    struct Case {
        const char* name;
        time_t from, to;
        Listed by_start;   // from <= start <= to
        Listed overlap;    // end > from and start <= to
    };
    const Case cases[] = {
        {"everything", 0, 10000, {4, {1000, 2000, 5000, 6000}, {0, 1, 2, 3}}, {4, {1000, 2000, 5000, 6000}}},
        {"a record ending one second after from", 1099, 1500, {0}, {1, {1000}}},
        {"end equal to from", 1100, 1500, {0}, {0}},
        {"start equal to to", 1500, 2000, {1, {2000}, {1}}, {1, {2000}}},
        {"from equal to a start, to equal to another", 2000, 5000, {2, {2000, 5000}, {1, 2}}, {2, {2000, 5000}}},
        {"the last ones", 4500, 9000, {2, {5000, 6000}, {2, 3}}, {2, {5000, 6000}}},
        {"an empty window", 7000, 8000, {0}, {0}},
        {"to before from", 5000, 1000, {0}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listed s = start_list_by_time(c.from, c.to);
        EXPECT_EQ(s.result, c.by_start.result);
        EXPECT_EQ(s.starts, c.by_start.starts);
        EXPECT_EQ(s.positions, c.by_start.positions);
        const Listed o = record_list(c.from, c.to);
        EXPECT_EQ(o.result, c.overlap.result);
        EXPECT_EQ(o.starts, c.overlap.starts);
    }
    const Listed all = start_list();
    EXPECT_EQ(all.result, 4);
    EXPECT_EQ(all.starts, (V {1000, 2000, 5000, 6000}));
    EXPECT_EQ(all.positions, (V {0, 1, 2, 3}));
    test::CaptureOutput out;
    record_list(-5, 77);
    EXPECT_EQ(out.out(), "search_db_get_list(): start=-5, end=77\n");
}

// A master of many megabytes, read in pieces: the records of a window in file order whatever
// pieces they fall in, records that do not match in between, and a name without its
// terminator handed out terminated wherever it lands in the list.
TEST(IndexQueries, RecordListOfALargeMaster)
{
    Disks disks;
    constexpr int count = 40000;   // 4.3 MB
    constexpr std::int32_t elsewhere = 50000000;
    std::string master;
    master.reserve(static_cast<std::size_t>(count) * SEARCH_DB_RECORD_SIZE);
    for (int k = 0; k < count; ++k) {
        // Every third record lies far from the others in time: a window over the others
        // takes two records of three.
        const std::int32_t start = k % 3 == 2 ? elsewhere + k : 1000 + 10 * k;
        char name[48];
        std::snprintf(name, sizeof name, "/hdda/20170714/r%05d.ps", k);
        master += record(name, start, start + 10);
    }
    // Fills all 42 characters; byte 46 holds another program's byte.
    const std::string full_name = "/hdda/20170714/" + std::string(27, 'n');
    master.replace(static_cast<std::size_t>(20001) * SEARCH_DB_RECORD_SIZE + 4, 43, full_name + "X");
    world::write_file("/hdda/search.ndb", master);

    struct Case {
        const char* name;
        time_t from, to;
    };
    const Case cases[] = {
        {"everything", 0, 0x7FFFFFFF},
        {"two of three records", 0, elsewhere - 1},
        {"across the first pieces", 1000 + 10 * 4800, 1000 + 10 * 9800},
        {"the last records", elsewhere + count - 10, 0x7FFFFFFF},
        {"the one record without its terminator", 1000 + 10 * 20001 - 1, 1000 + 10 * 20001},
        {"none", 2000000000, 2000000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        for (int k = 0; k < count; ++k) {
            std::string r = master.substr(static_cast<std::size_t>(k) * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE);
            const auto* bytes = reinterpret_cast<const unsigned char*>(r.data());
            const auto start = static_cast<std::int32_t>(rec_get_u32(bytes + 74));
            const auto end = static_cast<std::int32_t>(rec_get_u32(bytes + 78));
            if (end > c.from && start <= c.to) {
                if (k == 20001)
                    r[4 + 42] = '\0';
                expected += r;
            }
        }
        search_db_record* list = nullptr;
        const int n = search_db_get_list(c.from, c.to, &list);
        ASSERT_EQ(n, static_cast<int>(expected.size() / SEARCH_DB_RECORD_SIZE));
        const std::string got = n > 0 ? std::string(reinterpret_cast<const char*>(list), expected.size()) : std::string();
        EXPECT_TRUE(got == expected) << "the records differ";
        std::free(list);
    }
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), master) << "the file keeps its byte";
}

// The address space this process holds now, in bytes (VmSize); 0 when it cannot be read.
std::uint64_t address_space()
{
    const std::string status = world::read_file("/proc/self/status");
    const std::size_t at = status.find("VmSize:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 10) << 10;
}

// A window's list over a large master on a recorder, whose memory and 32-bit address space
// are small: where room for the whole master cannot be had (here a child whose address space
// is limited), a narrow window still answers, with no more room than its own records; a window
// whose records do not fit either fails, as it always did, with no list from a part.
TEST(IndexQueries, ANarrowWindowNeedsNoRoomForTheWholeMaster)
{
    if (test::under_qemu)
        GTEST_SKIP() << "qemu-user does not pass an address-space limit on to its guest's memory";
#if defined(DVR_ADDRESS_SANITIZER)
    GTEST_SKIP() << "AddressSanitizer's allocator ends the program where it has no memory to give";
#endif
    Disks disks;
    constexpr int count = 200000;   // 21.6 MB
    std::string master;
    master.reserve(static_cast<std::size_t>(count) * SEARCH_DB_RECORD_SIZE);
    for (int k = 0; k < count; ++k) {
        char name[48];
        std::snprintf(name, sizeof name, "/hdda/20170714/r%06d.ps", k);
        master += record(name, 1000 + 10 * k, 1000 + 10 * k + 10);
    }
    world::write_file("/hdda/search.ndb", master);
    struct Case {
        const char* name;
        time_t from, to;
        bool fits;   // the window's own records fit in what is left
    };
    const Case cases[] = {
        {"a narrow window", 1000 + 10 * 100, 1000 + 10 * 199, true},
        {"a window across pieces of the master", 1000 + 10 * 4000, 1000 + 10 * 14000, true},
        {"the last record", 1000 + 10 * (count - 1) + 1, 0x7FFFFFFF, true},
        {"none", 2000000000, 2000000001, true},
        {"everything", 0, 0x7FFFFFFF, false},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        std::string e;
        for (int k = 0; k < count; ++k)
            if (1000 + 10 * k + 10 > c.from && 1000 + 10 * k <= c.to)
                e += master.substr(static_cast<std::size_t>(k) * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE);
        expected.push_back(c.fits ? e : std::string());
    }
    const test::ChildResult child = test::run_child([&] {
        const std::uint64_t now = address_space();
        // Eight megabytes more: a list of the window, a piece of the master, what a query's
        // lock and open take, but not the whole master's room.
        const rlimit limit {now + (8u << 20), now + (8u << 20)};
        if (now == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
            std::printf("the address space cannot be limited\n");
            return 1;
        }
        if (void* whole = std::malloc(master.size())) {
            std::free(whole);
            std::printf("the limit leaves room for the whole master\n");
            return 1;
        }
        int wrong = 0;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            search_db_record* list = nullptr;
            const int n = search_db_get_list(cases[i].from, cases[i].to, &list);
            const std::string got = n > 0 ? std::string(reinterpret_cast<const char*>(list), static_cast<std::size_t>(n) * SEARCH_DB_RECORD_SIZE)
                                          : std::string();
            std::free(list);
            if (got != expected[i] || (n == 0) != expected[i].empty()) {
                std::printf("%s: %d records, %s\n", cases[i].name, n, got == expected[i] ? "as expected" : "not the window's");
                ++wrong;
            }
        }
        return wrong;
    });
    EXPECT_EQ(child.status, 0) << child.out;
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), master);
}

// Empty, missing and unreadable masters, and one without a disk to live on.
TEST(IndexQueries, MastersThatCannotBeRead)
{
    Disks disks;
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        int single;   // first, last, by name, get, first after time
        int lists;    // the three lists
        bool logged;
    };
    const Case cases[] = {
        {"empty", [] { world::write_file("/hdda/search.ndb", ""); }, 0, -1, false},
        {"shorter than a record", [] { world::write_file("/hdda/search.ndb", std::string(107, 'x')); }, 0, -1, false},
        {"missing", [] {}, 0, -1, true},
        {"a link", [] {
             world::write_file("/hdda/elsewhere", master_records());
             ASSERT_EQ(::symlink("/hdda/elsewhere", "/hdda/search.ndb"), 0);
         }, 0, 0, true},
        {"a directory", [] { world::make_dirs("/hdda/search.ndb"); }, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink("/hdda/system_log.db");
        ::unlink("/hdda/search.ndb");
        ::rmdir("/hdda/search.ndb");
        c.lay_out();
        search_db_record out {};
        EXPECT_EQ(search_db_first_record(&out), c.single);
        EXPECT_EQ(search_db_last_record(&out), c.single);
        EXPECT_EQ(search_db_record_by_name(names[0].c_str(), &out), 0) << "a failure is not a found record";
        EXPECT_EQ(search_db_get_record(0, names[0].c_str(), &out), 0) << "a failure is not a found record";
        EXPECT_EQ(search_db_first_after_time(0, &out), 0);
        EXPECT_EQ(start_list().result, c.lists);
        EXPECT_EQ(start_list_by_time(0, 10000).result, c.lists);
        EXPECT_EQ(record_list(0, 10000).result, c.lists);
        const std::string log = system_log_text();
        if (c.logged) {
            EXPECT_THAT(log, HasSubstr("Error open DB(/hdda/search.ndb)"));
            ASSERT_GT(log.size(), 12u + 14u);
            EXPECT_EQ(static_cast<unsigned char>(log[12 + 14]), 10) << "type 10";
        } else {
            EXPECT_THAT(log, testing::Not(HasSubstr("Error open DB")));
        }
    }
    EXPECT_EQ(index_lock_value(), 1);
}

TEST(IndexQueries, MalformedDatabases)
{
    Disks disks;
    search_db_record out {};
    // A partial record at the end is no record.
    world::write_file("/hdda/search.ndb", master_records() + std::string(50, 'z'));
    EXPECT_EQ(search_db_last_record(&out), 1);
    EXPECT_EQ(name_of(out), names[3]);
    EXPECT_EQ(start_list().result, 4);
    EXPECT_EQ(record_list(0, 100000).result, 4);

    // A name that fills its field without a terminator, and bytes after it.
    std::string unterminated = record("", 7000, 7100);
    const std::string full_name = "/hdda/20170714/" + std::string(27, 'n');   // 42 characters
    unterminated.replace(4, 43, full_name + "X");
    world::write_file("/hdda/search.ndb", master_records() + unterminated);
    EXPECT_EQ(search_db_record_by_name(full_name.c_str(), &out), 1);
    EXPECT_EQ(position_of(out), 4u);
    EXPECT_EQ(search_db_record_by_name((full_name + "X").c_str(), &out), 0);
    EXPECT_EQ(search_db_next_by_name(names[3].c_str(), &out), 1);
    EXPECT_EQ(search_db_prev_by_name(full_name.c_str(), &out), 1);
    EXPECT_EQ(name_of(out), names[3]);
    // Handed out terminated: the caller's copy ends the name in byte 46, the file keeps "X".
    EXPECT_EQ(search_db_record_by_name(full_name.c_str(), &out), 1);
    EXPECT_EQ(out.bytes[4 + 42], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.bytes + 4), full_name.c_str());
    search_db_record* list = nullptr;
    ASSERT_EQ(search_db_get_list(7000, 7000, &list), 1);
    EXPECT_EQ(list[0].bytes[4 + 42], 0);
    std::free(list);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), master_records() + unterminated);
}

TEST(IndexQueries, LocalDatabaseHasName)
{
    Disks disks;
    world::write_file("/hdda/search.ldb", record("20170714/20170714_000000_pFw.ps", 1, 2) +
                                              record("20170714/20170714_001000_pFw.idx", 3, 4));
    struct Case {
        const char* name;
        const char* dir;
        const char* wanted;
        int kind;
        int result;
    };
    const Case cases[] = {
        {"found", "/hdda", "20170714/20170714_000000_pFw.ps", 2, 1},
        {"not there", "/hdda", "20170714/20170714_002000_pFw.ps", 2, 0},
        {"another kind looks for the .idx name", "/hdda", "20170714/20170714_001000_pFw.ps", 1, 1},
        {"another kind, the .ps record", "/hdda", "20170714/20170714_000000_pFw.ps", 1, 0},
        {"a name of two characters", "/hdda", "ps", 1, 0},
        {"an empty name", "/hdda", "", 2, 0},
        {"no local database", "/hddb", "20170714/20170714_000000_pFw.ps", 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search_db_local_has_name(c.dir, c.wanted, c.kind), c.result);
    }
}

TEST(IndexQueries, EntryPointsForwardToTheFlatLayout)
{
    Disks disks {"/hdda", "/hddc"};
    world::write_file("/hdda/search.ndb", "");
    search_db_record r = as_record(record("/hddc/20170714_000000.ps", 10, 20, 0));
    EXPECT_EQ(search_db_add_record(&r), 1);
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), record("20170714_000000.ps", 10, 20, 0));
    r = as_record(record("/hddc/20170714_000000.ps", 10, 30, 0));
    EXPECT_EQ(search_db_update_last_record(&r), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), bytes_of(r));
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), record("20170714_000000.ps", 10, 30, 0));

    world::write_file("/hddc/search.ldb", record("a.ps", 1, 2) + record("b.ps", 3, 4));
    struct Case {
        const char* path;
        const char* printed;
        std::size_t left;   // records in /hddc/search.ldb after it
    };
    const Case cases[] = {
        {"/hddc/20170714/20170714_000000.ps", "/hddc/20170714/20170714_000000.ps, 3, 20170714/20170714_000000.ps\n", 1},
        {"/hddc", "", 1},
        {"/hddf/x.ps", "", 1},
        {"/usba/x.ps", "", 1},
        {"/hddc/", "/hddc/, 3, \n", 0},
        {"/hddc/x", "/hddc/x, 3, x\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        test::CaptureOutput out;
        EXPECT_EQ(search_db_remove_last_local_record(c.path), 0);
        EXPECT_THAT(out.out(), HasSubstr(c.printed));
        EXPECT_EQ(world::read_file("/hddc/search.ldb").size(), c.left * SEARCH_DB_RECORD_SIZE);
    }
    EXPECT_EQ(index_lock_value(), 1);

    world::write_file("/hdda/search.ndb", record("/hddc/a.ps", 1, 2) + record("/hddc/b.ps", 3, 4));
    world::write_file("/hddc/search.ldb", record("a.ps", 1, 2) + record("b.ps", 3, 4));
    EXPECT_EQ(search_db_remove_last_record(), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), record("/hddc/a.ps", 1, 2));
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), record("a.ps", 1, 2));
}

// ---- The flat layout ----------------------------------------------------------------------------

TEST(FlatDb, SearchByTime)
{
    Disks disks;
    const std::string sorted = record("/hdda/a.ps", 100, 150, 0) + record("/hdda/b.ps", 200, 250, 0) +
                               record("/hdda/c.ps", 300, 350, 0);
    world::write_file("/hdda/search.ldb", sorted);
    world::write_file("/hdda/one.ldb", record("/hdda/a.ps", 100, 150, 0));
    world::write_file("/hdda/empty.ldb", "");
    std::string unsorted;
    for (int start : {500, 100, 900, 300, 700, 200, 800, 400, 600})
        unsorted += record("/hdda/u.ps", start, start + 10, 0);
    world::write_file("/hdda/unsorted.ldb", unsorted);
    struct Case {
        const char* name;
        const char* path;
        time_t t;
        int duration;
        int result;
        const char* said;
    };
    const Case cases[] = {
        {"between two records", "/hdda/search.ldb", 160, 10, -1, " s_file_db_search_time return value -1\n"},
        {"the window reaches the next", "/hdda/search.ldb", 160, 60, 1, "duration search \n"},
        {"the end second belongs to the record", "/hdda/search.ldb", 150, 0, 0, "duration search \n"},
        {"a start", "/hdda/search.ldb", 200, 0, 1, "\n\nsearch complete\n"},
        {"the first start", "/hdda/search.ldb", 100, 0, 0, "time 70 0 1 , 0 1 40 \n"},
        {"the last start", "/hdda/search.ldb", 300, 0, 2, "data in last position \n"},
        {"after the last start", "/hdda/search.ldb", 301, 0, -2, "search time too big \n"},
        {"before the first", "/hdda/search.ldb", 99, 0, -3, "seach time too small\n"},
        {"t 0", "/hdda/search.ldb", 0, 0, -1, ""},
        {"one record, after it", "/hdda/one.ldb", 120, 0, -2, ""},
        {"no record", "/hdda/empty.ldb", 120, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(c.path, O_RDONLY);
        ASSERT_GE(fd, 0);
        test::CaptureOutput out;
        EXPECT_EQ(s_file_db_search_time(fd, c.t, c.duration), c.result);
        EXPECT_THAT(out.out(), HasSubstr(c.said));
        ::close(fd);
    }
    // Unsorted records: every time gives an answer among the records, or a failure.
    const int fd = ::open("/hdda/unsorted.ldb", O_RDONLY);
    for (time_t t = 90; t <= 610; t += 7) {
        test::CaptureOutput quiet;
        const int found = s_file_db_search_time(fd, t, 5);
        EXPECT_TRUE(found >= -3 && found < 9) << t;
    }
    ::close(fd);
    // A database that shrank under the search: its reads come back short.
    EXPECT_EQ(file_db_search_record_pos("/hdda/search.ldb", nullptr, 0, 0), -1);
    EXPECT_EQ(file_db_search_record_pos("/hdda/search.ldb", nullptr, 160, 60), 1);
    EXPECT_EQ(file_db_search_record_pos("/hdda/search.ldb", nullptr, 99, 0), -1);
    EXPECT_EQ(file_db_search_record_pos("/hdda/missing.ldb", nullptr, 160, 60), -1);
}

TEST(FlatDb, SearchByName)
{
    Disks disks;
    const time_t t0 = 1500000000;   // 2017-07-14 02:40:00 UTC
    world::write_file("/hdda/search.ndb", record("/hdda/20170714_023000.ps", t0 - 600, t0 - 400, 0) +
                                              record("/hdda/20170714_024000.ps", t0, t0 + 60, 0) +
                                              record("/hdda/20170714_025000.ps", t0 + 600, t0 + 700, 0));
    EXPECT_EQ(file_db_search_record_pos("/hdda/search.ndb", "/hdda/20170714_024000.ps", 0, 0), 1);
    EXPECT_EQ(file_db_search_record_pos("/hdda/search.ndb", "20170714_024000.ps", 0, 0), 1) << "contained";
    EXPECT_EQ(file_db_search_record_pos("/hdda/search.ndb", "/hddb/20170714_024000.ps", 0, 0), -1);
    EXPECT_EQ(file_db_search_record_pos("/hdda/search.ndb", "/hdda/20170714_024500.ps", 0, 0), -1);
    EXPECT_EQ(file_db_search_record_pos("/hdda/search.ndb", "/hdda/garbage.ps", 0, 0), -1);
}

TEST(FlatDb, AddRecord)
{
    Disks disks {"/hdda", "/hddc"};
    ::umask(077);
    const std::string full = record("/hddc/20170714_000000.ps", 10, 20, 0);
    const std::string local = record("20170714_000000.ps", 10, 20, 0);
    search_db_record r = as_record(full);
    EXPECT_EQ(file_db_add_record(&r), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), full);
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), local);
    for (const char* made : {"/hdda/search.ndb", "/hddc/search.ldb"}) {
        struct stat st {};
        ASSERT_EQ(::stat(made, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << made;
    }
    {
        SCOPED_TRACE("the same record again");
        test::CaptureOutput out;
        EXPECT_EQ(file_db_add_record(&r), 0);
        EXPECT_EQ(out.out(), "Error duplicat file, l_last_name=/hddc/20170714_000000.ps, "
                             "l_local_db.file_name=20170714_000000.ps\n");
        EXPECT_EQ(world::read_file("/hdda/search.ndb"), full);
        EXPECT_EQ(world::read_file("/hddc/search.ldb"), local);
    }
    struct Case {
        const char* name;
        const char* said;
    };
    const Case refused[] = {
        {"/hddf/20170714_000000.ps", "cannot find active dir\n"},
        {"hddc/20170714_000000.ps", "cannot find active dir\n"},
        {"/hddc", "cannot find active dir\n"},
        {"/hddb/20170714_000000.ps", "Error open LDB() !!\n"},   // not mounted
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        search_db_record other = as_record(record(c.name, 30, 40, 0));
        test::CaptureOutput out;
        EXPECT_EQ(file_db_add_record(&other), 0);
        EXPECT_EQ(out.out(), c.said);
        EXPECT_EQ(world::read_file("/hdda/search.ndb"), full);
        EXPECT_FALSE(exists("/hddb/search.ldb"));
    }
    EXPECT_EQ(index_lock_value(), 1);
}

// A power cut in an append leaves part of a record at the end of a file: the next append cuts
// it off first, so that every record after it stays in place and the last record replaced or
// updated is the new one, not bytes across two.
TEST(FlatDb, AppendsAfterATornTailStayWhole)
{
    Disks disks {"/hdda", "/hddc"};
    const std::string a_master = record("/hddc/a.ps", 1, 2, 0), a_local = record("a.ps", 1, 2, 0);
    const std::string b_master = record("/hddc/b.ps", 3, 4, 0), b_local = record("b.ps", 3, 4, 0);
    const std::string c_master = record("/hddc/b.ps", 3, 9, 0), c_local = record("b.ps", 3, 9, 0);
    const std::string d_master = record("/hddc/b.ps", 3, 7, 0), d_local = record("b.ps", 3, 7, 0);
    world::write_file("/hdda/search.ndb", a_master + "tttt");
    world::write_file("/hddc/search.ldb", a_local + std::string(60, 't'));
    test::CaptureOutput quiet;
    search_db_record b = as_record(b_master);
    EXPECT_EQ(file_db_add_record(&b), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), a_master + b_master);
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), a_local + b_local);
    const search_db_record c = as_record(c_master);
    EXPECT_EQ(file_db_replace_last_record(&c), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), a_master + c_master);
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), a_local + c_local);
    const search_db_record d = as_record(d_master);
    EXPECT_EQ(file_db_master_update_last_record(&d), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), a_master + d_master);
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), a_local + d_local);

    // Cut short between the two files: the local database holds the record, the master not.
    world::write_file("/hdda/search.ndb", a_master + "tt");
    world::write_file("/hddc/search.ldb", a_local + b_local);
    b = as_record(b_master);
    EXPECT_EQ(file_db_add_record(&b), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), a_master + b_master);
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), a_local + b_local);
    EXPECT_EQ(file_db_add_record(&b), 0) << "both hold it: a duplicate";
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), a_master + b_master);
}

// An append that a full disk cuts short is cut off again: the record crosses into a page the
// disk has no room for, so a part of it is written before the write fails. The file is as it
// was, whole records, and so is the master, which the record never reached.
TEST(FlatDb, AnAppendCutShortByAFullDiskLeavesTheFileAsItWas)
{
    Disks disks {"/hdda"};
    test::mount_small_disk("/hddc");
    // 37 records end 100 bytes before a page's end: the 38th needs a new page for its last 8.
    std::string local, master;
    for (int i = 0; i < 37; ++i) {
        const std::string name = "20170714_" + std::to_string(100000 + i) + ".ps";
        local += record(name, i, i + 1, 0);
        master += record("/hddc/" + name, i, i + 1, 0);
    }
    ASSERT_EQ(local.size() % 4096, 4096u - 100);
    world::write_file("/hddc/search.ldb", local);
    world::write_file("/hdda/search.ndb", master);
    test::fill_disk("/hddc");
    test::CaptureOutput quiet;
    search_db_record r = as_record(record("/hddc/20170714_200000.ps", 50, 51, 0));
    EXPECT_EQ(file_db_add_record(&r), 0);
    EXPECT_EQ(world::read_file("/hddc/search.ldb"), local);
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), master);
}

TEST(FlatDb, TwoProcessesAddingAtOnceLoseNothing)
{
    Disks disks {"/hdda", "/hddb"};
    constexpr int per_process = 150;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        if (children[p] == 0) {
            int failed = 0;
            for (int i = 0; i < per_process; ++i) {
                char name[43];
                std::snprintf(name, sizeof name, "/hdd%c/20170714_%06d.ps", 'a' + p, i);
                search_db_record r = as_record(record(name, i, i + 1, 0));
                failed += file_db_add_record(&r) == 1 ? 0 : 1;
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
    }
    const std::string master = world::read_file("/hdda/search.ndb");
    ASSERT_EQ(master.size(), 2u * per_process * SEARCH_DB_RECORD_SIZE);
    std::vector<std::string> seen;
    for (std::size_t at = 0; at < master.size(); at += SEARCH_DB_RECORD_SIZE)
        seen.push_back(master.substr(at + 4, 24));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "each record once";
    for (const char* local : {"/hdda/search.ldb", "/hddb/search.ldb"})
        EXPECT_EQ(world::read_file(local).size(), static_cast<std::size_t>(per_process) * SEARCH_DB_RECORD_SIZE);
}

TEST(FlatDb, LastRecordOnEmptyAndOneRecordFiles)
{
    Disks disks {"/hdda", "/hddc"};
    const std::string one_master = record("/hddc/a.ps", 1, 2, 0), one_local = record("a.ps", 1, 2, 0);
    const std::string new_master = record("/hddc/a.ps", 1, 9, 0), new_local = record("a.ps", 1, 9, 0);
    search_db_record update = as_record(new_master);
    struct Case {
        const char* name;
        std::string master, local;       // before
        std::function<int()> call;
        int result;
        std::string master_after, local_after;
    };
    const std::string tail(30, 't');
    const Case cases[] = {
        {"replace, empty files", "", "", [&] { return file_db_replace_last_record(&update); }, 0, "", ""},
        {"replace, one record", one_master, one_local, [&] { return file_db_replace_last_record(&update); }, 1, new_master, new_local},
        {"replace, partial tail", one_master + tail, one_local, [&] { return file_db_replace_last_record(&update); }, 1,
         new_master + tail, new_local},
        {"replace, a name without disk", one_master, one_local, [&] {
             search_db_record r = as_record(record("a.ps", 5, 6, 0));
             return file_db_replace_last_record(&r);
         }, 0, one_master, one_local},
        {"update, empty files", "", "", [&] { return file_db_master_update_last_record(&update); }, 0, "", ""},
        {"update, one record", one_master, one_local, [&] { return file_db_master_update_last_record(&update); }, 1, new_master, new_local},
        {"update, other names", record("/hddc/b.ps", 1, 2, 0), record("b.ps", 1, 2, 0),
         [&] { return file_db_master_update_last_record(&update); }, 1, record("/hddc/b.ps", 1, 2, 0), record("b.ps", 1, 2, 0)},
        {"remove, empty files", "", "", [] { return file_db_remove_last_record(nullptr, -1); }, 0, "", ""},
        {"remove, one record", one_master, one_local, [] { return file_db_remove_last_record(nullptr, -1); }, 1, "", ""},
        {"remove by name", one_master + one_master, one_local, [] { return file_db_remove_last_record("/hddc/x.ps", 0); }, 1, one_master, ""},
        {"remove, a name without disk", one_master, one_local, [] { return file_db_remove_last_record("x.ps", 0); }, 0, one_master, one_local},
        {"remove at position 0 takes the last", record("/hddc/a.ps", 1, 2, 0) + record("/hdda/b.ps", 3, 4, 0), one_local,
         [] { return file_db_remove_last_record(nullptr, 0); }, 1, record("/hddc/a.ps", 1, 2, 0), ""},
        {"truncate, empty", "", one_local, [] { return file_db_truncate_last("/hdda/search.ndb"); }, 0, "", one_local},
        {"truncate, one record and a tail", one_master + tail, one_local, [] { return file_db_truncate_last("/hdda/search.ndb"); }, 1, "", one_local},
        {"truncate, missing", "", one_local, [] { return file_db_truncate_last("/hdda/missing.ndb"); }, 0, "", one_local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world::write_file("/hdda/search.ndb", c.master);
        world::write_file("/hddc/search.ldb", c.local);
        test::CaptureOutput quiet;
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(world::read_file("/hdda/search.ndb"), c.master_after);
        EXPECT_EQ(world::read_file("/hddc/search.ldb"), c.local_after);
    }
    EXPECT_EQ(index_lock_value(), 1);
}

TEST(FlatDb, Reads)
{
    Disks disks;
    const std::string a = record("/hdda/a.ps", 1, 2, 0), b = record("/hdda/b.ps", 3, 4, 0);
    world::write_file("/hdda/search.ndb", a + b + "partial");
    search_db_record out {};
    EXPECT_EQ(file_db_read_record("/hdda/search.ndb", 0, &out), 1);
    EXPECT_EQ(bytes_of(out), a);
    EXPECT_EQ(file_db_read_record("/hdda/search.ndb", -1, &out), 1);
    EXPECT_EQ(bytes_of(out), b);
    EXPECT_EQ(file_db_read_record("/hdda/search.ndb", 2, &out), 0);
    EXPECT_EQ(file_db_read_record("/hdda/missing", 0, &out), 0);
    EXPECT_EQ(file_db_master_last_record(&out), 1);
    EXPECT_EQ(bytes_of(out), b);
    char name[42];
    EXPECT_EQ(file_db_master_last_name(name), 1);
    EXPECT_STREQ(name, "/hdda/b.ps");
    EXPECT_EQ(file_db_master_last_name(nullptr), -1);
    // A name of 42 characters (no flat master name is so long) comes out terminated in the
    // caller's 42 bytes, as its first 41.
    const std::string long_name = "/hdda/" + std::string(36, 'n');
    std::string unterminated = record(long_name, 5, 6, 0);
    unterminated[4 + 42] = 'X';
    world::write_file("/hdda/search.ndb", a + unterminated);
    char longer[43];
    std::memset(longer, 0x5A, sizeof longer);
    EXPECT_EQ(file_db_master_last_name(longer), 1);
    EXPECT_EQ(std::string(longer), long_name.substr(0, 41));
    EXPECT_EQ(longer[42], 0x5A) << "nothing past the 42 bytes";
    EXPECT_EQ(file_db_master_last_record(&out), 1);
    EXPECT_EQ(out.bytes[4 + 42], 0);
    EXPECT_EQ(file_db_read_record("/hdda/search.ndb", 1, &out), 1);
    EXPECT_EQ(out.bytes[4 + 42], 0);
    world::write_file("/hdda/search.ndb", "");
    EXPECT_EQ(file_db_master_last_record(&out), -1);
    EXPECT_EQ(file_db_master_last_name(name), -1);
}

TEST(FlatDb, EarliestStartAndLatestEnd)
{
    Disks disks;
    world::write_file("/hdda/1.ldb", record("a.ps", 300, 900, 0) + record("b.ps", 400, 1000, 0));
    world::write_file("/hdda/2.ldb", record("a.ps", 200, 500, 0) + record("b.ps", 250, 1000, 0));
    world::write_file("/hdda/3.ldb", "");
    world::write_file("/hdda/4.ldb", record("a.ps", 200, 300, 0));
    const char* paths[] = {"/hdda/missing", "/hdda/1.ldb", "/hdda/2.ldb", "/hdda/3.ldb", "/hdda/4.ldb"};
    time_t t = -1;
    EXPECT_EQ(file_db_earliest_start(&t, paths, 5), 3) << "the earlier on a tie";
    EXPECT_EQ(t, 200);
    EXPECT_EQ(file_db_latest_end(&t, paths, 5), 2);
    EXPECT_EQ(t, 1000);
    EXPECT_EQ(file_db_earliest_start(&t, paths, 2), 2);
    EXPECT_EQ(t, 300);
    EXPECT_EQ(file_db_latest_end(&t, paths + 3, 1), -1);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(file_db_earliest_start(&t, paths, 0), -1);
}

TEST(FlatDb, CreateFiles)
{
    Disks disks {"/hdda", "/hddc", "/usba"};
    ::umask(077);
    ASSERT_EQ(::symlink("/tmp/planted", "/hddc/search.ldb"), 0);
    {
        test::CaptureOutput out;
        file_db_create_files();
        EXPECT_EQ(out.out(), "creat new file /hdda/search.ndb\ncreat new file /hdda/search.ldb\n"
                             "/hddc/search.ldb file open error\n");
    }
    EXPECT_FALSE(exists("/tmp/planted")) << "a link is not followed";
    ::unlink("/hddc/search.ldb");
    ::unlink("/hdda/search.ldb");
    disks.channels(2);
    {
        test::CaptureOutput out;
        search_db_create_files();
        EXPECT_EQ(out.out(), std::string("creat new file /hdda/search.ldb\ncreat new file /hddc/search.ldb\n") +
                                 (DVR_BOARD_NEWER ? "creat new file /usba/search.ldb\n" : ""));
    }
    for (const char* made : {"/hdda/search.ndb", "/hdda/search.ldb", "/hddc/search.ldb"}) {
        struct stat st {};
        ASSERT_EQ(::stat(made, &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << made;
        EXPECT_EQ(st.st_size, 0) << made;
    }
    EXPECT_FALSE(exists("/hddb/search.ldb"));
    EXPECT_FALSE(exists("/usbb/search.ldb"));
}

TEST(FlatDb, NamesTimesAndComparisons)
{
    Disks disks;
    int flag = -1;
    EXPECT_EQ(file_db_name_to_time("/hdda/20170714_024000.ps", &flag), 1500000000);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(file_db_name_to_time("20170714A024000.ps", &flag), 1500000000) << "from the first character";
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(file_db_name_to_time("/hdda/garbage.ps", nullptr), -1);
    EXPECT_EQ(file_db_name_to_time(nullptr, nullptr), 0);

    char a[44] = "/hdda/20170714A024000.ps", b[44] = "/hdda/20170714_024000.ps", c[44] = "20170714_024001.ps";
    EXPECT_EQ(file_db_cmp_name_time(a, b), 1) << "'_' first on equal times";
    EXPECT_EQ(file_db_cmp_name_time(b, a), -1);
    EXPECT_EQ(file_db_cmp_name_time(b, c), -1);
    EXPECT_EQ(file_db_cmp_name_time(b, b), 0);

    // The hour repeated when daylight saving ends: the earlier instant, whatever was
    // converted before, so a sort of names stays consistent.
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    char repeated[44] = "20171029_023000.ps", before[44] = "20171029_015959.ps", after[44] = "20171029_030000.ps";
    const time_t first = file_db_name_to_time(repeated, nullptr);
    EXPECT_EQ(first, 1509237000);   // 02:30 CEST
    file_db_name_to_time("20171029_033000.ps", nullptr);
    EXPECT_EQ(file_db_name_to_time(repeated, nullptr), first);
    EXPECT_EQ(file_db_cmp_name_time(before, repeated), -1);
    EXPECT_EQ(file_db_cmp_name_time(repeated, after), -1);

    const std::string x = record("a", -5, 0, 0), y = record("b", 7, 0, 0);
    EXPECT_EQ(file_db_cmp_start(x.data(), y.data()), -1);
    EXPECT_EQ(file_db_cmp_start(y.data(), x.data()), 1);
    EXPECT_EQ(file_db_cmp_start(y.data(), y.data()), 0);

    char dir[6] = "x";
    EXPECT_EQ(file_db_disk_of_path("/hdda/x/hddc/y.ps", dir), 3);
    EXPECT_STREQ(dir, "/hddc");
    EXPECT_EQ(file_db_disk_of_path("/usba/y.ps", dir), 0);
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(file_db_disk_dir_of("/hdda/x/hddc/y.ps"), "/hdda");
    EXPECT_EQ(file_db_disk_dir_of("/usba/y.ps"), nullptr);
    test::CaptureOutput out;
    EXPECT_EQ(file_db_print_time(1500000000), 1);
    EXPECT_EQ(out.out(), "time 117 6 14 , 4 40 0 \n");
}

TEST(FlatDb, SortKeepsTiesInFileOrder)
{
    Disks disks;
    const std::string r300 = record("c.ps", 300, 1, 0), r100a = record("a1.ps", 100, 1, 0),
                      r100b = record("a2.ps", 100, 2, 0), rneg = record("n.ps", -50, 1, 0), r200 = record("b.ps", 200, 1, 0);
    world::write_file("/hdda/search.ldb", r300 + r100a + r200 + rneg + r100b + "tail", 0640);
    EXPECT_EQ(file_db_sort("/hdda/search.ldb"), 1);
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), rneg + r100a + r100b + r200 + r300 + "tail");
    struct stat st {};
    ASSERT_EQ(::stat("/hdda/search.ldb", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(file_db_sort("/hdda/search.ldb"), 1) << "already sorted";
    EXPECT_EQ(file_db_sort("/hdda/missing.ldb"), 0);
    EXPECT_EQ(index_lock_value(), 1);
    std::vector<std::string> left;
    for (const char* name : {"/hdda/.search.ldb.tmp"})
        if (exists(name))
            left.push_back(name);
    EXPECT_THAT(left, testing::IsEmpty());
}

}  // namespace
}  // namespace dvr
