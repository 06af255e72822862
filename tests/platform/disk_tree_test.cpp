// Names from a disk: resolved beneath the mount point on a real tmpfs, refused when they would
// follow a link, climb out, cross onto another file system or open something other than a
// regular file; and the checks of recording and date-directory names.
#include "platform/disk_names.hpp"
#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"

#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace dvr {
namespace {

using platform::DiskTree;

// A date directory and a recording name beneath it, the one file most cases expect to open.
constexpr const char* recording = "20170607/20170607_173856_pFw.ps";

// lstat does not follow links, so it tests the entry itself. A dangling link counts as existing,
// and a removed link does not.
bool exists(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// read_all reads at most 64 bytes and keeps the t.done bytes that arrived, enough for every
// planted content.
std::string read_all(const UniqueFd& fd)
{
    char buf[64];
    const platform::Transfer t = platform::read_all(fd.get(), buf, sizeof buf);
    return std::string(buf, t.done);
}

// A recording disk on /hdda with what another recorder or a PC could have left on it.
void plant_disk()
{
    // Each entry planted below tests one refusal. The planted entries are links to outside and
    // within the disk, a dangling link, a fifo, a character node, a directory with a .ps name, a
    // nested file system and a bind mount.
    world::mount_tmpfs("/hdda");
    world::make_dirs("/hdda/20170607");
    world::write_file(std::string("/hdda/") + recording, "recording");
    world::write_file("/hdda/root.ps", "recording");
    world::make_dirs("/tmp/outside");
    world::write_file("/tmp/outside/x.ps", "outside");
    // A failed ASSERT here leaves only the lambda. on_planted_disk sees the failure through
    // HasFailure at 532.
    auto link = [](const char* to, const char* at) { ASSERT_EQ(::symlink(to, at), 0) << at; };
    link("/tmp/outside", "/hdda/linkdir");
    link("/tmp/outside/x.ps", "/hdda/20170607/link.ps");
    link("20170607", "/hdda/20170608");   // even a link that stays on the disk
    link("/tmp/outside/created.ps", "/hdda/20170607/dangling.ps");
    ASSERT_EQ(::mkfifo("/hdda/fifo.ps", 0644), 0);
    ASSERT_EQ(::mknod("/hdda/node.ps", S_IFCHR | 0644, makedev(1, 3)), 0);
    world::make_dirs("/hdda/dir.ps");
    // A second tmpfs mounted at /hdda/other is another file system, so names beneath it are
    // expected to fail with EXDEV.
    world::mount_tmpfs("/hdda/other");
    world::write_file("/hdda/other/y.ps", "another disk");
    world::write_file("/hdda/bound.ps", "under the bind");
    // bound.ps has a file of the disk underneath it, but the bind mount shows the outside file
    // there, and opening it is expected to fail with EXDEV.
    ASSERT_EQ(::mount("/tmp/outside/x.ps", "/hdda/bound.ps", nullptr, MS_BIND, nullptr), 0);
}

// The planting and checks run inside world::run. The status is 2 if planting failed, 1 if any
// check failed, and 0 otherwise; the tests expect 0.
int on_planted_disk(const std::function<void(const DiskTree&)>& checks)
{
    return world::run({}, [&] {
        plant_disk();
        if (testing::Test::HasFailure())
            return 2;
        // The tree on /hdda must test true. A tree on a path that does not exist tests false, as
        // at 648.
        const DiskTree tree("/hdda");
        EXPECT_TRUE(tree);
        checks(tree);
        return testing::Test::HasFailure() ? 1 : 0;
    });
}

// Pads with "a/" and ends in 'b' to exactly length characters. For a length of 5: "a/" at size 2,
// then "a/a/" at size 4, where 4 + 2 < 5 fails, and one 'b' gives "a/a/b".
std::string path_of_length(std::size_t length)
{
    std::string path;
    while (path.size() + 2 < length)
        path += "a/";
    return path + std::string(length - path.size(), 'b');
}

TEST(DiskTree, OnlyARegularFileOfTheDiskItselfOpens)
{
    struct Case {
        std::string name;
        int flags;
        int error;   // 0: opens
    };
    // Every link is refused with ELOOP, even one that stays on the disk. Any "..", ".", doubled
    // slash, absolute or empty name, trailing slash or embedded NUL gives EINVAL, even when the
    // name would resolve on the disk.
    const Case cases[] = {
        {recording, O_RDONLY, 0},
        {"linkdir/x.ps", O_RDONLY, ELOOP},
        {"20170607/link.ps", O_RDONLY, ELOOP},
        {"20170608/20170607_173856_pFw.ps", O_RDONLY, ELOOP},
        {"20170607/dangling.ps", O_WRONLY | O_CREAT, ELOOP},
        {"../tmp/outside/x.ps", O_RDONLY, EINVAL},
        {"20170607/../../tmp/outside/x.ps", O_RDONLY, EINVAL},
        {"20170607/../20170607/20170607_173856_pFw.ps", O_RDONLY, EINVAL},
        {"./20170607/20170607_173856_pFw.ps", O_RDONLY, EINVAL},
        {"20170607//20170607_173856_pFw.ps", O_RDONLY, EINVAL},
        {"/tmp/outside/x.ps", O_RDONLY, EINVAL},
        {"", O_RDONLY, EINVAL},
        {"20170607/", O_RDONLY, EINVAL},
        {std::string("20170607/a\0b.ps", 15), O_RDONLY, EINVAL},
        {"other/y.ps", O_RDONLY, EXDEV},
        {"bound.ps", O_RDONLY, EXDEV},
        {"fifo.ps", O_RDONLY, EBADFD},
        {"fifo.ps", O_WRONLY | O_APPEND | O_CREAT, EBADFD},   // no wait for a reader
        {"node.ps", O_WRONLY, EBADFD},
        {"dir.ps", O_RDONLY, EISDIR},
        {"20170607/" + std::string(NAME_MAX + 1, 'n') + ".ps", O_RDONLY, ENAMETOOLONG},
        {path_of_length(PATH_MAX), O_RDONLY, ENAMETOOLONG},
        {"20170607/missing.ps", O_RDONLY, ENOENT},
        // Files of the mount point itself.
        {"root.ps", O_RDONLY, 0},
        {"linkdir", O_RDONLY, ELOOP},
        {"..", O_RDONLY, EINVAL},
        {std::string(NAME_MAX + 1, 'n'), O_RDONLY, ENAMETOOLONG},
        {"missing.ps", O_RDONLY, ENOENT},
    };
    // Another file system gives EXDEV. A fifo or device node gives EBADFD, without blocking on a
    // fifo that has no reader. A directory gives EISDIR, and an overlong component or path gives
    // ENAMETOOLONG.
    EXPECT_EQ(0, on_planted_disk([&](const DiskTree& tree) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name.substr(0, 60));
            // errno is cleared first, so a value left by an earlier case cannot satisfy the check.
            errno = 0;
            const UniqueFd fd = tree.open_file(c.name, c.flags, 0644);
            EXPECT_EQ(static_cast<bool>(fd), c.error == 0);
            if (c.error)
                EXPECT_EQ(errno, c.error) << std::strerror(errno);
            else
                EXPECT_EQ(read_all(fd), "recording");
        }
        // The O_CREAT open through dangling.ps must not have made the link's target outside the
        // disk.
        EXPECT_FALSE(exists("/tmp/outside/created.ps")) << "a dangling link made a file outside";
        EXPECT_EQ(world::read_file("/tmp/outside/x.ps"), "outside");

        // A new file in a directory of the disk.
        const UniqueFd created = tree.open_file("20170607/20170607_180000_pFw.idx", O_WRONLY | O_CREAT, 0644);
        ASSERT_TRUE(created);
        EXPECT_TRUE(platform::write_all(created.get(), "idx").whole);
        EXPECT_EQ(world::read_file("/hdda/20170607/20170607_180000_pFw.idx"), "idx");
    }));
}

