// Eight processes write the same file at once: appenders add records while rewriters replace
// the file under the same SysV lock, as the storage code's appends and rewrites will. Every
// appended record must be there exactly once, the file must hold whole records, and nobody
// may wait for ever (a deadlock shows as the test's time-out). tests/README.md says how the
// storage writers join.
#include "tests/crash/scratch_records.hpp"
#include "tests/support/eight_writers.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

}  // namespace
}  // namespace dvr
