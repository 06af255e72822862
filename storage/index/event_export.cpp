// The export of an event: the frames of the chosen cameras around an event time, copied from
// the recordings the master index lists into new recording files on a backup medium.
#include "storage/index/event_export.h"

#if DVR_BOARD_NEWER

#include "storage/index/db_paths.hpp"
#include "storage/index/record_names.hpp"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db.h"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "storage/backup/file_time.h"
#include "storage/disk/space.h"
#include "storage/recording/frame_reader.hpp"
#include "storage/recording/frame_target.hpp"
#include "storage/recording/ps_operations.hpp"
#include "system/debug_log.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"
#include "system/timekeeping.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dvr::index {
namespace {

using recording::Frame;
using recording::FrameReader;
using recording::Stop;

// An output disk with this many MB free or less takes no further frame.
constexpr std::uint64_t least_free_mb = 20;
// The free space is asked again after this much was written; in between it is counted down.
constexpr std::uint64_t recheck_bytes = 1 << 20;

using Output = recording::FrameTarget;

// The output disk's free space before each frame: asked of the file system, and between two
// asks counted down by what this export wrote, so that a walk of a million frames does not
// make a million statfs calls.
class FreeSpace {
public:
    explicit FreeSpace(const char* dir) : dir_(dir) {}

    bool low(const Output& out)
    {
        if (!asked_ || out.appended() - appended_at_ask_ >= recheck_bytes) {
            free_kib_ = disk_free_kbytes(dir_);
            appended_at_ask_ = out.appended();
            flushed_at_ask_ = out.written();
            asked_ = true;
        }
        const std::uint64_t unseen_kib = (out.appended() - flushed_at_ask_) / 1024;
        const std::uint64_t kib = free_kib_ > unseen_kib ? free_kib_ - unseen_kib : 0;
        return (kib >> 10) <= least_free_mb;
    }

    // A new output file: its bytes start from nothing.
    void restart() { asked_ = false; }

private:
    const char* dir_;
    bool asked_ = false;
    std::uint64_t free_kib_ = 0;
    std::uint64_t appended_at_ask_ = 0;
    std::uint64_t flushed_at_ask_ = 0;
};

bool stop_set(const volatile int* stop_flag)
{
    return stop_flag != nullptr && *stop_flag != 0;
}

// NN of the output names: 1 + the first camera of the mask below the board's camera count.
int event_channel(std::uint32_t video_mask)
{
    const unsigned cameras =
        machine_info_pointer != nullptr ? rec::get(mi::view(*machine_info_pointer), mi::video_channels) : 0;
    for (unsigned c = 0; c < cameras && c < 32; ++c)
        if ((video_mask >> c & 1) != 0)
            return static_cast<int>(c + 1);
    return 0;
}

// The result of an output that ended: 0 written whole; else 2 for a full disk, 0 with a debug
// line for any other failure, as the export's result.
std::optional<int> finish_output(Output& out, const std::string& path)
{
    out.finish();
    stamp_file_time(path.c_str());
    const int error = out.error();
    if (error == 0)
        return std::nullopt;
    if (error == ENOSPC)
        return 2;
    debug_log_write("ps backup file write error, %s: %s\n", path.c_str(), std::strerror(error));
    return 0;
}

}  // namespace
}  // namespace dvr::index

using namespace dvr;
using namespace dvr::index;

