// A package left on the stick is flashed again at every start: USB mode removes it, and when
// the stick refuses (write-protected, or a FAT the kernel turned read-only after an error)
// the board is reset only once the stick is out.
//
// fwkeeper has stopped the recorder's programs, among them whatever unmounts a stick that
// is pulled. Such a stick's file system stays mounted with its cached entries: its package
// directory, and often the package, are still found at their paths on the same file system.
// The kernel removes a block device's /sys/dev/block/MAJOR:MINOR entry when the device
// leaves, mounted or not, so that entry tells the pull where the path cannot.
#include "upgrade/stick.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace dvr::up {
namespace {

// The names USB mode removes.
constexpr const char* package_names[] = {"flash.bin", "up_table", "fwkeeper"};

// Whether nothing of the package is left at `directory` (a descriptor, or AT_FDCWD with a
// path). Only "not there" counts: any other answer (a read error of the stick) could not
// tell.
bool package_gone(int directory, const std::string& path)
{
    for (const char* name : package_names) {
        const std::string at = path.empty() ? name : path + "/" + name;
        struct stat st {};
        if (::fstatat(directory, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            (errno != ENOENT && errno != ENOTDIR))
            return false;
    }
    return true;
}

enum class Entry { listed, absent, unknown };

// The block device's own entry, not where its link leads.
Entry block_device_entry(dev_t device)
{
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", ::major(device), ::minor(device));
    struct stat st {};
    if (::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Entry::listed;
    return errno == ENOENT ? Entry::absent : Entry::unknown;
}

}  // namespace

bool package_removed()
{
    UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!here || !package_gone(here.get(), ""))
        return false;
    if (::syncfs(here.get()) != 0) {
        std::perror("syncfs");
        return false;
    }
    return true;
}

// Only an entry seen before the wait can be seen to go: a kernel or a /sys without one
// would otherwise read as a stick pulled at once, and the board would reset into the same
// upgrade.
Stick watch_stick(std::string path, dev_t device)
{
    Stick stick {std::move(path), device, false};
    stick.device_listed = ::major(device) != 0 && block_device_entry(device) == Entry::listed;
    return stick;
}

std::optional<Stick> stick_here()
{
    char cwd[PATH_MAX];
    struct stat here {};
    if (!::getcwd(cwd, sizeof cwd) || ::stat(".", &here) != 0)
        return std::nullopt;
    return watch_stick(cwd, here.st_dev);
}

bool stick_pulled(const Stick& stick)
{
    if (stick.device_listed && block_device_entry(stick.device) == Entry::absent)
        return true;
    struct stat st {};
    if (::stat(stick.path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return st.st_dev != stick.device && package_gone(AT_FDCWD, stick.path);
}

}  // namespace dvr::up
