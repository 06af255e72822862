// ext3 and xfs formats.
#include "storage/disk/partitioning.h"

#include "platform/device.hpp"
#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "storage/disk/device_args.hpp"
#include "storage/disk/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using namespace dvr;

constexpr const char* mtab = "/etc/mtab";
constexpr const char* mkfs_ext3 = "/bin/mkfs.ext3";
constexpr const char* mkfs_xfs = "/sbin/mkfs.xfs";
constexpr const char* mkfs_log = "/tmp/mkfs_log";
constexpr const char* backup_log = "/tmp/backup_log";
// The recorder's backup image lives in partition 3.
constexpr int backup_partition = 3;

// The mtab that names the partition as mounted while it is formatted, made only where the
// system has none: Debian's is a link to the kernel's table, which must stay.
class TemporaryMtab {
public:
    explicit TemporaryMtab(const std::string& partition)
    {
        UniqueFd fd(::open(mtab, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd || ::fstat(fd.get(), &made_) != 0)
            return;
        made_at_all_ = true;
        platform::write_all(fd.get(), partition + " /mnt/ext ext3 rw\n");
    }
    // Removes the file it made, and only that: a file that took its place stays.
    ~TemporaryMtab()
    {
        struct stat now {};
        if (made_at_all_ && ::lstat(mtab, &now) == 0 && now.st_dev == made_.st_dev && now.st_ino == made_.st_ino)
            platform::unlink_beneath(mtab);
    }
    TemporaryMtab(const TemporaryMtab&) = delete;
    TemporaryMtab& operator=(const TemporaryMtab&) = delete;

private:
    struct stat made_ {};
    bool made_at_all_ = false;
};

// Whether the partition can be opened for writing.
bool openable(const std::string& partition)
{
    return static_cast<bool>(platform::UniqueDevice(platform::dev_open(partition.c_str(), O_RDWR | O_CLOEXEC)));
}

bool format_xfs(const std::string& partition, const char* log)
{
    const platform::Result<platform::Exit> done = storage::run_tool_logged({mkfs_xfs, "-b", "size=4096", "-f", partition}, log);
    return done && done->exited(0);
}

// The formatting child: the backup partition first when asked, then the partition.
int format_child(const char* device, const std::string& partition, bool backup)
{
    bool formatted = true;
    if (backup) {
        std::puts("Backup partition format start");
        std::fflush(stdout);
        const std::optional<std::string> backup_path = storage::partition_path(device, backup_partition);
        formatted = backup_path && format_xfs(*backup_path, backup_log);
        std::puts("Backup partition format end");
    }
    platform::unlink_beneath(backup_log);
    std::printf("%s format start\n", partition.c_str());
    std::fflush(stdout);
    formatted = format_xfs(partition, mkfs_log) && formatted;
    std::printf("%s format end\n", partition.c_str());
    std::fflush(stdout);
    return formatted ? 0 : 255;
}

}  // namespace

extern "C" {

void disk_format_ext3(const char* device, int n)
{
    const std::optional<std::string> partition = storage::partition_path(device, n);
    if (!partition)
        return;
    TemporaryMtab named(*partition);
    (void)storage::run_tool_logged(
        {mkfs_ext3, *partition, "-O", "sparse_super,large_file", "-m", "0", "-T", "largefile4"}, mkfs_log);
}

int disk_format_xfs(const char* device, int n, int backup)
{
    const std::optional<std::string> partition = storage::partition_path(device, n);
    if (!partition || !openable(*partition)) {
        const std::string named = std::string(device ? device : "") + std::to_string(n);
        std::printf("open64 error : [%s]\n", named.c_str());
        return 0;
    }
    const platform::Result<pid_t> child =
        platform::start_function([&] { return format_child(device, *partition, backup != 0); });
    return child ? *child : -1;
}

}  // extern "C"
