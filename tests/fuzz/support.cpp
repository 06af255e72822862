#include "tests/fuzz/support.hpp"

#include "tests/world/world.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "tests/world/sanitizers.hpp"
#if defined(DVR_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace dvr::fuzz {

std::vector<std::optional<std::string>> cut(const std::uint8_t* data, std::size_t size, std::size_t count)
{
    std::vector<std::optional<std::string>> files(count);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = 0; i < count; ++i) {
        // The last file takes the rest, separators and all.
        const std::size_t at = i + 1 < count ? rest.find(separator) : std::string_view::npos;
        files[i] = std::string(rest.substr(0, at));
        if (at == std::string_view::npos)
            break;
        rest.remove_prefix(at + separator.size());
    }
    return files;
}

std::optional<std::string> missing_when_empty(const std::optional<std::string>& file)
{
    return file && !file->empty() ? file : std::nullopt;
}

void work_in(const std::string& dir)
{
    world::make_dirs(dir);
    if (::chdir(dir.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "chdir " + dir);
}

void lay_out(const std::string& path, const std::optional<std::string>& content)
{
    if (content) {
        // A link planted by the previous input is replaced, never written through.
        if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "unlink " + path);
        world::write_file(path, *content);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "unlink " + path);
    }
}

void lay_out_kernel_file(const std::string& path, const std::optional<std::string>& content)
{
    const std::string stand_in = world::kernel_files_dir + path;
    if (content)
        world::make_dirs(stand_in.substr(0, stand_in.rfind('/')));
    lay_out(stand_in, content);
}

std::string as_c_text(std::string_view bytes)
{
    return std::string(bytes.substr(0, bytes.find('\0')));
}

void broken(const char* rule)
{
    std::fflush(stdout);
    std::fprintf(stderr, "fuzz: the input breaks a rule: %s\n", rule);
    std::abort();
}

bool terminated(const unsigned char* field, std::size_t width)
{
    return std::memchr(field, '\0', width) != nullptr;
}

std::optional<std::string> file_at(const std::string& path)
{
    if (::access(path.c_str(), F_OK) != 0)
        return std::nullopt;
    return world::read_file(path);
}

namespace {

// What one entry below the decoy directory is: its type and mode, and its content or target.
using DecoyState = std::map<std::string, std::string>;

DecoyState decoy_state()
{
    namespace fs = std::filesystem;
    DecoyState state;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(decoy_dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            state[path] = "gone while listed";
            continue;
        }
        std::string what = std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode))
            what += fs::read_symlink(it->path(), error).string();
        else if (S_ISREG(st.st_mode))
            what += world::read_file(path);
        state[path] = what;
    }
    if (error)
        state[decoy_dir] = "not listed: " + error.message();
    return state;
}

const DecoyState& decoy_as_made()
{
    static const DecoyState made = [] {
        const std::string dir = decoy_dir;
        world::make_dirs(dir + "/" + decoy_date);
        // A recording's info block and a few frame bytes, and an .idx of two entries: enough
        // for a reader that follows a link to find something to read, index or delete.
        const std::string recording(400, '\x5a');
        const std::string index(32, '\x01');
        world::write_file(dir + "/" + decoy_recording, recording);
        world::write_file(dir + "/" + decoy_index, index);
        world::write_file(dir + "/" + decoy_date + "/20170608_010000_nDn.ps", recording);
        world::write_file(dir + "/" + decoy_date + "/20170608_010000_nDn.idx", index);
        world::write_file(dir + "/" + decoy_log, std::string("0.2 \x0c\0\0\0\x0c\0\0\0", 12));
        if (::symlink(decoy_recording, (dir + "/link").c_str()) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "symlink in " + dir);
        return decoy_state();
    }();
    return made;
}

}  // namespace

void plant_decoy(const std::string& link, const std::string& target)
{
    (void)decoy_as_made();
    std::error_code error;
    std::filesystem::remove_all(link, error);
    world::make_dirs(link.substr(0, link.rfind('/')));
    const std::string to = target.empty() ? std::string(decoy_dir) : std::string(decoy_dir) + "/" + target;
    if (::symlink(to.c_str(), link.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "symlink " + link);
}

void plant_decoys_on(const std::string& disk)
{
    for (const char* name : {decoy_recording, decoy_index}) {
        plant_decoy(disk + "/20170607/" + name, name);
        plant_decoy(disk + "/" + name, name);
    }
    plant_decoy(disk + "/" + decoy_date, decoy_date);
}

void require_decoy_intact()
{
    const DecoyState& made = decoy_as_made();
    require(decoy_state() == made, "the decoy tree outside the disk changed");
}

KeptAllocations::KeptAllocations()
{
#if defined(DVR_ADDRESS_SANITIZER)
    __lsan_disable();
#endif
}

KeptAllocations::~KeptAllocations()
{
#if defined(DVR_ADDRESS_SANITIZER)
    __lsan_enable();
#endif
}

}  // namespace dvr::fuzz
