// fwkeeper: rewrites the recorder's flash from the update package in the working
// directory and reboots the board through the watchdog.
#include "upgrade/image_table.hpp"
#include "upgrade/package.hpp"
#include "upgrade/stick.hpp"
#include "upgrade/upgrade.h"
#if DVR_BOARD_NEWER
#include "upgrade/signal_report.hpp"
#endif

#include "platform/device.hpp"
#include "platform/process.hpp"
#include "system/board_traits.hpp"
#include "system/gpio.h"
#include "system/gpio.hpp"
#include "system/shared_segment.h"
#if DVR_BOARD_OLDER
#include "status/signal_trap.h"
#endif

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

machine_info own_board;

// How often an image is erased and written before it counts as failed.
constexpr int write_attempts = 3;

// The watchdog's load and counter value of the reboot (0x44AA24).
constexpr std::uint32_t watchdog_reboot_value = 4500004;

constexpr const char* stop_programs =
    "/usr/bin/killall brisolt harlip nano-X quarnelbistow vornakelstrimodane sulbretanix "
    "plomiskavent gruvelant zintorabel";

#if DVR_BOARD_OLDER
// The jffs2 garbage collector of /dev/mtdN is a kernel thread; its process number is read
// from the third blank-separated column of busybox's ps.
void stop_jffs2_gc(int mtd)
{
    char command[64];
    std::snprintf(command, sizeof command, "ps | grep jffs2_gcd_mtd%d| cut -d ' ' -f3", mtd);
    std::FILE* pipe = dvr::platform::open_pipe(command);
    if (!pipe)
        return;
    char output[256] = {};
    std::size_t got = std::fread(output, 1, sizeof output - 1, pipe);
    (void)got;
    dvr::platform::close_pipe(pipe);

    char* end = nullptr;
    // long long: a 32-bit long would turn a number past its range into LONG_MAX, which is
    // INT_MAX there and would pass for a process number.
    long long pid = std::strtoll(output, &end, 10);
    // "kill -9 0" or "-1" would end this very upgrade (or every process): only a real
    // process number is killed.
    if (end == output || pid <= 1 || pid > INT_MAX)
        return;
    char kill_command[32];
    std::snprintf(kill_command, sizeof kill_command, "kill -9 %d", static_cast<int>(pid));
    std::printf("kill jffs2_gcd_mtd <%s>\n", kill_command);
    dvr::platform::run_shell(kill_command);
}
#endif

void stop_recorder()
{
    dvr::platform::run_shell(stop_programs);
#if DVR_BOARD_NEWER
    dvr::platform::run_shell("/usr/bin/killall feskavort");
    dvr::platform::wait_seconds(3);
    dvr::platform::run_shell("echo 0 > /sys/module/yaffs/parameters/yaffs_gc_control");
#else
    dvr::platform::wait_seconds(3);
    install_signal_traps();
    for (int mtd = 3; mtd <= 6; ++mtd)
        stop_jffs2_gc(mtd);
    dvr::platform::run_shell("ipcrm -M 0x201");
    dvr::platform::run_shell("ipcrm -M 0x700");
    dvr::platform::run_shell("ipcrm -M 0x206");
    dvr::platform::run_shell("ps");
    dvr::platform::run_shell("free");
#endif
}

void print_banner()
{
    std::puts("\n===========================================");
    std::printf("DATE:%s TIME:%s\n", __DATE__, __TIME__);
    std::puts("===========================================\n");
    if (dvr::board::traits.banner_shows_pid)
        std::printf("checking version.(%d) \n", static_cast<int>(getpid()));
    else
        std::puts("checking version. ");
}

// What became of an image that was to be rewritten.
enum class Flashed { written, failed, loop_ends };

