// Removing recordings through a disk's local index, the disk-root keep list, the master
// merged from the disks' local indexes, the search screen's maps and the event export, on
// tmpfs disks: exact deletions and rewritten indexes, refused names and a linked date
// directory beside a decoy outside the disk, the unopenable search.ldb, a disk that fills
// during a rewrite, the merge order, maps against maps built minute by minute with
// localtime_r in zones of both hemispheres, and exports of generated recordings.
#include "storage/index.h"
#include "storage/index/event_export.h"
#include "storage/index/search_maps.h"
#include "storage/index/space_reclaim.h"

#include "storage/disk/space.h"
#include "storage/recording/frame_reader.hpp"
#include "system/machine_info.h"
#include "system/shared_segment.h"
#include "system/system_global.h"
#include "tests/storage/index_records.hpp"
#include "tests/support/capabilities.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/emulator.hpp"
#include "tests/support/output.hpp"
#include "tests/system/time_world.hpp"
#include "tests/world/world.hpp"
#include "tools/recgen/recgen.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::CaptureOutput;
namespace crash = test::crash;

// The board's records the index reads.
struct Board {
    // Static, so set_board can reach the record through Board::info; every Board shares this one
    // record, and each constructor zeroes it again.
    static inline machine_info info;
    // Shares the static storage rule of info: set_board writes the alarm times here, and the next
    // Board clears them.
    static inline system_global config;
    // Defaults to "UTC0"; the search-map tests pass a named zone so that localtime_r, in the index
    // code and in the tests' own expected maps, works in that zone.
    explicit Board(const char* zone = "UTC0")
    {
        // Zeroing on each construction matters because the records are static: values that one
        // test's set_board wrote would otherwise still be there in the next test.
        std::memset(&info, 0, sizeof info);
        std::memset(&config, 0, sizeof config);
        // Both pointers are aimed at the zeroed records before the zone is set, so any index call
        // made after the constructor finds them in place.
        machine_info_pointer = &info;
        system_global_pointer = &config;
        test::use_zone(zone);
    }
    ~Board()
    {
        // Unsets both pointers when the Board's scope ends; the static records keep their bytes
        // until the next Board zeroes them.
        machine_info_pointer = nullptr;
        system_global_pointer = nullptr;
    }
};

// A tmpfs disk of `mib` MiB at dir.
void mount_disk(const char* dir, int mib = 0)
{
    // A size of 0 leaves the size to world::mount_tmpfs; any other value mounts a tmpfs of exactly
    // that many MiB, so tests can make the free space small and known.
    if (mib == 0) {
        world::mount_tmpfs(dir);
        return;
    }
    // For example, mib 16 gives "size=16m".
    const std::string options = "size=" + std::to_string(mib) + "m";
    // An ASSERT in a void helper returns only from this helper, so a failed mount is recorded as a
    // failure while the calling test body goes on.
    ASSERT_EQ(::mount("none", dir, "tmpfs", 0, options.c_str()), 0) << dir;
}

using test::bytes_of;
using test::exists;
using test::names_in;

// Forwards to test::index_record: minute-mask entry i is (minute_mask_base << i) | (1 << i), so
// base 0 gives 1 << i, and base 2 at entry 1 gives 4 | 2 = 6.
search_db_record record(const std::string& name, std::int32_t start, std::int32_t end,
                        std::uint16_t minute_mask_base = 0)
{
    return test::index_record(name, start, end, minute_mask_base);
}

// A recording of `bytes` bytes and its .idx.
void recording(const std::string& path, std::size_t bytes)
{
    // Creates the date directory first, taking everything before the last slash:
    // "/hdda/20170607/x_nDn.ps" gives "/hdda/20170607".
    world::make_dirs(path.substr(0, path.rfind('/')));
    world::write_file(path, std::string(bytes, 'v'));
    // The .idx name drops the last three characters and adds ".idx", so the path must end in
    // ".ps": "a_nDn.ps" becomes "a_nDn.idx".
    world::write_file(path.substr(0, path.size() - 3) + ".idx", std::string(28, 'i'));
}

// The entries of dir other than "." and "..", sorted; a directory that cannot be opened gives an
// empty list.
std::vector<std::string> sorted_dir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // Sorted because readdir gives no fixed order, and the tests compare the result with vectors
    // listed in order.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Keep list ------------------------------------------------------------------------------

