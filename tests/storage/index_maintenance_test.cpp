// The index maintenance tasks on tmpfs disks: the backup copy (replaced whole, a link in its
// place not followed, a full disk), the reserve and the oldest recordings by date directory,
// root recordings moved into date directories (links and files in a date's place, names with
// shell syntax), the record lists added to and dropped from search.ldb, the free-space
// question, the conversion of the older record form and dropping recordings after a time.
#include "storage/index/index_maintenance.h"

#include "board_build.h"
#include "storage/disk/space.h"
#include "system/machine_info.h"
#include "tests/storage/index_records.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace
}  // namespace dvr
