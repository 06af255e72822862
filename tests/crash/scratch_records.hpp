// A scratch file of fixed-size records with an appender and a rewriter of the shapes the
// storage code has, under one SysV lock. The rewriter can be broken on purpose, so that the
// crash-point runner and the eight writers are seen to catch what they are there to catch.
#pragma once

#include "system/ipc.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::test::scratch {

// A recording index record's size.
constexpr std::size_t record_size = 108;

// `text` padded with blanks, ended by a newline: one record.
std::string record(std::string_view text);

// The file's records in order; throws std::runtime_error when it does not hold whole ones.
std::vector<std::string> records_of(const std::string& path);

// Appends one record under the lock, in one write.
void append(const std::string& path, ipc::ResourceLock& lock, std::string_view record);

enum class Fault {
    none,
    delete_first,            // unlinks the target before the rename
    release_before_rename,   // gives the lock back before the rename
    no_file_sync,            // renames a temporary it never synced
    no_directory_sync,       // leaves the rename unsynced
    unlocked_first_read,     // reads without the lock, then takes it and reads again (a long
                             // rebuild's catch-up read)
    sort_in_place,           // sorts the records in a shared mapping of the target
    exclusive_temporary,     // creates "PATH.tmp" exclusively: a stale one stops it
    unique_temporary,        // a temporary of a new name each time: stale ones stay
};

// Replaces the file by its records that `keep` accepts, sorted, through "PATH.tmp" in the same
// directory (a stale one is overwritten): lock, read, write, fsync, rename, fsync of the
// directory, unlock; or as `fault` breaks it.
void rewrite(const std::string& path, ipc::ResourceLock& lock, const std::function<bool(std::string_view)>& keep,
             Fault fault = Fault::none);

}  // namespace dvr::test::scratch
