// The line both upgrade builds print for a signal that does not end their run, put together
// for a signal handler: no allocation, no stdio, only write(2).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace dvr::status {

// Writes "signal_trap signal=N\n" to `fd`: the bytes written, or -1 with errno as write(2)
// left it. A write that another signal's handler interrupts is made again: signals sent in a
// burst while the output is backed up each keep their line.
inline ssize_t write_signal_line(int fd, int signo)
{
    constexpr char prefix[] = "signal_trap signal=";
    char line[sizeof prefix + 12];
    std::size_t length = 0;
    for (; length < sizeof prefix - 1; ++length)
        line[length] = prefix[length];
    char digits[12];
    std::size_t count = 0;
    unsigned n = signo < 0 ? 0u : static_cast<unsigned>(signo);
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n && count < sizeof digits);
    while (count)
        line[length++] = digits[--count];
    line[length++] = '\n';
    std::size_t written = 0;
    while (written < length) {
        const ssize_t put = ::write(fd, line + written, length - written);
        if (put > 0)
            written += static_cast<std::size_t>(put);
        else if (!(put < 0 && errno == EINTR))
            return put < 0 ? -1 : static_cast<ssize_t>(written);
    }
    return static_cast<ssize_t>(written);
}

}  // namespace dvr::status
