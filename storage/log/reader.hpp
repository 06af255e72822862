// What the log files have in common inside the library: the ring's geometry and header, a
// sequential reader that fetches a file in large pieces, and the record clock that turns the
// date and time digits of a record into an instant.
#pragma once

#include "storage/log/log_db.h"
#include "system/ipc.hpp"
#include "system/record.hpp"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

DVR_RECORD(dvr::logdb, record, LOG_DB_RECORD_FIELDS, LOG_DB_RECORD_SIZE)
DVR_RECORD(dvr::logdb, header, LOG_DB_HEADER_FIELDS, LOG_DB_HEADER_SIZE)
DVR_RECORD(dvr::logdb, query, LOG_DB_QUERY_FIELDS, LOG_DB_QUERY_SIZE)

namespace dvr::logdb {

extern constinit ipc::ResourceLock log_sem;

inline constexpr std::int64_t first_slot = LOG_DB_HEADER_SIZE;
inline constexpr std::int64_t record_size = LOG_DB_RECORD_SIZE;
inline constexpr std::int64_t ring_slots = LOG_DB_SLOTS;
// Offset of the last slot of a ring of `slots`.
constexpr std::int64_t last_slot_of(std::int64_t slots) { return first_slot + record_size * (slots - 1); }
inline constexpr std::int64_t last_slot = last_slot_of(ring_slots);
inline constexpr std::int64_t max_records = ring_slots - 1;
inline constexpr std::string_view magic = "0.2 ";

using Slot = std::array<unsigned char, LOG_DB_RECORD_SIZE>;

// The two offsets of a header, in signed 64 bits.
struct Ring {
    std::int64_t start = first_slot;
    std::int64_t end = first_slot;

    bool empty() const { return start == end; }
    // The slot after `at`, wrapping after the last slot of a ring of `slots`.
    static std::int64_t next(std::int64_t at, std::int64_t slots = ring_slots)
    {
        return at + record_size > last_slot_of(slots) ? first_slot : at + record_size;
    }
    // Records between start and end, in ring order.
    std::int64_t count() const
    {
        const std::int64_t n = (end - start) / record_size;
        return n < 0 ? n + ring_slots : n;
    }
};

// A header that is whole, has the magic and offsets inside the ring on slot boundaries.
std::optional<Ring> parse_header(std::span<const unsigned char> bytes);
std::array<unsigned char, LOG_DB_HEADER_SIZE> make_header(const Ring& ring);

// The current local date "%04d%02d%02d" and time "%02d%02d%02d" of the board's clock, without
// terminators.
void now_digits(unsigned char* date8, unsigned char* time6);

// Reads a file front to back in large pieces: asking for bytes that lie in the piece read
// last costs no system call. For records of all sizes up to the piece's.
class Reader {
public:
    static constexpr std::size_t piece = 1 << 20;

    explicit Reader(int fd, std::size_t piece_size = piece);

    // The bytes from `offset` on, at most `count` (<= the piece size): fewer where the file
    // ends; nullopt with errno set when a read fails.
    std::optional<std::span<const unsigned char>> at(std::int64_t offset, std::size_t count);
    // Whether at() answers those bytes from the piece it holds, without a read.
    bool holds(std::int64_t offset, std::size_t count) const;

    int fd() const { return fd_; }

private:
    int fd_;
    std::size_t size_;
    std::unique_ptr<unsigned char[]> buffer_;   // left unwritten until a read fills it
    std::int64_t from_ = 0;       // file offset of buffer_[0]
    std::size_t held_ = 0;        // bytes of the file in buffer_
};

// The instant of a local date and time written as digits (each field read as a decimal
// number of its width, as atoi reads it). One conversion serves every record: a day whose
// midnight and 23:59:59 lie at one UTC offset is converted once and its seconds added;
// records of a day with a change of offset are converted one by one.
class RecordClock {
public:
    time_t at(std::string_view date8, std::string_view time6);
    // The same from a record's two fields as they lie, terminators and all: a record of the
    // kept day is answered without counting the fields' lengths first.
    time_t at(std::span<const unsigned char, 8> date8, std::span<const unsigned char, 6> time6);
    time_t at(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
              std::int64_t second);

    // A scan keeps the time lock from a conversion on until let_go(), which it calls before
    // each read of its file: the lock is taken once per piece of records, not once per day,
    // and no disk is read under it. Otherwise each conversion takes it for itself.
    void keep_lock() { keep_ = true; }
    void let_go() { zone_.reset(); }

private:
    template <typename Convert>
    auto locked(Convert convert);
    // The instant of a time of the kept day (six digits of a time within a day) into `t`;
    // false for any other.
    bool in_kept_day(const char* date8, const char* time6, time_t& t) const;

    bool keep_ = false;
    std::optional<ipc::ResourceGuard> zone_;
    std::int64_t day_ = INT64_MIN;   // local seconds of the kept day's midnight
    time_t midnight_ = -1;
    bool linear_ = false;
    char date_[8] = {};              // the date digits of the kept day; zeros while none is
};

// A number written in `digits` as atoi reads it.
std::int64_t digits_value(std::string_view digits);

// The record's instant.
inline time_t record_time(RecordClock& clock, rec::ConstView<record> r)
{
    return clock.at(rec::at(r, log_date).first<8>(), rec::at(r, log_time).first<6>());
}

// Query matching of a log record.
class Matcher {
public:
    explicit Matcher(rec::ConstView<query> q);
    bool matches(RecordClock& clock, rec::ConstView<record> r) const;

private:
    std::int64_t from_, to_;
    std::uint32_t channels_, types_;
};

}  // namespace dvr::logdb
