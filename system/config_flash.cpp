// The flash helpers of the library: the configuration block, the logo partition, unlocks
// and the bad-block scan.
#include "system/config_flash.h"
#include "system/config_flash.hpp"
#include "system/debug_log.h"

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
// and those twelve bytes. Where the partition has room, a second copy lies in the first good
// erase block after the first copy's; the save writes the second copy, syncs it and reads it
// back from the flash before it touches the first, so one of the two always holds. A block
// that is bad, or whose erase or read-back fails, is passed over to the next one; where no
// block is left, one copy is kept, written so that a cut save shows no record at all.

constexpr std::size_t record_size = SYSTEM_GLOBAL_SIZE;
constexpr std::uint32_t copy_tag = 0x59504F43;   // "COPY"
constexpr std::size_t trailer_size = 16;
constexpr std::size_t copy_size = record_size + trailer_size;
constexpr std::size_t tag_at = record_size;
constexpr std::size_t size_at = record_size + 4;
constexpr std::size_t sequence_at = record_size + 8;
constexpr std::size_t crc_at = record_size + 12;

// A program operation of SPI NOR (and no NAND page is smaller): the record's header lies in
// its first one, and a cut program leaves any of that piece's bits as they were.
constexpr std::size_t flash_page = 256;
// Where the record's last such piece starts: a save cut before it leaves it erased.
constexpr std::size_t last_page_at = (record_size - 1) / flash_page * flash_page;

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

// Where the copies are: the first at the start of the partition; the others that a second
// copy may take, each at a multiple of the blocks a copy spans, in the order a save tries
// them, without those that hold a bad block.
struct Places {
    const char* block;        // the partition's block device, which every build reads the record from
    const char* character;    // its character device, which tells the geometry and reads the flash
    bool checksum_required;   // nothing without a checksum can be a copy this system keeps there
    std::uint32_t span = 0;   // bytes of whole erase blocks a copy takes; 0: the geometry is unknown
    bool nand = false;        // pages programmed in order, each whole or not at all
    std::vector<std::uint32_t> second_places;
};

// 1 for a bad block, 0 for a good one, -1 when the driver could not tell.
int bad_block(int fd, std::uint32_t at)
{
    std::int64_t offset = at;
    const int bad = dev_ioctl(fd, mtd::MEMGETBADBLOCK, &offset);
    if (bad >= 0)
        return bad > 0 ? 1 : 0;
    // A driver without bad-block support has none.
    return errno == EOPNOTSUPP ? 0 : -1;
}

