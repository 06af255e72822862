// What the erase and write of an image (flash_writer.cpp) need of a flash partition, for the
// check of the devices before the recorder is stopped.
#pragma once

#include "platform/mtd_abi.hpp"

#include <cstddef>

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

}  // namespace dvr::up
