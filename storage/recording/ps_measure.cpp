// The walks that measure a recording without writing: the picture size and the bytes of a
// window, the summary of every frame, the time at which a byte budget is used up and the
// bytes of a cut. Each is one pass of the frame reader, whose large reads make a walk cost
// what reading the file costs; skipping a frame reads nothing more.
#include "storage/recording/ps_operations.h"
#include "storage/recording/ps_operations.hpp"
#include "storage/recording/ps_layout.hpp"

#include "platform/file_io.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace dvr::recording {
namespace {

// The picture size of a size class in a video standard (1 PAL, anything else NTSC).
struct PictureSize {
    std::uint8_t size_class;
    std::uint32_t width;
    std::uint32_t height;
};

PictureSize picture_size(std::uint8_t video_standard, std::uint8_t resolution)
{
    const bool pal = video_standard == PS_STANDARD_PAL;
    switch (resolution) {
    case PS_RESOLUTION_D1:
        return {1, 720, pal ? 576u : 480u};
    case PS_RESOLUTION_HALF:
        return {2, 720, pal ? 288u : 240u};
    default:
        return {3, 360, pal ? 288u : 240u};
    }
}

// The standard and picture size of the file's info block; a block that cannot be read
// leaves the cleared record: NTSC, full picture (`error` then the open's or read's errno, 0
// for a file too short to hold one).
struct BlockFacts {
    std::uint8_t video_standard;
    PictureSize size;
    int error = 0;
};
// Bytes 0..9 of either result.
void put_picture(unsigned char* record, const BlockFacts& facts)
{
    const auto v = rec::view_at<mfpicture::record>(record);
    rec::set(v, mfpicture::video_standard, facts.video_standard);
    rec::set(v, mfpicture::size_class, facts.size.size_class);
    rec::set(v, mfpicture::width, facts.size.width);
    rec::set(v, mfpicture::height, facts.size.height);
}

BlockFacts block_facts(const char* path)
{
    ps_file_info info;
    int error = 0;
    read_info(info, path, error);
    const auto v = view(info);
    const std::uint8_t standard = rec::get(v, psinfo::video_standard);
    return {standard, picture_size(standard, rec::get(v, psinfo::resolution[0])), error};
}

// Percent of `done` in `whole`, both counted in KiB first (whole at least 1 KiB).
std::uint64_t percent_kib(std::int64_t done, std::int64_t whole)
{
    return percent_of_kib(done, whole / 1024);
}

// The walk of a measure that reads the info block's bytes as its start: open, or "open file
// fail" and nothing. `st` gets the file's status.
std::optional<FrameReader> open_measured(const char* path, struct stat& st)
{
    if (path == nullptr || ::stat(path, &st) != 0)
        return std::nullopt;
    std::optional<FrameReader> walk(std::in_place, path, FrameReader::Options {.name = path});
    if (!*walk) {
        std::puts("open file fail");
        return std::nullopt;
    }
    return walk;
}

// The bytes in front of the frame area as a reader that reads them gets them: fewer for a
// file shorter than the info block.
std::int64_t header_bytes_read(int fd)
{
    std::array<unsigned char, PS_FRAME_DATA_START> block;
    return static_cast<std::int64_t>(platform::read_all_at(fd, block.data(), block.size(), 0).done);
}

void info_line(int line)
{
    std::printf("%s:%d\n", "mpeg4_file_get_info_from", line);
}

}  // namespace

PictureSummary picture_summary(const char* path)
{
    PictureSummary result;
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) {
        result.error = path == nullptr ? EINVAL : errno;
        return result;
    }
    if (st.st_size < 16) {
        result.error = ENODATA;
        return result;
    }
    const BlockFacts facts = block_facts(path);
    FrameReader walk(path, {.name = path});
    if (!walk) {
        result.error = walk.error();
        return result;
    }
    result.opened = true;

    std::uint32_t start_time = 0, end_time = 0, frames = 0, video_mask = 0, audio_mask = 0;
    bool video_seen = false;
    std::uint64_t bytes = 0;
    while (const Frame* f = walk.next()) {
        if (f->video()) {
            if (!video_seen)
                start_time = f->time();
            video_seen = true;
            end_time = f->time();
            video_mask |= 1u << f->channel();
        } else {
            audio_mask |= 1u << f->channel();
        }
        ++frames;
        bytes += f->size();
        walk.skip();
    }
    result.stop = walk.stop();
    result.error = walk.error();
    result.info_error = facts.error;

    put_picture(result.summary.bytes, facts);
    auto s = view(result.summary);
    rec::set(s, mfsummary::start_time, start_time);
    rec::set(s, mfsummary::end_time, end_time);
    // Fields of 32 bits keep the low bits of a file past 4 GiB.
    rec::set(s, mfsummary::bytes, static_cast<std::uint32_t>(bytes));
    rec::set(s, mfsummary::frame_count, frames);
    rec::set(s, mfsummary::video_mask, video_mask);
    rec::set(s, mfsummary::audio_mask, audio_mask);
    rec::set(s, mfsummary::data_start, PS_FRAME_DATA_START);
    rec::set(s, mfsummary::data_end, static_cast<std::uint32_t>(PS_FRAME_DATA_START + bytes));
    return result;
}

}  // namespace dvr::recording

