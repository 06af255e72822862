// The flash helpers of the library: the configuration block, the logo partition, unlocks
// and the bad-block scan.
#include "system/config_flash.h"
#include "system/config_flash.hpp"

#include "system/board_traits.hpp"
#include "system/ipc.hpp"
#include "system/machine_info.hpp"
#include "system/process_helpers.h"
#include "system/record.h"
#include "system/shared_segment.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "platform/mtd_abi.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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
platform::UniqueDevice open_required(const char* path, int flags = O_RDWR)
{
    platform::UniqueDevice device(platform::dev_open(path, flags | O_CLOEXEC));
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

// ---- The configuration's copies --------------------------------------------------------------
// A save must never leave the flash holding a configuration that is neither the old one nor
// the new one. Each copy is the record as older builds store and read it, followed by a
// trailer: the tag "COPY", the record's size, a sequence number and the CRC-32 of the record
// and those twelve bytes. Where the partition has room, a second copy lies in the erase block
// after the first one's; the save writes the second copy, syncs it and reads it back from the
// flash before it touches the first, so one of the two always holds.

constexpr std::size_t record_size = SYSTEM_GLOBAL_SIZE;
constexpr std::uint32_t copy_tag = 0x59504F43;   // "COPY"
constexpr std::size_t trailer_size = 16;
constexpr std::size_t copy_size = record_size + trailer_size;
constexpr std::size_t tag_at = record_size;
constexpr std::size_t size_at = record_size + 4;
constexpr std::size_t sequence_at = record_size + 8;
constexpr std::size_t crc_at = record_size + 12;

using CopyBytes = std::vector<unsigned char>;

// CRC-32 as zlib computes it (polynomial 0xEDB88320, reflected, inverted).
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table {};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

std::uint32_t crc32(const unsigned char* bytes, std::size_t count)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i)
        c = crc_table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Where the copies are: the first at the start of the partition, the second (when there is
// room for it) at the erase block after the first copy's last.
struct Places {
    const char* block;        // the partition's block device, which the copies are written through
    const char* character;    // its character device, which tells the geometry and reads the flash
    std::optional<std::uint32_t> second;
    bool checksum_required;   // nothing without a checksum can be a copy this system keeps there
};

Places config_places()
{
    const bool spi = spi_flash();
    Places places {config_block(), spi ? "/dev/mtd8" : "/dev/mtd6", std::nullopt,
                   !spi && board::traits.upgrade_rewrites_mtd6};
    if (places.checksum_required)
        return places;
    const platform::UniqueDevice device = open_required(places.character, O_RDONLY);
    mtd::mtd_info_user info {};
    if (dev_ioctl(device.get(), mtd::MEMGETINFO, &info) != 0 || info.erasesize == 0)
        return places;
    const std::uint64_t span = (copy_size + info.erasesize - 1) / info.erasesize * std::uint64_t {info.erasesize};
    if (2 * span <= info.size)
        places.second = static_cast<std::uint32_t>(span);
    return places;
}

// A copy as the flash holds it: the bytes read (zero past a short read) and its trailer.
struct Copy {
    CopyBytes bytes = CopyBytes(copy_size, 0);
    bool whole = false;                 // every byte could be read
    bool tagged = false;                // a trailer of this build's record size stands behind it
    bool valid = false;                 // ... and its checksum holds
    std::uint32_t sequence = 0;
};

void judge(Copy& copy)
{
    const unsigned char* b = copy.bytes.data();
    copy.tagged = copy.whole && rec_get_u32(b + tag_at) == copy_tag && rec_get_u32(b + size_at) == record_size;
    copy.sequence = rec_get_u32(b + sequence_at);
    copy.valid = copy.tagged && rec_get_u32(b + crc_at) == crc32(b, crc_at);
}

Copy read_copy(int fd, std::uint32_t at)
{
    Copy copy;
    if (platform::dev_lseek(fd, at, SEEK_SET) == static_cast<off_t>(at))
        copy.whole = platform::read_all(fd, copy.bytes.data(), copy_size, platform::dev_read).whole;
    judge(copy);
    return copy;
}

// Both copies as the block device gives them (the first alone where there is no second), and
// where they are. The block device is opened first: it is the one every build needs.
Places read_copies(Copy& first, std::optional<Copy>& second)
{
    const platform::UniqueDevice block = open_required(config_block());
    const Places places = config_places();
    first = read_copy(block.get(), 0);
    if (places.second)
        second = read_copy(block.get(), *places.second);
    return places;
}

// Sequence numbers wrap; the newer of two is the one less than half the range ahead.
bool newer(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b) > 0;
}

