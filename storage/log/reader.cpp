/*
 * Holds the log code's shared machinery: the log semaphore, flushed output, parsing and building
 * of the ring header, digit stamps of local time, a buffered positional reader, a clock that turns
 * digit dates into time_t, and the query matcher. Reader serves spans from one buffer and refills
 * it at the requested offset whenever a request is not wholly held, so a span lasts only until the
 * next refill. RecordClock caches the last day's midnight and whether that day has no clock shift,
 * so later records of that day convert by arithmetic alone. Matcher checks type and channel before
 * converting a record's time.
 */
#include "storage/log/reader.hpp"

#include "storage/log/print.hpp"

#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "system/timekeeping.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dvr::logdb {

constinit ipc::ResourceLock log_sem{IPC_KEY_LOG_DB};

namespace {

bool on_slot(std::int64_t offset)
{
    // An offset passes only when it lies between the first and last slot, a whole number of
    // records past the first. With slots at 12 + 129·k, 141 passes and 140 does not.
    return offset >= first_slot && offset <= last_slot && (offset - first_slot) % record_size == 0;
}

}  // namespace

void say(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Each line is flushed at once, so it keeps its place among other output even when stdout is
    // buffered.
    std::fflush(stdout);
}

std::optional<Ring> parse_header(std::span<const unsigned char> bytes)
{
    // Fewer than 12 bytes, a wrong magic, or a start or end off the slots all give nullopt. A
    // start equal to the end is accepted as an empty ring.
    if (bytes.size() < LOG_DB_HEADER_SIZE)
        return std::nullopt;
    const rec::ConstView<header> h(bytes.first<LOG_DB_HEADER_SIZE>());
    if (std::memcmp(h.data(), magic.data(), magic.size()) != 0)
        return std::nullopt;
    const Ring ring {rec::get(h, log_start), rec::get(h, log_end)};
    if (!on_slot(ring.start) || !on_slot(ring.end))
        return std::nullopt;
    return ring;
}

std::array<unsigned char, LOG_DB_HEADER_SIZE> make_header(const Ring& ring)
{
    std::array<unsigned char, LOG_DB_HEADER_SIZE> bytes {};
    const rec::View<header> h(bytes);
    // This is the inverse of parse_header: the magic, then start and end narrowed to u32.
    std::memcpy(h.data(), magic.data(), magic.size());
    rec::set(h, log_start, static_cast<std::uint32_t>(ring.start));
    rec::set(h, log_end, static_cast<std::uint32_t>(ring.end));
    return bytes;
}

