// The one rewrite, merge, catch-up and append of the index files.
#include "storage/index/index_rewrite.hpp"

#include "storage/index/record_names.hpp"
#include "storage/index/search_db.h"
#include "storage/index/search_db.hpp"

#include "board_build.h"
#include "platform/file_io.hpp"
#include "system/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace dvr::index {

platform::SysError failure_of(const platform::FileReplacement& out)
{
    return {out.failed_call() != nullptr ? out.failed_call() : "write", out.error() != 0 ? out.error() : EIO};
}

platform::Result<void> commit(platform::FileReplacement& out, const std::string& what)
{
    if (out.commit())
        return {};
    if (!out.committed())
        return failure_of(out);
    debug_log_write("%s replaced, its directory not synced: %s\n", what.c_str(), failure_of(out).message().c_str());
    return {};
}

platform::Result<void> copy_whole(int from, platform::FileReplacement& out, const std::string& what)
{
    if (!out)
        return failure_of(out);
    std::vector<unsigned char> buffer(64 * SEARCH_DB_RECORD_SIZE);
    for (off_t at = 0;;) {
        const platform::Transfer t = platform::read_all_at(from, buffer.data(), buffer.size(), at);
        if (t.error != 0)
            return platform::SysError {"read", t.error};
        if (t.done > 0 && !out.write(buffer.data(), t.done))
            return failure_of(out);
        if (!t.whole)
            return commit(out, what);
        at += static_cast<off_t>(t.done);
    }
}

platform::Result<off_t> append_record(int fd, const search_db_record& record)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return platform::last_error("fstat");
    const off_t whole = st.st_size - st.st_size % SEARCH_DB_RECORD_SIZE;
    if (whole != st.st_size && ::ftruncate(fd, whole) != 0)
        return platform::last_error("ftruncate");
    const platform::Transfer t = platform::write_all_at(fd, record.bytes, sizeof record.bytes, whole);
    if (!t.whole) {
        (void)::ftruncate(fd, whole);
        return platform::SysError {"pwrite", t.error != 0 ? t.error : EIO};
    }
    return whole;
}

platform::Result<void> rewrite_index(const IndexFile& file, const EachRecord& each, const AfterLast& after_last,
                                     const Changed& changed)
{
    const IndexFilesLock held(file.dir);
    const platform::DiskTree tree(file.dir.c_str());
    if (!tree)
        return platform::last_error("open");
    const UniqueFd in = tree.open_file(file.name, O_RDONLY);
    if (!in && !(file.missing_is_empty && errno == ENOENT))
        return platform::last_error("open");
    platform::FileReplacement out(tree.fd(), file.name, 0644, file.temporary);
    if (!out)
        return failure_of(out);
    const auto gave_up = [&out]() -> platform::SysError {
        return out ? platform::SysError {"rewrite", ECANCELED} : failure_of(out);
    };
    if (in) {
        RecordStream records(in.get());
        for (;;) {
            const platform::Result<const search_db_record*> r = records.next();
            if (!r)
                return r.error();
            if (*r == nullptr)
                break;
            if (!each(**r, out))
                return gave_up();
        }
    }
    if (after_last && !after_last(out))
        return gave_up();
    if (changed && !changed())
        return {};
    return commit(out, file.dir + "/" + file.name);
}

