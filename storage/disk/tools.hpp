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

// Opens one of the work logs that take a tool's output (/tmp/mkfs_log ...): made or emptied,
// mode 0644, never through a link. `access` is O_WRONLY or O_RDWR.
UniqueFd open_tool_log(const char* path, int access);

// Runs the tool; its standard output goes to `output` when that is a descriptor, else stays
// the caller's.
platform::Result<platform::Exit> run_tool(const std::vector<std::string>& argv,
                                          std::optional<std::string_view> input = std::nullopt, int output = -1);

// The same, its output in the log at `log` (open_tool_log), or dropped when the log cannot
// be made.
platform::Result<platform::Exit> run_tool_logged(const std::vector<std::string>& argv, const char* log);

}  // namespace dvr::storage
