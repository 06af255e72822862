// A recording file being written from the frames of another (cuts, copies, event exports):
// created as open(2) with O_CREAT|O_TRUNC and mode 0644 would, but only as a regular file
// reached without a link and never the source itself (that truncation would destroy the
// recording before it is read). Frames are gathered into large checked writes; the first
// failure ends the writing and is kept, and the target counts as written only when every
// write, its sync and its close succeeded: a pulled stick or a full disk is no backup.
#pragma once

#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "storage/recording/ps_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dvr::recording {

class FrameTarget {
public:
    // Frames gathered before a write: few enough that the copy into the buffer and the write
    // out of it stay in the processor's cache (a copy gathering 2 MiB ran at three quarters of
    // a plain block copy's rate).
    static constexpr std::size_t gathered = 256 << 10;
    // The buffer's room: what is gathered and the largest frame, so that one always fits.
    static constexpr std::size_t room = gathered + PS_FRAME_SIZE_MAX;

    FrameTarget(const char* path, int source) : fd_(platform::open_regular_at(AT_FDCWD, path, O_RDWR | O_CREAT, 0644))
    {
        struct stat from {}, to {};
        if (!fd_ || ::fstat(source, &from) != 0 || ::fstat(fd_.get(), &to) != 0) {
            fd_.reset();
        } else if (from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
            fd_.reset();
            errno = EINVAL;
        } else if (::ftruncate(fd_.get(), 0) != 0) {
            fd_.reset();
        } else {
            buffer_.reserve(room);
        }
    }

    explicit operator bool() const { return static_cast<bool>(fd_); }
    bool failed() const { return error_ != 0; }
    // The errno of the first failure; 0 while none.
    int error() const { return error_; }
    // Bytes handed to append(), and bytes of them the file system has taken.
    std::uint64_t appended() const { return appended_; }
    std::uint64_t written() const { return written_; }

    // Appends the pieces of one frame (or of the info block); false once a write failed.
    bool append(std::span<const unsigned char> a, std::span<const unsigned char> b = {})
    {
        if (buffer_.size() + a.size() + b.size() > gathered && !flush())
            return false;
        buffer_.insert(buffer_.end(), a.begin(), a.end());
        buffer_.insert(buffer_.end(), b.begin(), b.end());
        appended_ += a.size() + b.size();
        return error_ == 0;
    }

    // Writes what is gathered, syncs and closes (once): true when all of it succeeded.
    bool finish()
    {
        if (!fd_)
            return error_ == 0;
        if (flush() && ::fsync(fd_.get()) != 0 && error_ == 0)
            error_ = errno;
        const int fd = fd_.release();
        if (::close(fd) != 0 && error_ == 0)
            error_ = errno;
        return error_ == 0;
    }

private:
    bool flush()
    {
        if (error_ != 0)
            return false;
        const platform::Transfer t = platform::write_all(fd_.get(), buffer_.data(), buffer_.size());
        written_ += t.done;
        buffer_.clear();
        error_ = t.error;
        return error_ == 0;
    }

    UniqueFd fd_;
    std::vector<unsigned char> buffer_;
    std::uint64_t appended_ = 0;
    std::uint64_t written_ = 0;
    int error_ = 0;
};

}  // namespace dvr::recording
