// fwkeeper: rewrites the recorder's flash from the update package in the working
// directory and reboots the board through the watchdog.
#include "upgrade/image_table.hpp"
#include "upgrade/upgrade.h"

#include "platform/device.hpp"
#include "platform/process.hpp"
#include "system/gpio.h"
#include "system/shared_segment.h"
#if DVR_BOARD_OLDER
#include "status/signal_trap.h"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

machine_info own_board;

// A partition whose write keeps failing must not keep the board from its reboot.
constexpr int write_attempts = 3;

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
#if DVR_BOARD_NEWER
    std::printf("checking version.(%d) \n", static_cast<int>(getpid()));
#else
    std::puts("checking version. ");
#endif
}

void write_images()
{
    for (int index = 0; index < UP_IMAGE_COUNT; ++index) {
        int answer = up_check_version(index);
        std::printf("%s  %s\n", up_image_names[index], answer == 1 ? "Diff" : "Same");
        if (answer == 0)
            continue;
        bool written = false;
        for (int attempt = 0; attempt < write_attempts && !written; ++attempt) {
            // Without the partition's MTD information nothing more can be flashed: the
            // run goes on to its completion and the reboot.
            if (up_erase_image(index) < 0)
                return;
            written = up_write_image(index) == 1;
        }
        if (!written)
            std::fprintf(stderr, "%s image not written after %d attempts, left as it is\n",
                         up_image_names[index], write_attempts);
    }
}

void close_flash_devices()
{
    for (const dvr::up::ImageRow& row : dvr::up::image_rows())
        dvr::platform::dev_close(up_global.slots[row.slot].fd);
}

}  // namespace

extern "C" void up_watchdog_reboot(void)
{
    gpio_ctrl(2, 4500004);
    gpio_ctrl(5, 4500004);
}

extern "C" void up_finish(int usb_mode)
{
#if DVR_BOARD_NEWER
    sync();
    close_flash_devices();
    if (usb_mode)
        dvr::platform::run_shell("/bin/rm flash.bin up_table fwkeeper");
    up_watchdog_reboot();
#else
    up_watchdog_reboot();
    close_flash_devices();
    if (usb_mode)
        dvr::platform::run_shell("/bin/rm flash.bin up_table fwkeeper");
#endif
    dvr::platform::wait_forever();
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

    stop_recorder();
    gpio_open();
    up_fb_init(&up_global);
#if DVR_BOARD_NEWER
    up_open_mtd_nand(&up_global);
#else
    up_open_mtd_nor(&up_global);
#endif

    up_global.package_fd = ::open("flash.bin", O_RDONLY | O_CLOEXEC);
    if (up_global.package_fd < 0) {
        std::puts("open upgrade file error");
        return 1;
    }
    up_show_logo(usb_mode);
    sync();

    print_banner();
    write_images();

    std::puts("upgrade complete");
    std::fflush(stdout);
    up_global.text_colour = 0xFC00;
    const char* complete = "Upgrade complete!!! reboot now.";
    up_draw_text(up_global.line1_x, up_global.line2_y + 42, complete);
    // The text is 31 cells wide: a 300-pixel rectangle would show it cut off after "reboo",
    // beside what is left of the warning.
    const int width = std::max(300, 12 * static_cast<int>(std::strlen(complete)));
    up_fb_refresh(&up_global, up_global.line1_x, up_global.line2_y + 42, width, 100);
    up_finish(usb_mode);
}
