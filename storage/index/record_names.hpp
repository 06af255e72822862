// The forms a recording's name may take in the index code, checked before anything is opened
// or deleted by it:
//
//     <disk>/YYYYMMDD/<name>.ps     <disk>/<name>.ps     (".lt" in place of ".ps" too)
//
// where <disk> is one of "/hdda".."/hdde" and "/usba".."/usbd", and <name> passes the
// platform's recording-name check. A name is given either whole (a master record's name)
// or as a disk directory and the local name beneath it. No "..", "." or empty component, no
// other directory. The .idx file is the accepted name with its suffix replaced by ".idx".
// Every file is then reached through the disk's resolver (DiskTree): no link followed, not
// off the disk's file system.
#pragma once

#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace dvr::index {

class RecordFiles {
public:
    // The recording <dir>/<name>, or `name` alone when `dir` is empty; none when refused.
    static std::optional<RecordFiles> accept(std::string_view dir, std::string_view name);

    const std::string& disk() const { return disk_; }            // "/hdda"
    const std::string& recording() const { return recording_; }  // "20170607/x_pFw.ps"
    const std::string& index() const { return index_; }          // "20170607/x_pFw.idx"
    std::string recording_path() const { return disk_ + "/" + recording_; }
    std::string index_path() const { return disk_ + "/" + index_; }

    // The recording and its .idx, read-only (or `flags`), as regular files on the disk.
    UniqueFd open_recording(int flags = O_RDONLY) const;
    UniqueFd open_index(int flags = O_RDONLY) const;
    // fstatat of the recording without following a link: false with errno when it is not
    // there, not reached, or not a regular file (EBADFD).
    bool stat_recording(struct stat& st) const;
    // Removes the recording, the .idx: -1 with errno when it could not.
    int unlink_recording() const;
    int unlink_index() const;

private:
    RecordFiles(std::string disk, std::string recording, std::string index);

    std::string disk_;
    std::string recording_;
    std::string index_;
};

// Whether a failed look at a record's file (a stat, an open, an unlink, the walk to its
// directory) says that the file is not there on this disk: no such file, something that is no
// directory in a directory's place, or a link or another file system in the way, which the
// resolver does not follow. Any other error (no descriptor or memory left, EIO, EACCES ...)
// says nothing of the file: it may well be there, and nothing may be decided by it.
bool not_there(int error);

// Whether an unlink of a record's file (its result) leaves the file gone from the disk:
// removed, or not there. Any other failure leaves it there, and its record stays.
bool unlinked_or_absent(int unlink_result);

// Whether `disk` is one of the directories a record's files may lie beneath.
bool is_record_disk(std::string_view disk);

// Whether a record's name has one of the forms, with its disk in front ("/hdda/...", a
// master record's) or without ("YYYYMMDD/<name>.ps" or "<name>.ps", a local record's).
bool is_record_name_form(std::string_view name);

}  // namespace dvr::index
