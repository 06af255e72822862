#include "system/gpio.h"

// Placeholders until board control is built: no pin is driven and the watchdog is not
// armed.
extern "C" void gpio_open(void) {}

extern "C" void gpio_ctrl(int command, int value)
{
    (void)command, (void)value;
}
