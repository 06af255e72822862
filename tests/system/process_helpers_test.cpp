// Processes found by name among real children in the world's own PID namespace, commands
// with their output, and the console key.
#include "system/config_flash.h"
#include "system/gpio.h"
#include "system/process_helpers.h"

#include "tests/support/output.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace dvr {
namespace {

// A program of the recorder under a name of its own: a copy of sleep(1).
std::string program(const std::string& name)
{
    world::make_dirs("/tmp/programs");
    std::string path = "/tmp/programs/" + name;
    if (::access(path.c_str(), X_OK) != 0)
        world::write_file(path, world::read_file("/usr/bin/sleep"), 0755);
    return path;
}

// Children that the test ends itself; the world ends any it leaves behind.
class Children {
public:
    ~Children()
    {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Runs `path` with one argument, in `dir`.
    pid_t start(const std::string& path, const char* argument, const char* dir = "/")
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir) != 0)
                ::_exit(126);
            ::execl(path.c_str(), path.c_str(), argument, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pids_.push_back(pid);
        return pid;
    }
    pid_t sleeping(const std::string& path, const char* dir = "/") { return start(path, "1000", dir); }

    // A child that exited and was not waited for: a zombie until the test ends.
    pid_t zombie(const std::string& path)
    {
        pid_t pid = start(path, "0");
        siginfo_t info {};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        return pid;
    }

    pid_t stopped(const std::string& path)
    {
        pid_t pid = sleeping(path);
        world::wait_exec(pid, path.substr(path.rfind('/') + 1));
        ::kill(pid, SIGSTOP);
        int status = 0;
        ::waitpid(pid, &status, WUNTRACED);
        return pid;
    }

private:
    std::vector<pid_t> pids_;
};

std::set<int> set_of(const int* pids, int count)
{
    return {pids, pids + count};
}

TEST(ProcessHelpers, StrIsNumber)
{
    struct Case {
        const char* text;
        int number;
    };
    const Case cases[] = {
        {"0", 1}, {"4194304", 1}, {"", 1}, {"12a", 0}, {"-1", 0}, {" 1", 0},
        {"self", 0}, {"1.5", 0}, {"\xd9\xa3", 0}, {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str_is_number(c.text), c.number) << (c.text ? c.text : "(null)");
}

// A name with blanks and parentheses, as the kernel puts it in the stat line:
// "PID (rec (main) x) S ...".
const std::string odd_name = "rec (main) x";

TEST(ProcessHelpers, InfoOfARunningAStoppedAndAZombieChild)
{
    std::string path = program(odd_name);
    world::make_dirs("/tmp/work dir");
    Children children;
    pid_t running = children.sleeping(path, "/tmp/work dir");
    ASSERT_TRUE(world::wait_exec(running, odd_name));
    pid_t stopped = children.stopped(path);
    pid_t zombie = children.zombie(path);

    proc_info info;
    std::memset(&info, 0xFF, sizeof info);
    ASSERT_EQ(proc_get_info(running, &info), running);
    EXPECT_STREQ(info.cwd, "/tmp/work dir");
    EXPECT_STREQ(info.name, odd_name.c_str());
    EXPECT_EQ(info.pid, running);
    EXPECT_EQ(info.ppid, ::getpid());
    EXPECT_TRUE(info.state == PROC_STATE_SLEEPING || info.state == PROC_STATE_RUNNING) << info.state;
    EXPECT_EQ(std::count(info.cwd + sizeof "/tmp/work dir", std::end(info.cwd), '\0'),
              static_cast<long>(sizeof info.cwd - sizeof "/tmp/work dir"));   // zero-filled

    ASSERT_EQ(proc_get_info(stopped, &info), stopped);
    EXPECT_EQ(info.state, static_cast<std::uint32_t>(PROC_STATE_STOPPED));

    // A zombie has no executable left: its name comes from the stat line.
    ASSERT_EQ(proc_get_info(zombie, &info), zombie);
    EXPECT_STREQ(info.name, odd_name.c_str());
    EXPECT_STREQ(info.cwd, "");
    EXPECT_EQ(info.state, static_cast<std::uint32_t>(PROC_STATE_ZOMBIE));
    EXPECT_EQ(info.ppid, ::getpid());
}

TEST(ProcessHelpers, InfoOfAMissingProcessIsZeroed)
{
    proc_info info;
    std::memset(&info, 0xFF, sizeof info);
    EXPECT_EQ(proc_get_info(4000000, &info), 0);
    const proc_info zero {};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    EXPECT_EQ(proc_get_info(1, nullptr), 0);
}

TEST(ProcessHelpers, StateOfAProcessWithItsLines)
{
    std::string path = program(odd_name);
    Children children;
    pid_t stopped = children.stopped(path);
    std::string stat = world::read_file("/proc/" + std::to_string(stopped) + "/stat");

    test::CaptureOutput output;
    std::uint32_t state = proc_get_state(stopped);
    std::uint32_t missing = proc_get_state(4000000);
    EXPECT_EQ(state, static_cast<std::uint32_t>(PROC_STATE_STOPPED));
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(output.out(), "buffer value " + stat + "\npid " + std::to_string(stopped) + " , name (" +
                                odd_name + ") , status T\n");
}

TEST(ProcessHelpers, ProcessesByNameCountedAndListedWithinTheirLimit)
{
    std::string path = program(odd_name);
    Children children;
    std::set<int> all;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = children.sleeping(path);
        ASSERT_TRUE(world::wait_exec(pid, odd_name));
        all.insert(pid);
    }
    pid_t stopped = children.stopped(path);
    pid_t zombie = children.zombie(path);
    all.insert({stopped, zombie});
    program("other");
    pid_t other = children.sleeping("/tmp/programs/other");
    ASSERT_TRUE(world::wait_exec(other, "other"));

    const std::uint32_t alive = PROC_STATE_RUNNING | PROC_STATE_SLEEPING | PROC_STATE_STOPPED;
    EXPECT_EQ(proc_count_by_name(odd_name.c_str(), alive | PROC_STATE_ZOMBIE), 4);
    EXPECT_EQ(proc_count_by_name(odd_name.c_str(), alive), 3);
    EXPECT_EQ(proc_count_by_name(odd_name.c_str(), PROC_STATE_STOPPED), 1);
    EXPECT_EQ(proc_count_by_name(odd_name.c_str(), PROC_STATE_ZOMBIE), 1);
    EXPECT_EQ(proc_count_by_name(odd_name.c_str(), 0), 0);
    EXPECT_EQ(proc_count_by_name("rec (main)", 0xFF), 0);   // names match whole
    EXPECT_EQ(proc_count_by_name("other", 0xFF), 1);

    int pids[6] = {-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(proc_get_pids(odd_name.c_str(), 6, pids), 4);
    EXPECT_EQ(set_of(pids, 4), all);
    EXPECT_EQ(pids[4], -1);

    std::fill(std::begin(pids), std::end(pids), -1);
    EXPECT_EQ(proc_get_pids(odd_name.c_str(), 2, pids), 2);
    std::set<int> two = set_of(pids, 2);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), two.begin(), two.end()));
    EXPECT_EQ(pids[2], -1);
    EXPECT_EQ(proc_get_pids(odd_name.c_str(), 0, pids), 0);
    EXPECT_EQ(proc_get_pids("nothing of that name", 6, pids), 0);
}

