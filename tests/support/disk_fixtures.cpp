#include "tests/support/disk_fixtures.hpp"

#include "platform/process.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace dvr::test {
namespace {

std::string format(const char* pattern, auto... values)
{
    char line[256];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

// A field of fixed width as the SCSI layer shows it: cut there, blank-padded.
std::string padded(const std::string& text, std::size_t width)
{
    std::string field = text.substr(0, width);
    field.resize(width, ' ');
    return field;
}

void put_le32(unsigned char* p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

std::string proc_partitions(const std::vector<PartitionLine>& lines)
{
    std::string text = "major minor  #blocks  name\n\n";
    for (const PartitionLine& l : lines)
        text += format("%4d  %7d %10llu %s\n", l.major, l.minor, static_cast<unsigned long long>(l.blocks),
                       l.name.c_str());
    return text;
}

std::string proc_scsi(const std::vector<ScsiEntry>& entries)
{
    std::string text = "Attached devices:\n";
    for (const ScsiEntry& e : entries) {
        text += format("Host: scsi%d Device: %s Channel: %02d Id: %02d Lun: %02d\n", e.host, e.device.c_str(),
                       e.channel, e.id, e.lun);
        text += "  Vendor: " + padded(e.vendor, 8) + " Model: " + padded(e.model, 16) + " Rev: " + padded(e.rev, 4) + "\n";
        text += "  Type:   " + padded(e.type, 17) + "               ANSI  SCSI revision: 05\n";
    }
    return text;
}

std::string usb_storage_host(int host)
{
    return format("   Host scsi%d: usb-storage\n", host) +
           "       Vendor: Generic\n"
           "      Product: Flash Disk\n"
           "Serial Number: 0123456789AB\n"
           "     Protocol: Transparent SCSI\n"
           "    Transport: Bulk\n"
           "       Quirks:\n";
}

void kernel_file(const std::string& path, const std::string& content)
{
    const std::string fixture = world::kernel_files_dir + path;
    world::make_dirs(fixture.substr(0, fixture.rfind('/')));
    world::write_file(fixture, content, 0444);
}

void ide_disk(const std::string& name, const std::string& media, const std::string& model, std::uint64_t capacity)
{
    const std::string channel = name == "hda" || name == "hdb" ? "ide0" : "ide1";
    const std::string dir = "/proc/ide/" + channel + "/" + name;
    world::bind_proc_fixture(dir + "/media", media + "\n");
    world::bind_proc_fixture(dir + "/model", model + "\n");
    world::bind_proc_fixture(dir + "/capacity", std::to_string(capacity) + "\n");
}

void scsi_disk(const std::string& path, const ScsiDisk& disk)
{
    std::string text = "device = scsi\n";
    text += format("host = %d\nchannel = %d\nid = %d\nlun = %d\nunique_id = %u\n", disk.host, disk.channel, disk.id,
                   disk.lun, disk.unique_id);
    if (!disk.bus.empty())
        text += "bus = " + disk.bus + "\n";
    const std::string data = disk.data.empty() ? path + ".data" : disk.data;
    text += "data = " + data + "\n";
    world::write_file(path, text);
    struct stat st {};
    if (::stat(data.c_str(), &st) != 0)
        world::write_file(data, "");
}

void sparse_image(const std::string& path, std::uint64_t bytes)
{
    world::write_file(path, "");
    if (::truncate(path.c_str(), static_cast<off_t>(bytes)) != 0)
        throw std::system_error(errno, std::generic_category(), "truncate " + path);
}

void write_mbr(const std::string& image, const std::vector<MbrEntry>& entries, bool signed_)
{
    unsigned char sector[512] = {};
    for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
        unsigned char* e = sector + 446 + 16 * i;
        e[4] = entries[i].type;
        e[5] = entries[i].end_head;
        e[6] = entries[i].end_sector;
        put_le32(e + 8, entries[i].start);
        put_le32(e + 12, entries[i].sectors);
    }
    if (signed_) {
        sector[510] = 0x55;
        sector[511] = 0xAA;
    }
    write_at(image, 0, std::string(reinterpret_cast<const char*>(sector), sizeof sector));
}

void write_at(const std::string& path, std::uint64_t offset, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
        throw std::system_error(error, std::generic_category(), "pwrite " + path);
}

std::string read_at(const std::string& path, std::uint64_t offset, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    std::string bytes(size, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
    const int error = errno;
    ::close(fd);
    if (n < 0)
        throw std::system_error(error, std::generic_category(), "pread " + path);
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

std::string run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input)
{
    std::vector<const char*> args;
    std::string line;
    for (const std::string& a : argv) {
        args.push_back(a.c_str());
        line += (line.empty() ? "" : " ") + a;
    }
    args.push_back(nullptr);
    platform::Command command;
    command.argv = args.data();
    command.input = input;
    command.output = platform::Stream::capture;
    command.errors = platform::Stream::capture;
    const platform::Result<platform::Exit> ran = platform::run(command);
    if (!ran || !ran->exited(0))
        throw std::runtime_error(line + " failed" + (ran ? ": " + ran->output : std::string()));
    return ran->output;
}

}  // namespace dvr::test
