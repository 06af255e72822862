// fbpng: saves what an emulated framebuffer layer shows as a PNG picture.
//
//     fbpng /dev/fb0 screen.png
#include "tools/screen/screen_png.hpp"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: fbpng DEVICE PICTURE.png   (DEVICE: an emulated framebuffer's "
                     "description, e.g. /dev/fb0)\n";
        return 2;
    }
    std::string error;
    if (!dvr::screen::save_png(argv[1], argv[2], error)) {
        std::cerr << "fbpng: " << error << "\n";
        return 1;
    }
    return 0;
}
