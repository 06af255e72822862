/*
 * Keeps fixed-size, newline-ended records in a scratch file, and reads, appends and rewrites them
 * under an inter-process lock. A rewrite reads every record, sorts them, keeps those the predicate
 * accepts, writes them to a temporary file, syncs it and renames it over the target, then syncs
 * the directory. A Fault value changes that sequence in one chosen way: it can skip a sync, unlink
 * the target first, release the lock early, read without the lock, change how the temporary is
 * made, or sort the mapped target in place. Every failure throws std::system_error built from
 * errno.
 */
#include "tests/crash/scratch_records.hpp"

#include "platform/fd.hpp"
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace dvr::test::scratch {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    // fail reads errno only when it throws, so callers whose error came from elsewhere set errno
    // first, as write_whole and records_of do.
    throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd open_or_fail(const std::string& path, int flags, mode_t mode = 0644)
{
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd)
        fail("open " + path);
    return fd;
}

void write_whole(int fd, std::string_view data, const std::string& path)
{
    const platform::Transfer out = platform::write_all(fd, data);
    if (!out.whole) {
        errno = out.error;
        fail("write " + path);
    }
}

void sync_directory(const std::string& path)
{
    // The directory is the path up to its last slash; a path without one opens the whole path as
    // the directory.
    UniqueFd dir = open_or_fail(path.substr(0, path.rfind('/')), O_RDONLY | O_DIRECTORY);
    if (::fsync(dir.get()) != 0)
        fail("fsync " + path);
}

struct Record {
    char bytes[record_size];
    // The comparison is byte by byte over the whole record, which orders equal-length records as
    // std::string comparison does.
    bool operator<(const Record& other) const { return std::memcmp(bytes, other.bytes, record_size) < 0; }
};

void sort_in_shared_mapping(const std::string& path)
{
    UniqueFd fd = open_or_fail(path, O_RDWR);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("fstat " + path);
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a zero length, so an empty file is left as it is.
    if (size == 0)
        return;
    UniqueMapping map({::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), size});
    if (!map)
        fail("mmap " + path);
    auto* first = static_cast<Record*>(map.get().address);
    // The sort writes straight into the target's shared pages, and no copy of the old order is
    // kept. A trailing partial record past the last whole one is left unsorted.
    std::sort(first, first + size / record_size);
}

}  // namespace

std::string record(std::string_view text)
{
    std::string r(text.substr(0, record_size - 1));
    // The text is cut or padded with spaces to record_size - 1 bytes, so the newline always lands
    // on the last byte.
    r.resize(record_size - 1, ' ');
    return r + '\n';
}

std::vector<std::string> records_of(const std::string& path)
{
    // In one read, as an index is read: the kills then stop at the calls that matter.
    UniqueFd fd = open_or_fail(path, O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("fstat " + path);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const platform::Transfer in = platform::read_all(fd.get(), text.data(), text.size());
    if (!in.whole) {
        errno = in.error != 0 ? in.error : EIO;
        fail("read " + path);
    }
    if (text.size() % record_size != 0)
        throw std::runtime_error(path + ": " + std::to_string(text.size()) + " bytes are no whole records");
    std::vector<std::string> records;
    for (std::size_t at = 0; at < text.size(); at += record_size) {
        std::string r = text.substr(at, record_size);
        // A record whose first newline is not its last byte, such as one whose text held a
        // newline, is rejected.
        if (r.find('\n') != record_size - 1)
            throw std::runtime_error(path + ": a broken record at byte " + std::to_string(at));
        records.push_back(r);
    }
    return records;
}

void append(const std::string& path, ipc::ResourceLock& lock, std::string_view record)
{
    ipc::ResourceGuard held(lock);
    UniqueFd fd = open_or_fail(path, O_WRONLY | O_APPEND | O_CREAT);
    write_whole(fd.get(), record, path);
}

void rewrite(const std::string& path, ipc::ResourceLock& lock, const std::function<bool(std::string_view)>& keep,
             Fault fault)
{
    if (fault == Fault::sort_in_place) {
        ipc::ResourceGuard held(lock);
        sort_in_shared_mapping(path);
        return;
    }
    // The result is discarded: only the unlocked read itself matters.
    if (fault == Fault::unlocked_first_read)
        (void)records_of(path);   // the long part, without the lock
    ipc::ResourceGuard held(lock);

    std::vector<std::string> records = records_of(path);
    std::string text;
    std::sort(records.begin(), records.end());
    for (const std::string& r : records)
        if (keep(r))
            text += r;

    // With O_TRUNC, this fixed name reuses a temporary left by a killed run. With O_EXCL, that
    // leftover file makes the open fail with EEXIST.
    std::string temporary = path + ".tmp";
    {
        UniqueFd fd;
        if (fault == Fault::unique_temporary) {
            temporary = path + ".XXXXXX";
            // mkostemp fills in the XXXXXX in place, so each run gets a new name and a killed
            // run's file stays behind.
            fd = UniqueFd(::mkostemp(temporary.data(), O_CLOEXEC));
            if (!fd)
                fail("mkostemp " + temporary);
        } else {
            fd = open_or_fail(temporary, O_WRONLY | O_CREAT | (fault == Fault::exclusive_temporary ? O_EXCL : O_TRUNC));
        }
        write_whole(fd.get(), text, temporary);
        // The descriptor closes at the end of this block, after the sync and before the rename.
        if (fault != Fault::no_file_sync && ::fsync(fd.get()) != 0)
            fail("fsync " + temporary);
    }
    if (fault == Fault::delete_first && ::unlink(path.c_str()) != 0)
        fail("unlink " + path);
    if (fault == Fault::release_before_rename)
        held.release();
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("rename " + temporary);
    // Syncing the directory makes the rename itself durable, not only the new file's data.
    if (fault != Fault::no_directory_sync)
        sync_directory(path);
}

}  // namespace dvr::test::scratch
