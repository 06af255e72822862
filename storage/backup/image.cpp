// The backup image on the first recording disk; its making and checking come with the disc
// and image backup.
#include "storage/backup/image.h"

#include "storage/disk/space.h"

#include <sys/stat.h>

#include <climits>
#include <string>

namespace {

constexpr const char* image_name = "backup";

}  // namespace

extern "C" int backup_image_size_mbytes(void)
{
    const std::string dir = disk_first_hdd_dir();
    // Without a recording disk the path would be "/backup", the disc backup's work directory.
    if (dir.empty())
        return 0;
    const std::string path = dir + "/" + image_name;
    // A link in the image's place is not followed off the disk.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    const auto mbytes = static_cast<unsigned long long>(st.st_size) >> 20;
    return mbytes > INT_MAX ? INT_MAX : static_cast<int>(mbytes);
}
