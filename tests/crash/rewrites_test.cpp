// Every rewrite of a file that must survive a crash or a power cut, one row each: killed at
// each of its system calls it leaves the old or the new file, and the system calls of a whole
// run come in the order a power cut needs (tests/README.md). A rewrite added to the library
// gets its row here in the same change.
#include "platform/clock.hpp"
#include "storage/index/flat_db.h"
#include "storage/index/index_check.h"
#include "storage/index/index_rebuild.h"
#include "storage/index/flat_rebuild.h"
#include "storage/backup.h"
#include "storage/index/space_reclaim.h"
#include "storage/index/index_maintenance.h"
#include "storage/log.h"
#include "system/debug_log.h"
#include "system/ipc.h"
#include "system/oem_options.h"
#include "system/password.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "tests/crash/in_world.hpp"
#include "tests/storage/log_records.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/storage/small_plan.hpp"
#include "tests/support/emulator.hpp"
#include "tests/world/world.hpp"
#include "tools/recgen/recgen.hpp"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace dvr {
namespace {

namespace crash = test::crash;

using crash::Check;
using crash::Content;

// ---- The debug log's rotation ----------------------------------------------------------------
// The line that finds the log past its limit moves it over the old one: one rename, no lock,
// nothing written. Neither log is ever truncated, reopened or unlinked.

constexpr off_t debug_log_limit = 0x6400000;

crash::Rewrite debug_log_rotation()
{
    const std::string log = "/hdda/debug.log", old = "/hdda/debug.log.old";
    const Content full {"[2017/03/03 09:05:07.042] : last line before the limit\n",
                        debug_log_limit + 1 - 55};
    crash::Rewrite row;
    row.name = "debug_log_rotation";
    row.target = old;
    row.before = {{log, full}, {old, Content {"[2017/03/01 00:00:00.000] : the one before\n"}}};
    row.after = {{log, std::nullopt}, {old, full}};
    row.setup = [] { world::mount_tmpfs("/hdda"); };
    row.operation = [] {
        if (debug_log_check() != 1)
            throw std::runtime_error("debug_log_check does not see the disk");
    };
    row.checks = Check::target_kept | Check::written_only_to_temporary;
    // Its answer is whether it sees the disk: a rotation that failed leaves both logs.
    row.reports_failure = false;
    return row;
}

// ---- sysinfo.dat ------------------------------------------------------------------------------
// Written whole for a backup; a salt that the fixture's random source fixes makes the new
// file's bytes known.

constexpr const char* salt_source = "\x0c\x26";   // the salt "Aa"
constexpr const char* password = "recorder1234";  // two hashes: its first 8 characters and the rest

system_global sysinfo_record;

std::string sysinfo_text()
{
    auto hash = [](const char* part) { return std::string(::crypt(part, "Aa")); };
    std::string text = "PASSWORD = " + hash("recorder") + hash("1234") + "\n";
    for (int camera = 1; camera <= 16; ++camera) {
        char line[64];
        const char* title = camera == 1 ? "Gate" : camera == 2 ? "Yard" : "";
        std::snprintf(line, sizeof line, "CAM = %02d, %s, %s\n", camera, title, camera == 1 ? "NONE" : "COVERT");
        text += line;
    }
    return text + "QXJ_OPT_OEM = ON\n";
}

crash::Rewrite sysinfo_dat()
{
    crash::Rewrite row;
    row.name = "sysinfo_dat";
    row.target = "/backup/sysinfo.dat";
    row.before = {{row.target, Content {"PASSWORD = AaOLDHASHOLDX\nCAM = 01, Gate, NONE\n"}}};
    row.after = {{row.target, Content {sysinfo_text()}}};
    row.setup = [] {
        world::write_file("/run/salt", std::string(salt_source, 2));
        if (::mount("/run/salt", "/dev/urandom", nullptr, MS_BIND, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "mount /dev/urandom");
        const auto config = sg::view(sysinfo_record);
        rec::set(rec::at(config, sg::camera[0]), sg::camera_title, "Gate");
        rec::set(rec::at(config, sg::camera[0]), sg::camera_shown, 1);
        rec::set(rec::at(config, sg::camera[1]), sg::camera_title, "Yard");
        system_global_pointer = &sysinfo_record;
    };
    row.operation = [] {
        if (sysinfo_write("/backup", password) != 1)
            throw std::runtime_error("sysinfo_write fails");
    };
    row.checks = Check::replaced;
    return row;
}

// ---- The logs ----------------------------------------------------------------------------------

machine_info log_board;

using test::log_header;

std::string log_record(const char* time, const char* text)
{
    return test::log_record("20170714", time, text);
}

off_t size_of(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_size : -1;
}

void log_disks(int ports)
{
    ::setenv("TZ", "UTC0", 1);
    for (int i = 1; i < ports; ++i)
        world::mount_tmpfs(std::string("/hdd") + static_cast<char>('a' + i));
    rec_set_u16(log_board.bytes + MACHINE_INFO_OFF_hdd_ports, static_cast<std::uint16_t>(ports));
    machine_info_pointer = &log_board;
}

// The event log's oldest records dropped: one write of the header.
crash::Rewrite event_log_delete()
{
    const std::string records = log_record("010000", "old") + log_record("020000", "new");
    crash::Rewrite row;
    row.name = "event_log_delete_before";
    row.target = "/hdda/event_log.db";
    row.before = {{row.target, Content {log_header(12, 270) + records}}};
    row.after = {{row.target, Content {log_header(141, 270) + records}}};
    row.setup = [] {
        world::mount_tmpfs("/hdda");
        ::setenv("TZ", "UTC0", 1);
    };
    row.operation = [] {
        if (event_log_delete_before(1499997600) != 1)
            throw std::runtime_error("event_log_delete_before fails");
    };
    row.lock = IPC_KEY_LOG_DB;
    return row;
}

// A record inserted in place: written into the free slot after the last, then the header
// that counts it. A kill between the two leaves the record outside the ring, read as the old
// log, and the next insert writes the same slot again.
crash::Rewrite log_insert()
{
    static const std::string old = log_header(12, 141) + log_record("010000", "old");
    crash::Rewrite row;
    row.name = "event_log_insert";
    row.target = "/hdda/event_log.db";
    row.before = {{row.target, Content {old}}};
    row.between = {{{row.target, Content {old + log_record("024000", "new")}}}};
    row.after = {{row.target, Content {log_header(12, 270) + old.substr(12) + log_record("024000", "new")}}};
    row.setup = [] {
        world::mount_tmpfs("/hdda");
        ::setenv("TZ", "UTC0", 1);
    };
    row.operation = [] {
        // Once: a log that already counts the record is left as it is.
        if (world::read_file("/hdda/event_log.db").compare(0, 12, log_header(12, 141)) != 0)
            return;
        platform::set_current_time({1500000000, 0});
        if (event_log_insert(8, nullptr, 0, "new") != 1)
            throw std::runtime_error("event_log_insert fails");
    };
    row.lock = IPC_KEY_LOG_DB;
    return row;
}

// Two copies, on /hddb and /hddc (/hdda is not mounted, so the debug log stays out of the
// master's directory). The copy on /hddc is the one of a disk that was never touched
// whenever the master is: the runner lays out only the master's directory.
crash::Rewrite log_rebuild()
{
    static const std::string master = log_header(12, 141) + log_record("010000", "b");
    static const std::string other = log_header(12, 141) + log_record("020000", "c");
    crash::Rewrite row;
    row.name = "log_db_rebuild";
    row.target = "/hddb/system_log.db";
    row.before = {{row.target, Content {master}}};
    row.after = {{row.target, Content {log_header(12, 270) + log_record("010000", "b") + log_record("020000", "c")}}};
    row.setup = [] { log_disks(3); };
    row.operation = [] {
        if (size_of("/hddb/system_log.db") == static_cast<off_t>(master.size()))
            world::write_file("/hddc/system_log.db", other, 0600);
        log_db_rebuild("system_log.db");
    };
    row.lock = IPC_KEY_LOG_DB;
    row.checks = Check::replaced_under_lock;
    row.reports_failure = false;
    return row;
}

// A POS record appended in one write (once: the operation appends only to the old file).
crash::Rewrite pos_append()
{
    static const std::string old(76 + 3, 'p');
    crash::Rewrite row;
    row.name = "pos_log_write";
    row.target = "/hdda/pos_event_log.db";
    row.before = {{row.target, Content {old}}};
    std::string added(76, '\0');
    added[6] = 4;
    added.replace(10, 14, "20170714024000");
    added.replace(24, 4, "till");
    row.after = {{row.target, Content {old + added + "SALE"}}};
    row.setup = [] {
        world::mount_tmpfs("/hdda");
        ::setenv("TZ", "UTC0", 1);
    };
    row.operation = [] {
        if (size_of("/hdda/pos_event_log.db") != static_cast<off_t>(old.size()))
            return;
        platform::set_current_time({1500000000, 0});
        if (pos_log_write(0, 0, "till", "SALE", 4) != 1)
            throw std::runtime_error("pos_log_write fails");
    };
    row.lock = IPC_KEY_POS_LOG;
    return row;
}

// The lines past one call's maximum stay, rewritten without those it copied.
crash::Rewrite user_log_read_all()
{
    static const std::string text = [] {
        std::string lines;
        for (int i = 0; i < SAVE_USER_LOG_MAX_LINES + 2; ++i)
            lines += "line " + std::to_string(i) + "\r\n";
        return lines;
    }();
    crash::Rewrite row;
    row.name = "save_user_log_read_all";
    row.target = SAVE_USER_LOG_PATH;
    row.before = {{row.target, Content {text}}};
    row.after = {{row.target, Content {"line 1024\r\nline 1025\r\n"}}};
    row.setup = [] { world::mount_tmpfs("/hdda"); };
    row.operation = [] {
        if (size_of(SAVE_USER_LOG_PATH) != static_cast<off_t>(text.size()))
            return;
        static std::vector<char> out(SAVE_USER_LOG_ENTRY_SIZE * SAVE_USER_LOG_MAX_LINES);
        if (save_user_log_read_all(out.data()) != SAVE_USER_LOG_MAX_LINES)
            throw std::runtime_error("save_user_log_read_all copies another number of lines");
    };
    row.lock = IPC_KEY_USER_LOG;
    row.checks = Check::replaced_under_lock;
    return row;
}

// A log whose header is no log's is made again empty: the empty ring takes its place whole.
crash::Rewrite log_recreate()
{
    crash::Rewrite row;
    row.name = "log_db_create";
    row.target = "/hdda/event_log.db";
    row.before = {{row.target, Content {"0.1 " + std::string(129, 'x')}}};
    row.after = {{row.target, Content {log_header(12, 12)}}};
    row.setup = [] { world::mount_tmpfs("/hdda"); };
    row.operation = [] {
        const int fd = log_db_open("/hdda/event_log.db");
        if (fd < 0)
            throw std::runtime_error("log_db_open fails");
        log_db_close(fd);
    };
    row.lock = IPC_KEY_LOG_DB;
    // The open that looks at the header is the one later inserts write through.
    row.checks = Check::replaced_under_lock & ~Check::target_kept;
    // The empty log in place, the open of it may still fail.
    row.partial = {row.after};
    return row;
}

// A user-action line appended in one write (once: the operation appends only to the old file).
crash::Rewrite user_log_append()
{
    crash::Rewrite row;
    row.name = "save_user_log_append";
    row.target = SAVE_USER_LOG_PATH;
    row.before = {{row.target, Content {"ADMIN : first\r\n"}}};
    row.after = {{row.target, Content {"ADMIN : first\r\nADMIN : second\r\n"}}};
    row.setup = [] { world::mount_tmpfs("/hdda"); };
    row.operation = [] {
        if (size_of(SAVE_USER_LOG_PATH) == 15)
            save_user_log_append("ADMIN : second\r\n");
    };
    row.lock = IPC_KEY_USER_LOG;
    row.reports_failure = false;
    return row;
}

// ---- The index databases ----------------------------------------------------------------------

std::string index_record(const std::string& name, std::int32_t start, std::int32_t end)
{
    std::string r(SEARCH_DB_RECORD_SIZE, '\0');
    r.replace(4, name.size(), name);
    rec_set_u32(reinterpret_cast<unsigned char*>(r.data()) + 74, static_cast<std::uint32_t>(start));
    rec_set_u32(reinterpret_cast<unsigned char*>(r.data()) + 78, static_cast<std::uint32_t>(end));
    return r;
}

void index_disk()
{
    world::mount_tmpfs("/hdda");
    ::setenv("TZ", "UTC0", 1);
}

// Sorted in memory, then replaced whole; records of one start keep their order.
crash::Rewrite index_sort()
{
    static const std::string c = index_record("c.ps", 300, 350), a1 = index_record("a1.ps", 100, 150),
                             a2 = index_record("a2.ps", 100, 160), b = index_record("b.ps", 200, 250);
    crash::Rewrite row;
    row.name = "file_db_sort";
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {c + a1 + b + a2}}};
    row.after = {{row.target, Content {a1 + a2 + b + c}}};
    row.setup = index_disk;
    row.operation = [] {
        if (file_db_sort("/hdda/search.ldb") != 1)
            throw std::runtime_error("file_db_sort fails");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    row.work_between_calls = true;
    row.also_written = {"/hdda/debug.log"};
    return row;
}

// The last record of the master and of the disk's local database, each overwritten in one
// write (in place through a mapping for the update): the master first, or both.
const std::string index_old_master = index_record("/hdda/a.ps", 10, 20) + index_record("/hdda/b.ps", 30, 40);
const std::string index_old_local = index_record("a.ps", 10, 20) + index_record("b.ps", 30, 40);
const std::string index_new_master = index_record("/hdda/a.ps", 10, 20) + index_record("/hdda/b.ps", 30, 99);
const std::string index_new_local = index_record("a.ps", 10, 20) + index_record("b.ps", 30, 99);

crash::Rewrite index_last_record(const char* name, int (*change)(const search_db_record*), bool master_first)
{
    crash::Rewrite row;
    row.name = name;
    row.target = "/hdda/search.ndb";
    row.before = {{row.target, Content {index_old_master}}, {"/hdda/search.ldb", Content {index_old_local}}};
    row.after = {{row.target, Content {index_new_master}}, {"/hdda/search.ldb", Content {index_new_local}}};
    if (master_first)
        row.between = {{{row.target, Content {index_new_master}}, {"/hdda/search.ldb", Content {index_old_local}}}};
    else
        row.between = {{{row.target, Content {index_old_master}}, {"/hdda/search.ldb", Content {index_new_local}}}};
    row.setup = index_disk;
    row.operation = [change] {
        search_db_record r;
        std::memcpy(r.bytes, index_new_master.data() + SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE);
        if (change(&r) != 1)
            throw std::runtime_error("the last record is not changed");
    };
    row.lock = IPC_KEY_INDEX_DB;
    return row;
}

// A record appended to the disk's local database and then to the master, after a power cut
// left part of a record at the end of each: every append cuts its file's torn tail, then
// writes the record in one write. A kill between the two files leaves the record in the local
// database alone, and the next run appends it to the master.
crash::Rewrite index_add_record()
{
    static const std::string m1 = index_record("/hdda/20170714_010000.ps", 10, 20), l1 = index_record("20170714_010000.ps", 10, 20);
    static const std::string m2 = index_record("/hdda/20170714_020000.ps", 30, 40), l2 = index_record("20170714_020000.ps", 30, 40);
    crash::Rewrite row;
    row.name = "file_db_add_record";
    row.target = "/hdda/search.ndb";
    row.before = {{row.target, Content {m1 + "tt"}}, {"/hdda/search.ldb", Content {l1 + "tttt"}}};
    row.between = {{{row.target, Content {m1 + "tt"}}, {"/hdda/search.ldb", Content {l1}}},
                   {{row.target, Content {m1 + "tt"}}, {"/hdda/search.ldb", Content {l1 + l2}}},
                   {{row.target, Content {m1}}, {"/hdda/search.ldb", Content {l1 + l2}}}};
    row.after = {{row.target, Content {m1 + m2}}, {"/hdda/search.ldb", Content {l1 + l2}}};
    // The master's append failed: both torn tails cut, the local record cut off again.
    row.partial = {{{row.target, Content {m1}}, {"/hdda/search.ldb", Content {l1}}}};
    row.setup = index_disk;
    row.operation = [] {
        // Once: a finished run leaves the record in both, which the next would refuse.
        if (size_of("/hdda/search.ndb") == 2 * SEARCH_DB_RECORD_SIZE)
            return;
        static machine_info info {};
        machine_info_pointer = &info;
        search_db_record r;
        std::memcpy(r.bytes, m2.data(), sizeof r.bytes);
        if (file_db_add_record(&r) != 1)
            throw std::runtime_error("file_db_add_record fails");
    };
    row.lock = IPC_KEY_INDEX_DB;
    return row;
}

// The last record cut off in one truncation (once: the operation cuts the old file only).
crash::Rewrite index_truncate()
{
    crash::Rewrite row;
    row.name = "file_db_truncate_last";
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {index_old_local}}};
    row.after = {{row.target, Content {index_old_local.substr(0, SEARCH_DB_RECORD_SIZE)}}};
    row.setup = index_disk;
    row.operation = [] {
        if (size_of("/hdda/search.ldb") != static_cast<off_t>(index_old_local.size()))
            return;
        if (file_db_truncate_last("/hdda/search.ldb") != 1)
            throw std::runtime_error("file_db_truncate_last fails");
    };
    return row;
}

