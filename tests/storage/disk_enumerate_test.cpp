// Which storage devices the recorder has: kinds, sizes, lists, internal disks and ports, and
// the disk descriptions, from kernel files in the recorder's kernels' layouts and emulated
// SCSI disks at the recorder's device paths. Lists are handed exactly the room a caller of
// the recorder gives them (max + 1 where the answer may reach it), so that the sanitizers
// see a record written past it.
#include "storage/disk.h"

#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/support/recorder_records.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::PartitionLine;
using test::ScsiEntry;

// Bus positions of the hosts: a disk on the board's internal hub, and one on an outer port.
#if DVR_BOARD_NEWER
constexpr const char* internal_bus = "1-1.1:1.0";
#else
// On older boards this position counts as internal. On newer boards the internal positions are the
// ones listed in the InternalDisks cases.
constexpr const char* internal_bus = "1-2:1.0";
#endif
// Neither build counts this outer-port position as internal.
constexpr const char* external_bus = "3-3:1.0";

// A kernel file that is there but cannot be opened.
void unreadable_kernel_file(const std::string& path)
{
    // The fixture sits under world::kernel_files_dir. Its parent directories are made and any
    // earlier fixture is removed first, so symlink cannot fail with EEXIST. A dangling link makes
    // the path exist but fail to open.
    const std::string fixture = world::kernel_files_dir + path;
    world::make_dirs(fixture.substr(0, fixture.rfind('/')));
    ::unlink(fixture.c_str());
    ASSERT_EQ(::symlink("/nowhere", fixture.c_str()), 0);
}

// /proc/scsi/scsi of these devices, a usb-storage file for each host in `usb_hosts`.
void scsi_devices(const std::vector<ScsiEntry>& entries, const std::vector<int>& usb_hosts = {})
{
    // Only hosts given a usb-storage file count as USB. The card reader on host 3 below has none
    // and reads as UNKNOWN.
    test::kernel_file("/proc/scsi/scsi", test::proc_scsi(entries));
    for (int host : usb_hosts)
        test::kernel_file("/proc/scsi/usb-storage/" + std::to_string(host), test::usb_storage_host(host));
}

std::string text(const unsigned char* field)
{
    // Reads a record field as a NUL-terminated string, so the field must hold a terminator inside
    // the record; the tests zero their records first.
    return reinterpret_cast<const char*>(field);
}

// Frees what a list handed out and returns it as strings.
std::vector<std::string> taken(char** list, int count)
{
    // Reads only the first count entries, which is the list call's own result, and frees each one,
    // since every entry is a heap string the caller owns.
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.emplace_back(list[i]);
        std::free(list[i]);
    }
    return names;
}

ScsiEntry usb_entry(int host, const std::string& device)
{
    // Every USB disk made here has vendor Generic and model "Flash Disk", of which the field
    // getters return only the first word, "Flash".
    return {.host = host, .device = device, .vendor = "Generic", .model = "Flash Disk"};
}

