// What the library reads of a disk's first sectors and of /proc/ide, over one input cut into
// four files (support.hpp):
//   1. the disk's first bytes, at /dev/sdb and at /dev/hda (plain files: short devices too)
//   2. a partition number as a decimal number, for the entry lookups
//   3. /proc/ide/ide0/hda/model (the emulated board's kernel file; missing: none)
//   4. /proc/ide/ide0/hda/capacity (the same)
// Parsers: the MBR entries and their type table, the FAT label, the file-system probe, the
// MBR dump, the IDE partition-table cache, the geometry from the MBR, the IDE model and
// capacity. Beyond not crashing: the answers are the listed ones (a known type id or -1,
// a name, 0 to 3 ...), the geometry keeps 1 to 256 heads and 1 to 63 sectors and leaves the
// descriptor after the bytes it read, the model keeps at most 63 characters.
#include "tests/fuzz/support.hpp"

#include "platform/device.hpp"
#include "platform/emul/description.hpp"
#include "storage/disk.h"
#include "tests/world/world.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using dvr::fuzz::require;

bool known_type(int id)
{
    for (const disk_partition_type* row = disk_partition_type_table; row->name; ++row)
        if (static_cast<int>(row->id) == id)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto files = dvr::fuzz::cut(data, size, 4);
    const std::string sectors = files[0].value_or("");
    dvr::world::write_file("/dev/sdb", sectors);
    // Bytes that open with "device = ..." describe an emulated device to the seam, not a
    // disk's first sector: no disk holds them as far as these readers can tell.
    if (dvr::emul::probe("/dev/sdb").kind != dvr::emul::Probe::plain)
        return 0;
    dvr::world::write_file("/dev/hda", sectors);
    const int n = std::atoi(dvr::fuzz::as_c_text(files[1].value_or("1")).c_str());
    dvr::fuzz::lay_out_kernel_file("/proc/ide/ide0/hda/model", files[2]);
    dvr::fuzz::lay_out_kernel_file("/proc/ide/ide0/hda/capacity", files[3]);

    const int id = disk_partition_type_id("/dev/sdb", n);
    require(id == -1 || known_type(id), "a type id that the table does not hold");
    require(disk_partition_type_name("/dev/sdb") != nullptr, "no type name");
    const int fat = disk_check_fat_boot_sector("/dev/sdb");
    require(fat == 0 || fat == 1, "a FAT check answered neither 0 nor 1");
    const int fs = disk_probe_fs_type("/dev/sdb");
    require(fs >= 0 && fs <= 3, "a file-system probe outside 0 to 3");
    require(disk_dump_mbr("/dev/sdb") == 1, "the dump of a readable device failed");
    require(disk_read_partition_table("/dev/hda") == 1, "an IDE disk's table was not read");
    const int sys_id = disk_partition_sys_id("/dev/hda", n);
    require(sys_id >= 0 && sys_id <= 255, "a partition's type byte outside 0 to 255");

    dvr::platform::UniqueDevice fd(dvr::platform::dev_open("/dev/sdb", O_RDONLY));
    require(static_cast<bool>(fd), "the device did not open");
    int heads = 0, per_track = 0, cylinders = -1;
    const int result = disk_get_geometry(fd.get(), &heads, &per_track, &cylinders);
    require(result == cylinders, "the geometry's answer is not its cylinders");
    require(heads >= 1 && heads <= 256 && per_track >= 1 && per_track <= 63, "a geometry outside its ranges");
    require(dvr::platform::dev_lseek(fd.get(), 0, SEEK_CUR) == static_cast<off_t>(std::min<std::size_t>(sectors.size(), 512)),
            "the geometry left the descriptor elsewhere than after what it read");

    const char* model = disk_ide_model("/dev/hda");
    require(!model || std::strlen(model) <= 63, "an IDE model longer than 63 characters");
    disk_ide_capacity("/dev/hda");
    return 0;
}
