// The names of recordings and their directories as the storage code takes them from a disk's
// directories, an index record or a USB stick. A name that fails these checks is not opened,
// deleted or renamed; with DiskTree they keep every file operation on the disk it names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dvr::platform {

// The longest recording name an index record holds: its name field is 43 bytes with the
// terminator.
inline constexpr std::size_t max_recording_path = 42;

// A day's directory directly below the disk root: "YYYYMMDD", eight digits that do not read
// as 0.
bool is_date_directory(std::string_view name);

// A recording file's name, without a directory: the recorder's name ending in ".ps", or in
// ".lt" (e.g. "20170607_173856_pFw.ps", "20170607_173856.ps"). It holds printable ASCII only,
// no "/", does not start with "." (a hidden or temporary file, or "." and ".."), has at least
// one character before the suffix and at most max_recording_path characters.
bool is_recording_name(std::string_view name);

// The companion index file of a recording: the same stem ending in ".idx", under the same
// rules.
bool is_index_name(std::string_view name);

// A recording named relative to its disk, as a local index record holds it: a recording name
// alone (the flat layout) or behind its date directory ("20170607/..."), at most
// max_recording_path characters in all.
bool is_recording_path(std::string_view path);

// The index file of a recording name or path: ".ps" or ".lt" replaced by ".idx". Empty when
// `recording` is neither.
std::string index_path_of(std::string_view recording);

}  // namespace dvr::platform
