// The flat layout's whole databases: the local rebuild from a disk's recordings, the merge
// into the master, the split back, the checks and the start-up check.
#include "storage/index/flat_rebuild.h"

#include "storage/index/db_file.hpp"
#include "storage/index/db_paths.hpp"
#include "storage/index/flat_db.h"
#include "storage/index/index_rewrite.hpp"
#include "storage/index/dir_names.hpp"
#include "storage/index/record_names.hpp"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db.h"
#include "storage/index/space_reclaim.h"
#include "storage/log/print.hpp"
#include "storage/recording/ps_operations.hpp"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "platform/replace_file.hpp"
#include "system/debug_log.h"
#include "system/record.h"
#include "system/timekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using namespace dvr;
using logdb::say;
using sdb::record_bytes;

constexpr std::size_t prefix_chars = 5;       // "/hdda"
constexpr std::size_t merge_path_limit = 32;  // a merge source's path, its terminator included
constexpr std::size_t merge_compare_chars = 15;   // date and time of a flat name
constexpr int merge_sources = 5;

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

void set_name(search_db_record& r, std::string_view name)
{
    unsigned char* field = r.bytes + SEARCH_DB_RECORD_OFF_name;
    std::memset(field, 0, SEARCH_DB_RECORD_LEN_name);
    std::memcpy(field, name.data(), std::min(name.size(), sdb::name_chars));
}

// The whole records of an open database, read in one pass.
struct Whole {
    std::int64_t count = 0;
    std::unique_ptr<sdb::Records> records;
};

Whole whole_records(int fd)
{
    Whole w;
    w.count = std::max<std::int64_t>(sdb::Records::count_of(fd), 0);
    w.records = std::make_unique<sdb::Records>(fd, w.count);
    return w;
}

// What a directory entry is, not following a link; the fstatat that failed otherwise than
// with ENOENT.
enum class Kind { none, regular, directory, other };

platform::Result<Kind> kind_at(int dir, const std::string& name)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? platform::Result<Kind>(Kind::none) : platform::last_error("fstatat");
    return S_ISREG(st.st_mode) ? Kind::regular : S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
}

// A temporary of an index file that a rewrite may hold open right now (".search.ldb.tmp"): the
// writer itself removes a stale one, a clean-up must not pull it from under a running one.
bool is_index_temporary(std::string_view name)
{
    if (name.size() < 6 || name.front() != '.' || !ends_with(name, ".tmp"))
        return false;
    const std::string inner(name.substr(1, name.size() - 5));
    return file_db_is_keep_name(inner.c_str()) == 1;
}

// ---- the local rebuild ------------------------------------------------------------------

// What a recording gives to the index.
enum class Summary { indexed, gone, invalid, unseen };

Summary summarise(const std::string& path, search_db_record& out, const std::string& name)
{
    const recording::PictureSummary s = recording::picture_summary(path.c_str());
    if (!s.opened) {
        // Too short to hold a frame header: no frame. Gone meanwhile: nothing to index. Any
        // other failure (no descriptor or memory, EIO, EACCES ...) tells nothing of the
        // recording: it stays, and so does the old index.
        if (s.error == ENODATA)
            return Summary::invalid;
        return index::not_there(s.error) ? Summary::gone : Summary::unseen;
    }
    // Frames or an info block that could not be read: the record would be of a part, or have
    // the standard and size of no block.
    if (s.stop == recording::Stop::read_error || s.info_error != 0)
        return index::not_there(s.info_error) ? Summary::gone : Summary::unseen;
    const auto v = recording::view(s.summary);
    if (s.stop == recording::Stop::bad_header && rec::get(v, mfsummary::frame_count) == 0)
        return Summary::invalid;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return index::not_there(errno) ? Summary::gone : Summary::unseen;
    out = search_db_record {};
    set_name(out, name);
    out.bytes[SEARCH_DB_RECORD_OFF_in_use] = 1;
    rec_set_u16(out.bytes + SEARCH_DB_RECORD_OFF_video_mask,
                static_cast<std::uint16_t>(rec::get(v, mfsummary::video_mask)));
    out.bytes[SEARCH_DB_RECORD_OFF_p_flag] = rec::get(v, mfsummary::video_standard);
    out.bytes[SEARCH_DB_RECORD_OFF_picture_size] = rec::get(v, mfsummary::size_class);
    rec_set_u32(out.bytes + SEARCH_DB_RECORD_OFF_start,
                static_cast<std::uint32_t>(file_db_name_to_time(name.c_str(), nullptr)));
    rec_set_u32(out.bytes + SEARCH_DB_RECORD_OFF_end, rec::get(v, mfsummary::end_time));
    rec_set_u16(out.bytes + SEARCH_DB_RECORD_OFF_audio_mask,
                static_cast<std::uint16_t>(rec::get(v, mfsummary::audio_mask) & 0xFF));
    out.bytes[SEARCH_DB_RECORD_OFF_w_flag] = 0;
    rec_set_u32(out.bytes + SEARCH_DB_RECORD_OFF_idx_word, rec::get(v, mfsummary::data_end));
    // The field keeps the low 32 bits of a file past 4 GiB.
    rec_set_u32(out.bytes + SEARCH_DB_RECORD_OFF_file_size, static_cast<std::uint32_t>(st.st_size));
    return Summary::indexed;
}