namespace {

// The key's words, read from the name field, which more of the record follows.
void set_key_words(MergeSource& s)
{
    static_assert(SEARCH_DB_RECORD_OFF_name + sizeof s.key_words <= SEARCH_DB_RECORD_SIZE,
                  "the words of a key lie in its record");
    const unsigned char* name = s.current->bytes + SEARCH_DB_RECORD_OFF_name;
    const std::size_t length = s.key.size();
    for (std::size_t i = 0; i < s.key_words.size(); ++i) {
        const std::size_t at = 8 * i;
        const std::size_t in_key = length > at ? std::min<std::size_t>(length - at, 8) : 0;
        std::uint64_t w = 0;
        std::memcpy(&w, name + at, sizeof w);
        if constexpr (std::endian::native == std::endian::little)
            w = __builtin_bswap64(w);
        s.key_words[i] = in_key == 0 ? 0 : w & (~std::uint64_t {0} << (8 * (8 - in_key)));
    }
}

// The source's next record that may enter the master.
platform::Result<void> advance(MergeSource& s, const MergeOrder& order)
{
    for (;;) {
        const platform::Result<const search_db_record*> r = s.records->next();
        if (!r) {
            s.current = nullptr;
            return r.error();
        }
        s.current = *r;
        if (s.current == nullptr) {
            if (order.ended)
                order.ended(s);
            return {};
        }
        s.name = record_name(*s.current);
#if DVR_BOARD_NEWER
        if (order.valid_only && !record_is_valid(*s.current, s.name, s.days))
            continue;
#endif
        s.key = s.name.substr(0, std::min(order.compared, s.name.size()));
        set_key_words(s);
        return {};
    }
}

// Whether a's key comes before b's, as std::string_view orders them.
bool key_before(const MergeSource& a, const MergeSource& b)
{
    for (std::size_t i = 0; i < a.key_words.size(); ++i)
        if (a.key_words[i] != b.key_words[i])
            return a.key_words[i] < b.key_words[i];
    return false;
}

}  // namespace

platform::Result<void> start_source(MergeSource& source, const MergeOrder& order)
{
    source.current = nullptr;
    if (!source.fd)
        return {};
    source.records.emplace(source.fd.get());
    return advance(source, order);
}

platform::Result<int> merge_sources(std::vector<MergeSource>& sources, platform::FileReplacement& out,
                                    const MergeOrder& order)
{
    for (MergeSource& s : sources)
        if (!s.records)
            if (platform::Result<void> r = start_source(s, order); !r)
                return r.error();
    // The master's records are put together in a block of their own, which goes to the writer
    // whole: a copy of each record on its way and a call of the writer per record were much of
    // the merge's time. The block is larger than what the writer gathers, so it is written
    // from here as it stands.
    constexpr std::size_t block_records = 1024;
    std::vector<unsigned char> block(block_records * SEARCH_DB_RECORD_SIZE);
    std::size_t used = 0;
    int written = 0;
    for (;;) {
        MergeSource* first = nullptr;
        for (MergeSource& s : sources)
            if (s.current != nullptr && (first == nullptr || key_before(s, *first)))
                first = &s;
        if (first == nullptr) {
            if (used > 0 && !out.write(block.data(), used))
                return failure_of(out);
            return written;
        }
        const std::string_view local = first->name;
        // Put together by hand: a formatted print per record was most of the merge's time.
        const std::size_t length = first->prefix.size() + 1 + local.size();
        if (length > SEARCH_DB_NAME_MAX) {
            debug_log_write("record name too long for the master: %s/%.*s\n", first->prefix.c_str(),
                            static_cast<int>(local.size()), local.data());
        } else {
            unsigned char* r = block.data() + used;
            std::memcpy(r, first->current->bytes, SEARCH_DB_RECORD_SIZE);
            char* name = reinterpret_cast<char*>(r + SEARCH_DB_RECORD_OFF_name);
            std::memcpy(name, first->prefix.data(), first->prefix.size());
            name[first->prefix.size()] = '/';
            std::memcpy(name + first->prefix.size() + 1, local.data(), local.size());
            std::memset(name + length, 0, SEARCH_DB_RECORD_LEN_name - length);
            used += SEARCH_DB_RECORD_SIZE;
            if (used == block.size()) {
                if (!out.write(block.data(), used))
                    return failure_of(out);
                used = 0;
            }
            ++written;
            if (order.written)
                order.written(written);
        }
        if (platform::Result<void> next = advance(*first, order); !next)
            return next.error();
    }
}