TEST(DeviceKinds, EachDeviceIsToldByTheKernelsFiles)
{
    // Host 1 alone has a usb-storage file, which is what makes sdb a USB disk.
    scsi_devices({{.host = 0, .device = "sda"},
                  usb_entry(1, "sdb"),
                  {.host = 2, .device = "sr0", .vendor = "HL-DT-ST", .model = "DVDRAM GH22NS50", .type = "CD-ROM"},
                  {.host = 3, .device = "sdc", .vendor = "Generic", .model = "Card Reader"}},
                 {1});
    test::ide_disk("hda", "disk", "WDC WD800BB-00JHA0", 156301488);
    test::ide_disk("hdc", "cdrom", "HL-DT-ST DVD", 0);
    test::ide_disk("hdb", "tape", "", 0);
    struct Case {
        const char* device;
        int kind;
        const char* name;
    };
    // The kinds are 3 SATA, 4 USB, 5 SCSI CD-ROM, 1 IDE, 2 IDE CD-ROM and 0 unknown. A partition
    // of a SATA or IDE disk takes its disk's kind, and hdb's "tape" media reads as unknown.
    const Case cases[] = {
        {"/dev/sda", 3, "SATA"},        {"/dev/sda1", 3, "SATA"},     {"/dev/sdb", 4, "USB"},
        {"/dev/sr0", 5, "SCSI - CDROM"},
        {"/dev/sdb1", 0, "UNKNOWN"},    // a USB partition's own name is not in /proc/scsi/scsi
        {"/dev/sdc", 0, "UNKNOWN"},     // on a host that is not usb-storage
        {"/dev/hda", 1, "IDE"},         {"/dev/hda1", 1, "IDE"},      {"/dev/hdc", 2, "IDE - CDROM"},
        {"/dev/hdb", 0, "UNKNOWN"},     {"/dev/hdd", 0, "UNKNOWN"},   // no /proc/ide files
        {"/dev/hde", 0, "UNKNOWN"},     {"/dev/sdq", 0, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(disk_device_kind(c.device), c.kind) << c.device;
        EXPECT_STREQ(disk_type_name(c.device), c.name) << c.device;
    }
    // usb_check gives the USB kind, 4, only for a USB disk and 0 for any other disk or an unlisted
    // one.
    EXPECT_EQ(usb_check("/dev/sdb"), 4);
    EXPECT_EQ(usb_check("/dev/sda"), 0);
    EXPECT_EQ(usb_check("/dev/sdq"), 0);
}

TEST(DeviceKinds, FieldWordsAreTheFirstWordOfTheDisksEntry)
{
    scsi_devices({{.host = 0, .device = "sda", .model = "WDC WD5000AAKX-0"},
                  {.host = 1, .device = "sdb", .vendor = "SanDisk", .model = "Cruzer", .type = "Direct-Access"}});
    EXPECT_STREQ(scsi_get_vendor("/dev/sda1"), "ATA");   // a partition looks up its disk
    EXPECT_STREQ(scsi_get_model("/dev/sda"), "WDC");
    EXPECT_STREQ(scsi_get_type("/dev/sda"), "Direct-Access");
    const char* vendor = scsi_get_vendor("/dev/sdb");
    EXPECT_STREQ(vendor, "SanDisk");
    EXPECT_STREQ(scsi_get_model("/dev/sdb"), "Cruzer");
    // Each getter returns a static buffer, and calls that fill the same field share it. After the
    // second vendor lookup, the earlier pointer reads "ATA", so a caller must copy a result before
    // the next call.
    EXPECT_EQ(scsi_get_vendor("/dev/sda"), vendor);   // one buffer per operation
    EXPECT_STREQ(vendor, "ATA");
    // Both a full path and a bare name of an unlisted device give "UNKNOWN".
    for (const char* device : {"/dev/sdq", "sdq"}) {
        EXPECT_STREQ(scsi_get_vendor(device), "UNKNOWN") << device;
        EXPECT_STREQ(scsi_get_type(device), "UNKNOWN") << device;
    }

    struct Case {
        const char* source;
        const char* label;
        const char* copied;
    };
    // When the label is found, the copy is the text before it with the spaces on both ends
    // trimmed. When the label is missing, the whole source is copied as it is, spaces included. A
    // label at the very start gives an empty string.
    const Case cases[] = {
        {" ATA      Model: WDC WD5000AAKX-0 Rev: 1H15", "Model:", "ATA"},
        {" WDC WD5000AAKX-0 Rev: 1H15", "Rev:", "WDC WD5000AAKX-0"},
        {"   no label here  ", "Model:", "   no label here  "},   // the whole source
        {"Model: first", "Model:", ""},
    };
    for (const Case& c : cases) {
        char dest[64];
        // Filling dest with '#' means a missing terminator would show as trailing '#'s instead of
        // passing by chance.
        std::memset(dest, '#', sizeof dest);
        scsi_copy_field(c.source, dest, c.label);
        EXPECT_STREQ(dest, c.copied) << c.source;
    }
    // At most 63 characters and the terminator.
    const std::string long_source(200, 'v');
    // A heap buffer of exactly 64 bytes lets the address sanitizer catch any write past the 63
    // characters and terminator.
    auto dest = std::make_unique<char[]>(64);
    scsi_copy_field(long_source.c_str(), dest.get(), "Model:");
    EXPECT_EQ(std::string(dest.get()), std::string(63, 'v'));
}

TEST(DiskSizes, SizesAndPartitionsComeFromProcPartitions)
{
    // 5 << 32 KiB is 20 TiB, which needs more than 32 bits of KiB.
    test::kernel_file("/proc/partitions", test::proc_partitions({
                                              {8, 0, 488386584, "sda"},
                                              {8, 1, 2048000, "sda1"},
                                              {8, 2, 921600, "sda2"},
                                              {8, 5, 1024, "sda5"},   // no 3: 5 is not listed
                                              {8, 16, 5ULL << 32, "sdb"},   // 20 TiB
                                              {8, 17, 1023, "sdb1"},
                                          }));
    struct Case {
        const char* device;
        std::uint32_t kbytes, mbytes;
    };
    // Megabytes are KiB / 1024, truncated: 488386584 gives 476940, 921600 gives 900, and 1023
    // gives 0. For sdb, the KiB saturate at 0xFFFFFFFF, but the megabytes come from the full
    // value: (5 << 32) / 1024 = 20 << 20. A disk missing from the file gives 0 for both.
    const Case cases[] = {
        {"/dev/sda", 488386584, 476940}, {"/dev/sda2", 921600, 900}, {"sda1", 2048000, 2000},
        {"/dev/sdb", 0xFFFFFFFF, 20 << 20},   // past 4 TiB the KiB keep their largest value
        {"/dev/sdb1", 1023, 0},               {"/dev/sdc", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(disk_size_kbytes(c.device), c.kbytes) << c.device;
        EXPECT_EQ(disk_size_mbytes(c.device), c.mbytes) << c.device;
    }

    std::vector<partition_info> parts(DISK_PARTITIONS_MAX);
    // Of sda1, sda2 and sda5, only the first two are counted, since sda5 comes after the absent
    // sda3. Each record holds the partition name and its size in MiB.
    ASSERT_EQ(disk_partition_list(parts.data(), "/dev/sda"), 2);
    EXPECT_EQ(text(parts[0].bytes + PARTITION_INFO_OFF_partition_name), "sda1");
    EXPECT_EQ(rec_get_u32(parts[0].bytes + PARTITION_INFO_OFF_partition_mbytes), 2000u);
    EXPECT_EQ(text(parts[1].bytes + PARTITION_INFO_OFF_partition_name), "sda2");
    EXPECT_EQ(rec_get_u32(parts[1].bytes + PARTITION_INFO_OFF_partition_mbytes), 900u);
    EXPECT_EQ(disk_partition_list(parts.data(), "/dev/sdb"), 1);
    // A disk missing from /proc/partitions gives -1, as does an unreadable file; the size then
    // reads 0.
    EXPECT_EQ(disk_partition_list(parts.data(), "/dev/sdc"), -1);

    // More partitions than a description holds: the list stops at its room.
    std::vector<PartitionLine> many {{8, 32, 1 << 20, "sdc"}};
    // The list is handed exactly DISK_PARTITIONS_MAX records while the file holds four more
    // partitions. The result stops at the room, and any record written past it would be caught by
    // the sanitizers.
    for (int k = 1; k <= DISK_PARTITIONS_MAX + 4; ++k)
        many.push_back({8, 32 + k, 1 << 10, "sdc" + std::to_string(k)});
    test::kernel_file("/proc/partitions", test::proc_partitions(many));
    EXPECT_EQ(disk_partition_list(parts.data(), "/dev/sdc"), DISK_PARTITIONS_MAX);

    unreadable_kernel_file("/proc/partitions");
    EXPECT_EQ(disk_partition_list(parts.data(), "/dev/sda"), -1);
    EXPECT_EQ(disk_size_kbytes("/dev/sda"), 0u);
}

TEST(DiskLists, FixedDisksInPartitionsOrderUpToMaxPlusOne)
{
    scsi_devices({{.host = 0, .device = "sda"}, usb_entry(1, "sdb"),
                  {.host = 2, .device = "sr0", .vendor = "HL-DT-ST", .type = "CD-ROM"}},
                 {1});
    test::ide_disk("hdc", "cdrom", "", 0);
    test::ide_disk("hda", "disk", "WDC", 1000);
    // Taken in file order, the CD-ROMs hdc and sr0, the partition sdb1 and loop0 are skipped. The
    // USB disk sdb is still listed as a fixed disk, but disk_first_fixed_kind passes over it and
    // reports hda's IDE kind.
    const std::vector<PartitionLine> lines {
        {22, 0, 1, "hdc"}, {8, 16, 1000, "sdb"}, {8, 17, 999, "sdb1"}, {3, 0, 1000, "hda"},
        {8, 0, 1000, "sda"}, {11, 0, 1000, "sr0"}, {7, 0, 1000, "loop0"},
    };
    test::kernel_file("/proc/partitions", test::proc_partitions(lines));
    EXPECT_EQ(disk_first_fixed_kind(), DISK_KIND_IDE);
    struct Case {
        int max;
        std::vector<std::string> listed;
    };
    // The list takes up to max + 1 names: max 1 gives two and max 0 gives one. The vector is sized
    // max + 1 so an extra name would overrun it.
    const Case cases[] = {
        {10, {"/dev/sdb", "/dev/hda", "/dev/sda"}},
        {1, {"/dev/sdb", "/dev/hda"}},
        {0, {"/dev/sdb"}},
    };
    for (const Case& c : cases) {
        std::vector<char*> list(static_cast<std::size_t>(c.max) + 1);
        const int count = disk_list_fixed(list.data(), c.max);
        EXPECT_EQ(taken(list.data(), count), c.listed) << c.max;
    }
    // Only a USB disk is no fixed disk of the first kind; a SATA disk is.
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, 1000, "sdb"}, {8, 0, 1000, "sda"}}));
    EXPECT_EQ(disk_first_fixed_kind(), DISK_KIND_SATA);
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, 1000, "sdb"}}));
    EXPECT_EQ(disk_first_fixed_kind(), 0);
}

