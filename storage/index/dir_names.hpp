// The one listing of a directory on a disk, for every walk over disk roots and date
// directories (rebuilds, checks, purges, maintenance). A directory that cannot be listed is
// never taken for an empty one: the open, fdopendir or readdir that failed comes back with
// its errno, and the operation that needed the names fails with nothing changed.
#pragma once

#include "platform/disk_tree.hpp"
#include "platform/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dvr::index {

using Names = std::vector<std::string>;

// The names of the directory open at `dir` (not taken over), from its start, in directory
// order; "." and ".." left out.
platform::Result<Names> listed_names(int dir);
// The names of `relative` on the disk (empty: its mount point), reached through the disk's
// resolver (a link in a directory's place is not followed: ELOOP).
platform::Result<Names> listed_names(const platform::DiskTree& tree, std::string_view relative = {});

// The same sorted by byte order, as the recorder's sorted scans give them.
platform::Result<Names> sorted_names(const platform::DiskTree& tree, std::string_view relative = {});

// Whether `name` is in the directory open at `dir` (a link itself counts): the answer, or the
// fstatat that failed otherwise than with ENOENT. A file is never taken for gone on an error.
platform::Result<bool> present_at(int dir, const std::string& name);

}  // namespace dvr::index
