// Starting programs without a shell: what the program receives is what the caller passed,
// what it prints and how it ends come back, a program that cannot be started is told apart
// from one that failed, and a deadline holds.
#include "platform/process.hpp"

#include "tests/support/output.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dvr {
namespace {

using namespace std::chrono_literals;
using platform::Command;
using platform::Exit;
using platform::Result;
using platform::Stream;

std::set<std::string> fds_of(pid_t pid)
{
    std::set<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return {"<cannot list " + dir + ">"};
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            names.insert(e->d_name);
    }
    ::closedir(d);
    return names;
}

// Reaped: no longer a child of ours.
bool reaped(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Run, ArgumentsReachTheProgramAsTheyAreWithoutAShell)
{
    world::clear_recorded_commands();
    const char* touch[] = {"touch", "/tmp/a b; touch c", nullptr};
    const Result<Exit> touched = platform::run({.argv = touch});
    ASSERT_TRUE(touched) << touched.error().message();
    EXPECT_TRUE(touched->exited(0));
    EXPECT_EQ(::access("/tmp/a b; touch c", F_OK), 0);
    EXPECT_NE(::access("/c", F_OK), 0);   // what a shell would have made of it, in /

    // argv[0] is only what the program sees when `program` names the file.
    const char* named[] = {"a name of its own", "-c", "echo \"$0\" \"$1\"", "$(id) `id`", nullptr};
    const Result<Exit> shell = platform::run({.argv = named, .program = "/bin/sh", .output = Stream::capture});
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->output, "$(id) `id` \n");
    // Only the shell that was asked for by name ran.
    EXPECT_EQ(world::recorded_commands(), std::vector<std::string> {"echo \"$0\" \"$1\""});
}

TEST(Run, OutputAndHowTheProgramEnded)
{
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        Stream output, errors;
        std::size_t limit;
        std::string captured;
        int exit_code;   // -1: killed by SIGTERM
    };
    const Case cases[] = {
        {"output", {"printf", "%s|%s", "a b", "", nullptr}, Stream::capture, Stream::inherit, SIZE_MAX, "a b|", 0},
        {"output and errors in order", {"sh", "-c", "echo out; echo err >&2; echo out2; exit 3", nullptr},
         Stream::capture, Stream::capture, SIZE_MAX, "out\nerr\nout2\n", 3},
        {"errors alone", {"sh", "-c", "echo out; echo err >&2", nullptr}, Stream::null, Stream::capture, SIZE_MAX,
         "err\n", 0},
        {"exit 127 is the program's own", {"sh", "-c", "exit 127", nullptr}, Stream::capture, Stream::inherit,
         SIZE_MAX, "", 127},
        {"killed by a signal", {"sh", "-c", "kill -TERM $$", nullptr}, Stream::capture, Stream::inherit, SIZE_MAX,
         "", -1},
        // More than a pipe holds, all of it.
        {"a mebibyte", {"head", "-c", "1048576", "/dev/zero", nullptr}, Stream::capture, Stream::inherit, SIZE_MAX,
         std::string(1 << 20, '\0'), 0},
        // The rest is read and dropped: the program ends as it would, not on a broken pipe.
        {"limited", {"head", "-c", "1048576", "/dev/zero", nullptr}, Stream::capture, Stream::inherit, 10,
         std::string(10, '\0'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<Exit> done =
            platform::run({.argv = c.argv.data(), .output = c.output, .errors = c.errors, .output_limit = c.limit});
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(done->output, c.captured);
        EXPECT_FALSE(done->timed_out);
        if (c.exit_code >= 0) {
            EXPECT_TRUE(done->exited(c.exit_code)) << done->status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(done->status) && WTERMSIG(done->status) == SIGTERM) << done->status;
        }
    }
}

