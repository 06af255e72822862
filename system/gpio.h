/* Board control through the GPIO driver /dev/higpio: pins, the watchdog, the buzzer. */
#ifndef DVR_SYSTEM_GPIO_H
#define DVR_SYSTEM_GPIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens /dev/higpio read-write when it is not open yet. */
void gpio_open(void);

/* Watchdog commands (2 to 5) and board outputs (7 to 13, 127 the buzzer). */
void gpio_ctrl(int command, int value);

#ifdef __cplusplus
}
#endif

#endif
