// Index records and files as the index tests and benchmarks lay them out and read them back.
#pragma once

#include "storage/index/search_db_record.h"
#include "system/record.h"
#include "tests/support/recorder_records.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace dvr::test {

// The recorder's records, tmpfs disks mounted on the directories named, local time UTC.
struct IndexDisks : Recorder {
    explicit IndexDisks(std::initializer_list<const char*> mounted = {"/hdda"})
    {
        for (const char* dir : mounted)
            world::mount_tmpfs(dir);
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
};

// A record of the current form: name, times, in use; minute-mask entry i holds bit i and
// `minute_mask_base` shifted by i.
inline search_db_record index_record(const std::string& name, std::int32_t start, std::int32_t end,
                                     std::uint16_t minute_mask_base = 0)
{
    search_db_record r {};
    std::memcpy(r.bytes, SEARCH_DB_RECORD_TAG, 4);
    std::snprintf(reinterpret_cast<char*>(r.bytes + SEARCH_DB_RECORD_OFF_name), SEARCH_DB_RECORD_LEN_name, "%s",
                  name.c_str());
    r.bytes[SEARCH_DB_RECORD_OFF_in_use] = 1;
    rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_start, static_cast<std::uint32_t>(start));
    rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_end, static_cast<std::uint32_t>(end));
    for (int i = 0; i < 10; ++i)
        rec_set_u16(r.bytes + SEARCH_DB_RECORD_OFF_minute_masks + 2 * i,
                    static_cast<std::uint16_t>(minute_mask_base << i | 1u << i));
    return r;
}

inline std::string bytes_of(const std::vector<search_db_record>& records)
{
    std::string out;
    for (const auto& r : records)
        out.append(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
    return out;
}

// The names of the whole records of an index file, in order.
inline std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    const std::string bytes = world::read_file(path);
    for (std::size_t at = 0; at + SEARCH_DB_RECORD_SIZE <= bytes.size(); at += SEARCH_DB_RECORD_SIZE)
        names.emplace_back(bytes.c_str() + at + SEARCH_DB_RECORD_OFF_name);
    return names;
}

// Fills the file system of `path` with a file there (its name: one the index code keeps)
// until a write fails.
inline void fill_disk(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    const std::string filler(4096, 'f');
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    ::close(fd);
}

inline bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace dvr::test