void now_digits(unsigned char* date8, unsigned char* time6)
{
    const time_t now = platform::current_time().tv_sec;
    std::tm tm {};
    timekeeping::local_time(now, tm);
    // The 64-byte buffer holds anything snprintf may print here; only the first 8 and 6 characters
    // are copied, with no terminator.
    char digits[64];
    std::snprintf(digits, sizeof digits, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    std::memcpy(date8, digits, 8);
    std::snprintf(digits, sizeof digits, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(time6, digits, 6);
}

// ---- Reader ------------------------------------------------------------------------------

Reader::Reader(int fd, std::size_t piece_size)
    : fd_(fd), size_(piece_size), buffer_(std::make_unique_for_overwrite<unsigned char[]>(piece_size))
{
}

std::optional<std::span<const unsigned char>> Reader::at(std::int64_t offset, std::size_t count)
{
    // A request larger than the buffer could never be served whole, so it fails with EINVAL
    // instead of returning a short span.
    if (offset < 0 || count > size_) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (!holds(offset, count)) {
        // A refill reads a whole piece from the requested offset. Near the end of the file fewer
        // bytes come back, and held_ counts only those.
        const platform::Transfer t =
            platform::read_all_at(fd_, buffer_.get(), size_, static_cast<off_t>(offset));
        if (t.error != 0) {
            // After a failed read nothing is held, so no later call serves stale bytes.
            held_ = 0;
            errno = t.error;
            return std::nullopt;
        }
        from_ = offset;
        held_ = t.done;
    }
    const std::size_t begin = static_cast<std::size_t>(offset - from_);
    const std::size_t available = held_ - begin;
    // The span may be shorter than count: at(1040, 76) on a 1,050-byte file gives 10 bytes, and
    // callers treat that as the end.
    return std::span<const unsigned char>(buffer_.get() + begin, available < count ? available : count);
}

bool Reader::holds(std::int64_t offset, std::size_t count) const
{
    // offset - from_ is checked against held_ before it is made unsigned, so the sum that follows
    // cannot wrap.
    return offset >= from_ && offset - from_ <= static_cast<std::int64_t>(held_) &&
           static_cast<std::size_t>(offset - from_) + count <= held_;
}

// ---- Record clock ------------------------------------------------------------------------

std::int64_t digits_value(std::string_view digits)
{
    char text[24] = {};
    // At most 23 characters are copied and terminated. strtoll stops at the first non-digit, so
    // "12" gives 12 and an empty field gives 0.
    std::memcpy(text, digits.data(), digits.size() < sizeof text - 1 ? digits.size() : sizeof text - 1);
    return std::strtoll(text, nullptr, 10);
}

template <typename Convert>
auto RecordClock::locked(Convert convert)
{
    // Without keep, the time semaphore is held only for this one conversion. With it, the first
    // conversion takes the semaphore into zone_, where it stays.
    if (!keep_) {
        ipc::ResourceGuard held(timekeeping::time_sem);
        return convert();
    }
    if (!zone_)
        zone_.emplace(timekeeping::time_sem);
    return convert();
}

bool RecordClock::in_kept_day(const char* date8, const char* time6, time_t& t) const
{
    // Records of one day follow each other: the day kept, plain digits need no parser.
    if (!linear_ || date_[0] == '\0' || std::memcmp(date8, date_, sizeof date_) != 0)
        return false;
    // Six digits, checked together (two more '0' fill the word; which byte lies where does
    // not matter): each byte's high half is 3, and adding 6 carries none of them past 9.
    std::uint32_t first = 0;
    std::uint16_t last = 0;
    std::memcpy(&first, time6, sizeof first);
    std::memcpy(&last, time6 + sizeof first, sizeof last);
    const std::uint64_t bytes = first | std::uint64_t {last} << 32 | std::uint64_t {0x3030} << 48;
    constexpr std::uint64_t threes = 0x3030303030303030, high = 0xF0F0F0F0F0F0F0F0, sixes = 0x0606060606060606;
    // For example, '9' (0x39) plus 6 is 0x3F and passes, while ':' (0x3A) becomes 0x40 and fails,
    // as does any byte below '0'.
    if ((bytes & high) != threes || ((bytes + sixes) & high) != threes)
        return false;
    auto two = [time6](int at) { return (time6[at] - '0') * 10 + (time6[at + 1] - '0'); };
    const int hour = two(0), minute = two(2), second = two(4);
    if (hour >= 24 || minute >= 60 || second >= 60)
        return false;
    // For example, "134501" gives midnight_ + 49,501 seconds. This is valid only because linear_
    // says the day has no shift.
    t = static_cast<time_t>(midnight_ + hour * 3600 + minute * 60 + second);
    return true;
}

time_t RecordClock::at(std::span<const unsigned char, 8> date8, std::span<const unsigned char, 6> time6)
{
    const auto* date = reinterpret_cast<const char*>(date8.data());
    const auto* time = reinterpret_cast<const char*>(time6.data());
    // A kept date has eight characters and no terminator: bytes equal to it are that text.
    if (time_t t = 0; in_kept_day(date, time, t))
        return t;
    // Bytes that differ from the kept day fall back to the text forms, cut at the first 0 byte.
    return at(std::string_view(date, ::strnlen(date, date8.size())),
              std::string_view(time, ::strnlen(time, time6.size())));
}

time_t RecordClock::at(std::string_view date8, std::string_view time6)
{
    if (time_t kept = 0; date8.size() == 8 && time6.size() == 6 && in_kept_day(date8.data(), time6.data(), kept))
        return kept;
    // The kept date is cleared before converting, so a failed or out-of-day conversion never
    // leaves a stale day for later times to be added to.
    std::memset(date_, 0, sizeof date_);
    auto part = [](std::string_view s, std::size_t at, std::size_t n) {
        // A field past the text's end reads as 0, so a short date gets 0 for its missing month or
        // day.
        return at < s.size() ? digits_value(s.substr(at, n)) : 0;
    };
    const std::int64_t hour = part(time6, 0, 2), minute = part(time6, 2, 2), second = part(time6, 4, 2);
    const time_t t = at(part(date8, 0, 4), part(date8, 4, 2), part(date8, 6, 2), hour, minute, second);
    // A time within its day kept the day: its date digits name it from now on.
    if (date8.size() == 8 && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60)
        std::memcpy(date_, date8.data(), 8);
    return t;
}

time_t RecordClock::at(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                       std::int64_t minute, std::int64_t second)
{
    using timekeeping::local_seconds;
    using timekeeping::local_to_time_t;
    auto convert = [this](std::int64_t local) { return locked([local] { return local_to_time_t(local); }); };
    // midnight is the day's local seconds count, the key the per-day cache is kept under.
    const std::int64_t midnight = local_seconds(year, month - 1, day, 0, 0, 0);
    const bool in_day = hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
    const std::int64_t into_day = hour * 3600 + minute * 60 + second;
    // Times outside the day, such as hour 25, are converted directly from midnight plus their
    // seconds and leave the cache unchanged.
    if (!in_day)
        return convert(midnight + into_day);
    if (midnight != day_) {
        // A new day converts its first and last second. If they are 86,399 apart, there is no
        // clock change inside the day. On a day the clocks go forward an hour they are 82,799
        // apart, so each time is converted on its own.
        const auto [first, last] = locked([midnight] {
            return std::pair(local_to_time_t(midnight), local_to_time_t(midnight + 86399));
        });
        day_ = midnight;
        midnight_ = first;
        linear_ = first != -1 && last != -1 && last - first == 86399;
    }
    return linear_ ? static_cast<time_t>(midnight_ + into_day) : convert(midnight + into_day);
}

// ---- Matching ----------------------------------------------------------------------------

namespace {

// The channel a text starts with as "CH %d" reads it; nullopt when it does not.
std::optional<std::int64_t> text_channel(std::string_view text)
{
    // nullopt unless the text starts with "CH".
    if (text.size() < 2 || text[0] != 'C' || text[1] != 'H')
        return std::nullopt;
    std::size_t i = 2;
    // "%d" skips white space, takes a sign and at least one digit.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value > 1000000 ? value : value * 10 + (text[i] - '0');
    // For example, "CH 3 motion" gives 3, "CH-1" gives -1 and "CHANNEL" gives nullopt.
    return negative ? -value : value;
}

}  // namespace

Matcher::Matcher(rec::ConstView<query> q)
    : from_(rec::get(q, query_from)), to_(rec::get(q, query_to)), channels_(rec::get(q, query_channels)),
      types_(rec::get(q, query_types))
{
}

bool Matcher::matches(RecordClock& clock, rec::ConstView<record> r) const
{
    const unsigned type = rec::get(r, log_type);
    // An empty type mask matches nothing, and types of 32 or more never match, since their shift
    // would pass the mask.
    if (types_ == 0 || type >= 32 || (types_ & (1u << type)) == 0)
        return false;
    const bool asks_channel_types = (types_ & LOG_DB_CHANNEL_TYPES) != 0;
    // A channel mask of 0 rejects every record when the query names a channel type. A nonzero mask
    // requires the query to name one, and then filters only records of channel types, by their
    // text.
    if (channels_ == 0) {
        if (asks_channel_types)
            return false;
    } else {
        if (!asks_channel_types)
            return false;
        if ((LOG_DB_CHANNEL_TYPES & (1u << type)) != 0) {
            // The field's bytes as they are: the parse stops at the terminator as it stops at
            // any other byte that is no digit, and no length is counted first.
            const std::span<const unsigned char> field = rec::at(r, log_text);
            const std::optional<std::int64_t> channel =
                text_channel({reinterpret_cast<const char*>(field.data()), field.size()});
            // Channel n is bit n-1, so "CH 3" needs bit 2 (mask 0x4); channels outside 1..32 never
            // match.
            if (!channel || *channel < 1 || *channel > 32 || (channels_ & (1u << (*channel - 1))) == 0)
                return false;
        }
    }
    // The time is computed last, so the clock works only on records that passed the cheaper
    // checks.
    const std::int64_t t = record_time(clock, r);
    return from_ <= t && t <= to_;
}

}  // namespace dvr::logdb