TEST(DiskTree, DeletesRenamesAndListsOnlyBeneathTheMountPoint)
{
    EXPECT_EQ(0, on_planted_disk([](const DiskTree& tree) {
        struct Case {
            const char* what;
            std::function<int()> call;
            int error;
        };
        // unlink_in on a directory already reached still refuses "..", even with AT_REMOVEDIR.
        // Removing link.ps removes only the link, and the checks at 641 and 643 confirm both.
        const Case cases[] = {
            {"a file behind a linked directory", [&] { return tree.unlink("linkdir/x.ps"); }, ELOOP},
            {"a file of another disk", [&] { return tree.unlink("other/y.ps"); }, EXDEV},
            {"a climb out", [&] { return tree.unlink("20170607/../../tmp/outside/x.ps"); }, EINVAL},
            {"a rename into a linked directory",
             [&] { return tree.rename(recording, "linkdir/moved.ps"); }, ELOOP},
            {"a rename onto another disk", [&] { return tree.rename(recording, "other/moved.ps"); }, EXDEV},
            {"a linked directory listed", [&] { return tree.open_directory("linkdir") ? 0 : -1; }, ELOOP},
            {"another disk listed", [&] { return tree.open_directory("other") ? 0 : -1; }, EXDEV},
            {"a climb out of a directory reached",
             [&] { return DiskTree::unlink_in(tree.open_directory("20170607").get(), "../x.ps"); }, EINVAL},
            {"the parent of a directory reached",
             [&] { return DiskTree::unlink_in(tree.open_directory("20170607").get(), "..", AT_REMOVEDIR); }, EINVAL},
            {"a link removed, not what it names", [&] { return tree.unlink("20170607/link.ps"); }, 0},
            {"a rename within the disk",
             [&] { return tree.rename(recording, "20170607/20170607_173856_pFw.lt"); }, 0},
            {"a date directory listed", [&] { return tree.open_directory("20170607") ? 0 : -1; }, 0},
        };
        for (const Case& c : cases) {
            errno = 0;
            const int result = c.call();
            EXPECT_EQ(result, c.error ? -1 : 0) << c.what;
            // errno is compared on success as well, where it must still be 0.
            EXPECT_EQ(errno, c.error) << c.what << ": " << std::strerror(errno);
        }
        EXPECT_EQ(world::read_file("/tmp/outside/x.ps"), "outside");
        EXPECT_EQ(world::read_file("/hdda/other/y.ps"), "another disk");
        EXPECT_FALSE(exists("/hdda/20170607/link.ps"));
        EXPECT_EQ(world::read_file("/hdda/20170607/20170607_173856_pFw.lt"), "recording");
        EXPECT_FALSE(exists("/tmp/outside/moved.ps"));
        EXPECT_FALSE(exists("/hdda/other/moved.ps"));

        // A tree whose mount point cannot be opened tests false, and its operations fail with
        // EBADF.
        const DiskTree missing("/hddb/missing");
        EXPECT_FALSE(missing);
        EXPECT_EQ(missing.unlink("x.ps"), -1);
        EXPECT_EQ(errno, EBADF);
    }));
}

