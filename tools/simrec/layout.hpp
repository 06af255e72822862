// The flash layout and update package of each board generation, as the firmware build makes
// them. Written down here on their own (not taken from the upgrade program), so that the
// simulator checks the program against the recorder instead of against itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::simrec {

enum class Board { newer, older };

std::string_view board_name(Board board);

struct Partition {
    int mtd;                 // /dev/mtdN
    std::uint32_t size;
    const char* image;       // the image it holds, or nullptr
};

struct Region {
    const char* image;
    int mtd;
    std::uint64_t offset;    // in flash.bin
    std::uint32_t size;      // bytes in flash.bin
    bool oob;                // each page followed by its out-of-band bytes
};

struct Layout {
    Board board;
    bool nand;
    std::uint32_t erasesize;
    std::uint32_t writesize;     // 1 on NOR
    std::uint32_t oobsize;       // 0 on NOR
    std::vector<Partition> partitions;   // mtd0 to mtd7
    std::vector<Region> regions;         // in package order
    // Older package: the two splash pictures behind the last region.
    std::uint64_t splash_normal = 0;
    std::uint64_t splash_usb = 0;
    std::uint64_t package_size;
    // Images whose versions are compared through up_table (older: also APPS via "version").
    std::vector<std::string> versioned;
};

const Layout& layout(Board board);

// Splash pictures: a 12-byte header, then 1920 x 1080 16-bit pixels.
inline constexpr std::size_t splash_header = 12;
inline constexpr std::size_t splash_pixels = 1920 * 1080 * 2;

// Contents of an image: deterministic bytes per (image, version, page), so that what lands
// on the flash can be told from the package it came from. A page is the NAND page size or,
// on NOR, 4,096 bytes. Out-of-band bytes keep bytes 0 and 1 at 0xFF, the bad-block marker.
void image_page(std::string_view image, std::string_view version, std::uint32_t page,
                std::span<unsigned char> out);
void image_oob(std::string_view image, std::string_view version, std::uint32_t page,
               std::span<unsigned char> out);

// The units of a region that hold the image: a NAND page with its out-of-band bytes where the
// region carries them, or 4 KiB of NOR. A firmware build pads each image to its region with
// erased bytes: the region's last erase block's worth of units, and whatever part of a unit
// follows them, is 0xFF, so that a bad block that pushes the image's end past its partition
// costs nothing but blank pages.
std::uint32_t image_units(const Layout& layout, const Region& region);

// The region of `image` as it stands in flash.bin.
void package_region(const Layout& layout, const Region& region, std::string_view version,
                    std::span<unsigned char> out);

}  // namespace dvr::simrec