Places config_places()
{
    const bool spi = spi_flash();
    Places places {config_block(), spi ? "/dev/mtd8" : "/dev/mtd6",
                   !spi && board::traits.upgrade_rewrites_mtd6};
    if (places.checksum_required)
        return places;
    const platform::UniqueDevice device = open_required(places.character, O_RDONLY);
    mtd::mtd_info_user info {};
    if (dev_ioctl(device.get(), mtd::MEMGETINFO, &info) != 0 || info.erasesize == 0)
        return places;
    const std::uint64_t span = (copy_size + info.erasesize - 1) / info.erasesize * std::uint64_t {info.erasesize};
    if (span > info.size)
        return places;
    places.span = static_cast<std::uint32_t>(span);
    places.nand = info.type == mtd::MTD_NANDFLASH || info.type == mtd::MTD_MLCNANDFLASH;
    for (std::uint64_t at = span; at + span <= info.size; at += span) {
        bool bad = false;
        // A block whose state the driver cannot tell is tried: its erase and read-back decide.
        for (std::uint64_t b = at; places.nand && !bad && b < at + span; b += info.erasesize)
            bad = bad_block(device.get(), static_cast<std::uint32_t>(b)) == 1;
        if (!bad)
            places.second_places.push_back(static_cast<std::uint32_t>(at));
    }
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

bool trailer_tagged(const unsigned char* trailer)
{
    return rec_get_u32(trailer) == copy_tag && rec_get_u32(trailer + 4) == record_size;
}

void judge(Copy& copy)
{
    const unsigned char* b = copy.bytes.data();
    copy.tagged = copy.whole && trailer_tagged(b + tag_at);
    copy.sequence = rec_get_u32(b + sequence_at);
    copy.valid = copy.tagged && rec_get_u32(b + crc_at) == crc32(b, crc_at);
}

bool read_at(int fd, std::uint32_t at, unsigned char* buf, std::size_t count)
{
    return platform::dev_lseek(fd, at, SEEK_SET) == static_cast<off_t>(at) &&
           platform::read_all(fd, buf, count, platform::dev_read).whole;
}

Copy read_copy(int fd, std::uint32_t at)
{
    Copy copy;
    copy.whole = read_at(fd, at, copy.bytes.data(), copy_size);
    judge(copy);
    return copy;
}

// The copies the flash holds: the first, and those of this build's record size in the
// places a second copy may take (its trailer is read first: most of them hold none).
struct Copies {
    Places places;
    Copy first;
    std::vector<Copy> second_copies;
};

// The block device is opened first: it is the one every build needs.
Copies read_copies()
{
    const platform::UniqueDevice block = open_required(config_block());
    Copies copies {config_places(), read_copy(block.get(), 0), {}};
    for (std::uint32_t at : copies.places.second_places) {
        unsigned char trailer[trailer_size];
        if (read_at(block.get(), at + tag_at, trailer, sizeof trailer) && trailer_tagged(trailer))
            copies.second_copies.push_back(read_copy(block.get(), at));
    }
    return copies;
}

// Sequence numbers wrap; the newer of two is the one less than half the range ahead.
bool newer(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b) > 0;
}

// A record whose last bytes are erased flash: a save cut before it reached them (pages are
// programmed in order, a NAND page whole or not at all), not a record that a build wrote.
bool ends_erased(const Copy& copy)
{
    return std::all_of(copy.bytes.begin() + last_page_at, copy.bytes.begin() + record_size,
                       [](unsigned char b) { return b == 0xFF; });
}

// The copy the boot takes, or none: the newest copy whose checksum holds (the first of the
// same number: a save writes its copies alike). A copy whose bytes do not match its checksum
// is never taken, whatever its number: a cut program of the page that holds the record's
// tail and the trailer, or a worn cell, leaves a trailer on a record that is not the one
// written. Without a copy that holds, a record without a trailer (a build without them wrote
// it) is read as such builds read it, unless its end is erased (a save of this build cut
// before the trailer), or nothing without a checksum can be ours there.
const Copy* taken_copy(const Copies& copies)
{
    const Copy* taken = copies.first.valid ? &copies.first : nullptr;
    for (const Copy& copy : copies.second_copies)
        if (copy.valid && (!taken || newer(copy.sequence, taken->sequence)))
            taken = &copy;
    if (taken)
        return taken;
    const Copy& first = copies.first;
    if (copies.places.checksum_required || !first.whole || first.tagged || ends_erased(first))
        return nullptr;
    return &first;
}

