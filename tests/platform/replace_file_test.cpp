// Replacing a file: the target holds its old contents or its new ones, whole, whatever
// happens on the way, and no temporary file stays behind.
#include "platform/disk_tree.hpp"
#include "platform/replace_file.hpp"

#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace dvr {
namespace {

using platform::FileReplacement;

// Lists the names in dir, leaving out "." and "..". The set makes comparisons independent of
// readdir order. The loop runs only while d tests true and ends at the first readdir that returns
// null, so a directory that cannot be opened yields an empty set.
std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    UniqueDir d(::opendir(dir.c_str()));
    while (d)
        if (const dirent* e = ::readdir(d.get())) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        } else {
            break;
        }
    return names;
}

// Uses lstat, so a symlink reports its own mode rather than its target's. Returns 0 when the path
// cannot be read, and S_ISREG is false for 0.
mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// An index rewrite: records of 108 bytes, one write each.
std::string records(int count, char fill)
{
    // Each record is fill bytes with a numbered prefix. For example, i = 7 gives "V01 7", then the
    // terminator snprintf writes, then 102 fill bytes.
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string record(108, fill);
        // Bounding by record.size() keeps the prefix and its terminator inside the 108 bytes, so
        // every record keeps exactly that length.
        std::snprintf(record.data(), record.size(), "V01 %d", i);
        text += record;
    }
    return text;
}

// Writes text in 108-byte slices, one write call each. It stops at the first refused write, so the
// caller can read failed_call and error from out.
bool write_records(FileReplacement& out, const std::string& text)
{
    for (std::size_t at = 0; at < text.size(); at += 108)
        if (!out.write(text.data() + at, 108))
            return false;
    return true;
}

class Replace : public testing::Test {
protected:
    // A fixed umask makes the created modes the same on every run.
    void SetUp() override
    {
        ::umask(022);
        world::make_dirs(dir);
        world::write_file(target, "the old contents\n");
    }
    // Unlinks every entry in dir. Subdirectories are not removed this way, so tests that create
    // one remove it themselves.
    void TearDown() override
    {
        for (const std::string& name : entries(dir))
            ::unlink((dir + "/" + name).c_str());
    }

    const std::string dir = "/tmp/disk";
    const std::string target = "/tmp/disk/search.ldb";
};

TEST_F(Replace, RecordByRecordTheNewContentsReplaceTheOldWithTheModeAskedFor)
{
    // 20000 records are 2,160,000 bytes. The 300000 bytes after them go in a single call.
    const std::string text = records(20000, 'r') + std::string(300000, 'x');   // and one large write
    {
        FileReplacement out(target, 0640);
        ASSERT_TRUE(out);
        // The temporary exists as soon as construction succeeds, under the default name: a dot,
        // the target's name, then ".tmp", in the target's directory.
        EXPECT_EQ(entries(dir), (std::set<std::string> {"search.ldb", ".search.ldb.tmp"}));
        ASSERT_TRUE(write_records(out, text.substr(0, 20000 * 108)));
        ASSERT_TRUE(out.write(text.substr(20000 * 108)));
        // Writes go only to the temporary, so readers of the target still see the old file.
        EXPECT_EQ(world::read_file(target), "the old contents\n") << "nothing shows before the commit";
        ASSERT_TRUE(out.commit()) << out.failed_call() << ": " << std::strerror(out.error());
        EXPECT_TRUE(out.committed());
        // After a commit, write is refused.
        EXPECT_FALSE(out.write("more")) << "a committed replacement takes nothing more";
    }
    EXPECT_EQ(world::read_file(target), text);
    EXPECT_EQ(mode_of(target) & 07777, 0640u) << "the mode asked for, whatever the umask";
    // The commit renames the temporary over the target, so only the target is left.
    EXPECT_EQ(entries(dir), std::set<std::string> {"search.ldb"});
}

