// Kernel text is input: cut lines, missing labels, a name at the edge of what is read, huge
// numbers and overlong words give an empty answer (or a bounded one), never a crash or a
// write past a record. The records are handed at exactly their size, so that the sanitizers
// see any byte written past them.
#include "storage/disk.h"

#include "tests/support/disk_fixtures.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

const std::string partitions_header = "major minor  #blocks  name\n\n";

// `head`, blanks, then `prefix` and `name` so that only the first `visible` characters of
// the name lie inside the first 4096 bytes, which the readers that look a name up take.
std::string at_the_edge(const std::string& head, const std::string& prefix, const std::string& name,
                        std::size_t visible)
{
    std::string text = head;
    // Padding ends where the prefix must start: with visible 2 and the 15-character prefix of the
    // partitions case, blanks fill up to 4079, the prefix takes 4079 to 4093, "sd" falls on 4094
    // and 4095, and "b" falls on 4096; resize also cuts a head longer than that.
    text.resize(4096 - visible - prefix.size(), ' ');
    return text + prefix + name + "\n";
}

bool terminated_within(const unsigned char* field, std::size_t width)
{
    // A field counts as terminated when a NUL lies anywhere within its width; a field filled to
    // the end without one fails.
    return std::memchr(field, 0, width) != nullptr;
}

TEST(MalformedKernelFiles, PartitionsGiveEmptyOrBoundedAnswers)
{
    struct Case {
        const char* what;
        std::string text;
        std::uint32_t kbytes;   // of sdb
        int partitions;         // of sdb
    };
    const std::string edge = at_the_edge(partitions_header, "   8  16  1000 ", "sdb", 2);
    // partitions is -1 when no line names sdb and 0 when sdb is found without a partition line;
    // the size stops at 0xFFFFFFFF, and a name that only begins with sdb still yields its size,
    // 100.
    const Case cases[] = {
        {"empty", "", 0, -1},
        {"the header alone", partitions_header, 0, -1},
        {"a cut header", "major mi", 0, -1},
        {"a cut line", partitions_header + "   8       16", 0, -1},
        // The size is read 12 characters in front of the name: here that is the major number.
        {"a line without its size", partitions_header + "   8       16 sdb\n", 8, 0},
        {"a name with nothing in front", "sdb", 0, 0},
        {"a negative size", partitions_header + "   8       16         -5 sdb\n", 0, 0},
        {"a huge size", partitions_header + "   8  16 99999999999999999999999999 sdb\n   8 17 99999999999999999999999 sdb1\n",
         0xFFFFFFFF, 1},
        {"an overlong name", partitions_header + "   8       16        100 sdb" + std::string(3000, 'b') + "\n", 100, 0},
        {"a NUL before the line", partitions_header + std::string(1, '\0') + "   8  16  100 sdb\n", 0, -1},
        {"the name cut at byte 4096", edge, 0, -1},
        {"only blanks", std::string(5000, ' '), 0, -1},
    };
    std::vector<partition_info> parts(DISK_PARTITIONS_MAX);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::kernel_file("/proc/partitions", c.text);
        EXPECT_EQ(disk_size_kbytes("/dev/sdb"), c.kbytes);
        EXPECT_EQ(disk_partition_list(parts.data(), "/dev/sdb"), c.partitions);
        // No case lists a fixed disk, so the fixed-disk queries give 0 and the USB index -1 every
        // time.
        EXPECT_EQ(disk_first_fixed_kind(), 0);
        std::vector<char*> list(2);
        // Room for one name is offered; any names returned are heap strings, freed below.
        const int fixed = disk_list_fixed(list.data(), 1);
        EXPECT_EQ(fixed, 0);
        for (int i = 0; i < fixed; ++i)
            std::free(list[static_cast<std::size_t>(i)]);
        EXPECT_EQ(usb_first_sd_index(), -1);

        std::vector<scsi_device_info> devices(1);
        std::memset(devices.data(), 0, sizeof devices[0]);
        // Only the device name is set; the rest of the record stays zero from memset.
        std::strcpy(reinterpret_cast<char*>(devices[0].bytes + SCSI_DEVICE_INFO_OFF_scsi_device), "/dev/sdb");
        std::vector<scsi_disk_partitions> out(1);
        std::memset(out.data(), 0, sizeof out[0]);
        // One record goes in and one comes out whatever the partitions text; its name must end
        // within its 32 bytes and its count stay at most 8.
        EXPECT_EQ(scsi_partition_records(out.data(), devices.data(), 1), 1);
        EXPECT_TRUE(terminated_within(out[0].bytes + SCSI_DISK_PARTITIONS_OFF_scsi_disk_name, 32));
        EXPECT_LE(rec_get_u32(out[0].bytes + SCSI_DISK_PARTITIONS_OFF_scsi_partition_count), 8u);
    }
}

