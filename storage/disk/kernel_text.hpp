// Reading the kernel's text files (/proc/partitions, /proc/mounts, /proc/scsi, /proc/ide) as
// the storage code's C readers did, but bounded: a file is read up to a fixed size, every
// word into a bounded buffer, every number without overflow. Kernel text is input like any
// other; a cut line, a missing field or a huge number gives an empty answer, never an overrun.
#pragma once

#include "platform/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dvr::storage {

// The first `limit` bytes of a kernel file as a C reader sees them in its cleared buffer:
// cut at the first NUL byte. Nothing when the file cannot be opened or read.
std::optional<std::string> read_kernel_head(const char* path, std::size_t limit);

// The whole of a kernel file (at most 1 MiB, which no real one reaches), cut at the first
// NUL byte, for the readers that go through it word by word.
std::optional<std::string> read_kernel_file(const char* path);

// A kernel file line by line, as fgets with a buffer of `width` bytes hands it out: a line
// longer than width - 1 bytes comes in pieces.
class KernelLines {
public:
    KernelLines(const char* path, std::size_t width);
    bool opened() const { return static_cast<bool>(file_); }
    // The next line or piece, its line end included; false at the end.
    bool next(std::string& line);

private:
    UniqueFile file_;
    std::size_t width_;
};

// sscanf's conversions, one call each, over a text: numbers saturate instead of overflowing,
// and a word keeps at most `max` characters (the rest of a longer word is passed over, so
// that the next conversion starts after it).
class Scanner {
public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    // A blank in a format: any amount of white space, also none.
    void skip_space();
    // Literal characters of a format, exactly.
    bool literal(std::string_view text);
    // "%d", "%ld", "%lld": white space, a sign, digits.
    bool number(std::int64_t& value);
    // "%u", "%llu": white space, digits (a minus sign is no number here).
    bool unsigned_number(std::uint64_t& value);
    // "%s" into a buffer of max + 1: white space, then the word up to the next white space,
    // of which the first `max` characters are kept.
    bool word(std::string& out, std::size_t max);
    // "%c": the next character, white space included.
    bool character(char& out);

    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// The longest short name of a device that the readers keep ("sda1", "hda"): a longer word of
// kernel text is cut there.
inline constexpr std::size_t short_name_max = 9;

// The short name of a device path: what follows "/dev/" (the whole text when it does not
// start so), at most short_name_max characters.
std::string short_name(std::string_view device);

// Where `needle` first occurs in `text` at or after `from`, as strstr finds it.
std::optional<std::size_t> find(std::string_view text, std::string_view needle, std::size_t from = 0);

// The number after a /proc/partitions name, read 12 characters in front of it (or from the
// text's start when it lies closer to it): what the readers that look a name up take.
std::optional<std::uint64_t> blocks_before(std::string_view text, std::size_t name_at);

}  // namespace dvr::storage
