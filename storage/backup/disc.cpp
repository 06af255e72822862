// Disc backups: the ISO image with the PC player, its size, the disc tool and the work
// directory.
#include "storage/backup/disc.h"

#include "platform/disk_tree.hpp"
#include "platform/process.hpp"
#include "storage/usb/player.hpp"
#include "storage/usb/usb_memory.h"
#include "system/machine_info.hpp"
#include "system/password.h"
#include "system/password.hpp"
#include "system/shared_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::backup {

namespace {

constexpr const char* mkisofs = "/usr/bin/mkisofs";
constexpr const char* dvdrecord = "/usr/bin/dvdrecord";
constexpr const char* autorun = "/root/sub_app/AUTORUN.INF";
constexpr const char* library_dir = "/root/sub_app";
constexpr const char* sysinfo_file = BACKUP_WORK_DIR "/sysinfo.dat";

#if DVR_BOARD_NEWER
constexpr bool player_gets_trailer = true;
// An empty password stands for none.
constexpr std::string_view no_password = "";
constexpr const char* scandir_message = "** scandir64 error, funtion= %s**\n";
#else
constexpr bool player_gets_trailer = false;
// The older build's recorders pass this word for "no password"; an empty one is a password
// there.
constexpr std::string_view no_password = "QXZW";
constexpr const char* scandir_message = "** scandir error, funtion= %s**\n";
#endif

// The player libraries of each multiplexer chip, in the player package's names.
struct ChipLibraries {
    std::string_view chip;
    std::array<const char*, 3> names;
};
constexpr std::array<ChipLibraries, 2> chip_libraries {{
    {"RJ3957", {"rjdecode.dll", "rjaudio.dll", "rjrender.dll"}},
    {"SOLO6110", {"solodecode.dll", "soloaudio.dll", "solorender.dll"}},
}};

bool password_is_none(const char* password)
{
    return std::string_view(password) == no_password;
}

bool exists(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0;
}

std::string_view muxer_chip()
{
    if (!machine_info_pointer)
        return {};
    return rec::get(mi::view(*machine_info_pointer), mi::muxer);
}

// The entries of a caller's list that count: at most `limit` of the first n, up to a null one.
std::vector<const char*> listed(const char* const* files, int n, std::size_t limit)
{
    std::vector<const char*> out;
    for (int i = 0; files && i < n && out.size() < limit && files[i]; ++i)
        out.push_back(files[i]);
    return out;
}

// A tool's log, made afresh for its run: the old log goes first, a link planted in its place
// is removed itself and never followed, and the new file is created beneath its directory.
UniqueFd fresh_log(const char* path)
{
    platform::unlink_beneath(path);
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    const platform::DiskTree dir(std::string(whole.substr(0, slash)).c_str());
    if (!dir)
        return {};
    return dir.open_file(whole.substr(slash + 1), O_WRONLY | O_CREAT | O_EXCL, 0644);
}

// Starts a tool that writes its standard output and errors into `log` (the caller's own
// streams when there is none) and reads /dev/null; the caller reaps it.
std::optional<pid_t> start_logged(const char* program, std::vector<const char*> argv, const UniqueFd& log)
{
    argv.push_back(nullptr);
    const platform::Stream streams = log ? platform::Stream::descriptor : platform::Stream::inherit;
    const platform::Command command {.argv = argv.data(), .program = program, .output = streams,
                                     .errors = streams, .descriptor = log.get()};
    platform::Result<platform::Child> child = platform::start(command);
    if (!child)
        return std::nullopt;
    return child->hand_on();
}

// The player unpacked into the work directory, with its trailer in the newer build: its
// path, or nothing when it cannot be prepared.
std::optional<std::string> prepare_player(const char* password)
{
    char player[PLAYER_PATH_SIZE] = {};
    if (!extract_player(PLAYER_BUNDLE_PATH, BACKUP_WORK_DIR, player))
        return std::nullopt;
    if constexpr (player_gets_trailer) {
        std::optional<std::vector<std::string>> hashes;
        if (password[0] != '\0') {
            hashes = password::backup_hashes(password);
            // A player that asks for no password would open a protected backup.
            if (!hashes)
                return std::nullopt;
        }
        const std::string hash = hashes ? password::joined(*hashes) : std::string();
        player_trailer trailer = usb::make_trailer();
        const auto fields = rec::View<usb::trailer_record>(trailer.bytes);
        if (!hash.empty()) {
            // Two hashes of 13 characters fit the field's 246 and its terminator.
            rec::set(fields, usb::password_flag, 1);
            rec::set_terminated(fields, usb::password_hash, hash);
        }
        std::printf("CD : V=%d, passwd(%d, %s), size=%d\n", static_cast<int>(rec::get(fields, usb::version)),
                    static_cast<int>(rec::get(fields, usb::password_flag)), hash.empty() ? "" : password::hidden,
                    static_cast<int>(rec::get(fields, usb::trailer_size)));
        if (!usb::append_trailer(player, trailer))
            return std::nullopt;
    }
    return std::string(player);
}

}  // namespace

}  // namespace dvr::backup