TEST(KeepNames, OneUnionInBothBuilds)
{
    // The expected values are not only a yes or no: the table gives 2 for ".ps" names (".ps" alone
    // too), 3 for ".idx", 4 for "backup", 1 for the other names kept, and 0 for names that are
    // near matches, such as "backups", "DEBUG_DM81" or "search.ldb.old", and for the empty name.
    const struct {
        const char* name;
        int kept;
    } cases[] = {
        {".", 1}, {"..", 1}, {"lost+found", 1}, {".qmz_file_system", 1}, {".qmz_aging_hdd", 1},
        {"search.ndb", 1}, {"A_search.ndb", 1}, {"search.ldb", 1}, {"backup.ldb", 1}, {"event_log.db", 1},
        {"system_log.db", 1}, {"user_log.db", 1}, {"debug.log", 1}, {"debug.log.old", 1},
        {"gps_debug.log", 1}, {"gps_debug.log.old", 1}, {"pos_event_log.db", 1}, {"spool", 1},
        {"ps_list.tmp", 1}, {"lunvex.exe", 1}, {"save_user_log.txt", 1}, {"sysinfo.dat", 1},
        {"DEBUG_DM816x", 1}, {"DEBUG_DM816x_core.1", 1}, {"DEBUG_DM81", 0}, {"20170607_173856_nDn.lt", 1},
        {"20170607_173856_nDn.ps", 2}, {".ps", 2}, {"20170607_173856_nDn.idx", 3}, {"backup", 4},
        {"backups", 0}, {"20170607", 0}, {"search.tdb", 0}, {"", 0}, {"search.ldb.old", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_db_is_keep_name(c.name), c.kept) << c.name;
    // A null name is handled and gives 0, as a name that is not kept does.
    EXPECT_EQ(search_db_is_keep_name(nullptr), 0);
}

// ---- Reclaim ----------------------------------------------------------------------------------

// Five recordings of 1 MiB: the oldest go until more than the need is free (F MB before),
// the first one always; search.ldb keeps the others' records in order.
TEST(SpaceReclaim, DeletesOldestUntilEnoughIsFree)
{
    Board board;
    // need_over_free 0 keeps going only while freed space has not passed the need: after the first
    // deletion free is F+1, more than F, so it stops at one. With +2, F+1 and then F+2 do not pass
    // the need, and F+3 does, so three go. With +100 all five go and the need is still not met.
    const struct {
        int need_over_free;   // the need, in MB above F
        int deleted;          // oldest recordings gone
    } cases[] = {{-2, 1}, {0, 1}, {1, 2}, {2, 3}, {100, 5}};
    // Each case runs in a fresh world of its own, so every case starts from an unmounted /hdda.
    for (const auto& c : cases) {
        EXPECT_EQ(0, world::run({}, [&] {
            // A 16 MiB disk keeps free space small enough to compute in whole MB.
            mount_disk("/hdda", 16);
            std::vector<search_db_record> records;
            for (int i = 0; i < 5; ++i) {
                const std::string name = "20170607/20170607_17000" + std::to_string(i) + "_nDn.ps";
                // 64 bytes short of 1 MiB, so each recording together with its 28-byte .idx still
                // holds less than a MiB of data.
                recording("/hdda/" + name, (1 << 20) - 64);
                // The records are written oldest first, starts 1000 to 1004, which is the order in
                // which the reclaim is expected to delete.
                records.push_back(record(name, 1000 + i, 1060 + i));
            }
            world::write_file("/hdda/search.ldb", bytes_of(records));
            // Free space at half a MB past a whole MB, so that each 1 MiB freed counts one more.
            const std::uint64_t kib = disk_free_kbytes("/hdda");
            // The filler brings free space to a whole MiB plus 512 KiB: with kib = 12000, the
            // remainder is 736, the filler is (736+512)%1024 = 224 KiB plus 4 MiB, and free
            // becomes 12000-224-4096 = 7680 KiB, which is 7.5 MiB.
            world::write_file("/hdda/filler", std::string(((kib % 1024) + 512) % 1024 * 1024 + (4u << 20), 'f'));
            // Rounded down: 7680 >> 10 = 7. Each recording freed later adds about one MiB, so the
            // free count grows by exactly one each time.
            const int free_mb = static_cast<int>(disk_free_kbytes("/hdda") >> 10);
            const int need = free_mb + c.need_over_free;
            CaptureOutput out;
            // The reclaim returns 1 in every case, even the +100 case, where deleting all five
            // recordings still leaves less free than the need.
            EXPECT_EQ(search_db_reclaim_space("/hdda", need), 1);
            const std::string text = out.out();
            // The records expected to remain are the recordings from index c.deleted on, still in
            // their original order.
            std::vector<std::string> left;
            for (int i = c.deleted; i < 5; ++i)
                left.push_back("20170607/20170607_17000" + std::to_string(i) + "_nDn.ps");
            EXPECT_EQ(names_in("/hdda/search.ldb"), left) << "need F + " << c.need_over_free << "\n" << text;
            for (int i = 0; i < 5; ++i) {
                const std::string ps = "/hdda/20170607/20170607_17000" + std::to_string(i) + "_nDn.ps";
                // A deleted recording takes its .idx with it, and a kept recording keeps both
                // files.
                EXPECT_EQ(exists(ps), i >= c.deleted) << ps;
                EXPECT_EQ(exists(ps.substr(0, ps.size() - 3) + ".idx"), i >= c.deleted) << ps;
            }
            // The opening line prints the need and the free space as they were before any
            // deletion.
            EXPECT_NE(text.find("HDD = /hdda, Need Mbyte = " + std::to_string(need) +
                                ", Free Mbyte = " + std::to_string(free_mb) + "\n"),
                      std::string::npos)
                << text;
            // The line for the first deletion follows the .idx unlink and already reports F+1, so
            // the space freed is counted as soon as the pair is gone.
            EXPECT_NE(text.find("Del file = /hdda/20170607/20170607_170000_nDn.idx\n Need Mbyte = " +
                                std::to_string(need) + ", Free Mbyte = " + std::to_string(free_mb + 1) + "\n"),
                      std::string::npos)
                << text;
            // The reclaim deletes files only; a date directory it has emptied stays in place.
            EXPECT_TRUE(exists("/hdda/20170607")) << "date directories stay";
            // The temporary index used during the rewrite must not remain on the disk once the
            // reclaim has finished.
            EXPECT_FALSE(exists("/hdda/search.tdb"));
            return testing::Test::HasFailure() ? 1 : 0;
        })) << c.need_over_free;
    }
}

// How a recording's unlink is made to fail: as the kernel fails it where a disk of this
// machine can be made to (a date directory that turned read-only, an immutable recording, a
// file bound over it, a date directory the program may not write to); a disk's I/O error by
// failing the call itself (none: see the case's error). False where this machine cannot
// (qemu-user passes no file-flags request on).
using ArrangeUnlinkFailure = bool (*)(const std::string& day, const std::string& recording);

// A bind mount cannot be made read-only in the same call that creates it, so the directory is
// first bound onto itself and then remounted with MS_RDONLY.
bool read_only_day(const std::string& day, const std::string&)
{
    return ::mount(day.c_str(), day.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, day.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Reads the file flags, adds FS_IMMUTABLE_FL and writes them back; an unlink of an immutable file
// fails with EPERM.
bool immutable_recording(const std::string&, const std::string& recording)
{
    const int fd = ::open(recording.c_str(), O_RDONLY);
    int flags = 0;
    // The comma operator sets the flag bit before FS_IOC_SETFLAGS runs, and the set runs only
    // after the open and the get have both worked.
    const bool made = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    // Closes the descriptor only when open gave one, whether or not the flag could be set.
    if (fd >= 0)
        ::close(fd);
    return made;
}

// Binding /tmp/bound onto the recording makes its path a mount point, and unlinking a mount point
// fails with EBUSY.
bool file_bound_over(const std::string&, const std::string& recording)
{
    world::write_file("/tmp/bound", "another file");
    return ::mount("/tmp/bound", recording.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// For a program that may not override the date directory's mode (root may).
bool day_not_writable(const std::string& day, const std::string&)
{
    // The chmod must come first, while the process may still change the mode; only after that is
    // the mode override dropped, so the unlink then meets EACCES.
    return ::chmod(day.c_str(), 0555) == 0 && test::drop_mode_override();
}

// A recording whose unlink fails, for any reason but its absence, keeps its record and makes no
// room: the reclaim takes the next oldest and says it failed, the delete-after drops the
// others. Before the index was put in place first, its record went and its space counted; a
// rule that took any error but one (EROFS) for a recording gone lost the others' records.
TEST(SpaceReclaim, ARecordingThatCannotBeDeletedKeepsItsRecord)
{
    Board board;
    // Three recordings, each in a date directory of its own and oldest first; the first one is
    // made undeletable.
    const std::vector<std::string> names {"20170607/20170607_170000_nDn.ps", "20170608/20170608_170000_nDn.ps",
                                          "20170609/20170609_170000_nDn.ps"};
    // Each case names the errno the kernel gives for its arrangement, and the arranged case checks
    // that errno before the operation runs.
    const struct Case {
        const char* what;
        int error;
        ArrangeUnlinkFailure arrange;   // none: the unlink fails with `error` as a disk fails it
    } cases[] = {
        {"a read-only date directory", EROFS, read_only_day},
        {"an immutable recording", EPERM, immutable_recording},
        {"a file bound over the recording", EBUSY, file_bound_over},
        {"a date directory the program may not write to", EACCES, day_not_writable},
        {"a disk's I/O error", EIO, nullptr},
    };
    // The reclaim's need equals the current free MB, so the room of one recording would be enough;
    // the first cannot go, so the second goes and the third stays. The delete-after at 0 takes
    // every record, leaving only the first one's record.
    const struct Operation {
        const char* what;
        int (*run)();
        std::vector<std::string> kept;   // the records left
        std::string gone;                // a recording deleted
    } operations[] = {
        // The first recording's room would have been enough.
        {"reclaim", [] { return search_db_reclaim_space("/hdda", static_cast<int>(disk_free_kbytes("/hdda") >> 10)); },
         {names[0], names[2]}, names[1]},
        {"delete-after", [] { return search_db_delete_after("/hdda", 0, 0, 0, nullptr); }, {names[0]}, names[2]},
    };
    for (const Case& c : cases) {
        // The case with no arrangement fails the call through ptrace; where ptrace is not
        // available, the error must be ENOSYS and the case is skipped.
        if (!c.arrange && !test::ptrace_works) {
            ASSERT_EQ(crash::ptrace_error(), ENOSYS);
            continue;
        }
        for (const Operation& op : operations) {
            // Labels every failure with the operation and the way the unlink was made to fail.
            SCOPED_TRACE(std::string(op.what) + ", " + c.what);
            EXPECT_EQ(0, world::run({}, [&] {
                mount_disk("/hdda", 16);
                std::vector<search_db_record> records;
                for (std::size_t i = 0; i < names.size(); ++i) {
                    recording("/hdda/" + names[i], (1 << 20) - 64);
                    records.push_back(record(names[i], 1000 + static_cast<int>(i), 1060 + static_cast<int>(i)));
                }
                world::write_file("/hdda/search.ldb", bytes_of(records));
                const std::string first = "/hdda/" + names[0];
                if (c.arrange) {
                    // An arrangement that cannot be made is allowed only under qemu-user; the test
                    // then ends early with nothing checked.
                    if (!c.arrange("/hdda/20170607", first)) {
                        EXPECT_TRUE(test::under_qemu) << "cannot be arranged: " << std::strerror(errno);
                        return testing::Test::HasFailure() ? 1 : 0;
                    }
                    // The kernel's own answer, as the operation will meet it.
                    const int fd = ::open("/hdda/20170607", O_RDONLY | O_DIRECTORY);
                    // Checks that the arrangement gives the kernel's own error for the unlink at
                    // the very name the operation will use.
                    EXPECT_EQ(::unlinkat(fd, "20170607_170000_nDn.ps", 0), -1);
                    EXPECT_EQ(errno, c.error);
                    ::close(fd);
                    CaptureOutput out;
                    // Both operations return 0 when a recording cannot be deleted; the reclaim's
                    // usual result would be 1 and the delete-after's a count.
                    EXPECT_EQ(op.run(), 0);
                } else {
                    // The body runs with every unlinkat of the first recording failing with the
                    // case's errno and every other call let through; the body throws when the
                    // operation does not return 0, and the throw shows in the exit status.
                    const crash::FailingRun run = crash::run_failing(
                        [&] {
                            if (op.run() != 0)
                                throw std::runtime_error("no failure value");
                        },
                        [&](const crash::Call& call) { return call.name == "unlinkat" && call.path == first ? c.error : 0; });
                    // A clean exit 0 means the operation returned 0 and nothing threw inside the
                    // body.
                    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
                    // Exactly one call was failed, and it was the unlinkat of the first recording.
                    EXPECT_EQ(run.failed, std::vector<std::string> {"unlinkat " + first});
                }
                EXPECT_EQ(names_in("/hdda/search.ldb"), op.kept);
                // The undeletable recording and its .idx both remain, since a failed unlink keeps
                // the record and its files together.
                EXPECT_TRUE(exists(first));
                EXPECT_TRUE(exists(first.substr(0, first.size() - 3) + ".idx"));
                // The operation still deleted another recording, so one failure did not stop the
                // pass.
                EXPECT_FALSE(exists("/hdda/" + op.gone));
                EXPECT_FALSE(exists("/hdda/search.tdb"));
                return testing::Test::HasFailure() ? 1 : 0;
            }));
        }
    }
}

// Names that lead off the disk delete nothing there, and their records go.
TEST(SpaceReclaim, RefusedNamesAndLinkedDateDirectoryDeleteNothingOutside)
{
    Board board;
    mount_disk("/hdda");
    // Decoy files outside the disk, named as recordings are, which must still hold "decoy" after
    // both operations.
    world::make_dirs("/tmp/outside");
    world::write_file("/tmp/outside/20170607_170000_nDn.ps", "decoy");
    world::write_file("/tmp/outside/20170607_170000_nDn.idx", "decoy");
    // A date directory on the disk that is a symbolic link leading off the disk.
    ASSERT_EQ(::symlink("/tmp/outside", "/hdda/20170608"), 0);
    recording("/hdda/20170609/20170609_170000_nDn.ps", 100);
    // One name climbs out with "..", one goes through the linked directory, one does both, and the
    // last one names a real recording on the disk.
    const std::vector<search_db_record> records {
        record("../tmp/outside/20170607_170000_nDn.ps", 1, 2),
        record("20170608/20170607_170000_nDn.ps", 3, 4),
        record("20170608/../../tmp/outside/20170607_170000_nDn.ps", 5, 6),
        record("20170609/20170609_170000_nDn.ps", 7, 8),
    };
    world::write_file("/hdda/search.ldb", bytes_of(records));
    // The linked directory's record counts, as a recording already gone does; nothing is
    // reached through the link.
    EXPECT_EQ(search_db_delete_after("/hdda", 0, 0, 0, nullptr), 2);
    // Neither decoy was reached, whether by the ".." names or through the link.
    EXPECT_EQ(world::read_file("/tmp/outside/20170607_170000_nDn.ps"), "decoy");
    EXPECT_EQ(world::read_file("/tmp/outside/20170607_170000_nDn.idx"), "decoy");
    EXPECT_FALSE(exists("/hdda/20170609/20170609_170000_nDn.ps"));
    // The refused records are dropped along with the deleted one, so the rewritten index is empty.
    EXPECT_EQ(names_in("/hdda/search.ldb"), std::vector<std::string> {});

    // A directory that is no disk of the recorder: its index is left as it is.
    world::write_file("/tmp/search.ldb", bytes_of(records));
    // /tmp is not a recorder disk: both operations return 0, and its search.ldb stays byte for
    // byte as written.
    EXPECT_EQ(search_db_delete_after("/tmp", 0, 0, 0, nullptr), 0);
    EXPECT_EQ(search_db_reclaim_space("/tmp", 10), 0);
    EXPECT_EQ(world::read_file("/tmp/search.ldb"), bytes_of(records));

    // The index is restored for the reclaim, which must refuse the same names.
    world::write_file("/hdda/search.ldb", bytes_of(records));
    // A need of 1 << 30 MB cannot be met, so the reclaim walks every record and returns 1.
    EXPECT_EQ(search_db_reclaim_space("/hdda", 1 << 30), 1);
    EXPECT_EQ(world::read_file("/tmp/outside/20170607_170000_nDn.ps"), "decoy");
    EXPECT_EQ(names_in("/hdda/search.ldb"), std::vector<std::string> {});
}

// Only a missing search.ldb is made anew; a directory, a link or no descriptor left keeps
// what is there.
TEST(SpaceReclaim, UnopenableIndexIsCreatedOnlyWhenMissing)
{
    Board board;
    using Op = int (*)();
    // Both operations go through the same sequence of index states, each in a fresh world.
    const Op ops[] = {
        [] { return search_db_reclaim_space("/hdda", 10); },
        [] { return search_db_delete_after("/hdda", 0, 0, 0, nullptr); },
    };
    for (Op op : ops) {
        EXPECT_EQ(0, world::run({}, [&] {
            mount_disk("/hdda");
            // With no search.ldb on the disk, the operation returns 0 and leaves an empty
            // search.ldb behind.
            EXPECT_EQ(op(), 0);
            EXPECT_EQ(world::read_file("/hdda/search.ldb"), "");

            ::unlink("/hdda/search.ldb");
            // A directory at the index name is neither replaced nor removed.
            world::make_dirs("/hdda/search.ldb");
            EXPECT_EQ(op(), 0);
            struct stat st {};
            EXPECT_TRUE(::lstat("/hdda/search.ldb", &st) == 0 && S_ISDIR(st.st_mode));
            ::rmdir("/hdda/search.ldb");

            const std::string held = bytes_of({record("20170607/20170607_170000_nDn.ps", 1, 2)});
            world::write_file("/tmp/elsewhere.ldb", held);
            // A link at the index name stays a link, and the file it points to keeps its record.
            EXPECT_EQ(::symlink("/tmp/elsewhere.ldb", "/hdda/search.ldb"), 0);
            EXPECT_EQ(op(), 0);
            EXPECT_TRUE(::lstat("/hdda/search.ldb", &st) == 0 && S_ISLNK(st.st_mode));
            EXPECT_EQ(world::read_file("/tmp/elsewhere.ldb"), held);
            ::unlink("/hdda/search.ldb");

            world::write_file("/hdda/search.ldb", held);
            // The child opens /dev/null until no descriptor is left, so the operation cannot open
            // search.ldb; the file must come out unchanged.
            const auto child = test::run_child([&] {
                std::vector<int> taken;
                for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
                    taken.push_back(fd);
                return op();
            });
            // The child's status is 0, and search.ldb still holds the record it held before.
            EXPECT_EQ(child.status, 0);
            EXPECT_EQ(world::read_file("/hdda/search.ldb"), held);
            return testing::Test::HasFailure() ? 1 : 0;
        }));
    }
}

// A disk too full for search.tdb keeps search.ldb as it was.
TEST(SpaceReclaim, DiskThatFillsDuringRewriteKeepsOldIndex)
{
    Board board;
    // A 1 MiB disk, so that the index takes a large part of it.
    mount_disk("/hdda", 1);
    std::vector<search_db_record> records;
    // 6000 records named from "..._171000_nDn.ps" to "..._176999_nDn.ps", with ends from 20 to
    // 6019.
    for (int i = 0; i < 6000; ++i)
        records.push_back(record("20170607/20170607_17" + std::to_string(1000 + i) + "_nDn.ps", 10 + i, 20 + i));
    const std::string held = bytes_of(records);
    world::write_file("/hdda/search.ldb", held);
    // No record ends at or after 1 << 30, so nothing is deleted; the result is 0 and the index
    // stays byte for byte the same.
    EXPECT_EQ(search_db_delete_after("/hdda", 1 << 30, 0, 0, nullptr), 0);
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), held);
    // A need below nothing: the first recording goes, every other record is copied.
    EXPECT_EQ(search_db_reclaim_space("/hdda", -1), 0);
    // The size is unchanged; the deleted record's bytes were replaced by a copy of every other
    // record.
    EXPECT_EQ(world::read_file("/hdda/search.ldb").size(), held.size());
    EXPECT_FALSE(exists("/hdda/search.tdb"));
}

// A disk with no room left for the new search.ldb: its oldest recording goes first, then the
// index is rewritten without it.
TEST(SpaceReclaim, ADiskWithNoRoomForTheIndexGivesUpItsOldestRecordingFirst)
{
    Board board;
    // A 64 KiB disk, small enough that filling it is quick.
    test::mount_small_disk("/hdda");
    const std::vector<std::string> names {"20170607/20170607_170000_nDn.ps", "20170607/20170607_180000_nDn.ps"};
    std::vector<search_db_record> records;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two recordings of 16 KiB each, which fit on the small disk before it is filled.
        recording("/hdda/" + names[i], 16 * 1024);
        records.push_back(record(names[i], 1000 + static_cast<int>(i), 1060 + static_cast<int>(i)));
    }
    world::write_file("/hdda/search.ldb", bytes_of(records));
    // After this, no write on the disk can succeed until something is deleted.
    test::fill_disk("/hdda");
    test::CaptureOutput out;
    // The reclaim still returns 1: it deletes the oldest recording to make room and then rewrites
    // the index.
    EXPECT_EQ(search_db_reclaim_space("/hdda", -1), 1) << out.out();
    // The printed text shows that the first attempt to write the index ran out of space.
    EXPECT_NE(out.out().find("No space left on device"), std::string::npos) << "the first rewrite had no room";
    EXPECT_EQ(names_in("/hdda/search.ldb"), std::vector<std::string> {names[1]});
    EXPECT_FALSE(exists("/hdda/" + names[0]));
    EXPECT_TRUE(exists("/hdda/" + names[1]));
    EXPECT_FALSE(exists("/hdda/search.tdb"));
    // Unmounts the small disk at the end and asserts that the unmount succeeds.
    ASSERT_EQ(::umount("/hdda"), 0);
}

// ---- Delete-after -----------------------------------------------------------------------------

TEST(DeleteAfter, EndsAtOrAfterGoWithTheirDirectories)
{
    Board board;
    mount_disk("/hdda");
    recording("/hdda/20170607/a_nDn.ps", 10);
    recording("/hdda/20170607/b_nDn.ps", 10);
    recording("/hdda/20170608/c_nDn.ps", 10);
    recording("/hdda/20170608/d_nDn.ps", 10);
    recording("/hdda/20170609/e_nDn.ps", 10);
    // An .idx left without its .ps, so that 20170609 is not empty once e_nDn.ps has gone.
    world::write_file("/hdda/20170609/left.idx", "x");   // an .idx whose .ps is gone
    // Ends at 199, 299, 399, 499 and 599; with the cut at 299, every record but a's goes.
    const std::vector<search_db_record> records {
        record("20170607/a_nDn.ps", 100, 199), record("20170607/b_nDn.ps", 200, 299),
        record("20170608/c_nDn.ps", 300, 399), record("20170608/d_nDn.ps", 400, 499),
        record("20170609/e_nDn.ps", 500, 599),
    };
    world::write_file("/hdda/search.ldb", bytes_of(records));
    // Static, because a lambda without captures is needed for the callback, and only such a lambda
    // converts to a function pointer.
    static std::vector<std::pair<int, int>> calls;
    calls.clear();
    CaptureOutput out;
    // Four recordings end at or after 299. The callback is called five times, once for each record
    // including the one kept; its first argument stays 7 and its second counts up from 40.
    const int deleted = search_db_delete_after("/hdda", 299, 7, 40, [](int a, int done) { calls.emplace_back(a, done); });
    const std::string text = out.out();
    EXPECT_EQ(deleted, 4);
    EXPECT_EQ(names_in("/hdda/search.ldb"), std::vector<std::string> {"20170607/a_nDn.ps"});
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>> {{7, 40}, {7, 41}, {7, 42}, {7, 43}, {7, 44}}));
    EXPECT_TRUE(exists("/hdda/20170607/a_nDn.ps"));
    EXPECT_FALSE(exists("/hdda/20170607/b_nDn.ps"));
    EXPECT_FALSE(exists("/hdda/20170607/b_nDn.idx"));
    // The .ps is deleted before its .idx, and each deletion prints its own DEL line.
    EXPECT_NE(text.find("DEL /hdda/20170607/b_nDn.ps\nDEL /hdda/20170607/b_nDn.idx\n"), std::string::npos) << text;
#if DVR_BOARD_NEWER
    // The newer build removes a date directory once the last of its recordings has gone.
    EXPECT_FALSE(exists("/hdda/20170608"));
    // 20170609 is still printed as removed, yet it stays, because left.idx is still inside it.
    EXPECT_TRUE(exists("/hdda/20170609/left.idx")) << "a directory with other files stays";
    // 20170607 still holds a_nDn.ps, so no removal of it is tried.
    EXPECT_EQ(text.find("REMOVE DIR = /hdda/20170607"), std::string::npos) << text;
    // The removal of 20170608 follows its last record, d; after c nothing is tried, because d was
    // still there.
    EXPECT_NE(text.find("DEL /hdda/20170608/d_nDn.idx\nREMOVE DIR = /hdda/20170608\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("DEL /hdda/20170608/c_nDn.idx\nREMOVE DIR"), std::string::npos) << text;
    EXPECT_NE(text.find("REMOVE DIR = /hdda/20170609\n"), std::string::npos) << text;
#else
    // The older build leaves every date directory and prints no removal line.
    EXPECT_TRUE(exists("/hdda/20170608"));
    EXPECT_EQ(text.find("REMOVE DIR"), std::string::npos) << text;
#endif
}

// ---- Merge ------------------------------------------------------------------------------------

TEST(MergeLocalDbs, OrdersByWholeNameThenLowerDisk)
{
    Board board;
    mount_disk("/hdda");
    mount_disk("/hddb");
    // Both disks hold a record named 20170607_120000: hdda's with start 5, hddb's with start 7.
    world::write_file("/hdda/search.ldb", bytes_of({record("20170607/20170607_100000_nDn.ps", 1, 2),
                                                    record("20170607/20170607_120000_nDn.ps", 5, 6),
                                                    record("20170608/20170608_090000_nDn.ps", 9, 10)}));
    world::write_file("/hddb/search.ldb", bytes_of({record("20170607/20170607_110000_nDn.ps", 3, 4),
                                                    record("20170607/20170607_120000_nDn.ps", 7, 8),
                                                    record("20170609/20170609_000000_nDn.ps", 11, 12)}));
    // Static for the same reason as in the delete-after test: the callback lambda cannot capture
    // anything.
    static std::vector<std::pair<int, int>> calls;
    calls.clear();
    CaptureOutput out;
    // The callback receives the total and the count done so far; the merge returns the number of
    // records it wrote, here 6.
    EXPECT_EQ(search_db_merge_local_dbs([](int total, int done) { calls.emplace_back(total, done); }), 6);
    EXPECT_NE(out.out().find("Start merging ..."), std::string::npos);
    // Master names carry the disk's path as a prefix, and the order is by local name, with the
    // lower disk first when names are equal.
    EXPECT_EQ(names_in("/hdda/search.ndb"),
              (std::vector<std::string> {"/hdda/20170607/20170607_100000_nDn.ps", "/hddb/20170607/20170607_110000_nDn.ps",
                                         "/hdda/20170607/20170607_120000_nDn.ps", "/hddb/20170607/20170607_120000_nDn.ps",
                                         "/hdda/20170608/20170608_090000_nDn.ps", "/hddb/20170609/20170609_000000_nDn.ps"}));
    const std::string master = world::read_file("/hdda/search.ndb");
    ASSERT_EQ(master.size(), 6u * SEARCH_DB_RECORD_SIZE);
    // The third master record holds start 5, hdda's, which confirms the lower disk comes first
    // between the two equal names.
    EXPECT_EQ(rec_get_u32(reinterpret_cast<const unsigned char*>(master.data()) + 2 * SEARCH_DB_RECORD_SIZE +
                          SEARCH_DB_RECORD_OFF_start),
              5u);
    EXPECT_EQ(calls.size(), 6u);
    // The final call reports all six of six records done.
    EXPECT_EQ(calls.back(), std::make_pair(6, 6));
    // Only the local index and the new master remain on /hdda, so no temporary file from the merge
    // is left.
    EXPECT_EQ(sorted_dir("/hdda"), (std::vector<std::string> {"search.ldb", "search.ndb"}));

    // A mounted disk without its local index ends the process; the old master stays.
    ::unlink("/hddb/search.ldb");
    // The merge is run in a child process, because a mounted disk without search.ldb ends the
    // process with status 1.
    const auto child = test::run_in_child([] { search_db_merge_local_dbs(nullptr); });
    EXPECT_EQ(child.status, 1);
    EXPECT_NE(child.out.find("Cannot open /hddb/search.ldb"), std::string::npos) << child.out;
    // The master written by the earlier merge is left byte for byte as it was.
    EXPECT_EQ(world::read_file("/hdda/search.ndb"), master);
}

// Names that share long beginnings, end at every place the master leaves them, hold bytes above
// 0x7F or begin other names: the merge orders them as strcmp does (bytes unsigned, a name before
// the longer ones that begin with it), the lower disk first on equal names. Enough of them to
// fill the merge's blocks more than once. Every byte of a record but its name field comes
// through, and that field holds the master's name and zeros after it, whatever a local record
// held after its name's end.
TEST(MergeLocalDbs, OrdersNamesByEveryByteAndKeepsTheOtherBytes)
{
    Board board;
    // Three disks, so that equal names can be ordered across more than two of them.
    const std::vector<std::string> disks {"/hdda", "/hddb", "/hddc"};
    for (const std::string& d : disks)
        mount_disk(d.c_str());
    // At most 36 characters: "/hddX/" takes the rest of the master's 42.
    const std::string stem = "20170607/20170607_120000_nDn.ps-abcd";
    std::vector<std::string> names;
    // Every prefix of the stem, from 1 to 36 characters, with each of its positions replaced in
    // turn by each of five bytes: 5 × (1 + … + 36) = 3330 names before duplicates are removed.
    for (std::size_t length = 1; length <= stem.size(); ++length)
        for (std::size_t at = 0; at < length; ++at)
            for (const unsigned char c : {'\x01', '0', 'z', '\x80', '\xff'}) {
                std::string name = stem.substr(0, length);
                name[at] = static_cast<char>(c);
                names.push_back(name);
            }
    // Duplicates arise where a position already holds the byte put there: in "20170", positions 1
    // and 4 both hold '0', so two of the replacements give the same name.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // More than 3000 distinct names remain, enough to fill the merge's blocks more than once.
    ASSERT_GT(names.size(), 3000u);

    struct Entry {
        std::string name;
        std::size_t disk;
        search_db_record record;
    };
    std::vector<Entry> entries;
    std::vector<std::vector<search_db_record>> locals(disks.size());
    // Name i goes to disk i % 3, and every seventh name goes to disk (i + 1) % 3 as well.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Every seventh name on a second disk too.
        for (std::size_t d : {i % disks.size(), (i + 1) % disks.size()}) {
            // The second disk is skipped except when i % 7 is 0.
            if (d != i % disks.size() && i % 7 != 0)
                continue;
            // Start i and end d act here as tags that let each record be told apart; they are not
            // used as times.
            search_db_record r = test::index_record(names[i], static_cast<std::int32_t>(i), static_cast<std::int32_t>(d));
            unsigned char* field = r.bytes + SEARCH_DB_RECORD_OFF_name;
            // Behind the name's end: bytes that a merge reading past it would order by,
            // the higher disk first.
            for (std::size_t b = names[i].size() + 1; b < SEARCH_DB_RECORD_LEN_name; ++b)
                field[b] = static_cast<unsigned char>(0xFF - d);
            // The bytes from the reserved field to the end of the record are filled from i and the
            // byte's offset, so any byte the merge lost or moved would show in the comparison.
            for (std::size_t b = SEARCH_DB_RECORD_OFF_reserved_102; b < SEARCH_DB_RECORD_SIZE; ++b)
                r.bytes[b] = static_cast<unsigned char>(i + b);
            locals[d].push_back(r);
            entries.push_back({names[i], d, r});
        }
    }
    for (std::size_t d = 0; d < disks.size(); ++d)
        world::write_file(disks[d] + "/search.ldb", bytes_of(locals[d]));
    // strcmp compares bytes as unsigned char and puts a name before the longer names that begin
    // with it; no name contains a zero byte, so c_str covers the whole name.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) != 0 ? std::strcmp(a.name.c_str(), b.name.c_str()) < 0
                                                                 : a.disk < b.disk;
    });
    std::string expected;
    for (Entry& e : entries) {
        const std::string name = disks[e.disk] + "/" + e.name;
        unsigned char* field = e.record.bytes + SEARCH_DB_RECORD_OFF_name;
        // The name field is zeroed first, so the expected master field is the disk path plus the
        // name followed by zeros, whatever the local record held there.
        std::memset(field, 0, SEARCH_DB_RECORD_LEN_name);
        std::memcpy(field, name.data(), name.size());
        expected.append(reinterpret_cast<const char*>(e.record.bytes), SEARCH_DB_RECORD_SIZE);
    }

    CaptureOutput out;
    EXPECT_EQ(search_db_merge_local_dbs(nullptr), static_cast<int>(entries.size()));
    const std::string master = world::read_file("/hdda/search.ndb");
    ASSERT_EQ(master.size(), expected.size());
    // Compared record by record, so that a failure names the first record that differs.
    for (std::size_t at = 0; at < master.size(); at += SEARCH_DB_RECORD_SIZE)
        ASSERT_EQ(master.substr(at, SEARCH_DB_RECORD_SIZE), expected.substr(at, SEARCH_DB_RECORD_SIZE))
            << "record " << at / SEARCH_DB_RECORD_SIZE << " of " << entries.size();
}

