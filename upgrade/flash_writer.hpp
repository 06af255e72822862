// What the erase and write of an image (flash_writer.cpp) need of a flash partition, for the
// check of the devices before the recorder is stopped.
#pragma once

#include "platform/mtd_abi.hpp"

#include <cstddef>
#include <cstdint>

namespace dvr::up {

// The newer build's page and out-of-band buffers: the largest sizes a board's NAND has.
inline constexpr std::size_t page_buffer_bytes = 8192;
inline constexpr std::size_t oob_buffer_bytes = 512;

// Whether the erase can step through the partition that `info` describes; false after the
// line that says why (an erase size of 0, a NAND page size of 0, a partition smaller than a
// block).
bool usable_geometry(const mtd::mtd_info_user& info, const char* name);

// The same for the write, whose pages must also fit its buffers.
bool writable_geometry(const mtd::mtd_info_user& info, const char* name);

// Whether the NAND block at `start` is bad: 1 when it is, 0 when it is good, -1 after the
// line that says the driver could not answer ("NAME: Bad block check not available" when it
// does not know the question, else "NAME: MTD get bad block failed"; standard error).
int query_bad_block(int fd, std::uint32_t start, const char* name);

// Whether an image whose region in the package is `region` bytes, the first `used` of them
// not a blank tail, can be written into a partition of `good_blocks` good blocks: on NAND its
// whole pages up to the last that is not blank (a blank page needs no writing), on NOR its
// whole region. False after "NAME: the image does not fit the good blocks of its partition".
bool fits_partition(const mtd::mtd_info_user& info, std::uint32_t good_blocks,
                    std::uint32_t region, std::uint32_t used, bool oob_in_package,
                    const char* name);

}  // namespace dvr::up