extern "C" {

int backup_make_iso(const char* const* files, int n, const char* iso_path, const char* password,
                    backup_child_callback callback)
{
    using namespace dvr;
    using namespace dvr::backup;
    platform::unlink_beneath(BACKUP_MKISOFS_LOG);
    if (!iso_path)
        return 0;
    if (!password)
        password = "";

    // The strings the list points into live here until the child has its copy.
    std::deque<std::string> owned;
    std::vector<const char*> argv = {"mkisofs", "-r", "-f", "-J", "-o", iso_path};
    auto add = [&](std::string path) {
        owned.push_back(std::move(path));
        argv.push_back(owned.back().c_str());
    };

    if (exists(PLAYER_BUNDLE_PATH)) {
        const std::optional<std::string> player = prepare_player(password);
        if (!player)
            return -1;
        add(*player);
    }
    if (exists(autorun))
        argv.push_back(autorun);
    const bool has_password = !password_is_none(password);
    if (has_password) {
        if (!sysinfo_write(BACKUP_WORK_DIR, password))
            return 0;
        argv.push_back(sysinfo_file);
    }
    const std::string_view chip = muxer_chip();
    for (const ChipLibraries& set : chip_libraries) {
        if (set.chip != chip)
            continue;
        for (const char* name : set.names) {
            std::string path = std::string(library_dir) + "/" + name;
            if (exists(path.c_str()))
                add(std::move(path));
        }
    }
    for (const char* file : listed(files, n, BACKUP_ISO_MAX_FILES))
        argv.push_back(file);

    std::string line = "Execuing: ";
    for (const char* arg : argv)
        line += std::string(arg) + " ";
    std::printf("%s\n", line.c_str());

    // Without its log mkisofs still runs, on the caller's streams.
    const UniqueFd log = fresh_log(BACKUP_MKISOFS_LOG);
    if (!log)
        std::fputs("open fail\n", stderr);
    const std::optional<pid_t> pid = start_logged(mkisofs, argv, log);
    if (!pid)
        return 0;
    if (callback)
        callback(*pid, BACKUP_MKISOFS_LOG);
    return *pid;
}

int backup_iso_size(const char* const* files, int n)
{
    using namespace dvr;
    std::vector<const char*> argv = {"mkisofs", "-print-size", "-quiet"};
    for (const char* file : backup::listed(files, n, static_cast<std::size_t>(n > 0 ? n : 0)))
        argv.push_back(file);
    argv.push_back(nullptr);
    platform::Command command {.argv = argv.data(), .program = backup::mkisofs, .output = platform::Stream::capture,
                               .errors = platform::Stream::null, .output_limit = 16};
    const platform::Result<platform::Exit> done = platform::run(command);
    if (!done)
        return 0;
    int sectors = 0;
    return std::sscanf(done->output.c_str(), "%d", &sectors) == 1 ? sectors : 0;
}

int backup_dvdrecord(int mode, const char* iso_path, int reserved, int speed, int size_mbytes,
                     backup_child_callback callback)
{
    using namespace dvr::backup;
    (void)reserved;
    dvr::platform::unlink_beneath(BACKUP_DVDRECORD_LOG);
    std::vector<const char*> argv;
    const std::string speed_arg = "speed=" + std::to_string(speed);
    const std::string size_arg = "fs=" + std::to_string(size_mbytes) + "M";
    if (mode == 1 || mode == 2) {
        argv = {"dvdrecord", "dev=/dev/sr0", "blank=fast", "-v"};
    } else if (mode >= 3 && mode <= 6) {
        if (!iso_path || !exists(iso_path))
            return 0;
        argv = {"dvdrecord", "dev=/dev/sr0", "-eject", speed_arg.c_str(), size_arg.c_str(), "-v", "-dao", iso_path};
    } else {
        return 0;
    }
    // Without its log nothing would show the burn's progress: nothing starts.
    const dvr::UniqueFd log = fresh_log(BACKUP_DVDRECORD_LOG);
    if (!log) {
        std::fprintf(stderr, "backup_dvdrecord(): Error create %s fail\n", BACKUP_DVDRECORD_LOG);
        return 0;
    }
    const std::optional<pid_t> pid = start_logged(dvdrecord, argv, log);
    if (!pid) {
        std::puts("backup_dvdrecord(): Error fork()");
        return 0;
    }
    if (callback)
        callback(*pid, BACKUP_DVDRECORD_LOG);
    return *pid;
}

void backup_directory_remove(void)
{
    using namespace dvr::backup;
    const dvr::platform::DiskTree work(BACKUP_WORK_DIR);
    dirent** entries = nullptr;
    const int count = ::scandir(BACKUP_WORK_DIR, &entries, nullptr, ::alphasort);
    if (count <= 0) {
        std::printf(scandir_message, "backup_directory_remove");
        std::free(entries);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const std::string_view name = entries[i]->d_name;
        if (name != "." && name != ".." && name != "lost+found") {
            // As a file only: a link is removed itself, and a directory is refused.
            if (work.unlink(name) == 0)
                std::printf("Remove %s/%s\n", BACKUP_WORK_DIR, entries[i]->d_name);
        }
        std::free(entries[i]);
    }
    std::free(entries);
}

#if !DVR_BOARD_NEWER
long long backup_files_kbytes(const char* const* files, int n)
{
    long long kbytes = 0;
    for (const char* file : dvr::backup::listed(files, n, static_cast<std::size_t>(n > 0 ? n : 0))) {
        struct stat st {};
        if (::stat(file, &st) == 0)
            kbytes += static_cast<long long>(st.st_size / 1024);
    }
    return kbytes;
}
#endif

}  // extern "C"