// The copy the boot takes, or none.
//   both hold                      the newer (the first on a tie: both are the same save's);
//   only the first holds           the first: a save was cut while it wrote the second;
//   only the second holds          the second: a save was cut while it wrote the first;
//                                  unless the first carries the second's own sequence number,
//                                  when its record was rewritten by a build without checksums
//                                  (which leaves the trailer behind the record alone);
//   neither holds                  the first, judged by its header alone as older builds do,
//                                  unless nothing without a checksum can be ours there.
const Copy* taken_copy(const Copy& first, const Copy* second, bool checksum_required)
{
    if (first.valid && second && second->valid)
        return newer(second->sequence, first.sequence) ? second : &first;
    if (first.valid)
        return &first;
    if (second && second->valid)
        return first.tagged && first.sequence == second->sequence ? &first : second;
    return checksum_required ? nullptr : &first;
}

// One past the newer of the copies' numbers, a torn copy's too: no number is used twice.
std::uint32_t next_sequence(const Copy& first, const std::optional<Copy>& second)
{
    std::optional<std::uint32_t> last;
    for (const Copy* copy : {&first, second ? &*second : nullptr}) {
        if (copy && copy->tagged && (!last || newer(copy->sequence, *last)))
            last = copy->sequence;
    }
    return last ? *last + 1 : 1;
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

// One copy written through the block device, synced, and read back from the flash itself
// through the character device (the block device's read could come from the kernel's cache):
// up to 30 tries, 1 ms apart.
flash::ConfigWrite write_copy(const Places& places, std::uint32_t at, const CopyBytes& work, int count)
{
    flash::ConfigWrite result {-1, false};
    CopyBytes back(copy_size);
    for (int attempt = 0; attempt < config_tries && !result.verified; ++attempt) {
        if (attempt > 0)
            sleep_ms(config_retry_pause_ms);
        {
            platform::UniqueDevice block = open_required(places.block);
            const bool written = platform::dev_lseek(block.get(), at, SEEK_SET) == static_cast<off_t>(at) &&
                                 platform::write_all(block.get(), work.data(), copy_size, platform::dev_write).whole;
            const bool synced = written && platform::dev_fsync(block.get()) == 0;
            result.last_write = platform::dev_close(block.release()) == 0 && synced ? count : -1;
        }
        if (result.last_write < 0)
            continue;
        const platform::UniqueDevice flash = open_required(places.character, O_RDONLY);
        std::fill(back.begin(), back.end(), 0);
        result.verified = platform::dev_lseek(flash.get(), at, SEEK_SET) == static_cast<off_t>(at) &&
                          platform::read_all(flash.get(), back.data(), copy_size, platform::dev_read).whole &&
                          back == work;
    }
    return result;
}

}  // namespace

namespace dvr::flash {

ConfigWrite write_config(const void* image, int length)
{
    ipc::ResourceGuard guard(flash_sem);
    // Never more than a record: the copy holds one, a shorter image zero-filled.
    const std::size_t count = std::min<std::size_t>(byte_count(length), record_size);
    Copy first;
    std::optional<Copy> second;
    const Places places = read_copies(first, second);
    CopyBytes work(copy_size, 0);
    if (count > 0)   // an image of no bytes may come without a buffer
        std::memcpy(work.data(), image, count);
    rec_set_u32(work.data() + tag_at, copy_tag);
    rec_set_u32(work.data() + size_at, record_size);
    rec_set_u32(work.data() + sequence_at, next_sequence(first, second));
    rec_set_u32(work.data() + crc_at, crc32(work.data(), crc_at));

    // The second copy first: the first, which older builds read, is rewritten only once the
    // new configuration holds elsewhere; a second copy that does not hold leaves the first as
    // it was.
    ConfigWrite result {-1, false};
    if (places.second) {
        result = write_copy(places, *places.second, work, static_cast<int>(count));
        if (!result.verified)
            return result;
    }
    return write_copy(places, 0, work, static_cast<int>(count));
}

bool read_config(system_global& image)
{
    Copy first;
    std::optional<Copy> second;
    const Places places = read_copies(first, second);
    const Copy* taken = taken_copy(first, second ? &*second : nullptr, places.checksum_required);
    // A copy that is not taken is still shown as the first one reads.
    std::memcpy(image.bytes, (taken ? taken : &first)->bytes.data(), record_size);
    return taken && taken->whole;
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
