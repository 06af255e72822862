// The configuration's copy in flash and the library's other flash helpers, on emulated
// partitions of the board's kind (newer boards NAND, older boards NOR) and their block
// devices. The library runs in forked children: some helpers end the process, and its
// semaphore and descriptors are kept per process.
#include "system/config_flash.h"
#include "system/ipc.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::size_t record = SYSTEM_GLOBAL_SIZE;
constexpr std::uint32_t magic = 0x56312E30;
constexpr std::uint32_t version = DVR_BOARD_NEWER ? 0x20170419 : 0x20130712;
constexpr std::uint32_t other_version = DVR_BOARD_NEWER ? 0x20130712 : 0x20170419;
constexpr const char* version_text = DVR_BOARD_NEWER ? "20170419" : "20130712";
constexpr bool board_nand = DVR_BOARD_NEWER;
constexpr std::size_t board_block = board_nand ? 0x20000 : 0x10000;
constexpr std::size_t spi_block = 0x10000;
constexpr std::size_t trailer = 16;
constexpr std::size_t copy_bytes = record + trailer;

// Where a board keeps its configuration: the partition, its flash and its blocks, and where a
// save puts its copies. Older boards whose flash is not "SPI" keep theirs in the OEM image's
// partition, one copy only.
struct Keeper {
    const char* flash_type;
    int partition;
    bool nand;
    std::size_t block;
    bool two_copies;
    std::size_t blocks = 2;
    const char* faults = "";      // the partition's description keys
    std::size_t second = 1;       // the block of the second copy
};
constexpr Keeper board_keeper {"NAND", 6, board_nand, board_block, DVR_BOARD_NEWER};
constexpr Keeper spi_keeper {"SPI", 8, false, spi_block, true};
// The SPI boards' partition on flash of either kind (SPI NAND exists), in both builds.
constexpr Keeper spi_nand {"SPI", 8, true, 0x20000, true};

// ---- the children ----------------------------------------------------------------------

// A child's result, or 100 when one of its checks failed.
int checked(int result)
{
    return testing::Test::HasFailure() ? 100 : result;
}

// Points the library at a board description of its own (in the child).
void use_board(const char* flash = "NAND", const char* oem = "UXA", const char* cpu = "HI3521A",
               std::uint16_t channels = 8)
{
    static machine_info info;
    info = {};
    rec::set(mi::view(info), mi::flash_type, flash);
    rec::set(mi::view(info), mi::hw_oem, oem);
    rec::set(mi::view(info), mi::cpu, cpu);
    rec::set(mi::view(info), mi::video_channels, channels);
    machine_info_pointer = &info;
}

// ---- the flash ---------------------------------------------------------------------------

std::string state(int number, const char* suffix)
{
    return "/var/lib/flash/mtd" + std::to_string(number) + suffix;
}

std::string flash(int number)
{
    return world::read_file(state(number, ".data"));
}

std::string read_or_empty(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0 ? world::read_file(path) : std::string();
}

// The descriptions of /dev/mtdN and its block device /dev/mtdblockN, `size` bytes.
void describe_partition(int number, std::size_t size, const std::string& extra, bool nand)
{
    const std::size_t block = std::min(size, nand ? std::size_t {0x20000} : std::size_t {0x10000});
    std::ostringstream d;
    d << "device = mtd\ntype = " << (nand ? "nand" : "nor") << "\nsize = " << size
      << "\nerasesize = " << block << "\n";
    if (nand)
        d << "writesize = 2048\noobsize = 64\noob = " << state(number, ".oob") << "\n";
    d << "data = " << state(number, ".data") << "\nfaults = " << state(number, ".faults") << "\n"
      << extra;
    world::write_file("/dev/mtd" + std::to_string(number), d.str());
    world::write_file("/dev/mtdblock" + std::to_string(number), "device = mtdblock\n");
}

// The partition, `size` bytes, all `fill`.
void make_partition(int number, std::size_t size = 2 * board_block, const std::string& extra = "",
                    char fill = '\xFF', bool nand = board_nand)
{
    world::make_dirs("/var/lib/flash");
    world::write_file(state(number, ".data"), std::string(size, fill));
    ::unlink(state(number, ".oob").c_str());
    ::unlink(state(number, ".faults").c_str());
    describe_partition(number, size, extra, nand);
}

// Puts bytes into a partition, as if written long ago.
void store(int number, const std::string& bytes, std::size_t at = 0)
{
    std::string contents = flash(number);
    const std::size_t n = std::min(bytes.size(), contents.size() - at);
    contents.replace(at, n, bytes.substr(0, n));
    world::write_file(state(number, ".data"), contents);
}

void remove_partitions()
{
    for (int n = 0; n < 10; ++n) {
        ::unlink(("/dev/mtd" + std::to_string(n)).c_str());
        ::unlink(("/dev/mtdblock" + std::to_string(n)).c_str());
    }
}

// A configuration record: the header given, a pattern elsewhere (`seed` varies it).
std::string image(std::uint32_t with_magic, std::uint32_t with_version, std::uint32_t channels,
                  std::uint8_t standard = 0, unsigned seed = 3)
{
    std::string bytes(record, '\0');
    for (std::size_t i = 0; i < record; ++i)
        bytes[i] = static_cast<char>(i * 7 + seed);
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    rec_set_u32(p + 0, with_magic);
    rec_set_u32(p + 4, standard);
    rec_set_u32(p + 8, with_version);
    rec_set_u32(p + 12, channels);
    p[5525] = standard;
    return bytes;
}

// CRC-32 as zlib's, bit by bit (the library has a table of its own).
std::uint32_t crc32_of(const std::string& bytes)
{
    std::uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
    }
    return ~c;
}

