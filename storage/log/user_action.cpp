// The user-action log: a system-log record per action, and the text file that another program
// collects.
#include "storage/log/user_log.h"

#include "platform/clock.hpp"
#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/mount_point.h"
#include "platform/replace_file.hpp"
#include "status/status_accessors.h"
#include "storage/log/log_db.h"
#include "storage/log/print.hpp"
#include "system/ipc.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"
#include "system/timekeeping.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace dvr::logdb {
namespace {

// Each user action becomes a type-15 system-log record and, while the configuration and weekly
// schedule allow it, a line appended to a text file that another program collects. append and
// read_all each hold user_log_sem for their whole file operation, so no append can land between
// the collector's read and its rewrite or deletion of the file. append sets the pending status
// word after a whole write, and read_all clears it only once the file is deleted.
constinit ipc::ResourceLock user_log_sem{IPC_KEY_USER_LOG};

// The line and its "\r\n" fit 80 bytes with a terminator.
constexpr std::size_t line_room = SAVE_USER_LOG_ENTRY_SIZE - 3;
// fgets of the recorder's collector: a longer line is read in pieces.
constexpr std::size_t piece_room = 255;

std::string acting_user_name()
{
    if (!system_global_pointer)
        return "ADMIN";
    const auto config = sg::view(*system_global_pointer);
    const std::size_t user = rec::get(config, sg::acting_user);
    // User numbers count from 1 across two tables, user_name first and then extra_user_name: with
    // four user_name slots, user 6 reads extra_user_name[1]. A number past both tables gives "".
    if (user == 0)
        return "ADMIN";
    if (user <= sg::user_name.count)
        return std::string(rec::get(config, sg::user_name[user - 1]));
    if (user - 1 - sg::user_name.count < sg::extra_user_name.count)
        return std::string(rec::get(config, sg::extra_user_name[user - 1 - sg::user_name.count]));
    return "";
}

// Whether the schedule asks for the file now, and the other conditions hold.
bool saving_now()
{
    if (status_get_save_user_log() != 1 || !system_global_pointer)
        return false;
    const auto config = sg::view(*system_global_pointer);
    const std::uint8_t mode = rec::get(config, sg::user_log_mode);
    if ((mode != 1 && mode != 2) || rec::get(config, sg::user_log_switch) != 1 || !disk_is_mount_point("/hdda"))
        return false;
    const time_t now = platform::current_time().tv_sec;
    std::tm tm {};
    timekeeping::local_time(now, tm);
    // tm_wday counts from Sunday as 0, so Tuesday 13:00 gives 2 * 24 + 13 = 61, the schedule byte
    // deciding that hour.
    const std::size_t hour_of_week = static_cast<std::size_t>(tm.tm_wday) * 24 + static_cast<std::size_t>(tm.tm_hour);
    return rec::at(config, sg::ftp_schedule)[hour_of_week] != 0;
}

void append(std::string_view line)
{
    ipc::ResourceGuard held(user_log_sem);
    UniqueFd fd = platform::open_regular_at(AT_FDCWD, SAVE_USER_LOG_PATH, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) {
        say("save file open error  file-name : %s\n", SAVE_USER_LOG_PATH);
        return;
    }
    // The size before the write is what a partial write is cut back to.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return;
    // A line is there whole or not at all: the collector reads whole lines.
    if (!platform::write_all(fd.get(), line).whole) {
        if (::ftruncate(fd.get(), st.st_size) != 0)
            std::perror(SAVE_USER_LOG_PATH);
        return;
    }
    status_set_user_log_pending(1);
}

int read_all(unsigned char* out)
{
    ipc::ResourceGuard held(user_log_sem);
    UniqueFd fd = platform::open_regular_at(AT_FDCWD, SAVE_USER_LOG_PATH, O_RDONLY);
    if (!fd) {
        say("read file open error  file-name : %s\n", SAVE_USER_LOG_PATH);
        return 0;
    }
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const platform::Transfer t = platform::read_all(fd.get(), buffer, sizeof buffer);
        if (t.error != 0) {
            std::perror(SAVE_USER_LOG_PATH);
            return 0;
        }
        text.append(buffer, t.done);
        // A read that fills less than the buffer has reached the end of the file.
        if (!t.whole)
            break;
    }
    int lines = 0;
    std::size_t at = 0;
    while (at < text.size() && lines < SAVE_USER_LOG_MAX_LINES) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // A line longer than the collector's fgets piece is split: a 300-byte line gives a
        // 255-byte entry and then a 45-byte one, and each entry is then cut to 79 bytes.
        if (end - at > piece_room)
            end = at + piece_room;
        unsigned char* entry = out + static_cast<std::size_t>(lines) * SAVE_USER_LOG_ENTRY_SIZE;
        const std::size_t n = std::min(end - at, static_cast<std::size_t>(SAVE_USER_LOG_ENTRY_SIZE - 1));
        std::memcpy(entry, text.data() + at, n);
        std::memset(entry + n, 0, SAVE_USER_LOG_ENTRY_SIZE - n);
        ++lines;
        at = end;
    }
    // The descriptor is closed before the file is rewritten or deleted.
    fd.reset();
    if (at < text.size()) {
        // More than one call takes: the rest waits in the file for the next.
        platform::FileReplacement rest(SAVE_USER_LOG_PATH, 0644);
        rest.write(std::string_view(text).substr(at));
        if (!rest.commit()) {
            std::perror(SAVE_USER_LOG_PATH);
            return 0;
        }
        return lines;
    }
    // A file already gone counts as collected.
    if (platform::unlink_beneath(SAVE_USER_LOG_PATH) != 0 && errno != ENOENT) {
        std::perror(SAVE_USER_LOG_PATH);
        return 0;
    }
    status_set_user_log_pending(0);
    return lines;
}

}  // namespace
}  // namespace dvr::logdb

extern "C" {

void user_action_log(int mode, const char* text)
{
    using namespace dvr::logdb;
    // Mode 0 prefixes the acting user's name; a null text counts as empty.
    std::string line = mode == 0 ? acting_user_name() + " : " + (text ? text : "") : (text ? text : "");
    // Cut to 77 bytes, so the line with "\r\n" and a terminator fills one 80-byte entry.
    if (line.size() > line_room)
        line.resize(line_room);
    system_log_insert(15, nullptr, 0, line.c_str());
    if (saving_now())
        append(line + "\r\n");
}

void save_user_log_append(const char* line)
{
    if (line)
        dvr::logdb::append(line);
}

int save_user_log_read_all(void* out)
{
    // A null array copies nothing and leaves the file alone.
    return out ? dvr::logdb::read_all(static_cast<unsigned char*>(out)) : 0;
}

}  // extern "C"
