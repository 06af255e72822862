/*
 * Reads kernel text files into bounded strings and parses them as sscanf and strstr would, without
 * reading past a buffer. read_kernel_head fills a string a page at a time up to a limit and cuts
 * it at the first NUL. read_kernel_file is the same with a 1 MiB limit, and KernelLines hands out
 * fgets-sized pieces from a stdio stream. Scanner keeps the unread rest of a text as a view. Each
 * conversion either consumes what it matched and returns true, or returns false with the rest
 * unchanged apart from white space some conversions skip first.
 */
#include "storage/disk/kernel_text.hpp"

#include "platform/file_io.hpp"
#include "platform/kernel_files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace dvr::storage {
namespace {

// 1 << 20 is 1,048,576 bytes.
constexpr std::size_t whole_file_limit = 1 << 20;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// strlen on c_str stops at the first NUL byte, so "ab\0cd" becomes "ab"; a text without a NUL
// keeps its length.
std::string up_to_nul(std::string text)
{
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

std::optional<std::string> read_kernel_head(const char* path, std::size_t limit)
{
    UniqueFd fd(platform::open_kernel_file(path));
    if (!fd)
        return std::nullopt;
    // Read a page at a time: the whole-file readers allow a large limit that no real file
    // comes near, and a buffer of that size made per call costs more than the reading.
    constexpr std::size_t page = 4096;
    std::string text;
    // With limit 10000 the reads ask for 4096, 4096 and then 1808 bytes; a read that returns fewer
    // than asked is taken as the end of the file.
    while (text.size() < limit) {
        const std::size_t had = text.size();
        const std::size_t want = std::min(page, limit - had);
        text.resize(had + want);
        const platform::Transfer got = platform::read_all(fd.get(), text.data() + had, want);
        text.resize(had + got.done);
        // An error counts only when nothing at all has been read; bytes read before a later error
        // are kept and returned.
        if (got.error != 0 && text.empty())
            return std::nullopt;
        if (got.done < want)
            break;
    }
    return up_to_nul(std::move(text));
}

std::optional<std::string> read_kernel_file(const char* path)
{
    return read_kernel_head(path, whole_file_limit);
}

KernelLines::KernelLines(const char* path, std::size_t width) : width_(width)
{
    UniqueFd fd(platform::open_kernel_file(path));
    // On success the stream owns the descriptor, so it is released from UniqueFd only then; on
    // failure UniqueFd still closes it.
    if (fd)
        file_.reset(::fdopen(fd.get(), "r"));
    if (file_)
        fd.release();
}

bool KernelLines::next(std::string& line)
{
    if (!file_)
        return false;
    // fgets writes at most width_ - 1 bytes plus a terminating NUL into this buffer.
    std::vector<char> buffer(width_, '\0');
    if (!std::fgets(buffer.data(), static_cast<int>(width_), file_.get()))
        return false;
    // Assigning from the C string stops at the first NUL, so a NUL byte inside a line cuts it
    // there.
    line.assign(buffer.data());
    return true;
}

void Scanner::skip_space()
{
    while (!rest_.empty() && is_space(rest_.front()))
        rest_.remove_prefix(1);
}

bool Scanner::literal(std::string_view text)
{
    // No white space is skipped, so the text must start at the very first unread character.
    if (rest_.substr(0, text.size()) != text)
        return false;
    rest_.remove_prefix(text.size());
    return true;
}

bool Scanner::number(std::int64_t& value)
{
    skip_space();
    std::string_view at = rest_;
    bool negative = false;
    // A sign alone with no digit after it fails without consuming the sign.
    if (!at.empty() && (at.front() == '-' || at.front() == '+')) {
        negative = at.front() == '-';
        at.remove_prefix(1);
    }
    if (at.empty() || !is_digit(at.front()))
        return false;
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
    while (!at.empty() && is_digit(at.front())) {
        const auto digit = static_cast<std::uint64_t>(at.front() - '0');
        // Saturation check: for the unsigned limit 18446744073709551615, magnitude
        // 1844674407370955161 with digit 5 passes, since (limit - 5) / 10 equals it, and gives
        // exactly the limit; with digit 6 it exceeds (limit - 6) / 10 and saturates instead.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
        at.remove_prefix(1);
    }
    // A saturated negative number becomes -INT64_MAX.
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    rest_ = at;
    return true;
}

bool Scanner::unsigned_number(std::uint64_t& value)
{
    skip_space();
    std::string_view at = rest_;
    // Only '+' is accepted; a '-' then fails the digit test and nothing is consumed.
    if (!at.empty() && at.front() == '+')
        at.remove_prefix(1);
    if (at.empty() || !is_digit(at.front()))
        return false;
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t result = 0;
    while (!at.empty() && is_digit(at.front())) {
        const auto digit = static_cast<std::uint64_t>(at.front() - '0');
        result = result > (limit - digit) / 10 ? limit : result * 10 + digit;
        at.remove_prefix(1);
    }
    value = result;
    rest_ = at;
    return true;
}

bool Scanner::word(std::string& out, std::size_t max)
{
    skip_space();
    std::size_t n = 0;
    while (n < rest_.size() && !is_space(rest_[n]))
        ++n;
    if (n == 0)
        return false;
    // With max 3 and rest "sda1 x", out becomes "sda" and the rest " x": the whole word is
    // consumed.
    out.assign(rest_.substr(0, std::min(n, max)));
    rest_.remove_prefix(n);
    return true;
}

bool Scanner::character(char& out)
{
    if (rest_.empty())
        return false;
    out = rest_.front();
    rest_.remove_prefix(1);
    return true;
}

std::string short_name(std::string_view device)
{
    constexpr std::string_view prefix = "/dev/";
    // "/dev/sda1" gives "sda1"; "sda1" without the prefix stays as it is; anything longer than 9
    // characters is cut to 9.
    if (device.substr(0, prefix.size()) == prefix)
        device.remove_prefix(prefix.size());
    return std::string(device.substr(0, short_name_max));
}

std::optional<std::size_t> find(std::string_view text, std::string_view needle, std::size_t from)
{
    // A start past the end of the text gives nothing.
    if (from > text.size())
        return std::nullopt;
    const std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos)
        return std::nullopt;
    return at;
}

std::optional<std::uint64_t> blocks_before(std::string_view text, std::size_t name_at)
{
    constexpr std::size_t back = 12;
    // With name_at 20 scanning starts at 8; with name_at 5 it starts at 0. Leading white space is
    // skipped and the digits found there are taken.
    Scanner scan(text.substr(name_at >= back ? name_at - back : 0));
    std::uint64_t blocks = 0;
    if (!scan.unsigned_number(blocks))
        return std::nullopt;
    return blocks;
}

}  // namespace dvr::storage
