// vm_config: the configuration's flash copies on the kernel's NAND simulator through its
// block device (tests/vm/run), linked statically with the newer build's library. The board
// variant (vm_config) saves and checks on nandsim's partitions, the emulated variant
// (emulated/vm_config) on their emulated twins, which it describes itself; the run compares
// the two transcripts and the flash each left.
//
//   vm_config nandsim          the simulator's parameters: the chip and its partitions
//   vm_config run RESULTS      on each configuration partition, two saves each followed by the
//                              boot's check; a write over a bad block through the block
//                              device; the partitions' bytes into RESULTS/mtdN.data
//
// Both partitions have their second erase block bad: /dev/mtd6 (flash "NAND") has three
// blocks, so the second copy goes to the third; /dev/mtd8 (flash "SPI") has two, so one copy
// is kept. Every check prints "ok: WHAT" or "FAIL: WHAT"; the status is 1 after any failure.
#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace dvr;

// The chip: 2 KiB pages with 64 out-of-band bytes, 128 KiB blocks, 256 MiB.
constexpr const char* chip = "first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15";
constexpr std::uint32_t page = 2048, oob = 64, block = 128 << 10;

// The partitions in the chip's order, in erase blocks; the rest of the chip follows.
struct Partition {
    int mtd;
    std::uint32_t blocks;
    const char* flash_type;   // the board description's flash that selects it; nullptr: none
    std::uint32_t bad;        // its bad block, by number in it; 0: none
};
const Partition partitions[] = {
    {0, 1, nullptr, 0},  {1, 1, nullptr, 0}, {2, 1, nullptr, 0}, {3, 1, nullptr, 0},
    {4, 1, nullptr, 0},  {5, 1, nullptr, 0}, {6, 3, "NAND", 1},  {7, 1, nullptr, 0},
    {8, 2, "SPI", 1},
};

bool failed = false;

void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    failed = failed || !ok;
}

int nandsim_parameters()
{
    std::string parts, bad;
    std::uint32_t first = 0;
    for (const Partition& p : partitions) {
        parts += (parts.empty() ? "" : ",") + std::to_string(p.blocks);
        if (p.bad)
            bad += (bad.empty() ? "" : ",") + std::to_string(first + p.bad);
        first += p.blocks;
    }
    std::printf("%s parts=%s badblocks=%s\n", chip, parts.c_str(), bad.c_str());
    return 0;
}

// A configuration record of this board (eight channels, NTSC), a pattern elsewhere.
std::vector<unsigned char> record(unsigned seed)
{
    std::vector<unsigned char> bytes(SYSTEM_GLOBAL_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    rec_set_u32(bytes.data() + 0, SYSTEM_MAGIC_NUMBER);
    rec_set_u32(bytes.data() + 4, 0);
    rec_set_u32(bytes.data() + 8, System_Factory_Version);
    rec_set_u32(bytes.data() + 12, 8);
    bytes[5525] = 0;
    return bytes;
}

void use_board(const char* flash_type)
{
    static machine_info info;
    info = {};
    rec::set(mi::view(info), mi::flash_type, flash_type);
    rec::set(mi::view(info), mi::hw_oem, "UXA");
    rec::set(mi::view(info), mi::video_channels, std::uint16_t {8});
    machine_info_pointer = &info;
}

void saves_and_checks(const Partition& p)
{
    use_board(p.flash_type);
    const std::string name = std::string(p.flash_type) + " (/dev/mtd" + std::to_string(p.mtd) + ")";
    for (unsigned seed : {3u, 5u}) {
        const std::vector<unsigned char> saved = record(seed);
        system_global image;
        std::memcpy(image.bytes, saved.data(), saved.size());
        system_global shared {};
        system_global_pointer = &shared;
        const int result = system_global_save(&image);
        // The video standard comes from the jumper, which reads NTSC without a shared record.
        system_global_pointer = nullptr;
        check(result == 1, name + ": the save of record " + std::to_string(seed) + " answers 1 (" +
                               std::to_string(result) + ")");
        system_global buffer;
        const int taken = system_global_check_magic(&buffer);
        check(taken == 1 && std::memcmp(buffer.bytes, saved.data(), saved.size()) == 0,
              name + ": the boot's check takes record " + std::to_string(seed) + " (" + std::to_string(taken) + ")");
    }
}

// What the kernel's block device does with a bad block: its erase fails there, on the write
// or on the sync that flushes it.
void write_over_bad_block(const Partition& p)
{
    const std::string path = "/dev/mtdblock" + std::to_string(p.mtd);
    const int fd = platform::dev_open(path.c_str(), O_RDWR);
    const std::vector<unsigned char> zeros(4096, 0);
    const off_t at = off_t {p.bad} * block;
    errno = 0;
    bool ok = fd >= 0 && platform::dev_lseek(fd, at, SEEK_SET) == at &&
              platform::write_all(fd, zeros.data(), zeros.size(), platform::dev_write).whole;
    ok = ok && platform::dev_fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0)
        platform::dev_close(fd);
    check(!ok && error == EIO, "a write over " + path + "'s bad block fails with EIO (" +
                                   (ok ? std::string("it went through") : std::string(std::strerror(error))) + ")");
}

