// The .idx entry and the recording summary inside the library, as typed fields:
//   rec::get(idx::entry_view(e), idx::idx_time);
#pragma once

#include "storage/index/search_db.h"
#include "storage/index/search_db_record.hpp"
#include "platform/disk_tree.hpp"
#include "platform/result.hpp"
#include "system/timekeeping.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

DVR_RECORD(dvr::idx, entry, IDX_ENTRY_FIELDS, IDX_ENTRY_SIZE)
DVR_RECORD(dvr::idx, summary, IDX_FILE_INFO_FIELDS, IDX_FILE_INFO_SIZE)

namespace dvr::idx {

inline rec::View<summary> view(idx_file_info& s) { return rec::View<summary>(s.bytes); }
inline rec::ConstView<summary> view(const idx_file_info& s) { return rec::ConstView<summary>(s.bytes); }

}  // namespace dvr::idx

namespace dvr::index {

class RecordFiles;

// The .idx summary of a recording (idx_file_parsing's): true when read into `summary`, false
// when there is none (the recording or its .idx not there or no regular file, or no whole
// entry), or the look, open or read that failed, which says nothing of the .idx.
platform::Result<bool> read_idx_summary(const RecordFiles& files, idx_file_info& summary);

// What search_db_add_ps_file made of a recording: its record written; nothing (a refused
// name, a recording gone or no regular file, one too short that was deleted); or a failure
// that says nothing of the recording (it or its .idx could not be looked at or read, the
// record not written).
enum class Added { record, nothing, failed };
Added add_ps_file(FILE* out, const char* dir, const char* name);
// search_db_make_record's record: `record` when the recording was opened for its size;
// `nothing` when it is not there or no regular file (the record has size 0 and the times of
// its name); `failed` when it or its .idx could not be opened or read otherwise (no
// descriptor left, EIO ...), which tells nothing of the recording.
Added make_record(search_db_record& record, const char* dir, const char* name);

// The recordings of one disk whose records a run builds one after another (a check's new
// records, in name order): the disk's tree is opened once, each date directory reached once,
// not both again for the recording and its .idx of every record, and a day's names converted
// to times from one look-up of the day.
class RecordRun {
public:
    explicit RecordRun(std::string disk)
        : disk_(std::move(disk)), tree_(disk_.c_str()), open_error_(tree_ ? 0 : errno), dirs_(tree_)
    {
    }
    RecordRun(const RecordRun&) = delete;
    RecordRun& operator=(const RecordRun&) = delete;

    // The same record as make_record(record, disk, name) builds, with the same answer (and
    // `failed` also when the .idx could not be opened for want of a descriptor or memory).
    Added make_record(search_db_record& record, const char* name);

private:
    std::string disk_;
    platform::DiskTree tree_;
    int open_error_;   // why the disk's directory did not open, 0 when it did
    platform::TreeDirs dirs_;
    timekeeping::LocalSeconds days_;   // the times of names, for .idx files without any
};

#if DVR_BOARD_NEWER
// search_db_record_is_valid's answer (and its lines), the local dates of the record's times
// taken from `days`: a merge keeps one for each of its sources, whose records come a day
// after another, and looks each day up once.
bool record_is_valid(const search_db_record& record, timekeeping::LocalDays& days);
// The same for a caller that has the record's name at hand (record_name(record)).
bool record_is_valid(const search_db_record& record, std::string_view name, timekeeping::LocalDays& days);
#endif

}  // namespace dvr::index