std::string le32(std::uint32_t v)
{
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// A copy as this build stores it: the record, "COPY", its size, the sequence number and the
// CRC-32 of all that.
std::string copy_of(const std::string& record_bytes, std::uint32_t sequence)
{
    std::string bytes = record_bytes + "COPY" + le32(record) + le32(sequence);
    return bytes + le32(crc32_of(bytes));
}

std::string bytes_of(const system_global& r)
{
    return {reinterpret_cast<const char*>(r.bytes), record};
}

system_global record_of(const std::string& bytes)
{
    system_global r;
    std::memcpy(r.bytes, bytes.data(), record);
    return r;
}

std::string rejection(const std::string& stored_magic, int channels, const std::string& major)
{
    return "SYSTEM_MAGIC_NUMBER || MAJOR    Diff     default Setting!!\n"
           "system_global_pointer->system_magic = " + stored_magic + "\n"
           "system_global_pointer->system_minor(CH) = " + std::to_string(channels) + "\n"
           "SYSTEM_MAGIC_NUMBER = 56312e30\n"
           "system_global_pointer->config_version.major = " + major + "\n"
           "System_Factory_Version = " + version_text + "\n";
}

class ConfigFlash : public testing::Test {
protected:
    void SetUp() override
    {
        clean();
        remove_partitions();
    }
    void TearDown() override { clean(); }
    static void clean()
    {
        ::shmctl(::shmget(IPC_KEY_SHARED_SEGMENT, 0, 0), IPC_RMID, nullptr);
        for (key_t key : {key_t {IPC_KEY_SYSTEM_GLOBAL}, key_t {IPC_KEY_FLASH}})
            ::semctl(::semget(key, 0, 0), 0, IPC_RMID);
    }
};

// ---- the configuration's flash copy -----------------------------------------------------

TEST_F(ConfigFlash, AStoredImageIsAcceptedOnlyWhenItFitsTheBoard)
{
    const std::string good = image(magic, version, 8);
    const std::string ntsc = std::string("\n** [NTSC] DETECT **\n\n") + "DB Config Version = " +
                             version_text + "\n";
    struct Case {
        const char* what;
        std::string stored;          // empty: the flash is erased
        std::size_t partition;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"fits", good, 2 * board_block, 1, ntsc},
        {"another magic number", image(magic + 1, version, 8), 2 * board_block, 0,
         rejection("56312e31", 8, version_text)},
        {"the other build's record", image(magic, other_version, 8), 2 * board_block, 0,
         rejection("56312e30", 8, DVR_BOARD_NEWER ? "20130712" : "20170419")},
        {"another channel count", image(magic, version, 16), 2 * board_block, 0,
         rejection("56312e30", 16, version_text)},
        {"erased flash", "", 2 * board_block, 0, rejection("ffffffff", -1, "ffffffff")},
        // The block device ends before the record does: what was read is not judged.
        {"a short read", good, 0x8000, 0, rejection("56312e30", 8, version_text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_partition(6, c.partition);
        if (!c.stored.empty())
            store(6, copy_of(c.stored, 1));
        const std::string on_flash = flash(6).substr(0, std::min(record, c.partition));
        test::ChildResult child = test::run_child([&] {
            use_board();
            system_global buffer;
            std::memset(buffer.bytes, 0xEE, record);
            int result = system_global_check_magic(&buffer);
            // The buffer holds what the flash gave, nothing of what it held before.
            std::string expected = on_flash + std::string(record - on_flash.size(), '\0');
            EXPECT_TRUE(bytes_of(buffer) == expected);
            return checked(result);
        });
        EXPECT_EQ(child.status, c.result);
        EXPECT_EQ(child.out, c.out);
    }
}

// The video standard of an accepted image is the board's, whatever was stored.
TEST_F(ConfigFlash, AnAcceptedImageTakesTheVideoStandardFromTheJumper)
{
    struct Case {
        std::uint8_t stored;
        const char* jumper;
        std::uint8_t result;
        const char* line;
    };
    const Case cases[] = {
        {1, "level 14.7 1\n", 0, "\n** [NTSC] DETECT **\n\n"},
        {0, "level 14.7 0\n", 1, "\n** [PAL] DETECT **\n\n"},
    };
    world::write_file("/dev/higpio", "device = gpio\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        world::write_file("/dev/higpio.inputs", c.jumper);
        make_partition(6);
        const std::string stored = image(magic, version, 8, c.stored);
        store(6, copy_of(stored, 1));
        test::ChildResult child = test::run_child([&] {
            use_board("NAND", "MOLVE", "HI3531");
            system_global buffer;
            int result = system_global_check_magic(&buffer);
            EXPECT_TRUE(bytes_of(buffer) == image(magic, version, 8, c.result));
            return checked(result);
        });
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.out, std::string(c.line) + "DB Config Version = " + version_text + "\n");
    }
}

TEST_F(ConfigFlash, ASavedImageIsInFlashAndInTheSharedSegment)
{
    world::make_dirs("/root/application");
    world::write_file(mi::dvrinfo_path, "video channel number: 8\nflash: NAND\nhw oem: UXA\n");
    make_partition(6, 2 * board_block, "", '\0');
    const std::string saved = image(magic, version, 8);
    test::ChildResult saver = test::run_child([&] {
        if (system_global_attach() == nullptr)
            return 2;
        system_global copy = record_of(saved);
        return system_global_save(&copy);
    });
    ASSERT_EQ(saver.status, 1) << saver.out << saver.err;
    // The block device's write replaced the bytes of the character device's flash: the
    // record where every build reads it, its trailer behind it, and the second copy.
    const std::string rest(board_block - copy_bytes, '\0');
    const std::string second = board_keeper.two_copies ? copy_of(saved, 1) : std::string(copy_bytes, '\0');
    EXPECT_TRUE(flash(6) == copy_of(saved, 1) + rest + second + rest);

    // Another program sees the record in the segment and takes the flash copy back.
    test::ChildResult reader = test::run_child([&] {
        if (system_global_attach() == nullptr)
            return 2;
        EXPECT_TRUE(bytes_of(*system_global_pointer) == saved);
        system_global buffer {};
        int result = system_global_check_magic(&buffer);
        EXPECT_TRUE(bytes_of(buffer) == saved);
        return checked(result);
    });
    EXPECT_EQ(reader.status, 1) << reader.out;
    EXPECT_NE(reader.out.find(std::string("DB Config Version = ") + version_text), std::string::npos);
}

// Each try rewrites the block and reads it back. Once-faults of the flash make the first
// tries fail: with 29 the last try verifies, with 30 none does.
TEST_F(ConfigFlash, ASaveTriesThirtyTimesThenReportsThatTheFlashDidNotTakeIt)
{
    struct Case {
        int faults;
        int result;
    };
    for (Case c : {Case {29, 1}, Case {30, 0}}) {
        SCOPED_TRACE(c.faults);
        std::string offsets;
        for (int k = 1; k <= c.faults; ++k)
            offsets += (k > 1 ? ", " : "") + std::to_string(k * 0x400);
        make_partition(6, 2 * board_block, "write_fails_once = " + offsets + "\n", '\0');
        const std::string saved = image(magic, version, 8);
        test::ChildResult child = test::run_child([&] {
            use_board();
            system_global shared {};
            system_global_pointer = &shared;
            system_global copy = record_of(saved);
            int result = system_global_save(&copy);
            // The shared copy is taken either way.
            EXPECT_TRUE(bytes_of(shared) == saved);
            return checked(result);
        });
        EXPECT_EQ(child.status, c.result);
        EXPECT_EQ(child.out, "");
        EXPECT_EQ(child.err, "");
        const std::string used = read_or_empty(state(6, ".faults"));
        EXPECT_EQ(std::count(used.begin(), used.end(), '\n'), c.faults);
        // A block whose write failed after its erase is left erased.
        EXPECT_TRUE(flash(6).substr(0, record) == (c.result ? saved : std::string(record, '\xFF')));
    }
}

TEST_F(ConfigFlash, AFactoryResetSavesWhatTheDefaultsBuilderReturns)
{
    make_partition(6, 2 * board_block, "", '\xA5');
    test::ChildResult child = test::run_child([] {
        use_board();
        system_global shared;
        std::memset(shared.bytes, 0x5A, record);
        system_global_pointer = &shared;
        system_global defaults;
        std::memset(defaults.bytes, 0x11, record);
        system_global_set_default(&defaults, 8, 1);
        int result = system_global_factory_reset(8, 1);
        EXPECT_TRUE(bytes_of(shared) == bytes_of(defaults));
        EXPECT_TRUE(flash(6).substr(0, record) == bytes_of(defaults));
        return checked(result);
    });
    EXPECT_EQ(child.status, 1) << child.out;
}

// The configuration block is the SPI board's eighth partition, the others' sixth; a write
// never takes more than a record.
TEST_F(ConfigFlash, TheConfigurationBlockDependsOnTheFlash)
{
    struct Case {
        const char* flash_type;
        int length;
        int written;
        int untouched;
    };
    const Case cases[] = {
        {"NAND", int(record), 6, 8},
        {"SPI", int(record), 8, 6},
        {"NOR", int(record) + 100, 6, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flash_type);
        make_partition(6);
        make_partition(8);
        test::ChildResult child = test::run_child([&] {
            use_board(c.flash_type);
            std::vector<unsigned char> data(static_cast<std::size_t>(c.length), 'x');
            return config_flash_write(data.data(), c.length) == int(record) ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.out, "");
        const std::string stored = copy_of(std::string(record, 'x'), 1);
        const std::string rest(board_block - copy_bytes, '\xFF');
        const bool two = c.written == 8 || board_keeper.two_copies;
        EXPECT_TRUE(flash(c.written) == stored + rest + (two ? stored : std::string(copy_bytes, '\xFF')) + rest);
        EXPECT_EQ(flash(c.untouched), std::string(2 * board_block, '\xFF'));
    }
}

// A save of no data needs no buffer: without one it does what it does with an empty one, and
// reads nothing through the missing pointer.
TEST_F(ConfigFlash, ASaveOfNoDataWithoutABufferIsTheSaveOfAnEmptyOne)
{
    static const unsigned char empty[1] = {};
    struct Run {
        int status;
        std::string flash;
    };
    std::vector<Run> runs;
    for (const unsigned char* image : {empty, static_cast<const unsigned char*>(nullptr)}) {
        SCOPED_TRACE(image ? "an empty buffer" : "no buffer");
        make_partition(6);
        make_partition(8);
        test::ChildResult child = test::run_child([image] {
            use_board();
            return config_flash_write(image, 0) < 0 ? 1 : 0;
        });
        EXPECT_EQ(child.err, "");
        runs.push_back({child.status, flash(6)});
    }
    EXPECT_EQ(runs[1].status, runs[0].status);
    EXPECT_TRUE(runs[1].flash == runs[0].flash);
}

// The keeper's partition, erased, with its faults.
void make_keeper(const Keeper& k, const std::string& extra = "")
{
    make_partition(k.partition, k.blocks * k.block, std::string(k.faults) + extra, '\xFF', k.nand);
}

Keeper with(Keeper k, std::size_t blocks, const char* faults = "", std::size_t second = 1)
{
    k.blocks = blocks;
    k.faults = faults;
    k.second = second;
    k.two_copies = second != 0;
    return k;
}

// `bytes` as a page program cut part way leaves them on NOR: some of the bits it was to
// clear still set, between `from` and `to`.
std::string bits_left(std::string bytes, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        bytes[i] = static_cast<char>(bytes[i] | 0x5A);
    return bytes;
}

// The boot's check in a child, on a board of that flash: its answer, or 10 more when the
// image it fills is not `taken`.
test::ChildResult boot_check(const char* flash_type, const std::string& taken)
{
    return test::run_child([&] {
        use_board(flash_type);
        system_global buffer;
        const int result = system_global_check_magic(&buffer);
        return result + (bytes_of(buffer) == taken ? 0 : 10);
    });
}

// The boot takes the newest copy whose checksum holds, wherever it lies, the other one when
// a save was cut, and a record that a build without checksums wrote as such builds do; never
// a copy whose bytes do not match its checksum, nor a record whose end a cut left erased.
TEST_F(ConfigFlash, TheBootTakesTheNewerCopyThatHolds)
{
    const std::string x = image(magic, version, 8, 0, 3);
    const std::string y = image(magic, version, 8, 0, 5);
    const std::string z = image(magic, version, 8, 0, 11);
    const std::string torn = y.substr(0, 4096) + std::string(copy_bytes - 4096, '\xFF');
    const std::string erased(copy_bytes, '\xFF');
    const std::string untagged = x + std::string(trailer, '\xFF');
    const std::string last_ff = x.substr(0, record - 1) + "\xFF";
    // A worn cell: a byte of the record that reads 0 whatever was written.
    std::string worn = copy_of(y, 5);
    worn[0x100] = '\0';
    // The last page of a copy on SPI NOR (256 bytes) holds the record's tail and the trailer:
    // a program of it cut part way can leave the whole trailer and not all of the tail.
    const std::string cut_tail = bits_left(copy_of(y, 5), record - 40, record);
    struct Case {
        const char* what;
        Keeper keeper;
        std::vector<std::string> blocks;   // the copies as the flash holds them, a block each
        const std::string* taken;          // nullptr: rejected
    };
    const Keeper three_nand = with(spi_nand, 3, "bad_blocks = 0x20000\n", 2);
    std::vector<Case> cases = {
        {"the same save in both", board_keeper, {copy_of(x, 4), copy_of(x, 4)}, &x},
        {"a save cut after 4 KiB of the first copy", spi_keeper, {torn, copy_of(y, 5)}, &y},
        {"a save cut after 4 KiB of the second copy", spi_keeper, {copy_of(x, 4), torn}, &x},
        {"the second copy newer", spi_keeper, {copy_of(x, 5), copy_of(y, 6)}, &y},
        {"the first copy newer", spi_keeper, {copy_of(y, 7), copy_of(x, 6)}, &y},
        {"sequence numbers that wrapped", spi_keeper, {copy_of(x, 0xFFFFFFFF), copy_of(y, 0)}, &y},
        // The new record reached the block, but not its trailer: the older one's stayed.
        {"a first copy cut over an older one", spi_keeper, {y.substr(0, 4096) + copy_of(x, 4).substr(4096), copy_of(y, 5)},
         &y},
        {"a first copy whose last page was cut after its trailer", spi_keeper, {cut_tail, copy_of(y, 5)}, &y},
        {"a first copy with a worn cell", spi_keeper, {worn, copy_of(y, 5)}, &y},
        {"a newer first copy whose checksum fails", spi_keeper, {bits_left(copy_of(z, 7), 5000, 5001), copy_of(x, 6)},
         &x},
        // Such a build writes the record alone and leaves the trailer behind it as it was:
        // that cannot be told from a copy whose tail a cut left, so the copy that holds wins.
        {"a record rewritten over a trailer by a build without checksums", spi_keeper,
         {z + copy_of(x, 4).substr(record), copy_of(x, 4)}, &x},
        {"a record of a build without checksums", spi_keeper, {untagged, erased}, &x},
        {"the board's copy", board_keeper, {copy_of(x, 4), erased}, &x},
        {"the board's record without a checksum", board_keeper, {untagged, erased},
         board_keeper.two_copies ? &x : nullptr},
        // A save of this build cut part way leaves a record whose end is erased.
        {"the board's copy cut after 4 KiB", board_keeper, {torn, erased}, nullptr},
        // Only a whole erased page at its end tells a cut: a record may end in 0xFF.
        {"a record whose last byte is 0xFF", spi_keeper, {last_ff + std::string(trailer, '\xFF'), erased}, &last_ff},
        // The second copy past a bad block: a copy in the bad block is not looked at.
        {"the second copy past a bad block", three_nand, {copy_of(x, 4), copy_of(z, 9), copy_of(y, 5)}, &y},
        // A block whose erase failed keeps an older copy; the save went on in the next.
        {"an older copy left where an erase failed", with(spi_nand, 3), {torn, copy_of(x, 4), copy_of(y, 5)}, &y},
        {"a newer copy in the third block", with(spi_keeper, 3), {copy_of(x, 4), erased, copy_of(y, 5)}, &y},
        // A partition of one erase block keeps one copy.
        {"one block, its copy", with(spi_keeper, 1, "", 0), {copy_of(x, 4)}, &x},
        {"one block, a record of a build without checksums", with(spi_nand, 1, "", 0), {untagged}, &x},
        {"one block, a save cut after 4 KiB", with(spi_nand, 1, "", 0), {torn}, nullptr},
        {"one block, a save cut before its last page", with(spi_keeper, 1, "", 0),
         {y.substr(0, record - 300) + std::string(300 + trailer, '\xFF')}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remove_partitions();
        make_keeper(c.keeper);
        for (std::size_t b = 0; b < c.blocks.size(); ++b)
            store(c.keeper.partition, c.blocks[b], b * c.keeper.block);
        const test::ChildResult boot =
            boot_check(c.keeper.flash_type, c.taken ? *c.taken : c.blocks[0].substr(0, record));
        EXPECT_EQ(boot.status, c.taken ? 1 : 0) << boot.out;
    }
}

// A save on worn flash: the second copy goes to the next erase block that is good and takes
// it; a partition with none left keeps one copy, with a debug line; the next boot reads the
// new configuration. A first copy that does not read back as written fails the save, and the
// boot takes the second, which did.
TEST_F(ConfigFlash, ASaveOnWornFlashIsReadAtTheNextBoot)
{
    const std::string old_record = image(magic, version, 8, 0, 3);
    const std::string new_record = image(magic, version, 8, 0, 5);
    struct Case {
        const char* what;
        Keeper keeper;      // `second`: the block that holds the second copy afterwards, 0 none
        int result;         // of each save
        bool first_holds;   // the first copy is the new one as written
    };
    std::vector<Case> cases = {
        {"NAND, its second block bad", with(spi_nand, 2, "bad_blocks = 0x20000\n", 0), 1, true},
        {"NAND, its second block bad, which the driver cannot tell",
         with(spi_nand, 2, "bad_blocks = 0x20000\nbad_block_query = fails\n", 0), 1, true},
        {"NAND, its second block's erase failing", with(spi_nand, 2, "erase_fails = 0x20000\n", 0), 1, true},
        {"NAND of three blocks, the second bad", with(spi_nand, 3, "bad_blocks = 0x20000\n", 2), 1, true},
        {"NAND of three blocks, the second's erase failing", with(spi_nand, 3, "erase_fails = 0x20000\n", 2), 1,
         true},
        {"NAND of three blocks, a worn cell in the second", with(spi_nand, 3, "stuck_zero = 0x20100\n", 2), 1,
         true},
        {"NAND of one block", with(spi_nand, 1, "", 0), 1, true},
        {"NOR, its second block's erase failing", with(spi_keeper, 2, "erase_fails = 0x10000\n", 0), 1, true},
        {"NOR of three blocks, a worn cell in the second", with(spi_keeper, 3, "stuck_zero = 0x10100\n", 2), 1,
         true},
        {"NOR of one block", with(spi_keeper, 1, "", 0), 1, true},
        {"a worn cell in the first copy", with(spi_nand, 2, "stuck_zero = 0x100\n", 1), 0, false},
    };
    if (board_keeper.two_copies)
        cases.push_back({"the board's NAND, its second block bad", with(board_keeper, 2, "bad_blocks = 0x20000\n", 0),
                         1, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remove_partitions();
        make_keeper(c.keeper);
        const auto save = [&](const std::string& saved) {
            return test::run_child([&] {
                use_board(c.keeper.flash_type);
                system_global shared {};
                system_global_pointer = &shared;
                system_global copy = record_of(saved);
                return system_global_save(&copy);
            });
        };
        EXPECT_EQ(save(old_record).status, c.result);
        const test::ChildResult saved = save(new_record);
        EXPECT_EQ(saved.status, c.result);
        const std::string one_copy = "config_flash_write: no erase block of /dev/mtd" +
                                     std::to_string(c.keeper.partition) +
                                     " is left for a second copy: one copy only\n";
        EXPECT_EQ(saved.out.find(one_copy) != std::string::npos, c.keeper.second == 0) << saved.out;
        // The copies the second save left: the new record with its number.
        const std::string after = flash(c.keeper.partition);
        EXPECT_EQ(after.substr(0, copy_bytes) == copy_of(new_record, 2), c.first_holds);
        if (c.keeper.second != 0) {
            EXPECT_TRUE(after.substr(c.keeper.second * c.keeper.block, copy_bytes) == copy_of(new_record, 2));
        }
        const test::ChildResult boot = boot_check(c.keeper.flash_type, new_record);
        EXPECT_EQ(boot.status, 1) << boot.out;
    }
}

// Where the copies go depends on the partition's geometry: a driver that does not tell it
// gets no save (and says so), and the flash keeps the configuration it held.
TEST_F(ConfigFlash, APartitionWhoseGeometryIsUnknownIsNotWritten)
{
    const std::string old_record = image(magic, version, 8, 0, 3);
    const std::string new_record = image(magic, version, 8, 0, 5);
    struct Case {
        const char* what;
        const char* extra;
        bool partition_file;   // /dev/mtd8 is a plain file, not a partition
    };
    const Case cases[] = {
        {"an erase size of 0", "reported_erasesize = 0\n", false},
        {"a partition smaller than a copy", "reported_size = 0x8000\n", false},
        {"no partition information", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remove_partitions();
        make_keeper(spi_keeper);
        store(8, copy_of(old_record, 4));
        store(8, copy_of(old_record, 4), spi_block);
        describe_partition(8, 2 * spi_block, c.extra, false);
        if (c.partition_file) {
            // The block device still reaches the flash through its own description.
            world::write_file("/dev/mtdblock8", "device = mtdblock\nmtd = mtd8.flash\n");
            ::rename("/dev/mtd8", "/dev/mtd8.flash");
            world::write_file("/dev/mtd8", "not a partition\n");
        }
        const std::string before = flash(8);
        test::ChildResult saver = test::run_child([&] {
            use_board("SPI");
            return config_flash_write(new_record.data(), int(record)) == -1 ? 0 : 1;
        });
        EXPECT_EQ(saver.status, 0);
        EXPECT_NE(saver.out.find("config_flash_write: the geometry of /dev/mtd8 is unknown: nothing saved\n"),
                  std::string::npos)
            << saver.out;
        EXPECT_TRUE(flash(8) == before);
        const test::ChildResult boot = boot_check("SPI", old_record);
        EXPECT_EQ(boot.status, 1) << boot.out;
    }
}

// A power cut at any point of a save leaves the old configuration or the new one, never a
// mixture: the flash is cut before and after each erase and wherever a byte more changes what
// the check can see (each field of the header and of the trailer missing, torn or whole, both
// ends of each copy, pages in between). NAND programs a page at once: there the cut falls
// between pages. A partition that keeps one copy starts on its defaults while that copy is
// torn: a partition of one block, one whose second block is bad, and the OEM image's.
TEST_F(ConfigFlash, ASaveCutAtAnyPointBootsTheOldOrTheNewConfiguration)
{
    const std::string old_record = image(magic, version, 8, 0, 3);
    const std::string new_record = image(magic, version, 8, 0, 5);
    struct Cut {
        const char* what;
        Keeper keeper;
    };
    std::vector<Cut> keepers {
        {"the board's", board_keeper},
        {"SPI", spi_keeper},
        {"NAND, its second block bad", with(spi_nand, 2, "bad_blocks = 0x20000\n", 0)},
        {"NAND of three blocks, the second bad", with(spi_nand, 3, "bad_blocks = 0x20000\n", 2)},
        {"NOR, its second block's erase failing", with(spi_keeper, 2, "erase_fails = 0x10000\n", 0)},
        {"NOR of one block", with(spi_keeper, 1, "", 0)},
        {"NAND of one block", with(spi_nand, 1, "", 0)},
    };
    if (board_keeper.two_copies)
        keepers.push_back({"the board's, its second block bad", with(board_keeper, 2, "bad_blocks = 0x20000\n", 0)});
    constexpr std::size_t page = 2048, nor_page = 256;
    const auto round_up = [](std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; };
    for (const Cut& k : keepers) {
        const Keeper& keeper = k.keeper;
        SCOPED_TRACE(k.what);
        remove_partitions();
        const auto description = [&](const std::string& extra) {
            describe_partition(keeper.partition, keeper.blocks * keeper.block, keeper.faults + extra, keeper.nand);
        };
        make_keeper(keeper);
        test::ChildResult saved = test::run_child([&] {
            use_board(keeper.flash_type);
            return config_flash_write(old_record.data(), int(record)) == int(record) ? 0 : 1;
        });
        ASSERT_EQ(saved.status, 0);
        const std::string before = flash(keeper.partition);

        // How the save writes a copy: through the block device, which erases the block and
        // programs it whole, in order; or, one copy on NOR where a record without a trailer is
        // still read, through the character device, the header's page last.
        const bool oem_partition = keeper.partition == 6 && !board_keeper.two_copies;
        const bool header_last = !keeper.two_copies && !keeper.nand && !oem_partition;
        const std::size_t programmed = header_last ? copy_bytes : keeper.block;
        const std::size_t per_copy = 1 + programmed;   // the erase, then the bytes
        const std::size_t copies = keeper.two_copies ? 2 : 1;
        // A copy is whole once its trailer is: on NAND with the page that holds it.
        const std::size_t whole = 1 + (keeper.nand ? round_up(copy_bytes, page) : copy_bytes);
        // The bytes of a copy programmed before the one at `offset`.
        const auto before_offset = [&](std::size_t offset) {
            if (!header_last)
                return offset;
            return offset >= nor_page ? offset - nor_page : copy_bytes - nor_page + offset;
        };
        // Each u32 field of the header and of the trailer before its first byte, with one
        // byte (the field torn) and whole; pages of the record between, its last page, the
        // NAND page that holds the trailer and the one after it.
        std::vector<std::size_t> offsets;
        for (std::size_t field : {std::size_t {0}, record}) {
            for (std::size_t at = field; at < field + 16; at += 4) {
                offsets.push_back(at);
                offsets.push_back(at + 1);
            }
            offsets.push_back(field + 16);
        }
        for (std::size_t at : {nor_page - 1, nor_page, page, std::size_t {4096}, record / 2,
                               (record - 1) / nor_page * nor_page, record - 1, record / page * page,
                               record / page * page + 1, round_up(copy_bytes, page) - 1, round_up(copy_bytes, page),
                               copy_bytes + 1, keeper.block - 1})
            offsets.push_back(at);
        std::vector<std::size_t> cuts;
        for (std::size_t c = 0; c < copies; ++c) {
            cuts.push_back(c * per_copy);   // before the erase
            for (std::size_t at : offsets)
                if (at < programmed)
                    cuts.push_back(c * per_copy + 1 + before_offset(at));
        }
        cuts.push_back(copies * per_copy);   // the whole save
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

        for (std::size_t cut : cuts) {
            SCOPED_TRACE(cut);
            world::write_file(state(keeper.partition, ".data"), before);
            description("power_cut = " + std::to_string(cut) + "\n");
            test::ChildResult saver = test::run_child([&] {
                use_board(keeper.flash_type);
                return config_flash_write(new_record.data(), int(record)) == int(record) ? 0 : 1;
            });
            EXPECT_EQ(saver.status, cut < copies * per_copy ? 128 + SIGKILL : 0);
            description("");
            use_board(keeper.flash_type);
            system_global buffer;
            test::CaptureOutput quiet;
            const int result = system_global_check_magic(&buffer);

            // Two copies: the new configuration once the second is whole. One copy: the old
            // until its erase, none while it is torn, the new once whole.
            const bool is_new = cut >= whole;
            const bool none = !keeper.two_copies && cut >= 1 && !is_new;
            ASSERT_EQ(result, none ? 0 : 1) << quiet.out();
            if (!none) {
                ASSERT_TRUE(bytes_of(buffer) == (is_new ? new_record : old_record));
            }
        }
    }
    machine_info_pointer = nullptr;
}

// Each copy reaches the flash before it is read back, and is read back from the flash itself.
TEST_F(ConfigFlash, EachCopyIsSyncedAndReadBackFromTheFlash)
{
    const auto line = [](const char* node, const char* call, std::size_t at, std::size_t count = copy_bytes) {
        char text[64];
        std::snprintf(text, sizeof text, "%s %s 0x%zx %zu\n", node, call, at, count);
        return std::string(text);
    };
    const auto save_copy = [&](std::size_t at) {
        return line("block", "write", at) + "block sync\n" + line("character", "read", at);
    };
    // Where a second copy may lie, only the trailer is read while none is there.
    const auto survey = [&](std::size_t second) {
        return line("block", "read", 0) + (second ? line("block", "read", second + record, trailer) : "");
    };
    struct Case {
        const char* what;
        Keeper keeper;
        std::string trace;
    };
    const Case cases[] = {
        {"the board's", board_keeper,
         board_keeper.two_copies ? survey(board_block) + save_copy(board_block) + save_copy(0)
                                 : survey(0) + save_copy(0)},
        // One copy on NOR: through the character device, its header's page last, so that a
        // cut save leaves no header.
        {"one copy on NOR", with(spi_keeper, 1, "", 0),
         survey(0) + line("character", "write", 256, copy_bytes - 256) + line("character", "write", 0, 256) +
             line("character", "read", 0)},
        // On NAND the pages go in order: a cut save leaves the record's end erased.
        {"one copy on NAND", with(spi_nand, 1, "", 0), survey(0) + save_copy(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remove_partitions();
        ::unlink("/tmp/flash.trace");
        make_keeper(c.keeper, "trace = /tmp/flash.trace\n");
        test::ChildResult child = test::run_child([&] {
            use_board(c.keeper.flash_type);
            const std::string data = image(magic, version, 8);
            return config_flash_write(data.data(), int(record)) == int(record) ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(world::read_file("/tmp/flash.trace"), c.trace);
    }
}

TEST_F(ConfigFlash, AMissingPartitionEndsTheProcessAsFailed)
{
    struct Case {
        const char* what;
        int (*call)();
        const char* out;
    };
    static unsigned char buffer[record];
    const Case cases[] = {
        {"configuration read", [] { return config_flash_read(buffer, record); },
         "device open error = /dev/mtdblock6\n"},
        {"configuration check", [] { return system_global_check_magic(reinterpret_cast<system_global*>(buffer)); },
         "device open error = /dev/mtdblock6\n"},
        {"configuration write", [] { return config_flash_write(buffer, record); },
         "device open error = /dev/mtdblock6\n"},
        {"logo write", [] { return logo_flash_write(buffer, 100); },
         "LOGO MTD DEV NAME = /dev/mtd5\ndevice open error = /dev/mtd5\n"},
        {"unlock", [] { return mtd6_unlock(); }, "device open error = /dev/mtd6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ChildResult child = test::run_child([&] {
            use_board();
            c.call();
            return 0;
        });
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.out, c.out);
    }
}

// ---- the logo and the unlocks -------------------------------------------------------------

TEST_F(ConfigFlash, TheLogoIsWrittenOverAnErasedPartition)
{
    struct Case {
        const char* what;
        const char* flash_type;
        int partition;
        bool nand;
        const char* extra;
        int result;
        std::string out;
        std::string after;   // the partition's contents afterwards
    };
    const std::string logo(5000, 'L');
    const std::string nor_rest = std::string(0x20000 - 5000, '\xFF');
    const std::string nand_rest = std::string(0x40000 - 5000, '\xFF');
    const Case cases[] = {
        {"NOR", "NAND", 5, false, "", 5000, "LOGO MTD DEV NAME = /dev/mtd5\n", logo + nor_rest},
        {"NAND, which has no lock", "NAND", 5, true, "", 5000,
         "LOGO MTD DEV NAME = /dev/mtd5\nCould not unlock MTD device: /dev/mtd5\n", logo + nand_rest},
        {"SPI flash", "SPI", 7, false, "", 5000, "LOGO MTD DEV NAME = /dev/mtd7\n", logo + nor_rest},
        {"an erase that fails", "NAND", 5, false, "erase_fails = 0x10000\n", 0,
         "LOGO MTD DEV NAME = /dev/mtd5\nCould not ERASE MTD device: /dev/mtd5\n",
         std::string(0x10000, '\xFF') + std::string(0x10000, 'o')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_partition(c.partition, c.nand ? 0x40000 : 0x20000, c.extra, 'o', c.nand);
        test::ChildResult child = test::run_child([&] {
            use_board(c.flash_type);
            return logo_flash_write(logo.data(), int(logo.size())) == c.result ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.out, c.out);
        EXPECT_TRUE(flash(c.partition) == c.after);
    }

    // A partition whose information cannot be read is left alone.
    world::write_file("/dev/mtd5", "not a partition\n");
    test::ChildResult child = test::run_child([&] {
        use_board();
        return logo_flash_write(logo.data(), int(logo.size()));
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "LOGO MTD DEV NAME = /dev/mtd5\nCould not get MTD device info from /dev/mtd5\n");
    EXPECT_EQ(world::read_file("/dev/mtd5"), "not a partition\n");
}

TEST_F(ConfigFlash, UnlockingAPartition)
{
    struct Case {
        int (*call)();
        int partition;
        bool nand;
        int result;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {mtd4_unlock, 4, false, 1, "", ""},
        {mtd4_unlock, 4, true, 0, "Could not unlock MTD device: /dev/mtd4\n", ""},
        {mtd6_unlock, 6, false, 1, "", ""},
        {mtd6_unlock, 6, true, 0, "Could not unlock MTD device: /dev/mtd6\n",
         "unlock failed: Operation not supported\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "/dev/mtd" << c.partition << (c.nand ? " NAND" : " NOR"));
        make_partition(c.partition, 0x40000, "", '\xFF', c.nand);
        test::ChildResult child = test::run_child([&] { return c.call(); });
        EXPECT_EQ(child.status, c.result);
        EXPECT_EQ(child.out, c.out);
        EXPECT_EQ(child.err, c.err);
    }
    world::write_file("/dev/mtd4", "not a partition\n");
    test::ChildResult child = test::run_child([] { return mtd4_unlock(); });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "Could not get MTD device info from /dev/mtd4\n");
}

// ---- bad blocks ---------------------------------------------------------------------------

// A 72 MiB NAND partition of 8 MiB blocks; its contents do not matter to the scan.
void make_large_partition(const std::string& extra)
{
    world::make_dirs("/var/lib/flash");
    const std::string data = "/var/lib/flash/large.data";
    if (::truncate(data.c_str(), 72 << 20) != 0) {
        world::write_file(data, "");
        ASSERT_EQ(::truncate(data.c_str(), 72 << 20), 0);
    }
    world::write_file("/dev/mtd4", "device = mtd\ntype = nand\nsize = 72M\nerasesize = 8M\n"
                                   "writesize = 2048\noobsize = 0\ndata = " + data + "\n" + extra);
}

std::string repeated(const std::string& line, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += line;
    return out;
}

TEST_F(ConfigFlash, BadBlocksOutsideTheToleratedWindowAreReported)
{
    const std::string header = "** device = /dev/mtd4, total = 75497472, check = 8388608\n";
    struct Case {
        const char* extra;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"", 0, header},
        {"bad_blocks = 0x1800000, 0x3800000\n", 0,
         header + "None Skipping checking block at 0x01800000\n"
                  "None Skipping checking block at 0x03800000\n"},
        {"bad_blocks = 0x1800000, 0x4000000\n", 1,
         header + "None Skipping checking block at 0x01800000\nSkipping bad block at 0x04000000\n"},
        {"bad_blocks = 0x1000000, 0x2000000\n", 1, header + "Skipping bad block at 0x01000000\n"},
        {"bad_block_query = unsupported\n", 0, header + repeated("Bad block check not available\n", 9)},
        {"bad_block_query = fails\n", 0, header + repeated("MTD get bad block failed\n", 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        make_large_partition(c.extra);
        test::ChildResult child = test::run_child([] { return mtd_bad_block_scan("/dev/mtd4"); });
        EXPECT_EQ(child.status, c.result);
        EXPECT_EQ(child.out, c.out);
    }

    struct Unreadable {
        const char* path;
        const char* out;
    };
    world::write_file("/dev/mtd3", "not a partition\n");
    for (Unreadable u : {Unreadable {"/dev/mtd9", ""}, Unreadable {"/dev/mtd3", "MEMGETINFO error\n"}}) {
        SCOPED_TRACE(u.path);
        test::ChildResult child = test::run_child([&] { return mtd_bad_block_scan(u.path); });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.out, u.out);
    }
}

TEST_F(ConfigFlash, TheBoardHasBadBlocksWhenOneOfThreePartitionsHas)
{
    struct Case {
        const char* mtd4;
        const char* mtd6;
        const char* mtd3;
        int result;
        std::string out;
    };
    const auto header = [](int n) {
        return "** device = /dev/mtd" + std::to_string(n) + ", total = 131072, check = 131072\n";
    };
    const char* bad = "bad_blocks = 0x0\n";
    const std::string skipping = "Skipping bad block at 0x00000000\n";
    const Case cases[] = {
        {"", "", "", 0, header(4) + header(6) + header(3)},
        {"", bad, bad, 1, header(4) + header(6) + skipping},
        {"", "", bad, 1, header(4) + header(6) + header(3) + skipping},
        {bad, bad, bad, 1, header(4) + skipping},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        // NAND partitions of one block.
        for (auto [number, extra] : {std::pair {4, c.mtd4}, std::pair {6, c.mtd6}, std::pair {3, c.mtd3}})
            make_partition(number, 0x20000, extra, '\xFF', true);
        test::ChildResult child = test::run_child([] { return mtd_has_bad_blocks(); });
        EXPECT_EQ(child.status, c.result);
        EXPECT_EQ(child.out, c.out);
    }
}

// ---- block 3 -------------------------------------------------------------------------------

TEST_F(ConfigFlash, Block3IsClearedOnlyWhenReadWhole)
{
    struct Case {
        const char* what;
        int length;
        int result;
        std::string after;
    };
    const std::size_t size = 0x10000;
    const Case cases[] = {
        {"a read in full", 100, 100, std::string(100, '\0') + std::string(size - 100, 'p')},
        {"a read past the end", int(size) + 100, -1, std::string(size, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_partition(3, size, "", 'p');
        test::ChildResult child = test::run_child([&] {
            std::vector<unsigned char> buffer(static_cast<std::size_t>(c.length), 0);
            int result = flash_block3_take(buffer.data(), c.length);
            if (result > 0) {
                EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 'p'; }));
            }
            return result == c.result ? checked(0) : 1;
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_TRUE(flash(3) == c.after);
    }
    remove_partitions();
    test::ChildResult child = test::run_child([] {
        unsigned char buffer[16];
        return flash_block3_take(buffer, sizeof buffer) == -1 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "");
}

}  // namespace
}  // namespace dvr
