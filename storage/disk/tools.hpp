// Starting the outside tools of the disk operations (fdisk, mkfs, swap, hdparm, the
// partitioning tool): by argument vector, no shell, standard input /dev/null unless answers
// are fed, standard error the caller's.
#pragma once

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::storage {

// Whether a link stands in the place of one of the work logs (/tmp/mkfs_log ...): such a
// log is never written.
bool tool_log_is_link(const char* path);

// Runs the tool; its standard output goes to `output` when that is a descriptor, else stays
// the caller's.
platform::Result<platform::Exit> run_tool(const std::vector<std::string>& argv,
                                          std::optional<std::string_view> input = std::nullopt, int output = -1);

// The same, its output captured (also in Exit::output) and then written as the log at `log`,
// mode 0644, through the atomic writer; dropped when a link stands in the log's place.
platform::Result<platform::Exit> run_tool_logged(const std::vector<std::string>& argv, const char* log);

}  // namespace dvr::storage
