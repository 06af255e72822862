// What the harnesses share: cutting one input into the several files a parser reads, laying
// those files out in the world, failing an input whose result breaks a rule, and the rules
// that several harnesses check (terminated fields, whole records, a decoy tree left alone).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::fuzz {

// What separates the files of one input.
inline constexpr std::string_view separator = "-8<-\n";

// The first `count` files of an input: it is cut at each "-8<-" and the newline after it
// (usually a line of its own, so that each file keeps its last newline), the last file takes
// the rest, and a file the input does not reach is missing (nullopt).
std::vector<std::optional<std::string>> cut(const std::uint8_t* data, std::size_t size, std::size_t count);

// An empty file stands for a missing one where a parser tells the two apart and an empty
// file teaches nothing that a file without the parser's keys does not.
std::optional<std::string> missing_when_empty(const std::optional<std::string>& file);

// Makes `dir` (and its parents) and works in it.
void work_in(const std::string& dir);

// Writes the file (a link in its place replaced), or removes it when it is missing.
void lay_out(const std::string& path, const std::optional<std::string>& content);

// Lays the file out as the emulated board's stand-in for the kernel file at `path`
// ("/proc/partitions"), below the world's kernel_files directory (made as needed), where the
// storage readers look first; removes it when it is missing.
void lay_out_kernel_file(const std::string& path, const std::optional<std::string>& content);

// The text up to its first NUL byte, as a C caller would pass it.
std::string as_c_text(std::string_view bytes);

// Ends the process with the rule that the input broke, so that libFuzzer keeps the input as
// a crash and the replay fails.
[[noreturn]] void broken(const char* rule);
inline void require(bool holds, const char* rule)
{
    if (!holds)
        broken(rule);
}

// A text field of `width` bytes holds its terminator.
bool terminated(const unsigned char* field, std::size_t width);
inline bool terminated(const char* field, std::size_t width)
{
    return terminated(reinterpret_cast<const unsigned char*>(field), width);
}

// An index record as the readers hand it to a C caller: a name that fills all 42 characters of
// its field ends in byte 46 of the copy.
inline std::array<unsigned char, 108> handed_out(const unsigned char* stored)
{
    std::array<unsigned char, 108> copy {};
    std::memcpy(copy.data(), stored, copy.size());
    if (::memchr(copy.data() + 4, 0, 42) == nullptr)
        copy[4 + 42] = 0;
    return copy;
}

// The file at path, or nullopt when there is none (a link is read through).
std::optional<std::string> file_at(const std::string& path);

// A file of fixed-size records holds whole ones only (a missing file holds none).
inline bool whole_records(const std::optional<std::string>& file, std::size_t record_size)
{
    return !file || file->size() % record_size == 0;
}

// A tree outside the disks that the code under test may see through links, but never change:
// the directory /root/decoy holding a recording with its .idx (decoy_recording, decoy_index:
// the names of its files), a link to the recording, a date directory with a recording of its
// own, and an event log with a valid header (decoy_log). Made the first time it is asked for;
// each harness that deletes or renames files plants links to it on a disk and requires after
// every input that it is unchanged.
inline constexpr const char* decoy_dir = "/root/decoy";
inline constexpr const char* decoy_recording = "20170607_010000_nDn.ps";
inline constexpr const char* decoy_index = "20170607_010000_nDn.idx";
inline constexpr const char* decoy_date = "20170608";
inline constexpr const char* decoy_log = "event_log.db";

// Makes `link` a symbolic link to `target` below the decoy directory ("" for the directory
// itself), replacing whatever is at `link` (a directory with its content); makes the decoy
// tree and the link's parent directories first.
void plant_decoy(const std::string& link, const std::string& target);

// Plants on `disk` ("/hdda") the links that a record of the index may name: the recording
// and its .idx in the date directory and in the root (decoy_recording, decoy_index, each a
// link to its decoy file) and the date directory decoy_date (a link to the decoy's).
void plant_decoys_on(const std::string& disk);

// Fails the input when anything below the decoy directory differs from how it was made.
void require_decoy_intact();

// Leaves the leak checker blind to what a call keeps on purpose (the options loader keeps
// every text copy it made, as its callers may hold them).
class KeptAllocations {
public:
    KeptAllocations();
    ~KeptAllocations();
    KeptAllocations(const KeptAllocations&) = delete;
    KeptAllocations& operator=(const KeptAllocations&) = delete;
};

}  // namespace dvr::fuzz
