// The emulated flash seen from outside the program: each image's partition after a run,
// against the package (as the layout makes it) and against the partition before the run.
#pragma once

#include "tools/simrec/recorder.hpp"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace dvr::simrec {

// Versions of the images on the flash before an upgrade and in the package.
inline constexpr const char* installed_image_version = "old";
inline constexpr const char* package_image_version = "new";

// A state file of the emulated partition /dev/mtdN ("data", "oob", "faults").
std::string flash_state_path(int mtd, const char* what);

// The description lines of a partition's faults, and where its used once-faults are kept.
std::string fault_description(int mtd, const FlashFaults& faults);

// A digest of each image partition's contents (data and out-of-band bytes), by mtd number.
using FlashDigests = std::map<int, std::uint64_t>;
FlashDigests flash_digests(const Options& options);

// Each image's partition after a run. `out` is the program's standard output: it tells
// which images the program took as "Diff" and which as "Same".
std::vector<ImageCheck> check_flash(const Options& options, const FlashDigests& before,
                                    const std::string& out);

// The report's lines on the flash.
void report_flash(std::ostream& report, const std::vector<ImageCheck>& images);

}  // namespace dvr::simrec
