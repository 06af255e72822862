// The boot check of a disk's local index on tmpfs disks: disk layouts against the files left,
// the index, the messages and the result; the limit on the records added; listings that fail;
// a disk that fills during each rewrite; the fallback to backup.ldb; the rebuild drivers.
#include "storage/index/index_check.h"
#include "storage/index/index_rebuild.h"
#include "storage/index/search_db.h"

#include "system/machine_info.hpp"
#include "tests/storage/index_records.hpp"
#include "tests/storage/small_plan.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"
#include "tools/recgen/recgen.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::bytes_of;
using test::names_in;

// 2017-06-07 00:00:00 UTC.
constexpr std::int32_t day = 1496793600;

// "YYYYMMDD/YYYYMMDD_hh0000_nDn" of 2017-06-07 (date 7) or another day of June.
std::string stem(int date, int hour)
{
    char name[64];
    std::snprintf(name, sizeof name, "201706%02d/201706%02d_%02d0000_nDn", date, date, hour);
    return name;
}

std::string ps(int date, int hour) { return stem(date, hour) + ".ps"; }
std::string idx(int date, int hour) { return stem(date, hour) + ".idx"; }

// The valid record of a recording named by ps().
search_db_record record_of(const std::string& name)
{
    const int date = std::stoi(name.substr(6, 2));
    const int hour = std::stoi(name.substr(18, 2));
    const std::int32_t start = day + (date - 7) * 86400 + hour * 3600;
    return test::index_record(name, start, start + 60);
}

std::string index_of(const std::vector<std::string>& names)
{
    std::vector<search_db_record> records;
    for (const std::string& n : names)
        records.push_back(record_of(n));
    return bytes_of(records);
}

// Lays out files beneath disk: a name ending in "/" is a directory, a .ps holds more than an
// info block, anything else a few bytes.
void lay_out(const std::string& disk, const std::vector<std::string>& files)
{
    for (const std::string& f : files) {
        const std::string path = disk + "/" + f;
        if (f.back() == '/')
            world::make_dirs(path);
        else
            world::write_file(path, f.ends_with(".ps") ? std::string(400, 'v') : std::string("x"));
    }
}

void recordings(const std::string& disk, const std::vector<std::string>& names)
{
    for (const std::string& n : names) {
        world::make_dirs(disk + "/" + n.substr(0, 8));
        lay_out(disk, {n, n.substr(0, n.size() - 3) + ".idx"});
    }
}

// What lies beneath dir (links not followed), directories with a "/", but for the index
// files and the debug log.
void walk(const std::string& root, const std::string& relative, std::vector<std::string>& out)
{
    DIR* d = ::opendir((root + "/" + relative).c_str());
    if (!d)
        return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (relative.empty() && (name == "search.ldb" || name == "backup.ldb" || name == "ps_list.tmp" ||
                                 name == "debug.log" || name == "system_log.db"))
            continue;
        const std::string r = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        ::lstat((root + "/" + r).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out.push_back(r + "/");
            walk(root, r, out);
        } else {
            out.push_back(r);
        }
    }
    ::closedir(d);
}

