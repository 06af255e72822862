// Reading and writing everything that was asked for: one read(2) or write(2) may move less
// than asked, or be interrupted by a signal. One loop serves files, devices and positioned
// transfers: the caller names the call to use.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace dvr::platform {

// What a transfer moved.
struct Transfer {
    std::size_t done = 0;   // bytes moved
    int error = 0;          // errno of the call that failed; 0 when none did
    bool whole = false;     // all that was asked for moved

    // As a single read(2) or write(2) of the whole would answer: the bytes moved, or -1 when
    // a call failed before any moved.
    ssize_t count() const { return error != 0 && done == 0 ? -1 : static_cast<ssize_t>(done); }
};

// The calls a transfer goes through: read(2) and write(2), the device seam's dev_read and
// dev_write, pread(2) and pwrite(2).
using ReadCall = ssize_t (*)(int fd, void* buf, std::size_t count);
using WriteCall = ssize_t (*)(int fd, const void* buf, std::size_t count);
using ReadAtCall = ssize_t (*)(int fd, void* buf, std::size_t count, off_t at);
using WriteAtCall = ssize_t (*)(int fd, const void* buf, std::size_t count, off_t at);

// Reads until `count` bytes are in, the file ends (error 0, not whole) or a call fails
// (errno set and kept in `error`). Bytes not read keep what they held.
Transfer read_all(int fd, void* buf, std::size_t count, ReadCall call = ::read);
// Reads at `at` and on, without moving the descriptor's position.
Transfer read_all_at(int fd, void* buf, std::size_t count, off_t at, ReadAtCall call = ::pread);

// Writes until all of `count` bytes are out or a call fails (errno set and kept in
// `error`); a call that takes nothing fails with EIO.
Transfer write_all(int fd, const void* buf, std::size_t count, WriteCall call = ::write);
Transfer write_all_at(int fd, const void* buf, std::size_t count, off_t at,
                      WriteAtCall call = ::pwrite);

inline Transfer write_all(int fd, std::string_view data, WriteCall call = ::write)
{
    return write_all(fd, data.data(), data.size(), call);
}

}  // namespace dvr::platform