// One past the newest of the copies' numbers, a torn copy's too: no number is used twice.
std::uint32_t next_sequence(const Copies& copies)
{
    std::optional<std::uint32_t> last;
    const auto count = [&](const Copy& copy) {
        if (copy.tagged && (!last || newer(copy.sequence, *last)))
            last = copy.sequence;
    };
    count(copies.first);
    for (const Copy& copy : copies.second_copies)
        count(copy);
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

// Programs one copy at `at`: through the block device, which erases and rewrites each block
// whole, the pages in order; or through the character device with the record's first page
// last, so that a save cut anywhere leaves either an erased header or a trailer whose checksum
// fails. Either is synced or written through before it returns.
bool program_copy_in_order(const Places& places, std::uint32_t at, const CopyBytes& work)
{
    platform::UniqueDevice block = open_required(places.block);
    const bool written = platform::dev_lseek(block.get(), at, SEEK_SET) == static_cast<off_t>(at) &&
                         platform::write_all(block.get(), work.data(), copy_size, platform::dev_write).whole;
    const bool synced = written && platform::dev_fsync(block.get()) == 0;
    return platform::dev_close(block.release()) == 0 && synced;
}

bool write_at(int fd, std::uint32_t at, const unsigned char* bytes, std::size_t count)
{
    return platform::dev_lseek(fd, at, SEEK_SET) == static_cast<off_t>(at) &&
           platform::write_all(fd, bytes, count, platform::dev_write).whole;
}

bool program_copy_header_last(const Places& places, std::uint32_t at, const CopyBytes& work)
{
    platform::UniqueDevice flash = open_required(places.character);
    mtd::erase_info_user blocks {at, places.span};
    const bool written = dev_ioctl(flash.get(), mtd::MEMERASE, &blocks) == 0 &&
                         write_at(flash.get(), at + flash_page, work.data() + flash_page, copy_size - flash_page) &&
                         write_at(flash.get(), at, work.data(), flash_page);
    return platform::dev_close(flash.release()) == 0 && written;
}

enum class Order { in_order, header_last };

// One copy written and read back from the flash itself through the character device (the
// block device's read could come from the kernel's cache): up to 30 tries, 1 ms apart.
flash::ConfigWrite write_copy(const Places& places, std::uint32_t at, const CopyBytes& work, int count,
                              Order order = Order::in_order)
{
    flash::ConfigWrite result {-1, false};
    CopyBytes back(copy_size);
    for (int attempt = 0; attempt < config_tries && !result.verified; ++attempt) {
        if (attempt > 0)
            sleep_ms(config_retry_pause_ms);
        const bool written = order == Order::in_order ? program_copy_in_order(places, at, work)
                                                      : program_copy_header_last(places, at, work);
        result.last_write = written ? count : -1;
        if (!written)
            continue;
        const platform::UniqueDevice flash = open_required(places.character, O_RDONLY);
        std::fill(back.begin(), back.end(), 0);
        result.verified = read_at(flash.get(), at, back.data(), copy_size) && back == work;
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
    const Copies copies = read_copies();
    const Places& places = copies.places;
    CopyBytes work(copy_size, 0);
    if (count > 0)   // an image of no bytes may come without a buffer
        std::memcpy(work.data(), image, count);
    rec_set_u32(work.data() + tag_at, copy_tag);
    rec_set_u32(work.data() + size_at, record_size);
    rec_set_u32(work.data() + sequence_at, next_sequence(copies));
    rec_set_u32(work.data() + crc_at, crc32(work.data(), crc_at));
    const int written = static_cast<int>(count);

    // The OEM image's partition keeps one copy, and takes none without its checksum.
    if (places.checksum_required)
        return write_copy(places, 0, work, written);
    if (places.span == 0) {
        debug_log_write("config_flash_write: the geometry of %s is unknown: nothing saved\n", places.character);
        return {-1, false};
    }
    // The second copy first: the first, which older builds read, is rewritten only once the
    // new configuration holds elsewhere.
    for (std::uint32_t at : places.second_places)
        if (write_copy(places, at, work, written).verified)
            return write_copy(places, 0, work, written);
    debug_log_write("config_flash_write: no erase block of %s is left for a second copy: one copy only\n",
                    places.character);
    // NAND programs its pages in order: a cut save leaves the record's end erased. Elsewhere
    // a cut program can leave any bits of its page: the header's page goes last.
    return write_copy(places, 0, work, written, places.nand ? Order::in_order : Order::header_last);
}

bool read_config(system_global& image)
{
    const Copies copies = read_copies();
    const Copy* taken = taken_copy(copies);
    // A copy that is not taken is still shown as the first one reads.
    std::memcpy(image.bytes, (taken ? taken : &copies.first)->bytes.data(), record_size);
    return taken != nullptr;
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