// ---- Search maps --------------------------------------------------------------------------------

// The master of `records` at /hdda/search.ndb.
void master_of(const std::vector<search_db_record>& records)
{
    world::write_file("/hdda/search.ndb", bytes_of(records));
}

std::int32_t start_of(const search_db_record& r)
{
    return static_cast<std::int32_t>(rec_get_u32(r.bytes + SEARCH_DB_RECORD_OFF_start));
}

// The month map built minute by minute with localtime_r: every minute a recording covers on
// its start day, the cameras of minute m from the record's entry m % 10.
std::unique_ptr<search_db_month_map> expected_map(const std::vector<search_db_record>& records, int year, int month,
                                                  int& count)
{
    auto map = std::make_unique<search_db_month_map>();
    std::memset(map->bytes, 0, sizeof map->bytes);
    // Year at offset 0 and month at offset 4, as db_search reads them from the map it is given.
    rec_set_u32(map->bytes, static_cast<std::uint32_t>(year));
    rec_set_u32(map->bytes + 4, static_cast<std::uint32_t>(month));
    count = 0;
    for (const auto& r : records) {
        const time_t s = start_of(r);
        const time_t e = static_cast<std::int32_t>(rec_get_u32(r.bytes + SEARCH_DB_RECORD_OFF_end));
        std::tm st {};
        ::localtime_r(&s, &st);
        // Only records whose local start falls in the month are counted; a recording that starts
        // in the month before is left out.
        if (st.tm_year + 1900 != year || st.tm_mon + 1 != month)
            continue;
        ++count;
        const int day = st.tm_mday - 1;
        map->bytes[SEARCH_DB_MONTH_MAP_OFF_map_day + day] = 1;
        // The day and hour maps mark only the start's day and the start's hour.
        map->bytes[SEARCH_DB_MONTH_MAP_OFF_map_hour + day * 24 + st.tm_hour] = 1;
        // Walks from the start's minute through the end's minute, end included: a recording from
        // 10:55 to 11:00 marks 10:55 through 11:00.
        for (time_t t = s - st.tm_sec; t <= e; t += 60) {
            std::tm mt {};
            ::localtime_r(&t, &mt);
            // Stops at local midnight, so minutes after the start day are not marked even where
            // the recording still covers them.
            if (mt.tm_mday != st.tm_mday)
                break;
            // Minute index within the month: day × 1440 + hour × 60 + minute; the 31st at 09:00
            // gives 30 × 1440 + 540.
            const int i = day * 1440 + mt.tm_hour * 60 + mt.tm_min;
            map->bytes[SEARCH_DB_MONTH_MAP_OFF_map_minute + i] = 1;
            unsigned char* mask = map->bytes + SEARCH_DB_MONTH_MAP_OFF_map_channel_mask + 2 * i;
            // The minute's camera mask is ORed with entry m % 10 of the record, so overlapping
            // records add their cameras together.
            rec_set_u16(mask, static_cast<std::uint16_t>(
                                  rec_get_u16(mask) |
                                  rec_get_u16(r.bytes + SEARCH_DB_RECORD_OFF_minute_masks + 2 * (mt.tm_min % 10))));
        }
    }
    return map;
}

