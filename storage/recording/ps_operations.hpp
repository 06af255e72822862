// Inside the library: the summary walk of a recording that also tells why it ended, so that
// an index rebuild keeps a recording whose frames stop at a bad header or an I/O error and
// indexes it up to what was read.
#pragma once

#include "storage/recording/frame_reader.hpp"
#include "storage/recording/ps_operations.h"
#include "system/record.hpp"

DVR_RECORD(dvr::mfinfo, record, MPEG4_FILE_INFO_FIELDS, MPEG4_FILE_INFO_SIZE)
DVR_RECORD(dvr::mfsummary, record, MPEG4_FILE_SUMMARY_FIELDS, MPEG4_FILE_SUMMARY_SIZE)

namespace dvr::recording {

struct PictureSummary {
    // The file could be stat'ed and opened and holds at least 16 bytes; nothing else is
    // meaningful without it (error() tells why not).
    bool opened = false;
    int error = 0;
    // Of the frames read before the walk stopped.
    mpeg4_file_summary summary {};
    Stop stop = Stop::none;
};

// The walk of mpeg4_file_get_picture_info without its lines on standard output (the
// parser's message for a bad header still goes to the debug log).
PictureSummary picture_summary(const char* path);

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