TEST(MalformedKernelFiles, ScsiEntriesGiveEmptyOrBoundedAnswers)
{
    struct Case {
        const char* what;
        std::string text;
        std::string vendor;   // of sdb
        int listed;           // scsi_list_usb_disks, room for 3
        int hosts;            // scsi_host_info
    };
    const std::string host = "Host: scsi1 Device: sdb Channel: 00 Id: 00 Lun: 00\n";
    const std::string vendor = "  Vendor: Generic  Model: Flash Disk       Rev: 1.00\n";
    const std::string type = "  Type:   Direct-Access                    ANSI  SCSI revision: 02\n";
    // In these cases listed is 1 only where the entry has a device name, a vendor line that shows
    // a model, and a Type line; the vendor is cut to 31 characters, and hosts counts Host lines up
    // to 8, so twelve give 8.
    const Case cases[] = {
        {"empty", "", "UNKNOWN", 0, 0},
        {"a cut host line", "Host: scsi", "UNKNOWN", 0, 1},
        {"no device name", "Host: scsi1 Device:\n" + vendor + type, "UNKNOWN", 0, 1},
        {"no vendor line", host + type, "UNKNOWN", 0, 1},
        {"a vendor line without a model", host + "  Vendor: Generic\n" + type, "Generic", 0, 1},
        {"no type line", host + vendor, "Generic", 0, 1},
        {"a type line without its word", host + vendor + "  Type:\n", "Generic", 1, 1},   // no disk: /dev/scd0
        {"the whole entry", host + vendor + type, "Generic", 1, 1},
        {"a huge host number", "Host: scsi99999999999999999999999 Device: sdb\n" + vendor + type, "Generic", 1, 1},
        {"an overlong device name", "Host: scsi1 Device: sdb" + std::string(300, 'x') + "\n" + vendor + type, "Generic", 1,
         1},
        {"an overlong vendor", host + "  Vendor: " + std::string(3000, 'V') + " Model: M Rev: 1\n" + type,
         std::string(31, 'V'), 0, 1},   // the line comes in pieces: no model in the first
        {"an overlong type", host + vendor + "  Type: " + std::string(500, 'T') + "\n", "Generic", 1, 1},
        {"twelve hosts without devices", [] {
             std::string t;
             for (int i = 0; i < 12; ++i)
                 t += "Host: scsi" + std::to_string(i) + "\n";
             return t;
         }(),
         "UNKNOWN", 0, 8},
        // The line readers see the whole file; the readers of 4096 bytes do not see sdb.
        {"the name cut at byte 4096", at_the_edge("Attached devices:\n", "Host: scsi1 Device: ", "sdb", 2) + vendor + type,
         "UNKNOWN", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::kernel_file("/proc/scsi/scsi", c.text);
        // A usb-storage entry for host 1 is present in every case, and at most one is expected to
        // be counted.
        test::kernel_file("/proc/scsi/usb-storage/1", test::usb_storage_host(1));
        EXPECT_EQ(scsi_get_vendor("/dev/sdb"), c.vendor);
        EXPECT_LE(std::strlen(scsi_get_model("/dev/sdb")), 31u);
        EXPECT_LE(std::strlen(scsi_get_type("/dev/sdb")), 31u);
        EXPECT_LE(usb_storage_count(), 1);
        std::vector<scsi_device_info> records(3);
        std::memset(records.data(), 0, records.size() * sizeof records[0]);
        // The call is given 2 while 3 records exist; the loop checks that every field of all three
        // still ends with a NUL.
        EXPECT_EQ(scsi_list_usb_disks(records.data(), 2), c.listed);
        for (const scsi_device_info& r : records) {
            EXPECT_TRUE(terminated_within(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_device, SCSI_DEVICE_INFO_LEN_scsi_device));
            EXPECT_TRUE(terminated_within(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_vendor, SCSI_DEVICE_INFO_LEN_scsi_vendor));
            EXPECT_TRUE(terminated_within(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_model, SCSI_DEVICE_INFO_LEN_scsi_model));
            EXPECT_TRUE(terminated_within(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_type, SCSI_DEVICE_INFO_LEN_scsi_type));
        }
        scsi_device_info info;
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(scsi_host_info(&info, 0), c.hosts);
        EXPECT_TRUE(terminated_within(info.bytes + SCSI_DEVICE_INFO_OFF_scsi_vendor, SCSI_DEVICE_INFO_LEN_scsi_vendor));
        // Both lookups answer 0 in every case.
        EXPECT_EQ(scsi_letter_by_host_channel(1, 0), 0);
        EXPECT_EQ(scsi_letter_by_bus_port(1), 0);
    }
}

TEST(MalformedKernelFiles, MountLinesGiveEmptyAnswers)
{
    struct Case {
        const char* what;
        std::string text;
        int mounted;   // /dev/sdb1
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"a device alone", "/dev/sdb1", 0},
        {"a device and its directory", "/dev/sdb1 /usba", 1},
        {"a directory too long to copy", "/dev/sdb1 /" + std::string(100, 'd') + " vfat rw 0 0\n", 0},
        {"an overlong line", std::string(3000, 'x') + " /dev/sdb1 /usba vfat rw 0 0\n", 0},
        {"a NUL in front", std::string(1, '\0') + "/dev/sdb1 /usba vfat rw 0 0\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::kernel_file("/proc/mounts", c.text);
        // dir must end with a NUL within DISK_MOUNT_DIR_SIZE whatever the text; a directory too
        // long for it answers 0, and so does a line without its directory.
        char dir[DISK_MOUNT_DIR_SIZE];
        std::memset(dir, 0, sizeof dir);
        EXPECT_EQ(disk_mount_dir_of_device("/dev/sdb1", dir), c.mounted);
        EXPECT_NE(std::memchr(dir, 0, sizeof dir), nullptr);
#if DVR_BOARD_NEWER
        // On the newer board the path's file system counts as 1 only when the mount was found and
        // its line says vfat.
        EXPECT_EQ(disk_fs_type_of_path("/usba/x.ps"), c.mounted && c.text.find("vfat") != std::string::npos ? 1 : 0);
#endif
    }
}

}  // namespace
}  // namespace dvr