std::vector<std::string> left_on(const std::string& disk)
{
    std::vector<std::string> out;
    walk(disk, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

int check(int max_add, const std::string& disk = "/hdda")
{
#if DVR_BOARD_NEWER
    return h_new_local_db_rebuild(disk.c_str(), max_add);
#else
    return h_new_local_db_rebuild(disk[4] - 'a', max_add);
#endif
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

struct Layout {
    const char* name;
    std::vector<std::string> files;     // recordings with their .idx, strays, directories
    std::vector<std::string> index;     // records of search.ldb before
    int result;
    std::vector<std::string> left;      // beneath the disk after, sorted
    std::vector<std::string> indexed;   // records of search.ldb after, in order
    std::vector<std::string> said;      // lines of standard output
    bool backup;                        // backup.ldb saved
};

std::vector<Layout> layouts()
{
    const std::string a = ps(7, 1), b = ps(7, 2), c = ps(7, 3), d = ps(8, 1);
    return {
        {"NothingAtAll", {}, {}, 0, {}, {}, {"first check OK(ALL ZERO)"}, false},
        {"PairsAsIndexed", {"20170607/", a, idx(7, 1), b, idx(7, 2)}, {a, b}, 0,
         {"20170607/", a, b, idx(7, 1), idx(7, 2)}, {a, b}, {"**** Find /hdda = 20170607", "first check OK"}, true},
#if DVR_BOARD_NEWER
        {"IndexWithoutRecordings", {}, {a, b}, 0, {}, {}, {"local db clear"}, false},
#else
        {"IndexWithoutRecordings", {}, {a, b}, 0, {}, {}, {"first check ERROR", "second check OK"}, true},
#endif
        // The index lacks b, holds a vanished c: c goes, b comes, by name.
        {"VanishedAndNew", {"20170607/", a, idx(7, 1), b, idx(7, 2)}, {c, a}, 0,
         {"20170607/", a, b, idx(7, 1), idx(7, 2)}, {a, b},
         {"first check, ps cnt= 2, ldb cnt=2", "first same check ERROR", "diff cnt = 1",
          "DB delete file name = " + c, "second check, ps cnt= 2, ldb cnt=1, delete cnt=1",
          "second check, ps cnt= 2, ldb cnt=2", "second check OK"},
         true},
        // An .idx without its recording before a pair, a recording without its .idx, garbage
        // in a date directory and in the root, the flat layout's and the kept files in the
        // root, a stale work file, a directory inside a date directory.
        {"OrphansAndGarbage",
         {"20170607/", "20170607/20170607_000000_nDn.idx", a, idx(7, 1), b, "20170607/notes.txt",
          "20170607/inner/", "junk.bin", "search.tdb", "search.sdb", "event_log.db", "20170606_010000_nDn.ps",
          "20170606_010000_nDn.idx", "somedir/"},
         {}, 0,
         {"20170606_010000_nDn.idx", "20170606_010000_nDn.ps", "20170607/", "20170607/inner/", a, idx(7, 1),
          "event_log.db", "somedir/"},
         {a},
         {"Del check idx [", "<" "/hdda/20170607/20170607_000000_nDn.idx>", "Del check PS [",
          "/hdda/" + b + ", FIND PS(20170607_010000_nDn)", "Garbage File Delete -> /hdda/20170607/notes.txt",
          "Garbage File Delete -> /hdda/junk.bin", "Garbage File Delete -> /hdda/search.tdb", "Ps=1, Idx=1",
          "first check ERROR", "second check OK"},
         true},
        // A date directory with a recording but no .idx, and an empty one: the recording goes;
        // the newer build removes the directories without a pair.
        {"DirectoriesWithoutAPair", {"20170607/", b, "20170609/", "20170608/", d, idx(8, 1)}, {d}, 0,
#if DVR_BOARD_NEWER
         {"20170608/", d, idx(8, 1)},
#else
         {"20170607/", "20170608/", d, idx(8, 1), "20170609/"},
#endif
         {d}, {"Del check PS [", "first check OK"}, true},
        // The last .idx of a date directory waits for its recording into the next directory,
        // and the last .idx of all goes at the end.
        {"TrailingOrphanIndexFiles", {"20170607/", a, idx(7, 1), idx(7, 5), "20170608/", d, idx(8, 1), idx(8, 9)},
         {a, d}, 0, {"20170607/", "20170608/", a, d, idx(7, 1), idx(8, 1)}, {a, d},
         {"Del check idx [2] <" "/hdda/" + idx(7, 5) + ">", "Del Last check idx [5] <" "/hdda/" + idx(8, 9) + ">",
          "Ps=2, Idx=2", "first check OK"},
         true},
        // Names of days that are no directories, a number of 0: strays of the root.
        {"NamesThatAreNoDateDirectories", {"20170607", "00000000/", "2017060/"}, {}, 0, {"00000000/", "2017060/"},
         {}, {"Garbage File Delete -> /hdda/20170607", "first check OK(ALL ZERO)"}, false},
    };
}

class IndexCheckLayouts : public testing::TestWithParam<Layout> {};

TEST_P(IndexCheckLayouts, FilesIndexMessagesResult)
{
    const Layout& l = GetParam();
    test::IndexDisks disks;
    lay_out("/hdda", l.files);
    if (!l.index.empty())
        world::write_file("/hdda/search.ldb", index_of(l.index));
    test::CaptureOutput out;
    const int result = check(5000);
    const std::string text = out.out();
    EXPECT_EQ(result, l.result) << text;
    EXPECT_EQ(left_on("/hdda"), sorted(l.left)) << text;
    if (l.indexed.empty() && l.index.empty()) {
        EXPECT_FALSE(test::exists("/hdda/search.ldb") && !world::read_file("/hdda/search.ldb").empty());
    } else {
        EXPECT_EQ(names_in("/hdda/search.ldb"), l.indexed) << text;
    }
    for (const std::string& s : l.said) {
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    }
    EXPECT_EQ(test::exists("/hdda/backup.ldb"), l.backup) << text;
    if (l.backup) {
        EXPECT_EQ(world::read_file("/hdda/backup.ldb"), world::read_file("/hdda/search.ldb"));
    }
    // ps_list.tmp: the pairs found, 42 bytes each, in scan order.
    std::string list;
    for (const std::string& n : l.indexed)
        if (n.find('/') != std::string::npos) {
            std::string entry(42, '\0');
            entry.replace(0, n.size(), n);
            list += entry;
        }
    if (!list.empty()) {
        EXPECT_EQ(world::read_file("/hdda/ps_list.tmp"), list);
    }
    // A second check finds the disk as the first left it.
    test::CaptureOutput again;
    EXPECT_EQ(check(5000), 0) << again.out();
    EXPECT_EQ(left_on("/hdda"), sorted(l.left));
}

INSTANTIATE_TEST_SUITE_P(Disks, IndexCheckLayouts, testing::ValuesIn(layouts()),
                         [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

TEST(IndexCheck, ALinkedDateDirectoryLeadsNowhere)
{
    test::IndexDisks disks;
    world::make_dirs("/tmp/outside");
    lay_out("/tmp/outside", {ps(7, 1).substr(9), idx(7, 1).substr(9), "junk.bin", ps(7, 2).substr(9)});
    ASSERT_EQ(::symlink("/tmp/outside", "/hdda/20170607"), 0);
    recordings("/hdda", {ps(8, 1)});
    test::CaptureOutput out;
    EXPECT_EQ(check(5000), 0);
    // The link goes as a stray of the root; what it named stays whole.
    EXPECT_EQ(left_on("/hdda"), sorted({"20170608/", ps(8, 1), idx(8, 1)})) << out.out();
    EXPECT_EQ(left_on("/tmp/outside"),
              (std::vector<std::string> {"20170607_010000_nDn.idx", "20170607_010000_nDn.ps", "20170607_020000_nDn.ps",
                                         "junk.bin"}));
    EXPECT_EQ(names_in("/hdda/search.ldb"), std::vector<std::string> {ps(8, 1)});
}

// search.ldb holds records, but its names cannot be read (a link in its place, which the
// index code does not follow): nothing is known of the index, and it stays as it was.
TEST(IndexCheck, AnIndexWhoseNamesCannotBeReadStays)
{
    test::IndexDisks disks;
    recordings("/hdda", {ps(7, 1)});
    world::make_dirs("/tmp/outside");
    const std::string index = index_of({ps(7, 1), ps(7, 2)});
    world::write_file("/tmp/outside/index", index);
    ASSERT_EQ(::symlink("/tmp/outside/index", "/hdda/search.ldb"), 0);
    test::CaptureOutput out;
    EXPECT_EQ(check(5000), 1) << out.out();
    struct stat st {};
    ASSERT_EQ(::lstat("/hdda/search.ldb", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(world::read_file("/tmp/outside/index"), index);
    EXPECT_FALSE(test::exists("/hdda/backup.ldb"));
}

#if DVR_BOARD_NEWER
// A record whose times lie on another day than its name fails the record check: it is
// dropped, and added again from its recording, with the recording's times.
TEST(IndexCheck, DamagedRecordsAreDroppedAndTheirRecordingsAddedAgain)
{
    test::IndexDisks disks;
    recordings("/hdda", {ps(7, 1), ps(7, 2)});
    search_db_record damaged = record_of(ps(7, 2));
    rec_set_u32(damaged.bytes + SEARCH_DB_RECORD_OFF_start, static_cast<std::uint32_t>(day - 86400));
    world::write_file("/hdda/search.ldb", bytes_of({record_of(ps(7, 1)), damaged}));
    test::CaptureOutput out;
    EXPECT_EQ(check(5000), 0);
    const std::string text = out.out();
    EXPECT_NE(text.find("DB damage cnt = 1"), std::string::npos) << text;
    EXPECT_NE(text.find("first check ERROR"), std::string::npos) << text;
    EXPECT_EQ(names_in("/hdda/search.ldb"), (std::vector<std::string> {ps(7, 1), ps(7, 2)}));
    const std::string bytes = world::read_file("/hdda/search.ldb");
    const auto* second = reinterpret_cast<const unsigned char*>(bytes.data()) + SEARCH_DB_RECORD_SIZE;
    EXPECT_EQ(static_cast<std::int32_t>(rec_get_u32(second + SEARCH_DB_RECORD_OFF_start)), day + 2 * 3600);
}
#endif

// With max_add not 0 the recordings the index lacks are added only when they are fewer.
TEST(IndexCheck, RecordsAddedBelowTheLimitOnly)
{
    const struct Case {
        int max_add;
        int result;
        std::size_t indexed;
    } cases[] = {{3, 1, 1}, {4, 0, 4}, {0, 0, 4}};
    for (const Case& c : cases) {
        test::IndexDisks disks;
        recordings("/hdda", {ps(7, 1), ps(7, 2), ps(7, 3), ps(7, 4)});
        world::write_file("/hdda/search.ldb", index_of({ps(7, 2)}));
        test::CaptureOutput out;
        EXPECT_EQ(check(c.max_add), c.result) << c.max_add << out.out();
        EXPECT_EQ(names_in("/hdda/search.ldb").size(), c.indexed) << c.max_add;
        if (c.result == 1) {
            EXPECT_NE(out.out().find("second check ERROR"), std::string::npos);
        }
    }
}

// A listing that fails ends the check before it reads the index: the index, which may name
// recordings of the directory it could not see, stays as it was.
TEST(IndexCheck, ListingsThatFailLeaveTheIndex)
{
    const std::string index = index_of({ps(7, 1), ps(8, 1), ps(8, 2)});
    {
        // A date directory of another file system cannot be entered.
        test::IndexDisks disks;
        recordings("/hdda", {ps(7, 1), ps(8, 1)});
        world::mount_tmpfs("/hdda/20170608");
        world::write_file("/hdda/search.ldb", index);
        test::CaptureOutput out;
        EXPECT_EQ(check(5000), 1);
        EXPECT_EQ(world::read_file("/hdda/search.ldb"), index);
        EXPECT_NE(out.out().find("BOOT CHECK cannot list /hdda/20170608"), std::string::npos) << out.out();
        ::umount("/hdda/20170608");
    }
    // No descriptor left (EMFILE) for the root's listing (one free) or the date directory's
    // (two free: the root's listing takes them both, then gives one back).
    for (int spare : {1, 2}) {
        test::IndexDisks disks;
        recordings("/hdda", {ps(7, 1), ps(8, 1)});
        world::write_file("/hdda/search.ldb", index);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
            const int first = ::open("/dev/null", O_RDONLY);
            const int second = ::open("/dev/null", O_RDONLY);
            ::close(first);
            ::close(second);
            if (second != first + 1)
                ::_exit(99);
            const rlimit limit {static_cast<rlim_t>(first + spare), static_cast<rlim_t>(first + spare)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::_exit(check(5000));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << spare;
        EXPECT_EQ(world::read_file("/hdda/search.ldb"), index) << spare;
        EXPECT_TRUE(test::exists("/hdda/" + ps(8, 1)));
    }
}

// Each rewrite of the index on a disk that fills as it writes: the index stays as it was, no
// temporary stays, and the check says it does not match.
TEST(IndexCheck, AFullDiskLeavesTheIndexAsItWas)
{
    const std::string a = ps(7, 1), b = ps(7, 2);
    search_db_record damaged = record_of(ps(7, 3));
    rec_set_u32(damaged.bytes + SEARCH_DB_RECORD_OFF_start, static_cast<std::uint32_t>(day - 86400));
    const struct Case {
        const char* name;
        std::vector<std::string> recorded;
        std::string index;
    } cases[] = {
#if DVR_BOARD_NEWER
        {"damaged record dropped", {a}, index_of({a}) + bytes_of({damaged})},
#endif
        {"vanished record dropped", {a}, index_of({a, b})},
        {"new record added", {a, b}, index_of({a})},
        {"list of recordings", {a, b}, index_of({a})},
    };
    for (const Case& c : cases) {
        test::IndexDisks disks;
        world::make_dirs("/hdda");
        ASSERT_EQ(::mount("tmpfs", "/hdda", "tmpfs", 0, "size=256k"), 0);
        recordings("/hdda", c.recorded);
        world::write_file("/hdda/search.ldb", c.index);
        // The debug log takes none of the room: a directory in its place is not written.
        world::make_dirs("/hdda/debug.log");
        // The list of recordings gets the room it had (a page), the rewrite none.
        if (!c.recorded.empty() && std::string(c.name) != "list of recordings")
            world::write_file("/hdda/ps_list.tmp", std::string(42, 'l'));
        test::fill_disk("/hdda");
        test::CaptureOutput out;
        EXPECT_EQ(check(5000), 1) << c.name << out.out();
        EXPECT_EQ(world::read_file("/hdda/search.ldb"), c.index) << c.name << out.out();
        for (const char* temporary : {"/hdda/search.tdb", "/hdda/search.sdb"}) {
            EXPECT_FALSE(test::exists(temporary)) << c.name;
        }
        for (const std::string& r : c.recorded) {
            EXPECT_TRUE(test::exists("/hdda/" + r)) << c.name;
        }
        ::umount("/hdda");
    }
}

// ---- The fallback to backup.ldb and the disks' check -------------------------------------------

// An index that holds a recording twice fails the check whatever it does: the fallback's case.
std::string failing_index()
{
    return index_of({ps(7, 1), ps(7, 1)});
}

TEST(DbCheck, FallsBackToTheBackupIndex)
{
    const std::string good = index_of({ps(7, 1)});
    const struct Case {
        const char* name;
        std::string backup;   // empty: none
        std::uint32_t bad;
        std::string ldb;      // search.ldb after
        std::string tdb;      // search.tdb after (empty: none)
        bool linked = false;  // backup.ldb a link to it, which is not followed
    } cases[] = {
        {"no backup", "", 1, failing_index(), ""},
        {"a backup that passes", good, 0, good, failing_index()},
        {"a backup that fails too", failing_index() + index_of({ps(7, 2)}), 1, failing_index(), ""},
        {"a backup that cannot be read", good, 1, failing_index(), "", true},
    };
    for (const Case& c : cases) {
        test::IndexDisks disks({"/hdda", "/hddb"});
        recordings("/hdda", {ps(7, 1)});
        recordings("/hddb", {ps(7, 5)});
        world::write_file("/hdda/search.ldb", failing_index());
        if (c.linked) {
            world::make_dirs("/tmp/outside");
            world::write_file("/tmp/outside/backup.ldb", c.backup);
            ASSERT_EQ(::symlink("/tmp/outside/backup.ldb", "/hdda/backup.ldb"), 0);
        } else if (!c.backup.empty()) {
            world::write_file("/hdda/backup.ldb", c.backup);
        }
        test::CaptureOutput out;
        EXPECT_EQ(search_db_check(), c.bad) << c.name << out.out();
        const std::string text = out.out();
        EXPECT_EQ(world::read_file("/hdda/search.ldb"), c.ldb) << c.name << text;
        if (c.tdb.empty()) {
            EXPECT_FALSE(test::exists("/hdda/search.tdb")) << c.name;
        } else {
            EXPECT_EQ(world::read_file("/hdda/search.tdb"), c.tdb) << c.name;
        }
        if (c.backup.empty() || c.linked) {
            EXPECT_EQ(text.find("LOCAL DB ERROR"), std::string::npos) << c.name;
            EXPECT_EQ(test::exists("/hdda/backup.ldb"), c.linked) << c.name;
        } else {
            EXPECT_NE(text.find("/hdda, LOCAL DB ERROR, BACKUP DB CHECK"), std::string::npos) << c.name << text;
            // Kept when it failed, saved anew from the repaired index when it passed.
            EXPECT_EQ(world::read_file("/hdda/backup.ldb"), c.bad ? c.backup : c.ldb) << c.name;
        }
        EXPECT_FALSE(test::exists("/hdda/failed.ldb")) << c.name;
        // /hddb checked too; the master from both.
        EXPECT_EQ(names_in("/hddb/search.ldb"), std::vector<std::string> {ps(7, 5)}) << c.name;
        EXPECT_NE(text.find("DB CHECK START"), std::string::npos);
        EXPECT_NE(text.find("DB CHECK END"), std::string::npos);
        std::vector<std::string> master;
        for (const std::string& n : names_in("/hdda/search.ldb"))
            master.push_back("/hdda/" + n);
        master.push_back("/hddb/" + ps(7, 5));
        EXPECT_EQ(names_in("/hdda/search.ndb"), master) << c.name << text;
    }
}

#if DVR_BOARD_NEWER
TEST(DbCheck, BackupDisksOfTwoChannelBoards)
{
    test::IndexDisks disks({"/usba", "/usbc"});
    disks.channels(2);
    recordings("/usba", {ps(7, 1)});
    recordings("/usbc", {ps(7, 1)});
    world::write_file("/usbc/search.ldb", failing_index());
    test::CaptureOutput out;
    EXPECT_EQ(search_db_check_backup_ldb(), 0x4u) << out.out();
    EXPECT_EQ(names_in("/usba/search.ldb"), std::vector<std::string> {ps(7, 1)});
    EXPECT_EQ(world::read_file("/usbc/search.ldb"), failing_index());
    // No recording disk mounted: the check of the disks still checks these.
    world::write_file("/usbc/backup.ldb", index_of({ps(7, 1)}));
    EXPECT_EQ(search_db_check(), 0u);
    EXPECT_EQ(names_in("/usbc/search.ldb"), std::vector<std::string> {ps(7, 1)});
}
#endif

// ---- The rebuild drivers -------------------------------------------------------------------------

TEST(DbRebuildRun, ChecksEveryDiskThenRebuildsTheMaster)
{
    test::IndexDisks disks({"/hdda", "/hddc"});
    recordings("/hdda", {ps(7, 1), ps(7, 2)});
    recordings("/hddc", {ps(8, 1)});
    world::write_file("/hdda/search.ldb", index_of({ps(7, 1), ps(7, 3)}));
    test::CaptureOutput out;
    EXPECT_EQ(db_rebuild_run(), 0);
    const std::string text = out.out();
    EXPECT_EQ(names_in("/hdda/search.ldb"), (std::vector<std::string> {ps(7, 1), ps(7, 2)})) << text;
    EXPECT_EQ(names_in("/hddc/search.ldb"), std::vector<std::string> {ps(8, 1)});
    EXPECT_EQ(names_in("/hdda/search.ndb"),
              (std::vector<std::string> {"/hdda/" + ps(7, 1), "/hdda/" + ps(7, 2), "/hddc/" + ps(8, 1)}));
    EXPECT_NE(text.find("DB REBUILD START"), std::string::npos);
    EXPECT_NE(text.find("DB REBUILD END"), std::string::npos);
}

#if !DVR_BOARD_NEWER
// The older build rebuilds a selected disk's flat index from its recordings' frames, which
// its master takes as they are.
TEST(DbRebuild, FlatIndexesOfTheSelectedDisksIntoTheMaster)
{
    test::IndexDisks disks({"/hdda", "/hddb"});
    recgen::Plan p = test::small_plan("/hdda", recgen::Layout::flat, day + 3600);
    const std::string name = recgen::recording_name(p, day + 3600);
    recgen::generate_file(p, "/hdda/" + name, day + 3600);
    p.disk = "/hddb";
    recgen::generate_file(p, "/hddb/" + name, day + 3600);
    test::CaptureOutput out;
    db_rebuild_(0x1);
    EXPECT_EQ(names_in("/hdda/search.ldb"), std::vector<std::string> {name}) << out.out();
    EXPECT_FALSE(test::exists("/hddb/search.ldb"));
    EXPECT_EQ(names_in("/hdda/search.ndb"), std::vector<std::string> {"/hdda/" + name}) << out.out();
}
#endif

#if DVR_BOARD_NEWER
// The selected disks' indexes are rebuilt in the form the master takes; a disk with 1299 MB
// or less free gives up its oldest recordings for 1300 MB.
TEST(DbRebuild, RebuildsTheSelectedDisksReclaimsAndRebuildsTheMaster)
{
    test::IndexDisks disks({"/hdda", "/hddb"});
    world::make_dirs("/hddc");
    ASSERT_EQ(::mount("tmpfs", "/hddc", "tmpfs", 0, "size=64m"), 0);
    recordings("/hdda", {ps(7, 1)});
    recordings("/hddb", {ps(7, 2)});
    recordings("/hddc", {ps(7, 3)});
    test::CaptureOutput out;
    db_rebuild_(0x1 | 0x4);
    const std::string text = out.out();
    EXPECT_EQ(names_in("/hdda/search.ldb"), std::vector<std::string> {ps(7, 1)});
    EXPECT_FALSE(test::exists("/hddb/search.ldb"));
    EXPECT_FALSE(test::exists("/hddc/" + ps(7, 3))) << text;
    EXPECT_NE(text.find("HDD = /hddc, Need Mbyte = 1300"), std::string::npos) << text;
    EXPECT_EQ(text.find("HDD = /hdda"), std::string::npos) << text;
    EXPECT_EQ(names_in("/hdda/search.ndb"), std::vector<std::string> {"/hdda/" + ps(7, 1)}) << text;
    EXPECT_NE(text.find("** fun = db_rebuild_ start **"), std::string::npos);
    EXPECT_NE(text.find("** fun = db_rebuild_ end **"), std::string::npos);
    EXPECT_NE(world::read_file("/hdda/system_log.db").find("DB REBUILD"), std::string::npos);

    // Mask 0: no local index, still the master.
    ::unlink("/hdda/search.ndb");
    test::CaptureOutput again;
    db_rebuild_(0);
    EXPECT_FALSE(test::exists("/hddb/search.ldb"));
    EXPECT_TRUE(test::exists("/hdda/search.ndb")) << again.out();
}
#endif

}  // namespace
}  // namespace dvr
