// The index maintenance tasks: dropping recordings after a time, adding or dropping records of
// given files, the backup copy of a local index, making room on a disk, moving root recordings
// into their date directories and converting the older untagged record form.
#include "storage/index/index_maintenance.h"

#include "storage/index/index_files_lock.hpp"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db.h"

#include "board_build.h"
#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/mount_point.h"
#include "platform/process.hpp"
#include "platform/recording_disks.hpp"
#include "platform/replace_file.hpp"
#include "storage/disk/space.h"
#include "storage/log/log_db.h"
#include "system/debug_log.h"
#include "system/machine_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::index {
namespace {

bool ends_with(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The names in the directory fd, sorted by bytes; "." and ".." left out. The descriptor is
// the caller's still. Empty when it cannot be listed.
std::vector<std::string> sorted_names(int fd)
{
    std::vector<std::string> names;
    const int listed = ::dup(fd);
    if (listed < 0)
        return names;
    DIR* d = ::fdopendir(listed);
    if (d == nullptr) {
        ::close(listed);
        return names;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::uint64_t free_mbytes(const char* dir)
{
    return disk_free_kbytes(dir) >> 10;
}

bool reserve_reached(const char* dir)
{
    return free_mbytes(dir) >= static_cast<std::uint64_t>(disk_min_free_mbytes());
}

// Prints "df -h" as the shell would show it, without one.
void show_disk_space()
{
    std::fflush(stdout);
    static const char* const argv[] = {"df", "-h", nullptr};
    platform::Command command;
    command.argv = argv;
    (void)platform::run(command);
}

// A date directory's name: 8 decimal digits, not all zero.
bool is_date_name(std::string_view name)
{
    return name.size() == 8 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           name != "00000000";
}

// Removes <relative> and the .idx beside it, with their lines.
void delete_recording(const platform::DiskTree& tree, const std::string& disk, const std::string& relative)
{
    tree.unlink(relative);
    std::printf("Delete .ps name = %s/%s\n", disk.c_str(), relative.c_str());
    const std::string idx = relative.substr(0, relative.size() - 3) + ".idx";
    tree.unlink(idx);
    std::printf("Delete .idx name = %s/%s\n", disk.c_str(), idx.c_str());
    std::fflush(stdout);
}

// The directory of a disk by number, or nullptr out of range.
const char* disk_dir(int disk_index)
{
    if (disk_index < 0 || disk_index >= static_cast<int>(platform::recording_disks.size()))
        return nullptr;
    return platform::recording_disks[static_cast<std::size_t>(disk_index)].directory;
}

void backup_copy(const char* dir)
{
    if (dir == nullptr)
        return;
    const std::string ldb = std::string(dir) + "/search.ldb";
    const std::string backup = std::string(dir) + "/backup.ldb";
    {
        // The recorder appends under the lock: the copy holds whole records.
        IndexFilesLock held(dir);
        const UniqueFd in = platform::open_regular_at(AT_FDCWD, ldb.c_str(), O_RDONLY);
        bool copied = false;
        if (in) {
            platform::FileReplacement out(backup, 0644);
            std::vector<unsigned char> buffer(64 * SEARCH_DB_RECORD_SIZE);
            for (;;) {
                const platform::Transfer t = platform::read_all(in.get(), buffer.data(), buffer.size());
                if (t.error != 0 || !out.write(buffer.data(), t.done))
                    break;
                if (!t.whole) {
                    copied = out.commit();
                    break;
                }
            }
        }
        if (!copied)
            debug_log_write("backup copy failed: %s\n", backup.c_str());
    }
    std::printf(" Backup DB copy, cmd<cp %s %s>\n", ldb.c_str(), backup.c_str());
    std::fflush(stdout);
}

int delete_oldest(const char* dir)
{
    const platform::DiskTree tree(dir != nullptr ? dir : "");
    if (dir != nullptr && tree) {
        const std::string disk(dir);
        for (const std::string& name : sorted_names(tree.fd())) {
            std::string victim;
            if (is_date_name(name)) {
                const UniqueFd date = tree.open_directory(name);
                if (!date)
                    continue;
                const std::vector<std::string> files = sorted_names(date.get());
                const auto last = std::find_if(files.rbegin(), files.rend(),
                                               [](const std::string& f) { return ends_with(f, ".ps"); });
                if (last == files.rend())
                    continue;
                victim = name + "/" + *last;
            } else if (ends_with(name, ".ps")) {
                victim = name;
            } else {
                continue;
            }
            delete_recording(tree, disk, victim);
            if (reserve_reached(dir))
                break;
        }
    }
    show_disk_space();
    return 0;
}

void keep_reserve(const char* dir)
{
    if (dir != nullptr && !reserve_reached(dir))
        delete_oldest(dir);
}

}  // namespace
}  // namespace dvr::index

using namespace dvr;
using namespace dvr::index;

#if DVR_BOARD_NEWER
extern "C" void search_db_backup_copy(const char* dir)
{
    backup_copy(dir);
}

extern "C" void search_db_keep_reserve(const char* dir)
{
    keep_reserve(dir);
}

extern "C" int search_db_delete_oldest(const char* dir)
{
    return delete_oldest(dir);
}
#else
extern "C" void search_db_backup_copy(int disk_index)
{
    backup_copy(disk_dir(disk_index));
}

extern "C" void search_db_keep_reserve(int disk_index)
{
    keep_reserve(disk_dir(disk_index));
}

extern "C" int search_db_delete_oldest(int disk_index)
{
    return delete_oldest(disk_dir(disk_index));
}
#endif

extern "C" int search_db_move_root_files(int disk_index)
{
    const char* dir = disk_dir(disk_index);
    if (dir == nullptr)
        return 0;
    const platform::DiskTree tree(dir);
    if (!tree)
        return 0;
    for (const std::string& name : sorted_names(tree.fd())) {
        // Only a recording's own name: its date first, then more.
        if (name.size() <= 8 || !is_date_name(std::string_view(name).substr(0, 8)) ||
            !(ends_with(name, ".ps") || ends_with(name, ".idx")))
            continue;
        const std::string date = name.substr(0, 8);
        struct stat st {};
        if (::fstatat(tree.fd(), date.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || ::mkdirat(tree.fd(), date.c_str(), 0755) != 0) {
                debug_log_write("move: cannot make %s/%s\n", dir, date.c_str());
                continue;
            }
            std::printf("MAKE move DIR %s/%s\n", dir, date.c_str());
        } else if (!S_ISDIR(st.st_mode)) {
            // A link or a file in the date's place: the recording stays where it is.
            debug_log_write("move: %s/%s is no directory\n", dir, date.c_str());
            continue;
        }
        if (tree.rename(name, date + "/" + name) != 0)
            debug_log_write("move: %s/%s failed\n", dir, name.c_str());
        std::printf("move cmd = mv %s/%s %s/%s/\n", dir, name.c_str(), dir, date.c_str());
        std::fflush(stdout);
    }
    return 0;
}
