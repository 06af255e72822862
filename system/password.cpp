#include "system/password.h"
#include "system/password.hpp"

#include "platform/clock.hpp"
#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"
#include "platform/replace_file.hpp"
#include "system/board_traits.hpp"
#include "system/oem_options.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace {

constexpr char salt_alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof salt_alphabet == 64 + 1);

char hash_buffer[128];
char salt_buffer[3];

constexpr const char* file_name = "sysinfo.dat";
using dvr::password::hidden;

// "DIR/sysinfo.dat"; false when it is longer than 63 characters, as a cut path would name
// another file.
bool sysinfo_path(const char* dir, std::string& path)
{
    path = std::string(dir) + "/" + file_name;
    return path.size() <= 63;
}

bool random_bytes(unsigned char* out, std::size_t size)
{
    dvr::UniqueFd source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    return source && ::read(source.get(), out, size) == static_cast<ssize_t>(size);
}

// A camera title as a line of the file can hold it: the field's bytes up to its
// terminator, without control characters, which would break the lines the player reads.
std::string printable(std::string_view text)
{
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F)
            out += c;
    }
    return out;
}

// crypt(3) answers a passphrase or salt it refuses (one past its length limit, for one) with
// a failure text starting with "*", never a character of a hash; or with none at all.
bool refused(const std::string& hash)
{
    return hash.empty() || hash.front() == '*';
}

// The password line, or nothing when crypt refuses the password.
std::optional<std::string> password_line(const char* password)
{
    const std::optional<std::vector<std::string>> hashes = dvr::password::backup_hashes(password);
    if (!hashes)
        return std::nullopt;
    if (dvr::board::traits.prints_password_lengths) {
        std::string shown;
        for (const std::string& hash : *hashes)
            shown += (shown.empty() ? "" : ", ") + std::string(hidden) + "(" + std::to_string(hash.size()) + ")";
        std::printf("test pass = %s\n", shown.c_str());
    }
    return "PASSWORD = " + dvr::password::joined(*hashes) + "\n";
}

std::optional<std::string> contents(const char* password, const system_global& record)
{
    if (oem_opt_avi_no_backup == -1)
        oem_options_load(oem_opt_table);
    if (oem_opt_avi_no_backup == -1)
        oem_opt_avi_no_backup = 0;

    std::optional<std::string> line = password_line(password);
    if (!line)
        return std::nullopt;
    std::string text = *line;
    const auto config = dvr::sg::view(record);
    for (std::size_t i = 0; i < dvr::sg::camera.count; ++i) {
        const auto camera = dvr::rec::at(config, dvr::sg::camera[i]);
        const std::string title = printable(dvr::rec::get(camera, dvr::sg::camera_title));
        const bool shown = dvr::rec::get(camera, dvr::sg::camera_shown) & 1;
        char number[8];
        std::snprintf(number, sizeof number, "%02d", static_cast<int>(i + 1));
        text += "CAM = " + std::string(number) + ", " + title + ", " + (shown ? "NONE" : "COVERT") + "\n";
    }
    text += std::string("QXJ_OPT_OEM = ") + (oem_opt_avi_no_backup == 0 ? "ON" : "OFF") + "\n";
    return text;
}

}  // namespace

namespace dvr::password {

std::optional<std::vector<std::string>> backup_hashes(const char* password)
{
    // Each hash is copied out before the next one overwrites the shared buffer.
    std::vector<std::string> hashes;
    if (std::strlen(password) <= 8) {
        hashes.emplace_back(passwd_encrypt(password));
    } else {
        hashes.emplace_back(passwd_encrypt(std::string(password, 8).c_str()));
        hashes.emplace_back(passwd_encrypt(password + 8));
    }
    for (const std::string& hash : hashes)
        if (refused(hash))
            return std::nullopt;
    return hashes;
}

std::string joined(const std::vector<std::string>& hashes)
{
    std::string text;
    for (const std::string& hash : hashes)
        text += hash;
    return text;
}

}  // namespace dvr::password

extern "C" const char* passwd_crypt(const char* password, const char* salt)
{
    const char* hash = ::crypt(password, salt);
    std::snprintf(hash_buffer, sizeof hash_buffer, "%s", hash ? hash : "");
    return hash_buffer;
}

extern "C" const char* make_salt(void)
{
    unsigned char random[2];
    if (random_bytes(random, sizeof random)) {
        // 256 is a multiple of 64: each character is equally likely.
        salt_buffer[0] = salt_alphabet[random[0] & 63];
        salt_buffer[1] = salt_alphabet[random[1] & 63];
    } else {
        // Without the random source: time, process and processor time, mixed.
        auto s = static_cast<std::uint32_t>(dvr::platform::current_time().tv_sec) +
                 static_cast<std::uint32_t>(::getpid()) +
                 static_cast<std::uint32_t>(std::clock());
        salt_buffer[0] = salt_alphabet[((s >> 18) ^ (s >> 6)) & 63];
        salt_buffer[1] = salt_alphabet[(s ^ (s >> 12)) & 63];
    }
    salt_buffer[2] = '\0';
    return salt_buffer;
}

extern "C" const char* passwd_encrypt(const char* password)
{
    return passwd_crypt(password, make_salt());
}

extern "C" int passwd_check(const char* password, const char* stored)
{
    return std::strcmp(passwd_crypt(password, stored), stored) == 0 ? 1 : 0;
}

extern "C" int sysinfo_write(const char* dir, const char* password)
{
    if (!system_global_pointer)
        return 0;
    std::string path;
    if (!sysinfo_path(dir, path)) {
        std::printf("%s file open error\n", file_name);
        return 0;
    }
    // Written beside the file and renamed over it: a backup never carries half a file, and a
    // link in its place is replaced, not followed. The file is for every reader of the backup.
    dvr::platform::FileReplacement file(path, 0644);
    if (!file) {
        std::printf("%s file open error\n", file_name);
        return 0;
    }
    // A password line without its hash would lock the player out of the backup.
    const std::optional<std::string> text = contents(password, *system_global_pointer);
    if (!text) {
        std::printf("%s password hash error\n", file_name);
        return 0;
    }
    if (!file.write(*text) || !file.commit()) {
        std::printf("%s file write error\n", file_name);
        return 0;
    }
    return 1;
}

#if DVR_BOARD_NEWER
extern "C" void sysinfo_read_password(const char* dir, char* out)
{
    std::string path;
    if (!sysinfo_path(dir, path))
        return;
    // A backup disk's file: a link on it could point anywhere, a fifo would never end.
    dvr::UniqueFd fd = dvr::platform::open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY);
    dvr::UniqueFile file(fd ? ::fdopen(fd.get(), "r") : nullptr);
    if (!file)
        return;
    fd.release();   // the stream closes it
    char text[64] = {};
    char line[128];
    while (std::fgets(line, sizeof line, file.get())) {
        if (const char* at = std::strstr(line, "PASSWORD =")) {
            std::sscanf(at, "PASSWORD = %63s", text);
            break;
        }
    }
    file.reset();
    std::printf("pass cryp data = %s(%d)\n", hidden, static_cast<int>(std::strlen(text)));
    std::strcpy(out, text);
}
#endif
