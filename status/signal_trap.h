/* The older upgrade program's signal dispositions: no signal ends a flashing run. */
#ifndef DVR_STATUS_SIGNAL_TRAP_H
#define DVR_STATUS_SIGNAL_TRAP_H

#include "board_build.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#if DVR_BOARD_OLDER
void install_signal_traps(void);
void signal_trap(int signo);
#endif

#ifdef __cplusplus
}
#endif

#endif
