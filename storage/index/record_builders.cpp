// The index record of a recording, and the rules the merges order records by.
#include "storage/index/search_db.h"

#include "status/status_accessors.h"
#include "storage/index/idx_reader.hpp"
#include "storage/index/record_names.hpp"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db.hpp"
#include "system/debug_log.h"
#include "system/timekeeping.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace dvr::index {
namespace {

// How a builder mends the times the .idx gave.
enum class Times {
    told,     // a last time not after the first is said on standard output
    silent,   // ... is mended without a word, and a span past the recording length is not believed
};

// ps_name_to_time(name), or the same of a run's days.
time_t name_time(const char* name, timekeeping::LocalSeconds* days)
{
    if (days == nullptr)
        return ps_name_to_time(name);
    const std::optional<std::int64_t> local = name_local_seconds(name);
    return local ? days->to_time_t(*local) : -1;
}

// The line of a recording whose .idx summary could not be read (the recording or its .idx
// could not be looked at, opened or read): its record would carry the name's times in place
// of the recording's own.
void unreadable(const RecordFiles& files, const platform::SysError& error)
{
    debug_log_write("%s cannot be read: %s\n", files.index_path().c_str(), error.message().c_str());
}

// idx_file_parsing's summary of an accepted name into `summary` (zeros where it has none);
// false, with its line, when the .idx is there but could not be read.
bool summary_of(const RecordFiles& files, idx_file_info& summary)
{
    const platform::Result<bool> read = read_idx_summary(files, summary);
    if (read)
        return true;
    unreadable(files, read.error());
    summary = idx_file_info {};
    return false;
}

// The record of `name` from the summary of its .idx (idx_file_parsing's, zeros where it had
// none), with the size the caller found; its times from its name where the summary has none
// (through `days` when the caller keeps them).
void fill(search_db_record& record, const char* name, std::uint64_t size, idx_file_info summary, Times times,
          std::int64_t tolerance, timekeeping::LocalSeconds* days = nullptr)
{
    std::memset(record.bytes, 0, sizeof record.bytes);
    const auto r = sdb::view(record);
    rec::set(r, sdb::file_size, static_cast<std::uint32_t>(size));
    rec::set(r, sdb::tag, SEARCH_DB_RECORD_TAG);
    rec::set_terminated(r, sdb::name, name);
    rec::set(r, sdb::in_use, 1);

    const auto s = idx::view(summary);
    std::int32_t first = rec::get(s, idx::info_first_time);
    std::int32_t last = rec::get(s, idx::info_last_time);
    if (first == 0)
        first = static_cast<std::int32_t>(name_time(name, days));
    // Compared as the stored words are: unsigned.
    if (static_cast<std::uint32_t>(last) <= static_cast<std::uint32_t>(first)) {
        if (times == Times::told)
            std::printf("<< IDX FILE LAST TIME ERROR\n");
        last = static_cast<std::int32_t>(static_cast<std::uint32_t>(first) + 1u);
    }
    if (times == Times::silent && (first == 0 || std::int64_t {last} - first > tolerance)) {
        first = static_cast<std::int32_t>(name_time(name, days));
        last = static_cast<std::int32_t>(static_cast<std::uint32_t>(first) + 1u);
    }
    rec::set(r, sdb::start, first);
    rec::set(r, sdb::end, last);
    rec::set(r, sdb::video_mask, static_cast<std::uint16_t>(rec::get(s, idx::info_video_mask)));
    for (std::size_t m = 0; m < 10; ++m)
        rec::set(r, sdb::minute_masks[m], rec::get(s, idx::info_minute_masks[m]));
    rec::set(r, sdb::idx_word, rec::get(s, idx::info_idx_word));
    rec::set(r, sdb::audio_mask, rec::get(s, idx::info_audio_mask));

    ps_name_decode_flags(name, &summary);
    rec::set(r, sdb::picture_size, rec::get(s, idx::info_picture_size));
    rec::set(r, sdb::p_flag, rec::get(s, idx::info_p_flag));
    rec::set(r, sdb::w_flag, (rec::get(s, idx::info_flag_word) & 1u) != 0 ? 1 : 0);
}

// Seconds a recording may span before its .idx times are not believed.
std::int64_t recording_tolerance()
{
#if DVR_BOARD_NEWER
    const std::uint32_t minutes = status_get_rec_file_minutes();
    return minutes == 0 ? 300 : std::int64_t {minutes} * 60;
#else
    return 600;
#endif
}

}  // namespace