TEST(ProcessHelpers, PidsByNameGiveTheirStatesAndReportZombies)
{
    std::string path = program(odd_name);
    Children children;
    pid_t stopped = children.stopped(path);
    pid_t zombie = children.zombie(path);

    int pids[4] = {-1, -1, -1, -1};
    std::uint32_t states[4] = {99, 99, 99, 99};
    test::CaptureOutput output;
    int found = proc_get_pids_by_name(odd_name.c_str(), 4, pids, states);
    std::string out = output.out();
    ASSERT_EQ(found, 2);
    EXPECT_EQ(states[2], 99u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(pids[i] == stopped || pids[i] == zombie);
        std::uint32_t expected = pids[i] == zombie ? PROC_STATE_ZOMBIE : PROC_STATE_STOPPED;
        EXPECT_EQ(states[i], expected);
    }
    EXPECT_EQ(out, std::to_string(zombie) + " " + odd_name + " status 8\n");
}

// The kernel keeps 15 characters of a program's name in the stat line: a running program
// is found by its whole name, a zombie by the shortened one.
TEST(ProcessHelpers, ALongNameIsWholeWhileRunningAndShortenedAsZombie)
{
    std::string path = program("vornakelstrimodane");
    Children children;
    pid_t running = children.sleeping(path);
    ASSERT_TRUE(world::wait_exec(running, "vornakelstrimodane"));
    pid_t zombie = children.zombie(path);

    int pids[2] = {-1, -1};
    EXPECT_EQ(proc_get_pids("vornakelstrimodane", 2, pids), 1);
    EXPECT_EQ(pids[0], running);
    EXPECT_EQ(proc_get_pids("vornakelstrimod", 2, pids), 1);
    EXPECT_EQ(pids[0], zombie);
}

// ---- commands -----------------------------------------------------------------------------

TEST(ProcessHelpers, SystemFunReadsTheWholeOutputIntoATerminatedBuffer)
{
    world::clear_recorded_commands();
    char buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 'Z');
    test::CaptureOutput output;
    EXPECT_EQ(system_fun("echo one; echo two", 12, buffer), 1);
    EXPECT_EQ(std::string(buffer, 12), std::string("one\ntwo\n\0\0\0\0", 12));
    EXPECT_EQ(buffer[12], 'Z');

    // More output than room: size - 1 bytes and the terminator.
    std::fill(std::begin(buffer), std::end(buffer), 'Z');
    EXPECT_EQ(system_fun("echo 0123456789", 5, buffer), 1);
    EXPECT_STREQ(buffer, "0123");
    EXPECT_EQ(buffer[5], 'Z');
    EXPECT_EQ(output.out(), "output buf = one\ntwo\n\noutput buf = 0123\n");
    EXPECT_EQ(world::recorded_commands(),
              (std::vector<std::string> {"echo one; echo two", "echo 0123456789"}));
}

