// The upgrade programs' signal dispositions, each in a child process of its own.
#include "status/signal_trap.h"
#include "status/signal_line.hpp"
#if DVR_BOARD_NEWER
#include "upgrade/signal_report.hpp"
#endif

#include "tests/support/output.hpp"
#include "tests/world/wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace dvr {
namespace {

// Signals come in bursts (a shutdown script's interrupt and terminate) while the output may be
// backed up: a line whose write another signal interrupts is still written whole.
TEST(SignalLine, AWriteInterruptedByAnotherSignalIsMadeAgain)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Fill the pipe, so that the line's write waits for a reader.
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
    std::size_t filled = 0;
    const std::string block(4096, 'x');
    for (ssize_t n; (n = ::write(pipe_fds[1], block.data(), block.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction other {};
        other.sa_handler = [](int) {};
        sigemptyset(&other.sa_mask);
        other.sa_flags = 0;   // no restart: the interrupted write returns
        sigaction(SIGUSR1, &other, nullptr);
        ::_exit(status::write_signal_line(pipe_fds[1], SIGINT) == 21 ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // Once the child sleeps in its write, the other signal interrupts it.
    ASSERT_TRUE(world::wait_until([child] { return world::process_state(child) == 'S'; }));
    ASSERT_EQ(::kill(child, SIGUSR1), 0);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(got.substr(filled), "signal_trap signal=2\n");
}

#if DVR_BOARD_NEWER
// The newer upgrade program's answer to the signals of a dropped session or a script: a line
// each on standard error, and the program goes on.
TEST(SignalReport, EachSignalIsReportedAndTheProgramGoesOn)
{
    test::ChildResult r = test::run_in_child([] {
        up::report_signals();
        for (int signo : {SIGHUP, SIGPIPE, SIGINT, SIGTERM, SIGTSTP})
            raise(signo);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "signal_trap signal=1\nsignal_trap signal=13\nsignal_trap signal=2\n"
                     "signal_trap signal=15\nsignal_trap signal=20\n");
}

// A dropped session leaves standard error a pipe without a reader: the report of a broken
// pipe breaks the pipe again. That second SIGPIPE is dropped, not reported in turn for ever.
TEST(SignalReport, ABrokenStandardErrorDoesNotFeedItself)
{
    test::ChildResult r = test::run_in_child([] {
        ::alarm(10);   // a handler that fed itself would never let the child go on
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            ::_exit(3);
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        up::report_signals();
        raise(SIGPIPE);
        raise(SIGTERM);
        // Both were answered: no SIGPIPE is left pending, and the program goes on.
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE))
            ::_exit(4);
        ssize_t written = ::write(STDOUT_FILENO, "went on\n", 8);
        (void)written;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "went on\n");
}
#endif

#if DVR_BOARD_OLDER
TEST(SignalTrap, InterruptAndTerminatePrintALineAndTheRestIsIgnored)
{
    test::ChildResult r = test::run_in_child([] {
        prctl(PR_SET_DUMPABLE, 0);   // an ignored SIGQUIT that was not would leave no core
        install_signal_traps();
        for (int signo : {SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGPIPE, SIGALRM, SIGCHLD, SIGINT,
                          SIGTERM, SIGCONT})
            raise(signo);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "signal_trap signal=2\nsignal_trap signal=15\n");
}

// Returning from a memory fault would fault again for ever: the program ends with it.
TEST(SignalTrap, AMemoryFaultEndsTheProgramAfterItsLine)
{
    for (int signo : {SIGSEGV, SIGBUS}) {
        SCOPED_TRACE(signo);
        test::ChildResult r = test::run_in_child([signo] {
            prctl(PR_SET_DUMPABLE, 0);   // no core file of the test's own fault
            install_signal_traps();
            raise(signo);
        });
        EXPECT_EQ(r.status, 128 + signo);
        EXPECT_EQ(r.out, "signal_trap signal=" + std::to_string(signo) + "\n");
    }
}
#endif

}  // namespace
}  // namespace dvr