// ---- The backup disks' index files ---------------------------------------------------------------

// A 108-byte index record of a backup disk: its name, a start time, a filler.
std::string backup_record(const std::string& name, std::uint32_t start, char mark = 0)
{
    std::string r(SEARCH_DB_RECORD_SIZE, '\x5A');
    r.replace(0, 4, std::string("V01\0", 4));
    r.replace(SEARCH_DB_RECORD_OFF_name, SEARCH_DB_RECORD_LEN_name, std::string(SEARCH_DB_RECORD_LEN_name, '\0'));
    r.replace(SEARCH_DB_RECORD_OFF_name, name.size(), name);
    unsigned char time[4];
    rec_set_u32(time, start);
    r.replace(SEARCH_DB_RECORD_OFF_start, 4, reinterpret_cast<const char*>(time), 4);
    r[SEARCH_DB_RECORD_OFF_mark_flag] = mark;
    return r;
}

// search.ldb rewritten without one recording's records, through search.tdb, under the index
// and backup-index locks.
crash::Rewrite backup_ldb_remove()
{
    crash::Rewrite row;
    row.name = "backup_ldb_remove_path";
    row.target = "/usba/search.ldb";
    row.before = {{row.target, Content {backup_record("20170607/a.ps", 1) + backup_record("20170607/b.ps", 2) +
                                        backup_record("20170607/a.ps", 3)}}};
    row.after = {{row.target, Content {backup_record("20170607/b.ps", 2)}}};
    row.setup = [] { world::mount_tmpfs("/usba"); };
    row.operation = [] {
        if (backup_ldb_remove_path("/usba", "20170607/a.ps") != 1)
            throw std::runtime_error("backup_ldb_remove_path fails");
    };
    row.lock = IPC_KEY_BACKUP_DB;
    row.checks = Check::replaced_under_lock;
    return row;
}

