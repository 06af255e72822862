// What the emulated clocks share: the state file of a clock that runs on from the time it
// was set, state files locked across processes, and faults counted in a file.
#pragma once

#include "platform/fd.hpp"

#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dvr::emul {

// The monotonic clock in seconds.
double monotonic_seconds();

// A clock's state file: "time = SECONDS.MICROSECONDS", the time it was set to, and
// "since = SECONDS.NANOSECONDS", the monotonic clock's time when that happened. The clock
// reads the time set plus the monotonic time passed since; a missing file, the machine's
// time. False (`now` the machine's time) for a file that is not such a state.
bool read_clock(const std::string& path, timeval& now);
// Replaces the file whole (another process may be reading it): 0, or -1 with errno.
int write_clock(const std::string& path, const timeval& time);

// A clock that moves `tick_ms` milliseconds per access instead of with real time (0: real
// time): the time of this access, after which the clock moves on.
std::optional<timeval> access_clock(const std::string& path, std::uint32_t tick_ms);

// Microseconds since 1970 and back.
std::int64_t microseconds_of(const timeval& time);
timeval timeval_of(std::int64_t microseconds);

// A file opened (created when missing) and held under an exclusive flock until the end of
// the scope: one process at a time changes the state behind it. Opened afresh, so that a
// forked child and its parent exclude each other too.
class LockedFile {
public:
    explicit LockedFile(const std::string& path);
    bool ok() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    std::string read() const;
    bool replace(std::string_view text) const;

private:
    UniqueFd fd_;
};

// Faults that happen the first `limit` times only, counted per kind ("open", "read" ...) in a
// file of "KIND COUNT" lines: true when this use is one of them (and counts it).
bool take_fault(const std::string& faults_file, std::string_view kind, std::uint64_t limit);

// Appends a line to a trace file.
bool append_line(const std::string& path, const std::string& line);

}  // namespace dvr::emul
