// Reclaim, delete-after and the master merge on the recorder's own file systems (ext3 and xfs
// on loop disks): exact deletions where the file system shows freed blocks late (xfs), the
// date directories removed, and the merge across two disks.
#include "storage/disk/space.h"
#include "storage/index.h"
#include "storage/index/space_reclaim.h"

#include "system/machine_info.h"
#include "system/shared_segment.h"
#include "tests/support/disk_fixtures.hpp"
#include "tests/storage/index_records.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::uint64_t mib = 1 << 20;

struct FileSystem {
    const char* type;
    std::vector<std::string> mkfs;
    std::uint64_t bytes;
};

const FileSystem file_systems[] = {
    {"ext3", {"mkfs.ext3", "-q", "-F", "-m", "0"}, 64 * mib},
    {"xfs", {"mkfs.xfs", "-q", "-f"}, 300 * mib},
};

using test::exists;
using test::names_in;

std::string record(const std::string& name, std::int32_t start, std::int32_t end)
{
    return test::bytes_of({test::index_record(name, start, end)});
}

// The file system on a loop disk mounted at dir, for the body.
void on_disk(const FileSystem& fs, const char* image, const char* node, const char* dir)
{
    test::sparse_image(image, fs.bytes);
    static std::vector<world::LoopDisk> disks;
    disks.push_back(world::attach_loop(image, node));
    std::vector<std::string> argv = fs.mkfs;
    argv.emplace_back(node);
    test::run_tool(argv);
    ASSERT_EQ(::mount(node, dir, fs.type, MS_NOATIME, nullptr), 0) << dir << ": " << std::strerror(errno);
}

// Ten recordings of 1 MiB in two date directories; a reclaim for two MB more than is free
// takes exactly three, at once after each unlink however late the file system shows it.
TEST(IndexUpkeepOnDisks, ReclaimDeletesExactlyWhatTheNeedTakes)
{
    for (const FileSystem& fs : file_systems) {
        EXPECT_EQ(0, world::run({}, [&] {
            on_disk(fs, "/tmp/hdda.img", "/dev/sda1", "/hdda");
            std::string ldb;
            for (int i = 0; i < 10; ++i) {
                const std::string day = i < 5 ? "20170607" : "20170608";
                const std::string name = day + "/" + day + "_17000" + std::to_string(i) + "_nDn.ps";
                world::make_dirs("/hdda/" + day);
                world::write_file("/hdda/" + name, std::string(mib, 'v'));
                world::write_file("/hdda/" + name.substr(0, name.size() - 3) + ".idx", std::string(280, 'i'));
                ldb += record(name, 100 * i, 100 * i + 99);
            }
            world::write_file("/hdda/search.ldb", ldb);
            ::sync();
            // Free space half a MB past a whole MB, so that each recording freed counts one.
            const std::uint64_t kib = disk_free_kbytes("/hdda");
            world::write_file("/hdda/filler", std::string(((kib % 1024) + 512) % 1024 * 1024, 'f'));
            ::sync();
            const int free_mb = static_cast<int>(disk_free_kbytes("/hdda") >> 10);
            test::CaptureOutput quiet;
            EXPECT_EQ(search_db_reclaim_space("/hdda", free_mb + 2), 1);
            quiet.out();
            const auto left = names_in("/hdda/search.ldb");
            EXPECT_EQ(left.size(), 7u) << fs.type;
            for (int i = 0; i < 10; ++i) {
                const std::string day = i < 5 ? "20170607" : "20170608";
                EXPECT_EQ(exists("/hdda/" + day + "/" + day + "_17000" + std::to_string(i) + "_nDn.ps"), i >= 3)
                    << fs.type << " " << i;
            }

            // Delete-after on the same disk: the second day's recordings (and its directory).
            EXPECT_EQ(search_db_delete_after("/hdda", 500, 0, 0, nullptr), 5);
            // The older build leaves date directories.
            EXPECT_EQ(exists("/hdda/20170608"), !DVR_BOARD_NEWER) << fs.type;
            EXPECT_TRUE(exists("/hdda/20170607/20170607_170004_nDn.ps")) << fs.type;
            EXPECT_EQ(names_in("/hdda/search.ldb"),
                      (std::vector<std::string> {"20170607/20170607_170003_nDn.ps", "20170607/20170607_170004_nDn.ps"}));
            return testing::Test::HasFailure() ? 1 : 0;
        })) << fs.type;
    }
}

TEST(IndexUpkeepOnDisks, MergeAcrossTwoDisksOrdersWithinADay)
{
    EXPECT_EQ(0, world::run({}, [&] {
        static machine_info info {};
        machine_info_pointer = &info;
        on_disk(file_systems[0], "/tmp/hdda.img", "/dev/sda1", "/hdda");
        on_disk(file_systems[1], "/tmp/hddb.img", "/dev/sdb1", "/hddb");
        world::write_file("/hdda/search.ldb", record("20170607/20170607_120000_nDn.ps", 1, 2) +
                                                  record("20170608/20170608_080000_nDn.ps", 5, 6));
        world::write_file("/hddb/search.ldb", record("20170607/20170607_090000_nDn.ps", 3, 4) +
                                                  record("20170607/20170607_130000_nDn.ps", 7, 8));
        test::CaptureOutput quiet;
        EXPECT_EQ(search_db_merge_local_dbs(nullptr), 4);
        quiet.out();
        EXPECT_EQ(names_in("/hdda/search.ndb"),
                  (std::vector<std::string> {"/hddb/20170607/20170607_090000_nDn.ps", "/hdda/20170607/20170607_120000_nDn.ps",
                                             "/hddb/20170607/20170607_130000_nDn.ps", "/hdda/20170608/20170608_080000_nDn.ps"}));
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

}  // namespace
}  // namespace dvr
