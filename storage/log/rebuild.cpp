// The rebuild: the copies of one log that several disks hold, merged by time into the first.
#include "storage/log/log_db.h"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/mount_point.h"
#include "platform/replace_file.hpp"
#include "storage/log/print.hpp"
#include "storage/log/reader.hpp"
#include "system/debug_log.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dvr::logdb {
namespace {

constexpr std::size_t max_ports = 5;

// The disks that may hold a copy, in the order that makes the first one the master.
std::vector<std::string> source_dirs()
{
    std::vector<std::string> dirs;
    const bool two_channels =
        DVR_BOARD_NEWER && machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 2;
    if (two_channels) {
        for (const char* dir : {"/hdda", "/usba", "/usbb"})
            if (disk_is_mount_point(dir))
                dirs.emplace_back(dir);
        return dirs;
    }
    const std::size_t ports =
        machine_info_pointer ? std::min<std::size_t>(rec::get(mi::view(*machine_info_pointer), mi::hdd_ports), max_ports)
                             : 0;
    for (std::size_t i = 0; i < ports; ++i) {
        const std::string dir = std::string("/hdd") + static_cast<char>('a' + i);
        if (disk_is_mount_point(dir.c_str()))
            dirs.push_back(dir);
    }
    return dirs;
}

struct Source {
    std::string path;
    UniqueFd fd;
    Ring ring;
};

// One source's records in ring order, from its start to its header's end.
class Cursor {
public:
    explicit Cursor(const Source& source) : source_(source), reader_(source.fd.get(), 64 * 1024), at_(source.ring.start) {}

    // Reads the record at the cursor: false on a read error (errno set). done() once past the end.
    bool load()
    {
        if (done())
            return true;
        const auto bytes = reader_.at(at_, LOG_DB_RECORD_SIZE);
        if (!bytes || bytes->size() < LOG_DB_RECORD_SIZE) {
            if (bytes)
                errno = EIO;
            return false;
        }
        std::memcpy(slot_.data(), bytes->data(), slot_.size());
        time_ = record_time(clock_, rec::ConstView<record>(slot_));
        return true;
    }
    bool done() const { return at_ == source_.ring.end; }
    bool advance()
    {
        at_ = Ring::next(at_);
        return load();
    }
    const Slot& slot() const { return slot_; }
    time_t time() const { return time_; }

private:
    const Source& source_;
    Reader reader_;
    RecordClock clock_;
    std::int64_t at_;
    Slot slot_ {};
    time_t time_ = 0;
};

// Records of one second already taken, by source: the same record from another source is a
// copy that an interrupted rebuild left on both disks (the merged file renamed into place,
// the other copies not yet deleted), and is taken once. A copy pairs with the earliest record
// of the same bytes from another source that is not paired yet. Such records are kept by
// their bytes, in runs of one source: a ring of thousands of equal records (a stretch of
// zeroed slots) costs a lookup each, not a pass over all the records of its second.
class Copies {
public:
    bool is_copy(time_t t, const Slot& slot, std::size_t source)
    {
        if (t != second_) {
            unpaired_.clear();
            second_ = t;
        }
        std::vector<Run>& runs = unpaired_[slot];
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (runs[i].source == source)
                continue;
            if (--runs[i].count == 0) {
                runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
                // Its neighbours, of one source now, are one run.
                if (i > 0 && i < runs.size() && runs[i - 1].source == runs[i].source) {
                    runs[i - 1].count += runs[i].count;
                    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            return true;
        }
        if (!runs.empty() && runs.back().source == source)
            ++runs.back().count;
        else
            runs.push_back({source, 1});
        return false;
    }

private:
    struct Run {
        std::size_t source;
        std::size_t count;
    };
    time_t second_ = -1;
    std::map<Slot, std::vector<Run>> unpaired_;
};

// Hands `take` the records of all sources, oldest first; on equal times the earlier source
// first. False when a source could not be read.
template <typename Take>
bool merge(const std::vector<Source>& sources, Take take)
{
    std::vector<std::unique_ptr<Cursor>> cursors;
    for (const Source& s : sources) {
        cursors.push_back(std::make_unique<Cursor>(s));
        if (!cursors.back()->load())
            return false;
    }
    Copies copies;
    for (;;) {
        std::size_t pick = cursors.size();
        for (std::size_t i = 0; i < cursors.size(); ++i)
            if (!cursors[i]->done() && (pick == cursors.size() || cursors[i]->time() < cursors[pick]->time()))
                pick = i;
        if (pick == cursors.size())
            return true;
        Cursor& c = *cursors[pick];
        if (!copies.is_copy(c.time(), c.slot(), pick))
            take(c.slot());
        if (!c.advance())
            return false;
    }
}

void rebuild(const char* file_name)
{
    if (!file_name || file_name[0] == '\0' || std::strchr(file_name, '/'))
        return;
    debug_log_write("LOG DB REBUILD START\n");
    const std::vector<std::string> dirs = source_dirs();
    if (dirs.empty())
        return;
    // Held from the first read to the rename: an insert made meanwhile would be lost with the
    // copy it went into.
    ipc::ResourceGuard held(log_sem);
    std::vector<Source> sources;
    for (const std::string& dir : dirs) {
        const std::string path = dir + "/" + file_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        UniqueFd fd = platform::open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY);
        if (!fd) {
            say("%s file open error\n", path.c_str());
            return;
        }
        say("open log db name = %s\n", path.c_str());
        std::array<unsigned char, LOG_DB_HEADER_SIZE> bytes {};
        const platform::Transfer t = platform::read_all_at(fd.get(), bytes.data(), bytes.size(), 0);
        if (t.error != 0) {
            say("%s file read error\n", path.c_str());
            return;
        }
        // A copy without a valid header holds no ring to merge: it stays as it is.
        const std::optional<Ring> ring = parse_header(std::span<const unsigned char>(bytes).first(t.done));
        if (!ring)
            continue;
        sources.push_back({path, std::move(fd), *ring});
    }
    if (sources.size() < 2)
        return;

