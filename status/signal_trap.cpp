#include "status/signal_trap.h"

#include "status/signal_line.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

extern "C" void install_signal_traps(void)
{
    // SIGSTOP is in the list although the kernel refuses to ignore it.
    for (int signo : {SIGHUP, SIGUSR1, SIGUSR2, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGQUIT,
                      SIGPIPE})
        signal(signo, SIG_IGN);

    struct sigaction trap {};
    trap.sa_handler = signal_trap;
    sigemptyset(&trap.sa_mask);
    trap.sa_flags = 0;
    for (int signo : {SIGINT, SIGTERM, SIGSEGV, SIGBUS})
        sigaction(signo, &trap, nullptr);

    signal(SIGALRM, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
}

// Runs at any point of the program, so it only uses calls that are safe there: the line is
// put together by hand and written with write(2), not through the buffered stdout.
extern "C" void signal_trap(int signo)
{
    const int saved_errno = errno;
    (void)dvr::status::write_signal_line(STDOUT_FILENO, signo);

    // Returning from a memory fault would run the faulting instruction again, for ever:
    // after its line the fault ends the program as it would have without the trap.
    if (signo == SIGSEGV || signo == SIGBUS) {
        signal(signo, SIG_DFL);
        raise(signo);
    }
    errno = saved_errno;
}