struct Named {
    std::string name;
    time_t time;
    int separator_flag;
};

// Orders the recordings by the times of their names, each computed once.
void sort_by_name_time(std::vector<Named>& names)
{
    for (Named& n : names) {
        n.separator_flag = 1;
        n.time = file_db_name_to_time(n.name.c_str(), &n.separator_flag);
    }
    std::stable_sort(names.begin(), names.end(), [](const Named& a, const Named& b) {
        if (a.time != b.time)
            return a.time < b.time;
        return a.separator_flag < b.separator_flag;
    });
}

// ---- the merge --------------------------------------------------------------------------

// The flat master: by the names' date and time, each source's end told.
index::MergeOrder flat_order()
{
    index::MergeOrder order;
    order.compared = merge_compare_chars;
    order.ended = [](const index::MergeSource& s) { say("\nEnd of %s\n", s.path.c_str()); };
    return order;
}

int merge_error_end()
{
    say("Error end of file_db_merge_db() !!\n");
    return 0;
}

// ---- the checks -------------------------------------------------------------------------

struct Opened {
    std::string path;
    UniqueFd fd;
    std::int64_t count = 0;
    search_db_record first {};
    search_db_record last {};
};

// Opens a database and reads its first and last whole records: false when it cannot be
// opened or read (a database that cannot be read is no empty one, nor one shortened
// meanwhile).
bool open_ends(Opened& o)
{
    o.fd = sdb::open_database(o.path.c_str());
    if (!o.fd)
        return false;
    o.count = sdb::Records::count_of(o.fd.get());
    if (o.count < 0)
        return false;
    // One small read for each end: the records between are not needed here.
    const auto read_record = [&](std::int64_t k, search_db_record& out) {
        return platform::read_all_at(o.fd.get(), out.bytes, sizeof out.bytes, static_cast<off_t>(k * record_bytes)).whole;
    };
    return o.count == 0 || (read_record(0, o.first) && read_record(o.count - 1, o.last));
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::string prefixed(std::string_view local_path, const search_db_record& r)
{
    std::string name(local_path.substr(0, std::min(prefix_chars, local_path.size())));
    name += '/';
    name += sdb::name_of(r);
    return name;
}

// Of the local databases, the first whose record at one end equals the master's.
const Opened* matching(const std::vector<Opened>& locals, const search_db_record& master, bool last)
{
    for (const Opened& l : locals)
        if (l.count > 0 && file_db_record_equal(last ? &l.last : &l.first, &master) == 1)
            return &l;
    return nullptr;
}

std::vector<std::string> local_paths_of_mounted_disks()
{
    std::vector<std::string> paths;
    for (int disk = 1; disk <= static_cast<int>(platform::recording_disks.size()); ++disk)
        if (const char* p = search_db_local_path(disk); p != nullptr && *p != '\0')
            paths.emplace_back(p);
    return paths;
}

std::vector<const char*> c_paths(const std::vector<std::string>& paths)
{
    std::vector<const char*> out;
    for (const std::string& p : paths)
        out.push_back(p.c_str());
    return out;
}

}  // namespace

