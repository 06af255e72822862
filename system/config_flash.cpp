// The flash helpers of the library: the configuration block, the logo partition, unlocks
// and the bad-block scan.
#include "system/config_flash.h"
#include "system/config_flash.hpp"

#include "system/ipc.hpp"
#include "system/machine_info.hpp"
#include "system/process_helpers.h"
#include "system/shared_segment.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "platform/mtd_abi.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using namespace dvr;
using platform::dev_ioctl;

constexpr int config_tries = 30;
constexpr int config_retry_pause_ms = 1;

// Bad blocks inside this window of a partition are tolerated by the scan.
constexpr std::uint32_t tolerated_first = 0x1800000;
constexpr std::uint32_t tolerated_last = 0x3FFF9FF;

constinit ipc::ResourceLock flash_sem {IPC_KEY_FLASH};

// What mtd_open opened, kept until the next mtd_open (and never closed at exit, when the
// emulated seam may be gone): the helpers below each hold their own.
int opened_by_mtd_open = -1;

// A device the helpers cannot do without: one that cannot be opened ends the process.
platform::UniqueDevice open_required(const char* path)
{
    platform::UniqueDevice device(platform::dev_open(path, O_RDWR));
    if (!device) {
        std::printf("device open error = %s\n", path);
        // Nothing was done on the flash: the process ends, and says it failed.
        std::exit(1);
    }
    return device;
}

std::size_t byte_count(int length)
{
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// A block device may take or give less than asked at once.
int read_all(int fd, void* buf, std::size_t count)
{
    return static_cast<int>(platform::read_all(fd, buf, count, platform::dev_read).count());
}

int write_all(int fd, const void* buf, std::size_t count)
{
    return static_cast<int>(platform::write_all(fd, buf, count, platform::dev_write).count());
}

bool spi_flash()
{
    return machine_info_pointer &&
           rec::get(mi::view(*machine_info_pointer), mi::flash_type) == "SPI";
}

const char* config_block()
{
    return spi_flash() ? "/dev/mtdblock8" : "/dev/mtdblock6";
}

bool read_info(int fd, const char* path, mtd::mtd_info_user& info)
{
    if (dev_ioctl(fd, mtd::MEMGETINFO, &info) == 0)
        return true;
    std::printf("Could not get MTD device info from %s\n", path);
    return false;
}

bool unlock_whole(int fd, const mtd::mtd_info_user& info)
{
    mtd::erase_info_user whole {0, info.size};
    return dev_ioctl(fd, mtd::MEMUNLOCK, &whole) == 0;
}

int unlock_partition(const char* path, bool report_error)
{
    const platform::UniqueDevice device = open_required(path);
    mtd::mtd_info_user info {};
    if (!read_info(device.get(), path, info))
        return 0;
    if (unlock_whole(device.get(), info))
        return 1;
    const int error = errno;
    std::printf("Could not unlock MTD device: %s\n", path);
    if (report_error) {
        std::fflush(stdout);
        errno = error;
        std::perror("unlock failed");
    }
    return 0;
}

}  // namespace

namespace dvr::flash {

ConfigWrite write_config(const void* image, int length)
{
    ipc::ResourceGuard guard(flash_sem);
    // Never more than a record: the work image is one.
    const std::size_t count = std::min<std::size_t>(byte_count(length), SYSTEM_GLOBAL_SIZE);
    std::vector<unsigned char> work(SYSTEM_GLOBAL_SIZE, 0);
    std::vector<unsigned char> back(SYSTEM_GLOBAL_SIZE);
    std::memcpy(work.data(), image, count);
    ConfigWrite result {-1, false};
    for (int attempt = 0; attempt < config_tries; ++attempt) {
        if (attempt > 0)
            sleep_ms(config_retry_pause_ms);
        result.last_write = write_all(open_required(config_block()).get(), work.data(), count);
        std::fill(back.begin(), back.end(), 0);
        config_flash_read(back.data(), SYSTEM_GLOBAL_SIZE);
        if (back == work) {
            result.verified = true;
            break;
        }
    }
    return result;
}

}  // namespace dvr::flash

