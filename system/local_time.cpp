// Local calendar time to time_t. The instants around a local time are told apart by what the
// system library's localtime says of them; what it said is kept per thread as spans of
// instants with one offset, so that a conversion asks localtime once, to check that the
// zone is still the one the spans were taken from.
#include "system/timekeeping.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace dvr::timekeeping {
namespace {

// No zone is further from UTC than this (the POSIX form allows 24:59:59 and a DST hour).
constexpr std::int64_t widest_offset = 26 * 3600;
// No zone changes its offset twice within this: localtime is asked at this spacing and
// a change found between two answers is narrowed down to its second.
constexpr std::int64_t probe_step = 6 * 3600;
// How far beyond the instants that a conversion needs the spans are taken, so that the
// next conversions of nearby times find them there.
constexpr std::int64_t probe_margin = 2 * 86400;

// Instants from..to (both included) that localtime shows with the same offset, DST flag
// and zone name.
struct Span {
    time_t from;
    time_t to;
    long offset;
    int dst;
    const char* zone;

    bool holds(std::int64_t t) const { return t >= from && t <= to; }
    bool same_as(const std::tm& tm) const
    {
        return tm.tm_gmtoff == offset && tm.tm_isdst == dst && tm.tm_zone == zone;
    }
};

Span span_at(time_t t, const std::tm& tm)
{
    return {t, t, tm.tm_gmtoff, tm.tm_isdst, tm.tm_zone};
}

bool local_at(time_t t, std::tm& out)
{
    return ::localtime_r(&t, &out) != nullptr;
}

std::atomic<unsigned> zone_changes {0};

// What tells one zone setting of the process from another: the TZ variable, what tzset
// made of the zone, and the library's own changes of it. Spans taken under one setting are
// not used under another.
class ZoneSetting {
public:
    // false when the setting is not (or no longer) the one noted: it is noted now.
    bool same_as_noted()
    {
        const char* tz = std::getenv("TZ");
        const unsigned changes = zone_changes.load(std::memory_order_relaxed);
        if (changes == changes_ && (tz != nullptr) == tz_set_ && (!tz || tz_ == tz) && names_[0] == ::tzname[0] &&
            names_[1] == ::tzname[1] && offset_ == ::timezone && daylight_ == ::daylight)
            return true;
        changes_ = changes;
        tz_set_ = tz != nullptr;
        tz_ = tz ? tz : "";
        names_[0] = ::tzname[0];
        names_[1] = ::tzname[1];
        offset_ = ::timezone;
        daylight_ = ::daylight;
        return false;
    }

private:
    unsigned changes_ = 0;
    bool tz_set_ = false;
    std::string tz_;
    const char* names_[2] = {nullptr, nullptr};
    long offset_ = 0;
    int daylight_ = 0;
};

// The spans that cover the instants around the local times converted lately.
class Spans {
public:
    // Spans over every instant whose local time can be `local`: false when localtime
    // cannot show them all.
    bool cover(std::int64_t local)
    {
        if (!setting_.same_as_noted())
            forget();
        if (!spans_.empty() && spans_.front().from <= local - widest_offset &&
            local + widest_offset <= spans_.back().to)
            return true;
        return take(local - widest_offset - probe_margin, local + widest_offset + probe_margin);
    }

    // The zone changed under them without a sign (a zone file replaced and re-read).
    void forget() { spans_.clear(); }

    const std::vector<Span>& spans() const { return spans_; }

    const Span* span_of(std::int64_t t) const
    {
        for (const Span& s : spans_)
            if (s.holds(t))
                return &s;
        return nullptr;
    }

private:
    bool take(time_t first, time_t last)
    {
        spans_.clear();
        std::tm tm {};
        if (!local_at(first, tm))
            return false;
        Span current = span_at(first, tm);
        while (current.to < last) {
            const time_t next = last - current.to > probe_step ? current.to + probe_step : last;
            if (!local_at(next, tm))
                return fail();
            if (current.same_as(tm)) {
                current.to = next;
                continue;
            }
            // The change lies after current.to and at or before next.
            time_t before = current.to;
            time_t changed = next;
            std::tm at_change = tm;
            while (changed - before > 1) {
                const time_t middle = before + (changed - before) / 2;
                if (!local_at(middle, tm))
                    return fail();
                if (current.same_as(tm)) {
                    before = middle;
                } else {
                    changed = middle;
                    at_change = tm;
                }
            }
            current.to = before;
            spans_.push_back(current);
            current = span_at(changed, at_change);
        }
        spans_.push_back(current);
        return true;
    }

    bool fail()
    {
        spans_.clear();
        return false;
    }

