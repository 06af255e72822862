// Reading an index database's records in file order, many at a time: the rewrites, the merge,
// the catch-ups and the export read whole files record by record. Every read starts at a whole
// record, and a torn last record (a size that is not a whole number of records) is not handed
// out. The end of the file and a read that failed are two answers: what a failed read cut
// short must never pass for the whole file.
#pragma once

#include "platform/file_io.hpp"
#include "platform/result.hpp"
#include "storage/index/search_db_record.h"

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace dvr::index {

class RecordStream {
public:
    // The records of the file open at fd from `from` on, rounded down to a whole record; the
    // descriptor's own position is neither used nor moved.
    explicit RecordStream(int fd, off_t from = 0, std::size_t records_per_read = 1024)
        : fd_(fd), at_file_(from - from % SEARCH_DB_RECORD_SIZE), buffer_(records_per_read * SEARCH_DB_RECORD_SIZE)
    {
    }

    // The next whole record; nullptr at the end of the file. A read that failed gives its
    // error instead (again on every later call), after the whole records read before it.
    platform::Result<const search_db_record*> next()
    {
        if (at_ == used_ && !fill()) {
            if (error_ != 0)
                return platform::SysError {"read", error_};
            return static_cast<const search_db_record*>(nullptr);
        }
        const auto* r = reinterpret_cast<const search_db_record*>(buffer_.data() + at_);
        at_ += SEARCH_DB_RECORD_SIZE;
        return r;
    }

private:
    bool fill()
    {
        if (ended_)
            return false;
        const platform::Transfer t = platform::read_all_at(fd_, buffer_.data(), buffer_.size(), at_file_);
        error_ = t.error;
        used_ = t.done - t.done % SEARCH_DB_RECORD_SIZE;
        at_file_ += static_cast<off_t>(used_);
        at_ = 0;
        if (!t.whole)
            ended_ = true;
        return used_ > 0;
    }

    int fd_;
    off_t at_file_;
    std::vector<unsigned char> buffer_;
    std::size_t used_ = 0;
    std::size_t at_ = 0;
    bool ended_ = false;
    int error_ = 0;
};

// The name field as the index reads it: at most SEARCH_DB_NAME_MAX characters.
inline std::string_view record_name(const search_db_record& r)
{
    const char* name = reinterpret_cast<const char*>(r.bytes + SEARCH_DB_RECORD_OFF_name);
    return {name, ::strnlen(name, 42)};
}

// A record handed to a C caller: its name ends inside the field, so that a 42-character name
// gets its terminator in byte 46 (where other programs may keep a byte of their own). The
// stored record stays as it is; only the caller's copy is terminated.
inline void terminate_name(search_db_record& r)
{
    constexpr std::size_t chars = 42;
    char* name = reinterpret_cast<char*>(r.bytes + SEARCH_DB_RECORD_OFF_name);
    if (::strnlen(name, chars) == chars)
        name[chars] = '\0';
}

}  // namespace dvr::index