Added make_record(search_db_record& record, const char* dir, const char* name)
{
    std::uint64_t size = 0;
    Added made = Added::nothing;
    const auto files = RecordFiles::accept(dir ? dir : "", name);
    if (files) {
        const UniqueFd fd = files->open_recording();
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0) {
            size = static_cast<std::uint64_t>(st.st_size);
            made = Added::record;
        } else if (!not_there(errno) && errno != EBADFD && errno != EISDIR) {
            // Not opened for want of a descriptor, or for EIO, EACCES ...: nothing is known of
            // the recording, and a record of size 0 would say something.
            made = Added::failed;
        }
    }
    // The record is made all the same (its times then the name's), for the C callers that take
    // it whatever the answer.
    idx_file_info summary {};
    if (files && !summary_of(*files, summary))
        made = Added::failed;
    fill(record, name, size, summary, Times::told, 0);
    return made;
}

Added RecordRun::make_record(search_db_record& record, const char* name)
{
    std::uint64_t size = 0;
    Added made = Added::nothing;
    idx_file_info summary {};
    if (const auto files = RecordFiles::accept(disk_, name)) {
        // What make_record reads, and its answer, through the run's one tree and the directory
        // at hand: only what is not there (or something else in its place) is nothing; any
        // other failed look, open or read fails the record, whose times would otherwise be
        // the name's in place of the recording's own.
        const auto nothing = [](int error) { return not_there(error) || error == EBADFD || error == EISDIR; };
        // The last component of a name: the tail of its string, terminated as it is.
        const auto last = [](const std::string& relative) { return relative.c_str() + relative.rfind('/') + 1; };
        // Reached as the disk's tree reaches a file: no link followed; its size only when it
        // is on the disk's own file system, as a recording opened through the tree. A disk
        // whose directory did not open answers as each recording's open would have.
        const int dir = tree_ ? dirs_.dir_of(files->recording()) : (errno = open_error_, -1);
        struct stat st {};
        if (dir < 0 || ::fstatat(dir, last(files->recording()), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!nothing(errno)) {
                unreadable(*files, platform::last_error("fstatat"));
                made = Added::failed;
            }
        } else if (S_ISREG(st.st_mode)) {
            if (st.st_dev == tree_.device()) {
                size = static_cast<std::uint64_t>(st.st_size);
                made = Added::record;
            }
            UniqueFd idx = platform::open_regular_at(dir, last(files->index()), O_RDONLY, st);
            if (idx && st.st_dev != tree_.device()) {
                idx.reset();
                errno = EXDEV;
            }
            if (!idx) {
                const int error = errno;
                std::printf("%s, file open error,  file name = %s\n", "idx_file_parsing", files->index_path().c_str());
                if (!nothing(error)) {
                    unreadable(*files, platform::SysError {"open", error});
                    made = Added::failed;
                }
            } else if (const auto totals = read_idx(idx.get(), static_cast<std::uint64_t>(st.st_size)); !totals) {
                unreadable(*files, totals.error());
                made = Added::failed;
            } else if (*totals) {
                store(**totals, summary);
            }
        }
    }
    fill(record, name, size, summary, Times::told, 0, &days_);
    return made;
}

Added add_ps_file(FILE* out, const char* dir, const char* name)
{
    if (!out || !name)
        return Added::nothing;
    const std::int64_t tolerance = recording_tolerance();
    const auto files = RecordFiles::accept(dir ? dir : "", name);
    if (!files) {
        const bool with_dir = dir && dir[0] != '\0';
        debug_log_write("index: name refused: %s%s%s\n", with_dir ? dir : "", with_dir ? "/" : "", name);
        return Added::nothing;
    }
    struct stat st {};
    if (!files->stat_recording(st)) {
        // Gone, or something else in its place (a link, a fifo): no recording to index. A
        // recording that could not be looked at is the disk's failure, not its absence.
        return not_there(errno) || errno == EBADFD ? Added::nothing : Added::failed;
    }
    if (st.st_size < SEARCH_DB_PS_MIN_SIZE) {
        // Not even an info block: nothing to index, nothing to play.
        (void)files->unlink_recording();
        (void)files->unlink_index();
        std::printf("delete file = %s\n", files->index_path().c_str());
        return Added::nothing;
    }
    search_db_record record;
    idx_file_info summary {};
    if (!summary_of(*files, summary))
        return Added::failed;
    fill(record, name, static_cast<std::uint64_t>(st.st_size), summary, Times::silent, tolerance);
    return std::fwrite(record.bytes, sizeof record.bytes, 1, out) == 1 ? Added::record : Added::failed;
}

#if DVR_BOARD_NEWER
bool record_is_valid(const search_db_record& record, timekeeping::LocalDays& days)
{
    return record_is_valid(record, record_name(record), days);
}

