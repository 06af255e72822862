// The newer build's answer to the signals of a dropped session or a shutdown script.
#pragma once

namespace dvr::up {

// From here on SIGHUP, SIGPIPE, SIGINT, SIGTERM and SIGTSTP neither end nor stop the
// program: each is reported on standard error ("signal_trap signal=N") and the run goes on.
// Interrupted system calls are restarted.
void report_signals();

}  // namespace dvr::up
