// Socket receives with a deadline. The waits use poll(2): select(2) cannot take a descriptor
// numbered FD_SETSIZE or more, which a busy recorder program reaches.
#include "system/network.h"

#include "platform/clock.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

enum class Wait { readable, timed_out, urgent, interrupted, failed };

// Deadlines run on the monotonic clock: a step of the wall clock (NTP, the time set by
// hand) neither cuts a receive short nor stretches it.
std::int64_t monotonic_microseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::int64_t deadline_after(int seconds)
{
    return monotonic_microseconds() + static_cast<std::int64_t>(seconds) * 1000000;
}

// Rounded up, so that a wait that times out ends at the deadline or after it.
int milliseconds_until(std::int64_t deadline)
{
    const std::int64_t left = std::max<std::int64_t>(deadline - monotonic_microseconds(), 0);
    const std::int64_t ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Wait wait_readable(int fd, std::int64_t deadline)
{
    for (;;) {
        pollfd request {fd, POLLIN | POLLPRI, 0};
        int ready = ::poll(&request, 1, milliseconds_until(deadline));
        if (ready < 0)
            return errno == EINTR ? Wait::interrupted : Wait::failed;
        if (ready == 0) {
            // A wait longer than poll takes goes on.
            if (milliseconds_until(deadline) == 0)
                return Wait::timed_out;
            continue;
        }
        if (request.revents & POLLNVAL) {
            errno = EBADF;
            return Wait::failed;
        }
        if (request.revents & POLLPRI)
            return Wait::urgent;
        // Readable, or an error or hang-up that the receive reports.
        return Wait::readable;
    }
}

// The two receives, told apart by their message prefix and whether they gather n bytes
// through interruptions or take one receive.
int receive(const char* who, bool gather, int fd, void* buffer, int size, int seconds)
{
    const std::string prefix = std::string(who) + "(): ";
    auto fail = [&](const char* what) {
        std::perror((prefix + what).c_str());
        std::printf("sock_fd=%d\n", fd);
        std::fflush(stdout);
    };
    if (fd < 0) {
        std::printf("%sinvalid socket fd(%d) !!\n", prefix.c_str(), fd);
        std::fflush(stdout);
        return -1;
    }
    const std::int64_t deadline = deadline_after(seconds);
    if (size < 1)
        return 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    int received = 0;
    while (received < size) {
        switch (wait_readable(fd, deadline)) {
        case Wait::interrupted:
            fail("EINTR ");
            if (gather)
                continue;
            return -1;
        case Wait::failed:
            fail("select ");
            return -1;
        case Wait::timed_out:
            return 0;
        case Wait::urgent:
            std::printf("%sERROR, sock_fd=%d\n", prefix.c_str(), fd);
            std::fflush(stdout);
            return -1;
        case Wait::readable:
            break;
        }
        ssize_t count = ::recv(fd, bytes + received, static_cast<std::size_t>(size - received), 0);
        if (count < 0 && errno == EINTR) {
            fail("EINTR ");
            if (gather)
                continue;
            return -1;
        }
        if (count < 0) {
            fail("FD SET but read error ");
            return -1;
        }
        if (count == 0) {
            std::printf("%sFD SET but no data, fd(%d) !!\n", prefix.c_str(), fd);
            std::fflush(stdout);
            return -1;
        }
        received += static_cast<int>(count);
        if (!gather)
            break;
    }
    return received;
}

}  // namespace

// For the recorder's programs, whose deadlines are times of day.
extern "C" void timeval_remaining(const struct timeval* deadline, struct timeval* out)
{
    const timeval now = dvr::platform::current_time();
    long long seconds = static_cast<long long>(deadline->tv_sec) - now.tv_sec;
    long long microseconds = static_cast<long long>(deadline->tv_usec) - now.tv_usec;
    if (microseconds < 0) {
        microseconds += 1000000;
        --seconds;
    }
    // A deadline that has passed leaves no time, not a negative wait.
    if (seconds < 0) {
        seconds = 0;
        microseconds = 0;
    }
    out->tv_sec = static_cast<time_t>(seconds);
    out->tv_usec = static_cast<suseconds_t>(microseconds);
}

extern "C" int h_sock_rcv_n(int fd, void* buffer, int n, int seconds)
{
    return receive("h_sock_rcv_n", true, fd, buffer, n, seconds);
}

extern "C" int h_sock_rcv(int fd, void* buffer, int length, int seconds)
{
    return receive("h_sock_rcv", false, fd, buffer, length, seconds);
}
