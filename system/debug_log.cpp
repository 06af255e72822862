#include "system/debug_log.h"
#include "system/debug_log.hpp"

#include "platform/clock.hpp"
#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/mount_point.h"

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
constexpr const char* log_name = "debug.log";
constexpr const char* old_log_name = "debug.log.old";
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

void stamped(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    const std::string line = prefix(now()) + formatted(format, arguments);
    va_end(arguments);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace dvr::debug_log

using namespace dvr::debug_log;

namespace {

// Moves a log past the limit aside. The entry itself is looked at, not what a link there
// names: the disk may come from another recorder, and a link on it must not make this one
// move or grow a file elsewhere.
void rotate_if_past_limit(const dvr::platform::DiskTree& tree)
{
    struct stat st {};
    if (tree && ::fstatat(tree.fd(), log_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > size_limit)
        tree.rename(log_name, old_log_name);
}

}  // namespace

extern "C" int debug_log_check(void)
{
    if (!disk_is_mount_point(disk))
        return 0;
    rotate_if_past_limit(dvr::platform::DiskTree(disk));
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

    // The gate, with the disk opened once for the look at the log and the append.
    if (!disk_is_mount_point(disk))
        return;
    const dvr::platform::DiskTree tree(disk);
    rotate_if_past_limit(tree);
    // Only a plain file of the disk itself is written: no link, fifo or device node of that
    // name, and nothing bound over it from elsewhere.
    const dvr::UniqueFd fd = tree.open_file(log_name, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd)
        append(fd.get(), prefix(now()) + message);
}
