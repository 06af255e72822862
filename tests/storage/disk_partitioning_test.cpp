// Preparing disks without loop devices: MBR tables written onto emulated SCSI disks whose sizes
// come from /proc/partitions fixtures, the answers fdisk and the partitioning tool get, the
// formats' commands and work files, swap and the shutdown of all disks, with the tools that
// cannot run here as recording stubs.
#include "storage/disk.h"

#include "platform/emul/board.hpp"
#include "tests/storage/recorder_records.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Recorder = test::RecorderRecords;

// /proc/partitions listing the disk with this many KiB.
void listed(const std::string& name, std::uint64_t kib)
{
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, kib, name}}));
}

std::string read_bytes(const std::string& path, std::size_t offset, std::size_t size)
{
    return world::read_file(path).substr(offset, size);
}

// ---- MBR writers -------------------------------------------------------------------------------

// An entry as it should be: boot flag, CHS bytes of its start, type, CHS bytes of its end,
// first sector, sector count.
struct Entry {
    std::uint8_t boot;
    Bytes start_chs;
    std::uint8_t type;
    Bytes end_chs;
    std::uint32_t first;
    std::uint32_t count;
};

std::string entry_bytes(const Entry& e)
{
    std::string b(16, '\0');
    b[0] = static_cast<char>(e.boot);
    for (int i = 0; i < 3; ++i) {
        b[1 + i] = static_cast<char>(e.start_chs[i]);
        b[5 + i] = static_cast<char>(e.end_chs[i]);
    }
    b[4] = static_cast<char>(e.type);
    for (int i = 0; i < 4; ++i) {
        b[8 + i] = static_cast<char>(e.first >> (8 * i));
        b[12 + i] = static_cast<char>(e.count >> (8 * i));
    }
    return b;
}

// Head, sector | cylinder bits 8-9, cylinder bits 0-7 of sector x on 255 heads of 63 sectors.
Bytes chs(std::uint64_t x)
{
    const std::uint64_t c = x / (255 * 63);
    return {static_cast<std::uint8_t>((x / 63) % 255), static_cast<std::uint8_t>((x % 63 + 1) | ((c >> 2) & 0xC0)),
            static_cast<std::uint8_t>(c & 0xFF)};
}

// What the writers show for a sector past cylinder 1023: the DOS writer's (x 1024 - 1) and
// the others' (x 1024 - 4).
const Bytes clamped_dos = {254, 0xFF, 0xFF};
const Bytes clamped = {254, 0xFC, 0xFF};
const Bytes at_2048 = {32, 33, 0};

using Writer = std::function<int(const char*)>;
const Writer dos_linux = [](const char* d) { return h_disk_make_DOS_partition(d, 1); };
const Writer dos_fat = [](const char* d) { return h_disk_make_DOS_partition(d, 0); };
const Writer usb = [](const char* d) { return h_disk_make_usb_partition(d); };
const Writer master = [](const char* d) { return h_disk_make_master_partition(d, 7, 0, 0); };
const Writer master_backup = [](const char* d) { return h_disk_make_master_partition(d, 7, 0, 1); };

