#include "tests/fuzz/support.hpp"

#include "tests/world/world.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#define DVR_FUZZ_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DVR_FUZZ_LSAN 1
#endif
#endif
#if defined(DVR_FUZZ_LSAN)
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

KeptAllocations::KeptAllocations()
{
#if defined(DVR_FUZZ_LSAN)
    __lsan_disable();
#endif
}

KeptAllocations::~KeptAllocations()
{
#if defined(DVR_FUZZ_LSAN)
    __lsan_enable();
#endif
}

}  // namespace dvr::fuzz
