// Local-time stamps on files for removable media.
#include "storage/backup/file_time.h"

#include "board_build.h"
#include "platform/clock.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"
#include "system/timekeeping.h"

#if DVR_BOARD_NEWER
#include "storage/disk/mounts.h"
#endif

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace dvr;

// One hour in seconds, added while daylight saving is in force.
constexpr time_t dst_hour = 3600;

#if DVR_BOARD_NEWER
// Linux file systems keep UTC; the stamp is for FAT media.
bool keeps_utc(const char* path)
{
    const int type = disk_fs_type_of_path(path);
    // Any other type, an unknown one included, gets the local stamp.
    return type == 2 || type == 3;
}
#else
// The older build stamps every path, whatever its file system.
bool keeps_utc(const char*)
{
    return false;
}
#endif

time_t local_now()
{
    time_t t = platform::current_time().tv_sec;
    if (!system_global_pointer)
        return t;
    // The offset comes from the configured zone. For example, an offset of 3600 with daylight
    // saving in force gives UTC plus 7200.
    t += time_get_timeoffset(static_cast<int>(rec::get(sg::view(*system_global_pointer), sg::time_zone)));
    if (time_is_dst(t, system_global_pointer))
        t += dst_hour;
    return t;
}

}  // namespace

extern "C" void stamp_file_time(const char* path)
{
    if (!path || !*path || keeps_utc(path))
        return;
    struct stat st {};
    // lstat, so a link fails S_ISREG and is neither followed nor stamped.
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const time_t t = local_now();
    // Access and modification times both get the same whole second.
    const timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}
