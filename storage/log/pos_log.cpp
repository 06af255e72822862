// The POS log: messages of the POS sources behind small headers, appended in time order,
// searched by time, channel and text, and read back line by line.
#include "storage/log/pos_log.h"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "status/status_accessors.h"
#include "storage/disk/space.h"
#include "storage/log/print.hpp"
#include "storage/log/reader.hpp"
#include "system/ipc.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"
#include "system/timekeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The header and result field lists of pos_log.h become the record types that rec::get, rec::set
// and rec::at use below; the query is read through its raw offsets instead.
DVR_RECORD(dvr::poslog, header, POS_LOG_HEADER_FIELDS, POS_LOG_HEADER_SIZE)
DVR_RECORD(dvr::poslog, result, POS_LOG_RESULT_FIELDS, POS_LOG_RESULT_SIZE)

namespace dvr::poslog {
namespace {

using logdb::say;

// Every OpenLog holds this from its construction until it is destroyed or released, so appends,
// searches and record reads never interleave.
constinit ipc::ResourceLock pos_sem{IPC_KEY_POS_LOG};

// One byte of each 100-byte line entry is left for the terminator, so a line keeps at most 99
// bytes.
constexpr std::size_t line_room = POS_LOG_LINE_SIZE - 1;

// Taken anew each time: a disk that went away takes its log with it.
std::string log_path()
{
    // With no first recording disk the path is empty, and OpenLog::open fails without touching any
    // file.
    const char* dir = disk_first_hdd_dir();
    return dir && dir[0] != '\0' ? std::string(dir) + "/pos_event_log.db" : std::string();
}

// The open log with its size; the lock is held while it is.
struct OpenLog {
    // Declared first, so the lock is taken before the path is chosen and the file is opened.
    // Members are destroyed in reverse order, so the descriptor is closed before the lock is given
    // back.
    ipc::ResourceGuard held {pos_sem};
    std::string path = log_path();
    UniqueFd fd;
    std::int64_t size = 0;

