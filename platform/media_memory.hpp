// Media memory: physically contiguous memory that the video hardware reads by its physical
// address, such as the upgrade screen's canvas.
//
// A board build gets this from the SoC vendor's media library, named at configure time
// (platform/README.md, "Media memory"); without it the allocation fails and the upgrade runs undrawn. The
// emulation hands out ordinary memory under physical addresses of its own, which only the
// emulated framebuffer's refresh understands (platform/README.md).
#pragma once

#include <cstdint>

namespace dvr::platform {

// Allocates `length` bytes and gives their physical and virtual address. `block` names the
// allocation and `zone` the zone to take it from; null is the default zone, the only one here.
// 0 on success, -1 on failure (no such zone, or not enough left in it). Nothing is ever
// freed: the memory lasts as long as the process.
int media_memory_alloc(std::uint32_t* phys, void** virt, const char* block, const char* zone,
                       std::uint32_t length);

}  // namespace dvr::platform
