// The emulated flash seen from outside the program: each image's partition after a run,
// against the package (as the layout makes it) and against the partition before the run.
#pragma once

#include "tools/simrec/recorder.hpp"

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace dvr::simrec {

// Versions of the images on the flash before an upgrade and in the package.
inline constexpr const char* installed_image_version = "old";
inline constexpr const char* package_image_version = "new";

// One image's partition against the package, erase block after erase block in partition
// order, laid out as the writer does it: the image's pages go into the good blocks one after
// another (a bad block takes no package bytes and is not shown here), a last partial page is
// not written, and everything else of the erased partition is 0xFF.
class ImageComparison {
public:
    // `ignored_oob`: positions in each page's out-of-band bytes that are not compared, those
    // that a flash controller's ECC writes.
    ImageComparison(const Layout& layout, const Region& region,
                    std::vector<std::uint32_t> ignored_oob = {});

    // The next good block, which starts at `start` in the partition: its data and the
    // out-of-band bytes of its pages, page after page.
    void good_block(std::uint32_t start, std::span<const unsigned char> data,
                    std::span<const unsigned char> oob);

    // The image, its partition, whether everything shown matched, where it first did not,
    // and how many image pages found no good block.
    ImageCheck result() const;

private:
    void compare(std::span<const unsigned char> seen, std::span<const unsigned char> want,
                 std::uint64_t at, bool in_oob);

    const Layout& layout_;
    const Region& region_;
    std::vector<std::uint32_t> ignored_oob_;
    std::uint32_t image_pages_ = 0;     // whole units of the region
    std::uint32_t data_pages_ = 0;      // those that are not blank
    std::uint32_t next_ = 0;             // the next image page to find on the flash
    ImageCheck check_;
    std::vector<unsigned char> page_, oob_, expected_oob_;
};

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
