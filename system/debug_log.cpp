#include "system/debug_log.h"
#include "system/debug_log.hpp"

#include "platform/clock.hpp"
#include "platform/file_io.hpp"

#include "storage/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace dvr::debug_log {
namespace {

constexpr const char* disk = "/hdda";
constexpr const char* log_path = "/hdda/debug.log";
constexpr const char* old_log_path = "/hdda/debug.log.old";
constexpr off_t size_limit = 0x6400000;   // 100 MiB; a file of exactly this size stays

std::string formatted(const char* format, std::va_list arguments)
{
    std::va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(nullptr, 0, format, arguments);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

timeval now()
{
    return platform::current_time();
}

// One write per line: with O_APPEND, lines of several processes do not mix.
void append(int fd, std::string_view line)
{
    platform::write_all(fd, line);
}

}  // namespace

std::string prefix(const timeval& time)
{
    std::time_t seconds = time.tv_sec;
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "[%02d/%02d/%02d %02d:%02d:%02d.%03ld] : ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(time.tv_usec / 1000));
    return text;
}

}  // namespace dvr::debug_log

using namespace dvr::debug_log;

extern "C" int debug_log_check(void)
{
    if (!disk_is_mount_point(disk))
        return 0;
    // The link itself, not what it names: the disk may come from another recorder, and a
    // link on it must not make this one move or grow a file elsewhere.
    struct stat st {};
    if (::lstat(log_path, &st) != 0)
        return 1;
    if (S_ISREG(st.st_mode) && st.st_size > size_limit)
        ::rename(log_path, old_log_path);
    return 1;
}

extern "C" void debug_log_write(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::string message = formatted(format, arguments);
    va_end(arguments);

    std::string line = prefix(now()) + message;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    if (debug_log_check() != 1)
        return;
    // Nor a fifo or a device node of that name: only a plain file is written, and the
    // open does not wait for a reader.
    int fd = ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        append(fd, prefix(now()) + message);
    ::close(fd);
}
