// One owning handle for file descriptors: early returns leak nothing.
#pragma once

#include <cerrno>
#include <unistd.h>

namespace dvr {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Hands the descriptor on; this handle no longer closes it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the held descriptor (EINTR is not retried: the descriptor is gone either way)
    // and keeps errno, so a caller can still report the error that made it give up.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace dvr
