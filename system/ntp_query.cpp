// One question to an NTP server: how far off the recorder's clock is.
#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* ntpdate = "/sbin/ntpdate";
constexpr std::size_t server_name_max = 255;

// A name from the configuration or the network page: it becomes an argument of ntpdate,
// which must not take it for an option.
bool usable_server(const char* server)
{
    if (server == nullptr || server[0] == '\0' || server[0] == '-')
        return false;
    return ::strnlen(server, server_name_max + 1) <= server_name_max;
}

int whole_seconds(double offset)
{
    const double truncated = std::trunc(offset);
    if (truncated >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (truncated <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(truncated);
}

}  // namespace

extern "C" int ntp_query(const char* server, int* offset)
{
    if (!usable_server(server))
        return 0;
    // Held only while the child is started.
    dvr::ipc::ResourceGuard held(dvr::timekeeping::time_sem);
    int ends[2];
    if (::pipe(ends) != 0) {
        std::puts("Error create pipe");
        held.release();
        std::exit(1);
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        ::execl(ntpdate, "ntpdate", "-q", server, static_cast<char*>(nullptr));
        ::_exit(0);
    }
    ::close(ends[1]);
    held.release();
    std::FILE* answer = ::fdopen(ends[0], "r");
    if (answer == nullptr) {
        std::puts("Error fdopen()");
        std::exit(1);
    }

    // A far-off clock (a board that lost its date) is off by some 10^9 seconds: a float
    // would round that by a minute or more.
    double seconds = 0;
    bool offset_seen = false;
    bool no_server = false;
    char line[1024];
    while (std::fgets(line, sizeof line, answer)) {
        std::printf("<< %s", line);
        std::fflush(stdout);
        if (const char* at = std::strstr(line, "offset")) {
            if (std::sscanf(at, "offset %lf", &seconds) == 1)
                offset_seen = true;
        } else if (std::strstr(line, "no server")) {
            no_server = true;
        }
    }
    std::fclose(answer);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    if (!offset_seen || no_server)
        return 0;
    if (offset)
        *offset = whole_seconds(seconds);
    return 1;
}
