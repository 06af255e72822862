// The emulation's stand-in for media memory (platform/media_memory.hpp): ordinary memory of
// this process under 32-bit physical addresses of its own.
#pragma once

#include <cstdint>
#include <span>

namespace dvr::emul {

// The `length` bytes at physical address `phys`, when they lie inside one allocation of this
// process; empty otherwise. For the emulated devices that read media memory.
std::span<unsigned char> media_memory_at(std::uint32_t phys, std::uint32_t length);

}  // namespace dvr::emul
