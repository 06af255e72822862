// The one way an index file (108-byte records, no header) is rewritten, merged from local
// indexes, or replaced after a long rebuild, and the one way a record is appended to one. Each
// takes the ranked locks (the index lock 0x507, then for a backup slot's root 0x604), reads
// through a record stream whose failed read fails it, writes through the platform's atomic
// writer, and replaces the old file only when every open, read and write succeeded: on any
// failure the old file stays whole and the call that failed comes back.
#pragma once

#include "storage/index/index_files_lock.hpp"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db_record.h"

#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"
#include "platform/replace_file.hpp"
#include "platform/result.hpp"
#include "system/timekeeping.hpp"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::index {

// The call of a replacement that failed first.
platform::SysError failure_of(const platform::FileReplacement& out);

// Commits a replacement. Once the rename is made the new file is the one every reader sees:
// a directory whose sync failed after it (a power cut may still take the rename back) is
// said in the debug log, and the replacement counts as made.
platform::Result<void> commit(platform::FileReplacement& out, const std::string& what);

// Copies the whole file open at `from` into `out` and commits it (`what` for the debug log):
// a copy that could not be read or written whole replaces nothing.
platform::Result<void> copy_whole(int from, platform::FileReplacement& out, const std::string& what);

// ---- Appending ---------------------------------------------------------------------------------

// Appends one record to the file open at fd (for writing, without O_APPEND): the torn tail a
// power cut may have left (a size that is not a whole number of records) is cut to the last
// whole record first, the record goes in with one positioned write there, and a write that
// fails is cut off again, so the file stays whole records. The offset it went to.
platform::Result<off_t> append_record(int fd, const search_db_record& record);

// ---- Rewriting ---------------------------------------------------------------------------------

// An index file in the root of a disk (or a backup slot's directory).
struct IndexFile {
    std::string dir;                // "/hdda"
    std::string name;               // "search.ldb"
    std::string temporary;          // "search.tdb"; empty: the writer's own name
    bool missing_is_empty = false;  // a missing file reads as one without records

    IndexFile(std::string d, std::string n, std::string t = {}, bool missing = false)
        : dir(std::move(d)), name(std::move(n)), temporary(std::move(t)), missing_is_empty(missing)
    {
    }
};

// What a rewrite does with a record: writes into `out` what the new file holds in its place
// (nothing, the record, a changed record, records merged in before it). False gives up.
using EachRecord = std::function<bool(const search_db_record& record, platform::FileReplacement& out)>;
// What follows the last record. False gives up.
using AfterLast = std::function<bool(platform::FileReplacement& out)>;

// Whether the new file differs from the old: when it does not, the old one is kept as it is.
using Changed = std::function<bool()>;

// Rewrites `file` under its locks, held from the first read to the rename (the caller may hold
// them already). A rewrite that gave up fails with ECANCELED, unless a write failed first.
platform::Result<void> rewrite_index(const IndexFile& file, const EachRecord& each, const AfterLast& after_last = {},
                                     const Changed& changed = {});

// ---- Merging -----------------------------------------------------------------------------------

// A local index that a master is merged from.
struct MergeSource {
    std::string prefix;   // the master's names are "<prefix>/<local name>"
    std::string path;     // "/hdda/search.ldb"
    UniqueFd fd;          // none: the source takes no part
    std::optional<RecordStream> records;
    const search_db_record* current = nullptr;
    std::string_view name;         // current's name (record_name)
    std::string_view key;          // current's name as far as the merge compares it
    // The key as big-endian words, zero past its end: their order is the keys' (a key holds
    // no NUL), and comparing them costs a few loads where memcmp cost a call.
    std::array<std::uint64_t, 6> key_words {};
    timekeeping::LocalDays days;   // the local dates of the source's records, a day at a time
};

struct MergeOrder {
    std::size_t compared = 42;   // characters of the names compared (the whole name, or 15)
    bool valid_only = false;     // records search_db_record_is_valid refuses are passed over
    // After each record the master takes, with the number taken so far (the records go to the
    // writer a block at a time).
    std::function<void(int written)> written;
    // When a source has no record left.
    std::function<void(const MergeSource& source)> ended;
};

// Reads the first record of an open source that merge_sources would take part (its `ended`
// called when it holds none): for a merge that tells of each source as it opens it. Sources
// not started so are started by merge_sources.
platform::Result<void> start_source(MergeSource& source, const MergeOrder& order);

// Writes the records of the open sources into out by name (the earlier source on a tie), each
// name behind its source's prefix; a record whose name would pass 42 characters so is left out
// with a debug line. An invalid record is passed over at once, in its own source, so that the
// records behind it keep their place. The number written, or the read or write that failed.
platform::Result<int> merge_sources(std::vector<MergeSource>& sources, platform::FileReplacement& out,
                                    const MergeOrder& order);

// ---- Replacing after a long rebuild ------------------------------------------------------------

// What an index file was when a rebuild began: the records appended to that file since are the
// recorder's and belong in the result.
struct TargetAtStart {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
};
// A file that is not there is not present; a stat that failed otherwise fails.
platform::Result<TargetAtStart> target_at_start(const platform::DiskTree& tree, const std::string& name);

// Under the locks of `dir`: drops from `records` those whose recording is no longer on the
// disk, takes over the records appended to `name` since `start` (one of a name already there
// replaces it), and replaces `name` (in the disk's root) by them through `temporary`.
// When another rewrite replaced the file meanwhile, what was appended cannot be told by its
// place: then every record of the file now whose name the rebuild lacks and whose recording is
// on the disk is taken over instead. A record is dropped only when its recording is not there
// (record_names.hpp, not_there): a recording that could not be looked at (no descriptor left,
// a directory that cannot be entered, EIO) fails the replacement, as does a catch-up that
// cannot be read, and the old file stays.
platform::Result<void> replace_after_catch_up(const std::string& dir, const platform::DiskTree& tree,
                                              const std::string& name, const std::string& temporary,
                                              std::vector<search_db_record>& records, const TargetAtStart& start);

}  // namespace dvr::index
