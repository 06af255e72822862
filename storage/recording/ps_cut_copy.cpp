// The cut of a time window out of a recording and the copy of a whole one, for backups to
// other disks and USB media. Frames are taken whole: a frame whose payload cannot be read in
// full is not written, so the target ends on a frame boundary. The frames are gathered into
// large writes with their previous sizes chained anew, and a target is finished only when
// every write, its sync and its close succeeded: a pulled stick or a full disk is no backup.
#include "storage/recording/ps_operations.h"
#include "storage/recording/ps_operations.hpp"
#include "storage/recording/ps_layout.hpp"
#include "storage/recording/frame_target.hpp"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"
#include "system/timekeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace dvr::recording {
namespace {

using Target = FrameTarget;

using Block = std::array<unsigned char, PS_FRAME_DATA_START>;

// The source's own 387 bytes in front of its frames, when its info block could be read.
bool source_block(int fd, Block& block)
{
    return platform::read_all_at(fd, block.data(), block.size(), 0).whole;
}

// A version-5 block from the configuration, for a cut whose source's block cannot be read.
// Without an attached configuration its fields stay 0.
Block fresh_cut_block()
{
    ps_file_info info {};
    auto v = view(info);
    rec::set(v, psinfo::version, 5);
    rec::set(v, psinfo::video_codec, PS_CODEC_H264);
    rec::set(v, psinfo::audio_codec, 0x97);
    rec::set(v, psinfo::encoder, 0xA6);
    rec::set(v, psinfo::ext_word, 0xFFFF);
    if (system_global_pointer != nullptr) {
        const auto g = sg::view(*system_global_pointer);
        rec::set(v, psinfo::video_standard, rec::get(g, sg::video_standard_copy));
        for (std::size_t i = 0; i < PS_FILE_INFO_NUM_resolution; ++i) {
            rec::set(v, psinfo::resolution[i], rec::get(g, sg::main_resolution_copy[i]));
            rec::set(v, psinfo::frame_rate[i], rec::get(g, sg::main_frame_rate_copy[i]));
            rec::set_terminated(v, psinfo::title[i], rec::get(rec::at(g, sg::camera[i]), sg::camera_title));
        }
        rec::set(v, psinfo::ext_flag, rec::get(g, sg::ext_flag));
        rec::set(v, psinfo::zone_offset, time_get_timeoffset(static_cast<int>(rec::get(g, sg::time_zone))));
    }
    Block block {};
    ps_header_build_v5(block.data(), &info);
    return block;
}

// A version-4 block of MPEG4 cameras CAM01 to CAM16, for a copy whose source's block cannot
// be read; zeros behind it up to the frame area.
Block fresh_copy_block()
{
    ps_file_info info {};
    auto v = view(info);
    rec::set(v, psinfo::version, 4);
    rec::set(v, psinfo::video_codec, PS_CODEC_MPEG4);
    rec::set(v, psinfo::audio_codec, PS_CODEC_IMA_ADPCM);
    rec::set(v, psinfo::encoder, PS_ENCODER_QV7358);
    for (std::size_t i = 0; i < PS_FILE_INFO_NUM_resolution; ++i) {
        rec::set(v, psinfo::resolution[i], PS_RESOLUTION_CIF);
        char title[16];
        std::snprintf(title, sizeof title, "CAM%02d", static_cast<int>(i + 1));
        rec::set_terminated(v, psinfo::title[i], title);
    }
    Block block {};
    ps_header_build_v4(block.data(), &info);
    return block;
}

// The source's walk and the target of a run, with the info block gathered.
struct Run {
    std::optional<FrameReader> walk;
    std::optional<Target> out;
};

// Opens the source and creates the target, printing the lines of a failure, and gathers the
// source's own 387 bytes or, when its info block cannot be read, the fresh block: true when
// the run can start.
bool start_run(const char* source, const char* target, Block (*fresh_block)(), Run& run)
{
    ps_file_info info;
    const bool own_block = ps_file_read_info(&info, source) == 0;
    run.walk.emplace(source, FrameReader::Options {.name = source});
    if (!*run.walk) {
        std::puts(" open file fail");
        return false;
    }
    run.out.emplace(target, run.walk->fd());
    if (!*run.out) {
        std::printf(" open output file %s  fail\n", target);
        return false;
    }
    Block block;
    if (!own_block || !source_block(run.walk->fd(), block))
        block = fresh_block();
    run.out->append(block);
    return true;
}

// One frame copied: its whole payload read first, its previous size chained to the frame
// written before it, then both gathered. Bytes added, 0 when the payload was short (the
// frame is left out and the run ends) or the target failed.
std::uint32_t copy_frame(FrameReader& walk, const Frame& f, std::uint32_t& previous, Target& target)
{
    std::array<unsigned char, header_size> header = f.header;
    const std::span<const unsigned char> payload = walk.read_payload();
    if (payload.size() < f.payload_size()) {
        std::printf("read frame size %d\n", static_cast<int>(payload.size()));
        return 0;
    }
    ps_frame_set_prev_size(header.data(), &previous);
    if (!target.append(header, payload))
        return 0;
    return static_cast<std::uint32_t>(header_size + payload.size());
}

void size_break(std::int64_t sum, std::int64_t total_kib)
{
    std::printf(" size break sum = %lld, tot = %lld\n", static_cast<long long>(sum / 1024),
                static_cast<long long>(total_kib));
}


}  // namespace
}  // namespace dvr::recording

