// The index maintenance tasks on tmpfs disks: the backup copy (replaced whole, a link in its
// place not followed, a full disk), the reserve and the oldest recordings by date directory,
// root recordings moved into date directories (links and files in a date's place, names with
// shell syntax), the record lists added to and dropped from search.ldb, the free-space
// question, the conversion of the older record form and dropping recordings after a time.
#include "storage/index/index_maintenance.h"

#include "board_build.h"
#include "storage/disk/space.h"
#include "storage/index/index_rebuild.h"
#include "system/record.h"
#include "system/machine_info.h"
#include "tests/storage/index_records.hpp"
#include "tests/support/capabilities.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::bytes_of;
using test::CaptureOutput;
using test::exists;
using test::names_in;

// A tmpfs disk of `mib` MiB at dir.
void mount_sized(const char* dir, int mib)
{
    const std::string options = "size=" + std::to_string(mib) + "m";
    ASSERT_EQ(::mount("none", dir, "tmpfs", 0, options.c_str()), 0) << dir;
}

// A recording of `bytes` bytes and its .idx.
void recording(const std::string& path, std::size_t bytes = 100)
{
    world::make_dirs(path.substr(0, path.rfind('/')));
    world::write_file(path, std::string(bytes, 'v'));
    world::write_file(path.substr(0, path.size() - 3) + ".idx", std::string(28, 'i'));
}

