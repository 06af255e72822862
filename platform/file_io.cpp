#include "platform/file_io.hpp"

#include <cerrno>

namespace dvr::platform {
namespace {

// The one loop: `step(done)` moves bytes from offset `done` of the buffer on, as read(2) or
// write(2) answers. A call that moves nothing is the end of the file for a read, a failure
// for a write.
template <typename Step>
Transfer transfer(std::size_t count, bool reading, Step step)
{
    Transfer t;
    while (t.done < count) {
        const ssize_t n = step(t.done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            t.error = errno;
            return t;
        }
        if (n == 0) {
            if (!reading)
                t.error = errno = EIO;
            return t;
        }
        t.done += static_cast<std::size_t>(n);
    }
    t.whole = true;
    return t;
}

}  // namespace

Transfer read_all(int fd, void* buf, std::size_t count, ReadCall call)
{
    auto* bytes = static_cast<unsigned char*>(buf);
    return transfer(count, true, [&](std::size_t done) { return call(fd, bytes + done, count - done); });
}

Transfer read_all_at(int fd, void* buf, std::size_t count, off_t at, ReadAtCall call)
{
    auto* bytes = static_cast<unsigned char*>(buf);
    return transfer(count, true, [&](std::size_t done) {
        return call(fd, bytes + done, count - done, at + static_cast<off_t>(done));
    });
}

Transfer write_all(int fd, const void* buf, std::size_t count, WriteCall call)
{
    const auto* bytes = static_cast<const unsigned char*>(buf);
    return transfer(count, false, [&](std::size_t done) { return call(fd, bytes + done, count - done); });
}

Transfer write_all_at(int fd, const void* buf, std::size_t count, off_t at, WriteAtCall call)
{
    const auto* bytes = static_cast<const unsigned char*>(buf);
    return transfer(count, false, [&](std::size_t done) {
        return call(fd, bytes + done, count - done, at + static_cast<off_t>(done));
    });
}

}  // namespace dvr::platform
