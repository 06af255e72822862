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
#include <vector>

namespace dvr::index {

// Calls visit(const unsigned char* record) for each whole record of `size` bytes from the
// descriptor's offset on, reading `per_read` records at a time, until the end of the file or
// until visit returns false. Returns the number of records visited, or the read that failed
// (after the records read whole before it were visited): a file whose read failed is no
// shorter file.
template <class Visit>
platform::Result<std::uint64_t> for_each_record(int fd, std::size_t size, std::size_t per_read, Visit visit)
{
    std::vector<unsigned char> buffer(size * per_read);
    std::size_t held = 0;   // bytes of a record not yet whole, at the buffer's start
    std::uint64_t visited = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return platform::last_error("read");
        if (got == 0)
            return visited;
        const std::size_t have = held + static_cast<std::size_t>(got);
        const std::size_t whole = have / size;
        for (std::size_t i = 0; i < whole; ++i) {
            ++visited;
            if (!visit(buffer.data() + i * size))
                return visited;
        }
        held = have - whole * size;
        if (held > 0)
            std::memmove(buffer.data(), buffer.data() + whole * size, held);
    }
}

}  // namespace dvr::index