extern "C" int mtd_open(const char* path)
{
    if (opened_by_mtd_open >= 0)
        platform::dev_close(opened_by_mtd_open);
    opened_by_mtd_open = -1;
    opened_by_mtd_open = open_required(path).release();
    return 1;
}

extern "C" int mtd_lock(void)
{
    return flash_sem.lock();
}

extern "C" int mtd_lock_release(void)
{
    return flash_sem.unlock();
}

extern "C" int config_flash_read(void* buffer, int length)
{
    return read_all(open_required(config_block()).get(), buffer, byte_count(length));
}

extern "C" int config_flash_write(const void* image, int length)
{
    return flash::write_config(image, length).last_write;
}

extern "C" int logo_flash_write(const void* data, int length)
{
    const bool spi = spi_flash();
    const char* partition = spi ? "/dev/mtd7" : "/dev/mtd5";
    const char* block_device = spi ? "/dev/mtdblock7" : "/dev/mtdblock5";
    std::printf("LOGO MTD DEV NAME = %s\n", partition);
    {
        const platform::UniqueDevice device = open_required(partition);
        mtd::mtd_info_user info {};
        if (!read_info(device.get(), partition, info))
            return 0;
        // Flash without lock bits refuses the unlock; the erase decides.
        if (!unlock_whole(device.get(), info))
            std::printf("Could not unlock MTD device: %s\n", partition);
        mtd::erase_info_user whole {0, info.size};
        if (dev_ioctl(device.get(), mtd::MEMERASE, &whole) != 0) {
            std::printf("Could not ERASE MTD device: %s\n", partition);
            return 0;
        }
    }
    return write_all(open_required(block_device).get(), data, byte_count(length));
}

extern "C" int mtd4_unlock(void)
{
    return unlock_partition("/dev/mtd4", false);
}

extern "C" int mtd6_unlock(void)
{
    return unlock_partition("/dev/mtd6", true);
}

extern "C" int mtd_bad_block_scan(const char* path)
{
    const platform::UniqueDevice device(platform::dev_open(path, O_RDWR));
    if (!device)
        return 0;
    mtd::mtd_info_user info {};
    if (dev_ioctl(device.get(), mtd::MEMGETINFO, &info) != 0) {
        std::puts("MEMGETINFO error");
        return 0;
    }
    std::printf("** device = %s, total = %d, check = %d\n", path, static_cast<int>(info.size),
                static_cast<int>(info.erasesize));
    for (std::uint64_t offset = 0; offset < info.size; offset += info.erasesize) {
        std::int64_t at = static_cast<std::int64_t>(offset);
        const int bad = dev_ioctl(device.get(), mtd::MEMGETBADBLOCK, &at);
        const auto block = static_cast<unsigned>(offset);
        if (bad > 0) {
            if (offset < tolerated_first || offset > tolerated_last) {
                std::printf("Skipping bad block at 0x%08x\n", block);
                return 1;
            }
            std::printf("None Skipping checking block at 0x%08x\n", block);
        } else if (bad < 0) {
            if (errno != EOPNOTSUPP)
                std::puts("MTD get bad block failed");
            else if (info.type != 0)
                std::puts("Bad block check not available");
        }
    }
    return 0;
}

extern "C" int mtd_has_bad_blocks(void)
{
    for (const char* path : {"/dev/mtd4", "/dev/mtd6", "/dev/mtd3"})
        if (mtd_bad_block_scan(path) == 1)
            return 1;
    return 0;
}

extern "C" int flash_block3_take(void* buffer, int length)
{
    const platform::UniqueDevice device(platform::dev_open("/dev/mtdblock3", O_RDWR));
    if (!device)
        return -1;
    const std::size_t count = byte_count(length);
    // Only what was read whole is taken off the flash.
    if (read_all(device.get(), buffer, count) != static_cast<int>(count))
        return -1;
    if (platform::dev_lseek(device.get(), 0, SEEK_SET) != 0)
        return -1;
    const std::vector<unsigned char> zeros(count, 0);
    return write_all(device.get(), zeros.data(), count);
}