extern "C" {

int file_db_is_keep_name(const char* name)
{
    return search_db_is_keep_name(name) == 1 || (name != nullptr && std::strcmp(name, "backup") == 0) ? 1 : 0;
}

int file_db_record_equal(const search_db_record* a, const search_db_record* b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    constexpr std::array<std::pair<int, int>, 8> compared {{
        {46, 1},
        {SEARCH_DB_RECORD_OFF_in_use, 1},
        {49, 1},
        {SEARCH_DB_RECORD_OFF_video_mask, SEARCH_DB_RECORD_LEN_video_mask},
        {SEARCH_DB_RECORD_OFF_p_flag, 2},
        {SEARCH_DB_RECORD_OFF_start, SEARCH_DB_RECORD_LEN_start},
        {SEARCH_DB_RECORD_OFF_end, SEARCH_DB_RECORD_LEN_end},
        {SEARCH_DB_RECORD_OFF_file_size, SEARCH_DB_RECORD_LEN_file_size},
    }};
    for (const auto& [offset, length] : compared)
        if (std::memcmp(a->bytes + offset, b->bytes + offset, static_cast<std::size_t>(length)) != 0)
            return 0;
    return 1;
}

int file_db_check_order(int fd)
{
    int result = 1;
    if (fd >= 0) {
        const std::int64_t count = std::max<std::int64_t>(sdb::Records::count_of(fd), 0);
        // Blocks small enough to come from the heap, warm, on every call: a block of a
        // megabyte is mapped afresh each time, and its page faults cost as much as the walk.
        constexpr std::int64_t block = (std::int64_t {120} << 10) / record_bytes;
        const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(block * record_bytes));
        std::int32_t previous = 0;
        for (std::int64_t k = 0; k < count && result == 1;) {
            const std::int64_t wanted = std::min(block, count - k);
            // Records that cannot be read are not known to be in order.
            if (!platform::read_all_at(fd, buffer.get(), static_cast<std::size_t>(wanted * record_bytes),
                                       static_cast<off_t>(k * record_bytes))
                     .whole) {
                result = 0;
                break;
            }
            for (std::int64_t i = 0; i < wanted; ++i, ++k) {
                const std::int32_t start = sdb::start_of(buffer.get() + i * record_bytes);
                if (k > 0 && start < previous) {
                    say("coreent time = %s(%d)  ", time_t_2_str(start), start);
                    say("prev time = %s(%d) \n", time_t_2_str(previous), previous);
                    result = 0;
                    break;
                }
                previous = start;
            }
        }
    }
    say("check db file and time result %d\n", result);
    return result;
}

int file_db_check_consistency(const char* const* locals, const char* master, int count)
{
    say("Checking DB consistency ...\n");
    if (locals == nullptr || master == nullptr || count < 0)
        return -1;
    std::vector<Opened> opened(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        opened[static_cast<std::size_t>(i)].path = locals[i] != nullptr ? locals[i] : "";
        if (!open_ends(opened[static_cast<std::size_t>(i)])) {
            say("Error open %s\n", opened[static_cast<std::size_t>(i)].path.c_str());
            return -1;
        }
    }
    Opened m;
    m.path = master;
    if (!open_ends(m)) {
        say("Error open %s\n", master);
        return -1;
    }

    // Whole records only: a torn tail of a local database never reaches the master.
    std::int64_t sum = 0;
    for (const Opened& l : opened)
        sum += l.count * record_bytes;
    if (sum != m.count * record_bytes) {
        say(" Size sum of local-db(%lld) and master-db(%lld) are not same !! \n", static_cast<long long>(sum),
            static_cast<long long>(m.count * record_bytes));
        return 0;
    }
    if (m.count > 0) {
        for (const bool last : {false, true}) {
            const search_db_record& mr = last ? m.last : m.first;
            const Opened* l = matching(opened, mr, last);
            if (l == nullptr)
                return 0;
            const std::string expected = prefixed(l->path, last ? l->last : l->first);
            const std::string local_name(sdb::name_of(last ? l->last : l->first));
            say(last ? " compare last contents %s %s\n" : " compare first contents %s %s\n", expected.c_str(),
                local_name.c_str());
            if (!contains(sdb::name_of(mr), expected))
                return 0;
        }
    }
    return file_db_check_order(m.fd.get());
}