    bool open()
    {
        if (path.empty())
            return false;
        fd = platform::open_regular_at(AT_FDCWD, path.c_str(), O_RDWR);
        if (!fd) {
            // errno is saved before perror can change it, because it decides whether the file is
            // made; perror reports even a missing file that is then created.
            const int error = errno;
            std::perror(path.c_str());
            // Only a missing log is made: anything else in its place stays as it is.
            if (error == ENOENT)
                fd = platform::open_regular_at(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT, 0644);
            if (!fd) {
                say("create pos log db(%s) fail\n", path.c_str());
                return false;
            }
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return false;
        // The size is taken under the lock. It is both the offset pos_log_write appends at and the
        // bound that each record's length is checked against.
        size = st.st_size;
        return true;
    }
};

std::string_view separator(std::uint8_t line_end)
{
    // Line end 1 is "\r" and 2 is "\n"; 0, or any value above 2, falls back to "\r\n".
    switch (line_end) {
    case 1:
        return "\r";
    case 2:
        return "\n";
    default:
        return "\r\n";
    }
}

// Whether `needle` occurs in the `length` bytes at `at`, read a piece at a time; pieces
// overlap by the needle's length so that an occurrence across two is found.
std::optional<bool> text_holds(logdb::Reader& reader, std::int64_t at, std::int64_t length, std::string_view needle)
{
    if (needle.empty())
        return true;
    // Each step is at most half a piece, and at most want minus (needle length - 1), so
    // consecutive windows share at least needle length - 1 bytes. For example, a 6-byte needle
    // that starts 3 bytes before a window's end lies whole inside the next window.
    const std::size_t step = logdb::Reader::piece / 2;
    for (std::int64_t from = 0; from < length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - from, logdb::Reader::piece));
        const auto bytes = reader.at(at + from, want);
        // A short read means the text ends before its stated length. nullopt makes the search fail
        // instead of reporting no match.
        if (!bytes || bytes->size() < want)
            return std::nullopt;
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (text.find(needle) != std::string_view::npos)
            return true;
        if (static_cast<std::int64_t>(want) == length - from)
            break;
        from += static_cast<std::int64_t>(std::min(step, want - std::min(want, needle.size() - 1)));
    }
    return false;
}

int search(const unsigned char* q, unsigned char* out, int max)
{
    OpenLog log;
    if (!log.open())
        return -1;
    // The u32 bits are read back as i32, so a negative time stays negative when widened to 64
    // bits.
    const std::int64_t from = static_cast<std::int32_t>(rec_get_u32(q + POS_LOG_QUERY_OFF_pos_query_from));
    const std::int64_t to = static_cast<std::int32_t>(rec_get_u32(q + POS_LOG_QUERY_OFF_pos_query_to));
    const std::uint32_t channels = rec_get_u32(q + POS_LOG_QUERY_OFF_pos_query_channels);
    const bool by_text = q[POS_LOG_QUERY_OFF_pos_query_text_flag] != 0;
    // The query text is read up to its terminator. Without the flag the needle stays empty and
    // text_holds is never called.
    const std::string_view needle = by_text ? reinterpret_cast<const char*>(q + POS_LOG_QUERY_OFF_text) : "";
    logdb::Reader reader(log.fd.get());
    logdb::RecordClock clock;
    // The clock keeps the time semaphore between conversions while headers come from the reader's
    // buffer. It is let go before every step that may read the file.
    clock.keep_lock();
    // When max <= 0 the count starts at -2, so the loop never runs and -2 is returned at once.
    int count = max <= 0 ? -2 : 0;
    for (std::int64_t at = 0; count >= 0;) {
        // A header that is not wholly in the buffer means at() will read the file next, so the
        // time lock is let go first.
        if (!reader.holds(at, POS_LOG_HEADER_SIZE))
            clock.let_go();
        const auto bytes = reader.at(at, POS_LOG_HEADER_SIZE);
        if (!bytes) {
            count = -1;
            break;
        }
        // A header cut short, including zero bytes at the file's end, ends the search normally and
        // keeps the count. This message is printed by every search that reaches the end.
        if (bytes->size() < POS_LOG_HEADER_SIZE) {
            say("%s end of file\n", log.path.c_str());
            break;
        }
        // The header is copied out of the reader's buffer because text_holds refills that buffer
        // and would overwrite the bytes the result is built from.
        std::array<unsigned char, POS_LOG_HEADER_SIZE> kept;
        std::memcpy(kept.data(), bytes->data(), kept.size());
        const rec::ConstView<header> h(kept);
        const std::int64_t length = rec::get(h, pos_length);
        const std::int64_t text_at = at + POS_LOG_HEADER_SIZE;
        // A length that runs past the end is a record cut short: nothing after it can be found.
        if (length > log.size - text_at)
            break;
        const time_t t = clock.at(rec::get(h, pos_date), rec::get(h, pos_time));
        // Records are appended in write order, so the first record past the window ends the scan.
        if (t > to)
            break;
        const std::uint8_t channel = rec::get(h, pos_channel);
        // The check channel < 32 keeps the shift inside the mask's 32 bits; a higher channel never
        // matches.
        bool match = t >= from && channel < 32 && (channels & (1u << channel)) != 0;
        if (match && by_text) {
            clock.let_go();
            const std::optional<bool> holds = text_holds(reader, text_at, length, needle);
            if (!holds) {
                say("message read error\n");
                count = -1;
                break;
            }
            match = *holds;
        }
        if (match) {
            // A match whose header lies beyond what the result's u32 offset can hold ends the
            // search with the count so far.
            if (at > static_cast<std::int64_t>(UINT32_MAX))
                break;
            const rec::View<result> r(std::span<unsigned char, POS_LOG_RESULT_SIZE>(
                out + static_cast<std::size_t>(count) * POS_LOG_RESULT_SIZE, POS_LOG_RESULT_SIZE));
            std::memcpy(rec::at(r, pos_result_date).data(), kept.data() + POS_LOG_HEADER_OFF_pos_date, 8);
            std::memcpy(rec::at(r, pos_result_time).data(), kept.data() + POS_LOG_HEADER_OFF_pos_time, 6);
            rec::set(r, pos_result_source, rec::get(h, pos_source));
            rec::set(r, pos_result_channel, channel);
            rec::set(r, pos_result_status, rec::get(h, pos_status));
            rec::set(r, pos_result_line_end, rec::get(h, pos_line_end));
            rec::set(r, pos_result_offset, static_cast<std::uint32_t>(at));
            rec::set(r, pos_result_length, static_cast<std::uint32_t>(length));
            // Filling the last entry turns the count into -2. With max 3, the third match returns
            // -2 even though out holds three records.
            if (++count >= max) {
                count = -2;
                break;
            }
        }
        at = text_at + length;
    }
    // The time lock, the file and then the POS lock are all given back before the count is
    // printed.
    clock.let_go();
    log.fd.reset();
    log.held.release();
    say("pos log search cnt = %d\n", count);
    return count;
}

}  // namespace
}  // namespace dvr::poslog

using namespace dvr;
using namespace dvr::poslog;

