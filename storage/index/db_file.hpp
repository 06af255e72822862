// What the index queries and the flat-layout operations share inside the library: the lock
// held for a scope, an index database opened as every file on a disk is, its records read in
// large blocks, and the record's name as at most 42 characters.
#pragma once

#include "storage/index/db_lock.hpp"
#include "storage/index/search_db_record.hpp"

#include "platform/fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace dvr::sdb {

inline constexpr std::int64_t record_bytes = SEARCH_DB_RECORD_SIZE;
// Characters a record's name holds at most: bytes 4..45 (byte 46 may carry other data in the
// records of the recorder's programs).
inline constexpr std::size_t name_chars = 42;

// The index-database lock (0x507) for a scope; re-entrant per thread.
class IndexGuard : public ipc::ResourceGuard {
public:
    IndexGuard() : ipc::ResourceGuard(index::db_lock) {}
};

// The record's name: up to its terminator, at most 42 characters.
std::string_view name_of(const unsigned char* record);
inline std::string_view name_of(const search_db_record& r) { return name_of(r.bytes); }
// Whether the record's name is `name` (a name of more than 42 characters is no record's).
bool name_is(const unsigned char* record, const char* wanted);

// The signed start and end times of a record.
std::int32_t start_of(const unsigned char* record);
std::int32_t end_of(const unsigned char* record);
// Writes the position field.
void set_position(search_db_record& r, std::int64_t k);

// Opens an index database as a file on a disk is opened (no link followed, no waiting on a
// fifo, regular files only). With `create` it is opened for reading and writing and made with
// mode 0644 when missing. No descriptor, errno set, on failure.
UniqueFd open_database(const char* path, bool create = false, bool writable = false);

// Records of an open database, read in large blocks: asking for the records of the block read
// last costs no system call. Forward and backward scans both read whole blocks.
class Records {
public:
    static constexpr std::int64_t block_records = 8192;

    // `count`: the records the scan may reach (whole records of the size at the start).
    Records(int fd, std::int64_t count);
    // The whole records of an open database: its size / 108; -1 when fstat fails.
    static std::int64_t count_of(int fd);

    std::int64_t count() const { return count_; }
    int fd() const { return fd_; }

    // Record k, or nullptr when k is outside the database or it cannot be read whole (the file
    // shrank, or a read failed: errno says which, 0 for a short read). `backward`: the scan
    // goes towards the front, so the block read ends at k.
    const unsigned char* at(std::int64_t k, bool backward = false);
    // Copies record k into out: false as for at().
    bool copy(std::int64_t k, search_db_record& out, bool backward = false);
    // Whether a read failed (not the end of the records): a scan that met one read no whole file.
    bool failed() const { return failed_; }

private:
    int fd_;
    std::int64_t count_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::int64_t first_ = 0;   // record number of buffer_[0]
    std::int64_t held_ = 0;    // whole records in buffer_
    bool failed_ = false;
};

}  // namespace dvr::sdb