int first_last_file_check(void)
{
    const std::string master_path = index::master_path();
    Opened m;
    m.path = master_path;
    if (!open_ends(m)) {
        say("fun = %s  %s open error\n", "first_last_file_check", master_path.c_str());
        return 0;
    }
    std::vector<Opened> locals;
    for (const std::string& p : local_paths_of_mounted_disks()) {
        Opened& l = locals.emplace_back();
        l.path = p;
        if (!open_ends(l)) {
            say("fun = %s  %s open error\n", "first_last_file_check", p.c_str());
            return 0;
        }
    }
    if (m.count > 0) {
        if (const Opened* l = matching(locals, m.first, false)) {
            const std::string master_name(sdb::name_of(m.first));
            const std::string local_name = prefixed(l->path, l->first);
            say("compare first contents %s %s\n", master_name.c_str(), local_name.c_str());
        }
        if (const Opened* l = matching(locals, m.last, true)) {
            const std::string master_name(sdb::name_of(m.last));
            const std::string local_name = prefixed(l->path, l->last);
            say("compare last contents %s %s\n", master_name.c_str(), local_name.c_str());
            if (contains(master_name, local_name)) {
                const int ordered = file_db_check_order(m.fd.get());
                if (ordered == 0)
                    say("db file time error\n");
                return ordered;
            }
        }
    }
    say("last file check error\n");
    return 0;
}

int file_db_merge_db(const char* master, const char* const* locals, int count)
{
    say("Start of file_db_merge_db()\n");
    sdb::IndexGuard held;
    if (master == nullptr)
        return merge_error_end();
    say("Open Master-DB(%s)\n", master);
    platform::FileReplacement out(master, 0644);
    if (!out) {
        say("Cannot create %s\n", master);
        return merge_error_end();
    }
    if (count < 0 || count > merge_sources || (count > 0 && locals == nullptr))
        return merge_error_end();

    const index::MergeOrder order = flat_order();
    std::vector<index::MergeSource> sources(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        index::MergeSource& s = sources[static_cast<std::size_t>(i)];
        const char* path = locals[i] != nullptr ? locals[i] : "";
        say("Open Local-DB(%s)\n", path);
        // The source's path has a slot of 32 bytes.
        if (std::strlen(path) >= merge_path_limit) {
            say("Cannot open %s\n", path);
            return merge_error_end();
        }
        s.path = path;
        s.prefix = s.path.substr(0, std::min(prefix_chars, s.path.size()));
        s.fd = platform::open_regular_at(AT_FDCWD, path, O_RDONLY);
        if (!s.fd) {
            say("Cannot open %s\n", path);
            return merge_error_end();
        }
        if (!index::start_source(s, order))
            return merge_error_end();
    }

    say("Start merging ...\n");
    const platform::Result<int> written = index::merge_sources(sources, out, order);
    if (!written) {
        if (std::strcmp(written.error().call, "read") != 0)
            say("Error write to %s\n", master);
        return merge_error_end();
    }
    if (!index::commit(out, master)) {
        say("Error write to %s\n", master);
        return merge_error_end();
    }
    say("End of file_db_merge_db(), record_cnt=%d\n", *written);
    return 1;
}

