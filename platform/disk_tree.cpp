#include "platform/disk_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace dvr::platform {
namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool fail(int error)
{
    errno = error;
    return false;
}

// Refuses what is not a regular file, with the errno the header promises.
bool regular(const struct stat& st)
{
    if (S_ISREG(st.st_mode))
        return true;
    return fail(S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EBADFD);
}

// Whether `relative` is a name beneath a mount point: not absolute, no empty, "." or ".."
// component, no NUL, and within the kernel's limits.
bool well_formed(std::string_view relative)
{
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
        return fail(EINVAL);
    if (relative.size() >= PATH_MAX)
        return fail(ENAMETOOLONG);
    for (std::string_view rest = relative;;) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..")
            return fail(EINVAL);
        if (component.size() > NAME_MAX)
            return fail(ENAMETOOLONG);
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

std::string_view last_component(std::string_view relative)
{
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

UniqueFd open_regular_at(int dir, const char* name, int flags, mode_t mode)
{
    struct stat st {};
    return open_regular_at(dir, name, flags, st, mode);
}

UniqueFd open_regular_at(int dir, const char* name, int flags, struct stat& st, mode_t mode)
{
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!regular(st))
            return UniqueFd();
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        return UniqueFd();
    }
    // Between the look and the open the entry may change: the open itself follows no link and
    // waits for no fifo, and what it opened is looked at again.
    UniqueFd fd(::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd && (::fstat(fd.get(), &st) != 0 || !regular(st)))
        fd.reset();
    return fd;
}

DiskTree::DiskTree(const char* mount_point)
    : root_(::open(mount_point, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    struct stat st {};
    if (root_ && ::fstat(root_.get(), &st) != 0)
        root_.reset();
    device_ = st.st_dev;
}

bool DiskTree::on_disk(int fd) const
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    return st.st_dev == device_ || fail(EXDEV);
}

UniqueFd DiskTree::walk(std::string_view relative, bool whole) const
{
    if (!root_) {
        errno = EBADF;
        return UniqueFd();
    }
    if (!well_formed(relative))
        return UniqueFd();
    // The mount point is walked from as it is; it is duplicated only when it is the answer.
    UniqueFd dir;
    std::string component;
    for (std::string_view rest = relative;;) {
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos && !whole)
            break;
        const int at = dir ? dir.get() : root_.get();
        component.assign(rest.substr(0, slash));
        UniqueFd next(::openat(at, component.c_str(), directory_flags));
        // With O_DIRECTORY some kernels answer a link with ENOTDIR rather than ELOOP.
        struct stat st {};
        if (!next && errno == ENOTDIR && ::fstatat(at, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            errno = ELOOP;
        if (next && !on_disk(next.get()))
            next.reset();
        if (!next)
            return UniqueFd();
        dir = std::move(next);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return dir ? std::move(dir) : UniqueFd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
}

std::optional<DiskTree::Entry> DiskTree::parent(std::string_view relative) const
{
    UniqueFd dir = walk(relative, false);
    if (!dir)
        return std::nullopt;
    return Entry {std::move(dir), std::string(last_component(relative))};
}

UniqueFd DiskTree::open_file(std::string_view relative, int flags, mode_t mode) const
{
    UniqueFd fd;
    struct stat st {};
    if (root_ && relative.find('/') == std::string_view::npos) {
        // A file of the mount point itself: no directory to walk to.
        if (!well_formed(relative))
            return UniqueFd();
        fd = open_regular_at(root_.get(), std::string(relative).c_str(), flags, st, mode);
    } else {
        auto entry = parent(relative);
        if (!entry)
            return UniqueFd();
        fd = open_regular_at(entry->dir.get(), entry->name.c_str(), flags, st, mode);
    }
    // A file bound over this name from elsewhere is another file system's.
    if (fd && st.st_dev != device_) {
        fd.reset();
        errno = EXDEV;
    }
    return fd;
}

UniqueFd DiskTree::open_directory(std::string_view relative) const
{
    return walk(relative, true);
}

int DiskTree::unlink(std::string_view relative, int flags) const
{
    auto entry = parent(relative);
    return entry ? unlink_in(entry->dir.get(), entry->name, flags) : -1;
}

int DiskTree::unlink_in(int dir, std::string_view name, int flags)
{
    if (!well_formed(name))
        return -1;
    if (name.find('/') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::unlinkat(dir, std::string(name).c_str(), flags);
}

int TreeDirs::dir_of(std::string_view relative)
{
    const std::size_t slash = relative.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    if (!fd_ || dir != dir_) {
        fd_.reset();
        std::optional<DiskTree::Entry> entry = tree_.parent(relative);
        if (!entry)
            return -1;
        fd_ = std::move(entry->dir);
        dir_ = dir;
    }
    return fd_.get();
}

int unlink_beneath(std::string_view path)
{
    const std::size_t slash = path.size() > 1 && path[0] == '/' ? path.find('/', 1) : std::string_view::npos;
    if (slash == std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    const DiskTree tree(std::string(path.substr(0, slash)).c_str());
    return tree ? tree.unlink(path.substr(slash + 1)) : -1;
}

int DiskTree::rename(std::string_view from, std::string_view to) const
{
    auto source = parent(from);
    if (!source)
        return -1;
    auto target = parent(to);
    if (!target)
        return -1;
    return ::renameat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str());
}

}  // namespace dvr::platform
