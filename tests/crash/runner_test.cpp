// The crash-point runner on a scratch rewrite, whole and broken in each way that loses data at
// a crash or a power cut: each break must be found, by the kills or by the order of the
// system calls, and the whole rewrite must pass.
#include "tests/crash/in_world.hpp"
#include "tests/crash/scratch_records.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/emulator.hpp"
#include "tests/world/world.hpp"

#include <gmock/gmock.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace dvr {
namespace {

namespace crash = test::crash;
namespace scratch = test::scratch;

using crash::Check;
using scratch::Fault;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

std::string records(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts)
        out += scratch::record(t);
    return out;
}

// Row `n` rewrites /tmp/crash/N/records.db under the semaphore 0x3600 + N: rows share a
// world, not their files or locks.
crash::Rewrite scratch_row(int n, Fault fault, unsigned checks)
{
    const std::string dir = "/tmp/crash/" + std::to_string(n);
    const std::string path = dir + "/records.db";
    const key_t key = 0x3600 + n;
    crash::Rewrite row;
    row.name = "scratch_" + std::to_string(n);
    row.target = path;
    row.before = {{path, crash::Content {records({"cherry", "drop me", "apple"})}}};
    row.after = {{path, crash::Content {records({"apple", "cherry"})}}};
    row.setup = [dir] { world::make_dirs(dir); };
    row.operation = [path, key, fault] {
        ipc::ResourceLock lock {key};
        scratch::rewrite(path, lock, [](std::string_view r) { return r.rfind("drop", 0) != 0; }, fault);
    };
    row.lock = key;
    row.checks = checks;
    return row;
}

// The same rewrite, made by a process that the operation starts and waits for.
crash::Rewrite in_a_child(crash::Rewrite row)
{
    row.operation = [operation = row.operation] {
        // The runner numbers the calls of parent and child in one count: a waitpid of the
        // parent's that came now before, now after a call of the child's would shift the
        // child's calls by one from run to run, and a kill meant for the call after the
        // unlink could land before it in one run and after the rename in the next. So the
        // parent makes no call until its child is done: it watches a shared flag, and the
        // clock through the vDSO, which is no system call.
        void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("mmap");
        auto* done = new (shared) std::atomic<int> {0};
        pid_t pid = ::fork();
        if (pid == 0) {
            int status = 0;
            try {
                operation();
            } catch (...) {
                status = 1;
            }
            done->store(1, std::memory_order_release);
            ::_exit(status);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid > 0 && done->load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < deadline) {
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the child process failed");
    };
    return row;
}

// Index-sized: records out of order, and the same sorted.
crash::Rewrite sort_row(int n, Fault fault, unsigned checks)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 5000; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "record %05d", (i * 7919) % 5000);
        texts.push_back(text);
    }
    crash::Rewrite row = scratch_row(n, fault, checks);
    row.before = {{row.target, crash::Content {records(texts)}}};
    std::sort(texts.begin(), texts.end());
    row.after = {{row.target, crash::Content {records(texts)}}};
    row.operation = [path = row.target, key = row.lock, fault] {
        ipc::ResourceLock lock {key};
        scratch::rewrite(path, lock, [](std::string_view) { return true; }, fault);
    };
    row.work_between_calls = true;
    return row;
}

enum Series : unsigned { killed = 1, at_random = 2, order = 4, all = 7, until_found = 8 };

// The findings of each row's series, in one world of their own: "N killed: ...",
// "N random: ..." and "N order: ..." for row N.
std::vector<std::string> findings(const std::vector<std::pair<crash::Rewrite, unsigned>>& rows)
{
    return test::findings_in_own_world([&] {
        std::vector<std::string> lines;
        for (std::size_t n = 0; n < rows.size(); ++n) {
            const auto& [row, series] = rows[n];
            row.setup();
            auto add = [&](const char* what, const std::vector<std::string>& found) {
                for (const std::string& line : found)
                    lines.push_back(std::to_string(n) + " " + what + ": " + line);
            };
            if (series & killed)
                add("killed", crash::kill_at_each_call(row));
            // A row whose fault must be found is searched longer: its first finding ends the
            // search, so only a machine too busy to let the fault's moment come up in 40
            // kills pays for the others.
            if (series & at_random)
                add("random", crash::kill_at_random_instants(row, 36, series & until_found ? 400 : 40));
            if (series & order)
                add("order", crash::check_call_order(row));
        }
        return lines;
    });
}