bool dump(const Partition& p, const std::string& file)
{
    const std::string path = "/dev/mtd" + std::to_string(p.mtd);
    std::vector<char> bytes(std::size_t {p.blocks} * block);
    const int fd = platform::dev_open(path.c_str(), O_RDONLY);
    const bool read = fd >= 0 && platform::read_all(fd, bytes.data(), bytes.size(), platform::dev_read).whole;
    if (fd >= 0)
        platform::dev_close(fd);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return read && static_cast<bool>(out.flush());
}

#if VM_CONFIG_EMULATED
// The emulated twins of the configuration partitions, with the geometry and bad blocks of
// nandsim's and the sub-page the kernel gives its software ECC; their flash starts erased.
bool describe_twins()
{
    const std::string dir = "/tmp/config-twin";
    ::mkdir(dir.c_str(), 0755);
    for (const Partition& p : partitions) {
        if (!p.flash_type)
            continue;
        const std::string n = std::to_string(p.mtd);
        for (const char* state : {".data", ".oob", ".faults", ".marked_bad"})
            ::unlink((dir + "/mtd" + n + state).c_str());
        std::ofstream mtd("/dev/mtd" + n, std::ios::trunc);
        mtd << "device = mtd\ntype = nand\nsize = " << p.blocks * block << "\nerasesize = " << block
            << "\nwritesize = " << page << "\nsubpagesize = 512\noobsize = " << oob
            << "\nbad_blocks = " << p.bad * block << "\n";
        for (const char* state : {"data", "oob", "faults", "marked_bad"})
            mtd << state << " = " << dir << "/mtd" << n << "." << state << "\n";
        std::ofstream mtdblock("/dev/mtdblock" + n, std::ios::trunc);
        mtdblock << "device = mtdblock\n";
        if (!mtd.flush() || !mtdblock.flush())
            return false;
    }
    return true;
}
#endif

int run(const std::string& results)
{
#if VM_CONFIG_EMULATED
    if (!describe_twins()) {
        std::perror("vm_config: the emulated partitions");
        return 2;
    }
#endif
    for (const Partition& p : partitions)
        if (p.flash_type)
            saves_and_checks(p);
    write_over_bad_block(partitions[6]);
    for (const Partition& p : partitions)
        if (p.flash_type)
            check(dump(p, results + "/mtd" + std::to_string(p.mtd) + ".data"),
                  "/dev/mtd" + std::to_string(p.mtd) + " read whole");
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "nandsim")
        return nandsim_parameters();
    if (args.size() == 2 && args[0] == "run")
        return run(args[1]);
    std::fputs("usage: vm_config nandsim | run RESULTS\n", stderr);
    return 2;
}
