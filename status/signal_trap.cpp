#include "status/signal_trap.h"

// Placeholders until the signal trap is built: the dispositions stay the defaults.
extern "C" void install_signal_traps(void) {}

extern "C" void signal_trap(int signo)
{
    (void)signo;
}