    ZoneSetting setting_;
    std::vector<Span> spans_;
};

thread_local Spans known;

// An instant found for a local time, and what it is to the request.
enum class Found {
    asked,       // its local time, with the DST flag asked for
    other_flag,  // its local time, but only with the other DST flag
    skipped,     // the clock skips the local time: read with the offset before the change
};

struct Instant {
    time_t t;
    const Span* span;   // the span t lies in
    Found kind;
};

// The earliest instant whose local time is `local` and whose DST flag is `dst` (negative:
// either); else the earliest with the other flag; else, when the clock skips the local
// time, its reading with the offset before the change. false: out of localtime's range.
bool find(std::int64_t local, int dst, Instant& found)
{
    if (!known.cover(local))
        return false;
    const std::vector<Span>& spans = known.spans();
    const Span* other = nullptr;
    for (const Span& s : spans) {
        const std::int64_t t = local - s.offset;
        if (!s.holds(t))
            continue;
        if (dst < 0 || s.dst == dst) {
            found = {static_cast<time_t>(t), &s, Found::asked};
            return true;
        }
        if (!other)
            other = &s;
    }
    if (other) {
        found = {static_cast<time_t>(local - other->offset), other, Found::other_flag};
        return true;
    }
    for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        const Span& before = spans[i];
        const Span& after = spans[i + 1];
        if (before.to + before.offset < local && local < after.from + after.offset) {
            const std::int64_t t = local - before.offset;
            const Span* s = known.span_of(t);
            if (!s)
                return false;
            found = {static_cast<time_t>(t), s, Found::skipped};
            return true;
        }
    }
    return false;
}

// find(), checked against localtime at the instant found (whatever it is to the request):
// spans of a zone that was replaced since they were taken are taken again. `out` receives
// the local time of the instant.
bool find_checked(std::int64_t local, int dst, Instant& found, std::tm& out)
{
    if (!find(local, dst, found) || !local_at(found.t, out))
        return false;
    if (found.span->same_as(out))
        return true;
    known.forget();
    return find(local, dst, found) && local_at(found.t, out) && found.span->same_as(out);
}

}  // namespace

void zone_changed()
{
    zone_changes.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t local_seconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                           std::int64_t minute, std::int64_t second)
{
    const Carried months = carried(month, 12);
    const std::int64_t days = days_from_civil(year + months.up, months.rest + 1, 1) + day - 1;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

bool local_fields(std::int64_t local, std::tm& out)
{
    const Carried day = carried(local, 86400);
    const CivilDate date = civil_from_days(day.up);
    const std::int64_t year = date.year - 1900;
    if (year < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max())
        return false;
    out.tm_year = static_cast<int>(year);
    out.tm_mon = date.month - 1;
    out.tm_mday = date.day;
    out.tm_hour = day.rest / 3600;
    out.tm_min = day.rest / 60 % 60;
    out.tm_sec = day.rest % 60;
    out.tm_wday = carried(day.up + 4, 7).rest;   // 1970-01-01 was a Thursday
    out.tm_yday = static_cast<int>(day.up - days_from_civil(date.year, 1, 1));
    return true;
}

time_t local_to_time_t(std::int64_t local)
{
    Instant found {};
    std::tm tm {};
    return find_checked(local, -1, found, tm) ? found.t : -1;
}

bool local_instant(std::int64_t local, int dst, int after, time_t& result, std::tm& out)
{
    Instant found {};
    if (!find_checked(local, dst, found, out) || found.kind != Found::asked)
        return false;
    const std::int64_t t = static_cast<std::int64_t>(found.t) + after;
    // Within the span the local time moves on with the instant.
    if (after != 0 && !(found.span->holds(t) ? local_fields(local + after, out) : local_at(static_cast<time_t>(t), out)))
        return false;
    result = static_cast<time_t>(t);
    return true;
}

time_t LocalSeconds::to_time_t(std::int64_t local)
{
    const unsigned changes = zone_changes.load(std::memory_order_relaxed);
    if (changes == changes_ && from_ <= local && local <= to_)
        return static_cast<time_t>(local - offset_);
    changes_ = changes;
    to_ = from_ - 1;
    const std::int64_t midnight = local - carried(local, 86400).rest;
    // One hold of the time lock for the three conversions.
    ipc::ResourceGuard held(time_sem);
    const time_t t = local_to_time_t(local);
    const time_t first = local_to_time_t(midnight);
    const time_t last = local_to_time_t(midnight + 86399);
    // One offset all day: its first and last second are a day's seconds apart, and the time
    // asked lies between them where the offset puts it.
    if (t != -1 && first != -1 && last != -1 && std::int64_t {last} - first == 86399 &&
        std::int64_t {t} - first == local - midnight) {
        from_ = midnight;
        to_ = midnight + 86399;
        offset_ = midnight - first;
    }
    return t;
}

bool LocalDays::date_of(time_t t, CivilDate& date)
{
    const unsigned changes = zone_changes.load(std::memory_order_relaxed);
    if (changes == changes_ && from_ <= t && t <= to_) {
        date = date_;
        return true;
    }
    changes_ = changes;
    to_ = from_ - 1;
    std::tm tm {};
    // One hold of the time lock for the three conversions.
    ipc::ResourceGuard held(time_sem);
    if (!local_time(t, tm))
        return false;
    date = {tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday};
    // The day is kept when its midnight and its last second are the same date at 00:00:00 and
    // 23:59:59: no change of offset inside it.
    const time_t midnight = t - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    const time_t last = midnight + 86399;
    std::tm first {}, end {};
    const auto same_date = [&](const std::tm& other) {
        return other.tm_year == tm.tm_year && other.tm_mon == tm.tm_mon && other.tm_mday == tm.tm_mday;
    };
    if (midnight <= t && local_time(midnight, first) && local_time(last, end) && same_date(first) && same_date(end) &&
        first.tm_hour == 0 && first.tm_min == 0 && first.tm_sec == 0 && end.tm_hour == 23 && end.tm_min == 59 &&
        end.tm_sec == 59) {
        from_ = midnight;
        to_ = last;
        date_ = date;
    }
    return true;
}

}  // namespace dvr::timekeeping
