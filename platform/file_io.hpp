// Writing files whole: every byte or a failure, and replacements that survive a power cut.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace dvr::platform {

// Writes all of `data`, retrying interrupted and short writes: false on the first failure.
bool write_all(int fd, std::string_view data);

enum class Replace { done, cannot_create, cannot_write };

// Replaces `path` with the given mode by what `contents` gives, asked for once the temporary
// sibling exists: every write is checked, the file synced and renamed over the target, then
// the directory is synced. The old file stays whole until the rename; a link at `path` is
// replaced, not followed. On failure the temporary file is removed.
Replace replace_file(const std::string& path, mode_t mode,
                     const std::function<std::string()>& contents);

}  // namespace dvr::platform
