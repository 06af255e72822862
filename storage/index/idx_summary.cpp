// The summary of a recording from its name and its .idx file.
#include "storage/index/search_db.h"

#include "storage/index/idx_reader.hpp"
#include "storage/index/record_blocks.hpp"
#include "storage/index/record_names.hpp"
#include "storage/index/search_db.hpp"
#include "system/ipc.hpp"
#include "system/timekeeping.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dvr::index {

// 2340 entries: just under 64 KiB a read.
constexpr std::size_t entries_per_read = 2340;

bool MinuteClock::one_offset(std::int64_t minute_start, int& local_minute)
{
    // A minute whose first and last seconds lie at one offset of whole minutes is one local
    // minute all through (offsets change at most once in a minute).
    const auto first_second = static_cast<time_t>(minute_start);
    const auto last_second = static_cast<time_t>(minute_start + 59);
    std::tm first {};
    std::tm last {};
    if (!timekeeping::local_time(first_second, first) || first.tm_gmtoff % 60 != 0 ||
        !timekeeping::local_time(last_second, last) || last.tm_gmtoff != first.tm_gmtoff)
        return false;
    local_minute = first.tm_min;
    return true;
}

int MinuteClock::minute(time_t t)
{
    const auto seconds = static_cast<std::int64_t>(t);
    const std::int64_t utc_minute = (seconds - ((seconds % 60 + 60) % 60)) / 60;
    if (!asked_ || utc_minute != utc_minute_) {
        asked_ = true;
        utc_minute_ = utc_minute;
        uniform_ = one_offset(utc_minute * 60, local_minute_);
    }
    if (uniform_)
        return local_minute_;
    std::tm local {};
    return timekeeping::local_time(t, local) ? local.tm_min : 0;
}

platform::Result<std::optional<IdxTotals>> read_idx(int fd, std::uint64_t size)
{
    IdxTotals totals;
    MinuteClock clock;
    std::int32_t previous_time = 0;
    const platform::Result<std::uint64_t> read = for_each_record(fd, IDX_ENTRY_SIZE, entries_per_read, [&](const unsigned char* bytes) {
        const auto e = rec::ConstView<idx::entry>(std::span<const unsigned char, IDX_ENTRY_SIZE>(bytes, IDX_ENTRY_SIZE));
        const std::int32_t time = rec::get(e, idx::idx_time);
        if (totals.entries == 0) {
            totals.first_time = time;
        } else if (rec::get(e, idx::idx_kind) == IDX_KIND_COUNTED) {
            const unsigned channel = rec::get(e, idx::idx_channel);
            if (channel < 32) {
                const std::uint32_t bit = std::uint32_t {1} << channel;
                totals.video_mask |= bit;
                // The minute of the entry before: where the recorder was when this one came.
                const int minute = clock.minute(static_cast<time_t>(previous_time));
                auto& slot = totals.minute_masks[static_cast<std::size_t>(minute % 10)];
                slot = static_cast<std::uint16_t>(slot | bit);
            }
        }
        previous_time = time;
        totals.last_time = time;
        totals.last_word = rec::get(e, idx::idx_word);
        ++totals.entries;
        return true;
    }, size);
    if (!read)
        return read.error();
    if (totals.entries == 0)
        return std::optional<IdxTotals>();
    return std::optional<IdxTotals>(totals);
}

platform::Result<bool> read_idx_summary(const RecordFiles& files, idx_file_info& summary)
{
    // A recording or .idx that is not there, or something else in its place, has no summary;
    // one that could not be looked at or read may have one.
    const auto nothing = [](int error) { return not_there(error) || error == EBADFD || error == EISDIR; };
    struct stat st {};
    if (!files.stat_recording(st))
        return nothing(errno) ? platform::Result<bool>(false) : platform::last_error("fstatat");
    const UniqueFd fd = files.open_index();
    if (!fd) {
        const int error = errno;
        std::printf("%s, file open error,  file name = %s\n", "idx_file_parsing", files.index_path().c_str());
        return nothing(error) ? platform::Result<bool>(false) : platform::SysError {"open", error};
    }
    const platform::Result<std::optional<IdxTotals>> totals = read_idx(fd.get());
    if (!totals)
        return totals.error();
    if (!*totals)
        return false;
    store(**totals, summary);
    return true;
}

