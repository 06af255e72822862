#include "platform/emul/clock_state.hpp"

#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>

namespace dvr::emul {

double monotonic_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::int64_t microseconds_of(const timeval& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000 + time.tv_usec;
}

timeval timeval_of(std::int64_t microseconds)
{
    std::int64_t whole = microseconds / 1000000;
    std::int64_t part = microseconds % 1000000;
    if (part < 0) {   // before 1970: the microseconds stay 0 to 999,999
        --whole;
        part += 1000000;
    }
    timeval time {};
    time.tv_sec = static_cast<time_t>(whole);
    time.tv_usec = static_cast<suseconds_t>(part);
    return time;
}

namespace {

// The state file's two values: the time set, in microseconds, and when.
struct ClockFile {
    std::int64_t time;
    double since;
};

// Nothing for a missing file; false for one that is not a clock's state.
bool parse_clock(const std::string& path, std::optional<ClockFile>& out)
{
    out.reset();
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return true;
    long long seconds = 0;
    long microseconds = 0;
    double since = 0;
    const bool read = std::fscanf(file, "time = %lld.%ld since = %lf", &seconds, &microseconds, &since) == 3;
    std::fclose(file);
    if (read)
        out = ClockFile {static_cast<std::int64_t>(seconds) * 1000000 + microseconds, since};
    return read;
}

}  // namespace

bool read_clock(const std::string& path, timeval& now)
{
    ::gettimeofday(&now, nullptr);
    std::optional<ClockFile> clock;
    if (!parse_clock(path, clock))
        return false;
    // Whole microseconds from the time set: the clock keeps its microseconds exact.
    if (clock)
        now = timeval_of(clock->time + static_cast<std::int64_t>((monotonic_seconds() - clock->since) * 1e6));
    return true;
}

int write_clock(const std::string& path, const timeval& time)
{
    const std::string temporary = path + ".new";
    std::FILE* file = std::fopen(temporary.c_str(), "we");
    if (!file)
        return -1;
    std::fprintf(file, "time = %lld.%06ld\nsince = %.9f\n", static_cast<long long>(time.tv_sec),
                 static_cast<long>(time.tv_usec), monotonic_seconds());
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0)
        return -1;
    return 0;
}

std::optional<timeval> access_clock(const std::string& path, std::uint32_t tick_ms)
{
    timeval now {};
    if (tick_ms == 0)
        return read_clock(path, now) ? std::optional(now) : std::nullopt;
    // Moved by accesses only: the time set stays put between them.
    LockedFile lock(path + ".lock");
    std::optional<ClockFile> clock;
    if (!parse_clock(path, clock))
        return std::nullopt;
    if (clock)
        now = timeval_of(clock->time);
    else
        ::gettimeofday(&now, nullptr);
    if (write_clock(path, timeval_of(microseconds_of(now) + std::int64_t {tick_ms} * 1000)) != 0)
        return std::nullopt;
    return now;
}

LockedFile::LockedFile(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
{
    if (fd_)
        ::flock(fd_.get(), LOCK_EX);
}

std::string LockedFile::read() const
{
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

bool LockedFile::replace(std::string_view text) const
{
    if (::ftruncate(fd_.get(), 0) != 0)
        return false;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done,
                                   static_cast<off_t>(done));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool take_fault(const std::string& faults_file, std::string_view kind, std::uint64_t limit)
{
    if (limit == 0)
        return false;
    LockedFile file(faults_file);
    if (!file.ok())
        return false;
    std::map<std::string, std::uint64_t, std::less<>> counts;
    std::istringstream lines(file.read());
    std::string name;
    std::uint64_t count = 0;
    while (lines >> name >> count)
        counts[name] = count;
    auto& used = counts[std::string(kind)];
    if (used >= limit)
        return false;
    ++used;
    std::ostringstream out;
    for (const auto& [k, n] : counts)
        out << k << ' ' << n << '\n';
    return file.replace(out.str());
}

bool append_line(const std::string& path, const std::string& line)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    const std::string text = line + "\n";
    return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace dvr::emul
