// What sets the two board generations apart where it is a value: record sizes and layout
// versions, defaults, which boards and rows a build knows, the numbers its messages carry.
// Code reads `board::traits` and stays the same in both builds; `#if DVR_BOARD_NEWER` is
// left for functions that differ as a whole or exist in one build only (the C headers
// declare those). Both generations' values are here, so that what one build knows of the
// other (a segment of the other build's size) comes from the same place.
#pragma once

#include "board_build.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dvr::board {

enum class Generation { newer, older };

struct Traits {
    Generation generation;

    // Records. The older configuration record is the newer one cut short; a stored record
    // of another layout version is not taken.
    std::size_t system_global_size;
    std::uint32_t factory_version;   // config_version.major
    std::size_t shared_segment_size;
    std::size_t shared_status_offset;

    // Factory defaults.
    std::uint8_t log_dir_choice;     // byte 1596
    bool wuntavi_sets_app_5541;      // the WUNTAVI preset's one byte of the newer layout

    // Board control.
    int gpio_open_error_line;        // printed with the GPIO device's open failure
    bool tarven_hi3521a_boards;      // TARVEN's HI3521A boards: their pins and output levels
    bool unnamed_output_drives_pin_0_0;   // an output no row names for the board: pin 0.0, or none
    bool video_jumper_reads_pal_flag;     // a configuration-byte jumper reads 1 for PAL only
    int shift_register_reads;        // levels clocked out; only the first seven are used

    // Passwords.
    bool prints_password_lengths;    // "test pass = ********(13)" as each hash is made

    // The configuration's flash copy. On flash that is not "SPI" it is kept in /dev/mtd6,
    // which on older boards is also the OEM image's partition, rewritten whole by every
    // upgrade: no second copy goes there, and no copy without a checksum can be one that
    // this system wrote.
    bool upgrade_rewrites_mtd6;

    // The upgrade.
    bool flash_has_pages;            // NAND, written page by page; NOR takes plain writes
    bool hi3521a_screen_on_fb0;      // the boards with that processor draw on /dev/fb0
    bool banner_shows_pid;           // "checking version.(PID) " or "checking version. "
    std::array<std::string_view, 3> images_always_rewritten;   // no version decides them
};

inline constexpr Traits newer {
    .generation = Generation::newer,
    .system_global_size = 63993,
    .factory_version = 0x20170419,
    .shared_segment_size = 105307,
    .shared_status_offset = 64591,
    .log_dir_choice = 1,
    .wuntavi_sets_app_5541 = true,
    .gpio_open_error_line = 75,
    .tarven_hi3521a_boards = true,
    .unnamed_output_drives_pin_0_0 = true,
    .video_jumper_reads_pal_flag = true,
    .shift_register_reads = 8,
    .prints_password_lengths = true,
    .upgrade_rewrites_mtd6 = false,
    .flash_has_pages = true,
    .hi3521a_screen_on_fb0 = true,
    .banner_shows_pid = true,
    .images_always_rewritten = {"APPS", "LOGO"},
};

inline constexpr Traits older {
    .generation = Generation::older,
    .system_global_size = 58097,
    .factory_version = 0x20130712,
    .shared_segment_size = 99411,
    .shared_status_offset = 58695,
    .log_dir_choice = 0,
    .wuntavi_sets_app_5541 = false,
    .gpio_open_error_line = 76,
    .tarven_hi3521a_boards = false,
    .unnamed_output_drives_pin_0_0 = false,
    .video_jumper_reads_pal_flag = false,
    .shift_register_reads = 7,
    .prints_password_lengths = false,
    .upgrade_rewrites_mtd6 = true,
    .flash_has_pages = false,
    .hi3521a_screen_on_fb0 = false,
    .banner_shows_pid = false,
    .images_always_rewritten = {"BASE", "OEM", "LOGO"},
};

// This build's generation, and the other one.
inline constexpr Traits traits = DVR_BOARD_NEWER ? newer : older;
inline constexpr Traits other = DVR_BOARD_NEWER ? older : newer;

}  // namespace dvr::board
