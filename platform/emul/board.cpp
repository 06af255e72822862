#include "platform/emul/board.hpp"

#include "platform/emul/clock_state.hpp"
#include "platform/emul/description.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace dvr::emul {
namespace {

// The settings of the board, read once per process: the clock asks for them on every read
// of the time. A test that changes them does so between processes; a forked child reads them
// anew (a nested test world builds a board of its own).
class Settings {
public:
    Settings() { ::pthread_atfork(lock, unlock, forget); }

    // Null on a real board.
    const Description* get()
    {
        std::lock_guard guard(mutex_);
        if (!read_) {
            ProbeResult probed = probe(board_settings_path);
            if (probed.kind == Probe::description && probed.description.family == "board")
                settings_ = std::move(probed.description);
            read_ = true;
        }
        return settings_ ? &*settings_ : nullptr;
    }

private:
    // Around a fork the mutex is held, so that the child does not inherit it held by a
    // thread it does not have.
    static void lock();
    static void unlock();
    static void forget();

    std::mutex mutex_;
    bool read_ = false;
    std::optional<Description> settings_;
};

Settings& settings()
{
    static Settings once;
    return once;
}

void Settings::lock()
{
    settings().mutex_.lock();
}

void Settings::unlock()
{
    settings().mutex_.unlock();
}

void Settings::forget()
{
    settings().read_ = false;
    settings().settings_.reset();
    settings().mutex_.unlock();
}

const Description* board()
{
    return settings().get();
}

std::optional<std::string> board_setting(const char* key)
{
    const Description* settings = board();
    if (!settings)
        return std::nullopt;
    const std::string* text = settings->find(key);
    if (!text)
        return std::nullopt;
    return *text;
}

void bad_setting(const char* key, const std::string& text)
{
    std::fprintf(stderr, "emulated device %s: bad %s '%s'\n", board_settings_path, key,
                 text.c_str());
}

// The state file that the setting `key` names, by default the settings' path + "." + key:
// "clock", the board's clock ("time = SECONDS.MICROSECONDS", the time it was set to, and
// "since = SECONDS.NANOSECONDS", the monotonic clock's time when that happened); "restart",
// the last restart a program asked for ("since = SECONDS.NANOSECONDS").
std::optional<std::string> state_file(const char* key)
{
    const Description* settings = board();
    if (!settings)
        return std::nullopt;
    const std::string* name = settings->find(key);
    return name ? settings->resolve(*name) : settings->path + "." + key;
}

}  // namespace

double wait_scale()
{
    std::optional<std::string> text = board_setting("wait_scale");
    if (!text)
        return 1.0;
    char* end = nullptr;
    double scale = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !(scale >= 0.0) || scale > 1.0) {
        bad_setting("wait_scale", *text);
        return 1.0;
    }
    return scale;
}

std::uint64_t media_memory_size()
{
    // The zone a board reserves for its video buffers; a test may make it too small.
    constexpr std::uint64_t board_zone = 64ULL << 20;
    std::optional<std::string> text = board_setting("media_memory");
    if (!text)
        return board_zone;
    std::optional<std::uint64_t> size = parse_size(*text);
    if (!size) {
        bad_setting("media_memory", *text);
        return board_zone;
    }
    return *size;
}

std::optional<ReadFault> read_fault()
{
    std::optional<std::string> text = board_setting("read_fails");
    if (!text)
        return std::nullopt;
    // "PATH OFFSET [PASSES]": the path holds no blank.
    std::istringstream words(*text);
    std::string path, offset, passes, extra;
    words >> path >> offset >> passes >> extra;
    std::optional<std::uint64_t> at = parse_size(offset);
    std::optional<std::uint64_t> count = passes.empty() ? std::optional<std::uint64_t>(0) : parse_size(passes);
    if (path.empty() || path.front() != '/' || !at || !count || *count > UINT32_MAX ||
        !extra.empty()) {
        bad_setting("read_fails", *text);
        return std::nullopt;
    }
    return ReadFault{path, *at, static_cast<unsigned>(*count)};
}

std::optional<std::string> kernel_files_dir()
{
    const Description* settings = board();
    if (!settings)
        return std::nullopt;
    const std::string* name = settings->find("kernel_files");
    if (!name || name->empty())
        return std::nullopt;
    return settings->resolve(*name);
}

bool is_board()
{
    return board() != nullptr;
}

bool clock_now(timeval& now)
{
    std::optional<std::string> path = state_file("clock");
    if (!path)
        return false;
    if (!read_clock(*path, now))
        std::fprintf(stderr, "emulated device %s: bad clock state %s\n", board_settings_path,
                     path->c_str());
    return true;
}

int set_clock(const timeval& time)
{
    std::optional<std::string> path = state_file("clock");
    if (!path) {
        errno = ENODEV;
        return -1;
    }
    if (time.tv_usec < 0 || time.tv_usec >= 1000000) {
        errno = EINVAL;   // as settimeofday answers
        return -1;
    }
    // Replaced whole: another process may be reading it.
    return write_clock(*path, time);
}

int note_restart()
{
    std::optional<std::string> path = state_file("restart");
    if (!path) {
        errno = EPERM;
        return -1;
    }
    char line[48];
    std::snprintf(line, sizeof line, "since = %.9f\n", monotonic_seconds());
    // Replaced whole: whoever plays the board may be reading it.
    LockedFile file(*path);
    if (!file.ok() || !file.replace(line))
        return -1;
    return 0;
}

}  // namespace dvr::emul