std::optional<std::int64_t> name_local_seconds(const char* name)
{
    if (!name)
        return std::nullopt;
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // "YYYYMMDD?hhmmss" in plain digits is read here; anything else as sscanf reads it.
    using timekeeping::plain_digits;
    const bool plain = ::strnlen(base, 15) == 15 && plain_digits(base, 4, year) && plain_digits(base + 4, 2, month) &&
                       plain_digits(base + 6, 2, day) && plain_digits(base + 9, 2, hour) &&
                       plain_digits(base + 11, 2, minute) && plain_digits(base + 13, 2, second);
    char separator = 0;
    if (!plain &&
        std::sscanf(base, "%4d%2d%2d%c%2d%2d%2d", &year, &month, &day, &separator, &hour, &minute, &second) != 7)
        return std::nullopt;
    return timekeeping::local_seconds(year, std::int64_t {month} - 1, day, hour, minute, second);
}

void store(const IdxTotals& totals, idx_file_info& summary)
{
    const auto s = idx::view(summary);
    rec::set(s, idx::info_first_time, totals.first_time);
    rec::set(s, idx::info_last_time, totals.last_time);
    rec::set(s, idx::info_video_mask, totals.video_mask);
    for (std::size_t m = 0; m < totals.minute_masks.size(); ++m)
        rec::set(s, idx::info_minute_masks[m], totals.minute_masks[m]);
    rec::set(s, idx::info_idx_word, totals.last_word);
}

}  // namespace dvr::index

using namespace dvr;

extern "C" {

void ps_name_decode_flags(const char* name, idx_file_info* summary)
{
    if (!summary)
        return;
    const auto s = idx::view(*summary);
    std::memset(summary->bytes, 0, 10);
    const std::size_t length = name ? std::strlen(name) : 0;
    // Letters counted from the end, ".ps" being the last three: none in a name too short to
    // hold them.
    const char p = length >= 6 ? name[length - 6] : '\0';
    const char size = length >= 6 ? name[length - 5] : '\0';
    const char w = length >= 6 ? name[length - 4] : '\0';
    rec::set(s, idx::info_p_flag, p == 'p' ? 1 : 0);
    if (size == 'F') {
        rec::set(s, idx::info_picture_size, PS_PICTURE_1920X1080);
        rec::set(s, idx::info_width, 1920);
        rec::set(s, idx::info_height, 1080);
    } else if (size == 'H') {
        rec::set(s, idx::info_picture_size, PS_PICTURE_1280X720);
        rec::set(s, idx::info_width, 1280);
        rec::set(s, idx::info_height, 720);
    } else {
        rec::set(s, idx::info_picture_size, PS_PICTURE_720X480);
        rec::set(s, idx::info_width, 720);
        rec::set(s, idx::info_height, 480);
    }
    if (w == 'w')
        rec::set(s, idx::info_flag_word, rec::get(s, idx::info_flag_word) | 1u);
}

time_t ps_name_to_time(const char* name)
{
    const std::optional<std::int64_t> local = index::name_local_seconds(name);
    if (!local)
        return -1;
    ipc::ResourceGuard held(timekeeping::time_sem);
    return timekeeping::local_to_time_t(*local);
}

int idx_file_parsing(const char* name, idx_file_info* summary, const char* dir)
{
    if (!summary || !name)
        return 0;
    const auto files = index::RecordFiles::accept(dir ? dir : "", name);
    if (!files)
        return 0;
    const platform::Result<bool> read = index::read_idx_summary(*files, *summary);
    return read && *read ? 1 : 0;
}

}  // extern "C"