// Recordings of 7 minutes every 23 minutes (start at second 17) over [from, to), none across
// a change of offset or midnight.
std::vector<search_db_record> recordings_between(time_t from, time_t to)
{
    std::vector<search_db_record> out;
    int n = 0;
    // A recording starts every 23 minutes, at second 17 past the minute, and each lasts seven
    // minutes.
    for (time_t t = from + 17; t < to; t += 23 * 60) {
        const time_t e = t + 7 * 60;
        std::tm a {}, b {};
        ::localtime_r(&t, &a);
        ::localtime_r(&e, &b);
        // A recording whose offset or local day changes between start and end is skipped, so the
        // minute-by-minute map never needs to split one.
        if (a.tm_gmtoff != b.tm_gmtoff || a.tm_mday != b.tm_mday)
            continue;
        // n & 0xFF gives each recording's masks a different base, so a camera mask taken from the
        // wrong record would show.
        out.push_back(record("20000101/x.ps", static_cast<std::int32_t>(t), static_cast<std::int32_t>(e),
                             static_cast<std::uint16_t>(++n & 0xFF)));
    }
    return out;
}

// timegm does not read TZ, so these times are fixed whatever the Board's zone is.
time_t utc(int year, int month, int day)
{
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    return ::timegm(&tm);
}