using namespace dvr;
using namespace dvr::recording;

extern "C" int mpeg4_file_get_info_from(const char* path, int from, int length, uint32_t channel_mask,
                                        mpeg4_file_info* info_out, mpeg4_info_progress progress)
{
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) {
        info_line(310);
        return 0;
    }
    if (info_out == nullptr) {
        info_line(316);
        return 0;
    }
    const BlockFacts facts = block_facts(path);
    FrameReader walk(path, {.name = path});
    info_line(364);
    if (!walk)
        return 0;

    // Times relative to the first video frame; 64-bit, so that no sum wraps.
    std::int64_t first = 0, last = 0;
    std::uint64_t bytes = 0;
    while (const Frame* f = walk.next()) {
        if (f->video()) {
            if (first == 0)
                first = last = f->time();
            else
                last = f->time();
        }
        if (length > 0 && last > first + length)
            break;
        if (last >= first + from && selected(channel_mask, *f))
            bytes += f->size();
        walk.skip();
        if (progress != nullptr && st.st_size > 1024 && percent_kib(walk.offset(), st.st_size) % 5 == 0)
            progress(path, st.st_size, walk.offset());
    }
    if (walk.stop() == Stop::bad_header) {
        info_line(389);
        return 0;
    }

    put_picture(info_out->bytes, facts);
    auto out = view(*info_out);
    rec::set(out, mfinfo::from, from);
    rec::set(out, mfinfo::length, length);
    rec::set(out, mfinfo::bytes, static_cast<std::uint32_t>(bytes));
    return 1;
}

extern "C" int mpeg4_file_get_picture_info(const char* path, mpeg4_file_summary* summary_out)
{
    if (summary_out == nullptr)
        return 0;
    const PictureSummary s = picture_summary(path);
    if (!s.opened)
        return 0;
    if (s.stop == Stop::bad_header) {
        std::puts("fail: get picture info");
        return 0;
    }
    const auto v = view(s.summary);
    std::printf("start time %d end time %d \n", static_cast<int>(rec::get(v, mfsummary::start_time)),
                static_cast<int>(rec::get(v, mfsummary::end_time)));
    // Bytes 62..65 are the caller's.
    const auto filled = v.bytes().first<MPEG4_FILE_SUMMARY_OFF_data_end + MPEG4_FILE_SUMMARY_LEN_data_end>();
    std::copy(filled.begin(), filled.end(), summary_out->bytes);
    return 1;
}

extern "C" time_t mpeg4_file_time_at_size(const char* path, int offset, int /*ignored*/, uint32_t channel_mask,
                                          int64_t byte_limit, time_t base_time, mpeg4_budget_progress progress)
{
    struct stat st {};
    std::optional<FrameReader> opened = open_measured(path, st);
    if (!opened)
        return 0;
    FrameReader& walk = *opened;
    std::int64_t sum = header_bytes_read(walk.fd());
    std::int64_t base = base_time != 0 ? base_time : ps_path_to_time(path);
    time_t result = 0;
    ProgressSteps steps;
    // The budget is tested after each frame: the first frame is always looked at.
    do {
        const Frame* f = walk.next();
        if (f == nullptr) {
            if (walk.stop() == Stop::bad_header)
                std::puts("get info fail 1");
            break;
        }
        if (selected(channel_mask, *f)) {
            if (base == 0)
                base = f->time();
            result = f->time();
            if (result >= base + offset)
                sum += static_cast<std::int64_t>(header_size + walk.read_payload().size());
        }
        walk.skip();
        if (progress != nullptr && byte_limit != 0) {
            const std::uint64_t percent = byte_limit < 1024 ? 0 : percent_kib(walk.offset(), byte_limit);
            if (steps.due(percent))
                progress(byte_limit / 1024);
        }
    } while (sum < byte_limit);
    return result;
}

extern "C" int64_t mpeg4_file_size(const char* path, time_t start_time, time_t end_time, uint32_t video_mask,
                                   uint32_t audio_mask, const int* stop_flag, mpeg4_size_progress progress)
{
    struct stat st {};
    std::optional<FrameReader> opened = open_measured(path, st);
    if (!opened)
        return 0;
    FrameReader& walk = *opened;
    std::int64_t count = header_bytes_read(walk.fd());
    bool video_seen = false;
    ProgressSteps steps;
    for (;;) {
        if (stop_requested(stop_flag)) {
            std::printf("check stop, fun=%s\n", "mpeg4_file_size");
            return count;
        }
        const Frame* f = walk.next();
        if (f == nullptr) {
            if (walk.stop() == Stop::bad_header)
                std::puts("get info fail 2");
            break;
        }
        const std::int64_t t = f->time();
        if (f->video() && t > end_time) {
            std::puts("backup end");
            break;
        }
        if (f->video() && selected(video_mask, *f) && t >= start_time) {
            count += f->size();
            video_seen = true;
        } else if (f->audio() && selected(audio_mask, *f) && video_seen) {
            count += f->size();
        }
        walk.skip();
        if (progress != nullptr && st.st_size > 1024 && steps.due(percent_kib(walk.offset(), st.st_size)))
            progress(st.st_size / 1024, walk.offset() / 1024);
    }
    return count;
}