using namespace dvr;
using namespace dvr::recording;

extern "C" int mpeg4_file_cut(const char* source, const char* target, time_t start_time, time_t end_time,
                              uint32_t video_mask, uint32_t audio_mask, int64_t total_kib, int /*ignored*/,
                              const int* stop_flag, mpeg4_copy_progress progress)
{
    std::printf("mpeg4_file_cut(): file=%s, s=%x, e=%x\n", source != nullptr ? source : "(null)",
                static_cast<unsigned>(start_time), static_cast<unsigned>(end_time));
    struct stat st {};
    if (source == nullptr || target == nullptr || ::stat(source, &st) != 0)
        return 0;
    Run run;
    if (!start_run(source, target, fresh_cut_block, run))
        return 0;
    FrameReader& walk = *run.walk;
    Target& out = *run.out;

    const std::int64_t limit = total_kib * 1024;
    std::int64_t sum = 0;
    std::uint32_t previous = 0;
    bool video_copied = false;
    ProgressSteps steps;
    while (!out.failed()) {
        if (stop_requested(stop_flag)) {
            std::printf("check stop, fun=%s\n", "mpeg4_file_cut");
            break;
        }
        const Frame* f = walk.next();
        if (f == nullptr) {
            if (walk.stop() == Stop::bad_header)
                std::puts("get info fail 3");
            else if (walk.stop() != Stop::no_frame_start)
                std::puts("read frame header fail ,maybe end of file ");
            break;
        }
        const std::int64_t t = f->time();
        if (f->video() && t > end_time) {
            std::puts("backup end");
            break;
        }
        const bool wanted = f->video() ? selected(video_mask, *f) && t >= start_time
                                       : selected(audio_mask, *f) && video_copied;
        if (!wanted) {
            walk.skip();
            continue;
        }
        const std::uint32_t added = copy_frame(walk, *f, previous, out);
        if (added == 0)
            break;
        sum += added;
        if (progress != nullptr && total_kib > 0 && steps.due(percent_of_kib(sum, total_kib)))
            progress(source, total_kib);
        if (sum >= limit) {
            size_break(sum, total_kib);
            break;
        }
        video_copied = true;
    }
    return out.finish() ? 1 : 0;
}

extern "C" int mpeg4_file_copy(const char* source, const char* target, time_t /*ignored1*/, time_t /*ignored2*/,
                               uint32_t /*ignored3*/, mpeg4_copy_progress progress)
{
    struct stat st {};
    if (source == nullptr || target == nullptr || ::stat(source, &st) != 0)
        return 0;
    const std::int64_t file_kib = st.st_size / 1024;
    Run run;
    if (!start_run(source, target, fresh_copy_block, run))
        return 0;
    FrameReader& walk = *run.walk;
    Target& out = *run.out;

    std::int64_t sum = PS_FRAME_DATA_START;
    std::uint32_t previous = 0;
    ProgressSteps steps;
    while (!out.failed()) {
        const Frame* f = walk.next();
        if (f == nullptr) {
            if (walk.stop() != Stop::bad_header)
                break;
            std::puts("get info fail 4");
            walk.skip_header();
            continue;
        }
        const std::uint32_t added = copy_frame(walk, *f, previous, out);
        if (added == 0)
            break;
        sum += added;
        if (progress != nullptr && file_kib != 0 && steps.due(percent_of_kib(sum, file_kib)))
            progress(source, file_kib);
        if (sum >= st.st_size) {
            size_break(sum, file_kib);
            break;
        }
    }
    return out.finish() ? 1 : 0;
}
