// Index records and files as the index tests and benchmarks lay them out and read them back.
#pragma once

#include "storage/index/search_db_record.h"
#include "system/record.h"
#include "tests/support/recorder_records.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <string>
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

// Mounts a 64 KiB tmpfs on dir, for rewrites that must find the disk full.
inline void mount_small_disk(const char* dir)
{
    world::make_dirs(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "size=64k") != 0)
        throw std::runtime_error(std::string("mount tmpfs on ") + dir);
}

// Fills what is left of the disk of dir with dir/filler.lt.
inline void fill_disk(const std::string& dir)
{
    const int fd = ::open((dir + "/filler.lt").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        throw std::runtime_error("open " + dir + "/filler.lt");
    const std::string filler(4096, 'f');
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    ::close(fd);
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

inline bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace dvr::test
