// Eight processes write the same file at once: appenders add records while rewriters replace
// the file under the same SysV lock, as the storage code's appends and rewrites will. Every
// appended record must be there exactly once, the file must hold whole records, and nobody
// may wait for ever (a deadlock shows as the test's time-out). tests/README.md says how the
// storage writers join.
#include "platform/clock.hpp"
#include "storage/backup.h"
#include "storage/index.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_rebuild.h"
#include "storage/index/queries.h"
#include "storage/index/space_reclaim.h"
#include "storage/log.h"
#include "system/shared_segment.h"
#include "tests/storage/log_records.hpp"
#include "tests/crash/scratch_records.hpp"
#include "tests/support/eight_writers.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

namespace dvr {
namespace {

namespace scratch = test::scratch;

constexpr key_t scratch_key = 0x3602;
constexpr const char* path = "/tmp/eight/records.db";
constexpr int appenders = 6;
constexpr int appends = 100;
constexpr int old_records = 1000;
// Each rewriter runs a round per this many appends of each appender, at least: on a busy
// machine the appenders could otherwise be done before a rewriter got a processor.
constexpr int pace = 5;

std::string numbered(const char* format, int a, int b = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return scratch::record(text);
}

// The frame, proved on a scratch of the storage code's shape: six appenders; a rewriter that
// drops one old record a round, laid out beforehand (a reclaim); one that sorts (an index
// sort). Each holds the lock from its read to its rename.
TEST(EightWriters, AppendersAndRewritersUnderOneLockLoseNothing)
{
    const int status = world::run({}, [] {
        world::make_dirs("/tmp/eight");
        std::string laid_out;
        for (int i = 0; i < old_records; ++i)
            laid_out += numbered("old %04d", i);
        world::write_file(path, laid_out);
        ipc::ResourceLock lock {scratch_key};
        lock.create();

        std::vector<test::Writer> writers;
        for (int w = 0; w < appenders; ++w)
            writers.push_back({"appender " + std::to_string(w), test::Writer::Role::appender,
                               [&lock, w](int round) {
                                   scratch::append(path, lock, numbered("new %d %04d", w, round));
                               },
                               appends});
        writers.push_back({"reclaim", test::Writer::Role::rewriter, [&lock](int round) {
                               const std::string dropped = numbered("old %04d", round);
                               scratch::rewrite(path, lock, [&](std::string_view r) { return r != dropped; });
                           }});
        writers.push_back({"sort", test::Writer::Role::rewriter, [&lock](int) {
                               scratch::rewrite(path, lock, [](std::string_view) { return true; });
                           }});
        const std::vector<test::WriterResult> results = test::run_writers(writers, pace);

        int reclaimed = 0;
        for (const test::WriterResult& r : results) {
            EXPECT_EQ(r.status, 0) << r.name;
            if (r.name == "reclaim")
                reclaimed = std::min(r.rounds, old_records);
        }
        EXPECT_GT(reclaimed, 1) << "the rewriters ran while the appenders did";

        std::map<std::string, int> expected;
        for (int w = 0; w < appenders; ++w)
            for (int round = 0; round < appends; ++round)
                expected[numbered("new %d %04d", w, round)] = 1;
        for (int i = reclaimed; i < old_records; ++i)
            expected[numbered("old %04d", i)] = 1;
        std::map<std::string, int> found;
        for (const std::string& r : scratch::records_of(path))   // throws on a broken record
            ++found[r];
        std::vector<std::string> lost, repeated, unknown;
        for (const auto& [record, count] : expected)
            if (found.count(record) == 0)
                lost.push_back(record);
        for (const auto& [record, count] : found) {
            if (expected.count(record) == 0)
                unknown.push_back(record);
            else if (count > 1)
                repeated.push_back(record);
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " records lost, the first: " << lost.front();
        EXPECT_TRUE(repeated.empty()) << repeated.size() << " records there twice, the first: " << repeated.front();
        EXPECT_TRUE(unknown.empty()) << unknown.size()
                                     << " records not expected (never written, or reclaimed and back), the first: "
                                     << unknown.front();
        return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

// The library's own writers, each file read back with its own reader afterwards.
//
// Backup index files: six appenders add records to /usba/search.ldb (backup_ldb_append),
// while one rewriter removes one old record a round (backup_ldb_remove_path), one marks
// every record (backup_ldb_mark_all) and one drops a list of names that are not there
// (search_db_delete_records), all under the index and backup-index locks.
TEST(EightWriters, StorageWritersLoseNothing)
{
    const int status = world::run({}, [] {
        world::mount_tmpfs("/usba");
        auto old_name = [](int i) { return "20170606/old_" + std::to_string(i) + ".ps"; };
        auto new_name = [](int w, int round) { return "20170607/new_" + std::to_string(w) + "_" + std::to_string(round) + ".ps"; };
        search_db_record r {};
        std::memcpy(r.bytes, "V01", 4);
        for (int i = 0; i < old_records; ++i)
            if (backup_ldb_append("/usba", old_name(i).c_str(), &r) != 1)
                return 1;

        std::vector<test::Writer> writers;
        for (int w = 0; w < appenders; ++w)
            writers.push_back({"appender " + std::to_string(w), test::Writer::Role::appender,
                               [&, w](int round) {
                                   if (backup_ldb_append("/usba", new_name(w, round).c_str(), &r) != 1)
                                       throw std::runtime_error("backup_ldb_append fails");
                               },
                               appends});
        writers.push_back({"remove", test::Writer::Role::rewriter, [&](int round) {
                               if (backup_ldb_remove_path("/usba", old_name(round).c_str()) != 1)
                                   throw std::runtime_error("backup_ldb_remove_path fails");
                           }});
        writers.push_back({"mark", test::Writer::Role::rewriter, [](int) {
                               if (backup_ldb_mark_all("/usba") != 1)
                                   throw std::runtime_error("backup_ldb_mark_all fails");
                           }});
        // A record list dropped from the slot's index: a name never there, so that every round
        // rewrites the whole file while the appenders add to it.
        writers.push_back({"delete records", test::Writer::Role::rewriter, [](int) {
                               static const search_db_name_entry none[1] = {"20170605/none.ps"};
                               search_db_delete_records("/usba", none, 1);
                           }});
        const std::vector<test::WriterResult> results = test::run_writers(writers, pace);
        int removed = 0;
        for (const test::WriterResult& result : results) {
            EXPECT_EQ(result.status, 0) << result.name;
            if (result.name == "remove")
                removed = std::min(result.rounds, old_records);
        }
        EXPECT_GT(removed, 1) << "the rewriters ran while the appenders did";

        std::map<std::string, int> expected, found;
        for (int w = 0; w < appenders; ++w)
            for (int round = 0; round < appends; ++round)
                expected[new_name(w, round)] = 1;
        for (int i = removed; i < old_records; ++i)
            expected[old_name(i)] = 1;
        const std::string file = world::read_file("/usba/search.ldb");
        EXPECT_EQ(file.size() % SEARCH_DB_RECORD_SIZE, 0u) << "a torn record";
        for (std::size_t at = 0; at + SEARCH_DB_RECORD_SIZE <= file.size(); at += SEARCH_DB_RECORD_SIZE)
            ++found[file.substr(at + SEARCH_DB_RECORD_OFF_name).c_str()];
        EXPECT_EQ(found, expected);
        EXPECT_FALSE(std::filesystem::exists("/usba/search.tdb"));
        return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

// What the files hold, against what was appended: each appended item once, old items (laid
// out beforehand, some rewritten away) at most once, nothing else. One line per fault.
std::vector<std::string> compare(const std::string& file, const std::vector<std::string>& found,
                                 const std::vector<std::string>& appended, const std::vector<std::string>& old)
{
    std::map<std::string, int> count;
    for (const std::string& item : found)
        ++count[item];
    std::map<std::string, bool> known;
    for (const std::string& item : old)
        known[item] = false;
    for (const std::string& item : appended)
        known[item] = true;
    std::vector<std::string> faults;
    for (const std::string& item : appended)
        if (count[item] != 1)
            faults.push_back(file + ": appended " + item + " there " + std::to_string(count[item]) + " times");
    for (const auto& [item, n] : count) {
        const auto k = known.find(item);
        if (k == known.end())
            faults.push_back(file + ": " + item + " was never written");
        else if (!k->second && n > 1)
            faults.push_back(file + ": old " + item + " there " + std::to_string(n) + " times");
    }
    return faults;
}

// ---- The logs ----------------------------------------------------------------------------------
// Appenders of system-log and event-log records and of user-action lines; a rewriter that
// drops the event log's old records a few at a time (delete-before); and read-all, which
// collects the user-action lines while they are appended (each line collected once, none
// lost). Then the logs are read with the library's own reader, and their headers checked
// against their slots.

constexpr int log_appends = 40;
constexpr int old_events = 60;   // within the first hour of the day
constexpr std::uint32_t old_event_time = 1496275200;   // 2017-06-01 00:00:00 UTC, a minute apart

using test::log_header;

// The texts of the log's records of type 8, oldest first, through the library's reader;
// and what is wrong with its header and slots.
std::vector<std::string> log_texts(int (*get_list)(const void*, void*, int), const char* log,
                                   std::vector<std::string>& faults)
{
    log_db_query query {};
    rec_set_u32(query.bytes + LOG_DB_QUERY_OFF_query_from, 0);
    rec_set_u32(query.bytes + LOG_DB_QUERY_OFF_query_to, INT32_MAX);
    rec_set_u32(query.bytes + LOG_DB_QUERY_OFF_query_types, 1u << 8);
    std::vector<log_db_record> records(1000);
    const int n = get_list(query.bytes, records.data(), static_cast<int>(records.size()));
    if (n < 0)
        faults.push_back(std::string(log) + ": the reader fails with " + std::to_string(n));
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i)
        texts.emplace_back(reinterpret_cast<const char*>(records[static_cast<std::size_t>(i)].bytes + LOG_DB_RECORD_OFF_log_text));

    // The header's ring: start and end on slot boundaries inside the file, every slot between
    // them a record (a date where the date goes), and as many as the reader found.
    const std::string file = world::read_file(log);
    if (file.size() < LOG_DB_HEADER_SIZE || file.compare(0, 4, "0.2 ") != 0) {
        faults.push_back(std::string(log) + ": no header");
        return texts;
    }
    const auto word = [&](std::size_t at) { return rec_get_u32(reinterpret_cast<const unsigned char*>(file.data()) + at); };
    const std::uint32_t start = word(LOG_DB_HEADER_OFF_log_start), end = word(LOG_DB_HEADER_OFF_log_end);
    if ((file.size() - LOG_DB_HEADER_SIZE) % LOG_DB_RECORD_SIZE != 0)
        faults.push_back(std::string(log) + ": a torn slot at its end");
    if (start < LOG_DB_HEADER_SIZE || end < start || (start - LOG_DB_HEADER_SIZE) % LOG_DB_RECORD_SIZE != 0 ||
        (end - LOG_DB_HEADER_SIZE) % LOG_DB_RECORD_SIZE != 0 || end > file.size()) {
        faults.push_back(std::string(log) + ": header start " + std::to_string(start) + ", end " + std::to_string(end) +
                         " off the slots of " + std::to_string(file.size()) + " bytes");
        return texts;
    }
    const std::size_t slots = (end - start) / LOG_DB_RECORD_SIZE;
    if (slots != texts.size())
        faults.push_back(std::string(log) + ": the header counts " + std::to_string(slots) + " records, the reader finds " +
                         std::to_string(texts.size()));
    if (slots >= LOG_DB_SLOTS - 1)
        faults.push_back(std::string(log) + ": the ring is full: records were overwritten");
    for (std::size_t at = start; at < end; at += LOG_DB_RECORD_SIZE)
        if (file.compare(at, 4, "2017") != 0) {
            faults.push_back(std::string(log) + ": the slot at " + std::to_string(at) + " holds no record");
            break;
        }
    return texts;
}

TEST(EightWriters, LogWritersLoseNothing)
{
    const int status = world::run({}, [] {
        world::mount_tmpfs("/hdda");
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        std::string events = log_header(LOG_DB_HEADER_SIZE, LOG_DB_HEADER_SIZE + old_events * LOG_DB_RECORD_SIZE);
        std::vector<std::string> old;
        for (int i = 0; i < old_events; ++i) {
            old.push_back("old " + std::to_string(i));
            char time[32];
            std::snprintf(time, sizeof time, "00%02d00", i);
            events += test::log_record("20170601", time, old.back());
        }
        world::write_file("/hdda/event_log.db", events, 0600);
        platform::set_current_time({1500000000, 0});
        world::make_dirs("/tmp/eight");
        constexpr const char* collected = "/tmp/eight/collected";

        const auto text = [](const char* what, int w, int round) {
            return std::string(what) + " " + std::to_string(w) + " " + std::to_string(round);
        };
        std::vector<test::Writer> writers;
        writers.push_back({"system log", test::Writer::Role::appender, [&](int round) {
                               if (system_log_insert(8, nullptr, 0, text("system", 0, round).c_str()) != 1)
                                   throw std::runtime_error("system_log_insert fails");
                           },
                           log_appends});
        for (int w = 0; w < 2; ++w)
            writers.push_back({"event log " + std::to_string(w), test::Writer::Role::appender, [&, w](int round) {
                                   if (event_log_insert(8, nullptr, 0, text("event", w, round).c_str()) != 1)
                                       throw std::runtime_error("event_log_insert fails");
                               },
                               log_appends});
        writers.push_back({"user action", test::Writer::Role::appender, [&](int round) {
                               save_user_log_append((text("user", 0, round) + "\r\n").c_str());
                           },
                           log_appends});
        // Old records go a few at a time; the new ones are far younger.
        writers.push_back({"delete before", test::Writer::Role::rewriter, [](int round) {
                               const int upto = std::min(3 * (round + 1), old_events);
                               if (event_log_delete_before(old_event_time + 60 * upto) != 1)
                                   throw std::runtime_error("event_log_delete_before fails");
                           }});
        writers.push_back({"read all", test::Writer::Role::rewriter, [&](int) {
                               static std::vector<char> out(SAVE_USER_LOG_ENTRY_SIZE * SAVE_USER_LOG_MAX_LINES);
                               const int n = save_user_log_read_all(out.data());
                               std::string lines;
                               for (int i = 0; i < n; ++i)
                                   lines += std::string(out.data() + i * SAVE_USER_LOG_ENTRY_SIZE);
                               const int fd = ::open(collected, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                               if (fd < 0 || ::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
                                   throw std::runtime_error("the collected lines cannot be kept");
                               ::close(fd);
                           }});
        for (const test::WriterResult& r : test::run_writers(writers, pace)) {
            EXPECT_EQ(r.status, 0) << r.name;
            if (r.name == "delete before" || r.name == "read all") {
                EXPECT_GT(r.rounds, 1) << r.name << " ran while the appenders did";
            }
        }

        std::vector<std::string> faults;
        std::vector<std::string> appended_events, appended_system, appended_lines;
        for (int round = 0; round < log_appends; ++round) {
            appended_system.push_back(text("system", 0, round));
            appended_lines.push_back(text("user", 0, round));
            for (int w = 0; w < 2; ++w)
                appended_events.push_back(text("event", w, round));
        }
        for (const std::string& f :
             compare("event_log.db", log_texts(event_log_get_list, "/hdda/event_log.db", faults), appended_events, old))
            faults.push_back(f);
        for (const std::string& f :
             compare("system_log.db", log_texts(system_log_get_list, "/hdda/system_log.db", faults), appended_system, {}))
            faults.push_back(f);

        // The lines read-all collected, then those still in the file.
        std::string lines = std::filesystem::exists(collected) ? world::read_file(collected) : "";
        if (std::filesystem::exists(SAVE_USER_LOG_PATH))
            lines += world::read_file(SAVE_USER_LOG_PATH);
        std::vector<std::string> found;
        for (std::size_t at = 0, end; at < lines.size(); at = end + 2) {
            end = lines.find("\r\n", at);
            if (end == std::string::npos) {
                faults.push_back("save_user_log.txt: a torn line: " + lines.substr(at));
                break;
            }
            found.push_back(lines.substr(at, end - at));
        }
        for (const std::string& f : compare("save_user_log.txt", found, appended_lines, {}))
            faults.push_back(f);
        EXPECT_EQ(faults, std::vector<std::string> {});
        return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

// ---- The recording index -----------------------------------------------------------------------
// Two appenders of index records (master and local through search_db_add_record, each after
// its recording is written) and one of backup-index records, while the others rewrite the same
// files in a loop: delete-records of a name nobody appends, reclaim of old recordings laid out
// beforehand, the backup copy, the master rebuild, the local rebuild with its catch-up, and
// mark-all of the backup index. Every name once in each file, whole records only, and no
// record of a recording that reclaim deleted.

constexpr int index_appends = 25;
constexpr int old_recordings = 60;

std::string recording(const char* day, int hour, int minute)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s/%s_%02d%02d00_nDn.ps", day, day, hour % 100, minute % 100);
    return name;
}

void write_recording(const std::string& name)
{
    world::write_file("/hdda/" + name, std::string(400, 'v'));
    world::write_file("/hdda/" + name.substr(0, name.size() - 3) + ".idx", "");
}

// The names of a file of 108-byte records; a torn record is a fault.
std::vector<std::string> record_names(const std::string& file_path, std::vector<std::string>& faults)
{
    std::vector<std::string> names;
    if (!std::filesystem::exists(file_path))
        return names;
    const std::string file = world::read_file(file_path);
    if (file.size() % SEARCH_DB_RECORD_SIZE != 0)
        faults.push_back(file_path + ": a torn record at its end");
    for (std::size_t at = 0; at + SEARCH_DB_RECORD_SIZE <= file.size(); at += SEARCH_DB_RECORD_SIZE)
        names.emplace_back(file.c_str() + at + SEARCH_DB_RECORD_OFF_name);
    return names;
}

TEST(EightWriters, IndexWritersLoseNothing)
{
    const int status = world::run({}, [] {
        world::mount_tmpfs("/hdda");
        world::mount_tmpfs("/usba");
        world::make_dirs("/hdda/20170606");
        world::make_dirs("/hdda/20170607");
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        static machine_info info {};
        machine_info_pointer = &info;

        std::vector<std::string> old;
        std::string local;
        for (int i = 0; i < old_recordings; ++i) {
            old.push_back(recording("20170606", i / 60, i % 60));
            write_recording(old.back());
            search_db_record r {};
            search_db_make_record(&r, "/hdda", old.back().c_str());
            local.append(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
        }
        world::write_file("/hdda/search.ldb", local);
        master_db_rebuild();
        // The backup index exists before mark-all first looks at it.
        const std::vector<std::string> old_backed_up {recording("20170606", 0, 0), recording("20170606", 0, 1)};
        for (const std::string& name : old_backed_up) {
            search_db_record r {};
            std::memcpy(r.bytes, "V01", 4);
            if (backup_ldb_append("/usba", name.c_str(), &r) != 1)
                return 1;
        }

        std::vector<std::string> added[2], backed_up;
        for (int round = 0; round < index_appends; ++round) {
            for (int w = 0; w < 2; ++w)
                added[w].push_back(recording("20170607", w + 1, round));
            backed_up.push_back(recording("20170607", 3, round));
        }
        world::make_dirs("/tmp/eight");
        const auto refused = [](int w, int round) {
            return "/tmp/eight/refused_" + std::to_string(w) + "_" + std::to_string(round);
        };
        std::vector<test::Writer> writers;
        for (int w = 0; w < 2; ++w)
            writers.push_back({"index " + std::to_string(w), test::Writer::Role::appender, [&, w](int round) {
                                   const std::string& name = added[w][static_cast<std::size_t>(round)];
                                   write_recording(name);
                                   search_db_record r {};
                                   search_db_make_record(&r, "/hdda", name.c_str());
                                   const std::string full = "/hdda/" + name;
                                   std::memset(r.bytes + SEARCH_DB_RECORD_OFF_name, 0, SEARCH_DB_RECORD_LEN_name);
                                   std::memcpy(r.bytes + SEARCH_DB_RECORD_OFF_name, full.data(), full.size());
                                   // Refused when a local rebuild read the recording first and its
                                   // record is already the local index's last: then the master
                                   // has it only from a later master rebuild.
                                   if (search_db_add_record(&r) != 1)
                                       world::write_file(refused(w, round), name);
                               },
                               index_appends});
        writers.push_back({"backup index", test::Writer::Role::appender, [&](int round) {
                               search_db_record r {};
                               std::memcpy(r.bytes, "V01", 4);
                               if (backup_ldb_append("/usba", backed_up[static_cast<std::size_t>(round)].c_str(), &r) != 1)
                                   throw std::runtime_error("backup_ldb_append fails");
                           },
                           index_appends});
        writers.push_back({"delete records", test::Writer::Role::rewriter, [](int) {
                               static const search_db_name_entry none[1] = {"20170605/20170605_000000_nDn.ps"};
                               search_db_delete_records("/hdda", none, 1);
                           }});
        // One old recording a round, while there are old ones: the appended are younger.
        writers.push_back({"reclaim", test::Writer::Role::rewriter, [](int round) {
                               if (round >= old_recordings - 1) {
                                   ::sched_yield();
                                   return;
                               }
                               if (search_db_reclaim_space("/hdda", 0) != 1)
                                   throw std::runtime_error("search_db_reclaim_space fails");
                           }});
        writers.push_back({"backup copy", test::Writer::Role::rewriter, [](int) {
#if DVR_BOARD_NEWER
                               search_db_backup_copy("/hdda");
#else
                               search_db_backup_copy(0);
#endif
                           }});
        writers.push_back({"master rebuild", test::Writer::Role::rewriter, [](int) { master_db_rebuild(); }});
        writers.push_back({"local rebuild", test::Writer::Role::rewriter, [](int) {
                               if (rebuild_dir_all_local_db("/hdda") != 1)
                                   throw std::runtime_error("rebuild_dir_all_local_db fails");
                           }});
        writers.push_back({"mark all", test::Writer::Role::rewriter, [](int) {
                               if (backup_ldb_mark_all("/usba") != 1)
                                   throw std::runtime_error("backup_ldb_mark_all fails");
                           }});
        for (const test::WriterResult& r : test::run_writers(writers, pace)) {
            EXPECT_EQ(r.status, 0) << r.name;
            if (r.name == "reclaim" || r.name == "local rebuild" || r.name == "master rebuild") {
                EXPECT_GT(r.rounds, 1) << r.name << " ran while the appenders did";
            }
        }

        std::vector<std::string> faults, appended = added[0], master_old, master_appended;
        appended.insert(appended.end(), added[1].begin(), added[1].end());
        for (const std::string& name : old)
            master_old.push_back("/hdda/" + name);
        for (int w = 0; w < 2; ++w)
            for (int round = 0; round < index_appends; ++round)
                (std::filesystem::exists(refused(w, round)) ? master_old : master_appended)
                    .push_back("/hdda/" + added[w][static_cast<std::size_t>(round)]);
        const std::vector<std::string> local_names = record_names("/hdda/search.ldb", faults);
        for (const std::string& f : compare("search.ldb", local_names, appended, old))
            faults.push_back(f);
        for (const std::string& name : local_names)
            if (!std::filesystem::exists("/hdda/" + name))
                faults.push_back("search.ldb: " + name + " names a recording that is gone");
        for (const std::string& f : compare("search.ndb", record_names("/hdda/search.ndb", faults), master_appended, master_old))
            faults.push_back(f);
        std::vector<std::string> all = old;
        all.insert(all.end(), appended.begin(), appended.end());
        for (const std::string& f : compare("backup.ldb", record_names("/hdda/backup.ldb", faults), {}, all))
            faults.push_back(f);
        for (const std::string& f : compare("/usba/search.ldb", record_names("/usba/search.ldb", faults), backed_up, old_backed_up))
            faults.push_back(f);
        EXPECT_EQ(faults, std::vector<std::string> {});
        return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dvr
