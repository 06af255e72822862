/*
 * Reports the video standard from board input 0, printing it: nonzero means PAL, zero NTSC.
 */
#include "system/gpio.h"
#include "system/shared_segment.h"

#include <cstdio>

extern "C" int video_standard_detect(void)
{
    int pal = gpio_board_input(0);
    std::printf("\n** [%s] DETECT **\n\n", pal ? "PAL" : "NTSC");
    return pal;
}