// The findings of row `n`'s series, and what ended the world early.
std::vector<std::string> of(const std::vector<std::string>& lines, std::size_t n, const std::string& series)
{
    std::vector<std::string> found;
    const std::string mark = std::to_string(n) + " " + series + ": ";
    for (const std::string& line : lines)
        if (line.rfind(mark, 0) == 0 || line.rfind("the world", 0) == 0)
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
        bool in_a_child = false;
        bool allows_between = false;   // a state in between is allowed, which the fault does not leave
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
         "is not synced after the rename"},
        {"reads before it locks", Fault::unlocked_first_read, Check::replaced_under_lock, "",
         "reads the target without the lock"},
        {"locks for its catch-up read", Fault::unlocked_first_read, catch_up, "", ""},
        {"is stopped by a stale temporary", Fault::exclusive_temporary, Check::replaced_under_lock,
         "the next run ends with status 1", ""},
        {"leaves stale temporaries", Fault::unique_temporary, Check::replaced_under_lock,
         "behind", ""},
        {"whole, in a child process", Fault::none, Check::replaced_under_lock, "", "", true},
        {"deletes first, in a child process", Fault::delete_first, Check::replaced_under_lock,
         "neither the old nor the new files", "unlinks the target", true},
        {"deletes first, another state allowed in between", Fault::delete_first, Check::replaced_under_lock,
         "neither the old nor the new files", "unlinks the target", false, true},
    };
    std::vector<std::pair<crash::Rewrite, unsigned>> rows;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        crash::Rewrite row = scratch_row(static_cast<int>(n), cases[n].fault, cases[n].checks);
        if (cases[n].allows_between)
            row.between = {{{row.target, crash::Content {records({"cherry", "apple"})}}}};
        rows.emplace_back(cases[n].in_a_child ? in_a_child(row) : row, Series::killed | Series::order);
    }
    const std::vector<std::string> found = findings(rows);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        if (*c.killed)
            EXPECT_THAT(of(found, n, "killed"), ElementsAre(HasSubstr(c.killed)));
        else
            EXPECT_THAT(of(found, n, "killed"), IsEmpty());
        if (*c.order)
            EXPECT_THAT(of(found, n, "order"), Contains(HasSubstr(c.order)));
        else
            EXPECT_THAT(of(found, n, "order"), IsEmpty());
    }
}

// A long row's kills spread over several tests: together they kill at every call once. A
// rewrite that deletes its target first loses it at one call alone (the rename after the
// unlink): exactly one share of the kills finds that, however many shares there are; a
// rewrite that loses nothing passes in each share.
TEST_F(CrashPointRunner, SharesOfTheKillsTogetherKillAtEveryCallOnce)
{
    const std::vector<std::string> found = test::findings_in_own_world([] {
        std::vector<std::string> lines;
        for (const auto& [n, fault] : {std::pair {0, Fault::none}, std::pair {1, Fault::delete_first}}) {
            const crash::Rewrite row = scratch_row(n, fault, Check::replaced_under_lock);
            row.setup();
            for (int parts : {2, 3})
                for (int part = 1; part <= parts; ++part)
                    for (const std::string& line : crash::kill_at_each_call(row, part, parts))
                        lines.push_back(std::to_string(n) + " of " + std::to_string(parts) + ": " + line);
        }
        return lines;
    });
    EXPECT_THAT(found, ElementsAre(AllOf(StartsWith("1 of 2: "), HasSubstr("neither the old nor the new files")),
                                   AllOf(StartsWith("1 of 3: "), HasSubstr("neither the old nor the new files"))));
}

// A sort has no system call to be stopped at: only a kill at a random instant finds records
// lost in a sort in place; the order shows it too.
TEST_F(CrashPointRunner, FindsASortInPlaceAtRandomInstants)
{
    const std::vector<std::string> found = findings({
        {sort_row(0, Fault::sort_in_place, Check::target_kept), Series::all | Series::until_found},
        {sort_row(1, Fault::none, Check::replaced_under_lock), Series::at_random},
    });
    EXPECT_THAT(of(found, 0, "killed"), IsEmpty());
    EXPECT_THAT(of(found, 0, "random"), ElementsAre(HasSubstr("neither the old nor the new files")));
    EXPECT_THAT(of(found, 0, "order"), Contains(HasSubstr("maps the target for writing")));
    EXPECT_THAT(of(found, 1, "random"), IsEmpty());
}

}  // namespace
}  // namespace dvr