std::vector<std::string> files_under(const std::string& dir, const std::string& prefix = {})
{
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The debug log the code under test writes is not looked at here.
        if (name == "." || name == ".." || name == "debug.log")
            continue;
        struct stat st {};
        const std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string& inner : files_under(path, prefix + name + "/"))
                names.push_back(inner);
        } else {
            names.push_back(prefix + name);
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The calls of both builds on /hdda.
#if DVR_BOARD_NEWER
void backup_copy_hdda() { search_db_backup_copy("/hdda"); }
void keep_reserve_hdda() { search_db_keep_reserve("/hdda"); }
int delete_oldest_hdda() { return search_db_delete_oldest("/hdda"); }
#else
void backup_copy_hdda() { search_db_backup_copy(0); }
void keep_reserve_hdda() { search_db_keep_reserve(0); }
int delete_oldest_hdda() { return search_db_delete_oldest(0); }
#endif

search_db_record record(const std::string& name, std::int32_t start = 1000, std::int32_t end = 1060)
{
    return test::index_record(name, start, end);
}

// ---- Backup copy -------------------------------------------------------------------------------

TEST(IndexBackupCopy, ReplacesBackupWholeAndFollowsNoLink)
{
    test::IndexDisks disks;
    const std::string held = bytes_of({record("20170607/20170607_170000_nDn.ps"), record("20170607/20170607_171000_nDn.ps")});
    world::write_file("/hdda/search.ldb", held);
    world::write_file("/hdda/backup.ldb", "old backup");
    world::clear_recorded_commands();
    {
        CaptureOutput out;
        backup_copy_hdda();
        EXPECT_EQ(out.out(), " Backup DB copy, cmd<cp /hdda/search.ldb /hdda/backup.ldb>\n");
    }
    EXPECT_EQ(world::read_file("/hdda/backup.ldb"), held);
    EXPECT_EQ(world::recorded_commands(), std::vector<std::string> {});

    // A link in backup.ldb's place is replaced, what it named is not written.
    world::write_file("/tmp/decoy", "decoy");
    ASSERT_EQ(::unlink("/hdda/backup.ldb"), 0);
    ASSERT_EQ(::symlink("/tmp/decoy", "/hdda/backup.ldb"), 0);
    backup_copy_hdda();
    EXPECT_EQ(world::read_file("/tmp/decoy"), "decoy");
    EXPECT_EQ(world::read_file("/hdda/backup.ldb"), held);

    // No search.ldb, or a link there: the backup stays as it is.
    ASSERT_EQ(::unlink("/hdda/search.ldb"), 0);
    backup_copy_hdda();
    EXPECT_EQ(world::read_file("/hdda/backup.ldb"), held);
    ASSERT_EQ(::symlink("/tmp/decoy", "/hdda/search.ldb"), 0);
    backup_copy_hdda();
    EXPECT_EQ(world::read_file("/hdda/backup.ldb"), held);
    EXPECT_EQ(files_under("/hdda"), (std::vector<std::string> {"backup.ldb", "search.ldb"}));
}

TEST(IndexBackupCopy, FullDiskKeepsTheOldBackup)
{
    test::Recorder recorder;
    mount_sized("/hdda", 1);
    const std::string big(600 * 1024 / SEARCH_DB_RECORD_SIZE * SEARCH_DB_RECORD_SIZE, 'r');
    world::write_file("/hdda/search.ldb", big);
    world::write_file("/hdda/backup.ldb", std::string(216, 'b'));
    backup_copy_hdda();
    EXPECT_EQ(world::read_file("/hdda/backup.ldb"), std::string(216, 'b'));
    EXPECT_EQ(files_under("/hdda"), (std::vector<std::string> {"backup.ldb", "search.ldb"}));
}

// ---- Reserve and oldest recordings -------------------------------------------------------------

// A disk of 1 MiB recordings: a root recording, a linked date directory over a decoy, a day
// of three, a day of two, a day of only an .idx, a root file named with shell syntax.
struct ReserveDisk {
    ReserveDisk()
    {
        mount_sized("/hdda", 2200 + 16);
        world::make_dirs("/tmp/outside");
        world::write_file("/tmp/outside/20170606_170000_nDn.ps", "decoy");
        EXPECT_EQ(::symlink("/tmp/outside", "/hdda/20170606"), 0);
        for (const char* name : {"20170605_120000_nDn.ps", "20170607/20170607_170000_nDn.ps",
                                 "20170607/20170607_180000_nDn.ps", "20170607/20170607_190000_nDn.ps",
                                 "20170608/20170608_090000_nDn.ps", "20170608/20170608_100000_nDn.ps"})
            recording(std::string("/hdda/") + name, (1 << 20) - 64);
        world::make_dirs("/hdda/20170609");
        world::write_file("/hdda/20170609/20170609_090000_nDn.idx", "i");
        world::write_file("/hdda/search.ldb", bytes_of({record("20170607/20170607_170000_nDn.ps")}));
        world::write_file("/hdda/z$(touch${IFS}pwned).ps", "x");
    }

    // Free space half a MB past (2200 - short_mb) MB: each recording deleted gives one more.
    static void set_short_by(int short_mb)
    {
        const std::uint64_t target = static_cast<std::uint64_t>(2200 - short_mb) * 1024 + 512;
        const std::uint64_t kib = disk_free_kbytes("/hdda");
        ASSERT_GE(kib, target);
        world::write_file("/hdda/filler", std::string((kib - target) * 1024, 'f'));
        ASSERT_EQ(disk_free_kbytes("/hdda") >> 10, static_cast<std::uint64_t>(2200 - short_mb));
    }
};

TEST(IndexReserve, DeletesTheLatestOfEachDayOldestDayFirstInOnePass)
{
    const std::vector<std::string> order {
        "20170605_120000_nDn", "20170607/20170607_190000_nDn", "20170608/20170608_100000_nDn",
        "z$(touch${IFS}pwned)",
    };
    const struct {
        int short_mb;   // below the reserve before
        bool direct;    // delete_oldest itself, not through keep_reserve
        int deleted;
    } cases[] = {{0, false, 0}, {-5, false, 0}, {1, false, 1}, {2, false, 2}, {3, false, 3}, {20, false, 4},
                 {0, true, 1}, {-5, true, 1}, {2, true, 2}};
    for (const auto& c : cases) {
        const int status = world::run({}, [&] {
            test::Recorder recorder;
            ReserveDisk disk;
            ReserveDisk::set_short_by(c.short_mb);
            const std::vector<std::string> before = files_under("/hdda");
            world::clear_recorded_commands();
            CaptureOutput out;
            if (c.direct)
                EXPECT_EQ(delete_oldest_hdda(), 0);
            else
                keep_reserve_hdda();
            const std::string text = out.out();
            std::vector<std::string> expected = before;
            std::string lines;
            for (int i = 0; i < c.deleted; ++i) {
                const std::string base = order[static_cast<std::size_t>(i)];
                for (const char* end : {".ps", ".idx"})
                    expected.erase(std::remove(expected.begin(), expected.end(), base + end), expected.end());
                lines += "Delete .ps name = /hdda/" + base + ".ps\nDelete .idx name = /hdda/" + base + ".idx\n";
            }
            EXPECT_EQ(files_under("/hdda"), expected) << text;
            EXPECT_EQ(text.substr(0, lines.size()), lines) << text;
            // "df -h" ran (its header), only when something was to be done, and no shell did.
            EXPECT_EQ(text.find("Filesystem") != std::string::npos, c.direct || c.short_mb > 0) << text;
            EXPECT_EQ(world::recorded_commands(), std::vector<std::string> {});
            EXPECT_FALSE(exists("pwned"));
            EXPECT_EQ(world::read_file("/tmp/outside/20170606_170000_nDn.ps"), "decoy");
            return testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(status, 0) << c.short_mb << " " << c.direct;
    }
}

// A day that cannot be listed (here: its mode, for a program that may not override it) ends
// the pass: it may hold the oldest recordings, and a later day's must not go before them.
TEST(IndexReserve, ADayThatCannotBeListedEndsThePass)
{
    EXPECT_EQ(0, world::run({}, [&] {
        test::Recorder recorder;
        ReserveDisk disk;
        ReserveDisk::set_short_by(20);
        std::vector<std::string> expected = files_under("/hdda");
        for (const char* gone : {"20170605_120000_nDn.ps", "20170605_120000_nDn.idx"})
            expected.erase(std::remove(expected.begin(), expected.end(), gone), expected.end());
        EXPECT_EQ(::chmod("/hdda/20170607", 0), 0);
        EXPECT_TRUE(test::drop_mode_override());
        {
            CaptureOutput out;
            EXPECT_EQ(delete_oldest_hdda(), 0);
        }
        EXPECT_EQ(::chmod("/hdda/20170607", 0755), 0);
        EXPECT_EQ(files_under("/hdda"), expected);
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

// ---- Root recordings into date directories -----------------------------------------------------

TEST(IndexMoveRootFiles, MovesRecordingsIntoTheirDateDirectoriesWithoutAShell)
{
    test::IndexDisks disks;
    recording("/hdda/20170607_170000_nDn.ps");
    recording("/hdda/20170608_100000_nDn.ps");
    world::make_dirs("/hdda/20170608");
    world::write_file("/hdda/20170608/20170608_090000_nDn.ps", "there");
    // A link or a file in the date's place: the recording stays in the root.
    world::make_dirs("/tmp/outside");
    ASSERT_EQ(::symlink("/tmp/outside", "/hdda/20170609"), 0);
    recording("/hdda/20170609_100000_nDn.ps");
    world::write_file("/hdda/20170610", "file");
    recording("/hdda/20170610_100000_nDn.ps");
    world::write_file("/hdda/20170611$(touch${IFS}pwned).ps", "odd");
    for (const char* stays : {"abcdefgh_1.ps", "2017060.ps", "20170612", "search.ldb", "20170612_1.lt"})
        world::write_file(std::string("/hdda/") + stays, "s");
    world::clear_recorded_commands();
    CaptureOutput out;
    EXPECT_EQ(search_db_move_root_files(0), 0);
    const std::string text = out.out();
    EXPECT_EQ(files_under("/hdda"),
              (std::vector<std::string> {
                  "2017060.ps", "20170607/20170607_170000_nDn.idx", "20170607/20170607_170000_nDn.ps",
                  "20170608/20170608_090000_nDn.ps", "20170608/20170608_100000_nDn.idx",
                  "20170608/20170608_100000_nDn.ps", "20170609", "20170609_100000_nDn.idx",
                  "20170609_100000_nDn.ps", "20170610", "20170610_100000_nDn.idx", "20170610_100000_nDn.ps",
                  "20170611/20170611$(touch${IFS}pwned).ps", "20170612", "20170612_1.lt", "abcdefgh_1.ps",
                  "search.ldb"}))
        << text;
    EXPECT_EQ(files_under("/tmp/outside"), std::vector<std::string> {});
    EXPECT_EQ(world::recorded_commands(), std::vector<std::string> {});
    EXPECT_FALSE(exists("pwned"));
    struct stat st {};
    ASSERT_EQ(::stat("/hdda/20170607", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(text.find("MAKE move DIR /hdda/20170607\nmove cmd = mv /hdda/20170607_170000_nDn.idx /hdda/20170607/\n"
                        "move cmd = mv /hdda/20170607_170000_nDn.ps /hdda/20170607/\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("MAKE move DIR /hdda/20170608"), std::string::npos) << text;
    EXPECT_EQ(text.find("20170609_100000"), std::string::npos) << text;

    // Not a disk number, or a disk that is not there: nothing.
    EXPECT_EQ(search_db_move_root_files(5), 0);
    EXPECT_EQ(search_db_move_root_files(-1), 0);
    EXPECT_EQ(search_db_move_root_files(1), 0);
}

// ---- Record lists ------------------------------------------------------------------------------

// 2017-06-07 00:00:00 UTC.
constexpr std::int32_t day = 1496793600;

// A valid local record of 2017-06-07 at hh:00.
search_db_record at(int hour)
{
    char name[64];
    std::snprintf(name, sizeof name, "20170607/20170607_%02d0000_nDn.ps", hour);
    return record(name, day + hour * 3600, day + hour * 3600 + 60);
}

std::string name_at(int hour)
{
    char name[64];
    std::snprintf(name, sizeof name, "20170607/20170607_%02d0000_nDn.ps", hour);
    return name;
}

std::vector<search_db_name_entry> entries(std::initializer_list<int> hours)
{
    std::vector<search_db_name_entry> list(hours.size());
    std::size_t i = 0;
    for (int h : hours)
        std::snprintf(list[i++], sizeof(search_db_name_entry), "%s", name_at(h).c_str());
    return list;
}

TEST(IndexRecordLists, RebuildPutsEachNameBeforeTheFirstLaterRecord)
{
    test::IndexDisks disks;
    recording("/hdda/" + name_at(1), 5000);
    world::write_file("/hdda/search.ldb", bytes_of({at(2), at(4)}));
    const auto list = entries({1, 3, 4, 5, 6});
    CaptureOutput out;
    search_db_rebuild_records("/hdda", list.data(), static_cast<int>(list.size()));
    const std::string text = out.out();
    EXPECT_EQ(names_in("/hdda/search.ldb"), (std::vector<std::string> {name_at(1), name_at(2), name_at(3), name_at(4),
                                                                       name_at(4), name_at(5), name_at(6)}))
        << text;
    const std::string bytes = world::read_file("/hdda/search.ldb");
    ASSERT_EQ(bytes.size(), 7u * SEARCH_DB_RECORD_SIZE);
    // The old records stay as they were; the built one carries the tag and the file's size.
    EXPECT_EQ(bytes.substr(SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE), bytes_of({at(2)}));
    EXPECT_EQ(bytes.substr(3 * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE), bytes_of({at(4)}));
    EXPECT_EQ(bytes.substr(0, 4), std::string(SEARCH_DB_RECORD_TAG, 4));
    EXPECT_EQ(rec_get_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + SEARCH_DB_RECORD_OFF_file_size), 5000u);
    // A listed name equal to a record's goes after it.
    EXPECT_NE(text.find("rebuid file name = " + name_at(1) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rebuid file name = " + name_at(3) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rebuid last position file name = " + name_at(4) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rebuid last position file name = " + name_at(6) + "\n"),
              std::string::npos)
        << text;

    // No search.ldb: the names alone, in list order.
    ASSERT_EQ(::unlink("/hdda/search.ldb"), 0);
    const auto later = entries({9, 7});
    search_db_rebuild_records("/hdda", later.data(), 2);
    EXPECT_EQ(names_in("/hdda/search.ldb"), (std::vector<std::string> {name_at(9), name_at(7)}));

    // A link or a directory in its place is left alone, nothing is written through it.
    world::write_file("/tmp/decoy", "decoy");
    ASSERT_EQ(::unlink("/hdda/search.ldb"), 0);
    ASSERT_EQ(::symlink("/tmp/decoy", "/hdda/search.ldb"), 0);
    search_db_rebuild_records("/hdda", later.data(), 2);
    search_db_delete_records("/hdda", later.data(), 2);
    EXPECT_EQ(world::read_file("/tmp/decoy"), "decoy");
    struct stat st {};
    EXPECT_TRUE(::lstat("/hdda/search.ldb", &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_FALSE(exists("/hdda/search.tdb"));
}

TEST(IndexRecordLists, DeleteDropsEveryRecordOfAListedName)
{
    test::IndexDisks disks;
    world::write_file("/hdda/search.ldb", bytes_of({at(1), at(2), at(2), at(3), at(4)}) + std::string(40, 't'));
    const auto list = entries({4, 2, 8});
    CaptureOutput out;
    search_db_delete_records("/hdda", list.data(), static_cast<int>(list.size()));
    const std::string text = out.out();
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), bytes_of({at(1), at(3)})) << text;
    EXPECT_NE(text.find("DB delete file name = " + name_at(2) + "\nDB delete file name = " + name_at(2) +
                        "\nDB delete file name = " + name_at(4) + "\nend of file\n"),
              std::string::npos)
        << text;
    // None listed: the records stay.
    search_db_delete_records("/hdda", nullptr, 3);
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), bytes_of({at(1), at(3)}));
    // No search.ldb: nothing is made.
    ASSERT_EQ(::unlink("/hdda/search.ldb"), 0);
    search_db_delete_records("/hdda", list.data(), 3);
    EXPECT_EQ(files_under("/hdda"), std::vector<std::string> {});
}

// search.ldb fills most of a small disk: each rewrite through search.tdb fails for room and
// leaves it as it was, with no temporary behind.
TEST(IndexRecordLists, FullDiskDuringEachRewriteKeepsTheIndex)
{
    using Op = void (*)();
    const Op ops[] = {
        [] {
            const auto list = entries({0});
            search_db_rebuild_records("/hdda", list.data(), 1);
        },
        [] {
            const auto list = entries({0});
            search_db_delete_records("/hdda", list.data(), 1);
        },
        [] { search_db_version_patch("/hdda"); },
    };
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        const int status = world::run({}, [&] {
            test::Recorder recorder;
            mount_sized("/hdda", 1);
            std::vector<search_db_record> records;
            for (int n = 0; n < 6000; ++n)
                records.push_back(at(n % 24));
            if (i == 2)
                for (auto& r : records)
                    r.bytes[0] = '2';   // the older form
            const std::string held = bytes_of(records);
            world::write_file("/hdda/search.ldb", held);
            ops[i]();
            EXPECT_EQ(world::read_file("/hdda/search.ldb"), held);
            EXPECT_EQ(files_under("/hdda"), std::vector<std::string> {"search.ldb"});
            return testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(status, 0) << i;
    }
}

// ---- Free space ----------------------------------------------------------------------------------

TEST(IndexEnsureFree, AnswersFreeSpaceOrReclaimsWholeMegabytes)
{
    test::Recorder recorder;
    mount_sized("/hdda", 8);
    world::write_file("/hdda/search.ldb", "");
    const std::uint64_t free_kib = disk_free_kbytes("/hdda");
    EXPECT_EQ(search_db_ensure_free_kbytes(1, "/hdda"), free_kib);
    EXPECT_EQ(search_db_ensure_free_kbytes(static_cast<std::uint32_t>(free_kib), "/hdda"), free_kib);
    {
        CaptureOutput out;
        // Short by a KiB: whole MB asked for, rounded up; the reclaim's answer.
        EXPECT_EQ(search_db_ensure_free_kbytes(static_cast<std::uint32_t>(free_kib) + 1, "/hdda"), 1u);
        EXPECT_NE(out.out().find("HDD = /hdda, Need Mbyte = " + std::to_string((free_kib + 1 + 1023) / 1024) + ","),
                  std::string::npos);
    }
    {
        CaptureOutput out;
        EXPECT_EQ(search_db_ensure_free_kbytes(0xFFFFFFFFu, "/hdda"), 1u);
        EXPECT_NE(out.out().find("Need Mbyte = 4194304,"), std::string::npos) << "no wrap past 32 bits";
    }

    // Above 4 TiB free the answer saturates instead of wrapping.
    ASSERT_EQ(::mount("none", "/hddb", "tmpfs", 0, "size=6t"), 0);
    ASSERT_GT(disk_free_kbytes("/hddb"), 0xFFFFFFFFull);
    EXPECT_EQ(search_db_ensure_free_kbytes(1, "/hddb"), 0xFFFFFFFFu);
}

// ---- Older record form ---------------------------------------------------------------------------

// A record of the older untagged form: the bare name, the fields at 32..87, noise after.
std::string old_record(const std::string& name, unsigned char seed)
{
    std::string r(SEARCH_DB_RECORD_SIZE, '\0');
    std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 32));
    for (std::size_t i = 32; i < SEARCH_DB_RECORD_SIZE; ++i)
        r[i] = static_cast<char>(seed + i);
    return r;
}

TEST(IndexVersionPatch, ConvertsWholeRecordsOnceAndLeavesTheRestAlone)
{
    test::IndexDisks disks;
    const std::string long_name = "20170607_170000_nDn_0123456789ab.ps";   // 35: 32 kept
    const std::string old = old_record("20170607_170000_nDn.ps", 1) + old_record(long_name, 7);
    world::write_file("/hdda/search.ldb", old + std::string(60, 'z'));
    std::string text;
    {
        CaptureOutput out;
        search_db_version_patch("/hdda");
        text = out.out();
    }
    const std::string bytes = world::read_file("/hdda/search.ldb");
    ASSERT_EQ(bytes.size(), 2u * SEARCH_DB_RECORD_SIZE) << text;
    EXPECT_EQ(names_in("/hdda/search.ldb"),
              (std::vector<std::string> {"20170607/20170607_170000_nDn.ps", "20170607/" + long_name.substr(0, 32)}));
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string r = bytes.substr(k * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE);
        EXPECT_EQ(r.substr(0, 4), std::string("V01\0", 4));
        EXPECT_EQ(r.substr(46, 56), old.substr(k * SEARCH_DB_RECORD_SIZE + 32, 56));
        EXPECT_EQ(r.substr(102), std::string(6, '\0'));
    }
    EXPECT_EQ(text.substr(0, 32), "[search_db_version_patch] start\n");
    EXPECT_NE(text.find("DB PATCH = /hdda/search.ldb\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[search_db_version_patch] end\n"), std::string::npos) << text;

    // Twice is once: the tagged file is left alone.
    search_db_version_patch("/hdda");
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), bytes);
    EXPECT_EQ(files_under("/hdda"), std::vector<std::string> {"search.ldb"});

    const struct {
        const char* dir;
        const char* content;   // nullptr: no search.ldb
        const char* line;
    } cases[] = {
        {"/hdda", "", "db file size 0\n"},
        {"/hdda", "20170607_1", "db file size 10\n"},
        {"/hdda", nullptr, "don't find db(/hdda/search.ldb)\n"},
        {"/hddc", "", "[search_db_version_patch] end\n"},   // not a mount point
    };
    for (const auto& c : cases) {
        const std::string ldb = std::string(c.dir) + "/search.ldb";
        ::unlink(ldb.c_str());
        if (c.content != nullptr)
            world::write_file(ldb, c.content);
        if (std::strcmp(c.dir, "/hddc") == 0)
            world::write_file(ldb, old);
        CaptureOutput out;
        search_db_version_patch(c.dir);
        const std::string said = out.out();
        EXPECT_EQ(said, std::string("[search_db_version_patch] start\n") + c.line) << c.dir;
        if (c.content != nullptr)
            EXPECT_EQ(world::read_file(ldb), std::strcmp(c.dir, "/hddc") == 0 ? old : std::string(c.content));
        else
            EXPECT_FALSE(exists(ldb));
    }
}

// ---- Recordings after a time ---------------------------------------------------------------------

struct Progress {
    static inline std::vector<std::pair<int, int>> calls;
    static void note(int total, int done) { calls.emplace_back(total, done); }
};

TEST(IndexDeleteAfterTime, DeletesOnEveryDiskAndRebuildsTheMasterOnlyWhenNeeded)
{
    test::IndexDisks disks({"/hdda", "/hddb"});
    for (int h : {1, 2, 3})
        recording("/hdda/" + name_at(h));
    for (int h : {4, 5})
        recording("/hddb/" + name_at(h));
    world::write_file("/hdda/search.ldb", bytes_of({at(1), at(2), at(3)}));
    world::write_file("/hddb/search.ldb", bytes_of({at(4), at(5)}));
    master_db_rebuild();
    ASSERT_STREQ(search_db_master_path(), "/hdda/search.ndb");
    const std::string master = world::read_file("/hdda/search.ndb");
    ASSERT_EQ(master.size(), 5u * SEARCH_DB_RECORD_SIZE);

    // Later than every end: nothing goes, the master is not rewritten.
    Progress::calls.clear();
    world::write_file("/hdda/search.ndb", master);
    struct stat before {};
    ASSERT_EQ(::stat("/hdda/search.ndb", &before), 0);
    EXPECT_EQ(search_db_delete_file_after_time(day + 6 * 3600, Progress::note), 1);
    EXPECT_EQ(Progress::calls, (std::vector<std::pair<int, int>> {{100, 0}, {100, 100}}));
    struct stat after {};
    ASSERT_EQ(::stat("/hdda/search.ndb", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), bytes_of({at(1), at(2), at(3)}));

    // From 02:30: the ends after it are 03:01, 04:01, 05:01 on two disks.
    Progress::calls.clear();
    std::string text;
    {
        CaptureOutput out;
        EXPECT_EQ(search_db_delete_file_after_time(day + 2 * 3600 + 1800, Progress::note), 1);
        text = out.out();
    }
    EXPECT_NE(text.find("search_db_delete_file_after_time : DEL AFTER 2017/06/07 02:30:00\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("db = /hdda/search.ndb\n") != std::string::npos, DVR_BOARD_NEWER != 0) << text;
    // After each record of the recording disks: (count, deleted so far).
    EXPECT_EQ(Progress::calls,
              (std::vector<std::pair<int, int>> {{100, 0}, {3, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {100, 100}}));
    EXPECT_EQ(names_in("/hdda/search.ldb"), (std::vector<std::string> {name_at(1), name_at(2)}));
    EXPECT_EQ(names_in("/hddb/search.ldb"), std::vector<std::string> {});
    EXPECT_EQ(names_in("/hdda/search.ndb"), (std::vector<std::string> {"/hdda/" + name_at(1), "/hdda/" + name_at(2)}));
    EXPECT_FALSE(exists("/hdda/" + name_at(3)));
    EXPECT_FALSE(exists("/hddb/" + name_at(4)));
    EXPECT_TRUE(exists("/hdda/" + name_at(2)));

    // No master: nothing deleted, the answer is still 1.
    ASSERT_EQ(::unlink("/hdda/search.ndb"), 0);
    Progress::calls.clear();
    EXPECT_EQ(search_db_delete_file_after_time(0, Progress::note), 1);
    EXPECT_EQ(Progress::calls, (std::vector<std::pair<int, int>> {{100, 0}, {100, 100}}));
    EXPECT_EQ(names_in("/hdda/search.ldb"), (std::vector<std::string> {name_at(1), name_at(2)}));
    EXPECT_NE(world::read_file("/hdda/system_log.db").find("Error open DB(/hdda/search.ndb)"), std::string::npos);
    EXPECT_EQ(search_db_delete_file_after_time(0, nullptr), 1);
}

#if DVR_BOARD_NEWER
// Two-channel boards first empty the mounted backup disks "/usba" and "/usbb" without
// progress, then the recording disks with it.
TEST(IndexDeleteAfterTime, TwoChannelBoardsStartWithTheBackupDisks)
{
    test::IndexDisks disks({"/hdda", "/usba", "/usbc"});
    disks.channels(2);
    disks.disk_device(0, "/dev/sda");
    for (const char* d : {"/hdda", "/usba", "/usbc"}) {
        recording(std::string(d) + "/" + name_at(3));
        world::write_file(std::string(d) + "/search.ldb", bytes_of({at(1), at(3)}));
    }
    master_db_rebuild();
    ASSERT_EQ(names_in(search_db_master_path()).size(), 2u) << search_db_master_path();
    Progress::calls.clear();
    EXPECT_EQ(search_db_delete_file_after_time(day + 2 * 3600, Progress::note), 1);
    EXPECT_EQ(names_in("/usba/search.ldb"), std::vector<std::string> {name_at(1)});
    EXPECT_EQ(names_in("/usbc/search.ldb"), (std::vector<std::string> {name_at(1), name_at(3)}));
    EXPECT_EQ(names_in("/hdda/search.ldb"), std::vector<std::string> {name_at(1)});
    EXPECT_EQ(Progress::calls, (std::vector<std::pair<int, int>> {{100, 0}, {1, 1}, {1, 2}, {100, 100}}));
}
#endif

}  // namespace
}  // namespace dvr
