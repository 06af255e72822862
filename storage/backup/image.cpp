// The backup image on the first recording disk: its size, its check, its fill and its making
// with dd, mkfs.ext3 and tune2fs in a child.
#include "storage/backup/image.h"
#include "storage/backup/image.hpp"

#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "storage/disk/space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

namespace dvr::backup {

namespace {

constexpr const char* image_name = "backup";
constexpr int image_mbytes = 10240;

// The disk may come from another recorder: a link named "backup" must not send the image
// elsewhere.
constexpr int image_flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

// The image's path, or "" without a first recording disk (the path would then be "/backup",
// the disc backup's work directory).
std::string image_path()
{
    const std::string dir = disk_first_hdd_dir();
    return dir.empty() ? std::string() : dir + "/" + image_name;
}

bool run_step(const char* const* argv, int output = -1)
{
    platform::Command command {.argv = argv};
    if (output >= 0) {
        command.output = platform::Stream::descriptor;
        command.descriptor = output;
    }
    const platform::Result<platform::Exit> done = platform::run(command);
    if (!done) {
        std::fprintf(stderr, "%s: %s\n", argv[0], done.error().message().c_str());
        return false;
    }
    return done->exited(0);
}

// Whether the ext2/3 file system in the file has a journal: its superblock's magic, and the
// journal bit of its compatible features.
bool has_journal(int fd)
{
    unsigned char super[1024];
    if (!platform::read_all_at(fd, super, sizeof super, 1024).whole)
        return false;
    const unsigned magic = super[0x38] | (super[0x39] << 8);
    return magic == 0xEF53 && (super[0x5C] & 0x04) != 0;
}

// The child of backup_image_make_fs; its exit status.
int make_fs_child(const char* path)
{
    const UniqueFd image(::open(path, image_flags, 0644));
    if (!image) {
        std::perror(path);
        return -1;
    }
    const char* const dd[] = {"dd", "if=/dev/zero", "bs=1k", "count=10485760", nullptr};
    const char* const mkfs[] = {"/bin/mkfs.ext3", path, "-F", nullptr};
    const char* const tune[] = {"/bin/tune2fs", path, "-j", nullptr};
    const bool filled = run_step(dd, image.get());
    if (!filled || !run_step(mkfs))
        return -1;
    // tune2fs refuses a second journal (status 1), and the mkfs.ext3 of today already made
    // one: the image is whole when it has its journal either way.
    if (!run_step(tune) && !has_journal(image.get()))
        return -1;
    return 0;
}

}  // namespace

bool fill_image(const char* path, std::uint64_t kbytes)
{
    UniqueFd image(::open(path, image_flags, 0644));
    if (!image) {
        std::puts("fopen64 error");
        return false;
    }
    // Large writes: the image is 10 GiB, and each call costs what the kernel does per call.
    constexpr std::size_t chunk = 1 << 20;
    const std::unique_ptr<char[]> zeros(new char[chunk]());
    for (std::uint64_t left = kbytes * 1024; left > 0;) {
        const std::size_t size = left < chunk ? static_cast<std::size_t>(left) : chunk;
        if (!platform::write_all(image.get(), zeros.get(), size).whole)
            return false;
        left -= size;
    }
    return ::close(image.release()) == 0;
}

}  // namespace dvr::backup

extern "C" {

int backup_image_size_mbytes(void)
{
    const std::string path = dvr::backup::image_path();
    if (path.empty())
        return 0;
    // A link in the image's place is not followed off the disk.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    const auto mbytes = static_cast<unsigned long long>(st.st_size) >> 20;
    return mbytes > INT_MAX ? INT_MAX : static_cast<int>(mbytes);
}

int backup_image_check(void)
{
    const int mbytes = backup_image_size_mbytes();
    if (mbytes == 0) {
        std::puts("NONE BACKUP FILE");
        return 1;
    }
    if (mbytes != dvr::backup::image_mbytes) {
        const std::string path = dvr::backup::image_path();
        if (!path.empty())
            (void)dvr::platform::unlink_beneath(path);
        std::printf("backup file size error, %s file delete\n", path.c_str());
        return 1;
    }
    return 0;
}

int backup_image_fill(const char* path)
{
    if (!path)
        return 0;
    return dvr::backup::fill_image(path, dvr::backup::image_kbytes) ? 1 : 0;
}

int backup_image_make_fs(const char* path)
{
    using namespace dvr;
    if (!path)
        return -1;
    const std::string image = path;
    const platform::Result<pid_t> child = platform::start_function([&] { return backup::make_fs_child(image.c_str()); });
    if (!child)
        return -1;
    platform::wait_seconds(1);
    return *child;
}

}  // extern "C"
