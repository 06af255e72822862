// The older upgrade program's signal trap, in a child process of its own.
#include "status/signal_trap.h"

#include "tests/support/output.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <string>

namespace dvr {
namespace {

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