TEST(Run, OutputIntoADescriptorAndInADirectory)
{
    const int log = ::open("/tmp/log", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    world::make_dirs("/tmp/work");
    const char* argv[] = {"sh", "-c", "pwd; echo err >&2", nullptr};
    const Result<Exit> done = platform::run(
        {.argv = argv, .output = Stream::descriptor, .errors = Stream::descriptor, .descriptor = log,
         .directory = "/tmp/work"});
    ::close(log);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->exited(0));
    EXPECT_EQ(world::read_file("/tmp/log"), "/tmp/work\nerr\n");
}

TEST(Run, AProgramThatCannotBeStartedIsToldApartFromOneThatFailed)
{
    world::write_file("/tmp/plain", "echo a text file\n", 0644);
    world::write_file("/tmp/no-interpreter-line", "echo a script without #!\n", 0755);
    world::make_dirs("/tmp/first");
    world::make_dirs("/tmp/second");
    world::write_file("/tmp/first/tool", "#!/bin/sh\necho first\n", 0644);   // may not be run
    world::write_file("/tmp/second/tool", "#!/bin/sh\necho second\n", 0755);
    struct Case {
        const char* what;
        const char* program;
        const char* directory;
        const char* call;
        int error;
    };
    const Case cases[] = {
        {"no such file", "/nonexistent/tool", nullptr, "execve", ENOENT},
        {"not in PATH", "no-such-tool-anywhere", nullptr, "execve", ENOENT},
        {"a directory", "/tmp", nullptr, "execve", EACCES},
        {"not executable", "/tmp/plain", nullptr, "execve", EACCES},
        // Never handed to a shell.
        {"no #! line", "/tmp/no-interpreter-line", nullptr, "execve", ENOEXEC},
        {"no such directory", "true", "/nonexistent", "chdir", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* argv[] = {c.program, nullptr};
        const Result<Exit> done = platform::run({.argv = argv, .directory = c.directory});
        ASSERT_FALSE(done) << done->status;
        EXPECT_STREQ(done.error().call, c.call);
        EXPECT_EQ(done.error().error, c.error);
        errno = 0;
        EXPECT_EQ(platform::status_or_errno(done), -1);
        EXPECT_EQ(errno, c.error);
    }
    const char* empty[] = {nullptr};
    const Result<Exit> none = platform::run({.argv = empty});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().error, EINVAL);

    // As execvp: a file that may not be run is passed over for a later one in PATH.
    const char* tool[] = {"tool", nullptr};
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", ("/tmp/first:/tmp/second:" + path).c_str(), 1);
    const Result<Exit> found = platform::run({.argv = tool, .output = Stream::capture});
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->output, "second\n");
}

