/*
 * Reads the index database's fixed-size records. A group of accessors reads fields straight from a
 * record's raw bytes, and open_database opens the database files. Records keeps one block of up to
 * 8192 records in a buffer and serves record k from it; it rereads from the file only when k falls
 * outside that block. A scan builds Records with a count, usually from count_of, then calls at or
 * copy once per record. A scan towards the front passes backward, so that each reread block ends
 * at k and the next records it asks for are already held.
 */
#include "storage/index/db_file.hpp"


#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dvr::sdb {

std::string_view name_of(const unsigned char* record)
{
    const char* text = reinterpret_cast<const char*>(record + SEARCH_DB_RECORD_OFF_name);
    return std::string_view(text, ::strnlen(text, name_chars));
}

bool name_is(const unsigned char* record, const char* wanted)
{
    if (wanted == nullptr)
        return false;
    // Counting up to 43 characters shows an over-long name (43 > 42 gives false) without reading
    // any further into `wanted`.
    const std::size_t length = ::strnlen(wanted, name_chars + 1);
    return length <= name_chars && name_of(record) == std::string_view(wanted, length);
}

std::int32_t start_of(const unsigned char* record)
{
    // The field is stored unsigned; it is reinterpreted as signed here.
    return static_cast<std::int32_t>(rec_get_u32(record + SEARCH_DB_RECORD_OFF_start));
}

std::int32_t end_of(const unsigned char* record)
{
    return static_cast<std::int32_t>(rec_get_u32(record + SEARCH_DB_RECORD_OFF_end));
}

void set_position(search_db_record& r, std::int64_t k)
{
    // Only the low 32 bits of k are stored.
    rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_position, static_cast<std::uint32_t>(k));
}

UniqueFd open_database(const char* path, bool create, bool writable)
{
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return UniqueFd();
    }
    if (!create)
        return platform::open_regular_at(AT_FDCWD, path, writable ? O_RDWR : O_RDONLY);
    // O_EXCL shows whether this call made the file, and only then is the mode forced with fchmod.
    UniqueFd made = platform::open_regular_at(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (made) {
        // Whatever the caller's umask: the recorder's other programs read these files.
        ::fchmod(made.get(), 0644);
        return made;
    }
    // EEXIST means the file is already there, for example made by another process between the
    // checks, so it is opened again without O_CREAT, still for reading and writing.
    if (errno != EEXIST)
        return made;
    return platform::open_regular_at(AT_FDCWD, path, O_RDWR);
}

// A negative count, such as count_of's -1 when fstat fails, gives a scan with no records.
Records::Records(int fd, std::int64_t count) : fd_(fd), count_(count < 0 ? 0 : count) {}

std::int64_t Records::count_of(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    // A trailing partial record is ignored: 250 bytes with 108-byte records gives 2.
    return static_cast<std::int64_t>(st.st_size) / record_bytes;
}

const unsigned char* Records::at(std::int64_t k, bool backward)
{
    if (k < 0 || k >= count_) {
        // errno 0 marks "no such record" as opposed to a failed read.
        errno = 0;
        return nullptr;
    }
    if (k < first_ || k >= first_ + held_) {
        if (!buffer_)
            buffer_ = std::make_unique_for_overwrite<unsigned char[]>(
                static_cast<std::size_t>(block_records * record_bytes));
        // Backward, k = 10000 reads records 1809..10000 and k = 100 reads 0..100; forward, the
        // block starts at k.
        const std::int64_t from = backward ? std::max<std::int64_t>(0, k - block_records + 1) : k;
        const std::int64_t wanted = std::min(block_records, count_ - from);
        const platform::Transfer t = platform::read_all_at(
            fd_, buffer_.get(), static_cast<std::size_t>(wanted * record_bytes), static_cast<off_t>(from * record_bytes));
        first_ = from;
        // Counted from the bytes actually read, so a short read holds fewer records than were
        // asked for.
        held_ = static_cast<std::int64_t>(t.done) / record_bytes;
        if (k >= first_ + held_) {
            errno = t.error;
            // The flag stays set once raised, and only a real error raises it; a short read (error
            // 0) leaves it unset.
            failed_ = failed_ || t.error != 0;
            return nullptr;
        }
    }
    // The pointer stays valid only until a later call rereads the buffer.
    return buffer_.get() + (k - first_) * record_bytes;
}

bool Records::copy(std::int64_t k, search_db_record& out, bool backward)
{
    const unsigned char* r = at(k, backward);
    if (r == nullptr)
        return false;
    std::memcpy(out.bytes, r, SEARCH_DB_RECORD_SIZE);
    return true;
}

}  // namespace dvr::sdb
