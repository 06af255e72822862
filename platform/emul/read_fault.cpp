// A plain file whose medium cannot give the bytes at one offset (the board setting
// `read_fails`): what a pulled or failing USB stick does to the program that reads it.
#include "platform/emul/emulated_device.hpp"

#include <cerrno>

namespace dvr::emul {
namespace {

class FaultyFile final : public EmulatedDevice {
public:
    FaultyFile(std::uint64_t offset, unsigned passes) : offset_(offset), passes_(passes) {}

    // A regular file has no driver to ask.
    int ioctl(int, unsigned long, void*) override
    {
        errno = ENOTTY;
        return -1;
    }

    ssize_t read(int fd, void* buf, std::size_t count) override
    {
        off_t position = ::lseek(fd, 0, SEEK_CUR);
        if (position < 0)
            return -1;
        const auto from = static_cast<std::uint64_t>(position);
        if (count == 0 || from > offset_ || from + count <= offset_)
            return ::read(fd, buf, count);
        if (passes_ > 0) {
            --passes_;
            return ::read(fd, buf, count);
        }
        // The bytes before the bad place come back; the read that reaches it fails.
        if (from < offset_)
            return ::read(fd, buf, static_cast<std::size_t>(offset_ - from));
        errno = EIO;
        return -1;
    }

private:
    std::uint64_t offset_;
    unsigned passes_;
};

}  // namespace

std::unique_ptr<EmulatedDevice> faulty_file(std::uint64_t offset, unsigned passes)
{
    return std::make_unique<FaultyFile>(offset, passes);
}

}  // namespace dvr::emul