TEST(UsbStorage, ExternalUsbDisksAreCountedToNineAndListedUpToMaxPlusOne)
{
    test::Recorder recorder;
    std::vector<ScsiEntry> entries;
    std::vector<int> hosts;
    // Ten USB disks, sda to sdj, each on its own usb-storage host.
    for (int i = 0; i < 10; ++i) {
        entries.push_back(usb_entry(i, std::string("sd") + static_cast<char>('a' + i)));
        hosts.push_back(i);
    }
    scsi_devices(entries, hosts);
    // The count stops at 9, while the list still returns up to max + 1 names, which is all ten
    // when max is 20.
    EXPECT_EQ(usb_storage_count(), 9);
    for (const auto& [max, count] : {std::pair {1, 2}, std::pair {0, 1}, std::pair {20, 10}}) {
        std::vector<char*> list(static_cast<std::size_t>(max) + 1);
        const std::vector<std::string> names = taken(list.data(), usb_storage_list(list.data(), max));
        ASSERT_EQ(static_cast<int>(names.size()), count) << max;
        EXPECT_EQ(names.front(), "/dev/sda");
    }

    // A board with internal USB disks leaves them out: by its disk table, by the bus, and a
    // disk that cannot be asked.
    status_set_internal_usb(1);
    // With internal USB on, sda is left out through its entry of kind 3 in the disk table, and sdb
    // through its internal bus position. sde and sdaa have no emulated device, so they cannot be
    // asked and count as internal. That leaves sdc and sdd, in /proc/scsi/scsi order.
    recorder.disk_device(1, "/dev/sda", 3);
    test::scsi_disk("/dev/sdb", {.bus = internal_bus});
    test::scsi_disk("/dev/sdc", {.bus = external_bus});
    test::scsi_disk("/dev/sdd", {.bus = external_bus});
    scsi_devices({usb_entry(0, "sda"), usb_entry(1, "sdb"), usb_entry(2, "sdc"), usb_entry(3, "sde"),
                  usb_entry(4, "sdd"), usb_entry(5, "sdaa")},
                 {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(usb_storage_count(), 2);
    std::vector<char*> list(11);
    EXPECT_EQ(taken(list.data(), usb_storage_list(list.data(), 10)), (std::vector<std::string> {"/dev/sdc", "/dev/sdd"}));
}

TEST(ScsiLists, UsbDisksLeaveOutInternalAndAtaDisksAndNameOtherDevicesScd)
{
    test::Recorder recorder;
    status_set_internal_usb(1);
    test::scsi_disk("/dev/sda", {.bus = internal_bus});
    test::scsi_disk("/dev/sdb", {.bus = external_bus});
    test::scsi_disk("/dev/sdc", {.bus = internal_bus});
    // A partition of type 0x0c shows in the system field as "Win95 FAT32 (LBA)".
    test::write_mbr("/dev/sdb.data", {{.type = 0x0c}});
    // On such a board a device that cannot be asked counts as internal: these can.
    test::scsi_disk("/dev/sr0", {.bus = external_bus});
    test::scsi_disk("/dev/sg1", {.bus = external_bus});
    scsi_devices({{.host = 0, .device = "sda", .vendor = "Generic", .model = "Internal Disk"},
                  {.host = 4, .device = "sdb", .vendor = "SanDisk", .model = "Cruzer Blade", .rev = "1.00"},
                  {.host = 5, .device = "sdc", .vendor = "ATA"},
                  {.host = 6, .device = "sr0", .vendor = "HL-DT-ST", .model = "DVDRAM GH22NS50", .type = "CD-ROM"},
                  {.host = 7, .device = "sg1", .vendor = "HP", .model = "Ultrium", .type = "Sequential-Access"}});

    struct Expected {
        std::uint32_t host;
        const char *device, *vendor, *model, *type, *system;
    };
    auto check = [](const scsi_device_info& r, const Expected& e) {
        SCOPED_TRACE(e.device);
        EXPECT_EQ(rec_get_u32(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_host), e.host);
        EXPECT_EQ(text(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_device), e.device);
        EXPECT_EQ(text(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_vendor), e.vendor);
        EXPECT_EQ(text(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_model), e.model);
        EXPECT_EQ(text(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_type), e.type);
        EXPECT_EQ(text(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_system), e.system);
    };
    // The internal sda and the ATA-vendor sdc are left out. Non-disk devices are renamed
    // /dev/scd0, /dev/scd1 in list order, with an empty system field.
    const Expected usb {4, "/dev/sdb", "SanDisk", "Cruzer Blade", "Direct-Access", "Win95 FAT32 (LBA)"};
    const Expected dvd {6, "/dev/scd0", "HL-DT-ST", "DVDRAM GH22NS50", "CD-ROM", ""};
    const Expected tape {7, "/dev/scd1", "HP", "Ultrium", "Sequential-Access", ""};

    std::vector<scsi_device_info> records(11);
    std::memset(records.data(), 0, records.size() * sizeof records[0]);
    ASSERT_EQ(scsi_list_usb_disks(records.data(), 10), 3);
    check(records[0], usb);
    check(records[1], dvd);
    check(records[2], tape);
#if DVR_BOARD_NEWER
    std::memset(records.data(), 0, records.size() * sizeof records[0]);
    // On newer boards the full device list keeps the internal sda, whose system reads "Empty"
    // because no MBR was written for it.
    ASSERT_EQ(scsi_list_devices(records.data(), 10), 4);
    check(records[0], {0, "/dev/sda", "Generic", "Internal Disk", "Direct-Access", "Empty"});
    check(records[1], usb);
#endif

    // Twelve USB disks and room for max + 1 = 11.
    status_set_internal_usb(0);
    std::vector<ScsiEntry> entries;
    for (int i = 0; i < 12; ++i)
        entries.push_back(usb_entry(i, std::string("sd") + static_cast<char>('a' + i)));
    scsi_devices(entries);
    records.assign(11, scsi_device_info {});
    EXPECT_EQ(scsi_list_usb_disks(records.data(), 10), 11);
    EXPECT_EQ(text(records[10].bytes + SCSI_DEVICE_INFO_OFF_scsi_device), "/dev/sdk");
    records.assign(1, scsi_device_info {});
    EXPECT_EQ(scsi_list_usb_disks(records.data(), 0), 1);

    unreadable_kernel_file("/proc/scsi/scsi");
    // An unreadable /proc/scsi/scsi gives 0 records, not the -1 that the partition lists give.
    EXPECT_EQ(scsi_list_usb_disks(records.data(), 0), 0);
}

TEST(ScsiLists, PartitionRecordsHoldEightPartitionsOfEachListedDisk)
{
    std::vector<scsi_device_info> devices(2);
    std::memset(devices.data(), 0, devices.size() * sizeof devices[0]);
    std::strcpy(reinterpret_cast<char*>(devices[0].bytes + SCSI_DEVICE_INFO_OFF_scsi_device), "/dev/sdb");
    std::strcpy(reinterpret_cast<char*>(devices[1].bytes + SCSI_DEVICE_INFO_OFF_scsi_device), "/dev/sdc");
    std::vector<PartitionLine> lines {{3, 0, 1 << 20, "hda"}, {3, 1, 1 << 20, "hda1"}, {8, 16, 2048000, "sdb"}};
    for (int k = 1; k <= 9; ++k)
        lines.push_back({8, 16 + k, static_cast<std::uint64_t>(k) << 10, "sdb" + std::to_string(k)});
    lines.push_back({8, 32, 921600, "sdc"});
    lines.push_back({8, 33, 921599, "sdc1"});
    lines.push_back({8, 48, 100, "sdd"});
    lines.push_back({8, 49, 100, "sdd1"});   // of no listed disk: not sdc's
    test::kernel_file("/proc/partitions", test::proc_partitions(lines));

    std::vector<scsi_disk_partitions> out(2);
    std::memset(out.data(), 0, out.size() * sizeof out[0]);
    // The call returns 1 here and fills a record for each of the two disks, and returns -1 when
    // /proc/partitions cannot be read.
    ASSERT_EQ(scsi_partition_records(out.data(), devices.data(), 2), 1);
    const unsigned char* b = out[0].bytes;
    EXPECT_EQ(text(b + SCSI_DISK_PARTITIONS_OFF_scsi_disk_name), "sdb");
    EXPECT_EQ(rec_get_u32(b + SCSI_DISK_PARTITIONS_OFF_scsi_disk_mbytes), 2000u);
    EXPECT_EQ(rec_get_u32(b + SCSI_DISK_PARTITIONS_OFF_scsi_partition_count), 8u);   // the ninth is not kept
    for (int k = 0; k < 8; ++k) {
        // Partition names sit 32 bytes apart and their sizes 4 bytes apart, eight of each.
        EXPECT_EQ(text(b + SCSI_DISK_PARTITIONS_OFF_scsi_partition_name + 32 * k), "sdb" + std::to_string(k + 1));
        EXPECT_EQ(rec_get_u32(b + SCSI_DISK_PARTITIONS_OFF_scsi_partition_mbytes + 4 * k), k + 1u);
    }
    const unsigned char* c = out[1].bytes;
    EXPECT_EQ(text(c + SCSI_DISK_PARTITIONS_OFF_scsi_disk_name), "sdc");
    EXPECT_EQ(rec_get_u32(c + SCSI_DISK_PARTITIONS_OFF_scsi_disk_mbytes), 900u);
    EXPECT_EQ(rec_get_u32(c + SCSI_DISK_PARTITIONS_OFF_scsi_partition_count), 1u);
    // 921599 KiB / 1024 truncates to 899.
    EXPECT_EQ(rec_get_u32(c + SCSI_DISK_PARTITIONS_OFF_scsi_partition_mbytes), 899u);

    unreadable_kernel_file("/proc/partitions");
    EXPECT_EQ(scsi_partition_records(out.data(), devices.data(), 2), -1);
}

TEST(ScsiLists, TheFirstSdLetterAndTheHostEntries)
{
    test::kernel_file("/proc/partitions", test::proc_partitions({{3, 0, 1, "hda"}, {8, 32, 1, "sdc"}, {8, 48, 1, "sdd"}}));
    // Both a usb-storage host file and an sd disk in /proc/partitions are needed; without either,
    // the result is -1.
    EXPECT_EQ(usb_first_sd_index(), -1);   // no USB storage
    test::kernel_file("/proc/scsi/usb-storage/2", test::usb_storage_host(2));
    EXPECT_EQ(usb_first_sd_index(), 2);
    test::kernel_file("/proc/partitions", test::proc_partitions({{3, 0, 1, "hda"}}));
    EXPECT_EQ(usb_first_sd_index(), -1);

    scsi_device_info record;
    // Filling the record with 0xAB shows whether a call that finds no match leaves it untouched.
    std::memset(&record, 0xAB, sizeof record);
    const scsi_device_info untouched = record;
    EXPECT_EQ(scsi_host_info(&record, 0), 0);   // no /proc/scsi/scsi
    scsi_devices({{.host = 0, .device = "sda"}, usb_entry(3, "sdb"),
                  {.host = 4, .device = "sr0", .vendor = "HL-DT-ST", .model = "DVD", .type = "CD-ROM"}});
    // Index 5 matches no entry, so the record is not written, but the count of entries, 3, is
    // still returned.
    EXPECT_EQ(scsi_host_info(&record, 5), 3);
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
    EXPECT_EQ(scsi_host_info(&record, 1), 3);
    // The second argument picks the entry by its place in the file, and that place, not the
    // entry's host number 3, is stored.
    EXPECT_EQ(rec_get_u32(record.bytes + SCSI_DEVICE_INFO_OFF_scsi_host), 1u);   // the entry's place
    EXPECT_EQ(text(record.bytes + SCSI_DEVICE_INFO_OFF_scsi_vendor), "Generic");
    EXPECT_EQ(text(record.bytes + SCSI_DEVICE_INFO_OFF_scsi_model), "Flash");
    EXPECT_EQ(text(record.bytes + SCSI_DEVICE_INFO_OFF_scsi_type), "Direct-Access");
    std::vector<ScsiEntry> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back(usb_entry(i, std::string("sd") + static_cast<char>('a' + i)));
    scsi_devices(nine);
    // With nine entries the count comes back as 8.
    EXPECT_EQ(scsi_host_info(&record, 0), 8);
}

TEST(InternalDisks, TheDiskTableAndTheBusPositionTellPerBuild)
{
    test::Recorder recorder;
    struct Case {
        const char* bus;
        int newer, older;
    };
    // Newer boards count 1-1.1, 1-1.2 and 2-1 as internal positions; older boards count only 1-2.
    const Case cases[] = {
        {"1-1.1:1.0", 1, 0}, {"1-1.2:1.0", 1, 0}, {"1-1.3:1.0", 0, 0}, {"2-1:1.0", 1, 0},
        {"1-2:1.0", 0, 1},   {"3-3:1.0", 0, 0},   {"ata1", 0, 0},      {"", 0, 0},
    };
    test::scsi_disk("/dev/sdb", {});
    // With internal USB off, the answer is 0 without asking the device.
    EXPECT_EQ(scsi_is_internal_disk("sdb"), 0);   // a board without internal USB disks asks nothing
    status_set_internal_usb(1);
    for (const Case& c : cases) {
        test::scsi_disk("/dev/sdb", {.bus = c.bus});
        EXPECT_EQ(scsi_is_internal_disk("sdb"), DVR_BOARD_NEWER ? c.newer : c.older) << c.bus;
    }
    // sdq has no emulated device and so counts as internal.
    EXPECT_EQ(scsi_is_internal_disk("sdq"), 1);   // cannot be asked
    test::scsi_disk("/dev/sdb", {.bus = external_bus});
    struct Entry {
        int port;
        std::uint8_t kind;
        const char* device;
        int internal;
    };
    // A kind-3 entry on ports 0 to 3 marks sdb internal, even when the table names its partition
    // sdb1. Port 4, kind 2 and another device do not.
    const Entry entries[] = {{0, 3, "/dev/sdb", 1}, {3, 3, "/dev/sdb1", 1}, {4, 3, "/dev/sdb", 0},
                             {1, 2, "/dev/sdb", 0}, {2, 3, "/dev/sdc", 0}};
    for (const Entry& e : entries) {
        recorder.disk_device(e.port, e.device, e.kind);
        EXPECT_EQ(scsi_is_internal_disk("sdb"), e.internal) << e.port << " " << e.device;
        // Clearing the entry keeps each case independent of the ones before it.
        recorder.disk_device(e.port, "", 0);
    }
}

TEST(ScsiPorts, PortsAndLettersFromTheDisksAddresses)
{
    test::Recorder recorder;
    test::scsi_disk("/dev/sda", {.channel = 0, .unique_id = 1, .bus = "1-1.1:1.0"});
    test::scsi_disk("/dev/sdb", {.host = 3, .channel = 1, .unique_id = 3, .bus = "1-1.2:1.0"});
    test::scsi_disk("/dev/sdc", {.channel = 2, .unique_id = 3, .bus = "1-3:1.0"});
    scsi_devices({{.host = 0, .device = "sda"}, {.host = 3, .device = "sdb"}, {.host = 3, .device = "sdc"}});
    {
        test::CaptureOutput output;
        // Normally the channel is returned. With the OEM set to "UXA", unique_id - 1 is returned
        // instead, 3 - 1 = 2. Both calls print the same host and device line.
        EXPECT_EQ(scsi_get_idlun("/dev/sdb"), 1);   // the channel
        recorder.oem("UXA");
        EXPECT_EQ(scsi_get_idlun("/dev/sdb"), 2);   // the unique id - 1
        EXPECT_EQ(output.out(), "[dev=/dev/sdb, host_id=3, dev_id=1\n[dev=/dev/sdb, host_id=3, dev_id=1\n");
    }
    {
        world::write_file("/dev/sdz", "a plain file");
        test::CaptureOutput output;
        EXPECT_EQ(scsi_get_idlun("/dev/sdz"), -1);
        EXPECT_EQ(scsi_get_idlun("/dev/sdq"), -1);
        // Only the plain file reaches the ioctl and prints this error; sdq prints nothing here.
        EXPECT_EQ(output.err(), "ioctl SCSI_IOCTL_GET_IDLUN Error: Inappropriate ioctl for device\n");
    }

    // The result is the matched disk's letter counted from 1 (sdb 2, sdc 3), or 0 when no disk has
    // that host and channel.
    EXPECT_EQ(scsi_letter_by_host_channel(3, 1), 2);
    EXPECT_EQ(scsi_letter_by_host_channel(3, 2), 3);
    EXPECT_EQ(scsi_letter_by_host_channel(1, 0), 1);
    EXPECT_EQ(scsi_letter_by_host_channel(3, 0), 0);

    {
        test::CaptureOutput output;
#if DVR_BOARD_NEWER
        // Newer boards match the port against the bus position after "1-1.", so sdc's "1-3:1.0"
        // matches no port and port 3 gives 0.
        EXPECT_EQ(scsi_letter_by_bus_port(2), 2);
        EXPECT_EQ(scsi_letter_by_bus_port(1), 1);
        EXPECT_EQ(scsi_letter_by_bus_port(3), 0);
        EXPECT_EQ(output.out(), "[/dev/sdb, 1-1.2:1.0]  1, 1, index = 2, return=2\n"
                                "[/dev/sda, 1-1.1:1.0]  1, 1, index = 1, return=1\n");
#else
        // Older boards compare the port with the third character of the bus position: "1-3:1.0"
        // gives 3.
        EXPECT_EQ(scsi_letter_by_bus_port(1), 1);   // the third character
        EXPECT_EQ(scsi_letter_by_bus_port(3), 3);
        EXPECT_EQ(scsi_letter_by_bus_port(2), 0);
        EXPECT_EQ(output.out(), "");
#endif
    }
    // A device that cannot be opened ends the walk.
    scsi_devices({{.host = 0, .device = "sdq"}, {.host = 3, .device = "sdb"}});
    // sdq comes first in the file and cannot be opened, so the port walk stops before reaching
    // sdb.
    EXPECT_EQ(scsi_letter_by_bus_port(DVR_BOARD_NEWER ? 2 : 1), 0);
    EXPECT_EQ(scsi_letter_by_host_channel(3, 1), 2);   // ... but not this one

    test::scsi_disk("/dev/sdd", {.channel = 2, .unique_id = 0});
    struct Case {
        const char* device;
        const char* text;
    };
    for (const Case& c : {Case {"/dev/sdb", "X"} /* "3.1" */, Case {"/dev/sda", "1.0"}, Case {"/dev/sdd", "0.2"},
                          Case {"/dev/sdq", "X"}, Case {"/dev/sdz", "X"}}) {
        // Each call returns a heap string that the caller frees. Devices that cannot be opened,
        // such as sdq and the plain file sdz, give "X".
        char* t = scsi_host_channel_text(c.device);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, c.text) << c.device;
        std::free(t);
    }
}

TEST(DiskDescription, RecordsAndTextsOfIdeAndScsiDisks)
{
    test::ide_disk("hda", "disk", "WDC WD5000AAKS-00V1A0", 976773168);
    // Partition type 0x83 shows as "Linux". sdb's 0x0b below shows as "Win95 FAT32", and sda,
    // which has no MBR written, shows "UNKNOWN".
    test::write_mbr("/dev/hda", {{.type = 0x83}});
    scsi_devices({{.host = 0, .device = "sda", .model = "ST3500418AS"}, usb_entry(1, "sdb"),
                  {.host = 2, .device = "sr0", .vendor = "HL-DT-ST", .type = "CD-ROM"}},
                 {1});
    test::write_mbr("/dev/sdb", {{.type = 0x0b}});
    test::kernel_file("/proc/partitions", test::proc_partitions({
                                              {3, 0, 488386584, "hda"},
                                              {3, 1, 2048000, "hda1"},
                                              {3, 2, 921600, "hda2"},
                                              {8, 0, 488386584, "sda"},
                                              {8, 16, 921600, "sdb"},
                                              {8, 17, 921599, "sdb1"},
                                          }));
    struct Case {
        const char* device;
        const char* text;
    };
    // Sizes of 1024 MB and above are shown in whole GB, truncated: 488386584 KiB is 465.76 GiB,
    // giving 465, and hda1's 2000 MiB gives 1(GB). Smaller sizes stay in MB. The IDE text has no
    // Vendor line.
    const Case cases[] = {
        {"/dev/hda", " Type : IDE\n System : Linux\n Device : /dev/hda\n Model = WDC WD5000AAKS-00V1A0 \n"
                     " Size = 465(GB)\nPartitions:\n hda1 = 1(GB)\n hda2 = 900(MB)"},
        {"/dev/sda", " Type : SATA\n System : UNKNOWN\n Device : /dev/sda\n Vendor = ATA\n Model = ST3500418AS\n"
                     " Size = 465(GB)\nPartitions:"},
        {"/dev/sdb", " Type : USB\n System : Win95 FAT32\n Device : /dev/sdb\n Vendor = Generic\n Model = Flash\n"
                     " Size = 900(MB)\nPartitions:\n sdb1 = 899(MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        auto info = std::make_unique<disk_info>();
        std::memset(info.get(), 0, sizeof *info);
        EXPECT_EQ(disk_info_fill(info.get(), c.device), 1);
        char* described = nullptr;
        ASSERT_EQ(disk_info_text(info.get(), &described), 1);
        EXPECT_STREQ(described, c.text);
        std::free(described);
    }
    auto info = std::make_unique<disk_info>();
    std::memset(info.get(), 0, sizeof *info);
    EXPECT_EQ(disk_info_fill(info.get(), "/dev/hda"), 1);
    // IDE disks store their size in 512-byte sectors: 976773168 sectors is the same 465 GB.
    EXPECT_EQ(rec_get_u32(info->bytes + DISK_INFO_OFF_disk_size), 976773168u);   // sectors
    EXPECT_EQ(rec_get_u32(info->bytes + DISK_INFO_OFF_partition_count), 2u);
    EXPECT_EQ(info->bytes[DISK_INFO_OFF_disk_vendor], 0);   // the IDE filler leaves it
    // A small IDE disk is shown in MB.
    rec_set_u32(info->bytes + DISK_INFO_OFF_disk_size, 2047 * 1024);   // 1023.5 MiB
    char* described = nullptr;
    ASSERT_EQ(disk_info_text_ide(info.get(), &described), 1);
    EXPECT_NE(std::strstr(described, "\n Size = 1023(MB)\n"), nullptr) << described;
    std::free(described);

    // A CD-ROM has no description: the record stays as it was.
    std::memset(info.get(), 0x5A, sizeof *info);
    EXPECT_EQ(disk_info_fill(info.get(), "/dev/sr0"), 1);
    EXPECT_EQ(info->bytes[0], 0x5A);
    std::strcpy(reinterpret_cast<char*>(info->bytes + DISK_INFO_OFF_disk_device), "/dev/sr0");
    described = nullptr;
    EXPECT_EQ(disk_info_text(info.get(), &described), -1);
    EXPECT_EQ(described, nullptr);
}

TEST(DiskDescription, ADescriptorIsCopiedFromItsPositionToItsEnd)
{
    std::string content;
    for (int i = 0; i < 3000; ++i)
        content += static_cast<char>('a' + i % 26) + std::to_string(i);
    world::write_file("/tmp/in", content);
    const int in = ::open("/tmp/in", O_RDONLY);
    const int out = ::open("/tmp/out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    // The copy starts at the descriptor's current offset, so only the bytes after offset 100 reach
    // the output.
    ASSERT_EQ(::lseek(in, 100, SEEK_SET), 100);
    file_copy_fd(in, out);
    ::close(in);
    ::close(out);
    EXPECT_EQ(world::read_file("/tmp/out"), content.substr(100));
}

}  // namespace
}  // namespace dvr