TEST(SearchMaps, MonthMapsMatchMinuteByMinuteMapsInBothHemispheres)
{
    // March and October in Paris, April and October in Sydney and November in New York hold
    // changes of offset; June has none; January and December are the master's first and last
    // months.
    const struct {
        const char* zone;
        int year, month;
    } cases[] = {
        {"Europe/Paris", 2021, 3},  {"Europe/Paris", 2021, 10}, {"Europe/Paris", 2021, 6},
        {"Australia/Sydney", 2021, 4}, {"Australia/Sydney", 2021, 10}, {"America/New_York", 2021, 11},
        {"Europe/Paris", 2021, 1},  {"Europe/Paris", 2021, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(0, world::run({}, [&] {
            Board board(c.zone);
            mount_disk("/hdda");
            // The master runs from January to December 2021: the first and last month too.
            const auto records = recordings_between(utc(2021, 1, 1) + 6 * 3600, utc(2021, 12, 31) + 12 * 3600);
            master_of(records);
            int count = 0;
            const auto want = expected_map(records, c.year, c.month, count);
            auto got = std::make_unique<search_db_month_map>();
            // Every byte after the year and month is preset to 0xEE, so db_search must write every
            // byte of the map for the comparison to pass.
            std::memset(got->bytes, 0xEE, sizeof got->bytes);
            rec_set_u32(got->bytes, static_cast<std::uint32_t>(c.year));
            rec_set_u32(got->bytes + 4, static_cast<std::uint32_t>(c.month));
            CaptureOutput quiet;
            // db_search returns the number of records that start in the month, the same number
            // expected_map counts.
            EXPECT_EQ(db_search(got.get()), count) << c.zone << " " << c.month;
            // At one recording every 23 minutes, a month holds close to 1900 recordings, so more
            // than 1000 shows the month was filled.
            EXPECT_GT(count, 1000);
            for (std::size_t i = 0; i < sizeof got->bytes; ++i)
                if (got->bytes[i] != want->bytes[i]) {
                    ADD_FAILURE() << c.zone << " " << c.year << "-" << c.month << ": first difference at byte " << i;
                    break;
                }
            // The months outside: nothing.
            rec_set_u32(got->bytes, 2020);
            rec_set_u32(got->bytes + 4, 12);
            EXPECT_EQ(db_search(got.get()), 0);
            rec_set_u32(got->bytes, 2022);
            rec_set_u32(got->bytes + 4, 1);
            EXPECT_EQ(db_search(got.get()), 0);
            // The last search, for January 2022, has cleared the whole map after the year and
            // month, including everything the month before had set.
            EXPECT_TRUE(std::all_of(got->bytes + 8, got->bytes + sizeof got->bytes, [](unsigned char b) { return b == 0; }));
            return testing::Test::HasFailure() ? 1 : 0;
        }));
    }
}

TEST(SearchMaps, MinuteRulesAndNewYearMaster)
{
    Board board("UTC0");
    mount_disk("/hdda");
    // Midnight UTC on 30 December 2021; the zone is UTC0, so local days match UTC days.
    const time_t dec = utc(2021, 12, 30);
    // a runs 10:55–11:00 on the 30th, b 23:55–00:00, c 08:30–10:05 on the 31st, and d lies in
    // 2022, so only three records fall in December.
    const std::vector<search_db_record> records {
        record("a", static_cast<std::int32_t>(dec + 10 * 3600 + 55 * 60), static_cast<std::int32_t>(dec + 11 * 3600)),
        record("b", static_cast<std::int32_t>(dec + 23 * 3600 + 55 * 60), static_cast<std::int32_t>(dec + 24 * 3600)),
        record("c", static_cast<std::int32_t>(dec + 86400 + 8 * 3600 + 30 * 60),
               static_cast<std::int32_t>(dec + 86400 + 10 * 3600 + 5 * 60)),
        record("d", static_cast<std::int32_t>(utc(2022, 1, 2) + 3600), static_cast<std::int32_t>(utc(2022, 1, 2) + 3700)),
    };
    master_of(records);
    auto map = std::make_unique<search_db_month_map>();
    rec_set_u32(map->bytes, 2021);
    rec_set_u32(map->bytes + 4, 12);
    CaptureOutput quiet;
    EXPECT_EQ(db_search(map.get()), 3);
    const auto minute = [&](int day, int h, int m) {
        return map->bytes[SEARCH_DB_MONTH_MAP_OFF_map_minute + (day - 1) * 1440 + h * 60 + m];
    };
    const auto hour = [&](int day, int h) { return map->bytes[SEARCH_DB_MONTH_MAP_OFF_map_hour + (day - 1) * 24 + h]; };
    EXPECT_EQ(minute(30, 10, 54), 0);
    EXPECT_EQ(minute(30, 10, 55), 1);
    EXPECT_EQ(minute(30, 10, 59), 1);
    EXPECT_EQ(minute(30, 11, 0), 1);
    EXPECT_EQ(minute(30, 11, 1), 0);
    // Only the start's hour is marked, so 11 stays clear even though the minute 11:00 is marked.
    EXPECT_EQ(hour(30, 10), 1);
    EXPECT_EQ(hour(30, 11), 0);
    EXPECT_EQ(minute(30, 23, 59), 1);
    // b ends exactly at midnight, and the next day's first minute is not marked.
    EXPECT_EQ(minute(31, 0, 0), 0);
    EXPECT_EQ(minute(31, 9, 0), 1) << "a whole hour between start and end";
    EXPECT_EQ(minute(31, 9, 59), 1);
    EXPECT_EQ(minute(31, 10, 5), 1);
    EXPECT_EQ(minute(31, 10, 6), 0);
    // At 10:57 the camera mask comes from record a's entry 57 % 10 = 7.
    EXPECT_EQ(rec_get_u16(map->bytes + SEARCH_DB_MONTH_MAP_OFF_map_channel_mask + 2 * ((30 - 1) * 1440 + 10 * 60 + 57)),
              rec_get_u16(records[0].bytes + SEARCH_DB_RECORD_OFF_minute_masks + 2 * 7));

    unsigned char hours[24];
    // The hours are preset to 9, so both a value written and a value left alone can be seen.
    std::memset(hours, 9, sizeof hours);
    // The day search marks only the hours in which recordings start: c starts at 8, and its hours
    // 9 and 10 stay 0.
    EXPECT_EQ(search_db_day_search(2021, 12, 31, hours), 0);
    unsigned char want[24] = {};
    want[8] = 1;
    EXPECT_EQ(std::memcmp(hours, want, sizeof want), 0);
    // d, which starts at 01:00 on 2 January 2022, is found in the same master, which runs past the
    // new year.
    EXPECT_EQ(search_db_day_search(2022, 1, 2, hours), 0);
    std::memset(want, 0, sizeof want);
    want[1] = 1;
    EXPECT_EQ(std::memcmp(hours, want, sizeof want), 0);
    // With the time on the 30th, the day after gives -1 and the day before gives -2.
    EXPECT_EQ(h_record_hour_of_day(2021, 12, 31, dec), -1);
    EXPECT_EQ(h_record_hour_of_day(2021, 12, 29, dec), -2);

    ::unlink("/hdda/search.ndb");
    std::memset(hours, 9, sizeof hours);
    // Without a master, the day search still returns 0 and leaves the hours as they were, while
    // the month search returns -1.
    EXPECT_EQ(search_db_day_search(2021, 12, 31, hours), 0);
    EXPECT_EQ(hours[0], 9) << "left as it was";
    EXPECT_EQ(db_search(map.get()), -1);
}

// A read of the master that fails anywhere in the period's reading gives no map built from
// part of it: the month search fails with its map cleared, the day search leaves the hours as
// they were. Every read of the master from the n-th on fails, for each n of an unfailed run.
TEST(SearchMaps, AReadThatFailsPartWayGivesNoMap)
{
    // Failing the reads needs ptrace; where it is not available, the error must be ENOSYS and the
    // test is skipped.
    if (!test::ptrace_works) {
        ASSERT_EQ(crash::ptrace_error(), ENOSYS);
        GTEST_SKIP() << "qemu-user does not pass ptrace on";
    }
    Board board("UTC0");
    mount_disk("/hdda");
    // January every two minutes: the month search reads it in three pieces.
    std::vector<search_db_record> records;
    // One recording every two minutes through January: 31 × 720 = 22320 records, each with mask
    // base 1.
    for (time_t t = utc(2021, 1, 1); t < utc(2021, 2, 1); t += 120)
        records.push_back(record("20210101/x.ps", static_cast<std::int32_t>(t), static_cast<std::int32_t>(t + 60), 1));
    master_of(records);
    // The operation runs in a separate process, whose exit status is checked, so its result comes
    // back through this file.
    const char* answer = "/tmp/answer";
    const auto month = [&] {
        auto map = std::make_unique<search_db_month_map>();
        std::memset(map->bytes, 0xEE, sizeof map->bytes);
        rec_set_u32(map->bytes, 2021);
        rec_set_u32(map->bytes + 4, 1);
        CaptureOutput quiet;
        const int found = db_search(map.get());
        // The file holds the count, a space and then the raw map bytes, which can contain spaces
        // and zeros; that is why the readers split at the first space only.
        world::write_file(answer, std::to_string(found) + " " +
                                      std::string(reinterpret_cast<const char*>(map->bytes), sizeof map->bytes));
    };
    const auto day = [&] {
        unsigned char hours[24];
        std::memset(hours, 9, sizeof hours);
        CaptureOutput quiet;
        const int result = search_db_day_search(2021, 1, 15, hours);
        world::write_file(answer, std::to_string(result) + " " + std::string(reinterpret_cast<const char*>(hours), 24));
    };
    const auto is_master_read = [](const crash::Call& call) {
        // A read counts only when its descriptor's path is the master's.
        return call.name == "read" && call.fd_path == "/hdda/search.ndb";
    };
    // Runs `operation` with the master's reads from the `from`-th on failing (0: none); the
    // reads it made.
    const auto run = [&](const std::function<void()>& operation, int from) {
        ::unlink(answer);
        int reads = 0;
        const crash::FailingRun r = crash::run_failing(operation, [&](const crash::Call& call) {
            // A read is counted only when it is the master's, so the count stays correct when from
            // is 0; from that read on, every read of the master fails with EIO.
            return is_master_read(call) && ++reads >= from && from > 0 ? EIO : 0;
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        return reads;
    };

    const int month_reads = run(month, 0);
    std::string map = world::read_file(answer);
    // Every record starts in January in UTC, so an unfailed search counts them all.
    EXPECT_EQ(map.substr(0, map.find(' ')), std::to_string(records.size()));
    EXPECT_GE(month_reads, 3);
    // A failure is started at each read position that an unfailed run reaches, from the first to
    // the last.
    for (int from = 1; from <= month_reads; ++from) {
        run(month, from);
        map = world::read_file(answer);
        const std::size_t at = map.find(' ') + 1;
        EXPECT_EQ(map.substr(0, at), "-1 ") << "the master's reads failing from read " << from;
        // The map's first eight bytes must equal this fixed value whichever read failed.
        EXPECT_EQ(map.substr(at, 8), std::string("\xE5\x07\0\0\x01\0\0\0", 8)) << from;
        // Everything after those bytes is zero, so neither the 0xEE fill nor a map built from part
        // of the master is left.
        EXPECT_EQ(map.find_first_not_of('\0', at + 8), std::string::npos) << "the master's reads failing from read " << from;
    }

    const int day_reads = run(day, 0);
    // A recording starts every two minutes, so all 24 hours of the 15th are marked, and the result
    // is 0.
    EXPECT_EQ(world::read_file(answer), "0 " + std::string(24, '\x01'));
    EXPECT_GE(day_reads, 3);
    for (int from = 1; from <= day_reads; ++from) {
        run(day, from);
        // Whichever read fails, the result is still 0 and the hours keep their preset 9s.
        EXPECT_EQ(world::read_file(answer), "0 " + std::string(24, '\x09')) << "the master's reads failing from read " << from;
    }
}

// ---- Event export -------------------------------------------------------------------------------
#if DVR_BOARD_NEWER

struct ExportWorld {
    std::vector<recgen::Manifest> files;
    std::vector<search_db_record> master;
};

// Recordings of 60 s from 1,500,000,000 (2017-07-14 02:40:00 UTC) on /hdda, their master,
// and the output disk /usba.
ExportWorld export_world(recgen::Plan plan, int output_mib = 0)
{
    test::install_zone_helper();   // the output files' times
    mount_disk("/hdda");
    mount_disk("/usba", output_mib);
    ExportWorld w;
    w.files = recgen::generate(plan);
    // Each record ends one second before the next file starts, so the master's records abut with
    // no gap between them.
    for (const auto& m : w.files)
        w.master.push_back(record("/hdda/" + m.local_name, static_cast<std::int32_t>(m.start),
                                  static_cast<std::int32_t>(m.next_start - 1)));
    master_of(w.master);
    return w;
}

recgen::Plan small_plan()
{
    recgen::Plan p;
    p.file_count = 3;
    p.video_mask = 0x6;
    p.audio_mask = 0x2;
    p.frame_rate = 5;
    p.i_interval = 5;
    p.audio_rate = 2;
    p.i_size = 3000;
    p.p_size = 500;
    p.audio_size = 200;
    return p;
}

struct Wanted {
    std::uint32_t time;
    unsigned channel;
    bool video;
    std::uint32_t size;
    bool operator==(const Wanted&) const = default;
};

// What the export must copy, by its rules, from the frames a walk meets in each file.
struct Expected {
    std::vector<std::vector<Wanted>> files;
    // 1 is the result the export returns in every case of the table.
    int result = 1;
};

Expected simulate(const ExportWorld& w, std::size_t first, time_t event, std::uint32_t pre, std::uint32_t post,
                  int mark_a, int mark_b, std::uint32_t vmask, std::uint32_t amask)
{
    Expected x;
    // Video frames before event − pre are not copied.
    const std::uint32_t t0 = static_cast<std::uint32_t>(event - pre);
    // An end of 0 means no end is set yet; a mark resets it to 0.
    std::uint32_t end = 0;
    for (std::size_t k = first; k < w.files.size(); ++k) {
        x.files.emplace_back();
        bool video_written = false;
        for (const auto& f : w.files[k].frames) {
            // A frame that runs past the file's size ends only this file; the walk goes on in the
            // next one.
            if (static_cast<std::uint64_t>(f.offset) + f.size > w.files[k].size)
                break;   // cut short: not copied
            bool wanted = false;
            if (f.video) {
                bool active = false;
                // With mark A on, a frame with bit 0x10 keeps the export going by clearing any end
                // already set.
                if (mark_a == 1 && (f.marks & 0x10) != 0) {
                    active = true;
                    end = 0;
                } else if (mark_b == 1) {
                    active = (f.marks & 0x20) != 0;
                    if (active)
                        end = 0;
                }
                // The first unmarked video frame after the event sets the end: a frame at event +
                // 1 with post 20 gives event + 21.
                if (f.time > static_cast<std::uint32_t>(event) && end == 0 && !active)
                    end = f.time + post;
                // The first video frame past the end stops the whole export, the later files
                // included.
                if (end > 0 && f.time > end)
                    return x;
                wanted = (vmask >> f.channel & 1) != 0 && f.time >= t0;
            } else {
                // Audio is copied only after a video frame of the same file has been copied, and
                // only for the channels in amask.
                wanted = (amask >> f.channel & 1) != 0 && video_written;
            }
            if (wanted) {
                x.files.back().push_back({f.time, f.channel, f.video, f.size});
                video_written = video_written || f.video;
            }
        }
    }
    return x;
}

// The frames of an output file, checking that the previous sizes are chained from 0.
std::vector<Wanted> frames_of(const std::string& path, const std::string& source)
{
    std::vector<Wanted> out;
    const std::string bytes = world::read_file(path);
    EXPECT_GE(bytes.size(), static_cast<std::size_t>(PS_FRAME_DATA_START)) << path;
    // An output file's bytes up to PS_FRAME_DATA_START must equal the source's.
    EXPECT_EQ(bytes.substr(0, PS_FRAME_DATA_START), world::read_file(source).substr(0, PS_FRAME_DATA_START)) << path;
    recording::FrameReader walk(path.c_str(), {.name = path.c_str(), .resynchronise = false});
    std::uint32_t chain = 0;
    while (const recording::Frame* f = walk.next()) {
        auto header = f->header;
        // The running previous-size value, starting at 0, is written into a copy of the header,
        // and the two must stay equal.
        ps_frame_set_prev_size(header.data(), &chain);
        EXPECT_TRUE(header == f->header) << path << ": previous size at " << f->offset;
        out.push_back({f->time(), f->channel(), f->video(), f->size()});
        walk.skip();
    }
    // The walk has to end at the end of the data, not at a broken frame.
    EXPECT_EQ(walk.stop(), recording::Stop::end_of_data) << path;
    return out;
}

void set_board(std::uint16_t pre, std::uint16_t post)
{
    // 16 video channels, with the pre and post alarm times that simulate is given as well.
    rec_set_u16(Board::info.bytes + MACHINE_INFO_OFF_video_channels, 16);
    rec_set_u16(Board::config.bytes + SYSTEM_GLOBAL_OFF_pre_alarm_time, pre);
    rec_set_u16(Board::config.bytes + SYSTEM_GLOBAL_OFF_post_alarm_time, post);
}

TEST(EventExport, FramesNamesAndChainsAgainstTheRules)
{
    const time_t base = 1500000000;
    const struct {
        const char* what;
        time_t event;
        int mark_a, mark_b;
        std::uint32_t vmask, amask;
        std::vector<recgen::EventWindow> windows;
        recgen::Fault fault;
        const char* stem;   // of the output names
        std::size_t files;  // output files
    } cases[] = {
        {"mark A keeps the event", base + 30, 1, 0, 0x6, 0x2, {{base + 25, base + 40, 0x10}}, recgen::Fault::none,
         "20170714_024030_nDn_e02", 2},
        {"no marks", base + 30, 0, 0, 0x4, 0x2, {{base + 25, base + 40, 0x30}}, recgen::Fault::none,
         "20170714_024030_nDn_e03", 1},
        {"mark B into the next recording", base + 50, 0, 1, 0x2, 0x0, {{base + 45, base + 75, 0x20}},
         recgen::Fault::none, "20170714_024050_nDn_e02", 2},
        {"no camera", base + 30, 0, 0, 0x0, 0x2, {}, recgen::Fault::none, "20170714_024030_nDn_e00", 1},
        {"size below the header's", base + 50, 1, 0, 0x6, 0x2, {{base + 45, base + 75, 0x10}},
         recgen::Fault::size_below_minimum, "20170714_024050_nDn_e02", 2},
        {"cut payload", base + 50, 1, 0, 0x6, 0x2, {{base + 45, base + 75, 0x10}}, recgen::Fault::cut_frame,
         "20170714_024050_nDn_e02", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(0, world::run({}, [&] {
            Board board;
            set_board(10, 20);
            recgen::Plan plan = small_plan();
            plan.events = c.windows;
            plan.fault = c.fault;
            // The fault frame lies about 47 s into the first file, between the event windows the
            // cases use.
            plan.fault_frame = 560;   // at about 47 s of the first file
            const ExportWorld w = export_world(plan);
            // Built with the same pre and post values, 10 and 20, that set_board wrote.
            const Expected want = simulate(w, 0, c.event, 10, 20, c.mark_a, c.mark_b, c.vmask, c.amask);
            CaptureOutput out;
            const int result = search_db_get_event_list(c.vmask, c.amask, c.event, c.mark_a, c.mark_b, "/usba", nullptr);
            const std::string text = out.out();
            EXPECT_EQ(result, want.result) << c.what << "\n" << text;
            std::vector<std::string> names;
            for (std::size_t k = 0; k < want.files.size(); ++k) {
                char name[64];
                if (k == 0)
                    std::snprintf(name, sizeof name, "%s.ps", c.stem);
                else
                    std::snprintf(name, sizeof name, "%s_%02d.ps", c.stem, static_cast<int>(k));
                names.push_back(name);
            }
            EXPECT_EQ(names.size(), c.files) << c.what;
            EXPECT_EQ(sorted_dir("/usba"), names) << c.what << "\n" << text;
            for (std::size_t k = 0; k < names.size(); ++k) {
                // Output file k is checked against source file k, since simulate starts its walk
                // at file 0.
                EXPECT_EQ(frames_of("/usba/" + names[k], w.files[k].path), want.files[k]) << c.what << " file " << k;
                EXPECT_NE(text.find("out file name = /usba/" + names[k] + "\n"), std::string::npos) << text;
            }
            if (c.vmask != 0) {
                // With a camera selected, the first file must copy more than ten frames, so that
                // an empty result cannot pass.
                EXPECT_GT(want.files[0].size(), 10u) << c.what;
            }
            return testing::Test::HasFailure() ? 1 : 0;
        })) << c.what;
    }
}

TEST(EventExport, GapStopFullDiskLinksAndRefusedNames)
{
    const time_t base = 1500000000;
    // A window that starts in a gap between recordings: nothing.
    EXPECT_EQ(0, world::run({}, [&] {
        Board board;
        set_board(10, 20);
        ExportWorld w = export_world(small_plan());
        // Removing the second record leaves a gap over the second minute, into which the window
        // beginning at base + 65 falls.
        w.master.erase(w.master.begin() + 1);
        master_of(w.master);
        CaptureOutput quiet;
        EXPECT_EQ(search_db_get_event_list(0x2, 0, base + 75, 0, 0, "/usba", nullptr), 1);
        EXPECT_EQ(sorted_dir("/usba"), std::vector<std::string> {});
        // A stop before the first frame: the info block only.
        const volatile int stop = 1;
        // A stop flag already set means only the opening block is written, 387 bytes, and the
        // result is still 1.
        EXPECT_EQ(search_db_get_event_list(0x2, 0, base + 30, 0, 0, "/usba", &stop), 1);
        EXPECT_EQ(world::read_file("/usba/20170714_024030_nDn_e02.ps").size(), 387u);
        EXPECT_NE(quiet.out().find("check stop, fun=search_db_get_event_list"), std::string::npos);
        return testing::Test::HasFailure() ? 1 : 0;
    }));
    // 20 MB or less free: 2 before the first frame.
    EXPECT_EQ(0, world::run({}, [&] {
        Board board;
        set_board(10, 20);
        // A 16 MiB output disk, whose free space is below the 20 MB the export requires.
        export_world(small_plan(), 16);
        CaptureOutput quiet;
        EXPECT_EQ(search_db_get_event_list(0x2, 0, base + 30, 0, 0, "/usba", nullptr), 2);
        EXPECT_EQ(world::read_file("/usba/20170714_024030_nDn_e02.ps").size(), 387u);
        return testing::Test::HasFailure() ? 1 : 0;
    }));
    // A write that fails other than for a full disk: 0, with its line.
    EXPECT_EQ(0, world::run({}, [&] {
        Board board;
        set_board(10, 20);
        export_world(small_plan());
        const auto child = test::run_child([] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit {64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            return search_db_get_event_list(0x6, 0x2, base + 10, 0, 0, "/usba", nullptr);
        });
        // The child's status is 0, and its output holds the write-error line.
        EXPECT_EQ(child.status, 0) << child.out;
        EXPECT_NE(child.out.find("ps backup file write error, /usba/20170714_024010_nDn_e02.ps"), std::string::npos)
            << child.out;
        return testing::Test::HasFailure() ? 1 : 0;
    }));
    // A link at the output name is not written through; a name with ".." is not opened.
    EXPECT_EQ(0, world::run({}, [&] {
        Board board;
        set_board(10, 20);
        ExportWorld w = export_world(small_plan());
        world::write_file("/tmp/victim", "victim");
        EXPECT_EQ(::symlink("/tmp/victim", "/usba/20170714_024030_nDn_e02.ps"), 0);
        CaptureOutput out;
        // The export returns 0, and the link's target keeps "victim".
        EXPECT_EQ(search_db_get_event_list(0x2, 0, base + 30, 0, 0, "/usba", nullptr), 0);
        EXPECT_EQ(world::read_file("/tmp/victim"), "victim");
        ::unlink("/usba/20170714_024030_nDn_e02.ps");
        world::make_dirs("/tmp/x");
        ::link(w.files[0].path.c_str(), "/tmp/x/20170714_024000_nDn.ps");
        w.master[0] = record("/hdda/../tmp/x/20170714_024000_nDn.ps", static_cast<std::int32_t>(base),
                             static_cast<std::int32_t>(base + 59));
        master_of(w.master);
        EXPECT_EQ(search_db_get_event_list(0x2, 0, base + 30, 0, 0, "/usba", nullptr), 0);
        const std::string text = out.out();
        EXPECT_NE(text.find("ps backup file create error, /usba/20170714_024030_nDn_e02.ps"), std::string::npos) << text;
        EXPECT_NE(text.find("ps file open error, /hdda/../tmp/x/20170714_024000_nDn.ps"), std::string::npos) << text;
        // Neither refusal leaves a file in /usba.
        EXPECT_EQ(sorted_dir("/usba"), std::vector<std::string> {});
        // An empty master.
        master_of({});
        // An empty master also gives 0.
        EXPECT_EQ(search_db_get_event_list(0x2, 0, base + 30, 0, 0, "/usba", nullptr), 0);
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

#endif

}  // namespace
}  // namespace dvr
