// The PC player: unpacked from the player bundle onto a stick or a backup disk, with its
// trailer and a local-time stamp.
#include "storage/usb/player.hpp"

#include "board_build.h"
#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/recording_disks.hpp"
#include "storage/backup/file_time.h"
#include "storage/disk/device_args.hpp"
#include "storage/disk/mounted_device.hpp"
#include "storage/disk/mounting.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace dvr::usb {

namespace {

constexpr const char* default_directory = "/backup";
constexpr const char* old_player = "trenpadolixum.exe";

bool is_regular(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The player's path: the directory and the archive's own name up to ".tar.xz".
std::string player_path_of(const char* archive, const char* directory)
{
    const char* slash = std::strrchr(archive, '/');
    std::string name = slash ? slash + 1 : archive;
    if (const std::size_t cut = name.find(".tar.xz"); cut != std::string::npos)
        name.resize(cut);
    return std::string(directory) + "/" + name;
}

}  // namespace

player_trailer make_trailer()
{
    player_trailer trailer {};
    const auto r = rec::View<trailer_record>(trailer.bytes);
    rec::set(r, version, PLAYER_TRAILER_VERSION);
    rec::set(r, trailer_size, PLAYER_TRAILER_SIZE);
    return trailer;
}

bool append_trailer(const char* path, const player_trailer& trailer)
{
    const UniqueFd file = platform::open_regular_at(AT_FDCWD, path, O_WRONLY | O_APPEND);
    if (!file)
        return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return false;
    if (platform::write_all(file.get(), trailer.bytes, sizeof trailer.bytes).whole)
        return true;
    // Half a trailer would read as a player without one: the player goes back as it was.
    if (::ftruncate(file.get(), st.st_size) != 0)
        std::perror("player trailer");
    return false;
}

}  // namespace dvr::usb

extern "C" {

int extract_player(const char* archive, const char* directory, char* player_path)
{
    using namespace dvr;
    if (!directory)
        directory = usb::default_directory;
    if (!archive) {
        std::puts("input file name not exist ");
        return 0;
    }
    if (!std::strstr(archive, ".xz")) {
        std::printf("error file=%s\n", archive);
        return 0;
    }
    const char* argv[] = {"tar", "xJf", archive, "-C", directory, nullptr};
    platform::Command command;
    command.argv = argv;
    const platform::Result<platform::Exit> run = platform::run(command);
    std::printf("Player CMD = tar xJf %s -C %s\n", archive, directory);
    platform::wait_seconds(1);
    if (!run || !run->exited(0))
        return 0;

    const std::string path = usb::player_path_of(archive, directory);
    if (path.size() >= PLAYER_PATH_SIZE || !usb::is_regular(path))
        return 0;
    if (player_path) {
        std::memcpy(player_path, path.c_str(), path.size() + 1);
        std::printf("player file name = <%s>\n", player_path);
    }
    return 1;
}

int path_dir_name(const char* path, char* out)
{
    if (!path || !out) {
        std::printf("file name %s dir_name %s\n", path ? path : "(null)", out ? out : "(null)");
        return 0;
    }
    if (const char* slash = std::strrchr(path, '/')) {
        if (slash == path)
            out[0] = '/';
        else
            std::memcpy(out, path, static_cast<std::size_t>(slash - path));
        return 1;
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd))
        std::memcpy(out, cwd, std::strlen(cwd));
    return 1;
}

void usb_memory_copy_pc_player(int index, const char* device)
{
    using namespace dvr;
    if (index < 0 || index >= static_cast<int>(platform::recording_disks.size()))
        return;
    const char* directory = platform::recording_disks[static_cast<std::size_t>(index)].directory;
    const std::optional<std::string> first = storage::partition_path(device, 1);
    if (!first)
        return;
    usb_mount_dir(first->c_str(), directory);
    if (index == 0)
        if (const std::optional<std::string> second = storage::partition_path(device, 2))
            usb_mount_dir(second->c_str(), "/backup");
    // The player belongs on the stick, not on the recording disk below it.
    if (!storage::directory_holds_device(directory, *first))
        return;

    struct stat st {};
    if (::stat(PLAYER_BUNDLE_PATH, &st) != 0)
        return;
    if (platform::DiskTree tree(directory); tree) {
        struct stat old {};
        if (::fstatat(tree.fd(), usb::old_player, &old, AT_SYMLINK_NOFOLLOW) == 0 && tree.unlink(usb::old_player) == 0)
            std::puts("remove usb memory trenpadolixum.exe");
    }
    char player[PLAYER_PATH_SIZE] = {};
    if (!extract_player(PLAYER_BUNDLE_PATH, directory, player))
        return;
#if DVR_BOARD_NEWER
    usb::append_trailer(player, usb::make_trailer());
#endif
    stamp_file_time(player);
}

}  // extern "C"
