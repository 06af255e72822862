// The log databases: paths, the locked open, the ring insert, queries and the event log's
// delete-before.
#include "storage/log/log_db.h"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/replace_file.hpp"
#include "status/status_accessors.h"
#include "storage/disk/space.h"
#include "storage/log/paths.hpp"
#include "storage/log/print.hpp"
#include "storage/log/reader.hpp"
#include "system/log_mirror.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"
#include "system/timekeeping.h"
#include "system/board_traits.hpp"
#include "system/timekeeping.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace dvr::logdb {
namespace {

constexpr std::size_t path_size = 40;

#if DVR_BOARD_NEWER
struct SlotState {
    std::uint8_t enable = 0;
    std::uint8_t status = 0;
};

SlotState backup_slot(std::size_t i)
{
    if (!system_global_pointer)
        return {};
    const auto entry = rec::at(sg::view(*system_global_pointer), sg::backup_hdd_slot[i]);
    return {rec::get(entry, sg::backup_slot_enable), rec::get(entry, sg::backup_slot_status)};
}
#endif

// "DIR/NAME" as the C getters' 40-byte buffers held it; "" when there is no directory.
std::string file_in_log_dir(const char* name)
{
    const std::string dir = log_dir();
    if (dir.empty())
        return {};
    std::string path = dir + "/" + name;
    if (path.size() >= path_size)
        path.resize(path_size - 1);
    return path;
}

// The slot of a ring of `slots` that a new record goes into, and the ring after it.
std::int64_t place(Ring& ring, std::int64_t slots)
{
    if (ring.empty()) {
        ring = {first_slot, first_slot + record_size};
        return first_slot;
    }
    const std::int64_t at = ring.end;
    ring.end = Ring::next(ring.end, slots);
    if (ring.end == ring.start)
        ring.start = Ring::next(ring.start, slots);
    return at;
}

// Opens the log, creating or recreating it where the open says so. The caller holds the
// lock (or runs without it where its semaphore cannot be made).
UniqueFd open_log(const char* path, Ring& ring)
{
    auto give_up = [] { return UniqueFd(); };
    if (!path)
        return give_up();
    auto recreate = [&](UniqueFd& fd) {
        fd.reset();
        fd.reset(log_db_create(path));
        if (!fd)
            say("create log db(%s) fail\n", path);
        ring = Ring {};
        return static_cast<bool>(fd);
    };
    UniqueFd fd = platform::open_regular_at(AT_FDCWD, path, O_RDWR);
    if (!fd) {
        const int error = errno;
        std::perror(path);
        // Only a missing file is made: one that is there but cannot be opened stays as it is.
        if (error != ENOENT || !recreate(fd))
            return give_up();
        return fd;
    }
    std::array<unsigned char, LOG_DB_HEADER_SIZE> bytes {};
    const platform::Transfer t = platform::read_all_at(fd.get(), bytes.data(), bytes.size(), 0);
    if (t.error != 0) {
        std::perror(path);
        return give_up();
    }
    if (t.done == 0) {
        say("header read fail, old log db delete\n");
        return recreate(fd) ? std::move(fd) : give_up();
    }
    const std::optional<Ring> found = parse_header(std::span<const unsigned char>(bytes).first(t.done));
    if (!found) {
        say("LOG_DB(%s) MAGIC invalid, create new one !!!\n", path);
        return recreate(fd) ? std::move(fd) : give_up();
    }
    ring = *found;
    return fd;
}

enum class Inserted { done, not_opened, failed };

// Writes one record into the log at path: the record first, then the header that counts it,
// so that a failure or a crash between the two leaves the ring as it was.
Inserted insert(const char* path, const Slot& slot)
{
    ipc::ResourceGuard held(log_sem);
    Ring ring;
    const UniqueFd fd = open_log(path, ring);
    if (!fd)
        return Inserted::not_opened;
    const std::int64_t at = place(ring, ring_slots);
    const auto header = make_header(ring);
    const bool written = platform::write_all_at(fd.get(), slot.data(), slot.size(), static_cast<off_t>(at)).whole &&
                         platform::write_all_at(fd.get(), header.data(), header.size(), 0).whole;
    return written ? Inserted::done : Inserted::failed;
}

// The byte after the name field.
constexpr std::size_t name_end = LOG_DB_RECORD_OFF_log_name + LOG_DB_RECORD_LEN_log_name;

// The records from the slot at `from` up to and including the one at `to`, a piece of the
// file at a time. Where the caller's free slots hold a whole piece, it is read straight into
// them and the matching records are moved down over the others: a query that matches most
// records copies each once, as a plain read of the file does.
int scan(Reader& reader, RecordClock& clock, std::int64_t from, std::int64_t to, const Matcher& matcher,
         unsigned char* out, int max)
{
    if (max <= 0)
        return -2;
    // Small enough that a piece is still in the processor's cache when it is matched.
    constexpr std::int64_t piece_records = (128 << 10) / LOG_DB_RECORD_SIZE;
    int count = 0;
    for (std::int64_t at = from; at <= to;) {
        const std::int64_t wanted = std::min((to - at) / record_size + 1, piece_records);
        const std::size_t size = static_cast<std::size_t>(wanted) * LOG_DB_RECORD_SIZE;
        // No disk is read under the time lock.
        clock.let_go();
        std::span<const unsigned char> piece;
        if (max - count >= wanted) {
            unsigned char* free_slots = out + static_cast<std::size_t>(count) * LOG_DB_RECORD_SIZE;
            const platform::Transfer t = platform::read_all_at(reader.fd(), free_slots, size, static_cast<off_t>(at));
            if (t.error != 0) {
                errno = t.error;
                return -1;
            }
            piece = {free_slots, t.done};
        } else if (const auto held = reader.at(at, size)) {
            piece = *held;
        } else {
            return -1;
        }
        const std::size_t whole = piece.size() / LOG_DB_RECORD_SIZE;
        if (whole == 0)
            return -1;
        for (std::size_t i = 0; i < whole; ++i) {
            const rec::ConstView<record> r(piece.subspan(i * LOG_DB_RECORD_SIZE).first<LOG_DB_RECORD_SIZE>());
            if (matcher.matches(clock, r)) {
                unsigned char* copy = out + static_cast<std::size_t>(count) * LOG_DB_RECORD_SIZE;
                if (copy != r.data())
                    std::memmove(copy, r.data(), LOG_DB_RECORD_SIZE);
                // The bytes after the name and the text are 0 in every record written; a damaged
                // one still hands the caller two texts that end inside the record.
                copy[name_end] = 0;
                copy[LOG_DB_RECORD_SIZE - 1] = 0;
                ++count;
            }
            if (count >= max)
                return -2;
        }
        at += static_cast<std::int64_t>(whole) * record_size;
    }
    return count;
}

int search(const char* path, const void* query_bytes, void* out, int max)
{
    if (!query_bytes || !out)
        return -1;
    ipc::ResourceGuard held(log_sem);
    Ring ring;
    const UniqueFd fd = open_log(path, ring);
    if (!fd)
        return -1;
    const Matcher matcher(rec::ConstView<query>(
        std::span<const unsigned char, LOG_DB_QUERY_SIZE>(static_cast<const unsigned char*>(query_bytes), LOG_DB_QUERY_SIZE)));
    auto* records = static_cast<unsigned char*>(out);
    Reader reader(fd.get());
    RecordClock clock;
    clock.keep_lock();
    int result = 0;
    if (ring.start < ring.end) {
        result = scan(reader, clock, ring.start, ring.end - record_size, matcher, records, max);
    } else if (ring.start > ring.end) {
        result = scan(reader, clock, ring.start, last_slot, matcher, records, max);
        if (result >= 0) {
            const int more = scan(reader, clock, first_slot, ring.end - record_size, matcher,
                                  records + static_cast<std::size_t>(result) * LOG_DB_RECORD_SIZE, max - result);
            result = more < 0 ? more : result + more;
        }
    }
    return result;
}

void make_record(Slot& slot, int type, const char* name, const char* text)
{
    slot.fill(0);
    const rec::View<record> r(slot);
    if (name)
        rec::set(r, log_name, name);
    rec::set(r, log_type, static_cast<std::uint8_t>(type));
    if (text)
        rec::set(r, log_text, text);
    now_digits(rec::at(r, log_date).data(), rec::at(r, log_time).data());
}

constexpr const char* type_names[] = {"???", "REC", "POWER", "SENSOR", "MOTION", "VLOSS", "BLIND",
                                      "ALARM", "HDD", "FILE", "DB", "TIME", "SYSTEM", "NETWORK",
                                      "PROCESS", "???", "AUDIO", "???", "TAMPERING"};

}  // namespace