TEST(Run, StandardInputIsFedOrEmpty)
{
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        std::optional<std::string_view> input;
        std::string captured;
    };
    const Case cases[] = {
        // Fed while the output is read: neither side waits on a full pipe.
        {"more than a pipe holds, both ways", {"cat", nullptr}, big, big},
        {"an answer script", {"sh", "-c", "while read a; do echo \"<$a>\"; done", nullptr}, "n\np\n\n+100M\nw\n",
         "<n>\n<p>\n<>\n<+100M>\n<w>\n"},
        {"empty", {"cat", nullptr}, "", ""},
        // Not the caller's own (the recorder's console).
        {"none: /dev/null", {"readlink", "/proc/self/fd/0", nullptr}, std::nullopt, "/dev/null\n"},
        // Writing to a program that stops reading does not end the caller with SIGPIPE.
        {"not read", {"true", nullptr}, big, ""},
        {"read in part", {"head", "-c", "3", nullptr}, big, big.substr(0, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<Exit> done = platform::run({.argv = c.argv.data(), .input = c.input, .output = Stream::capture});
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_TRUE(done->exited(0)) << done->status;
        EXPECT_TRUE(done->output == c.captured) << done->output.size() << " bytes";
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Run, TheDeadlineKillsAndReapsTheProgram)
{
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        Stream output;
        std::string captured;
    };
    const Case cases[] = {
        {"quiet", {"sleep", "30", nullptr}, Stream::inherit, ""},
        {"what it printed first", {"sh", "-c", "echo partial; exec sleep 30", nullptr}, Stream::capture, "partial\n"},
        {"its output closed", {"sh", "-c", "exec >&-; exec sleep 30", nullptr}, Stream::capture, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto begun = std::chrono::steady_clock::now();
        // Its time is up before it is looked at again: once it sleeps, what it printed first
        // is in the pipe, unread, however long the machine took to get it there.
        Result<platform::Child> child = platform::start({.argv = c.argv.data(), .output = c.output, .timeout = 0ms});
        ASSERT_TRUE(child);
        const pid_t pid = child->pid();
        ASSERT_TRUE(world::wait_exec(pid, "sleep"));
        const Result<Exit> done = child->finish();
        ASSERT_TRUE(done);
        // Well before the program would have ended by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
        EXPECT_TRUE(done->timed_out);
        EXPECT_TRUE(WIFSIGNALED(done->status) && WTERMSIG(done->status) == SIGKILL) << done->status;
        EXPECT_FALSE(done->exited(0));
        EXPECT_EQ(done->output, c.captured);
        EXPECT_TRUE(reaped(pid));
    }
    // One that ends in time is not touched, also after it closed its output.
    const char* in_time[] = {"sh", "-c", "echo ok; exec >&-; sleep 0.2; exit 4", nullptr};
    const Result<Exit> done = platform::run({.argv = in_time, .output = Stream::capture, .timeout = 60s});
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->timed_out);
    EXPECT_TRUE(done->exited(4));
    EXPECT_EQ(done->output, "ok\n");
}

TEST(Run, OnlyTheStandardStreamsReachTheProgram)
{
    // Descriptors the caller left open to children, and the library's own pipes.
    const int inherited = ::open("/tmp/inherited", O_RDWR | O_CREAT, 0644);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_GE(inherited, 0);
    // Linked statically: no loader holds a file open while it starts.
    const char* argv[] = {"busybox", "sleep", "30", nullptr};
    for (Stream output : {Stream::inherit, Stream::capture}) {
        Result<platform::Child> child = platform::start({.argv = argv, .input = "x", .output = output});
        ASSERT_TRUE(child);
        EXPECT_EQ(fds_of(child->pid()), (std::set<std::string> {"0", "1", "2"}));
    }
    ::close(inherited);
    ::close(ends[0]);
    ::close(ends[1]);
}

// The child closes what it inherited after it was made, not from a list taken before: a
// descriptor that another thread opens meanwhile (without close-on-exec, as code that knows
// nothing of ours does) never reaches the program.
TEST(Run, ADescriptorAnotherThreadOpensMeanwhileDoesNotReachTheProgram)
{
    std::atomic<bool> stop {false};
    std::thread opener([&] {
        std::vector<int> held;
        while (!stop) {
            held.push_back(::open("/dev/null", O_RDONLY));
            if (held.size() > 32) {
                ::close(held.front());
                held.erase(held.begin());
            }
        }
        for (int fd : held)
            ::close(fd);
    });
    // Linked statically: its only descriptor of its own is the directory it lists.
    const char* argv[] = {"busybox", "ls", "-1", "/proc/self/fd", nullptr};
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const Result<Exit> done = platform::run({.argv = argv, .output = Stream::capture});
        ASSERT_TRUE(done) << done.error().message();
        seen.insert(done->output);
    }
    stop = true;
    opener.join();
    EXPECT_EQ(seen, (std::set<std::string> {"0\n1\n2\n3\n"}));
}