// A recording disk's search.ldb rewritten through search.tdb by a reclaim (the first record's
// recording goes) and by a delete-after (the records that end at or after t), and the master
// merged from the local indexes through its temporary sibling: each under the index lock from
// the first read to the rename. The recordings named are already gone.
std::string disk_record(const std::string& name, std::uint32_t start, std::uint32_t end)
{
    std::string r = backup_record(name, start);
    unsigned char time[4];
    rec_set_u32(time, end);
    r.replace(SEARCH_DB_RECORD_OFF_end, 4, reinterpret_cast<const char*>(time), 4);
    return r;
}

crash::Rewrite index_reclaim()
{
    crash::Rewrite row;
    row.name = "search_db_reclaim_space";
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {disk_record("20170607/a_nDn.ps", 1, 10) +
                                        disk_record("20170607/b_nDn.ps", 11, 20) +
                                        disk_record("20170607/c_nDn.ps", 21, 30)}}};
    row.after = {{row.target, Content {disk_record("20170607/b_nDn.ps", 11, 20) +
                                       disk_record("20170607/c_nDn.ps", 21, 30)}}};
    row.setup = [] { world::mount_tmpfs("/hdda"); };
    row.operation = [] {
        // Once: every reclaim takes the first recording, so a finished one is not repeated.
        if (size_of("/hdda/search.ldb") == 2 * SEARCH_DB_RECORD_SIZE)
            return;
        if (search_db_reclaim_space("/hdda", 0) != 1)
            throw std::runtime_error("search_db_reclaim_space fails");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    row.also_written = {"/hdda/debug.log"};
    return row;
}

crash::Rewrite index_delete_after()
{
    crash::Rewrite row;
    row.name = "search_db_delete_after";
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {disk_record("20170607/a_nDn.ps", 1, 10) +
                                        disk_record("20170607/b_nDn.ps", 11, 20) +
                                        disk_record("20170608/c_nDn.ps", 21, 30)}}};
    row.after = {{row.target, Content {disk_record("20170607/a_nDn.ps", 1, 10)}}};
    // A recording that could not be deleted keeps its record, the other goes with its own.
    row.partial = {{{row.target, Content {disk_record("20170607/a_nDn.ps", 1, 10) +
                                          disk_record("20170607/b_nDn.ps", 11, 20)}}},
                   {{row.target, Content {disk_record("20170607/a_nDn.ps", 1, 10) +
                                          disk_record("20170608/c_nDn.ps", 21, 30)}}}};
    row.setup = [] { world::mount_tmpfs("/hdda"); };
    row.operation = [] {
        // A finished run leaves nothing to delete: it counts none.
        if (size_of("/hdda/search.ldb") == SEARCH_DB_RECORD_SIZE)
            return;
        if (search_db_delete_after("/hdda", 20, 0, 0, nullptr) != 2)
            throw std::runtime_error("search_db_delete_after fails");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    row.also_written = {"/hdda/debug.log"};
    return row;
}