TEST(DiskNames, RecordingsDateDirectoriesAndIndexFiles)
{
    // 39 digits and ".ps" make 42 characters, the longest recording name accepted.
    const std::string longest = std::string(39, '1') + ".ps";   // 42 characters
    struct Case {
        std::string name;
        bool date_directory, recording, index, recording_path;
    };
    // A date directory is exactly eight digits, and 00000000 is refused. A recording name ends in
    // .ps or .lt and has at most 42 characters. An index name may have 43, since .idx is one
    // character longer. A recording path is a bare name or a date directory plus a name, at most
    // 42 characters in all. Uppercase, trailing space, a leading dot, NUL and non-ASCII are
    // refused.
    const Case cases[] = {
        {"20170607", true, false, false, false},
        {"00000000", false, false, false, false},
        {"2017060", false, false, false, false},
        {"201706071", false, false, false, false},
        {"2017060a", false, false, false, false},
        {"+2017060", false, false, false, false},
        {"20170607_173856_pFw.ps", false, true, false, true},
        {"20170607_173856.ps", false, true, false, true},               // the flat layout
        {"CH01__20170607_173856_pFw.ps", false, true, false, true},    // six characters in front
        {"20170607_173856_pFw.lt", false, true, false, true},
        {"20170607_173856_pFw.idx", false, false, true, false},
        {"20170607/20170607_173856_pFw.ps", false, false, false, true},
        {"20170607/20170607_173856.lt", false, false, false, true},
        {longest, false, true, false, true},
        {"1" + longest, false, false, false, false},                    // 43
        {std::string(39, '1') + ".idx", false, false, true, false},     // 43: a 42-character recording's
        {std::string(40, '1') + ".idx", false, false, false, false},
        {"20170607/" + std::string(30, '1') + ".ps", false, false, false, true},   // 42 in all
        {"20170607/" + std::string(31, '1') + ".ps", false, false, false, false},
        {".ps", false, false, false, false},
        {".idx", false, false, false, false},
        {"..ps", false, false, false, false},
        {".hidden.ps", false, false, false, false},
        {"../20170607_173856.ps", false, false, false, false},
        {"20170607/../x.ps", false, false, false, false},
        {"20170607/sub/x.ps", false, false, false, false},
        {"2017060/x.ps", false, false, false, false},
        {"/hdda/20170607/x.ps", false, false, false, false},
        {"a/b.ps", false, false, false, false},
        {"x.PS", false, false, false, false},
        {"x.ps ", false, false, false, false},
        {"x.ps.tmp", false, false, false, false},
        {"x\n.ps", false, false, false, false},
        {std::string("x\0.ps", 5), false, false, false, false},
        {"caf\xC3\xA9.ps", false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::is_date_directory(c.name), c.date_directory) << c.name;
        EXPECT_EQ(platform::is_recording_name(c.name), c.recording) << c.name;
        EXPECT_EQ(platform::is_index_name(c.name), c.index) << c.name;
        EXPECT_EQ(platform::is_recording_path(c.name), c.recording_path) << c.name;
    }

    // index_path_of puts .idx in place of .ps or .lt and keeps the directory. It gives an empty
    // string for a name that is not a recording.
    EXPECT_EQ(platform::index_path_of("20170607/20170607_173856_pFw.ps"), "20170607/20170607_173856_pFw.idx");
    EXPECT_EQ(platform::index_path_of("20170607_173856_pFw.lt"), "20170607_173856_pFw.idx");
    EXPECT_EQ(platform::index_path_of("20170607_173856_pFw.idx"), "");
}

}  // namespace
}  // namespace dvr