int file_db_master_to_partial_db(const char* master, const char* const* dirs, int count)
{
    say("patial local db\n");
    struct stat st {};
    if (master == nullptr || ::stat(master, &st) != 0 || count < 0 || (count > 0 && dirs == nullptr))
        return 0;

    // Held before the new databases' temporaries are made: other rewrites of them use the
    // same names under the lock.
    sdb::IndexGuard held;
    struct Target {
        std::string dir;
        std::optional<platform::FileReplacement> out;
    };
    std::vector<Target> targets(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Target& t = targets[static_cast<std::size_t>(i)];
        t.dir = dirs[i] != nullptr ? dirs[i] : "";
        say("disk check mount\n");
        if (!t.dir.empty() && disk_is_mount_point(t.dir.c_str()) == 1)
            t.out.emplace(join(t.dir, "search.ldb"), 0644);
    }

    const UniqueFd fd = sdb::open_database(master);
    if (!fd || sdb::Records::count_of(fd.get()) < 0)
        return 0;
    Whole w = whole_records(fd.get());
    bool whole = true;
    for (std::int64_t k = 0; k < w.count && whole; ++k) {
        search_db_record r;
        if (!w.records->copy(k, r)) {
            // The count was taken under the lock: a record that cannot be read is an error,
            // and no database is replaced from a part of the master.
            say("read size 0\n");
            whole = false;
            break;
        }
        const std::string name(sdb::name_of(r));
        const std::size_t slash = name.rfind('/');
        const std::string bare = slash == std::string::npos ? name : name.substr(slash + 1);
        Target* target = nullptr;
        for (Target& t : targets)
            if (!t.dir.empty() && contains(name, t.dir)) {
                target = &t;
                break;
            }
        if (target == nullptr)
            for (Target& t : targets)
                if (t.out && !bare.empty()) {
                    const platform::Result<Kind> kind = kind_at(AT_FDCWD, join(t.dir, bare));
                    whole = whole && static_cast<bool>(kind);
                    if (kind && *kind != Kind::none)
                        target = &t;
                }
        if (!whole) {
            say("[%s] cannot look for %s\n", "file_db_master_to_partial_db", bare.c_str());
            break;
        }
        if (target == nullptr || !target->out) {
            say("skip %s: no mounted disk of the list holds it\n", name.c_str());
            continue;
        }
        set_name(r, bare);
        if (!target->out->write(&r, sizeof r)) {
            say("[%s] write value %d\n", "file_db_master_to_partial_db", -1);
            whole = false;
        }
    }
    // Renamed only once every new database is whole on its disk: a failure leaves all old ones.
    for (Target& t : targets)
        if (t.out && whole && !t.out->sync()) {
            say("[%s] write value %d\n", "file_db_master_to_partial_db", -1);
            whole = false;
        }
    if (whole)
        for (Target& t : targets)
            if (t.out && !index::commit(*t.out, join(t.dir, "search.ldb")))
                say("[%s] write value %d\n", "file_db_master_to_partial_db", -1);
    return 0;
}

int file_db_startup_check(void)
{
    // Held from the first look at the databases to the last rewrite (the merge and the split
    // take it again, which only counts deeper): a check that reads a local database while an
    // append is half done, or a master being replaced, would decide on a state that never was,
    // and the split that follows a wrong "invalid" drops every local record the master lacks.
    sdb::IndexGuard held;
    // A database that could not be looked at is no missing one: a master merged without its
    // records, and split back over the disks, would empty it.
    const auto missing = [](const std::string& p) -> std::optional<bool> {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0)
            return false;
        if (errno == ENOENT)
            return true;
        say("%s cannot be looked at (%s)\n", p.c_str(), std::strerror(errno));
        return std::nullopt;
    };
    std::vector<std::string> locals;
    for (const std::string& p : local_paths_of_mounted_disks()) {
        const std::optional<bool> gone = missing(p);
        if (!gone)
            return 0;
        if (!*gone)
            locals.push_back(p);
    }
    if (locals.empty())
        return 0;
    const std::vector<const char*> local_list = c_paths(locals);
    const int count = static_cast<int>(local_list.size());
    const std::string master = index::master_path();
    if (master.empty())
        return 0;
    const std::optional<bool> no_master = missing(master);
    if (!no_master)
        return 0;
    if (*no_master) {
        say("master %s  not exist create it\n", master.c_str());
        file_db_merge_db(master.c_str(), local_list.data(), count);
        held.release();
        ::sync();
        return 0;
    }
    const int consistent = file_db_check_consistency(local_list.data(), master.c_str(), count);
    if (consistent > 0) {
        say("local last and master last file same \n");
        return 1;
    }
    if (consistent < 0) {
        say("local db open fail \n");
        return 0;
    }
    // The merge replaces the master whole; the split replaces the local databases whole.
    say("rebuild master db\n");
    // A merge that failed leaves the old master: it must not be split over the local
    // databases, which hold what the master lacks.
    if (file_db_merge_db(master.c_str(), local_list.data(), count) != 1)
        return 0;
    if (file_db_check_consistency(local_list.data(), master.c_str(), count) > 0) {
        say("OK, db rebuild success\n");
        return 0;
    }
    say("db has invalid data\n");
    std::array<const char*, platform::recording_disks.size()> dirs {};
    for (std::size_t i = 0; i < dirs.size(); ++i)
        dirs[i] = platform::recording_disks[i].directory;
    file_db_master_to_partial_db(master.c_str(), dirs.data(), static_cast<int>(dirs.size()));
    return 0;
}

