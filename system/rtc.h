/* The recorder's battery-backed clock, which holds UTC. Each board has one of three: an I2C
 * clock chip (hardware OEM tag "MOLVE"), the SoC's clock /dev/hi_rtc (RTC model "HIRTC"), or
 * the platform's RTC /dev/rtc0 (every other board, and a process without a board
 * description).
 *
 * A clock that cannot be opened, or that keeps giving an impossible time, is a fatal board
 * fault: the fault goes into the system log (type 12), the board is made to reboot, and the
 * calling process never continues (it blocks until the reset or a signal ends it). */
#ifndef DVR_SYSTEM_RTC_H
#define DVR_SYSTEM_RTC_H

#include "system/abi.h"

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The clock's time (UTC). A reading that fails or is not a time (a field outside its range:
 * month 0, a 32nd or a 30th of February, hour 24 ...), or a time that is not after
 * 1970 once the configured zone's offset is added, is tried four times 5 ms apart before the
 * fatal path; the I2C chip re-reads a time at second 0 or 59 until two readings agree, as
 * /dev/rtc0 does. Does not return when the device cannot be opened three times 1 s apart. */
time_t rtc_read(void);

/* Sets the clock to t: 1, or -1 when the device cannot be opened, the set call fails, an I2C
 * register write fails, or (I2C chip) t is outside the years 2000 to 2099. */
int rtc_write(time_t t);

/* Boot-time set-up: removes /etc/localtime, prepares the board's clock device, reads the
 * clock and sets the system time from it: 0, or -1 with errno. */
int time_init(void);

/* Prints "Time error watchdog reboot" and arms the hardware watchdog, which resets the board
 * after its period; returns to the caller. */
void time_error_reboot(void);

#ifdef __cplusplus
}
#endif

#endif
