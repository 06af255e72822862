// Fixed-size records read from a file in large blocks: the .idx entries (the index databases'
// records go through RecordStream, whose reads tell their errors). Only whole records are
// seen; a tail still being written is left.
#pragma once

#include "platform/result.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace dvr::index {

// Calls visit(const unsigned char* record) for each whole record of `size` bytes from the
// descriptor's offset on, reading `per_read` records at a time, until the end of the file,
// until `limit` bytes were read (the file's size when the caller looked: no read is made
// only to hear of its end) or until visit returns false. Returns the number of records
// visited, or the read that failed (after the records read whole before it were visited): a
// file whose read failed is no shorter file.
template <class Visit>
platform::Result<std::uint64_t> for_each_record(int fd, std::size_t size, std::size_t per_read, Visit visit,
                                                std::uint64_t limit = UINT64_MAX)
{
    // Not cleared: only what a read filled is looked at, and clearing 64 KiB for each .idx
    // of a disk's thousands was a good part of reading a short one.
    const std::size_t room = size * per_read;
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(room);
    std::size_t held = 0;   // bytes of a record not yet whole, at the buffer's start
    std::uint64_t visited = 0;
    for (std::uint64_t read = 0; read < limit;) {
        const ssize_t got = ::read(fd, buffer.get() + held, room - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return platform::last_error("read");
        if (got == 0)
            return visited;
        read += static_cast<std::uint64_t>(got);
        const std::size_t have = held + static_cast<std::size_t>(got);
        const std::size_t whole = have / size;
        for (std::size_t i = 0; i < whole; ++i) {
            ++visited;
            if (!visit(buffer.get() + i * size))
                return visited;
        }
        held = have - whole * size;
        if (held > 0)
            std::memmove(buffer.get(), buffer.get() + whole * size, held);
    }
    return visited;
}

}  // namespace dvr::index
