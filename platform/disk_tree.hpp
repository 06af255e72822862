// Files on recording disks, backup disks and USB sticks. What lies on a disk may have been put
// there by another recorder or a PC: a name read from it (its directories, an index record, a
// stick) must not lead out of it, and a link, a fifo or a device node in a file's place must
// neither redirect a write nor hang a read (platform/README.md, "Files on disks").
#pragma once

#include "platform/fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace dvr::platform {

// Opens `name` in the directory `dir` (a descriptor, or AT_FDCWD for a path) as every file on
// a disk is opened: never through a symbolic link (ELOOP), never waiting for a fifo's other
// end, and only when it is a regular file (a directory gives EISDIR, anything else EBADFD).
// Something that is not a regular file is refused before it is opened where it can be seen
// first, since opening some device nodes already acts. `flags` as open(2) takes them;
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added. No descriptor, errno set, on failure.
UniqueFd open_regular_at(int dir, const char* name, int flags, mode_t mode = 0);
// The same, with the open file's fstat in `st` (its st_dev tells whether it is on a disk).
UniqueFd open_regular_at(int dir, const char* name, int flags, struct stat& st, mode_t mode = 0);

// The file tree of one disk below its mount point. Names are taken relative to the mount
// point ("20170607/20170607_173856_pFw.ps") and resolved one component at a time with
// openat: no symbolic link is followed (ELOOP), a name that is absolute or holds an empty,
// "." or ".." component is refused (EINVAL), a component past NAME_MAX or a name past
// PATH_MAX too (ENAMETOOLONG), and every directory and file reached must be on the mount
// point's file system (EXDEV). The kernels of the boards lack openat2, so the checks are
// made here. Calls mirror the system calls: -1 or no descriptor, errno set.
class DiskTree {
public:
    // The mount point is the system's own path (e.g. "/hdda") and is opened as it is.
    explicit DiskTree(const char* mount_point);

    explicit operator bool() const { return static_cast<bool>(root_); }
    // The mount point's directory, for listing it.
    int fd() const { return root_.get(); }
    // The file system of the mount point: a file reached by another way (an *at call in a
    // directory TreeDirs reached) is on the disk when its st_dev is this.
    dev_t device() const { return device_; }

    // The directory that holds the last component of a name, opened and checked, and that
    // component, not yet looked at: for the *at calls the operations below do not cover
    // (fstatat, mkdirat, a replacement through FileReplacement).
    struct Entry {
        UniqueFd dir;
        std::string name;
    };
    std::optional<Entry> parent(std::string_view relative) const;

    // A regular file, as open_regular_at opens it, on the disk's own file system.
    UniqueFd open_file(std::string_view relative, int flags, mode_t mode = 0) const;
    // A directory, for listing (fdopendir) or for the *at calls.
    UniqueFd open_directory(std::string_view relative) const;
    // unlinkat(2): `flags` 0 for a file, AT_REMOVEDIR for an empty directory. A link is
    // removed itself, never what it names.
    int unlink(std::string_view relative, int flags = 0) const;
    // The same for one name in a directory this tree reached (an Entry's, or
    // open_directory's), for callers that remove several files of one directory: the name
    // is one component, checked as every name here is (EINVAL).
    static int unlink_in(int dir, std::string_view name, int flags = 0);
    // renameat(2) within the disk.
    int rename(std::string_view from, std::string_view to) const;

private:
    // The directory that `relative` names (`whole`), or the one that holds its last
    // component, reached step by step from the mount point.
    UniqueFd walk(std::string_view relative, bool whole) const;
    bool on_disk(int fd) const;

    UniqueFd root_;
    dev_t device_ = 0;
};

// The directories a run of names reaches through a tree: the names of one directory follow
// each other in an index (a day's recordings), so the run walks to each directory once, not
// once for every name. Kept for one run: a directory the caller removes must be forgotten.
class TreeDirs {
public:
    explicit TreeDirs(const DiskTree& tree) : tree_(tree) {}

    // The directory that holds `relative`'s last component: -1 with errno when it is not
    // reached.
    int dir_of(std::string_view relative);
    void forget() { fd_.reset(); }

private:
    const DiskTree& tree_;
    UniqueFd fd_;
    std::string dir_;
};

// Removes the file at an absolute path beneath the directory its first component names (a
// disk's mount point such as "/hdda", or "/tmp"), as DiskTree::unlink does: a link is
// removed itself, nothing outside that file system is touched. -1 with errno on failure.
int unlink_beneath(std::string_view path);

}  // namespace dvr::platform
