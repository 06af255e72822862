// The master index's path, for the library's own code: a value, which threads may ask for
// at once (search_db_master_path hands C callers the same answer in a buffer of the
// calling thread).
#pragma once

#include <string>

namespace dvr::index {

// "" when no disk qualifies.
std::string master_path();

}  // namespace dvr::index
