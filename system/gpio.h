/* Board control through the GPIO driver /dev/higpio: pins, the watchdog, the buzzer, the
 * board's jumpers and front-panel keys.
 *
 * The device is opened on first use and kept for the life of the process. Board outputs
 * and inputs choose their pins from the board description (machine_info_pointer) and the
 * configuration record (system_global_pointer); the watchdog commands read neither. No
 * operation reports a failure to its caller: failed driver calls print their error line. */
#ifndef DVR_SYSTEM_GPIO_H
#define DVR_SYSTEM_GPIO_H

#include "board_build.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens /dev/higpio read-write when it is not open yet. */
void gpio_open(void);
/* Closes it; the next operation opens it again. */
void gpio_close(void);

/* Makes the pin an input and returns its inverted level: 1 when the pin reads 0. */
int gpio_read_bit(int group, int bit);
/* Direction from the value itself (1 output, 0 input), then the value as its level. */
void gpio_write_bit(int group, int bit, int value);
#if DVR_BOARD_NEWER
/* Drives the value's lowest bit and prints the level read back. */
void gpio_rts(int group, int bit, int value);
#endif
/* Drives the CPU's fixed pin high. */
void gpio_cpu_pin_set(void);

/* Watchdog commands: 2 loads the value and starts the watchdog, 3 writes its control
 * register, 4 its clear register, 5 its counter. The reboot is 2, then 5, both with
 * 4500004. Board outputs: 7 to 13 by number, 127 the buzzer. Other commands do nothing. */
void gpio_ctrl(int command, int value);
/* Logical outputs: 0, 1, 20, 21 and 13 (commands 8, 9, 10, 12 and 13), with each board's
 * polarity. */
void gpio_logical_output(int code, int value);
/* Board inputs by the low 8 bits of the code: 0 video-standard jumper, 1 second jumper,
 * 6 a pin (bits 8 to 15 give its bit) or the shift register, 11 the number of the first
 * pressed front-panel key (0: none). -1 for any other code. */
int gpio_board_input(int code);

/* The buzzer, with a count of switch-on calls not yet matched; every switch-off call
 * switches it off, whatever the count. */
void gpio_buzzer_on(void);
/* Returns the count. */
int gpio_buzzer_off(void);
#if DVR_BOARD_OLDER
int gpio_buzzer_count(void);
#endif
/* Sounds the buzzer for the given seconds from a thread of its own, and returns at once. */
void gpio_beep(int seconds);
/* The beep thread's body: buzzer on, sleep the beep duration, buzzer off; returns the
 * count. */
int gpio_beep_thread(void);

#ifdef __cplusplus
}
#endif

#endif