    std::int64_t total = 0, taken = 0;
    for (const Source& s : sources)
        total += s.ring.count();
    if (!merge(sources, [&](const Slot&) { ++taken; })) {
        say("log db read error\n");
        return;
    }
    const std::int64_t skip = taken > max_records ? taken - max_records : 0;
    std::int64_t kept = 0, number = 0;
    if (!merge(sources, [&](const Slot& s) { kept += number++ >= skip && s[LOG_DB_RECORD_OFF_log_type] != 0; })) {
        say("log db read error\n");
        return;
    }
    say("log db file cnt = %d, total db cnt=%d, db skip cnt=%d\n", static_cast<int>(sources.size()),
        static_cast<int>(total), static_cast<int>(skip));

    const Source& master = sources.front();
    const std::string dir = master.path.substr(0, master.path.rfind('/'));
    const std::string temporary = dir + "/tmp_log.db";
    platform::FileReplacement out(master.path, 0600, "tmp_log.db");
    if (!out) {
        say("tmp log db file open error\n");
        return;
    }
    out.write(make_header(Ring {first_slot, first_slot + kept * record_size}).data(), LOG_DB_HEADER_SIZE);
    number = 0;
    const bool read = merge(sources, [&](const Slot& s) {
        if (number++ >= skip && s[LOG_DB_RECORD_OFF_log_type] != 0)
            out.write(s.data(), s.size());
    });
    if (!read || !out.commit()) {
        say("tmp log db file write error\n");
        return;
    }
    // Only now that the merged file is the master's may the other copies go: a crash before
    // this leaves copies whose records the next rebuild takes once.
    for (std::size_t i = 1; i < sources.size(); ++i) {
        sources[i].fd.reset();
        platform::unlink_beneath(sources[i].path);
    }
    if (DVR_BOARD_NEWER)
        say("master index=%d, %s, tmp=%s\n", 0, master.path.c_str(), temporary.c_str());
}

}  // namespace
}  // namespace dvr::logdb

extern "C" void log_db_rebuild(const char* file_name)
{
    dvr::logdb::rebuild(file_name);
}