// An emulated SCSI disk of one MiB whose boot code and old table are there to be kept or
// replaced.
std::string boot_code()
{
    std::string code(446, '\0');
    for (std::size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<char>(i * 7 + 1);
    return code;
}

void old_disk(const std::string& path)
{
    test::scsi_disk(path, {.bus = "2-1:1.0"});
    test::sparse_image(path + ".data", 1 << 20);
    // An old table of 255 heads and 63 sectors, as the writers' own.
    test::write_mbr(path + ".data", {{.type = 0x07, .end_head = 254, .end_sector = 63, .start = 63, .sectors = 1000},
                                     {},
                                     {},
                                     {.type = 0x0b, .end_head = 254, .end_sector = 63, .start = 9000, .sectors = 50}});
    test::write_at(path + ".data", 0, boot_code());
}

TEST(MbrWriters, EachWriterLaysOutItsPartitions)
{
    struct Case {
        const char* what;
        Writer writer;
        std::uint64_t kib;
        std::vector<Entry> entries;   // the rest are zero
        const char* out;
    };
    constexpr std::uint64_t big = 1953525168;   // sectors of a 1 TB disk
    const Case cases[] = {
        {"one Linux partition", dos_linux, 8388608 / 2,
         {{0x80, at_2048, 0x83, {42, 0xA1, 0x0A}, 2048, 8386560}}, ""},
        {"one FAT32 partition", dos_fat, 8388608 / 2,
         {{0x80, at_2048, 0x0C, {42, 0xA1, 0x0A}, 2048, 8386560}}, ""},
        {"one partition past cylinder 1023", dos_linux, big / 2,
         {{0x80, at_2048, 0x83, clamped_dos, 2048, big - 2048}}, ""},
        {"the USB stick's pair", usb, 15728640 / 2,
         {{0x80, at_2048, 0x0C, chs(15728640 - 0x100000), 2048, 14678016},
          {0x80, chs(15728640 - 0xFFFFF), 0x0C, chs(15728640), 14680064, 1048568}}, ""},
        {"a large USB disk's pair", usb, big / 2,
         {{0x80, at_2048, 0x0C, clamped, 2048, 1952474544},
          {0x80, clamped, 0x0C, clamped, 1952476592, 1048568}}, ""},
        {"a recording disk", master, big / 2,
         {{0x80, at_2048, 0x83, clamped, 2048, 1952474544},
          {0x00, clamped, 0x82, clamped, 1952476592, 1048568}}, ""},
        {"a recording disk with the backup partition", master_backup, big / 2,
         {{0x80, at_2048, 0x83, clamped, 2048, 1930454448},
          {0x00, clamped, 0x82, clamped, 1930456496, 1048568},
          {0x80, clamped, 0x83, clamped, 1931505072, 22020088}},
         "** Master HDD  Backup Partion Creat **\n"},
        // Sizes that are no multiple of 8 sectors are rounded down inside the disk.
        {"an odd-sized stick", usb, 7340035,
         {{0x80, at_2048, 0x0C, chs(14680070 - 0x100000), 2048, 13629440},
          {0x80, chs(14680070 - 0xFFFFF), 0x0C, chs(14680070), 13631488, 1048568}}, ""},
        {"the largest disk an MBR describes", dos_fat, 0x7FFFFFFF,
         {{0x80, at_2048, 0x0C, clamped_dos, 2048, 0xFFFFFFFE - 2048}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        old_disk("/dev/sdb");
        listed("sdb", c.kib);
        test::CaptureOutput output;
        EXPECT_EQ(c.writer("/dev/sdb"), 1);
        EXPECT_EQ(output.out(), c.out);
        EXPECT_EQ(output.err(), "");
        std::string table;
        for (const Entry& e : c.entries)
            table += entry_bytes(e);
        table.resize(64, '\0');
        EXPECT_EQ(read_bytes("/dev/sdb.data", 446, 64), table);
        EXPECT_EQ(read_bytes("/dev/sdb.data", 510, 2), "\x55\xAA");
        EXPECT_EQ(read_bytes("/dev/sdb.data", 0, 446), boot_code());
        EXPECT_EQ(world::read_file("/dev/sdb.data").size(), 1u << 20);
    }
}

TEST(MbrWriters, HeadsAndSectorsComeFromTheOldTable)
{
    // Entries that end on head 15, sector 32: 16 heads of 32 sectors.
    test::scsi_disk("/dev/sdb", {});
    test::sparse_image("/dev/sdb.data", 1 << 20);
    test::write_mbr("/dev/sdb.data", {{.type = 0x83, .end_head = 15, .end_sector = 32, .start = 32, .sectors = 100}});
    listed("sdb", 1 << 20);   // 2,097,152 sectors: 4096 cylinders of 512
    EXPECT_EQ(h_disk_make_DOS_partition("/dev/sdb", 1), 1);
    // Sector 2048: cylinder 4, head 0, sector 1. The end is clamped at 16 x 32 x 1024 - 1:
    // cylinder 1023, head 15, sector 32.
    const std::string expected =
        entry_bytes({0x80, {0, 1, 4}, 0x83, {15, 0xE0, 0xFF}, 2048, 2097152 - 2048}) + std::string(48, '\0');
    EXPECT_EQ(read_bytes("/dev/sdb.data", 446, 64), expected);
}

TEST(MbrWriters, ALayoutTheDiskCannotHoldWritesNothing)
{
    struct Case {
        const char* what;
        Writer writer;
        std::uint64_t kib;   // 0: not listed
    };
    const Case cases[] = {
        {"a disk of 2048 sectors", dos_linux, 1024},
        {"a disk /proc/partitions does not list", dos_linux, 0},
        {"a stick with no room beside its 512 MiB", usb, (0x100000 + 2048) / 2},
        {"a stick of 8 sectors more than that but rounded away", usb, (0x100000 + 2048 + 6) / 2},
        {"a recording disk smaller than its backup partition", master_backup, 0x1500000 / 2},
        {"a recording disk with no room for data beside swap and backup", master_backup, (0x1500000 + 0x100000 + 2048) / 2},
        {"2^32 sectors", dos_linux, 0x80000000},
        {"a disk of 4 TB", master, 3907018584},
        {"a disk past what /proc/partitions counts in 32 bits", usb, 0x123456789},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        old_disk("/dev/sdb");
        const std::string before = world::read_file("/dev/sdb.data");
        if (c.kib != 0)
            listed("sdb", c.kib);
        else
            listed("sdc", 1 << 20);
        test::CaptureOutput output;
        EXPECT_EQ(c.writer("/dev/sdb"), 0);
        EXPECT_EQ(output.err(), "/dev/sdb: the disk's size does not fit the partition layout\n");
        EXPECT_EQ(world::read_file("/dev/sdb.data"), before);
    }
}

TEST(MbrWriters, ATableTheKernelDoesNotReadAgainIsAFailure)
{
    // A plain file: the table is written, the kernel's re-read is refused.
    test::sparse_image("/dev/sdb", 1 << 20);
    listed("sdb", 8388608 / 2);
    test::CaptureOutput output;
    EXPECT_EQ(h_disk_make_DOS_partition("/dev/sdb", 1), 0);
    EXPECT_EQ(output.err(), "BLKRRPART fail: Inappropriate ioctl for device\n");
    EXPECT_EQ(read_bytes("/dev/sdb", 446, 16), entry_bytes({0x80, at_2048, 0x83, {42, 0xA1, 0x0A}, 2048, 8386560}));
    EXPECT_EQ(read_bytes("/dev/sdb", 510, 2), "\x55\xAA");
}

TEST(MbrWriters, ADeviceThatCannotBeOpenedGivesZero)
{
    listed("sdy", 8388608 / 2);
    test::CaptureOutput output;
    EXPECT_EQ(h_disk_make_DOS_partition("/dev/sdy", 1), 0);
    EXPECT_EQ(h_disk_make_usb_partition("/dev/sdy"), 0);
    EXPECT_EQ(h_disk_make_master_partition("/dev/sdy", 0, 0, 0), 0);
    EXPECT_EQ(output.out(), "h_disk_make_DOS_partition:open64 error\n");
}

TEST(Mbr, ClearingWritesZerosOverTheFirstSector)
{
    old_disk("/dev/sdb");
    const std::string before = world::read_file("/dev/sdb.data");
    EXPECT_EQ(disk_clear_mbr("/dev/sdb"), 1);
    const std::string after = world::read_file("/dev/sdb.data");
    EXPECT_EQ(after.substr(0, 512), std::string(512, '\0'));
    EXPECT_EQ(after.substr(512), before.substr(512));

    test::CaptureOutput output;
    EXPECT_EQ(disk_clear_mbr("/dev/sdz"), 0);
    EXPECT_EQ(output.out(), "open fail /dev/sdz\n");
}

TEST(Mbr, TheSignatureCheckLooksAtByte510Only)
{
    struct Case {
        std::string last_two;   // bytes 510 and 511; empty: a device of 100 bytes
        int result;
        const char* out;
    };
    const Case cases[] = {
        {"\x55\xAA", 1, "mbr check = 55 aa\n"},
        {std::string("\x55\0", 2), 1, "mbr check = 55 0\n"},
        {std::string("\0\xAA", 2), 0, "mbr check = 0 aa\n"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        ::unlink("/dev/sdb");
        if (c.last_two.empty()) {
            world::write_file("/dev/sdb", std::string(100, 'x'));
        } else {
            test::sparse_image("/dev/sdb", 1024);
            test::write_at("/dev/sdb", 510, c.last_two);
        }
        test::CaptureOutput output;
        EXPECT_EQ(disk_check_mbr_signature("/dev/sdb"), c.result);
        EXPECT_EQ(output.out(), c.out);
    }
    EXPECT_EQ(disk_check_mbr_signature("/dev/sdz"), 0);
}

// ---- Device names ------------------------------------------------------------------------------

TEST(DeviceNames, OnlyDeviceNamesReachADiskOrATool)
{
    Recorder recorder;
    for (const char* tool : {"/usr/sbin/fdisk", "/usr/bin/mk_parted", "/usr/sbin/hdparm", "/usr/sbin/mkfs.xfs",
                             "/usr/sbin/mkswap", "/usr/sbin/swapon", "/usr/sbin/swapoff", "/usr/bin/mkfs.ext3"})
        world::install_stub(tool, {"result=1\n"});
    // Files that a configuration image could name.
    world::make_dirs("/root/application");
    world::write_file("/root/application/x", std::string(1024, 'k'));
    world::write_file("/dev/sdb1", std::string(1024, 'p'));
    listed("sdb", 8388608 / 2);
    const char* names[] = {"/root/application/x", "/dev/../root/application/x", "/dev/sdb;reboot", "/dev/SDB",
                           "/dev/sdb -f", "/dev/", "sdb", "/dev/sdb/"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(h_disk_make_DOS_partition(name, 1), 0);
        EXPECT_EQ(h_disk_make_usb_partition(name), 0);
        EXPECT_EQ(h_disk_make_master_partition(name, 0, 0, 1), 0);
        EXPECT_EQ(disk_clear_mbr(name), 0);
        EXPECT_EQ(disk_fdisk_mkdos(name), 0);
        EXPECT_EQ(disk_fdisk_three_fat32(name), 0);
        EXPECT_EQ(disk_mk_parted(name, 1), 0);
        disk_format_ext3(name, 1);
        EXPECT_EQ(disk_format_xfs(name, 1, 1), 0);
        EXPECT_EQ(disk_mkswap(name, 1, 1), 0);
        EXPECT_EQ(disk_swapon(name, 1), 0);
        disk_spin_down(name);
    }
    // A device name with a partition number that is none.
    EXPECT_EQ(disk_mkswap("/dev/sdb", -1, 1), 0);
    EXPECT_TRUE(world::stub_calls().empty());
    EXPECT_EQ(world::read_file("/root/application/x"), std::string(1024, 'k'));
}

// ---- fdisk and the partitioning tool ------------------------------------------------------------

// The table fdisk leaves behind: partition 1 of type c alone, where fdisk's defaults put it.
const test::MbrEntry one_fat32 {.type = 0x0c, .end_head = 254, .end_sector = 63, .start = 63, .sectors = 4000};

// fdisk in the geometry of a disk without one of its own, so that the one it finds in the
// old table's partition ends does not move partition 1.
const std::vector<std::string> busybox_argv = {"/usr/sbin/fdisk", "-u", "-H", "255", "-S", "63", "/dev/sdb"};
const std::vector<std::string> util_linux_argv = {"/usr/sbin/fdisk", "--compatibility=dos", "--units=sectors",
                                                   "-H", "255", "-S", "63", "/dev/sdb"};

// However many partitions the stick lists, fdisk starts from a new empty table: the answers
// are the same, only the printed count differs.
TEST(Fdisk, OneFat32PartitionOnANewTable)
{
    world::install_stub("/usr/sbin/fdisk");
    test::kernel_file("/proc/scsi/scsi", test::proc_scsi({{.host = 0, .device = "sda"},
                                                         {.host = 1, .device = "sdb", .vendor = "SanDisk", .model = "Cruzer Blade"},
                                                         {.host = 2, .device = "sdc", .vendor = "Kingston", .model = "DataTraveler"}}));
    struct Case {
        const char* what;
        const char* device;
        std::vector<test::PartitionLine> partitions;
        const char* out;
    };
    const Case cases[] = {
        {"three partitions", "/dev/sdb", {{8, 16, 7823360, "sdb"}, {8, 17, 1000, "sdb1"}, {8, 18, 1000, "sdb2"}, {8, 19, 1000, "sdb3"}},
         "/dev/sdb, num_partitions = 3\n"},
        {"partitions 1 and 5 of another stick", "/dev/sdc",
         {{8, 16, 7823360, "sdb"}, {8, 17, 1000, "sdb1"}, {8, 32, 7823360, "sdc"}, {8, 33, 1000, "sdc1"}, {8, 37, 1000, "sdc5"}},
         "/dev/sdc, num_partitions = 2\n"},
        {"one partition", "/dev/sdb", {{8, 16, 7823360, "sdb"}, {8, 17, 1000, "sdb1"}}, "/dev/sdb, num_partitions = 1\n"},
        {"no partition", "/dev/sdb", {{8, 16, 7823360, "sdb"}}, "/dev/sdb, num_partitions = 0\n"},
        {"a disk the SCSI list lacks", "/dev/sdd", {{8, 16, 7823360, "sdb"}, {8, 17, 1000, "sdb1"}, {8, 48, 1000, "sdd"}},
         "/dev/sdd, num_partitions = 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::kernel_file("/proc/partitions", test::proc_partitions(c.partitions));
        test::sparse_image(c.device, 7823360ull * 1024);
        test::write_mbr(c.device, {one_fat32});
        world::clear_stub_calls();
        test::CaptureOutput output;
        EXPECT_EQ(disk_fdisk_mkdos(c.device), 1);
        EXPECT_EQ(output.out(), c.out);
        const std::vector<world::StubCall> calls = world::stub_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/sbin/fdisk", "--version"}));
        std::vector<std::string> argv = busybox_argv;
        argv.back() = c.device;
        EXPECT_EQ(calls[1].argv, argv);
        EXPECT_EQ(calls[1].input, "o\nn\np\n1\n\n\nt\nc\nw\n");
    }
    // No answer file is left where the program runs.
    struct stat st {};
    EXPECT_NE(::stat("/_mkdos_cmd", &st), 0);
}

// fdisk's exit status says nothing of the table it left: the table is read back, and only
// the one asked for is success.
TEST(Fdisk, TheTableLeftIsReadBack)
{
    listed("sdb", 7823360);
    struct Case {
        const char* what;
        std::string version;                   // fdisk's answer to --version
        std::vector<test::MbrEntry> table;     // what /dev/sdb holds after it
        bool signature;
        int result;
        std::string err;
    };
    const std::string asked = "asked for 1: type 0c, 2: empty, 3: empty, 4: empty\n";
    const Case cases[] = {
        {"util-linux's fdisk", "fdisk from util-linux 2.38.1\n", {one_fat32}, true, 1, ""},
        {"a partition left over", "", {one_fat32, {.type = 0x83, .start = 8192, .sectors = 100}}, true, 0,
         "fdisk /dev/sdb: the table holds 1: 63+4000 type 0c, 2: 8192+100 type 83, 3: empty, 4: empty; " + asked},
        // What util-linux made of the trailing blank in "c ".
        {"partition 1 of type 0", "", {{.type = 0x00, .start = 2048, .sectors = 4000}}, true, 0,
         "fdisk /dev/sdb: the table holds 1: 2048+4000 type 00, 2: empty, 3: empty, 4: empty; " + asked},
        {"no table written", "", {}, false, 0, "fdisk /dev/sdb: no partition table after fdisk; " + asked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world::install_stub("/usr/sbin/fdisk", {c.version});
        world::clear_stub_calls();
        ::unlink("/dev/sdb");
        test::sparse_image("/dev/sdb", 7823360ull * 1024);
        test::write_mbr("/dev/sdb", c.table, c.signature);
        test::CaptureOutput output;
        EXPECT_EQ(disk_fdisk_mkdos("/dev/sdb"), c.result);
        EXPECT_EQ(output.err(), c.err);
        const std::vector<world::StubCall> calls = world::stub_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].argv, c.version.empty() ? busybox_argv : util_linux_argv);
    }
    // A stick whose first sector cannot be read after fdisk.
    world::install_stub("/usr/sbin/fdisk");
    const std::string board = world::read_file(emul::board_settings_path);
    world::write_file(emul::board_settings_path,
                      board + (board.empty() || board.back() == '\n' ? "" : "\n") + "read_fails = /dev/sdb 0\n");
    const test::ChildResult read_fails = test::run_child([] { return disk_fdisk_mkdos("/dev/sdb"); });
    world::write_file(emul::board_settings_path, board);
    EXPECT_EQ(read_fails.status, 0);
    EXPECT_EQ(read_fails.err, "fdisk /dev/sdb: the table cannot be read back: Input/output error\n");
    // A device that is not there: fdisk is not started.
    ::unlink("/dev/sdb");
    world::clear_stub_calls();
    test::CaptureOutput output;
    EXPECT_EQ(disk_fdisk_mkdos("/dev/sdb"), 0);
    EXPECT_EQ(output.err(), "/dev/sdb: No such file or directory\n");
    EXPECT_TRUE(world::stub_calls().empty());
}

TEST(Fdisk, ADiskWithoutFdiskIsNotReportedDone)
{
    // The table is already the one asked for: only fdisk's run can make it success.
    test::sparse_image("/dev/sdb", 7823360ull * 1024);
    test::write_mbr("/dev/sdb", {one_fat32});
    ::unlink("/usr/sbin/fdisk");
    ::unlink("/usr/bin/fdisk");
    ::unlink("/sbin/fdisk");
    EXPECT_EQ(disk_fdisk_mkdos("/dev/sdb"), 0);
}

TEST(MkParted, TheDigitAfterResultIsTheAnswer)
{
    struct Case {
        const char* what;
        std::string output;
        int result;
        const char* check;   // the line printed after the run, if any
    };
    const Case cases[] = {
        {"result=1", "partitioning /dev/sda\nresult=1\n", 1, "mk_parted check res=1\n"},
        {"the first of two", "result=3 result=1", 3, "mk_parted check res=3\n"},
        {"no result", "failed\n", 0, ""},
        {"result= at the very end", "result=", 0, ""},
        {"past the first 1024 bytes", std::string(1020, '.') + "result=2", 0, ""},
        {"a byte that is no digit", "result=x", 'x' - '0', "mk_parted check res=72\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world::install_stub("/usr/bin/mk_parted", {c.output});
        world::clear_stub_calls();
        test::CaptureOutput output;
        EXPECT_EQ(disk_mk_parted("/dev/sda", 1), c.result);
        EXPECT_EQ(output.out(), std::string("device=/dev/sda, master=1\n") + c.check);
        const std::vector<world::StubCall> calls = world::stub_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/mk_parted", "/dev/sda", "1"}));
        // The log stays.
        EXPECT_EQ(world::read_file("/tmp/mk_parted_log"), c.output);
    }
}

TEST(MkParted, ALinkInTheLogsPlaceIsNotFollowed)
{
    world::install_stub("/usr/bin/mk_parted", {"result=1\n"});
    world::clear_stub_calls();
    world::write_file("/root/keep", "kept");
    ::unlink("/tmp/mk_parted_log");
    ASSERT_EQ(::symlink("/root/keep", "/tmp/mk_parted_log"), 0);
    EXPECT_EQ(disk_mk_parted("/dev/sda", 0), 0);
    EXPECT_EQ(world::read_file("/root/keep"), "kept");
    EXPECT_TRUE(world::stub_calls().empty());
}

// ---- Formats -----------------------------------------------------------------------------------

// A mkfs.ext3 that notes its arguments and what /etc/mtab is while it runs.
void observing_mkfs_ext3()
{
    // In place of the world's link to the real one, which is left alone.
    ::unlink("/usr/bin/mkfs.ext3");
    world::write_file("/usr/bin/mkfs.ext3",
                      "#!/usr/bin/dash\n"
                      "{ printf '%s|' \"$0\" \"$@\"; echo;"
                      "  if [ -L /etc/mtab ]; then echo link; fi;"
                      "  cat /etc/mtab 2>/dev/null || echo none; } >/tmp/seen\n"
                      "echo mke2fs output\n",
                      0755);
}

TEST(FormatExt3, AnMtabIsMadeOnlyWhereThereIsNone)
{
    observing_mkfs_ext3();
    const std::string args = "/bin/mkfs.ext3|/dev/sdb1|-O|sparse_super,large_file|-m|0|-T|largefile4|\n";
    struct Case {
        const char* what;
        std::function<void()> before;
        const char* during;   // after the arguments
        std::function<void()> check_after;
    };
    const Case cases[] = {
        {"none", [] { ::unlink("/etc/mtab"); }, "/dev/sdb1 /mnt/ext ext3 rw\n",
         [] {
             struct stat st {};
             EXPECT_NE(::lstat("/etc/mtab", &st), 0);
         }},
        {"a link to the kernel's table", [] { ::unlink("/etc/mtab"); ASSERT_EQ(::symlink("../proc/self/mounts", "/etc/mtab"), 0); },
         nullptr,
         [] {
             char target[64] = {};
             ASSERT_GT(::readlink("/etc/mtab", target, sizeof target - 1), 0);
             EXPECT_STREQ(target, "../proc/self/mounts");
         }},
        {"a file of its own", [] { ::unlink("/etc/mtab"); world::write_file("/etc/mtab", "rootfs / rootfs rw 0 0\n"); },
         "rootfs / rootfs rw 0 0\n", [] { EXPECT_EQ(world::read_file("/etc/mtab"), "rootfs / rootfs rw 0 0\n"); }},
    };
    world::write_file("/dev/sdb1", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        disk_format_ext3("/dev/sdb", 1);
        const std::string seen = world::read_file("/tmp/seen");
        ASSERT_EQ(seen.substr(0, args.size()), args);
        if (c.during)
            EXPECT_EQ(seen.substr(args.size()), c.during);
        else
            EXPECT_EQ(seen.substr(args.size(), 5), "link\n");
        c.check_after();
        EXPECT_EQ(world::read_file("/tmp/mkfs_log"), "mke2fs output\n");
    }
}

TEST(FormatExt3, ALinkInTheLogsPlaceIsNotFollowed)
{
    observing_mkfs_ext3();
    world::write_file("/root/keep", "kept");
    ::unlink("/tmp/mkfs_log");
    ASSERT_EQ(::symlink("/root/keep", "/tmp/mkfs_log"), 0);
    disk_format_ext3("/dev/sdb", 1);
    EXPECT_EQ(world::read_file("/root/keep"), "kept");
    // The format ran all the same.
    EXPECT_EQ(world::read_file("/tmp/seen").substr(0, 15), "/bin/mkfs.ext3|");
}

int wait_exit(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FormatXfs, TheChildFormatsTheBackupPartitionFirst)
{
    struct Case {
        const char* what;
        int backup;
        int status;   // of mkfs.xfs
        std::vector<std::string> partitions;
        int exit;
        const char* out;
    };
    const Case cases[] = {
        {"the partition", 0, 0, {"/dev/sdb1"}, 0, "/dev/sdb1 format start\n/dev/sdb1 format end\n"},
        {"with the backup partition", 1, 0, {"/dev/sdb3", "/dev/sdb1"}, 0,
         "Backup partition format start\nBackup partition format end\n/dev/sdb1 format start\n/dev/sdb1 format end\n"},
        {"a format that fails", 0, 1, {"/dev/sdb1"}, 255, "/dev/sdb1 format start\n/dev/sdb1 format end\n"},
    };
    world::write_file("/dev/sdb1", "");
    ::unlink("/tmp/mkfs_log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world::install_stub("/usr/sbin/mkfs.xfs", {"meta-data=" + std::to_string(c.backup) + "\n", c.status});
        world::clear_stub_calls();
        world::write_file("/tmp/backup_log", "old");
        test::CaptureOutput output;
        const int pid = disk_format_xfs("/dev/sdb", 1, c.backup);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_exit(pid), c.exit);
        EXPECT_EQ(output.out(), c.out);
        const std::vector<world::StubCall> calls = world::stub_calls();
        ASSERT_EQ(calls.size(), c.partitions.size());
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].argv, (std::vector<std::string>{"/sbin/mkfs.xfs", "-b", "size=4096", "-f", c.partitions[i]}));
        EXPECT_EQ(world::read_file("/tmp/mkfs_log"), "meta-data=" + std::to_string(c.backup) + "\n");
        struct stat st {};
        EXPECT_NE(::stat("/tmp/backup_log", &st), 0);
    }
    test::CaptureOutput output;
    EXPECT_EQ(disk_format_xfs("/dev/sdb", 2, 0), 0);
    EXPECT_EQ(output.out(), "open64 error : [/dev/sdb2]\n");
}

// ---- Swap --------------------------------------------------------------------------------------

const char* swaps_header = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";

TEST(Swap, ProcSwapsTellsWhetherADiskSwaps)
{
    Recorder recorder;
    recorder.disk_device(0, "/dev/sda");
    recorder.disk_device(1, "/dev/sdb");
    struct Case {
        const char* what;
        std::string swaps;   // "missing": a file that cannot be opened
        int any;
        const char* any_out;
        int port0, port1, port2;
        const char* check_out;   // of ports 0, 1, 2 in turn
    };
    const Case cases[] = {
        {"the first disk's swap", std::string(swaps_header) + "/dev/sda2                               partition\t524284\t\t0\t\t-2\n",
         1, "is_already_swaped:res=1\n", 1, 0, 0, "is_already_swaped_check:res=1\nis_already_swaped_check:res=0\n"},
        {"only the header", swaps_header, 0, "is_already_swaped:res=0\n", 0, 0, 0,
         "is_already_swaped_check:res=0\nis_already_swaped_check:res=0\n"},
        {"a swap file", std::string(swaps_header) + "/hdda/swapfile file 1024 0 -2\n", 0, "is_already_swaped:res=0\n", 0, 0,
         0, "is_already_swaped_check:res=0\nis_already_swaped_check:res=0\n"},
        // Too short to name anything, whatever the port.
        {"two bytes", "/d", 0, "is_already_swaped:res=0\n", 0, 0, 0,
         "is_already_swaped_check:res=0\nis_already_swaped_check:res=0\nis_already_swaped_check:res=0\n"
         "is_already_swaped_check:res=0\n"},
        {"missing", "missing", 0, "", 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fixture = world::kernel_files_dir + std::string("/proc/swaps");
        ::unlink(fixture.c_str());
        if (c.swaps == "missing") {
            world::make_dirs(world::kernel_files_dir + std::string("/proc"));
            ASSERT_EQ(::symlink("/nowhere", fixture.c_str()), 0);
        } else {
            test::kernel_file("/proc/swaps", c.swaps);
        }
        {
            test::CaptureOutput output;
            EXPECT_EQ(is_already_swaped(), c.any);
            EXPECT_EQ(output.out(), c.any_out);
        }
        test::CaptureOutput output;
        EXPECT_EQ(is_already_swaped_check(0), c.port0);
        EXPECT_EQ(is_already_swaped_check(1), c.port1);
        EXPECT_EQ(is_already_swaped_check(2), c.port2);   // an empty entry
        EXPECT_EQ(is_already_swaped_check(9), 0);
        EXPECT_EQ(output.out(), c.check_out);
    }
}

TEST(Swap, EachModeRunsItsTools)
{
    for (const char* tool : {"/usr/sbin/mkswap", "/usr/sbin/swapon", "/usr/sbin/swapoff"})
        world::install_stub(tool);
    world::write_file("/dev/sda2", "");
    using Argv = std::vector<std::string>;
    struct Case {
        int mode;
        std::vector<Argv> calls;
        const char* out;
    };
    const Case cases[] = {
        {0, {{"/sbin/swapoff", "/dev/sda2"}}, "disk_mkswap:/sbin/swapoff /dev/sda2\n"},
        {1, {{"/sbin/mkswap", "/dev/sda2"}, {"/sbin/swapon", "/dev/sda2"}}, ""},
        {2, {}, ""},
        {-1, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        world::clear_stub_calls();
        test::CaptureOutput output;
        EXPECT_EQ(disk_mkswap("/dev/sda", 2, c.mode), 1);
        EXPECT_EQ(output.out(), c.out);
        std::vector<Argv> calls;
        for (const world::StubCall& call : world::stub_calls())
            calls.push_back(call.argv);
        EXPECT_EQ(calls, c.calls);
    }
    world::clear_stub_calls();
    const int pid = disk_swapon("/dev/sda", 2);
    EXPECT_GT(pid, 0);
    ASSERT_EQ(world::stub_calls().size(), 1u);
    EXPECT_EQ(world::stub_calls()[0].argv, (Argv{"/sbin/swapon", "/dev/sda2"}));

    world::clear_stub_calls();
    test::CaptureOutput output;
    EXPECT_EQ(disk_mkswap("/dev/sda", 3, 1), 0);
    EXPECT_EQ(disk_swapon("/dev/sda", 3), 0);
    EXPECT_EQ(output.out(), "disk_mkswap open fail[/dev/sda3], errno=2\ndisk_mkswap open fail[/dev/sda3], errno=2\n");
    EXPECT_TRUE(world::stub_calls().empty());
}

TEST(Swap, AllSwapIsTurnedOffEntryByEntry)
{
    world::install_stub("/usr/sbin/swapoff");
    world::write_file("/dev/sda2", "");
    world::write_file("/dev/sdb5", "");
    test::kernel_file("/proc/swaps", std::string(swaps_header) +
                                         "/dev/sda2                               partition\t524284\t\t0\t\t-2\n"
                                         "/dev/loop0                              partition\t1024\t\t0\t\t-3\n"
                                         "/hdda/swapfile                          file\t\t1024\t\t0\t\t-4\n"
                                         "/dev/sdb5                               partition\t1024\t\t0\t\t-5\n");
    test::CaptureOutput output;
    disk_swapoff_all();
    EXPECT_EQ(output.out(), "disk swap off device = sda, part num = 2, /dev/sda\n"
                            "disk_mkswap:/sbin/swapoff /dev/sda2\n"
                            "disk swap off device = sdb, part num = 5, /dev/sdb\n"
                            "disk_mkswap:/sbin/swapoff /dev/sdb5\n");
    const std::vector<world::StubCall> calls = world::stub_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/sbin/swapoff", "/dev/sda2"}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/sbin/swapoff", "/dev/sdb5"}));

    test::kernel_file("/proc/swaps", "");
    test::CaptureOutput none;
    disk_swapoff_all();
    EXPECT_EQ(none.out(), "NONE SWAPON\n");
}

// ---- Power -------------------------------------------------------------------------------------

TEST(Shutdown, DisksOfTheBoardsPortsAreUnmountedAndSpunDown)
{
    const char* devices[] = {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde"};
    const char* dirs[] = {"/hdda", "/hddb", "/hddc", "/hddd", "/hdde"};
    struct Case {
        std::uint8_t ports;
        int unmounted;   // of the five mounted disks
        int spun_down;
    };
    const Case cases[] = {{0, 0, 0}, {2, 2, 2}, {5, 5, 5}, {7, 5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ports));
        // In a world of its own: the mounts go with it.
        EXPECT_EQ(0, world::run({}, [&] {
                      Recorder recorder;
                      recorder.ports(c.ports);
                      recorder.set_mask(0x266);
                      for (int port = 0; port < 5; ++port) {
                          recorder.disk_device(port, devices[port]);
                          world::mount_tmpfs(dirs[port]);
                      }
                      world::mount_tmpfs("/backup");
                      world::install_stub("/usr/sbin/hdparm");
                      world::install_stub("/usr/sbin/swapoff");
                      world::write_file("/dev/sda2", "");
                      test::kernel_file("/proc/swaps", std::string(swaps_header) + "/dev/sda2 partition 1024 0 -2\n");

                      test::CaptureOutput output;
                      disk_shutdown_all();
                      std::string expected = "disk swap off device = sda, part num = 2, /dev/sda\n"
                                             "disk_mkswap:/sbin/swapoff /dev/sda2\n";
                      for (int port = 0; port < c.unmounted; ++port)
                          expected += std::string("umount device = ") + dirs[port] + "\n";
                      for (int port = 0; port < c.spun_down; ++port)
                          expected += std::string("device speel cmd = /sbin/hdparm -Y ") + devices[port] + "\n";
                      EXPECT_EQ(output.out(), expected);
                      EXPECT_EQ(disk_is_mount_point("/backup"), 0);
                      for (int port = 0; port < 5; ++port)
                          EXPECT_EQ(disk_is_mount_point(dirs[port]), port < c.unmounted ? 0 : 1) << dirs[port];
                      std::vector<std::vector<std::string>> calls;
                      for (const world::StubCall& call : world::stub_calls())
                          calls.push_back(call.argv);
                      std::vector<std::vector<std::string>> expected_calls {{"/sbin/swapoff", "/dev/sda2"}};
                      for (int port = 0; port < c.spun_down; ++port)
                          expected_calls.push_back({"/sbin/hdparm", "-Y", devices[port]});
                      EXPECT_EQ(calls, expected_calls);
                      // The mounted bits stay as they were.
                      EXPECT_EQ(recorder.mask(), 0x266u);
                      return testing::Test::HasFailure() ? 1 : 0;
                  }));
    }
}

TEST(Shutdown, AnEmptyDiskTextIsNotSpunDown)
{
    world::install_stub("/usr/sbin/hdparm");
    world::clear_stub_calls();
    disk_spin_down("");
    EXPECT_TRUE(world::stub_calls().empty());
    test::CaptureOutput output;
    disk_spin_down("/dev/sdb");
    EXPECT_EQ(output.out(), "device speel cmd = /sbin/hdparm -Y /dev/sdb\n");
    ASSERT_EQ(world::stub_calls().size(), 1u);
    EXPECT_EQ(world::stub_calls()[0].argv, (std::vector<std::string>{"/sbin/hdparm", "-Y", "/dev/sdb"}));
}

}  // namespace
}  // namespace dvr