TEST_F(Replace, AProducerThatThrowsOrGivesUpLeavesTheTargetAndNoTemporary)
{
    try {
        // The exception unwinds past out without a commit, and its destructor must discard the
        // temporary.
        FileReplacement out(target, 0644);
        ASSERT_TRUE(write_records(out, records(1000, 'n')));
        throw std::runtime_error("the source database went away");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(world::read_file(target), "the old contents\n");
    EXPECT_EQ(entries(dir), std::set<std::string> {"search.ldb"});

    {
        // The third argument names the temporary explicitly. The name is taken in the target's
        // directory.
        FileReplacement out(dir + "/search.ldb", 0644, "search.tdb");
        ASSERT_TRUE(out.write("half"));
        EXPECT_EQ(entries(dir), (std::set<std::string> {"search.ldb", "search.tdb"}));
    }
    EXPECT_EQ(world::read_file(target), "the old contents\n");
    EXPECT_EQ(entries(dir), std::set<std::string> {"search.ldb"});
}

TEST_F(Replace, AFullDiskLeavesTheTargetAsItWas)
{
    EXPECT_EQ(0, world::run({}, [&] {
        const std::string small = "/tmp/small";
        world::make_dirs(small);
        // A 64 KiB tmpfs. The 216,000 bytes cannot fit, so some write fails. The lambda returns 2
        // when the mount itself fails, and 1 when any expectation failed.
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 2;
        world::write_file(small + "/search.ldb", "the old contents\n");
        FileReplacement out(small + "/search.ldb", 0644);
        EXPECT_TRUE(out);
        const bool written = write_records(out, records(2000, 'f'));   // 216,000 bytes
        // commit is only tried if every write succeeded. Either way the replacement must not
        // succeed.
        EXPECT_FALSE(written && out.commit());
        EXPECT_FALSE(out.committed());
        // The failure must surface at a write, not later.
        EXPECT_STREQ(out.failed_call(), "write");
        EXPECT_EQ(out.error(), ENOSPC);
        EXPECT_FALSE(out.commit()) << "a failed replacement stays failed";
        EXPECT_EQ(world::read_file(small + "/search.ldb"), "the old contents\n");
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

TEST_F(Replace, AStaleTemporaryIsRemovedFirstAndNeverFollowed)
{
    world::write_file("/tmp/outside", "not the disk's\n");
    struct Case {
        const char* temporary;      // nullptr: the default name
        const char* stale_name;
        bool stale_is_link;
    };
    // Three kinds of leftover: the default temporary name, an explicit name, and a symlink at the
    // default name.
    const Case cases[] = {
        {nullptr, ".search.ldb.tmp", false},
        {"search.tdb", "search.tdb", false},
        {nullptr, ".search.ldb.tmp", true},   // a link there: removed, not written through
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stale_name);
        const std::string stale = dir + "/" + c.stale_name;
        // The stale file is longer than "new\n". If the replacement reused it without truncating,
        // the check on the target would show the leftover tail.
        if (c.stale_is_link)
            ASSERT_EQ(::symlink("/tmp/outside", stale.c_str()), 0);
        else
            world::write_file(stale, "left by a killed run, longer than the new contents\n");
        {
            // An empty temporary name selects the default name.
            FileReplacement out(target, 0644, c.temporary ? c.temporary : "");
            ASSERT_TRUE(out) << out.failed_call() << ": " << std::strerror(out.error());
            ASSERT_TRUE(out.write("new\n"));
            ASSERT_TRUE(out.commit());
        }
        EXPECT_EQ(world::read_file(target), "new\n");
        EXPECT_EQ(entries(dir), std::set<std::string> {"search.ldb"});
        // The outside file is unchanged, so the symlink was removed rather than written through.
        EXPECT_EQ(world::read_file("/tmp/outside"), "not the disk's\n");
    }
}

TEST_F(Replace, ALinkAtTheTargetIsReplacedNotFollowed)
{
    // The regular target is swapped for a symlink to a file outside dir.
    ASSERT_EQ(::unlink(target.c_str()), 0);
    world::write_file("/tmp/outside", "not the disk's\n");
    ASSERT_EQ(::symlink("/tmp/outside", target.c_str()), 0);
    FileReplacement out(target, 0644);
    ASSERT_TRUE(out.write("new\n") && out.commit());
    // mode_of uses lstat, so this shows the link itself was replaced by a regular file.
    EXPECT_TRUE(S_ISREG(mode_of(target)));
    EXPECT_EQ(world::read_file(target), "new\n");
    EXPECT_EQ(world::read_file("/tmp/outside"), "not the disk's\n");
}

TEST_F(Replace, RelativeToADirectoryFromTheDiskTree)
{
    world::make_dirs(dir + "/20170607");
    // The tree is opened on dir. parent resolves a relative path to a directory descriptor plus a
    // final name.
    platform::DiskTree tree(dir.c_str());
    ASSERT_TRUE(tree);
    std::optional<platform::DiskTree::Entry> entry = tree.parent("20170607/search.ldb");
    ASSERT_TRUE(entry);
    // This constructor takes a directory descriptor and a bare name, so the temporary is created
    // in that same directory.
    FileReplacement out(entry->dir.get(), entry->name, 0644);
    entry.reset();   // the replacement holds its own descriptor of the directory
    ASSERT_TRUE(out.write("in the date directory\n"));
    ASSERT_TRUE(out.commit()) << out.failed_call() << ": " << std::strerror(out.error());
    EXPECT_EQ(world::read_file(dir + "/20170607/search.ldb"), "in the date directory\n");
    // Only the committed file is left in the date directory; no temporary remains.
    EXPECT_EQ(entries(dir + "/20170607"), std::set<std::string> {"search.ldb"});
    ::unlink((dir + "/20170607/search.ldb").c_str());
    ::rmdir((dir + "/20170607").c_str());
}

TEST_F(Replace, NamesAndDirectoriesThatCannotBeUsed)
{
    struct Case {
        const char* what;
        // Construction is deferred into make so that a case can prepare the directory first, as
        // the last case does.
        std::function<std::unique_ptr<FileReplacement>()> make;
        const char* call;
        int error;
    };
    // Each case expects a replacement that fails at construction, naming the failing call and its
    // errno.
    const Case cases[] = {
        {"a missing directory", [] { return std::make_unique<FileReplacement>("/tmp/missing/search.ldb", 0644); },
         "open", ENOENT},
        {"a name with a directory",
         [] { return std::make_unique<FileReplacement>(AT_FDCWD, "disk/search.ldb", 0644); }, "openat", EINVAL},
        {"a temporary named like the target",
         [] { return std::make_unique<FileReplacement>("/tmp/disk/search.ldb", 0644, "search.ldb"); }, "openat",
         EINVAL},
        {"a temporary that is a directory", [] {
             // A directory at the default temporary name makes the exclusive create fail with
             // EEXIST.
             world::make_dirs("/tmp/disk/.search.ldb.tmp");
             return std::make_unique<FileReplacement>("/tmp/disk/search.ldb", 0644);
         },
         "openat", EEXIST},
    };
    for (const Case& c : cases) {
        auto out = c.make();
        EXPECT_FALSE(*out) << c.what;
        EXPECT_STREQ(out->failed_call(), c.call) << c.what;
        EXPECT_EQ(out->error(), c.error) << c.what;
        // A replacement that failed at construction refuses both write and commit.
        EXPECT_FALSE(out->write("x")) << c.what;
        EXPECT_FALSE(out->commit()) << c.what;
    }
    ::rmdir("/tmp/disk/.search.ldb.tmp");
    // None of the failed constructions touched the target.
    EXPECT_EQ(world::read_file(target), "the old contents\n");
}

// Two runs at once are the callers' lock's to prevent; should one take the temporary name
// over all the same, the other neither renames nor removes what it did not write.
TEST_F(Replace, ATemporaryTakenOverByAnotherRunIsNeitherRenamedNorRemoved)
{
    {
        FileReplacement first(target, 0644);
        ASSERT_TRUE(first.write("first run\n"));
        // The temporary is unlinked while first still has it open, and a different file is put
        // under its name.
        ASSERT_EQ(::unlink((dir + "/.search.ldb.tmp").c_str()), 0);
        world::write_file(dir + "/.search.ldb.tmp", "the other run, half written");
        // Commit detects that the name no longer refers to what it wrote, and reports ESTALE from
        // renameat.
        EXPECT_FALSE(first.commit());
        EXPECT_STREQ(first.failed_call(), "renameat");
        EXPECT_EQ(first.error(), ESTALE);
    }
    EXPECT_EQ(world::read_file(target), "the old contents\n");
    // The other run's file is left in place, neither renamed over the target nor removed.
    EXPECT_EQ(world::read_file(dir + "/.search.ldb.tmp"), "the other run, half written");
}

}  // namespace
}  // namespace dvr