int file_db_rebuild_local(const char* dir, const char* db_name)
{
    if (dir == nullptr || db_name == nullptr)
        return 0;
    const std::string db_path = join(dir, db_name);
    say("rebuild Local-DB %s\n", db_path.c_str());
    const platform::DiskTree tree(dir);
    if (!tree || std::strchr(db_name, '/') != nullptr || *db_name == '\0') {
        say("file %s open fail\n", db_path.c_str());
        return 0;
    }
    // What the old database holds now; the recorder may append to it while the recordings
    // are read.
    const platform::Result<index::TargetAtStart> at_start = index::target_at_start(tree, db_name);
    if (!at_start) {
        say("file %s open fail (%s)\n", db_path.c_str(), at_start.error().message().c_str());
        return 0;
    }

    // Nothing is deleted, and the old database stays, when the directory cannot be listed or
    // what lies in it cannot be looked at.
    const platform::Result<index::Names> listed = index::listed_names(tree);
    if (!listed) {
        say("file %s open fail\n", dir);
        return 0;
    }
    std::vector<Named> recordings;
    // The replacement's own temporary file is no stray, whatever the database is called.
    const std::string own_temporary = "." + std::string(db_name) + ".tmp";
    const auto cannot_look = [&](const std::string& name, const platform::SysError& e) {
        say("file %s/%s cannot be looked at (%s)\n", dir, name.c_str(), e.message().c_str());
        return 0;
    };
    for (const std::string& name : *listed) {
        if (name == db_name || name == own_temporary || is_index_temporary(name))
            continue;
        const platform::Result<Kind> kind = kind_at(tree.fd(), name);
        if (!kind)
            return cannot_look(name, kind.error());
        if (*kind == Kind::regular && ends_with(name, ".ps")) {
            const std::string idx = name.substr(0, name.size() - 3) + ".idx";
            const platform::Result<Kind> idx_kind = kind_at(tree.fd(), idx);
            if (!idx_kind)
                return cannot_look(idx, idx_kind.error());
            if (*idx_kind == Kind::regular)
                recordings.push_back({name, 0, 0});
            else
                say("\n%s does not has index file, remove !!\n", join(dir, idx).c_str());
        } else if (*kind == Kind::regular && ends_with(name, ".idx")) {
            const std::string ps = name.substr(0, name.size() - 4) + ".ps";
            const platform::Result<Kind> ps_kind = kind_at(tree.fd(), ps);
            if (!ps_kind)
                return cannot_look(ps, ps_kind.error());
            if (*ps_kind == Kind::none)
                say("\n%s does not has PS file, remove !!\n", join(dir, ps).c_str());
        } else if (file_db_is_keep_name(name.c_str()) != 1) {
            if (*kind == Kind::directory || *kind == Kind::none)
                continue;   // never a whole directory
            say("\n%s invalid file, remove !!\n", join(dir, name).c_str());
            tree.unlink(name);
        }
    }
    say("\n");
    say("read dir value 0\n");
    say("Sorting ...\n");
    sort_by_name_time(recordings);
    say("Rebuild in progress ....\n");

    std::vector<search_db_record> records;
    std::size_t summarised = 0;
    for (const Named& n : recordings) {
        const std::string path = join(dir, n.name);
        if (n.name.size() > sdb::name_chars) {
            debug_log_write("recording name too long for the index: %s\n", path.c_str());
            continue;
        }
        search_db_record r;
        switch (summarise(path, r, n.name)) {
        case Summary::invalid:
            tree.unlink(n.name);
            tree.unlink(n.name.substr(0, n.name.size() - 3) + ".idx");
            say("\n  %s: Invalid, remove !!\n", path.c_str());
            continue;
        case Summary::gone:
            continue;
        case Summary::unseen:
            say("file %s write fail (%s could not be read)\n", db_path.c_str(), path.c_str());
            return 0;
        case Summary::indexed:
            break;
        }
        records.push_back(r);
        if (summarised++ % 1000 == 0) {
            std::fputc('.', stdout);
            std::fflush(stdout);
        }
    }

    // The records appended while the recordings were read join the new database; the
    // recorder's own record of a name replaces the rebuild's. Recordings deleted while the
    // directory was read leave it.
    if (const platform::Result<void> replaced =
            index::replace_after_catch_up(dir, tree, db_name, "", records, *at_start);
        !replaced) {
        say("file %s write fail (%s)\n", db_path.c_str(), replaced.error().message().c_str());
        return 0;
    }
    return 1;
}

}  // extern "C"
