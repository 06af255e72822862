#include "platform/replace_file.hpp"

#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dvr::platform {
namespace {

// Writes are gathered up to this much: a rewrite of a million 108-byte index records makes
// a few thousand calls, not a million.
constexpr std::size_t gather_bytes = 64 * 1024;

bool single_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

UniqueFd open_directory(const char* path)
{
    return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

FileReplacement::FileReplacement(const std::string& path, mode_t mode, std::string_view temporary)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd directory = open_directory(dir.c_str());
    if (!directory) {
        fail("open", errno);
        return;
    }
    start(std::move(directory), slash == std::string::npos ? path : std::string_view(path).substr(slash + 1), mode,
          temporary);
}

FileReplacement::FileReplacement(int dir, std::string_view name, mode_t mode, std::string_view temporary)
{
    // Held as a descriptor of its own: the caller may close theirs before the commit.
    UniqueFd directory(dir == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                       : ::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!directory) {
        fail("open", errno);
        return;
    }
    start(std::move(directory), name, mode, temporary);
}

void FileReplacement::start(UniqueFd dir, std::string_view name, mode_t mode, std::string_view temporary)
{
    dir_ = std::move(dir);
    name_ = name;
    temporary_ = temporary.empty() ? "." + name_ + ".tmp" : std::string(temporary);
    if (!single_name(name_) || !single_name(temporary_) || temporary_ == name_) {
        fail("openat", EINVAL);
        return;
    }
    // What a killed run left. Should it not go, the exclusive create below says so.
    ::unlinkat(dir_.get(), temporary_.c_str(), 0);
    file_.reset(::openat(dir_.get(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!file_) {
        fail("openat", errno);
        return;
    }
    temporary_made_ = true;
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) {
        fail("fstat", errno);
        return;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    // Made private by its mode; the replacement gets the target's mode whatever the umask.
    if (::fchmod(file_.get(), mode) != 0) {
        fail("fchmod", errno);
        return;
    }
    buffer_.reserve(gather_bytes);
}

FileReplacement::~FileReplacement()
{
    if (!temporary_made_)
        return;
    const int saved = errno;
    file_.reset();
    if (temporary_is_ours())
        ::unlinkat(dir_.get(), temporary_.c_str(), 0);
    errno = saved;
}

bool FileReplacement::fail(const char* call, int error)
{
    if (error_ == 0) {
        failed_call_ = call;
        error_ = error;
    }
    errno = error;
    return false;
}

bool FileReplacement::temporary_is_ours() const
{
    struct stat st {};
    return ::fstatat(dir_.get(), temporary_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
           st.st_ino == inode_;
}

bool FileReplacement::flush()
{
    const Transfer out = write_all(file_.get(), buffer_.data(), buffer_.size());
    buffer_.clear();
    return out.whole || fail("write", out.error);
}

bool FileReplacement::write(const void* data, std::size_t size)
{
    if (error_ != 0 || committed_)
        return fail(failed_call_ ? failed_call_ : "write", error_ ? error_ : EINVAL);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (buffer_.size() + size <= gather_bytes) {
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return true;
    }
    if (!flush())
        return false;
    if (size < gather_bytes) {
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return true;
    }
    const Transfer out = write_all(file_.get(), bytes, size);
    return out.whole || fail("write", out.error);
}

bool FileReplacement::sync()
{
    if (error_ != 0 || committed_)
        return fail(failed_call_ ? failed_call_ : "fsync", error_ ? error_ : EINVAL);
    if (!flush())
        return false;
    if (::fsync(file_.get()) != 0)
        return fail("fsync", errno);
    return true;
}

bool FileReplacement::commit()
{
    if (error_ != 0 || committed_)
        return fail(failed_call_ ? failed_call_ : "renameat", error_ ? error_ : EINVAL);
    if (!sync())
        return false;
    // A delayed write error can show only at the close.
    if (::close(file_.release()) != 0)
        return fail("close", errno);
    if (!temporary_is_ours())
        return fail("renameat", ESTALE);
    if (::renameat(dir_.get(), temporary_.c_str(), dir_.get(), name_.c_str()) != 0)
        return fail("renameat", errno);
    temporary_made_ = false;
    committed_ = true;
    // The rename reaches the disk with its directory.
    if (::fsync(dir_.get()) != 0)
        return fail("fsync directory", errno);
    return true;
}

}  // namespace dvr::platform