extern "C" {

int pos_log_write(int kind, int source, const char* name, const char* text, int length)
{
    // A length of 0 may come with a NULL text. The source indexes per-source tables below, so it
    // must lie in 0..15.
    if (source < 0 || source >= POS_LOG_SOURCES || length < 0 || (length > 0 && !text))
        return -1;
    const auto i = static_cast<std::size_t>(source);
    // The vector zero-fills, so header bytes that no field sets, byte 3 and the name's padding,
    // are written as 0.
    std::vector<unsigned char> bytes(POS_LOG_HEADER_SIZE + static_cast<std::size_t>(length));
    const rec::View<header> h(std::span<unsigned char, POS_LOG_HEADER_SIZE>(bytes.data(), POS_LOG_HEADER_SIZE));
    const std::uint8_t channel =
        system_global_pointer ? rec::get(sg::view(*system_global_pointer), sg::pos_channel[i]) : 0;
    std::uint32_t ignored = 0;
    // For example, channel 2 with a status word of 0b100 stores 1; a channel of 32 or more always
    // stores 0.
    const std::uint32_t status = status_get_pos_value(&ignored);
    rec::set(h, pos_channel, channel);
    rec::set(h, pos_kind, static_cast<std::uint8_t>(kind));
    rec::set(h, pos_status, static_cast<std::uint8_t>(channel < 32 && (status >> channel & 1u) != 0));
    rec::set(h, pos_line_end,
             system_global_pointer ? rec::get(sg::view(*system_global_pointer), sg::pos_line_end[i]) : 0);
    rec::set(h, pos_source, static_cast<std::uint8_t>(source));
    rec::set(h, pos_length, static_cast<std::uint32_t>(length));
    logdb::now_digits(rec::at(h, pos_date).data(), rec::at(h, pos_time).data());
    if (name)
        rec::set(h, pos_name, name);
    if (length > 0)
        std::memcpy(bytes.data() + POS_LOG_HEADER_SIZE, text, static_cast<std::size_t>(length));

    // The log is opened only after the record is built, so the lock covers just the open and the
    // one write, and the append offset is the size read under it.
    OpenLog log;
    if (!log.open())
        return -1;
    // Header and text in one write: a record is there whole or not at all.
    if (!platform::write_all_at(log.fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(log.size)).whole) {
        // A partial write is cut back to the old size. Left in place, its header could claim a
        // length that does not match, and later appends would follow a broken record.
        if (::ftruncate(log.fd.get(), static_cast<off_t>(log.size)) != 0)
            std::perror(log.path.c_str());
        return -1;
    }
    return 1;
}

int pos_log_search(const void* query, void* out, int max)
{
    if (!query || !out)
        return -1;
    return search(static_cast<const unsigned char*>(query), static_cast<unsigned char*>(out), max);
}

int pos_log_read_record(int max_lines, uint32_t offset, void* out)
{
    if (!out)
        return -1;
    // The text and its line end are copied out, so the lock is given back at the end of this
    // block, before the text is split.
    std::vector<unsigned char> text;
    std::uint8_t line_end = 0;
    {
        OpenLog log;
        if (!log.open())
            return -1;
        std::array<unsigned char, POS_LOG_HEADER_SIZE> bytes {};
        // The offset is not checked to be the start of a record; whatever header lies there is
        // used. An offset at or past the end fails as a short read.
        const platform::Transfer head = platform::read_all_at(log.fd.get(), bytes.data(), bytes.size(), offset);
        if (!head.whole) {
            say("%s head read error\n", log.path.c_str());
            return -1;
        }
        const rec::ConstView<header> h(bytes);
        const std::int64_t length = rec::get(h, pos_length);
        // Computed in 64 bits, so an offset near UINT32_MAX plus 76 does not wrap.
        const std::int64_t text_at = std::int64_t {offset} + POS_LOG_HEADER_SIZE;
        if (length > log.size - text_at) {
            say("%s data read error\n", log.path.c_str());
            return -1;
        }
        text.resize(static_cast<std::size_t>(length));
        if (!platform::read_all_at(log.fd.get(), text.data(), text.size(), static_cast<off_t>(text_at)).whole) {
            say("%s data read error\n", log.path.c_str());
            return -1;
        }
        line_end = rec::get(h, pos_line_end);
    }
    // The record is read even for max_lines <= 0, so an unreadable record still returns -1.
    if (max_lines <= 0)
        return 0;
    const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
    const std::string_view sep = separator(line_end);
    auto* lines = static_cast<unsigned char*>(out);
    int count = 0;
    // For example, "A\r\nBC" with line end 0 yields "A" and a count of 1; "BC" has no line end and
    // is dropped.
    for (std::size_t at = 0; count < max_lines;) {
        const std::size_t end = all.find(sep, at);
        if (end == std::string_view::npos)
            break;
        // A 150-byte line keeps its first 99 bytes. The rest of the 100-byte entry is zeroed, so
        // every entry is terminated.
        const std::size_t n = std::min(end - at, line_room);
        unsigned char* entry = lines + static_cast<std::size_t>(count) * POS_LOG_LINE_SIZE;
        std::memcpy(entry, all.data() + at, n);
        std::memset(entry + n, 0, POS_LOG_LINE_SIZE - n);
        say("[%d] %s\n", count, reinterpret_cast<const char*>(entry));
        ++count;
        at = end + sep.size();
    }
    return count;
}

time_t pos_log_record_time(const char* date, const char* time)
{
    if (!date || !time)
        return -1;
    logdb::RecordClock clock;
    // strnlen limits the date and time to 8 and 6 bytes, so unterminated inputs are read no
    // further. A fresh clock carries no kept day from earlier calls.
    return clock.at(std::string_view(date, ::strnlen(date, 8)), std::string_view(time, ::strnlen(time, 6)));
}

const char* pos_log_record_time_str(const char* date, const char* time)
{
    return time_t_2_str(pos_log_record_time(date, time));
}

}  // extern "C"
