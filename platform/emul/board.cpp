#include "platform/emul/board.hpp"

#include "platform/emul/description.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace dvr::emul {
namespace {

// Read on every use: settings are rarely needed, and a test may change them between runs.
std::optional<std::string> board_setting(const char* key)
{
    ProbeResult probed = probe(board_settings_path);
    if (probed.kind != Probe::description || probed.description.family != "board")
        return std::nullopt;
    const std::string* text = probed.description.find(key);
    if (!text)
        return std::nullopt;
    return *text;
}

void bad_setting(const char* key, const std::string& text)
{
    std::fprintf(stderr, "emulated device %s: bad %s '%s'\n", board_settings_path, key,
                 text.c_str());
}

}  // namespace

double wait_scale()
{
    std::optional<std::string> text = board_setting("wait_scale");
    if (!text)
        return 1.0;
    char* end = nullptr;
    double scale = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !(scale >= 0.0) || scale > 1.0) {
        bad_setting("wait_scale", *text);
        return 1.0;
    }
    return scale;
}

std::uint64_t media_memory_size()
{
    // The zone a board reserves for its video buffers; a test may make it too small.
    constexpr std::uint64_t board_zone = 64ULL << 20;
    std::optional<std::string> text = board_setting("media_memory");
    if (!text)
        return board_zone;
    std::optional<std::uint64_t> size = parse_size(*text);
    if (!size) {
        bad_setting("media_memory", *text);
        return board_zone;
    }
    return *size;
}

}  // namespace dvr::emul
