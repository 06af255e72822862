// The recording-file operations over one input: the file (/tmp/fuzz/in.ps) measured by
// mpeg4_file_get_picture_info, mpeg4_file_get_info_from, mpeg4_file_size and
// mpeg4_file_time_at_size, then cut and copied by mpeg4_file_cut and mpeg4_file_copy into
// /tmp/fuzz/out.ps. The input's last byte picks the cut's cameras.
// Beyond not crashing: the summary's data end is 387 plus its bytes and its bytes lie in the
// file; the size of a cut is no more than the file and one frame; a cut and a copy of any
// input finish (1) and their targets hold the 387 header bytes and then whole frames only, no
// more than the source held, which a walk reads to their end without a search or a bad
// header.
#include "tests/fuzz/support.hpp"

#include "storage/recording/frame_reader.hpp"
#include "storage/recording/ps_file.h"
#include "storage/recording/ps_operations.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

using dvr::fuzz::require;
using dvr::recording::FrameReader;
using dvr::recording::Stop;

constexpr const char* path = "/tmp/fuzz/in.ps";
constexpr const char* target = "/tmp/fuzz/out.ps";

void require_whole_frames(std::size_t source_size)
{
    struct stat st {};
    require(::stat(target, &st) == 0 && st.st_size >= PS_FRAME_DATA_START, "the target holds the info block");
    require(static_cast<std::size_t>(st.st_size) <= PS_FRAME_DATA_START + source_size, "no more than the source");
    FrameReader walk(target, {.name = target});
    while (walk.next())
        walk.skip();
    require(walk.stop() == Stop::end_of_data && walk.resynchronisations() == 0, "whole frames only");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        dvr::fuzz::work_in("/tmp/fuzz");
        return true;
    }();
    (void)ready;
    dvr::fuzz::lay_out(path, std::string(reinterpret_cast<const char*>(data), size));
    const std::uint32_t cameras = size > 0 ? data[size - 1] * 0x101u : 0xFFFF;

    mpeg4_file_summary summary {};
    if (mpeg4_file_get_picture_info(path, &summary) == 1) {
        const std::uint32_t bytes = rec_get_u32(summary.bytes + MPEG4_FILE_SUMMARY_OFF_bytes);
        require(rec_get_u32(summary.bytes + MPEG4_FILE_SUMMARY_OFF_data_end) == PS_FRAME_DATA_START + bytes,
                "the data end is 387 plus the bytes");
        require(bytes <= size + PS_FRAME_SIZE_MAX, "the bytes lie in the file, but for a cut last frame");
    }
    mpeg4_file_info info {};
    const int got = mpeg4_file_get_info_from(path, 0, 0, cameras, &info, nullptr);
    require(got == 0 || got == 1, "info gives 0 or 1");
    const int64_t cut_size = mpeg4_file_size(path, 0, INT_MAX, cameras, 0xFFFF, nullptr, nullptr);
    require(cut_size >= 0 && static_cast<std::uint64_t>(cut_size) <= PS_FRAME_DATA_START + size + PS_FRAME_SIZE_MAX,
            "a cut's size is the file's at most");
    mpeg4_file_time_at_size(path, 0, 0, cameras, 1 << 20, 1, nullptr);

    require(mpeg4_file_cut(path, target, 0, INT_MAX, cameras, 0xFFFF, 1 << 20, 0, nullptr, nullptr) == 1,
            "a cut of any recording finishes");
    require_whole_frames(size);
    require(mpeg4_file_copy(path, target, 0, 0, 0, nullptr) == 1, "a copy of any recording finishes");
    require_whole_frames(size);
    return 0;
}