// Erases and writes one image, both again while either fails, up to `write_attempts` times. A
// failed image is reported with what its partition holds now. `erased` becomes true once an
// erase has begun.
Flashed flash_image(int index, bool& erased)
{
    const char* name = up_image_names[index];
    const char* left = "not written, its partition left as it was";
    for (int attempt = 0; attempt < write_attempts; ++attempt) {
        const int erase = up_erase_image(index);
        // Without the partition's MTD information nothing more is flashed.
        if (erase == UP_ERASE_NO_INFO) {
            std::fprintf(stderr, "%s image %s\n", name, left);
            return Flashed::loop_ends;
        }
        if (erase == UP_ERASE_UNUSABLE)
            break;
        // No block could be asked whether it is bad: the partition is as it was.
        if (erase == UP_ERASE_NOTHING)
            continue;
        erased = true;
        // Pages written over blocks that still hold old data would not hold the image.
        if (erase == UP_ERASE_INCOMPLETE) {
            left = "not written, its partition not completely erased";
            continue;
        }
        const int written = up_write_image(index);
        if (written == 1)
            return Flashed::written;
        left = written == UP_WRITE_DIFFERS ? "written, but it does not read back as the package has it"
                                           : "erased but not written";
        if (written == -1)
            break;   // the next attempt would fail the same way
    }
    std::fprintf(stderr, "%s image %s\n", name, left);
    return Flashed::failed;
}

// How the image loop ended.
enum class Upgrade {
    complete,    // every image that was to be rewritten is on the flash as the package has it
    failed,      // one is not, and flash was erased
    unchanged,   // one is not, and nothing was erased: the firmware is as it was
};

// `rewrite`: up_check_version's answer for each image, asked before the recorder was stopped.
Upgrade write_images(const int (&rewrite)[UP_IMAGE_COUNT])
{
    bool all_written = true;
    bool erased = false;
    for (int index = 0; index < UP_IMAGE_COUNT; ++index) {
        std::printf("%s  %s\n", up_image_names[index], rewrite[index] == 1 ? "Diff" : "Same");
        if (rewrite[index] == 0)
            continue;
        const Flashed flashed = flash_image(index, erased);
        all_written = all_written && flashed == Flashed::written;
        if (flashed == Flashed::loop_ends)
            break;
    }
    if (all_written)
        return Upgrade::complete;
    return erased ? Upgrade::failed : Upgrade::unchanged;
}

// The last text of the run, in red where the warning was. Its cells run past the 300-pixel
// rectangle of the progress texts: the rectangle is as wide as the text.
void show_final_text(const char* text)
{
    up_global.text_colour = 0xFC00;
    up_draw_text(up_global.line1_x, up_global.line2_y + 42, text);
    const int width = std::max(300, 12 * static_cast<int>(std::strlen(text)));
    up_fb_refresh(&up_global, up_global.line1_x, up_global.line2_y + 42, width, 100);
}

// How the run ends, on the screen and on standard output: the line comes once the screen
// shows it.
void say_end(const char* line, const char* text)
{
    show_final_text(text);
    std::puts(line);
    std::fflush(stdout);
}

void close_flash_devices()
{
    for (const dvr::up::ImageRow& row : dvr::up::image_rows())
        dvr::platform::dev_close(up_global.slots[row.slot].fd);
}

// A failed upgrade does not reboot: a board reset into an erased boot loader or kernel cannot
// be undone, while a program that waits lets a technician try again. The package stays.
[[noreturn]] void wait_for_technician()
{
    say_end("upgrade failed", "Upgrade failed!!! Don't POWER OFF.");
    sync();
    close_flash_devices();
    dvr::platform::wait_forever();
}

// The end of every run that reboots, after everything is synced. A board whose watchdog
// cannot be armed would show its last text for good with its programs stopped: the kernel
// restarts it instead.
[[noreturn]] void reset_board()
{
    if (up_watchdog_reboot() != 1) {
        std::puts("watchdog not armed: restarting the board");
        std::fflush(stdout);
        sync();
        if (dvr::platform::restart_board() != 0)
            std::perror("reboot");
    }
    dvr::platform::wait_forever();
}

