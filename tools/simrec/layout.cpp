/*
 * Describes the flash layouts of the two boards and makes the deterministic bytes of every image
 * page. layout builds each board's Layout once and returns the same object afterwards. image_page
 * and image_oob seed an xorshift generator from the image name, version and page number, so
 * package_region and the flash checker produce identical bytes independently. image_units gives
 * how many units of a region carry image data, which leaves one erase block's worth blank at the
 * end.
 */
#include "tools/simrec/layout.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace dvr::simrec {
namespace {

constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * 1024;

Layout make_newer()
{
    Layout l {Board::newer, true, 128 * KiB, 2048, 64, {}, {}, 0, 0, 0x7D00000, {}};
    l.partitions = {
        {0, 1 * MiB, "UBOOT"}, {1, 1 * MiB, nullptr},   {2, 4 * MiB, "KERNEL"},
        {3, 50 * MiB, "RAMDISK"}, {4, 66 * MiB, "APPS"}, {5, 4 * MiB, "LOGO"},
        {6, 1 * MiB, nullptr}, {7, 1 * MiB, nullptr},
    };
    // Regions lie back to back: KERNEL at 0x100000 follows UBOOT's 0x100000 bytes, and so on up to
    // LOGO, which ends at 0x7900000 + 0x400000 = 0x7D00000. Partitions 1, 6 and 7 hold no image.
    l.regions = {
        {"UBOOT", 0, 0x0, 0x100000, false},
        {"KERNEL", 2, 0x100000, 0x400000, false},
        {"RAMDISK", 3, 0x500000, 0x3200000, true},
        {"APPS", 4, 0x3700000, 0x4200000, true},
        {"LOGO", 5, 0x7900000, 0x400000, false},
    };
    l.versioned = {"UBOOT", "KERNEL", "RAMDISK"};
    return l;
}

Layout make_older()
{
    Layout l {Board::older, false, 64 * KiB, 1, 0, {}, {}, 0x1F00000, 0x22F4C00, 0, {}};
    l.partitions = {
        {0, 512 * KiB, "UBOOT"}, {1, 512 * KiB, nullptr},  {2, 3456 * KiB, "KERNEL"},
        {3, 8 * MiB, "RAMDISK"}, {4, 8448 * KiB, "BASE"},   {5, 8384 * KiB, "APPS"},
        {6, 2240 * KiB, "OEM"},  {7, 512 * KiB, "LOGO"},
    };
    l.regions = {
        {"UBOOT", 0, 0x0, 0x80000, false},
        {"KERNEL", 2, 0x80000, 0x360000, false},
        {"RAMDISK", 3, 0x3E0000, 0x800000, false},
        {"BASE", 4, 0xBE0000, 0x840000, false},
        {"APPS", 5, 0x1420000, 0x830000, false},
        {"OEM", 6, 0x1C50000, 0x230000, false},
        {"LOGO", 7, 0x1E80000, 0x80000, false},
    };
    l.package_size = l.splash_usb + splash_header + splash_pixels;
    l.versioned = {"UBOOT", "KERNEL", "RAMDISK", "APPS"};
    return l;
}

// The '/' between the names keeps image "AB" with version "C" apart from "A" with "BC". The page
// number, times an odd constant, changes many bits from one page to the next. 0 becomes 1 because
// an xorshift state of 0 stays 0 forever.
std::uint64_t seed_of(std::string_view image, std::string_view version, std::uint32_t page,
                      std::uint64_t salt)
{
    // FNV-1a over the names, mixed with the page number.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ salt;
    for (char c : image)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    h = (h ^ '/') * 0x100000001b3ULL;
    for (char c : version)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    h ^= static_cast<std::uint64_t>(page) * 0x9E3779B97F4A7C15ULL;
    return h ? h : 1;
}

// Xorshift with shifts 13, 7 and 17; the state advances in place and its new value is returned.
std::uint64_t next_random(std::uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Every page of every image of every simulated upgrade is made here, and checked against
// what the flash holds: whole words at a time, the low byte first on any host.
void fill_random(std::span<unsigned char> out, std::uint64_t state)
{
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        std::uint64_t w = next_random(state);
        if constexpr (std::endian::native == std::endian::big)
            w = __builtin_bswap64(w);
        std::memcpy(out.data() + i, &w, 8);
    }
    // A tail shorter than 8 bytes takes the low bytes of one more value, the same bytes a full
    // word would have put there, so a shorter span is a prefix of a longer one.
    if (i < out.size()) {
        const std::uint64_t w = next_random(state);
        for (int b = 0; i < out.size(); ++b, ++i)
            out[i] = static_cast<unsigned char>(w >> (8 * b));
    }
}

}  // namespace