namespace {

// Whether the recording a record names lies on the disk now, as a regular file beneath it: no
// when it is not there (or something else is in its place, or its name is one the resolver
// refuses, which no file of the disk can have); the look that failed otherwise.
platform::Result<bool> recording_present(platform::TreeDirs& dirs, std::string_view name)
{
    const auto absent = [](int error) { return not_there(error) || error == EINVAL || error == ENAMETOOLONG; };
    const int dir = dirs.dir_of(name);
    if (dir < 0)
        return absent(errno) ? platform::Result<bool>(false) : platform::last_error("open");
    const std::string last(name.substr(name.rfind('/') + 1));
    struct stat st {};
    if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return absent(errno) ? platform::Result<bool>(false) : platform::last_error("fstatat");
    return S_ISREG(st.st_mode);
}

}  // namespace

platform::Result<TargetAtStart> target_at_start(const platform::DiskTree& tree, const std::string& name)
{
    TargetAtStart t;
    struct stat st {};
    if (::fstatat(tree.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Taken for missing, a file that is there would have its every record caught up as
        // appended, records of recordings long gone with them.
        if (errno != ENOENT)
            return platform::last_error("fstatat");
    } else if (S_ISREG(st.st_mode)) {
        t.present = true;
        t.device = st.st_dev;
        t.inode = st.st_ino;
        t.size = st.st_size;
    }
    return t;
}

platform::Result<void> replace_after_catch_up(const std::string& dir, const platform::DiskTree& tree,
                                              const std::string& name, const std::string& temporary,
                                              std::vector<search_db_record>& records, const TargetAtStart& start)
{
    const IndexFilesLock held(dir);
    // Made under the lock: another rewrite of the file may be using the same temporary.
    platform::FileReplacement out(tree.fd(), name, 0644, temporary);
    if (!out)
        return failure_of(out);
    platform::TreeDirs dirs(tree);
    // Only a recording that is not there loses its record: one that could not be looked at
    // may well be there, and an index without it would hide it.
    std::vector<search_db_record> present;
    present.reserve(records.size());
    for (const search_db_record& r : records) {
        const platform::Result<bool> there = recording_present(dirs, record_name(r));
        if (!there)
            return there.error();
        if (*there)
            present.push_back(r);
    }
    records = std::move(present);
    UniqueFd now = platform::open_regular_at(tree.fd(), name.c_str(), O_RDONLY);
    if (!now && errno != ENOENT)
        return platform::last_error("open");
    struct stat st {};
    if (now && ::fstat(now.get(), &st) != 0)
        return platform::last_error("fstat");
    if (now) {
        const bool same =
            start.present && st.st_dev == start.device && st.st_ino == start.inode && st.st_size >= start.size;
        const bool replaced = start.present && !same;
        if (replaced)
            debug_log_write("%s/%s was replaced during the rebuild\n", dir.c_str(), name.c_str());
        // From the record the recorder was appending when the rebuild began.
        RecordStream appended(now.get(), same ? start.size : 0);
        std::unordered_map<std::string, std::size_t> position;
        for (std::size_t i = 0; i < records.size(); ++i)
            position.emplace(std::string(record_name(records[i])), i);
        for (;;) {
            const platform::Result<const search_db_record*> next = appended.next();
            if (!next)
                return next.error();
            const search_db_record* r = *next;
            if (r == nullptr)
                break;
            const std::string record(record_name(*r));
            if (replaced) {
                if (position.count(record) != 0)
                    continue;
                const platform::Result<bool> there = recording_present(dirs, record);
                if (!there)
                    return there.error();
                if (*there) {
                    position.emplace(record, records.size());
                    records.push_back(*r);
                }
                continue;
            }
            const auto [at, added] = position.emplace(record, records.size());
            if (added)
                records.push_back(*r);
            else
                records[at->second] = *r;
        }
    }
    if (!records.empty() && !out.write(records.data(), records.size() * sizeof(search_db_record)))
        return failure_of(out);
    return commit(out, dir + "/" + name);
}

}  // namespace dvr::index
