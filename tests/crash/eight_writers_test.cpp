// Eight processes write the same file at once: appenders add records while rewriters replace
// the file under the same SysV lock, as the storage code's appends and rewrites will. Every
// appended record must be there exactly once, the file must hold whole records, and nobody
// may wait for ever (a deadlock shows as the test's time-out). tests/README.md says how the
// storage writers join.
#include "storage/backup.h"
#include "storage/index/index_maintenance.h"
#include "tests/crash/scratch_records.hpp"
#include "tests/support/eight_writers.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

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
        const std::vector<test::WriterResult> results = test::run_writers(writers);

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
        const std::vector<test::WriterResult> results = test::run_writers(writers);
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

}  // namespace
}  // namespace dvr
