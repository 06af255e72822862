// The Linux MTD character-device interface: request numbers and records, written from the
// kernel's ABI. The records have the same layout on the 32-bit ARM recorders and on x86_64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvr::mtd {

// Linux ioctl request encoding (asm-generic): dir << 30 | size << 16 | type << 8 | nr.
constexpr unsigned long ioc(unsigned dir, unsigned type, unsigned nr, std::size_t size)
{
    return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) |
           (static_cast<unsigned long>(type) << 8) | nr;
}
inline constexpr unsigned ioc_write = 1;
inline constexpr unsigned ioc_read = 2;

struct mtd_info_user {
    std::uint8_t type;
    std::uint32_t flags;
    std::uint32_t size;        // partition size in bytes
    std::uint32_t erasesize;
    std::uint32_t writesize;   // page size (1 on NOR)
    std::uint32_t oobsize;     // out-of-band bytes per page (0 on NOR)
    std::uint64_t padding;
};
static_assert(sizeof(mtd_info_user) == 32);
static_assert(offsetof(mtd_info_user, size) == 8 && offsetof(mtd_info_user, oobsize) == 20);

struct erase_info_user {
    std::uint32_t start;
    std::uint32_t length;
};
static_assert(sizeof(erase_info_user) == 8);

// Page write with out-of-band data. Pointers travel as u64 so that 32-bit programs
// and 64-bit kernels agree.
struct mtd_write_req {
    std::uint64_t start;
    std::uint64_t len;
    std::uint64_t ooblen;
    std::uint64_t usr_data;
    std::uint64_t usr_oob;
    std::uint8_t mode;
    std::uint8_t padding[7];
};
static_assert(sizeof(mtd_write_req) == 48);
static_assert(offsetof(mtd_write_req, mode) == 40);

inline constexpr unsigned long MEMGETINFO = 0x80204D01;
inline constexpr unsigned long MEMERASE = 0x40084D02;
inline constexpr unsigned long MEMUNLOCK = 0x40084D06;
inline constexpr unsigned long MEMGETBADBLOCK = 0x40084D0B;
inline constexpr unsigned long MEMSETBADBLOCK = 0x40084D0C;
inline constexpr unsigned long MEMWRITE = 0xC0304D18;
static_assert(MEMGETINFO == ioc(ioc_read, 'M', 1, sizeof(mtd_info_user)));
static_assert(MEMERASE == ioc(ioc_write, 'M', 2, sizeof(erase_info_user)));
static_assert(MEMUNLOCK == ioc(ioc_write, 'M', 6, sizeof(erase_info_user)));
static_assert(MEMGETBADBLOCK == ioc(ioc_write, 'M', 11, sizeof(std::int64_t)));
static_assert(MEMSETBADBLOCK == ioc(ioc_write, 'M', 12, sizeof(std::int64_t)));
static_assert(MEMWRITE == ioc(ioc_read | ioc_write, 'M', 24, sizeof(mtd_write_req)));

inline constexpr std::uint8_t MTD_OPS_PLACE_OOB = 0;

inline constexpr std::uint8_t MTD_NORFLASH = 3;
inline constexpr std::uint8_t MTD_NANDFLASH = 4;
inline constexpr std::uint8_t MTD_MLCNANDFLASH = 8;
inline constexpr std::uint32_t MTD_WRITEABLE = 0x400;
inline constexpr std::uint32_t MTD_BIT_WRITEABLE = 0x800;

}  // namespace dvr::mtd
