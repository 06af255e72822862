// The crash-point runner on a scratch rewrite, whole and broken in each way that loses data at
// a crash or a power cut: each break must be found, by the kills or by the order of the
// system calls, and the whole rewrite must pass.
#include "tests/crash/in_world.hpp"
#include "tests/crash/scratch_records.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/emulator.hpp"
#include "tests/world/world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace dvr {
namespace {

namespace crash = test::crash;
namespace scratch = test::scratch;

using crash::Check;
using scratch::Fault;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr key_t scratch_key = 0x3601;
constexpr const char* path = "/tmp/crash/records.db";

ipc::ResourceLock scratch_lock {scratch_key};

std::string records(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts)
        out += scratch::record(t);
    return out;
}

crash::Rewrite scratch_row(Fault fault, unsigned checks)
{
    crash::Rewrite row;
    row.name = "scratch";
    row.target = path;
    row.before = {{path, crash::Content {records({"cherry", "drop me", "apple"})}}};
    row.after = {{path, crash::Content {records({"apple", "cherry"})}}};
    row.setup = [] { world::make_dirs("/tmp/crash"); };
    row.operation = [fault] {
        scratch::rewrite(path, scratch_lock, [](std::string_view r) { return r.rfind("drop", 0) != 0; }, fault);
    };
    row.lock = scratch_key;
    row.checks = checks;
    return row;
}

// Records of an index-sized file out of order, and the same sorted.
crash::Rewrite sort_row(Fault fault, unsigned checks)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 5000; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "record %05d", (i * 7919) % 5000);
        texts.push_back(text);
    }
    crash::Rewrite row = scratch_row(fault, checks);
    row.before = {{path, crash::Content {records(texts)}}};
    std::sort(texts.begin(), texts.end());
    row.after = {{path, crash::Content {records(texts)}}};
    row.operation = [fault] { scratch::rewrite(path, scratch_lock, [](std::string_view) { return true; }, fault); };
    row.work_between_calls = true;
    return row;
}

// Each series' findings, marked "killed: ", "random: " or "order: ".
std::vector<std::string> findings(const crash::Rewrite& row)
{
    return test::findings_in_own_world([&] {
        row.setup();
        std::vector<std::string> lines;
        auto add = [&](const char* what, const std::vector<std::string>& found) {
            for (const std::string& line : found)
                lines.push_back(what + line);
        };
        add("killed: ", crash::kill_at_each_call(row));
        if (row.work_between_calls)
            add("random: ", crash::kill_at_random_instants(row, 36, 40));
        add("order: ", crash::check_call_order(row));
        return lines;
    });
}

// The findings of one series.
std::vector<std::string> of(const std::vector<std::string>& lines, const std::string& series)
{
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(series + ": ", 0) == 0 || line.rfind("the world", 0) == 0)
            found.push_back(line);
    return found;
}

class CrashPointRunner : public testing::Test {
protected:
    void SetUp() override
    {
        if (!test::ptrace_works) {
            ASSERT_EQ(crash::ptrace_error(), ENOSYS);
            GTEST_SKIP() << "ptrace fails with ENOSYS under qemu-user";
        }
    }
};

TEST_F(CrashPointRunner, FindsEachWayARewriteLosesData)
{
    struct Case {
        const char* what;
        Fault fault;
        unsigned checks;
        const char* killed;   // what the kills find; "": nothing
        const char* order;    // what the order of the calls shows; "": nothing
    };
    const unsigned catch_up = Check::replaced | Check::lock_from_catch_up_read;
    const Case cases[] = {
        {"whole", Fault::none, Check::replaced_under_lock, "", ""},
        {"deletes first", Fault::delete_first, Check::replaced_under_lock, "neither the old nor the new files",
         "unlinks the target"},
        {"releases the lock early", Fault::release_before_rename, Check::replaced_under_lock, "",
         "releases the lock before the rename"},
        {"skips the file's fsync", Fault::no_file_sync, Check::replaced_under_lock, "",
         "is not synced between its last write and the rename"},
        {"skips the directory's fsync", Fault::no_directory_sync, Check::replaced_under_lock, "",
         "/tmp/crash is not synced after the rename"},
        {"reads before it locks", Fault::unlocked_first_read, Check::replaced_under_lock, "",
         "reads the target without the lock"},
        {"locks for its catch-up read", Fault::unlocked_first_read, catch_up, "", ""},
        {"is stopped by a stale temporary", Fault::exclusive_temporary, Check::replaced_under_lock,
         "the next run ends with status 1", ""},
        {"leaves stale temporaries", Fault::unique_temporary, Check::replaced_under_lock,
         "the next run: left /tmp/crash/records.db.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> found = findings(scratch_row(c.fault, c.checks));
        if (*c.killed)
            EXPECT_THAT(of(found, "killed"), ElementsAre(HasSubstr(c.killed)));
        else
            EXPECT_THAT(of(found, "killed"), IsEmpty());
        if (*c.order)
            EXPECT_THAT(of(found, "order"), Contains(HasSubstr(c.order)));
        else
            EXPECT_THAT(of(found, "order"), IsEmpty());
    }
}

// A sort has no system call to be stopped at: only a kill at a random instant finds records
// lost in a sort in place; the order shows it too.
TEST_F(CrashPointRunner, FindsASortInPlaceAtRandomInstants)
{
    const std::vector<std::string> in_place = findings(sort_row(Fault::sort_in_place, Check::target_kept));
    EXPECT_THAT(of(in_place, "killed"), IsEmpty());
    EXPECT_THAT(of(in_place, "random"), ElementsAre(HasSubstr("neither the old nor the new files")));
    EXPECT_THAT(of(in_place, "order"), Contains(HasSubstr("maps the target for writing")));

    EXPECT_THAT(findings(sort_row(Fault::none, Check::replaced_under_lock)), IsEmpty());
}

}  // namespace
}  // namespace dvr
