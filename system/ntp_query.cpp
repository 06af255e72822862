// One question to an NTP server: how far off the recorder's clock is.
#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include "platform/process.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

using dvr::platform::Stream;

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
    const char* const argv[] = {"ntpdate", "-q", server, nullptr};
    // Held only while the child is started.
    dvr::ipc::ResourceGuard held(dvr::timekeeping::time_sem);
    dvr::platform::Result<dvr::platform::Child> child = dvr::platform::start(
        {.argv = argv, .program = ntpdate, .output = Stream::capture, .errors = Stream::capture});
    held.release();
    if (!child && std::string_view(child.error().call) == "pipe2") {
        std::puts("Error create pipe");
        std::exit(1);
    }
    // Without ntpdate there is no answer, as when it finds no server.
    std::string answer;
    if (child) {
        if (dvr::platform::Result<dvr::platform::Exit> done = child->finish())
            answer = std::move(done->output);
    }

    // A far-off clock (a board that lost its date) is off by some 10^9 seconds: a float
    // would round that by a minute or more.
    double seconds = 0;
    bool offset_seen = false;
    bool no_server = false;
    for (std::size_t at = 0; at < answer.size();) {
        // A line as fgets gives it into 1,024 bytes: a longer one comes in pieces.
        const std::size_t newline = answer.find('\n', at);
        const std::size_t end = newline == std::string::npos ? answer.size() : newline + 1;
        const std::string line = answer.substr(at, std::min<std::size_t>(end - at, 1023));
        at += line.size();
        std::printf("<< %s", line.c_str());
        std::fflush(stdout);
        if (const char* found = std::strstr(line.c_str(), "offset")) {
            if (std::sscanf(found, "offset %lf", &seconds) == 1)
                offset_seen = true;
        } else if (std::strstr(line.c_str(), "no server")) {
            no_server = true;
        }
    }

    if (!offset_seen || no_server)
        return 0;
    if (offset)
        *offset = whole_seconds(seconds);
    return 1;
}
