/*
 * Turns a small text file into a device description and reads numbers out of it. probe reads a
 * regular file of at most 64 KiB, splits it into trimmed lines and skips blank lines and '#'
 * comments. The first remaining line must be "device = FAMILY", otherwise the file counts as
 * plain. The lines after it become key/value entries in file order, and a line without '=', an
 * empty key or a repeated key makes the result malformed, with the line number in the error.
 * Description's methods, parse_size and read_u32 then look up, resolve and check those entries.
 */
#include "platform/emul/description.hpp"

#include "platform/fd.hpp"
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace dvr::emul {
namespace {

// A larger file is reported as plain and never read.
constexpr off_t max_description_size = 64 * 1024;

// Strips spaces, tabs and carriage returns from both ends, so CRLF line ends vanish.
std::string_view trim(std::string_view s)
{
    const char* blanks = " \t\r";
    auto first = s.find_first_not_of(blanks);
    // An all-blank view has no first non-blank, and this check keeps last - first + 1 from being
    // computed with npos.
    if (first == std::string_view::npos)
        return {};
    auto last = s.find_last_not_of(blanks);
    // Example: " a = b\r" gives first 1 and last 5, so the result is "a = b".
    return s.substr(first, last - first + 1);
}

}  // namespace

// Linear search in file order. Because probe refuses repeated keys, the match is the only one. The
// pointer refers into entries and is only valid while entries is not changed.
const std::string* Description::find(std::string_view key) const
{
    for (const auto& [k, v] : entries)
        if (k == key)
            return &v;
    return nullptr;
}

// An absolute name is returned as given. Any other name is joined to the directory part of path.
std::string Description::resolve(std::string_view file) const
{
    if (!file.empty() && file.front() == '/')
        return std::string(file);
    auto slash = path.rfind('/');
    // Examples: path "/etc/dev/fb0" gives dir "/etc/dev", and a path with no slash, such as "fb0",
    // gives ".".
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    // A path such as "/fb0" has its slash at index 0, so the directory is the root.
    if (dir.empty())
        dir = "/";
    // The root already ends in '/', so no second slash is added: "/" with "x" gives "/x".
    return dir + (dir.back() == '/' ? "" : "/") + std::string(file);
}

// probe never stores an empty key, so an empty return always means every key is allowed.
std::string Description::unknown_key(std::initializer_list<std::string_view> allowed) const
{
    for (const auto& [k, v] : entries) {
        bool known = false;
        for (auto a : allowed)
            known = known || k == a;
        if (!known)
            return k;
    }
    return {};
}

ProbeResult probe(const char* path)
{
    ProbeResult result;
    // A file that cannot be opened or stat'ed gives the default result, kind plain.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > max_description_size)
        return result;

    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    // The text is cut to the byte count read_all reports, so a short read shortens the text
    // instead of leaving NUL bytes.
    text.resize(platform::read_all(fd.get(), text.data(), text.size()).done);

    Description& d = result.description;
    d.path = path;
    std::string_view rest = text;
    int line_no = 0;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = trim(rest.substr(0, nl));
        // A last line without '\n' is still handled, and rest then becomes empty and ends the
        // loop.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        ++line_no;
        if (line.empty() || line.front() == '#')
            continue;
        auto eq = line.find('=');
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view{}
                                                              : trim(line.substr(eq + 1));
        // family is empty only until the first meaningful line sets it. The empty-value check
        // means a file that passes here always has a non-empty family. Example: "device = fb"
        // gives family "fb".
        if (d.family.empty()) {
            // Anything that does not open with the device key is an ordinary file.
            if (key != "device" || eq == std::string_view::npos || value.empty())
                return result;
            d.family = value;
            result.kind = Probe::description;
            continue;
        }
        // "= 5" and a bare word both stop the probe here. Entries read so far stay in the result.
        if (eq == std::string_view::npos || key.empty()) {
            result.kind = Probe::malformed;
            result.error = "line " + std::to_string(line_no) + ": expected key = value";
            return result;
        }
        if (d.find(key)) {
            result.kind = Probe::malformed;
            result.error = "line " + std::to_string(line_no) + ": key '" + std::string(key) +
                           "' given twice";
            return result;
        }
        // Key and value are copied into strings, because text is destroyed when probe returns.
        d.entries.emplace_back(key, value);
    }
    return result;
}

// Examples: "4096" gives 4096, "0x1000" gives 4096 and "4K" gives 4 << 10 = 4096. Suffixes are
// upper case only, so "4k" fails.
std::optional<std::uint64_t> parse_size(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    unsigned base = 10;
    // "0x" alone is shorter than three characters, so it is parsed as decimal: the '0' is read and
    // "x" is rejected as a suffix.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // value * base + digit stays within 64 bits exactly when value <= (UINT64_MAX - digit) /
        // base, and this form checks that without overflowing.
        if (value > (UINT64_MAX - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    // No digit was read, as in "K" or "0xZ".
    if (i == 0)
        return std::nullopt;
    std::string_view suffix = text.substr(i);
    unsigned shift = 0;
    if (suffix == "K")
        shift = 10;
    else if (suffix == "M")
        shift = 20;
    else if (suffix == "G")
        shift = 30;
    else if (!suffix.empty())
        return std::nullopt;
    // The shift must not drop high bits. For "G", any value above UINT64_MAX >> 30 is refused.
    if (shift && value > (UINT64_MAX >> shift))
        return std::nullopt;
    return value << shift;
}

// out changes only on success. For example, "4G" parses to 4294967296, one above UINT32_MAX, so it
// is refused as a bad value.
bool read_u32(const Description& d, std::string_view key, std::uint32_t& out, std::string& error,
              bool optional)
{
    const std::string* text = d.find(key);
    if (!text) {
        if (optional)
            return true;
        error = "missing key '" + std::string(key) + "'";
        return false;
    }
    auto value = parse_size(*text);
    if (!value || *value > UINT32_MAX) {
        error = "bad value for '" + std::string(key) + "': " + *text;
        return false;
    }
    out = static_cast<std::uint32_t>(*value);
    return true;
}

}  // namespace dvr::emul
