// The names a directory of a disk holds.
#include "storage/index/dir_names.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace dvr::index {

std::vector<std::string> listed_names(UniqueFd fd)
{
    std::vector<std::string> names;
    if (!fd)
        return names;
    DIR* d = ::fdopendir(fd.get());
    if (!d)
        return names;
    fd.release();
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

std::vector<std::string> sorted_names(UniqueFd fd)
{
    std::vector<std::string> names = listed_names(std::move(fd));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dvr::index
