// The names a directory of a disk holds, for the walks over disk roots and date directories.
#pragma once

#include "platform/fd.hpp"

#include <string>
#include <vector>

namespace dvr::index {

// The names of a directory open at fd (taken over) in directory order; "." and ".." left.
// From its start, though the descriptor may share its offset with another. Empty when it
// cannot be listed.
std::vector<std::string> listed_names(UniqueFd fd);

// The same sorted by byte order.
std::vector<std::string> sorted_names(UniqueFd fd);

}  // namespace dvr::index
