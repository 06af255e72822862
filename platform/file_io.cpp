#include "platform/file_io.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dvr::platform {

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

Replace replace_file(const std::string& path, mode_t mode,
                     const std::function<std::string()>& contents)
{
    std::string temporary = path + ".XXXXXX";
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file)
        return Replace::cannot_create;
    // mkostemp makes the file private; the replacement gets the mode asked for.
    bool written = ::fchmod(file.get(), mode) == 0 && write_all(file.get(), contents()) &&
                   ::fsync(file.get()) == 0;
    written = ::close(file.release()) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return Replace::cannot_write;
    }
    // The rename reaches the disk with its directory.
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory)
        ::fsync(directory.get());
    return Replace::done;
}

}  // namespace dvr::platform