bool record_is_valid(const search_db_record& record, std::string_view name, timekeeping::LocalDays& days)
{
    if (name.size() >= SEARCH_DB_NAME_MAX)
        return false;
    // A name that starts with a digit other than 0 is a number strtol reads as not 0: only the
    // others are given to it (it is a tenth of a merge's time).
    if (name.empty() || name[0] < '1' || name[0] > '9') {
        char text[SEARCH_DB_NAME_MAX];
        std::memcpy(text, name.data(), name.size());
        text[name.size()] = '\0';
        if (std::strtol(text, nullptr, 10) == 0)
            return false;
    }
    const auto r = sdb::view(record);
    timekeeping::CivilDate from {};
    timekeeping::CivilDate to {};
    if (!days.date_of(rec::get(r, sdb::start), from) || !days.date_of(rec::get(r, sdb::end), to))
        return false;
    // The last "/" found by the C library's scan: a byte loop was a twentieth of a merge.
    const void* last_slash = name.empty() ? nullptr : ::memrchr(name.data(), '/', name.size());
    if (last_slash == nullptr)
        return false;
    const std::size_t slash = static_cast<std::size_t>(static_cast<const char*>(last_slash) - name.data());
    if (name.size() - slash - 1 < 8)
        return false;
    // A field of the file name's date as atoi reads it (digits alone are counted here).
    auto number = [&](std::size_t at, std::size_t width) {
        const char* field = name.data() + slash + 1 + at;
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            if (field[i] < '0' || field[i] > '9') {
                char text[5] = {};
                std::memcpy(text, field, width);
                return std::atoi(text);
            }
            value = value * 10 + (field[i] - '0');
        }
        return value;
    };
    // The usual name: eight digits, read without a test per character (the loop above was a
    // twentieth of a merge).
    const auto* date = reinterpret_cast<const unsigned char*>(name.data() + slash + 1);
    const unsigned d0 = date[0] - '0', d1 = date[1] - '0', d2 = date[2] - '0', d3 = date[3] - '0';
    const unsigned d4 = date[4] - '0', d5 = date[5] - '0', d6 = date[6] - '0', d7 = date[7] - '0';
    const bool plain = (d0 <= 9) & (d1 <= 9) & (d2 <= 9) & (d3 <= 9) & (d4 <= 9) & (d5 <= 9) & (d6 <= 9) & (d7 <= 9);
    const int year = plain ? static_cast<int>(((d0 * 10 + d1) * 10 + d2) * 10 + d3) : number(0, 4);
    const int month = plain ? static_cast<int>(d4 * 10 + d5) : number(4, 2);
    const int day = plain ? static_cast<int>(d6 * 10 + d7) : number(6, 2);
    if (year != from.year || year != to.year) {
        std::printf("file year = %d\n", year);
        return false;
    }
    if (month != from.month || month != to.month) {
        std::printf("file month = %d\n", month);
        return false;
    }
    if (day != from.day || day != to.day) {
        std::printf("file day = %d, %d, %d\n", day, from.day, to.day);
        return false;
    }
    return true;
}
#endif

}  // namespace dvr::index

using namespace dvr;

extern "C" {

int search_db_make_record(search_db_record* record, const char* dir, const char* name)
{
    if (!record || !name)
        return -1;
    return index::make_record(*record, dir, name) == index::Added::record ? 0 : -1;
}

int search_db_add_ps_file(FILE* out, const char* dir, const char* name)
{
    return index::add_ps_file(out, dir, name) == index::Added::record ? 1 : 0;
}

#if DVR_BOARD_NEWER
int search_db_record_is_valid(const search_db_record* record)
{
    timekeeping::LocalDays days;
    return record && index::record_is_valid(*record, days) ? 0 : 1;
}

int search_db_pick_first_name(const search_db_merge_slot slots[SEARCH_DB_MERGE_SLOTS])
{
    if (!slots)
        return -1;
    int best = -1;
    bool live = false;
    std::string best_name;
    for (int i = 0; i < SEARCH_DB_MERGE_SLOTS; ++i) {
        const search_db_merge_slot& slot = slots[i];
        if (slot.state != 1 || slot.last_read <= 0)
            continue;
        live = true;
        if (search_db_record_is_valid(&slot.record) != 0)
            continue;
        std::string name(index::record_name(slot.record));
        if (best < 0 || std::strcmp(name.c_str(), best_name.c_str()) < 0) {
            best = i;
            best_name = std::move(name);
        }
    }
    if (best >= 0)
        return best;
    return live ? -2 : -1;
}

int search_db_cmp_start(const void* a, const void* b)
{
    const auto* x = static_cast<const search_db_work_entry*>(a);
    const auto* y = static_cast<const search_db_work_entry*>(b);
    return x->start < y->start ? -1 : x->start > y->start ? 1 : 0;
}
#endif

}  // extern "C"
