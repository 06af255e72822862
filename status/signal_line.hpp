// The line both upgrade builds print for a signal that does not end their run, put together
// for a signal handler: no allocation, no stdio, only write(2).
#pragma once

#include <unistd.h>

#include <cstddef>

namespace dvr::status {

// Writes "signal_trap signal=N\n" to `fd`; the result of write(2), errno as it left it.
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
    return ::write(fd, line, length);
}

}  // namespace dvr::status