crash::Rewrite index_merge()
{
    const std::string local = disk_record("20170607/a_nDn.ps", 1, 10) + disk_record("20170607/b_nDn.ps", 11, 20);
    crash::Rewrite row;
    row.name = "search_db_merge_local_dbs";
    row.target = "/hdda/search.ndb";
    row.before = {{"/hdda/search.ldb", Content {local}},
                  {row.target, Content {disk_record("/hdda/20170606/x_nDn.ps", 0, 0)}}};
    row.after = {{"/hdda/search.ldb", Content {local}},
                 {row.target, Content {disk_record("/hdda/20170607/a_nDn.ps", 1, 10) +
                                       disk_record("/hdda/20170607/b_nDn.ps", 11, 20)}}};
    row.setup = [] { world::mount_tmpfs("/hdda"); };
    row.operation = [] {
        static machine_info info {};
        machine_info_pointer = &info;
        if (search_db_merge_local_dbs(nullptr) != 2)
            throw std::runtime_error("search_db_merge_local_dbs fails");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    // A master that cannot be written is told in the system log before the process ends.
    row.also_written = {"/hdda/debug.log", "/hdda/system_log.db"};
    return row;
}

// ---- The flat layout's whole databases -------------------------------------------------------
// The merge builds the master's temporary under the lock; the split that of each disk's
// search.ldb; the local rebuild reads the directory without the lock and takes it for the
// catch-up read of its old database and the rename.

const std::string flat_local = index_record("20170607_100000.ps", 1, 10) + index_record("20170607_110000.ps", 11, 20);
const std::string flat_master =
    index_record("/hdda/20170607_100000.ps", 1, 10) + index_record("/hdda/20170607_110000.ps", 11, 20);

crash::Rewrite flat_merge()
{
    crash::Rewrite row;
    row.name = "file_db_merge_db";
    row.target = "/hdda/search.ndb";
    row.before = {{"/hdda/search.ldb", Content {flat_local}},
                  {row.target, Content {index_record("/hdda/20170606_000000.ps", 0, 0)}}};
    row.after = {{"/hdda/search.ldb", Content {flat_local}}, {row.target, Content {flat_master}}};
    row.setup = index_disk;
    row.operation = [] {
        const char* locals[] = {"/hdda/search.ldb"};
        if (file_db_merge_db("/hdda/search.ndb", locals, 1) != 1)
            throw std::runtime_error("file_db_merge_db fails");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    row.also_written = {"/hdda/debug.log"};
    return row;
}

crash::Rewrite flat_split()
{
    crash::Rewrite row;
    row.name = "file_db_master_to_partial_db";
    row.target = "/hdda/search.ldb";
    row.before = {{"/hdda/search.ndb", Content {flat_master}},
                  {row.target, Content {index_record("20170606_000000.ps", 0, 0)}}};
    row.after = {{"/hdda/search.ndb", Content {flat_master}}, {row.target, Content {flat_local}}};
    row.setup = index_disk;
    row.operation = [] {
        const char* dirs[] = {"/hdda"};
        file_db_master_to_partial_db("/hdda/search.ndb", dirs, 1);
        if (size_of("/hdda/search.ldb") != static_cast<off_t>(flat_local.size()))
            throw std::runtime_error("file_db_master_to_partial_db leaves the old database");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    row.also_written = {"/hdda/debug.log"};
    return row;
}

// The start-up check of a stale master: the check finds it short, the merge replaces it, the
// check again finds it right. The index lock is held from the first look at either database.
crash::Rewrite flat_startup_check()
{
    crash::Rewrite row = flat_merge();
    row.name = "file_db_startup_check";
    row.operation = [] {
        file_db_startup_check();
        if (size_of("/hdda/search.ndb") != static_cast<off_t>(flat_master.size()))
            throw std::runtime_error("file_db_startup_check leaves the stale master");
    };
    return row;
}

crash::Rewrite backup_ldb_mark()
{
    crash::Rewrite row;
    row.name = "backup_ldb_mark_all";
    row.target = "/usba/search.ldb";
    row.before = {{row.target, Content {backup_record("20170607/a.ps", 1) + backup_record("20170607/b.ps", 2, 1)}}};
    row.after = {{row.target, Content {backup_record("20170607/a.ps", 1, 1) + backup_record("20170607/b.ps", 2, 1)}}};
    row.setup = [] { world::mount_tmpfs("/usba"); };
    row.operation = [] {
        if (backup_ldb_mark_all("/usba") != 1)
            throw std::runtime_error("backup_ldb_mark_all fails");
    };
    row.lock = IPC_KEY_BACKUP_DB;
    row.checks = Check::replaced_under_lock;
    return row;
}

// An append after a torn one: the torn tail is cut, then the record goes on in one write (once:
// a file that holds the record already is left as it is).
crash::Rewrite torn_append(const char* name, const std::string& target, const std::string& first,
                           const std::string& torn, int (*append)())
{
    crash::Rewrite row;
    row.name = name;
    row.target = target;
    row.before = {{row.target, Content {first + torn}}};
    row.between = {{{row.target, Content {first}}}};
    row.setup = [] { world::mount_tmpfs("/usba"); };
    row.operation = [target, append] {
        if (size_of(target.c_str()) == 2 * SEARCH_DB_RECORD_SIZE)
            return;
        if (append() != 1)
            throw std::runtime_error("the append fails");
    };
    row.lock = IPC_KEY_BACKUP_DB;
    return row;
}

crash::Rewrite backup_ldb_append_row()
{
    crash::Rewrite row = torn_append("backup_ldb_append", "/usba/search.ldb", backup_record("20170607/a.ps", 1), "torn", [] {
        search_db_record r;
        std::memcpy(r.bytes, backup_record("", 2).data(), sizeof r.bytes);
        return backup_ldb_append("/usba", "20170607/b.ps", &r);
    });
    row.after = {{row.target, Content {backup_record("20170607/a.ps", 1) + backup_record("20170607/b.ps", 2)}}};
    return row;
}

#if DVR_BOARD_NEWER
// The same on the active backup slot's auto-backup index.
crash::Rewrite backup_ndb_write_row()
{
    const std::string first = backup_record("/usba/20170607/a.ps", 1);
    crash::Rewrite row = torn_append("backup_ndb_write", "/usba/A_search.ndb", first, std::string(50, 't'), [] {
        static system_global config {};
        constexpr std::size_t slot0 = SYSTEM_GLOBAL_OFF_backup_hdd_slot;
        config.bytes[slot0 + SYSTEM_GLOBAL_OFF_backup_slot_enable] = 1;
        config.bytes[slot0 + SYSTEM_GLOBAL_OFF_backup_slot_status] = BACKUP_STATUS_ACTIVE;
        system_global_pointer = &config;
        search_db_record r;
        std::memcpy(r.bytes, backup_record("/usba/20170607/b.ps", 2).data(), sizeof r.bytes);
        return backup_ndb_write(&r, 0);
    });
    row.after = {{row.target, Content {first + backup_record("/usba/20170607/b.ps", 2)}}};
    return row;
}
#endif

// The last record of a backup disk's index overwritten in one write.
crash::Rewrite backup_ldb_update_last_row()
{
    static const std::string first = backup_record("20170607/a.ps", 1);
    crash::Rewrite row;
    row.name = "backup_ldb_update_last";
    row.target = "/usba/search.ldb";
    row.before = {{row.target, Content {first + backup_record("20170607/b.ps", 2)}}};
    row.after = {{row.target, Content {first + backup_record("20170607/b.ps", 9)}}};
    row.setup = [] { world::mount_tmpfs("/usba"); };
    row.operation = [] {
        search_db_record r;
        std::memcpy(r.bytes, backup_record("20170607/b.ps", 9).data(), sizeof r.bytes);
        if (backup_ldb_update_last("/usba", &r) != 1)
            throw std::runtime_error("backup_ldb_update_last fails");
    };
    row.lock = IPC_KEY_BACKUP_DB;
    return row;
}

// A recording copied for a disc over an earlier copy of the same name.
crash::Rewrite backup_copy_file()
{
    static const std::string recording(300, 'r');
    crash::Rewrite row;
    row.name = "copy_file";
    row.target = "/backup/20170607_010000_nDn.ps";
    row.before = {{row.target, Content {"an earlier copy"}}};
    row.after = {{row.target, Content {recording}}};
    row.setup = [] {
        world::mount_tmpfs("/backup");
        world::mount_tmpfs("/hdda");
        world::write_file("/hdda/20170607_010000_nDn.ps", recording);
    };
    row.operation = [] {
        if (copy_file("/hdda/20170607_010000_nDn.ps", "/backup/20170607_010000_nDn.ps") != 1)
            throw std::runtime_error("copy_file fails");
    };
    row.checks = Check::replaced;
    return row;
}

// Two records of a local index (prefix "") or of its disk's master (prefix "/hdda/") that
// pass the newer build's validity test: the name's day is the times' day.
std::string merged_records(const std::string& prefix)
{
    constexpr std::uint32_t day = 1496793600;   // 2017-06-07 00:00:00 UTC
    return disk_record(prefix + "20170607/20170607_010000_nDn.ps", day + 3600, day + 3660) +
           disk_record(prefix + "20170607/20170607_020000_nDn.ps", day + 7200, day + 7260);
}

// A disk's master merged again from its local index: the stale master's one record goes.
crash::Rewrite master_merge(const char* name, const std::string& disk, const char* master)
{
    crash::Rewrite row;
    row.name = name;
    row.target = disk + "/" + master;
    const Content local {merged_records("")};
    row.before = {{disk + "/search.ldb", local}, {row.target, Content {disk_record(disk + "/20170606/x_nDn.ps", 0, 0)}}};
    row.after = {{disk + "/search.ldb", local}, {row.target, Content {merged_records(disk + "/")}}};
    return row;
}

#if DVR_BOARD_NEWER
// The purge of the oldest backup: the slot's search.ldb and then the auto-backup index
// rewritten without the deleted recording, each through search.tdb, under the index and
// backup-index locks from the first read to the last rename. A kill between the two renames
// leaves the old auto-backup index beside the new local one, and the next purge finishes it.
crash::Rewrite backup_purge_row(const std::string& target)
{
    static const std::string a_master = backup_record("/usba/20170607/a.ps", 1);
    static const std::string b_master = backup_record("/usba/20170607/b.ps", 2);
    static const std::string a_local = backup_record("20170607/a.ps", 1);
    static const std::string b_local = backup_record("20170607/b.ps", 2);
    crash::Rewrite row;
    const bool master = target == "/usba/A_search.ndb";
    row.name = master ? "backup_purge_oldest" : "backup_purge_oldest_local_index";
    row.target = target;
    row.before = {{"/usba/A_search.ndb", Content {a_master + b_master}}, {"/usba/search.ldb", Content {a_local + b_local}}};
    row.between = {{{"/usba/A_search.ndb", Content {a_master + b_master}}, {"/usba/search.ldb", Content {b_local}}}};
    row.after = {{"/usba/A_search.ndb", Content {b_master}}, {"/usba/search.ldb", Content {b_local}}};
    // The oldest recording not deleted: the next one goes in its place.
    row.partial = {{{"/usba/A_search.ndb", Content {a_master}}, {"/usba/search.ldb", Content {a_local}}}};
    // The local index's rewrite before the auto-backup index's goes through the same work
    // file; its own row checks it.
    if (!master)
        row.also_written = {"/usba/search.tdb"};
    row.setup = [] {
        world::mount_tmpfs("/usba");
        world::make_dirs("/usba/20170607");
        world::write_file("/usba/20170607/a.ps", "a");
        world::write_file("/usba/20170607/b.ps", "b");
    };
    row.operation = [] {
        // Once: a finished purge leaves b's record, which another one would take.
        if (size_of("/usba/A_search.ndb") == SEARCH_DB_RECORD_SIZE)
            return;
        static system_global config {};
        constexpr std::size_t slot0 = SYSTEM_GLOBAL_OFF_backup_hdd_slot;
        config.bytes[slot0 + SYSTEM_GLOBAL_OFF_backup_slot_enable] = 1;
        config.bytes[slot0 + SYSTEM_GLOBAL_OFF_backup_slot_status] = BACKUP_STATUS_ACTIVE;
        system_global_pointer = &config;
        // No need: the first deletion reaches it.
        if (backup_purge_oldest(0) != 0)
            throw std::runtime_error("backup_purge_oldest fails");
    };
    row.lock = IPC_KEY_BACKUP_DB;
    row.checks = Check::replaced_under_lock;
    return row;
}

// The backup disks' master, A_search.ndb of the first usable slot, merged again from the
// slots' local indexes under the index lock and then the backup-index lock.
crash::Rewrite auto_backup_master_rebuild()
{
    crash::Rewrite row = master_merge("auto_backup_master_db_rebuild", "/usba", "A_search.ndb");
    row.setup = [] { world::mount_tmpfs("/usba"); };
    row.operation = [] {
        static system_global config {};
        constexpr std::size_t slot0 = SYSTEM_GLOBAL_OFF_backup_hdd_slot;
        config.bytes[slot0 + SYSTEM_GLOBAL_OFF_backup_slot_enable] = 1;
        config.bytes[slot0 + SYSTEM_GLOBAL_OFF_backup_slot_status] = BACKUP_STATUS_NORMAL;
        system_global_pointer = &config;
        auto_backup_master_db_rebuild();
    };
    row.lock = IPC_KEY_BACKUP_DB;
    row.checks = Check::replaced_under_lock;
    row.reports_failure = false;
    return row;
}
#endif

// ---- Recordings on a disk -----------------------------------------------------------------
// The rebuilds and the checks read a disk's recordings: a few of them, in two date
// directories (or in the root for the flat layout), so that a listing, a look, an open or a
// read made to fail is told apart from a disk without them. The date directories stay
// between runs. A recording of the date layout holds 400 bytes and an .idx of two entries, a
// minute apart from the time of its name: its record ends a minute after it starts, where a
// record made without its .idx (one that could not be opened or read, taken for none) would
// end a second after.

constexpr std::uint32_t check_day = 1496793600;   // 2017-06-07 00:00:00 UTC

// A recording of 7 June 2017 (day 0) or of the day after (day 1), at the hour.
struct Dated {
    int hour;
    int day = 0;
};
using Recordings = std::vector<Dated>;

std::string check_name(Dated d)
{
    char name[64];
    std::snprintf(name, sizeof name, "201706%02d/201706%02d_%02d0000_nDn.ps", 7 + d.day, 7 + d.day, d.hour);
    return name;
}

std::uint32_t check_time(Dated d)
{
    return check_day + static_cast<std::uint32_t>(d.day * 86400 + d.hour * 3600);
}

// Its record as the recorder appended it.
std::string check_record(Dated d)
{
    return disk_record(check_name(d), check_time(d), check_time(d) + 60);
}

// Its .idx: two entries of no camera, at the time of its name and a minute later.
std::string check_idx(Dated d)
{
    std::string entries(2 * IDX_ENTRY_SIZE, '\0');
    auto* p = reinterpret_cast<unsigned char*>(entries.data());
    rec_set_u32(p + IDX_ENTRY_OFF_idx_time, check_time(d));
    rec_set_u32(p + IDX_ENTRY_SIZE + IDX_ENTRY_OFF_idx_time, check_time(d) + 60);
    return entries;
}

// The record a rebuild or the check makes of it: times from its .idx.
std::string made_record(Dated d)
{
    std::string r(SEARCH_DB_RECORD_SIZE, '\0');
    r.replace(0, 4, std::string("V01\0", 4));
    const std::string name = check_name(d);
    r.replace(SEARCH_DB_RECORD_OFF_name, name.size(), name);
    r[SEARCH_DB_RECORD_OFF_in_use] = 1;
    unsigned char word[4];
    rec_set_u32(word, check_time(d));
    r.replace(SEARCH_DB_RECORD_OFF_start, 4, reinterpret_cast<const char*>(word), 4);
    rec_set_u32(word, check_time(d) + 60);
    r.replace(SEARCH_DB_RECORD_OFF_end, 4, reinterpret_cast<const char*>(word), 4);
    rec_set_u32(word, 400);
    r.replace(SEARCH_DB_RECORD_OFF_file_size, 4, reinterpret_cast<const char*>(word), 4);
    return r;
}

std::string made_records(const Recordings& recordings)
{
    std::string records;
    for (const Dated& d : recordings)
        records += made_record(d);
    return records;
}

// ps_list.tmp of the check that found them.
std::string check_list(const Recordings& recordings)
{
    std::string list;
    for (const Dated& d : recordings) {
        std::string entry(42, '\0');
        const std::string name = check_name(d);
        entry.replace(0, name.size(), name);
        list += entry;
    }
    return list;
}

std::function<void()> recorded(Recordings recordings)
{
    return [recordings] {
        index_disk();
        for (const Dated& d : recordings) {
            const std::string name = "/hdda/" + check_name(d);
            world::make_dirs(name.substr(0, name.rfind('/')));
            world::write_file(name, std::string(400, 'v'));
            world::write_file(name.substr(0, name.size() - 3) + ".idx", check_idx(d));
        }
    };
}

// Three recordings of the flat layout from the recorder's generator in the disk's root, the
// records the rebuild makes of them as `after`; `before` holds the first two of them, as an
// older rebuild made them, and a record of a recording that is gone.
void flat_recordings(crash::Rewrite& row, int (*rebuild)(const char*))
{
    recgen::Plan plan = test::small_plan("/hdda", recgen::Layout::flat, check_day + 3600);
    plan.file_count = 3;
    const std::vector<recgen::Manifest> made = recgen::generate(plan);
    if (rebuild("/hdda") != 1)
        throw std::runtime_error("the recordings are not indexed");
    const std::string records = world::read_file(row.target);
    if (records.size() != made.size() * SEARCH_DB_RECORD_SIZE)
        throw std::runtime_error("the recordings' records are not " + std::to_string(made.size()));
    crash::Files files;
    for (const recgen::Manifest& m : made) {
        files[m.path] = Content {world::read_file(m.path)};
        files[m.idx_path] = Content {world::read_file(m.idx_path)};
    }
    row.before = files;
    row.before[row.target] =
        Content {records.substr(0, 2 * SEARCH_DB_RECORD_SIZE) + index_record("20170607_000000_nDn.ps", 1, 2)};
    row.after = files;
    row.after[row.target] = Content {records};
}

// The master merged again from the local index; and a disk's local index built again from
// its recordings, written without the lock and renamed under it after the catch-up read: it
// takes no recording that cannot be listed, looked at, opened or read for one that is not
// there, and so succeeds only with every recording's record.
crash::Rewrite index_master_rebuild()
{
    crash::Rewrite row = master_merge("master_db_rebuild", "/hdda", "search.ndb");
    row.setup = index_disk;
    row.operation = [] {
        static machine_info info {};
        machine_info_pointer = &info;
        master_db_rebuild();
        // Its lines go to the debug log too; the log is not part of the rewrite.
        ::unlink("/hdda/debug.log");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    row.also_written = {"/hdda/debug.log"};
    row.reports_failure = false;
    return row;
}

crash::Rewrite local_index_rebuild(const char* name, int (*rebuild)(const char*), bool flat)
{
    crash::Rewrite row;
    row.name = name;
    row.target = "/hdda/search.ldb";
    if (flat) {
        row.setup = index_disk;
        row.made_in_world = [rebuild](crash::Rewrite& r) { flat_recordings(r, rebuild); };
    } else {
        const Recordings recordings {{1}, {2}, {1, 1}};
        row.before = {{row.target, Content {check_record({1}) + disk_record("b_nDn.ps", 11, 20)}}};
        row.after = {{row.target, Content {made_records(recordings)}}};
        row.setup = recorded(recordings);
    }
    row.operation = [rebuild] {
        if (rebuild("/hdda") != 1)
            throw std::runtime_error("the local index is not rebuilt");
        ::unlink("/hdda/debug.log");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced | Check::lock_from_catch_up_read;
    row.also_written = {"/hdda/debug.log"};
    row.looks_fail = true;
    row.every_failure_reported = true;
    return row;
}

// The flat layout's own local rebuild, beside an orphan .idx, which it reports and keeps.
crash::Rewrite flat_rebuild_local()
{
    int (*const rebuild)(const char*) = [](const char* dir) { return file_db_rebuild_local(dir, "search.ldb"); };
    crash::Rewrite row = local_index_rebuild("file_db_rebuild_local", rebuild, true);
    row.made_in_world = [rebuild](crash::Rewrite& r) {
        flat_recordings(r, rebuild);
        r.before["/hdda/20170607_100000_nDn.idx"] = Content {"idx"};
        r.after["/hdda/20170607_100000_nDn.idx"] = Content {"idx"};
    };
    return row;
}

// ---- The boot check of a local index -----------------------------------------------------------
// Each rewrite of search.ldb by the check of a disk: the damaged records dropped, the index
// emptied when no recording is left, the records of vanished recordings dropped, records of
// new ones added (through search.sdb), each under the index lock from its reading to the
// rename; and the fallback to backup.ldb, whose failed index comes back when the backup fails
// too. A finished check leaves its list of the recordings and a fresh backup.ldb. A date
// directory that cannot be listed or looked at ends the check with the index as it was. The
// check goes on past a rewrite of its own that failed (a later one mends it): its success
// after a failed call is no finding by itself.

void check_disk_a()
{
    static machine_info info {};
    machine_info_pointer = &info;
#if DVR_BOARD_NEWER
    const int result = h_new_local_db_rebuild("/hdda", 5000);
#else
    const int result = h_new_local_db_rebuild(0, 5000);
#endif
    if (result != 0)
        throw std::runtime_error("the check fails");
    ::unlink("/hdda/debug.log");
}

crash::Rewrite index_check(const char* name, Recordings recordings, const std::string& before, const std::string& after,
                           const Recordings& listed, unsigned checks)
{
    crash::Rewrite row;
    row.name = name;
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {before}}};
    row.after = {{row.target, Content {after}}};
    if (!listed.empty()) {
        row.after["/hdda/ps_list.tmp"] = Content {check_list(listed)};
        // The backup copy's failure is not the check's: the index matches the disk.
        crash::Files without_backup = row.after;
        row.partial = {without_backup};
        row.after["/hdda/backup.ldb"] = Content {after};
        // Killed between the rewrite and the backup: the next check finds the index right.
        row.between = {{{row.target, Content {after}}}};
    }
    row.setup = recorded(std::move(recordings));
    row.operation = check_disk_a;
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = checks;
    row.looks_fail = true;
    row.also_written = {"/hdda/debug.log", "/hdda/ps_list.tmp", "/hdda/.backup.ldb.tmp"};
    return row;
}

std::vector<crash::Rewrite> index_checks()
{
    const unsigned after_catch_up = Check::replaced | Check::lock_from_catch_up_read;
    const Recordings two_days {{1}, {1, 1}};
    const Recordings four {{1}, {2}, {1, 1}, {2, 1}};
    std::vector<crash::Rewrite> rows {
        index_check("h_new_local_db_rebuild_vanished", two_days, check_record({1}) + check_record({2}) + check_record({1, 1}),
                    check_record({1}) + check_record({1, 1}), two_days, after_catch_up),
        // New records go in before the old one and after it: a record that could not be made
        // (its recording not opened) gives up the rewrite at the old record, which must not be
        // left out of a new index for it, or after the last, which must not be left out either.
        index_check("h_new_local_db_rebuild_added", four, check_record({1, 1}),
                    made_record({1}) + made_record({2}) + check_record({1, 1}) + made_record({2, 1}), four,
                    after_catch_up),
    };
    // The rebuilds that catch up take the longest after the fallback's.
    for (crash::Rewrite& row : rows)
        row.kill_parts = 2;
#if DVR_BOARD_NEWER
    std::string damaged = check_record({3});
    unsigned char word[4];
    rec_set_u32(word, check_day - 86400);
    damaged.replace(SEARCH_DB_RECORD_OFF_start, 4, reinterpret_cast<const char*>(word), 4);
    rows.push_back(index_check("h_new_local_db_rebuild_damaged", two_days,
                               check_record({1}) + damaged + check_record({1, 1}),
                               check_record({1}) + check_record({1, 1}), two_days, Check::replaced_under_lock));
    rows.push_back(index_check("h_new_local_db_rebuild_cleared", {}, check_record({1}) + check_record({2}), "", {},
                               Check::replaced_under_lock));
#endif

    // The fallback whose backup fails too: the failed index comes back, backup.ldb stays. Its
    // code is the same in both builds; it runs in the newer one's table only, for time. It
    // sets the index aside, copies the backup over it and checks it again as a passing
    // fallback does; the passing one has no row of its own, for time as well (each row of
    // the whole check is killed at some two hundred calls).
#if DVR_BOARD_NEWER
    const std::string failing = check_record({1}) + check_record({1});
    const std::string backup = failing + check_record({2});
    crash::Rewrite row;
    row.name = "search_db_check_fallback";
    row.kill_parts = 4;   // a minute and more, the longest test of all
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {failing}}, {"/hdda/backup.ldb", Content {backup}}};
    row.after = {{row.target, Content {failing}},
                 {"/hdda/backup.ldb", Content {backup}},
                 {"/hdda/ps_list.tmp", Content {check_list({{1}})}},
                 {"/hdda/search.ndb", Content {disk_record("/hdda/" + check_name({1}), check_day + 3600, check_day + 3660) +
                                               disk_record("/hdda/" + check_name({1}), check_day + 3600, check_day + 3660)}}};
    // Killed with the backup in place: the next check fails on it as on the failed index.
    row.between = {{{row.target, Content {backup}}, {"/hdda/backup.ldb", Content {backup}}}};
    row.setup = recorded({{1}});
    row.operation = [] {
        static machine_info info {};
        machine_info_pointer = &info;
        if (search_db_check() != 1)
            throw std::runtime_error("the check of the disks does not fail");
        ::unlink("/hdda/debug.log");
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced;
    row.also_written = {"/hdda/debug.log", "/hdda/ps_list.tmp", "/hdda/search.tdb", "/hdda/.search.ndb.tmp",
                        "/hdda/.backup.ldb.tmp"};
    rows.push_back(row);
#endif
    return rows;
}

// The maintenance tasks: records built for listed recordings added to search.ldb and the
// records of listed ones dropped, each under the index lock from the first read to the rename;
// the older record form converted without a lock; search.ldb saved as backup.ldb.
std::string built_record(const char* name)
{
    // Built where it touches no semaphore of the host's (its times take the time lock), with
    // times from the name in UTC as in the rows' worlds.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        search_db_record r {};
        if (::unshare(CLONE_NEWIPC) == 0) {
            ::setenv("TZ", "UTC0", 1);
            ::tzset();
            search_db_make_record(&r, "/hdda", name);
            (void)!::write(pipe_fds[1], r.bytes, sizeof r.bytes);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string bytes(SEARCH_DB_RECORD_SIZE, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < bytes.size() && (n = ::read(pipe_fds[0], bytes.data() + got, bytes.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != bytes.size())
        throw std::runtime_error("the built record could not be made");
    return bytes;
}

crash::Rewrite index_rebuild_records()
{
    const std::string added = built_record("20170607/20170607_010000_nDn.ps");
    const std::string kept = disk_record("20170607/20170607_020000_nDn.ps", 11, 20);
    crash::Rewrite row;
    row.name = "search_db_rebuild_records";
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {kept}}};
    row.after = {{row.target, Content {added + kept}}};
    row.setup = index_disk;
    row.operation = [] {
        // Once: a finished run already holds the record.
        if (size_of("/hdda/search.ldb") == 2 * SEARCH_DB_RECORD_SIZE)
            return;
        search_db_name_entry names[1] = {"20170607/20170607_010000_nDn.ps"};
        search_db_rebuild_records("/hdda", names, 1);
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    row.also_written = {"/hdda/debug.log"};
    row.reports_failure = false;
    return row;
}

crash::Rewrite index_delete_records()
{
    crash::Rewrite row;
    row.name = "search_db_delete_records";
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {disk_record("20170607/a_nDn.ps", 1, 10) + disk_record("20170607/b_nDn.ps", 11, 20) +
                                        disk_record("20170607/c_nDn.ps", 21, 30)}}};
    row.after = {{row.target, Content {disk_record("20170607/a_nDn.ps", 1, 10) + disk_record("20170607/c_nDn.ps", 21, 30)}}};
    row.setup = index_disk;
    row.operation = [] {
        search_db_name_entry names[2] = {"20170607/x_nDn.ps", "20170607/b_nDn.ps"};
        search_db_delete_records("/hdda", names, 2);
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced_under_lock;
    row.also_written = {"/hdda/debug.log"};
    row.reports_failure = false;
    return row;
}

crash::Rewrite index_version_patch()
{
    // The older form: the bare name, the fields at 32..87.
    const auto old_form = [](const std::string& name, char fill) {
        std::string r(SEARCH_DB_RECORD_SIZE, fill);
        r.replace(0, 32, std::string(32, '\0'));
        r.replace(0, name.size(), name);
        return r;
    };
    const auto converted = [](const std::string& name, char fill) {
        std::string r(SEARCH_DB_RECORD_SIZE, '\0');
        r.replace(0, 4, std::string("V01\0", 4));
        r.replace(4, 9 + name.size(), name.substr(0, 8) + "/" + name);
        r.replace(46, 56, std::string(56, fill));
        return r;
    };
    crash::Rewrite row;
    row.name = "search_db_version_patch";
    row.target = "/hdda/search.ldb";
    row.before = {{row.target, Content {old_form("20170607_010000_nDn.ps", 'a') + old_form("20170607_020000_nDn.ps", 'b')}}};
    row.after = {{row.target, Content {converted("20170607_010000_nDn.ps", 'a') + converted("20170607_020000_nDn.ps", 'b')}}};
    row.setup = index_disk;
    row.operation = [] {
        search_db_version_patch("/hdda");
        ::unlink("/hdda/debug.log");
    };
    row.checks = Check::replaced;
    row.also_written = {"/hdda/debug.log"};
    row.reports_failure = false;
    return row;
}

crash::Rewrite index_backup_copy()
{
    const std::string local = disk_record("20170607/a_nDn.ps", 1, 10) + disk_record("20170607/b_nDn.ps", 11, 20);
    crash::Rewrite row;
    row.name = "search_db_backup_copy";
    row.target = "/hdda/backup.ldb";
    row.before = {{"/hdda/search.ldb", Content {local}}, {row.target, Content {disk_record("20170606/x_nDn.ps", 0, 0)}}};
    row.after = {{"/hdda/search.ldb", Content {local}}, {row.target, Content {local}}};
    row.setup = index_disk;
    row.operation = [] {
#if DVR_BOARD_NEWER
        search_db_backup_copy("/hdda");
#else
        search_db_backup_copy(0);
#endif
    };
    row.lock = IPC_KEY_INDEX_DB;
    row.checks = Check::replaced;
    row.also_written = {"/hdda/debug.log"};
    row.reports_failure = false;
    return row;
}

// ---- The table --------------------------------------------------------------------------------

std::vector<crash::Rewrite> rewrites()
{
    std::vector<crash::Rewrite> table {debug_log_rotation(), sysinfo_dat(), event_log_delete(), log_insert(), log_rebuild(), log_recreate(), pos_append(), user_log_read_all(),
            user_log_append(),
            index_sort(), index_last_record("file_db_replace_last_record", file_db_replace_last_record, true),
            index_last_record("file_db_master_update_last_record", file_db_master_update_last_record, false),
            index_add_record(), index_truncate(), backup_ldb_remove(), backup_ldb_mark(), backup_ldb_append_row(), backup_ldb_update_last_row(), backup_copy_file(),
            index_reclaim(), index_delete_after(), index_merge(), index_master_rebuild(),
            local_index_rebuild("rebuild_dir_all_local_db", rebuild_dir_all_local_db, false),
            local_index_rebuild("rebuild_local_db", rebuild_local_db, true),
            flat_merge(), flat_split(), flat_rebuild_local(), flat_startup_check(), index_rebuild_records(), index_delete_records(),
            index_version_patch(), index_backup_copy(),
#if DVR_BOARD_NEWER
            backup_purge_row("/usba/A_search.ndb"), backup_purge_row("/usba/search.ldb"), backup_ndb_write_row(),
            auto_backup_master_rebuild(),
#endif
    };
    for (crash::Rewrite& row : index_checks())
        table.push_back(std::move(row));
    return table;
}

// A row's kill at every system call, or a share of it where the row spreads it over several
// tests (`kill_parts`).
struct KillShare {
    crash::Rewrite row;
    int part = 1;
};

std::vector<KillShare> kill_shares()
{
    std::vector<KillShare> shares;
    for (const crash::Rewrite& row : rewrites())
        for (int part = 1; part <= row.kill_parts; ++part)
            shares.push_back({row, part});
    return shares;
}

const crash::Rewrite& row_of(const crash::Rewrite& row)
{
    return row;
}

const crash::Rewrite& row_of(const KillShare& share)
{
    return share.row;
}

// Each test in a world of its own, where the row's setup has run; none under qemu-user.
template <typename Param>
class InOwnWorld : public testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        if (!test::ptrace_works) {
            ASSERT_EQ(crash::ptrace_error(), ENOSYS);
            GTEST_SKIP() << "ptrace fails with ENOSYS under qemu-user";
        }
    }

    // The row as its world made it.
    static std::vector<std::string> in_own_world(const std::function<std::vector<std::string>(const crash::Rewrite&)>& body)
    {
        return test::findings_in_own_world([&] {
            crash::Rewrite row = row_of(InOwnWorld::GetParam());
            row.setup();
            if (row.made_in_world)
                row.made_in_world(row);
            return body(row);
        });
    }
};

class CrashPoints : public InOwnWorld<crash::Rewrite> {};
class CrashPointKills : public InOwnWorld<KillShare> {};

TEST_P(CrashPointKills, KilledAtEverySystemCall)
{
    const int part = GetParam().part;
    EXPECT_THAT(in_own_world([&](const crash::Rewrite& row) { return crash::kill_at_each_call(row, part, row.kill_parts); }),
                testing::IsEmpty());
    if (GetParam().row.work_between_calls && part == 1) {
        EXPECT_THAT(in_own_world([](const crash::Rewrite& row) { return crash::kill_at_random_instants(row, 36, 200); }),
                    testing::IsEmpty());
    }
}

TEST_P(CrashPoints, SystemCallsInPowerCutOrder)
{
    EXPECT_THAT(in_own_world([](const crash::Rewrite& row) { return crash::check_call_order(row); }), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rewrites, CrashPointKills, testing::ValuesIn(kill_shares()),
                         [](const testing::TestParamInfo<KillShare>& share) {
                             const crash::Rewrite& row = share.param.row;
                             if (row.kill_parts == 1)
                                 return row.name;
                             return row.name + "_" + std::to_string(share.param.part) + "of" +
                                    std::to_string(row.kill_parts);
                         });
INSTANTIATE_TEST_SUITE_P(Rewrites, CrashPoints, testing::ValuesIn(rewrites()),
                         [](const testing::TestParamInfo<crash::Rewrite>& row) { return row.param.name; });

// The failure table: each kind of system call on each file made to fail in turn ends in the
// failure value and the old files, or in success and the new ones. Every row but the check's
// fallback to backup.ldb, whose steps are rows of their own (the check's rewrites, the master
// rebuild, the copy of a local index) and which answers a failed step of its own with the
// disk's bit, whatever step it was.
class FailedCalls : public CrashPoints {};

std::vector<crash::Rewrite> failure_rows()
{
    std::vector<crash::Rewrite> rows = rewrites();
    std::erase_if(rows, [](const crash::Rewrite& row) { return row.name == "search_db_check_fallback"; });
    return rows;
}

TEST_P(FailedCalls, EndInTheOldOrTheNewFiles)
{
    EXPECT_THAT(in_own_world([](const crash::Rewrite& row) { return crash::fail_each_kind_of_call(row); }),
                testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rewrites, FailedCalls, testing::ValuesIn(failure_rows()),
                         [](const testing::TestParamInfo<crash::Rewrite>& row) { return row.param.name; });

}  // namespace
}  // namespace dvr
