// Loop disks of a test world (world.hpp, "Disks"). Only the loop devices the machine already
// has are used: LOOP_CTL_GET_FREE could add a node to the host's /dev.
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace dvr::world {
namespace {

constexpr const char* block_class = "/sys/block";
constexpr auto busy_patience = std::chrono::minutes(2);
constexpr auto busy_pause = std::chrono::milliseconds(50);

[[noreturn]] void fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

struct Loop {
    std::string name;   // "loop3"
    dev_t device;
};

// The machine's loop devices, lowest number first, as sysfs lists them.
std::vector<Loop> machine_loops()
{
    std::vector<Loop> loops;
    DIR* dir = ::opendir(block_class);
    if (!dir)
        fail(errno, std::string("opendir ") + block_class);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0)
            continue;
        unsigned major = 0, minor = 0;
        std::FILE* dev = std::fopen((std::string(block_class) + "/" + name + "/dev").c_str(), "re");
        if (!dev)
            continue;
        const bool read = std::fscanf(dev, "%u:%u", &major, &minor) == 2;
        std::fclose(dev);
        if (read)
            loops.push_back({name, ::makedev(major, minor)});
    }
    ::closedir(dir);
    std::sort(loops.begin(), loops.end(), [](const Loop& a, const Loop& b) { return ::minor(a.device) < ::minor(b.device); });
    return loops;
}

// A bound loop shows its settings in sysfs.
bool bound(const Loop& loop)
{
    struct stat st {};
    return ::stat((std::string(block_class) + "/" + loop.name + "/loop").c_str(), &st) == 0;
}

void make_node(const std::string& node, dev_t device)
{
    const std::size_t slash = node.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(node.substr(0, slash));
    if (::unlink(node.c_str()) != 0 && errno != ENOENT)
        fail(errno, "unlink " + node);
    if (::mknod(node.c_str(), S_IFBLK | 0660, device) != 0)
        fail(errno, "mknod " + node);
}

// Binds the loop behind `fd` to the image: 0, or the errno of the refusal.
int configure(int fd, int backing, const LoopOptions& options)
{
    loop_config config {};
    config.fd = static_cast<std::uint32_t>(backing);
    config.info.lo_offset = options.offset;
    config.info.lo_sizelimit = options.size;
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (options.read_only ? LO_FLAGS_READ_ONLY : 0);
    config.block_size = options.sector_size;
    return ::ioctl(fd, LOOP_CONFIGURE, &config) == 0 ? 0 : errno;
}

}  // namespace

LoopDisk::LoopDisk(LoopDisk&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), node_(std::move(other.node_)), loop_(std::move(other.loop_))
{
}

LoopDisk& LoopDisk::operator=(LoopDisk&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        node_ = std::move(other.node_);
        loop_ = std::move(other.loop_);
    }
    return *this;
}

LoopDisk::~LoopDisk()
{
    reset();
}

void LoopDisk::reset()
{
    if (fd_ < 0)
        return;
    const int saved = errno;
    ::close(fd_);   // the last user gone, the loop clears itself
    ::unlink(node_.c_str());
    errno = saved;
    fd_ = -1;
}

LoopDisk attach_loop(const std::string& image, const std::string& node, const LoopOptions& options)
{
    if (!inside())
        throw std::logic_error("attach_loop: not inside a test world");
    const int mode = options.read_only ? O_RDONLY : O_RDWR;
    const int backing = ::open(image.c_str(), mode | O_CLOEXEC);
    if (backing < 0)
        fail(errno, "open " + image);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer {backing};

    const auto give_up = std::chrono::steady_clock::now() + busy_patience;
    for (;;) {
        for (const Loop& loop : machine_loops()) {
            if (bound(loop))
                continue;
            make_node(node, loop.device);
            const int fd = ::open(node.c_str(), mode | O_CLOEXEC);
            if (fd < 0)
                fail(errno, "open " + node + " (" + loop.name + ")");
            const int error = configure(fd, backing, options);
            if (error == 0)
                return LoopDisk(fd, node, loop.name);
            ::close(fd);
            ::unlink(node.c_str());
            // Another process took it between the look and the call.
            if (error != EBUSY)
                fail(error, "ioctl LOOP_CONFIGURE " + loop.name + " for " + image);
        }
        if (std::chrono::steady_clock::now() > give_up)
            fail(EBUSY, "attach_loop " + image + ": every loop device stays busy");
        std::this_thread::sleep_for(busy_pause);
    }
}

}  // namespace dvr::world
