#include "platform/media_memory.hpp"

#include "platform/emul/board.hpp"
#include "platform/emul/media_memory.hpp"

#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace dvr {
namespace {

// Where the zone's physical addresses start; any address will do, as long as it is a u32
// that is not zero.
constexpr std::uint64_t zone_base = 0x90000000;
constexpr std::uint64_t page = 4096;

struct Allocation {
    std::uint32_t phys;
    std::uint32_t length;
    unsigned char* memory;
};

std::mutex lock;
std::vector<Allocation> allocations;
std::uint64_t zone_used = 0;

}  // namespace

int platform::media_memory_alloc(std::uint32_t* phys, void** virt, const char* block, const char* zone,
                       std::uint32_t length)
{
    (void)block;  // one default zone: names only tell allocations apart on a board
    if (zone || length == 0)
        return -1;
    std::lock_guard guard(lock);
    const std::uint64_t rounded = (std::uint64_t(length) + page - 1) / page * page;
    // Physical addresses are 32 bits wide, whatever the zone's size.
    if (zone_used + rounded > emul::media_memory_size() ||
        zone_base + zone_used + rounded > (std::uint64_t(1) << 32))
        return -1;
    void* memory = ::mmap(nullptr, std::size_t(rounded), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (memory == MAP_FAILED)
        return -1;
    auto address = static_cast<std::uint32_t>(zone_base + zone_used);
    zone_used += rounded;
    allocations.push_back({address, length, static_cast<unsigned char*>(memory)});
    *phys = address;
    *virt = memory;
    return 0;
}

std::span<unsigned char> emul::media_memory_at(std::uint32_t phys, std::uint32_t length)
{
    std::lock_guard guard(lock);
    for (const Allocation& a : allocations)
        if (phys >= a.phys && std::uint64_t(phys - a.phys) + length <= a.length)
            return {a.memory + (phys - a.phys), length};
    return {};
}

}  // namespace dvr
