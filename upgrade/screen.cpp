#include "upgrade/upgrade.h"

// Placeholders until the framebuffer screen is built: the run goes on without a screen,
// as it does on a board whose framebuffer cannot be set up.
extern "C" int up_fb_init(up_global_t* g)
{
    g->fb_fd = -1;
    return -1;
}

extern "C" void up_fb_refresh(up_global_t* g, int x, int y, int width, int height)
{
    (void)g, (void)x, (void)y, (void)width, (void)height;
}

extern "C" void up_draw_text(int x, int y, const char* text)
{
    (void)x, (void)y, (void)text;
}

extern "C" void up_show_logo(int usb_mode)
{
    (void)usb_mode;
}