extern "C" int search_db_get_event_list(uint32_t video_mask, uint32_t audio_mask, time_t event_time, int mark_a,
                                        int mark_b, const char* out_dir, const volatile int* stop_flag)
{
    std::uint32_t pre = 0;
    std::uint32_t post = 0;
    if (system_global_pointer != nullptr) {
        const auto g = sg::view(*system_global_pointer);
        pre = rec::get(g, sg::pre_alarm_time);
        post = rec::get(g, sg::post_alarm_time);
    }
    const std::string master = master_path();
    if (db_file_size(master.c_str()) / SEARCH_DB_RECORD_SIZE == 0) {
        debug_log_write("Master db size is zero\n");
        return 0;
    }
    const UniqueFd master_fd = platform::open_regular_at(AT_FDCWD, master.c_str(), O_RDONLY);
    if (!master_fd) {
        debug_log_write("Master db open error\n");
        return 0;
    }
    if (out_dir == nullptr)
        out_dir = "";
    const std::int64_t t0 = static_cast<std::int64_t>(event_time) - pre;
    RecordStream records(master_fd.get());
    // The next record of the master; the end of it, or a read that failed: an export cut short
    // by a read error is no export that ended.
    const auto next_record = [&records](const search_db_record*& r) {
        const platform::Result<const search_db_record*> next = records.next();
        if (!next) {
            debug_log_write("Master db read error\n");
            return false;
        }
        r = *next;
        return true;
    };
    const search_db_record* source = nullptr;
    for (const search_db_record* r = nullptr;;) {
        if (!next_record(r))
            return 0;
        if (r == nullptr)
            return 1;
        const std::int64_t start = static_cast<std::int32_t>(rec_get_u32(r->bytes + SEARCH_DB_RECORD_OFF_start));
        const std::int64_t end = static_cast<std::int32_t>(rec_get_u32(r->bytes + SEARCH_DB_RECORD_OFF_end));
        if (start > t0)
            return 1;
        if (end < t0)
            continue;
        source = r;
        break;
    }

    const int nn = event_channel(video_mask);
    const time_t when = event_time;
    std::tm tm {};
    timekeeping::local_time(when, tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::uint32_t event_u32 = static_cast<std::uint32_t>(event_time);
    const std::uint32_t t0_u32 = static_cast<std::uint32_t>(t0);
    std::uint32_t event_end = 0;
    FreeSpace space(out_dir);

    for (int part = 0;; ++part) {
        const std::string_view name = record_name(*source);
        const auto files = RecordFiles::accept({}, name);
        UniqueFd in = files ? files->open_recording() : UniqueFd();
        const std::string source_path(name);
        if (!in) {
            debug_log_write("ps file open error, %s\n", source_path.c_str());
            return 0;
        }
        // The source's name after its date and time, its suffix replaced by the event part.
        const std::string& recording = files->recording();
        const std::string base = recording.substr(recording.rfind('/') + 1);
        const std::string rest = base.size() > 15 + 3 ? base.substr(15, base.size() - 15 - 3) : std::string();
        char out_path[512];
        const int length = part == 0 ? std::snprintf(out_path, sizeof out_path, "%s/%s%s_e%02d.ps", out_dir, stamp,
                                                     rest.c_str(), nn)
                                     : std::snprintf(out_path, sizeof out_path, "%s/%s%s_e%02d_%02d.ps", out_dir,
                                                     stamp, rest.c_str(), nn, part);
        if (length < 0 || length >= static_cast<int>(sizeof out_path)) {
            debug_log_write("ps backup file create error, %s\n", out_dir);
            return 0;
        }
        std::printf("out file name = %s\n", out_path);
        std::fflush(stdout);
        Output out(out_path, in.get());
        if (!out) {
            debug_log_write("ps backup file create error, %s\n", out_path);
            return 0;
        }
        const std::string out_name(out_path);
        std::array<unsigned char, PS_FRAME_DATA_START> block {};
        if (!platform::read_all(in.get(), block.data(), 16).whole) {
            debug_log_write("ps file read header 1 error, %s\n", source_path.c_str());
            const auto r = finish_output(out, out_name);
            return r.value_or(0);
        }
        out.append(std::span(block).first(16));
        if (!platform::read_all(in.get(), block.data() + 16, block.size() - 16).whole) {
            debug_log_write("ps file read header 2 error, %s\n", source_path.c_str());
            const auto r = finish_output(out, out_name);
            return r.value_or(0);
        }
        out.append(std::span(block).subspan(16));
        std::uint32_t chain = 0;
        bool video_written = false;
        space.restart();
        bool closed = false;
        // Read in pieces as small as the output's writes: what is copied stays in the cache.
        FrameReader walk(in.get(), FrameReader::Options {.name = source_path.c_str(),
                                                         .resynchronise = false,
                                                         .buffer = Output::gathered});
        for (;;) {
            if (out.error() != 0)
                return finish_output(out, out_name).value_or(0);
            if (space.low(out)) {
                const auto r = finish_output(out, out_name);
                return r.value_or(2);
            }
            if (stop_set(stop_flag)) {
                std::printf("check stop, fun=%s\n", "search_db_get_event_list");
                std::fflush(stdout);
                if (const auto r = finish_output(out, out_name))
                    return *r;
                if (stop_set(stop_flag))
                    return 1;
                closed = true;
                break;
            }
            const Frame* f = walk.next();
            if (f == nullptr) {
                if (walk.stop() == Stop::end_of_data || walk.stop() == Stop::read_error)
                    debug_log_write("read frame header fail ,maybe end of file \n");
                else
                    debug_log_write("pictune info get error\n");
                break;
            }
            bool wanted = false;
            if (f->video()) {
                const unsigned marks = f->event_marks();
                bool active = false;
                if (mark_a == 1 && (marks & 0x10) != 0) {
                    active = true;
                    event_end = 0;
                } else if (mark_b == 1) {
                    active = (marks & 0x20) != 0;
                    if (active)
                        event_end = 0;
                }
                const std::uint32_t ft = f->time();
                if (ft > event_u32 && event_end == 0 && !active)
                    event_end = ft + post;
                if (event_end > 0 && ft > event_end) {
                    std::puts("event backup end");
                    std::fflush(stdout);
                    return finish_output(out, out_name).value_or(1);
                }
                wanted = recording::selected(video_mask, *f) && ft >= t0_u32;
            } else if (f->audio()) {
                wanted = recording::selected(audio_mask, *f) && video_written;
            }
            if (!wanted) {
                walk.skip();
                continue;
            }
            // The payload first: a frame cut short is not written at all.
            std::array<unsigned char, recording::header_size> header = f->header;
            const bool video = f->video();
            const std::uint32_t payload_size = f->payload_size();
            const std::span<const unsigned char> payload = walk.read_payload();
            if (payload.size() < payload_size) {
                debug_log_write("frame data read error\n");
                break;
            }
            ps_frame_set_prev_size(header.data(), &chain);
            out.append(header, payload);
            if (video)
                video_written = true;
        }
        // The next recording, E and the event's state carried over.
        if (!closed)
            if (const auto r = finish_output(out, out_name))
                return *r;
        if (stop_set(stop_flag))
            return 1;
        if (!next_record(source))
            return 0;
        if (source == nullptr)
            return 1;
    }
}

#endif