// More than a pipe holds at once: one read could not bring it all.
TEST(ProcessHelpers, SystemFunReadsOnUntilTheEndOfTheOutput)
{
    std::string buffer(100001, 'Z');
    test::CaptureOutput output;
    EXPECT_EQ(system_fun("head -c 100000 /dev/zero | tr '\\0' x", 100001, buffer.data()), 1);
    EXPECT_EQ(buffer, std::string(100000, 'x') + '\0');
}

TEST(ProcessHelpers, SystemFunWithoutRoomRunsTheCommandAndReadsNothing)
{
    char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
    test::CaptureOutput output;
    EXPECT_EQ(system_fun("touch /tmp/ran", 0, buffer), 1);
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(std::string(buffer, 4), "ZZZZ");
    EXPECT_EQ(::access("/tmp/ran", F_OK), 0);
}

TEST(ProcessHelpers, ACommandThatCannotStartIsReportedWithZero)
{
    // No descriptor left for the pipe.
    test::ChildResult r = test::run_in_child([] {
        rlimit few {3, 3};
        ::setrlimit(RLIMIT_NOFILE, &few);
        char buffer[8] = {};
        const char* argv[] = {"echo", "hi", nullptr};
        int shell = system_fun("echo hi", 8, buffer);
        int direct = system_fun_argv(argv, 8, buffer);
        std::printf("%d %d\n", shell, direct);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cmd str = echo hi\ncmd str = echo\n0 0\n");
    EXPECT_EQ(r.err, "system_fun() : popen error: Too many open files\n"
                     "system_fun_argv() : cannot start: Too many open files\n");
}

// Outside names (a disk's label, a process's name) reach the program as they are.
TEST(ProcessHelpers, TheArgvFormPassesArgumentsWithoutAShell)
{
    world::clear_recorded_commands();
    const char* argv[] = {"printf", "[%s]", "a b; touch /tmp/pwned $(id) `id`", nullptr};
    char buffer[64];
    test::CaptureOutput output;
    EXPECT_EQ(system_fun_argv(argv, sizeof buffer, buffer), 1);
    EXPECT_STREQ(buffer, "[a b; touch /tmp/pwned $(id) `id`]");
    EXPECT_EQ(output.out(), "output buf = [a b; touch /tmp/pwned $(id) `id`]\n");
    EXPECT_NE(::access("/tmp/pwned", F_OK), 0);
    EXPECT_TRUE(world::recorded_commands().empty());

    const char* missing[] = {"/nonexistent/tool", "x", nullptr};
    test::CaptureOutput missing_output;
    EXPECT_EQ(system_fun_argv(missing, sizeof buffer, buffer), 0);
    EXPECT_EQ(missing_output.out(), "cmd str = /nonexistent/tool\n");
    EXPECT_EQ(missing_output.err(), "system_fun_argv() : cannot start: No such file or directory\n");
}

// ---- sleeps and the console ---------------------------------------------------------------

// A program that the recorder's code starts its own way (system(3) here, which closes
// nothing) gets its standard streams and none of the descriptors the library keeps open.
TEST(ProcessHelpers, StartedProgramsGetNoDescriptorTheLibraryKeeps)
{
    // Real device nodes, which the seam opens as they are (the null device's numbers).
    for (const char* node : {"/dev/higpio", "/dev/mtd6"})
        ASSERT_EQ(::mknod(node, S_IFCHR | 0600, ::makedev(1, 3)), 0) << node;
    const test::ChildResult child = test::run_child([] {
        // Nothing open but the standard streams, as in a program of the recorder's.
        for (int fd = STDERR_FILENO + 1; fd < 256; ++fd)
            ::close(fd);
        gpio_open();
        mtd_open("/dev/mtd6");
        std::fflush(stdout);
        return std::system("exec busybox ls -1 /proc/self/fd");
    });
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "0\n1\n2\n3\n");
}

TEST(ProcessHelpers, SleepMsGivesWhatNanosleepGives)
{
    EXPECT_EQ(sleep_ms(0), 0);
    EXPECT_EQ(sleep_ms(1), 0);
    errno = 0;
    EXPECT_EQ(sleep_ms(-1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(ProcessHelpers, ConsoleGetcharReadsFromTheConsoleInPlaceOfStandardInput)
{
    world::write_file("/dev/console", "k\n");
    struct stat console {};
    ASSERT_EQ(::stat("/dev/console", &console), 0);
    test::ChildResult r = test::run_in_child([&] {
        int c = console_getchar();
        struct stat in {};
        ::fstat(STDIN_FILENO, &in);
        std::printf("%c %d", c, in.st_ino == console.st_ino ? 1 : 0);
    });
    ::unlink("/dev/console");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "k 1");

    r = test::run_in_child([] { std::printf("%d", console_getchar()); });
    EXPECT_EQ(r.out, "-1");   // no console: nothing to read
}

}  // namespace
}  // namespace dvr
