// What the library tells of a disk from its names, its first sectors and /proc/ide. Disks here
// are plain files or emulated SCSI disks at the recorder's device paths (the real tools and
// loop devices are in disk_loop_test.cpp).
#include "storage/disk.h"

#include "platform/device.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace dvr {
namespace {

// The first sectors of a device: `size` zero bytes with `bytes` at `offset`.
void device_bytes(const std::string& path, std::size_t size, std::size_t offset, const std::string& bytes)
{
    std::string content(size, '\0');
    // replace overwrites in place only while offset plus the length of bytes stays within size,
    // and every case here does: FAT16 at 54 in a 60-byte device ends at byte 59.
    content.replace(offset, bytes.size(), bytes);
    world::write_file(path, content);
}

// The index counts from 1 by the drive letter (a is 1, c is 3, e is 5, h is 8); 0 answers every
// other name, whether the letter is past the range (hdf, sdi), the name is a partition, the name
// lacks /dev/, or it is empty.
TEST(DiskNames, TheRecordersDiskNamesHaveIndexes)
{
    struct Case {
        const char* device;
        int ide;
        int scsi;
    };
    const Case cases[] = {
        {"/dev/hda", 1, 0}, {"/dev/hdc", 3, 0}, {"/dev/hde", 5, 0}, {"/dev/hdf", 0, 0},
        {"/dev/hda1", 0, 0},   // a partition is no disk
        {"/dev/sda", 0, 1}, {"/dev/sdh", 0, 8}, {"/dev/sdi", 0, 0}, {"/dev/sdb1", 0, 0},
        {"hda", 0, 0}, {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(disk_ide_index(c.device), c.ide) << c.device;
        EXPECT_EQ(disk_scsi_index(c.device), c.scsi) << c.device;
    }
}

// The two low bytes trade places and the result reads as a signed 16-bit value: 0x00FF becomes
// 0xFF00, which is -256, and 0x0080 becomes 0x8000, which is -32768; the upper half of a 32-bit
// value is dropped.
TEST(DiskNames, SwappedBytesReadAsASigned16BitNumber)
{
    struct Case {
        std::uint32_t value;
        int swapped;
    };
    const Case cases[] = {
        {0x1234, 0x3412}, {0x00FF, -256}, {0x0080, -32768}, {0x8000, 0x0080},
        {0xABCD1234, 0x3412},   // only the two low bytes
        {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(disk_swap_u16(c.value), c.swapped) << std::hex << c.value;
}

TEST(IdeDisk, ModelAndCapacityComeFromProcIde)
{
    test::ide_disk("hda", "disk", "WDC WD800BB-00JHA0", 156301488);
    test::ide_disk("hdc", "cdrom", "", 0);
    // Eighty characters are more than the model buffer keeps; the hdb branch below expects the
    // text cut to 63.
    world::bind_proc_fixture("/proc/ide/ide0/hdb/model", std::string(80, 'M') + "\n");
    // Both the carriage return and the newline come back as blanks, giving the expected "CRLF  ".
    world::bind_proc_fixture("/proc/ide/ide1/hdd/model", "CRLF\r\n");
    // A number too large for 64 bits reads as UINT64_MAX, the value the hdb row expects.
    world::bind_proc_fixture("/proc/ide/ide0/hdb/capacity", "99999999999999999999999\n");
    // Text without digits reads as capacity 0.
    world::bind_proc_fixture("/proc/ide/ide1/hdd/capacity", "garbage\n");

    struct Case {
        const char* device;
        const char* model;   // nullptr: none
        std::uint64_t capacity;
    };
    const Case cases[] = {
        {"/dev/hda", "WDC WD800BB-00JHA0 ", 156301488},
        {"/dev/hdc", " ", 0},                          // the line end alone
        {"/dev/hdb", nullptr, UINT64_MAX},             // filled below
        {"/dev/hdd", "CRLF  ", 0},
        {"/dev/hde", nullptr, 0},                      // no /proc/ide directory
        {"/dev/hda1", nullptr, 0},
        {"/dev/sda", nullptr, 0},
    };
    const std::string long_model(63, 'M');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const char* model = disk_ide_model(c.device);
        if (std::string(c.device) == "/dev/hdb") {
            // At most 63 characters: the text keeps its terminator.
            ASSERT_NE(model, nullptr);
            EXPECT_EQ(model, long_model);
        } else if (c.model) {
            ASSERT_NE(model, nullptr);
            EXPECT_STREQ(model, c.model);
        } else {
            // A missing /proc/ide directory, a partition name and a SCSI name all give a null
            // pointer and capacity 0.
            EXPECT_EQ(model, nullptr);
        }
        EXPECT_EQ(disk_ide_capacity(c.device), c.capacity);
    }
    // An empty model file.
    world::bind_proc_fixture("/proc/ide/ide0/hda/model", "");
    EXPECT_STREQ(disk_ide_model("/dev/hda"), "???");
}

TEST(PartitionTypes, TheTableHas92TypesAndAnEmptyRow)
{
    std::set<std::uint32_t> ids;
    int rows = 0;
    // The walk stops at the first row without a name, so the terminating row at index 92 ends it
    // and is not counted.
    for (const disk_partition_type* row = disk_partition_type_table; row->name; ++row, ++rows)
        ids.insert(row->id);
    EXPECT_EQ(rows, 92);
    EXPECT_EQ(ids.size(), 92u);   // no id twice
    EXPECT_EQ(disk_partition_type_table[92].id, 0u);
    EXPECT_EQ(disk_partition_type_table[92].name, nullptr);
}

TEST(PartitionTypes, AnEntrysTypeIsLookedUpInTheTable)
{
    struct Case {
        std::uint8_t type;
        int id;
        const char* name;
    };
    const Case cases[] = {
        {0x00, 0, "Empty"},
        {0x83, 0x83, "Linux"},
        {0x0c, 0x0c, "Win95 FAT32 (LBA)"},
        {0x0f, 0x0f, "Win95 Ext'd (LBA)"},
        {0xc1, 0xc1, "DRDOS/sec (FAT-12"},   // without its closing parenthesis
        {0xef, 0xef, "EFI (FAT-12/16/32"},
        {0xf4, 0xf4, "SpeedStor"},
        {0xf2, 0xf2, "DOS secondary"},
        {0xff, 0xff, "BBT"},
        {0x13, -1, "UNKNOWN"},
        {0xfc, -1, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entries 1 and 4 carry the type under test, entry 2 is swap-typed 0x82 and entry 3 stays
        // empty, so each call below reads its own slot.
        test::write_mbr("/dev/sdb", {{.type = c.type}, {.type = 0x82}, {}, {.type = c.type}});
        EXPECT_EQ(disk_partition_type_id("/dev/sdb", 1), c.id);
        EXPECT_EQ(disk_partition_type_id("/dev/sdb", 4), c.id);
        EXPECT_EQ(disk_partition_type_id("/dev/sdb", 2), 0x82);
        EXPECT_EQ(disk_partition_type_id("/dev/sdb", 3), 0);
        // The name takes no entry number; it follows entry 1 only.
        EXPECT_STREQ(disk_partition_type_name("/dev/sdb"), c.name);
    }
    // No entry 0 or 5; no device.
    EXPECT_EQ(disk_partition_type_id("/dev/sdb", 0), -1);
    EXPECT_EQ(disk_partition_type_id("/dev/sdb", 5), -1);
    // A device that cannot be opened answers -1, the same as an unknown type.
    EXPECT_EQ(disk_partition_type_id("/dev/sdz", 1), -1);
    EXPECT_STREQ(disk_partition_type_name("/dev/sdz"), "UNKNOWN");
    // A device shorter than its MBR: the bytes it lacks read as zero, an empty entry.
    world::write_file("/dev/sdc", std::string(100, 'x'));
    EXPECT_EQ(disk_partition_type_id("/dev/sdc", 1), 0);
    EXPECT_STREQ(disk_partition_type_name("/dev/sdc"), "Empty");
}

TEST(PartitionTypes, OnlyIdeDisksHaveCachedEntries)
{
    test::write_mbr("/dev/sdb", {{.type = 0x83}});
    // A SCSI disk is refused even with a valid MBR, and its cached entry stays 0.
    EXPECT_EQ(disk_read_partition_table("/dev/sdb"), 0);
    EXPECT_EQ(disk_partition_sys_id("/dev/sdb", 1), 0);
    // hda is an IDE name, but no device exists at it, so the read fails with 0.
    EXPECT_EQ(disk_read_partition_table("/dev/hda"), 0);   // not there
    test::write_mbr("/dev/hde", {{.type = 0x83}, {}, {}, {.type = 0x07}});
    EXPECT_EQ(disk_read_partition_table("/dev/hde"), 1);
    EXPECT_EQ(disk_partition_sys_id("/dev/hde", 4), 0x07);
    // Entry numbers outside 1 to 4 answer 0 here, not the -1 of disk_partition_type_id.
    EXPECT_EQ(disk_partition_sys_id("/dev/hde", 0), 0);
    EXPECT_EQ(disk_partition_sys_id("/dev/hde", 5), 0);
}

TEST(BootSector, AFatLabelIsFoundWhereFatPutsIt)
{
    struct Case {
        const char* what;
        std::size_t offset;
        std::string bytes;
        std::size_t size;
        int fat;
    };
    // A label beginning "FAT1" at byte 54 (four characters suffice) or "FAT32" at byte 82 counts;
    // "FAT2" at 54 and "FAT16" at 82 match neither place.
    const Case cases[] = {
        {"FAT16 at 54", 54, "FAT16   ", 2048, 1},
        {"FAT12 at 54", 54, "FAT12   ", 2048, 1},
        {"only four characters count", 54, "FAT1", 2048, 1},
        {"FAT32 at 82", 82, "FAT32   ", 2048, 1},
        {"FAT2 at 54", 54, "FAT2", 2048, 0},
        {"FAT16 at 82", 82, "FAT16", 2048, 0},
        // An F at 54 decides alone: a FAT32 label is not looked for then.
        {"an F at 54 without the label", 54, "F" + std::string(27, ' ') + "FAT32", 2048, 0},
        {"nothing", 0, "", 2048, 0},
        {"a device of 60 bytes", 54, "FAT16", 60, 1},
        {"a device of 84 bytes cut inside the label", 82, "FA", 84, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites the whole file, so no bytes from the case before remain.
        device_bytes("/dev/sdb1", c.size, c.offset, c.bytes);
        EXPECT_EQ(disk_check_fat_boot_sector("/dev/sdb1"), c.fat);
    }
    // A device that cannot be opened counts as not FAT.
    EXPECT_EQ(disk_check_fat_boot_sector("/dev/sdz1"), 0);
}

TEST(BootSector, TheProbeReadsTheSuperblocksMagic)
{
    struct Case {
        const char* what;
        std::string at_0;
        std::string at_1080;   // the ext2 magic's place, then the words up to the features at 1116
        std::size_t size;
        int probe;
    };
    // ext builds the 40 bytes that start at 1080: the two magic bytes first, then the
    // compatible-feature byte at index 36, which lands on byte 1116.
    auto ext = [](const char* magic, char compat) {
        std::string s(40, '\0');
        s.replace(0, 2, magic, 2);
        s[36] = compat;   // byte 1116
        return s;
    };
    // Results are 1 for ext2, 2 for ext3 (feature bit 0x04, the journal, set), 3 for xfs and 0 for
    // nothing known; 0x38 lacks bit 0x04, so it stays ext2. Two bytes of 0xFF at 1080 also count
    // as xfs, as on an xfs of 512-byte sectors.
    const Case cases[] = {
        {"ext2", "", ext("\x53\xEF", 0), 2048, 1},
        {"ext3: a journal", "", ext("\x53\xEF", 0x04), 2048, 2},
        {"other features without a journal", "", ext("\x53\xEF", 0x38), 2048, 1},
        {"the magic the other way round", "", ext("\xEF\x53", 0x04), 2048, 2},
        {"xfs of 512-byte sectors", "XFSB", "\xFF\xFF", 2048, 3},
        {"xfs of 4 KiB sectors", "XFSB", "", 2048, 3},
        {"all ones", "", "\xFF\xFF", 2048, 3},
        {"XFS in other letters", "xfsb", "", 2048, 0},
        {"zeros", "", "", 2048, 0},
        {"a device of 1 KiB", "", "", 1024, 0},
        {"a device cut inside the magic", "", "\x53", 1081, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string content(c.size, '\0');
        content.replace(0, c.at_0.size(), c.at_0);
        // Only the part of at_1080 that fits is written, so a 1081-byte device ends inside the
        // magic after one byte, and a device of 1080 bytes or less gets nothing there.
        if (c.size > 1080)
            content.replace(1080, std::min(c.at_1080.size(), c.size - 1080), c.at_1080.substr(0, c.size - 1080));
        world::write_file("/dev/sdb1", content);
        EXPECT_EQ(disk_probe_fs_type("/dev/sdb1"), c.probe);
    }
    test::CaptureOutput output;
    // An open failure answers 0 and prints the error to standard error.
    EXPECT_EQ(disk_probe_fs_type("/dev/sdz1"), 0);
    EXPECT_EQ(output.err(), "open fail: No such file or directory\n");
}

TEST(BootSector, TheMbrDumpShowsEachByteThatIsNotZero)
{
    // Entry 1 lies at 446, so its type lands at 450, the end head 254 (fe) at 451 and the end
    // sector at 452; the start 2048, little-endian 0x800, puts 0x08 at 455 and a zero, which is
    // not shown, at 454.
    test::write_mbr("/dev/sdb", {{.type = 0x83, .end_head = 254, .end_sector = 0xFF, .start = 2048}});
    {
        test::CaptureOutput output;
        EXPECT_EQ(disk_dump_mbr("/dev/sdb"), 1);
        EXPECT_EQ(output.out(), "open device name = /dev/sdb\n"
                                "[450] 83\n[451] fe\n[452] ff\n[455] 8\n[510] 55\n[511] aa\n");
    }
    test::CaptureOutput output;
    // The device name is printed before the open, so it appears even when opening fails; the
    // result is then 0.
    EXPECT_EQ(disk_dump_mbr("/dev/sdz"), 0);
    EXPECT_EQ(output.out(), "open device name = /dev/sdz\n");
    EXPECT_EQ(output.err(), "device open fail: No such file or directory\n");
}

TEST(Geometry, ADiskThatTellsNoSizeHasNoCylinders)
{
    // An emulated SCSI disk answers neither the sector size nor the size.
    test::scsi_disk("/dev/sdb", {});
    test::write_mbr("/dev/sdb.data", {{.type = 0x83, .end_head = 15, .end_sector = 32}});
    platform::UniqueDevice fd(platform::dev_open("/dev/sdb", O_RDONLY));
    ASSERT_TRUE(fd);
    int heads = -1, sectors = -1, cylinders = -1;
    // Heads and sectors come from the MBR entry (end head 15 plus one, end sector 32); with no
    // size to divide, the cylinders and the return value are both 0.
    EXPECT_EQ(disk_get_geometry(fd.get(), &heads, &sectors, &cylinders), 0);
    EXPECT_EQ(heads, 16);
    EXPECT_EQ(sectors, 32);
    EXPECT_EQ(cylinders, 0);
}

TEST(Serial, TheSerialNumberIsTheRestOfHdparmsSerialLines)
{
    const std::string identify_head = "\n/dev/hda:\n\n";
    const std::string config_line = " Config={ HardSect NotMFM HdSw>15uSec Fixed DTR>10Mbs }\n";
    struct Case {
        const char* what;
        std::string output;
        int found;
        const char* serial;
        const char* printed;   // the second line printed
    };
    const Case cases[] = {
        {"an IDE disk", identify_head + " Model=WDC WD800BB-00JHA0, FwRev=05.01C05, SerialNo=WD-WMAJ91512345\n" + config_line,
         1, "WD-WMAJ91512345",
         "cmd=< Model=WDC WD800BB-00JHA0, FwRev=05.01C05, SerialNo=WD-WMAJ91512345\n><WD-WMAJ91512345>\n"},
        {"blanks in front", " SerialNo=   5JS0ABCD\n", 1, "5JS0ABCD", "cmd=< SerialNo=   5JS0ABCD\n><5JS0ABCD>\n"},
        {"only blanks", " SerialNo=  \n", 1, "  ", "cmd=< SerialNo=  \n><  >\n"},
        // Every "Serial" line is read: what follows the number comes with it.
        {"two serial lines", " SerialNo=A1\n Serial=B2\n", 1, "A1\n Serial=B2", "cmd=< SerialNo=A1\n Serial=B2\n><A1\n Serial=B2>\n"},
        {"no line end", " SerialNo=XYZ", 1, "XYZ", "cmd=< SerialNo=XYZ\n><XYZ>\n"},
        {"no serial number", identify_head + " Model=QEMU HARDDISK, FwRev=2.5+\n" + config_line, 0, "", "none serial\n"},
        {"a serial line past the first 256 bytes", std::string(300, 'x') + "Serial\n SerialNo=LATE\n", 0, "", "none serial\n"},
        {"nothing", "", 0, "", "none serial\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // hdparm at its path prints the case's text; clearing the recorded calls lets the check
        // below see exactly one run.
        world::install_stub("/usr/sbin/hdparm", {.output = c.output});
        world::clear_stub_calls();
        char serial[256];
        std::memset(serial, 0, sizeof serial);
        test::CaptureOutput output;
        EXPECT_EQ(disk_get_serial("/dev/hda", serial), c.found);
        // Each call first prints the command, then either the lines found and the number, each
        // between angle brackets, or "none serial".
        EXPECT_EQ(output.out(), std::string("cmd=hdparm -i /dev/hda\n") + c.printed);
        EXPECT_STREQ(serial, c.serial);
        const std::vector<world::StubCall> calls = world::stub_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv, (std::vector<std::string> {"/usr/sbin/hdparm", "-i", "/dev/hda"}));
    }
    // Only the first 256 bytes of the serial lines are read: the number is cut with them.
    world::install_stub("/usr/sbin/hdparm", {.output = "SerialNo=" + std::string(240, 'S') + "\nSerial" + std::string(20, 'T') + "\n"});
    // Eight spare bytes filled with '#' show how far the write goes: the 256 bytes read hold
    // "SerialNo=" (9), 240 S, a newline and "Serial" (6), so 247 characters and a terminator are
    // written and byte 248 keeps its '#'.
    char serial[256 + 8];
    std::memset(serial, '#', sizeof serial);
    {
        test::CaptureOutput output;
        EXPECT_EQ(disk_get_serial("/dev/hda", serial), 1);
    }
    EXPECT_EQ(std::string(serial), std::string(240, 'S') + "\nSerial");
    EXPECT_EQ(serial[248], '#');
    // A name is an argument, never shell text; no file is left in /tmp.
    world::clear_stub_calls();
    {
        test::CaptureOutput output;
        // Shell text inside the device name must reach hdparm whole as its third argument and run
        // nothing.
        disk_get_serial("/dev/hda; touch /tmp/owned", serial);
    }
    EXPECT_EQ(world::stub_calls().at(0).argv.at(2), "/dev/hda; touch /tmp/owned");
    EXPECT_FALSE(std::filesystem::exists("/tmp/owned"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/hdd_serial"));
    // Without hdparm.
    ASSERT_EQ(::unlink("/usr/sbin/hdparm"), 0);
    test::CaptureOutput output;
    // With hdparm removed, the command is still printed, then "fopen error", and the result is 0.
    EXPECT_EQ(disk_get_serial("/dev/hda", serial), 0);
    EXPECT_EQ(output.out(), "cmd=hdparm -i /dev/hda\nfopen error\n");
}

}  // namespace
}  // namespace dvr