#if DVR_BOARD_NEWER
std::string two_channel_dir()
{
    const bool first_port_excluded =
        machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::disk_exclusion[0]) == 1;
    auto usable = [](std::size_t i) {
        const SlotState s = backup_slot(i);
        return s.enable == 1 && s.status != 3;
    };
    auto slot_choice = [&]() -> const char* { return usable(0) ? "/usba" : usable(1) ? "/usbb" : ""; };
    const std::uint8_t choice =
        system_global_pointer ? rec::get(sg::view(*system_global_pointer), sg::log_dir_choice) : 0;
    if (status_get_usb_target() == 0)
        return first_port_excluded ? slot_choice() : "/hdda";
    if (status_get_usb_target_mode() == 2 && choice == 0)
        // Kept as the recorder has it: the second disk is taken when its slot is in error.
        return !first_port_excluded ? "/hdda" : backup_slot(1).status == 3 ? "/usbb" : "";
    return slot_choice();
}

std::string log_dir()
{
    if (machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 2)
        return two_channel_dir();
    return disk_first_hdd_dir();
}
#else
std::string log_dir()
{
    return disk_first_hdd_dir();
}
#endif

std::string event_log_file()
{
    return file_in_log_dir("event_log.db");
}

std::string system_log_file()
{
    return file_in_log_dir("system_log.db");
}