// Nothing was erased: the board comes back with its firmware and its programs as they were,
// and the package stays for another try.
[[noreturn]] void reset_unchanged()
{
    say_end("upgrade failed, nothing erased: reboot now", "Upgrade failed!!! reboot now.");
    sync();
    reset_board();
}

}  // namespace

extern "C" int up_watchdog_reboot(void)
{
    // Both commands are given, whatever came of the first.
    const bool loaded = dvr::gpio::watchdog_command(2, watchdog_reboot_value);
    const bool counting = dvr::gpio::watchdog_command(5, watchdog_reboot_value);
    return loaded && counting ? 1 : 0;
}

namespace {

// The package could not be removed (a write-protected stick, or a FAT the kernel turned
// read-only after an error): a reset now would start this upgrade again at every boot. The
// firmware is written; the board resets once the stick is pulled, which its package
// directory's path or its block device tells.
void wait_for_the_stick_to_be_pulled()
{
    constexpr const char* complete = "Upgrade complete!!! reboot now.";
    constexpr const char* remove = "Upgrade complete!!! Remove the USB stick.";
    say_end("the package is still on the USB stick: remove the USB stick", remove);
    const std::optional<dvr::up::Stick> stick = dvr::up::stick_here();
    // Where the package lies cannot be told: only a power cycle after the stick is pulled
    // ends the run.
    if (!stick)
        dvr::platform::wait_forever();
    while (!dvr::up::stick_pulled(*stick))
        dvr::platform::wait_seconds(1);
    // Blanks cover the rest of the longer text.
    const std::string text =
        complete + std::string(std::strlen(remove) - std::strlen(complete), ' ');
    say_end("USB stick removed: reboot now", text.c_str());
}

}  // namespace

// The removal must be on the stick before the reset: one still in the cache when the board
// resets leaves the package there, and the recorder upgrades again at every start.
extern "C" void up_finish(int usb_mode)
{
    close_flash_devices();
    if (usb_mode) {
        dvr::platform::run_shell("/bin/rm flash.bin up_table fwkeeper");
        if (!dvr::up::package_removed())
            wait_for_the_stick_to_be_pulled();
    }
    sync();
    reset_board();
}

int main(int argc, char** argv)
{
    (void)argv;  // only the number of arguments matters
    const int usb_mode = argc == 2;

    machine_info_pointer = &own_board;
    std::memset(&own_board, 0, sizeof own_board);
    up_system_global_fill_machine_info();
    std::puts("Upgrade machine info init");
    std::memset(&up_global, 0, sizeof up_global);

    // Nothing of the recorder is touched before the package is known to be whole and readable,
    // both version tables are read, and every flash device can be written and has room for
    // its image in its good blocks: what is left to fail after the stop is the flash itself.
    dvr::up::ImageExtents images;
    up_global.package_fd = dvr::up::open_checked_package(images);
    if (up_global.package_fd < 0)
        return 1;
    int rewrite[UP_IMAGE_COUNT];
    for (int index = 0; index < UP_IMAGE_COUNT; ++index)
        rewrite[index] = up_check_version(index);
    if (!dvr::up::check_devices(images, rewrite))
        return 1;
#if DVR_BOARD_NEWER
    dvr::up::report_signals();
#endif

    stop_recorder();
    gpio_open();
    up_fb_init(&up_global);
#if DVR_BOARD_NEWER
    const int opened = up_open_mtd_nand(&up_global);
#else
    const int opened = up_open_mtd_nor(&up_global);
#endif
    if (opened != 1)
        reset_unchanged();

    up_show_logo(usb_mode);
    sync();

    print_banner();
    switch (write_images(rewrite)) {
    case Upgrade::complete:
        break;
    case Upgrade::failed:
        wait_for_technician();
    case Upgrade::unchanged:
        reset_unchanged();
    }

    say_end("upgrade complete", "Upgrade complete!!! reboot now.");
    up_finish(usb_mode);
}
