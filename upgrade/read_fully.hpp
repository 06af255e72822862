// Reading a whole buffer from a file: one read may return less than asked.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace dvr::up {

// Reads until `size` bytes are in or the file ends. The number of bytes read, or -1 (errno
// set) on an error; the bytes not read keep what they held.
inline ssize_t read_fully(int fd, void* buf, std::size_t size)
{
    auto* out = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

}  // namespace dvr::up