std::string user_log_file()
{
    return file_in_log_dir(board::traits.generation == board::Generation::newer ? "system_log.db" : "user_log.db");
}

}  // namespace dvr::logdb

using namespace dvr;
using namespace dvr::logdb;

extern "C" {

int log_db_lock(void)
{
    return log_sem.lock();
}

int log_db_unlock(void)
{
    return log_sem.unlock();
}

void log_db_make_record(void* record_bytes, int type, const char* name, const char* text)
{
    if (!record_bytes)
        return;
    Slot slot;
    make_record(slot, type, name, text);
    std::memcpy(record_bytes, slot.data(), slot.size());
}

int log_db_create(const char* path)
{
    if (!path)
        return -1;
    // The empty ring takes the old file's place whole: a power cut leaves the old file or
    // the new one, never a file without its header.
    const auto header = make_header(Ring {});
    platform::FileReplacement fresh(path, 0600);
    fresh.write(header.data(), header.size());
    if (!fresh.commit())
        return -1;
    UniqueFd fd = platform::open_regular_at(AT_FDCWD, path, O_RDWR);
    if (!fd)
        return -1;
    say("LOG_DB(%s) created !!!\n", path);
    return fd.release();
}

int log_db_open(const char* path)
{
    // Held until log_db_close; a log that cannot be opened leaves it as it was.
    const bool locked = log_sem.lock() == 0;
    Ring ring;
    UniqueFd fd = open_log(path, ring);
    if (!fd && locked)
        log_sem.unlock();
    return fd.release();
}

int log_db_close(int fd)
{
    ::close(fd);
    log_sem.unlock();
    return 1;
}

int s_log_db_get_insert_postion(const char* path, int type, const char* name, int /*reserved*/, const char* text)
{
    Slot slot;
    make_record(slot, type, name, text);
    // A lost video signal is also a system event: the same record goes there too.
    char paths[2][64] = {};
    std::snprintf(paths[0], sizeof paths[0], "%s", path ? path : "");
    if (type == 5)
        std::snprintf(paths[1], sizeof paths[1], "%s", system_log_file().c_str());
    int result = 1;
    for (int i = 0; i < (type == 5 ? 2 : 1); ++i) {
        const Inserted done = insert(paths[i], slot);
        if (done == Inserted::not_opened)
            return -1;
        if (done == Inserted::failed)
            result = -1;
    }
    return result;
}

int system_log_insert(int type, const char* name, int reserved, const char* text)
{
    return s_log_db_get_insert_postion(system_log_file().c_str(), type, name, reserved, text);
}

int event_log_insert(int type, const char* name, int reserved, const char* text)
{
    return s_log_db_get_insert_postion(event_log_file().c_str(), type, name, reserved, text);
}

int user_log_insert(int type, const char* text)
{
    return s_log_db_get_insert_postion(user_log_file().c_str(), type, nullptr, 0, text);
}

int system_log_mirror_insert(int type, const char* name, int /*reserved*/, const char* text)
{
    constexpr std::int64_t mirror_slots = 2000;
    Slot slot;
    make_record(slot, type, name, text);
    ipc::ResourceGuard held(log_sem);
    std::array<unsigned char, LOG_DB_HEADER_SIZE> header {};
    if (log_mirror_open(header.data()) < 0) {
        say("Error open LOG-DB(%s)\n", system_log_file().c_str());
        return -1;
    }
    const rec::ConstView<logdb::header> h(header);
    Ring ring {rec::get(h, log_start), rec::get(h, log_end)};
    auto on_slot = [&](std::int64_t at) {
        return at >= first_slot && at <= last_slot_of(mirror_slots) && (at - first_slot) % record_size == 0;
    };
    // A store that gives no ring back starts one.
    if (!on_slot(ring.start) || !on_slot(ring.end))
        ring = Ring {};
    const std::int64_t at = place(ring, mirror_slots);
    header = make_header(ring);
    return log_mirror_write(slot.data(), header.data(), static_cast<int>(at)) < 0 ? -1 : 1;
}

int log_db_search_range(int fd, int from_offset, int to_offset, const void* query_bytes, void* out, int max)
{
    if (!query_bytes || !out)
        return -1;
    const Matcher matcher(rec::ConstView<query>(
        std::span<const unsigned char, LOG_DB_QUERY_SIZE>(static_cast<const unsigned char*>(query_bytes), LOG_DB_QUERY_SIZE)));
    Reader reader(fd);
    RecordClock clock;
    clock.keep_lock();
    return scan(reader, clock, from_offset, to_offset, matcher, static_cast<unsigned char*>(out), max);
}

int log_db_search(const char* path, const void* query_bytes, void* out, int max)
{
    return search(path, query_bytes, out, max);
}

int system_log_get_list(const void* query_bytes, void* out, int max)
{
    return search(system_log_file().c_str(), query_bytes, out, max);
}

int event_log_get_list(const void* query_bytes, void* out, int max)
{
    return search(event_log_file().c_str(), query_bytes, out, max);
}

int user_log_get_list(const void* query_bytes, void* out, int max)
{
    return search(user_log_file().c_str(), query_bytes, out, max);
}

int event_log_delete_before(time_t time)
{
    const std::string path = event_log_file();
    ipc::ResourceGuard held(log_sem);
    Ring ring;
    const UniqueFd fd = open_log(path.c_str(), ring);
    if (!fd) {
        say("Error open LOG-DB(%s)\n", path.c_str());
        return -1;
    }
    int result = 1;
    if (!ring.empty()) {
        Reader reader(fd.get());
        RecordClock clock;
        clock.keep_lock();
        std::int64_t keep_from = ring.end;   // every record older: none stays
        for (std::int64_t at = ring.start; at != ring.end; at = Ring::next(at)) {
            if (!reader.holds(at, LOG_DB_RECORD_SIZE))
                clock.let_go();
            const auto bytes = reader.at(at, LOG_DB_RECORD_SIZE);
            if (!bytes || bytes->size() < LOG_DB_RECORD_SIZE) {
                result = -1;
                break;
            }
            if (record_time(clock, rec::ConstView<record>(bytes->first<LOG_DB_RECORD_SIZE>())) >= time) {
                keep_from = at;
                break;
            }
        }
        clock.let_go();
        if (result == 1 && keep_from != ring.start) {
            ring.start = keep_from;
            const auto header = make_header(ring);
            if (!platform::write_all_at(fd.get(), header.data(), header.size(), 0).whole)
                result = -1;
        }
    }
    return result;
}

time_t log_db_record_time(const void* record_bytes)
{
    if (!record_bytes)
        return -1;
    RecordClock clock;
    return record_time(clock, rec::ConstView<record>(
        std::span<const unsigned char, LOG_DB_RECORD_SIZE>(static_cast<const unsigned char*>(record_bytes), LOG_DB_RECORD_SIZE)));
}

const char* log_db_record_time_str(const void* record_bytes)
{
    return time_t_2_str(log_db_record_time(record_bytes));
}

const char* log_db_type_name(int type)
{
    return type >= 0 && type < static_cast<int>(std::size(type_names)) ? type_names[type] : "???";
}

// The C getters answer in a buffer of the calling thread: threads that ask at once never see
// each other's answer, or one half written.
const char* event_log_path(void)
{
    thread_local char path[path_size];
    std::snprintf(path, sizeof path, "%s", event_log_file().c_str());
    return path;
}

const char* system_log_path(void)
{
    thread_local char path[path_size];
    std::snprintf(path, sizeof path, "%s", system_log_file().c_str());
    return path;
}

const char* user_log_path(void)
{
    thread_local char path[path_size];
    std::snprintf(path, sizeof path, "%s", user_log_file().c_str());
    return path;
}

#if DVR_BOARD_NEWER
const char* log_db_dir(void)
{
    thread_local char dir[12];
    std::snprintf(dir, sizeof dir, "%s", two_channel_dir().c_str());
    return dir;
}
#endif

}  // extern "C"
