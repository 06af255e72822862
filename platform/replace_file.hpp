// Replacing a file so that a power cut, a full disk, an error or an exception on the way leaves
// either the old file whole or the new one whole.
#pragma once

#include "platform/fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::platform {

// The new contents stream into a temporary file in the target's directory; every write is
// checked; commit() syncs the file, renames it over the target and syncs the directory. The
// target is never deleted or truncated first, and a link in its place is replaced, not
// followed. A replacement left without a successful commit (a failed write, an exception, a
// producer that gives up) removes its temporary file and leaves the target as it was.
//
//     FileReplacement out(tree_entry.dir.get(), "search.ldb", 0644, "search.tdb");
//     for (const auto& record : records)
//         if (!out.write(&record, sizeof record))
//             break;
//     if (!out.commit())
//         report(out.failed_call(), out.error());
//
// The temporary file has a fixed name (".NAME.tmp" unless the caller names it), so that the
// temporary file of a run that was killed is found: it is removed before a new one is made.
// Hence one replacement of a target at a time; callers that may run at once hold the target's
// lock. Writes are gathered into large ones, so records can be written one by one.
class FileReplacement {
public:
    // Replaces `path`; its directory is opened as named.
    FileReplacement(const std::string& path, mode_t mode, std::string_view temporary = {});
    // Replaces `name` in the directory `dir` (a descriptor, e.g. from DiskTree::parent, or
    // AT_FDCWD). `name` and `temporary` are single names without "/".
    FileReplacement(int dir, std::string_view name, mode_t mode, std::string_view temporary = {});
    ~FileReplacement();

    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Whether the temporary file was made and nothing failed since.
    explicit operator bool() const { return error_ == 0; }

    // Adds bytes to the new contents: false once anything failed.
    bool write(const void* data, std::size_t size);
    bool write(std::string_view text) { return write(text.data(), text.size()); }

    // Writes out what is gathered and syncs the temporary file, without the rename: a caller
    // that replaces several files together syncs each before it commits any, so that a full
    // disk shows before the first rename. False on any failure.
    bool sync();

    // Makes the new contents the target's: false on any failure. After a false, committed()
    // tells whether the rename was made (only the directory's sync then failed: the target
    // holds the new contents, which a power cut may still take back).
    bool commit();
    bool committed() const { return committed_; }

    // The call that failed first ("open" of the directory, "openat" of the temporary file,
    // "fstat", "fchmod", "write", "fsync", "close", "renameat", "fsync directory"), and its
    // errno; nullptr and 0 while none did. A name with "/" fails "openat" with EINVAL, a
    // temporary file another run took over "renameat" with ESTALE.
    const char* failed_call() const { return failed_call_; }
    int error() const { return error_; }

private:
    void start(UniqueFd dir, std::string_view name, mode_t mode, std::string_view temporary);
    bool fail(const char* call, int error);
    bool flush();
    // Whether the temporary name still holds the file this replacement made: another run that
    // took it over is not renamed or removed.
    bool temporary_is_ours() const;

    UniqueFd dir_;
    UniqueFd file_;
    std::string name_;
    std::string temporary_;
    bool temporary_made_ = false;
    bool committed_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<unsigned char> buffer_;
    const char* failed_call_ = nullptr;
    int error_ = 0;
};

}  // namespace dvr::platform
