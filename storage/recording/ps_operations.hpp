// Inside the library: the summary walk of a recording that also tells why it ended, so that
// an index rebuild keeps a recording whose frames stop at a bad header and indexes it up to
// what was read, and tells an I/O error, which says nothing of the recording, from it.
#pragma once

#include "storage/recording/frame_reader.hpp"
#include "storage/recording/ps_operations.h"
#include "system/record.hpp"

#include <cstdint>

DVR_RECORD(dvr::mfinfo, record, MPEG4_FILE_INFO_FIELDS, MPEG4_FILE_INFO_SIZE)
DVR_RECORD(dvr::mfsummary, record, MPEG4_FILE_SUMMARY_FIELDS, MPEG4_FILE_SUMMARY_SIZE)

// Bytes 0..9 of both records: the picture of the file.
#define MPEG4_FILE_PICTURE_FIELDS(F, R)     \
    F(R, video_standard, 0, 1, 1, u8)       \
    F(R, size_class, 1, 1, 1, u8)           \
    F(R, width, 2, 1, 4, u32)               \
    F(R, height, 6, 1, 4, u32)
DVR_RECORD(dvr::mfpicture, record, MPEG4_FILE_PICTURE_FIELDS, 10)
static_assert(MPEG4_FILE_INFO_OFF_from == 10 && MPEG4_FILE_SUMMARY_OFF_start_time == 10);

namespace dvr::recording {

struct PictureSummary {
    // The file could be stat'ed and opened and holds at least 16 bytes; nothing else is
    // meaningful without it (error() tells why not).
    bool opened = false;
    int error = 0;
    // Of the frames read before the walk stopped.
    mpeg4_file_summary summary {};
    Stop stop = Stop::none;
    // errno of the info block's open or read that failed, whose facts (standard, picture
    // size) are then the cleared record's; 0 when it was read, or the file is too short.
    int info_error = 0;
};

// The walk of mpeg4_file_get_picture_info without its lines on standard output (the
// parser's message for a bad header still goes to the debug log).
PictureSummary picture_summary(const char* path);

// ps_file_read_info's answer, with the errno of the block's open or read that failed in
// `error` (0 when none did: the block was read, or the file is too short to hold it).
int read_info(ps_file_info& info, const char* path, int& error);

// What the walks of the operations share.

// The frame's camera is in the mask for its stream.
inline bool selected(std::uint32_t mask, const Frame& f)
{
    return (mask >> f.channel() & 1) != 0;
}

// The caller's flag, set by another thread or a signal handler; a null one never stops.
inline bool stop_requested(const int* stop_flag)
{
    return stop_flag != nullptr && __atomic_load_n(stop_flag, __ATOMIC_RELAXED) != 0;
}

// Percent of `done` in `whole_kib`, counting `done` in KiB first (whole_kib above 0).
inline std::uint64_t percent_of_kib(std::int64_t done, std::int64_t whole_kib)
{
    return static_cast<std::uint64_t>(done / 1024) * 100 / static_cast<std::uint64_t>(whole_kib);
}

// Progress is due each time the percentage grew by more than 4 since it was last due.
class ProgressSteps {
public:
    bool due(std::uint64_t percent)
    {
        if (percent <= last_ + 4)
            return false;
        last_ = percent;
        return true;
    }

private:
    std::uint64_t last_ = 0;
};

inline rec::View<mfsummary::record> view(mpeg4_file_summary& s) { return rec::View<mfsummary::record>(s.bytes); }
inline rec::ConstView<mfsummary::record> view(const mpeg4_file_summary& s)
{
    return rec::ConstView<mfsummary::record>(s.bytes);
}
inline rec::View<mfinfo::record> view(mpeg4_file_info& i) { return rec::View<mfinfo::record>(i.bytes); }
inline rec::ConstView<mfinfo::record> view(const mpeg4_file_info& i)
{
    return rec::ConstView<mfinfo::record>(i.bytes);
}

}  // namespace dvr::recording
