// Reading an index database's records in file order, many at a time: the rewrites, the merge,
// the maps and the export read whole files record by record. A torn last record (a size that
// is not a whole number of records) is not handed out.
#pragma once

#include "platform/file_io.hpp"
#include "storage/index/search_db_record.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace dvr::index {

class RecordStream {
public:
    explicit RecordStream(int fd, std::size_t records_per_read = 1024)
        : fd_(fd), buffer_(records_per_read * SEARCH_DB_RECORD_SIZE)
    {
    }

    // The next whole record, or nullptr at the end of the file or on a read error (error()).
    const search_db_record* next()
    {
        if (at_ == used_ && !fill())
            return nullptr;
        const auto* r = reinterpret_cast<const search_db_record*>(buffer_.data() + at_);
        at_ += SEARCH_DB_RECORD_SIZE;
        return r;
    }

    int error() const { return error_; }

private:
    bool fill()
    {
        if (ended_)
            return false;
        const platform::Transfer t = platform::read_all(fd_, buffer_.data(), buffer_.size());
        error_ = t.error;
        used_ = t.done - t.done % SEARCH_DB_RECORD_SIZE;
        at_ = 0;
        if (!t.whole)
            ended_ = true;
        return used_ > 0;
    }

    int fd_;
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

}  // namespace dvr::index
