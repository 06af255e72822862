// What the index tells about a recording without opening it: the bytes of a time window
// estimated from its record, and the start time in its name.
#include "storage/recording/ps_operations.h"

#include "storage/index/search_db_record.hpp"
#include "system/timekeeping.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using namespace dvr;

// Audio is recorded at a fixed rate per audio camera.
constexpr std::int64_t audio_bytes_per_second = 4096;
constexpr std::uint32_t cameras_mask = 0xFFFF;

int cameras_in(std::uint32_t mask)
{
    return std::popcount(mask & cameras_mask);
}

// a / b, 0 when b is.
std::int64_t share(std::int64_t a, std::int64_t b)
{
    return b == 0 ? 0 : a / b;
}

int saturated(std::int64_t v)
{
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// estimate × window / span, truncated toward zero, without a product that overflows: the
// whole spans first, then the rest. Anything that leaves 64 bits is far outside int.
int scaled(std::int64_t estimate, std::int64_t window, std::int64_t span)
{
    const std::int64_t whole = estimate / span, rest = estimate % span;
    std::int64_t a = 0, b = 0, sum = 0;
    const bool negative = (estimate < 0) != (window < 0);
    if (__builtin_mul_overflow(whole, window, &a) || __builtin_mul_overflow(rest, window, &b) ||
        __builtin_add_overflow(a, b / span, &sum))
        return negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    return saturated(sum);
}

}  // namespace

extern "C" int search_db_record_size_estimate(const search_db_record* record, time_t from, time_t to,
                                              uint32_t channel_mask)
{
    const auto r = sdb::view(*record);
    const std::int64_t start = rec::get(r, sdb::start), end = rec::get(r, sdb::end);
    const std::int64_t span = end - start;
    if (span <= 0)
        return 0;
    const std::int64_t window = std::min<std::int64_t>(to, end) - std::max<std::int64_t>(from, start);

    const std::uint32_t video = rec::get(r, sdb::video_mask), audio_cameras = rec::get(r, sdb::audio_mask);
    const int nv = cameras_in(video), na = cameras_in(audio_cameras);
    const int sv = cameras_in(video & channel_mask), sa = cameras_in(audio_cameras & channel_mask);

    const std::int64_t audio = span * audio_bytes_per_second * na;
    const std::int64_t file_size = rec::get(r, sdb::file_size);
    const std::int64_t estimate = share(audio, na) * sa + share(file_size - audio, nv) * sv;
    return scaled(estimate, window, span);
}

extern "C" time_t ps_path_to_time(const char* path)
{
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    // "YYYYMMDD_HHMMSS": one separator of any kind between the date and the time.
    constexpr std::size_t name_length = 15;
    if (slash == nullptr || std::strlen(slash + 1) < name_length) {
        std::perror("time ");
        return 0;
    }
    const char* name = slash + 1;
    const auto field = [name](std::size_t at, std::size_t width) {
        char digits[5] {};
        std::memcpy(digits, name + at, width);
        return static_cast<int>(std::strtol(digits, nullptr, 10));
    };
    // Second, minute, hour, day, month 0..11, years since 1900; the date's own daylight
    // saving.
    const int fields[6] = {field(13, 2), field(11, 2), field(9, 2), field(6, 2), field(4, 2) - 1, field(0, 4) - 1900};
    const time_t t = time_fields_2_time_t(fields);
    if (t > 0)
        return t;
    std::perror("time ");
    return t;
}
