// The check of the configuration image stored in flash, over one input cut into two files
// (support.hpp):
//   1. /root/application/dvrinfo: the board (channel count, flash type), read by the upgrade
//      program's reader
//   2. the configuration partition's two erase blocks, where its copies lie (the rest of them
//      is erased flash)
// on emulated partitions of the board's kind, both the usual one and the SPI-flash one.
// Beyond not crashing: an accepted image is the board's, with the video standard of its
// jumper; a rejected one is handed back as the flash holds one of its copies.
#include "tests/fuzz/board.hpp"
#include "tests/fuzz/support.hpp"

#include "board_build.h"
#include "system/record.h"
#include "system/system_global.h"
#include "tests/world/world.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

using dvr::fuzz::require;

constexpr std::size_t block = DVR_BOARD_NEWER ? 0x20000 : 0x10000;
constexpr std::size_t partition_size = 2 * block;

std::string data_file(int number)
{
    return "/var/lib/flash/mtd" + std::to_string(number) + ".data";
}

// The configuration partitions: /dev/mtd6 and, on SPI flash, /dev/mtd8, with their block
// devices; and the board's video-standard jumper.
void set_up_flash()
{
    dvr::world::make_dirs("/var/lib/flash");
    for (int number : {6, 8}) {
        std::string description = "device = mtd\n";
        description += DVR_BOARD_NEWER ? "type = nand\nwritesize = 2048\noobsize = 64\n" : "type = nor\n";
        description += "size = " + std::to_string(partition_size) + "\nerasesize = " + std::to_string(block) +
                       "\ndata = " + data_file(number) + "\n";
        dvr::world::write_file("/dev/mtd" + std::to_string(number), description);
        dvr::world::write_file("/dev/mtdblock" + std::to_string(number), "device = mtdblock\n");
    }
    dvr::world::write_file("/dev/higpio", "device = gpio\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = (set_up_flash(), true);
    (void)ready;

    const auto files = dvr::fuzz::cut(data, size, 2);
    const machine_info& board = dvr::fuzz::use_board(files[0]);

    std::string flash = files[1].value_or("").substr(0, partition_size);
    flash.resize(partition_size, '\xFF');
    for (int number : {6, 8})
        dvr::world::write_file(data_file(number), flash);

    // Exactly the record's size, so that the sanitizer sees a byte written past it.
    auto image = std::make_unique<system_global>();
    const int accepted = system_global_check_magic(image.get());
    const unsigned char* bytes = image->bytes;
    require(accepted == 0 || accepted == 1, "the check answers 0 or 1");
    if (accepted == 0) {
        // The copy that was judged: the first, or the second one's whose checksum held.
        require(std::memcmp(bytes, flash.data(), SYSTEM_GLOBAL_SIZE) == 0 ||
                    std::memcmp(bytes, flash.data() + block, SYSTEM_GLOBAL_SIZE) == 0,
                "a rejected image is one of the flash's copies");
        return 0;
    }
    require(rec_get_u32(bytes + SYSTEM_GLOBAL_OFF_system_magic) == SYSTEM_MAGIC_NUMBER &&
                rec_get_u32(bytes + SYSTEM_GLOBAL_OFF_config_version_major) == System_Factory_Version &&
                rec_get_u32(bytes + SYSTEM_GLOBAL_OFF_system_minor) ==
                    rec_get_u16(board.bytes + MACHINE_INFO_OFF_video_channels),
            "an accepted image has the magic, the version and the board's channel count");
    const std::uint32_t standard = rec_get_u32(bytes + SYSTEM_GLOBAL_OFF_video_standard);
    require(standard <= 1 && bytes[SYSTEM_GLOBAL_OFF_video_standard_copy] == standard,
            "an accepted image has the jumper's video standard in both fields");
    return 0;
}
