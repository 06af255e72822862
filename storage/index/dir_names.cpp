// The one listing of a directory on a disk.
#include "storage/index/dir_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace dvr::index {

platform::Result<Names> listed_names(int dir)
{
    // The stream closes the descriptor it is given, so it gets a copy; the copy shares the
    // caller's position in the directory, which an earlier listing may have left at its end.
    UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return platform::last_error("fcntl");
    const UniqueDir stream(::fdopendir(copy.get()));
    if (!stream)
        return platform::last_error("fdopendir");
    (void)copy.release();
    ::rewinddir(stream.get());
    Names names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(stream.get());
        if (e == nullptr) {
            if (errno != 0)
                return platform::last_error("readdir");
            return names;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
}

platform::Result<Names> listed_names(const platform::DiskTree& tree, std::string_view relative)
{
    if (!tree)
        return platform::SysError {"open", errno != 0 ? errno : EBADF};
    if (relative.empty())
        return listed_names(tree.fd());
    const UniqueFd dir = tree.open_directory(relative);
    if (!dir)
        return platform::last_error("open");
    return listed_names(dir.get());
}

platform::Result<Names> sorted_names(const platform::DiskTree& tree, std::string_view relative)
{
    platform::Result<Names> names = listed_names(tree, relative);
    if (names)
        std::sort(names->begin(), names->end());
    return names;
}

platform::Result<bool> present_at(int dir, const std::string& name)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return platform::last_error("fstatat");
}

}  // namespace dvr::index