std::string_view board_name(Board board)
{
    return board == Board::newer ? "newer" : "older";
}

const Layout& layout(Board board)
{
    // Each static is built on the first call only, even with concurrent callers, so returned
    // references stay valid for the rest of the program.
    static const Layout newer = make_newer();
    static const Layout older = make_older();
    return board == Board::newer ? newer : older;
}

void image_page(std::string_view image, std::string_view version, std::uint32_t page,
                std::span<unsigned char> out)
{
    fill_random(out, seed_of(image, version, page, 0));
    // A readable label at the start of each page, for whoever dumps the flash.
    char label[48];
    // %.*s takes each view's length because a string_view need not end in a NUL. Page 0 of RAMDISK
    // "new" gives "RAMDISK new page 0\n", 19 bytes.
    int n = std::snprintf(label, sizeof label, "%.*s %.*s page %u\n",
                          static_cast<int>(image.size()), image.data(),
                          static_cast<int>(version.size()), version.data(), page);
    // The terminating NUL is not copied, so the random bytes go on right after the newline.
    std::memcpy(out.data(), label, std::min(out.size(), static_cast<std::size_t>(n)));
}

void image_oob(std::string_view image, std::string_view version, std::uint32_t page,
               std::span<unsigned char> out)
{
    // Salt 0x00B makes the oob bytes a different stream from the same page's data; the first two
    // bytes are then forced to 0xFF.
    fill_random(out, seed_of(image, version, page, 0x00B));
    for (std::size_t i = 0; i < 2 && i < out.size(); ++i)
        out[i] = 0xFF;
}

// For the older APPS region: 0x830000 / 4096 = 2096 units, less 64 KiB / 4096 = 16, gives 2080. A
// region no bigger than one erase block gives 0.
std::uint32_t image_units(const Layout& l, const Region& region)
{
    const std::uint32_t page = l.nand ? l.writesize : 4096;
    const std::uint32_t unit = page + (region.oob ? l.oobsize : 0);
    const std::uint32_t units = region.size / unit;
    const std::uint32_t padding = l.erasesize / page;
    return units > padding ? units - padding : 0;
}

void package_region(const Layout& l, const Region& region, std::string_view version,
                    std::span<unsigned char> out)
{
    const std::size_t page = l.nand ? l.writesize : 4096;
    const std::size_t oob = region.oob ? l.oobsize : 0;
    const std::uint32_t units = image_units(l, region);
    std::vector<unsigned char> buf(page + oob);
    std::size_t done = 0;
    // Each unit is page data followed by its oob, with no gaps between units. After the last data
    // unit the rest of out is 0xFF, and a unit that does not fit whole is cut at the end of out.
    for (std::uint32_t p = 0; done < out.size(); ++p) {
        if (p >= units) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0xFF);
            break;
        }
        image_page(region.image, version, p, std::span(buf).first(page));
        if (oob)
            image_oob(region.image, version, p, std::span(buf).subspan(page, oob));
        std::size_t n = std::min(buf.size(), out.size() - done);
        std::memcpy(out.data() + done, buf.data(), n);
        done += n;
    }
}

}  // namespace dvr::simrec
