// Emulated-device descriptions: the text that a regular file at a device path holds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dvr::emul {

struct Description {
    std::string path;    // the file it was read from
    std::string family;  // value of the leading "device" key
    std::vector<std::pair<std::string, std::string>> entries;  // the other keys, in file order

    const std::string* find(std::string_view key) const;
    // A state-file name from the description: relative names are taken from the
    // description's own directory.
    std::string resolve(std::string_view file) const;
    // Names the first key that is not in `allowed`, or returns an empty string.
    std::string unknown_key(std::initializer_list<std::string_view> allowed) const;
};

enum class Probe { plain, description, malformed };

struct ProbeResult {
    Probe kind = Probe::plain;
    Description description;
    std::string error;  // for Probe::malformed
};

// Reads `path` (a regular file). Files over 64 KiB, and files whose first key is not
// "device", are plain files.
ProbeResult probe(const char* path);

// "4096", "0x1000", "4K", "128M", "1G" (binary multiples). Nothing on garbage or overflow.
std::optional<std::uint64_t> parse_size(std::string_view text);

// Reads the number key `key` (as parse_size) into `out`; it must fit 32 bits. A missing key
// is an error, unless it is `optional`: then `out` keeps its value.
bool read_u32(const Description& d, std::string_view key, std::uint32_t& out, std::string& error,
              bool optional = false);

}  // namespace dvr::emul
