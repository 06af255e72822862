#include "platform/mount_point.h"

#include <sys/statfs.h>

extern "C" int disk_is_mount_point(const char* path)
{
    struct statfs root {};
    struct statfs here {};
    // A path that cannot be examined (a missing directory) holds no mounted disk.
    if (::statfs("/", &root) != 0 || ::statfs(path, &here) != 0)
        return 0;
    return here.f_blocks != root.f_blocks ? 1 : 0;
}
