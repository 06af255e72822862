// The USB stick that holds the package: its removal in USB mode, and whether the stick was
// pulled when the removal did not take.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace dvr::up {

// Whether the package's three names are gone from the working directory and the removal
// was synced to its file system (syncfs(2) succeeded; its error is printed with perror).
// Any answer but "not there" for a name is "still there".
bool package_removed();

// The stick as the run saw it before it began to wait for the pull.
struct Stick {
    std::string path;       // the package directory, from the root
    dev_t device = 0;       // the file system the directory was on
    // The block device behind that file system had its entry in /sys/dev/block: once that
    // entry is gone, so is the device, whether its file system is still mounted or not.
    bool device_listed = false;
};

// The stick of the package directory at `path` on the file system `device`, its block
// device's entry looked up now. A file system on no block device (major 0) has none.
Stick watch_stick(std::string path, dev_t device);

// The stick of the working directory; none when its path or file system cannot be told.
std::optional<Stick> stick_here();

// Whether the stick was pulled: the package directory's path leads nowhere, or to another
// file system that holds none of the package, or the block device the stick's file system
// was on has left (its /sys/dev/block entry answers ENOENT). Any other error tells nothing:
// the answer is no.
bool stick_pulled(const Stick& stick);

}  // namespace dvr::up
