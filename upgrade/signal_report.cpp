// A flashing run that a signal ended would leave erased partitions behind and the board to be
// switched off: the signals a session or a script sends are only reported.
#include "upgrade/signal_report.hpp"

#include "status/signal_line.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace dvr::up {
namespace {

constexpr int reported[] = {SIGHUP, SIGPIPE, SIGINT, SIGTERM, SIGTSTP};

struct sigaction report_action();

void report_signal(int signo)
{
    const int saved_errno = errno;
    // Standard error of a dropped session is a broken pipe: the report raises another SIGPIPE,
    // held back while this handler runs. It is dropped here (setting the ignore disposition
    // discards a pending signal), or every report would bring the next one, for ever.
    if (status::write_signal_line(STDERR_FILENO, signo) < 0 && errno == EPIPE) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction again = report_action();
        sigaction(SIGPIPE, &ignore, nullptr);
        sigaction(SIGPIPE, &again, nullptr);
    }
    errno = saved_errno;
}

struct sigaction report_action()
{
    struct sigaction action {};
    action.sa_handler = report_signal;
    sigemptyset(&action.sa_mask);
    for (int signo : reported)
        sigaddset(&action.sa_mask, signo);
    // A write to the console or a wait that a signal interrupts goes on as if none had come.
    action.sa_flags = SA_RESTART;
    return action;
}

}  // namespace

void report_signals()
{
    const struct sigaction action = report_action();
    for (int signo : reported)
        sigaction(signo, &action, nullptr);
}

}  // namespace dvr::up
