// The partition-table writers, which take heads and sectors from the MBR a disk already has
// (disk_get_geometry: a stick's table, written by whoever formatted it) and the disk's size
// from /proc/partitions, and the signature check, over one input cut into two files
// (support.hpp):
//   1. the disk's first sector as it was (shorter: zeros after it; missing: a disk of zeros)
//   2. /proc/partitions (missing: the disk is not listed)
// on an emulated SCSI disk /dev/sdb of 64 KiB, each writer in turn from the same disk.
// Beyond not crashing: bytes 0 to 445 and everything after the first sector stay; a refused
// layout writes nothing; a written table carries the signature, and its entries lie inside
// the disk's listed size, from sector 2048 on, one after another, with sectors 1 to 63.
#include "tests/fuzz/support.hpp"

#include "storage/disk.h"
#include "tests/world/world.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using dvr::fuzz::require;

constexpr std::size_t disk_bytes = 64 * 1024;
constexpr const char* data_path = "/var/lib/disk/sdb.data";

bool set_up_disk()
{
    dvr::world::make_dirs("/var/lib/disk");
    dvr::world::write_file("/dev/sdb", std::string("device = scsi\nbus = 2-1:1.0\ndata = ") + data_path + "\n");
    return true;
}

std::uint32_t le32(const std::string& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

void check_table(const std::string& before, const std::string& after, int result, std::uint64_t total)
{
    require(result == 0 || result == 1, "a writer answers 0 or 1");
    require(after.size() == before.size(), "the disk keeps its size");
    require(after.compare(0, 446, before, 0, 446) == 0, "the boot code stays");
    require(after.compare(512, std::string::npos, before, 512, std::string::npos) == 0,
            "nothing after the first sector is written");
    if (result == 0) {
        require(after == before, "a refused layout writes nothing");
        return;
    }
    require(static_cast<unsigned char>(after[510]) == 0x55 && static_cast<unsigned char>(after[511]) == 0xAA,
            "a written table has the signature");
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t at = 446 + 16 * i;
        const std::uint32_t first = le32(after, at + 8);
        const std::uint32_t count = le32(after, at + 12);
        if (after[at + 4] == 0) {
            require(first == 0 && count == 0, "an unused entry is zeros");
            continue;
        }
        require(count > 0 && first >= 2048 && first >= end, "entries follow one another from sector 2048");
        end = std::uint64_t{first} + count;
        require(end <= total, "entries lie inside the disk");
        const unsigned sector_start = static_cast<unsigned char>(after[at + 2]) & 63;
        const unsigned sector_end = static_cast<unsigned char>(after[at + 6]) & 63;
        require(sector_start >= 1 && sector_end >= 1, "CHS sectors count from 1");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = set_up_disk();
    (void)ready;

    const auto files = dvr::fuzz::cut(data, size, 2);
    std::string before = files[0].value_or("").substr(0, 512);
    before.resize(disk_bytes, '\0');
    for (std::size_t i = 512; i < disk_bytes; ++i)
        before[i] = static_cast<char>(i * 31);
    dvr::fuzz::lay_out_kernel_file("/proc/partitions", files[1]);
    const std::uint64_t total = std::uint64_t{2} * disk_size_kbytes("/dev/sdb");

    const std::vector<std::function<int()>> writers = {
        [] { return h_disk_make_DOS_partition("/dev/sdb", 1); },
        [] { return h_disk_make_usb_partition("/dev/sdb"); },
        [] { return h_disk_make_master_partition("/dev/sdb", 0, 0, 0); },
        [] { return h_disk_make_master_partition("/dev/sdb", 0, 0, 1); },
    };
    for (const auto& writer : writers) {
        dvr::world::write_file(data_path, before);
        const int result = writer();
        const std::string after = dvr::world::read_file(data_path);
        check_table(before, after, result, total);
        require(disk_check_mbr_signature("/dev/sdb") == (static_cast<unsigned char>(after[510]) == 0x55 ? 1 : 0),
                "the signature check reads byte 510");
    }
    return 0;
}
