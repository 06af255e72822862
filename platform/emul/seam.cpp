// The seam of the emulated variant: devices whose node is a description are emulated, the
// board's clock and its wait scale come from /dev/emulation; the rest reaches the kernel.
#include "platform/clock.hpp"
#include "platform/device.hpp"
#include "platform/kernel_files.hpp"
#include "platform/process.hpp"

#include "platform/emul/board.hpp"
#include "platform/emul/emulated_device.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dvr::platform {
namespace {

struct Entry {
    dev_t dev;
    ino_t ino;
    std::shared_ptr<emul::EmulatedDevice> device;
};

// Open emulated devices by descriptor. A lock guards the table because the buzzer's
// beep thread reaches the GPIO device while the main thread may open others.
std::mutex table_lock;
std::map<int, Entry> table;

// The emulation behind `fd`, if `fd` is still the descriptor that dev_open returned:
// a descriptor closed behind the seam's back and reused for another file is not emulated.
std::shared_ptr<emul::EmulatedDevice> emulated(int fd)
{
    std::lock_guard guard(table_lock);
    auto it = table.find(fd);
    if (it == table.end())
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != it->second.dev || st.st_ino != it->second.ino) {
        table.erase(it);
        return nullptr;
    }
    return it->second.device;
}

void remember(int fd, const struct stat& st, std::shared_ptr<emul::EmulatedDevice> device)
{
    std::lock_guard guard(table_lock);
    table[fd] = Entry{st.st_dev, st.st_ino, std::move(device)};
}

// A plain file is just a file, unless the board's settings make its reads fail.
int open_plain(const char* path, int flags)
{
    int fd = ::open(path, flags);
    if (fd < 0)
        return fd;
    std::optional<emul::ReadFault> fault = emul::read_fault();
    struct stat opened {}, named {};
    if (fault && ::fstat(fd, &opened) == 0 && ::stat(fault->path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        remember(fd, opened, emul::faulty_file(fault->offset, fault->passes));
    return fd;
}

// The board's stand-in for a kernel file, when it has one: anything at DIR/PATH, also a link
// that leads nowhere (a file that is there but cannot be opened).
std::optional<std::string> kernel_fixture(const char* path)
{
    std::optional<std::string> dir = emul::kernel_files_dir();
    if (!dir || !path || path[0] != '/')
        return std::nullopt;
    std::string candidate = *dir + path;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0)
        return std::nullopt;
    return candidate;
}

}  // namespace

int open_kernel_file(const char* path)
{
    std::optional<std::string> fixture = kernel_fixture(path);
    return ::open(fixture ? fixture->c_str() : path, O_RDONLY | O_CLOEXEC);
}

bool kernel_file_exists(const char* path)
{
    if (kernel_fixture(path))
        return true;
    struct stat st {};
    return ::stat(path, &st) == 0;
}

int dev_open(const char* path, int flags)
{
    flags |= O_CLOEXEC;
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return ::open(path, flags);

    emul::ProbeResult probed = emul::probe(path);
    if (probed.kind == emul::Probe::plain)
        return open_plain(path, flags);
    if (probed.kind == emul::Probe::malformed) {
        emul::reject(probed.description, probed.error);
        return -1;
    }
    emul::OpenedDevice opened = emul::open_device(probed.description, flags);
    if (!opened.fd)
        return -1;
    if (::fstat(opened.fd.get(), &st) != 0)
        return -1;
    int fd = opened.fd.release();
    remember(fd, st, std::move(opened.device));
    return fd;
}

int dev_close(int fd)
{
    {
        std::lock_guard guard(table_lock);
        table.erase(fd);
    }
    return ::close(fd);
}

int dev_ioctl(int fd, unsigned long request, void* arg)
{
    if (auto device = emulated(fd))
        return device->ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

ssize_t dev_read(int fd, void* buf, std::size_t count)
{
    if (auto device = emulated(fd))
        return device->read(fd, buf, count);
    return ::read(fd, buf, count);
}

ssize_t dev_write(int fd, const void* buf, std::size_t count)
{
    if (auto device = emulated(fd))
        return device->write(fd, buf, count);
    return ::write(fd, buf, count);
}

off_t dev_lseek(int fd, off_t offset, int whence)
{
    return ::lseek(fd, offset, whence);
}

int dev_fsync(int fd)
{
    if (auto device = emulated(fd))
        return device->sync(fd);
    return ::fsync(fd);
}

timeval current_time()
{
    timeval now {};
    if (!emul::clock_now(now))
        ::gettimeofday(&now, nullptr);
    return now;
}

int set_current_time(const timeval& time)
{
    if (emul::is_board())
        return emul::set_clock(time);
    return ::settimeofday(&time, nullptr);
}

void wait_seconds(unsigned seconds)
{
    sleep_monotonic(wait_length(seconds));
}

double wait_length(unsigned seconds)
{
    return seconds * emul::wait_scale();
}

int restart_board()
{
    if (emul::note_restart() != 0)
        return -1;
    wait_forever();
}

}  // namespace dvr::platform