// The fixed command texts run through the same start: "/bin/sh -c TEXT", and nothing but the
// standard streams reaches the shell or what it runs.
TEST(Shell, CommandsGetOnlyTheStandardStreams)
{
    world::clear_recorded_commands();
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    const char* list = "exec busybox ls -1 /proc/self/fd";

    EXPECT_EQ(platform::run_shell((std::string(list) + " >/tmp/fds").c_str()), 0);
    EXPECT_EQ(world::read_file("/tmp/fds"), "0\n1\n2\n3\n");
    EXPECT_EQ(platform::run_shell("exit 3"), 3 << 8);

    std::FILE* pipe = platform::open_pipe(list);
    ASSERT_NE(pipe, nullptr);
    char output[64] = {};
    EXPECT_EQ(std::fread(output, 1, sizeof output - 1, pipe), 8u);
    EXPECT_STREQ(output, "0\n1\n2\n3\n");
    EXPECT_EQ(platform::close_pipe(pipe), 0);
    ::close(inherited);

    EXPECT_EQ(world::recorded_commands(), (std::vector<std::string> {std::string(list) + " >/tmp/fds", "exit 3", list}));
    // A shell that cannot be run reads as system(3) tells it.
    ASSERT_EQ(::rename("/usr/bin/sh", "/usr/bin/sh.away"), 0);
    EXPECT_EQ(platform::run_shell("true"), 127 << 8);
    EXPECT_EQ(platform::open_pipe("true"), nullptr);
    ASSERT_EQ(::rename("/usr/bin/sh.away", "/usr/bin/sh"), 0);
}

// A daemon may run with its standard streams closed: the pipes then get their numbers.
TEST(Run, ACallerWithoutStandardStreamsStillConnectsTheProgramsOwn)
{
    const test::ChildResult r = test::run_child([] {
        const int saved = ::dup(STDERR_FILENO);
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        const char* argv[] = {"sh", "-c", "cat; echo err >&2", nullptr};
        const Result<Exit> done =
            platform::run({.argv = argv, .input = "in\n", .output = Stream::capture, .errors = Stream::capture});
        const std::string text = done ? done->output : done.error().message();
        (void)!::write(saved, text.data(), text.size());
        return done && done->exited(0) ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "in\nerr\n");
}

TEST(Start, AHeldChildRunsOnlyWhenReleased)
{
    const char* touch[] = {"touch", "/tmp/ran", nullptr};
    {
        Result<platform::Child> child = platform::start({.argv = touch, .held = true});
        ASSERT_TRUE(child);
        EXPECT_NE(::access("/tmp/ran", F_OK), 0);
        ASSERT_TRUE(child->release());
        const Result<Exit> done = child->finish();
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->exited(0));
        EXPECT_EQ(::access("/tmp/ran", F_OK), 0);
    }
    ::unlink("/tmp/ran");
    pid_t pid = -1;
    {
        Result<platform::Child> child = platform::start({.argv = touch, .held = true});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_NE(::access("/tmp/ran", F_OK), 0) << "ran without a release";

    // The child exists; its program does not.
    const char* missing[] = {"/nonexistent/tool", nullptr};
    Result<platform::Child> child = platform::start({.argv = missing, .held = true});
    ASSERT_TRUE(child);
    pid = child->pid();
    const Result<void> released = child->release();
    ASSERT_FALSE(released);
    EXPECT_STREQ(released.error().call, "execve");
    EXPECT_EQ(released.error().error, ENOENT);
    EXPECT_TRUE(reaped(pid));
}

TEST(Start, AChildLeftBehindIsKilledAndReapedAndOneHandedOnIsNot)
{
    const char* argv[] = {"sleep", "30", nullptr};
    pid_t pid = -1;
    {
        Result<platform::Child> child = platform::start({.argv = argv});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_TRUE(reaped(pid));

    Result<platform::Child> child = platform::start({.argv = argv});
    ASSERT_TRUE(child);
    pid = child->hand_on();
    EXPECT_EQ(child->pid(), -1);
    EXPECT_EQ(::kill(pid, 0), 0) << "still running";
    ::kill(pid, SIGKILL);
    const int status = platform::wait_for(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace dvr
