// The progress screen, seen on the emulated framebuffer layers: which layer a board uses,
// how it is set up, what the texts and the splash picture look like, and that a board
// without a working screen draws nothing.
#include "upgrade/upgrade.h"

#include "platform/emul/framebuffer.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::uint16_t black = 0x8000;
constexpr std::uint16_t white = 0xFFFF;
constexpr std::uint16_t red = 0xFC00;
constexpr std::size_t picture_bytes = 1920 * 1080 * 2;

struct Layers {
    bool fb0 = true;
    bool fb1 = true;
    bool fb1_compression = true;   // the HI3531's layer compresses
    bool fb2 = true;
};

// The framebuffer layers of a board, dark, and no resolution marker.
void lay_out(const Layers& layers = {})
{
    world::make_dirs("/var/lib/screen");
    auto layer = [](const char* name, bool present, const std::string& settings) {
        const std::string state = std::string("/var/lib/screen/") + name;
        const std::string device = std::string("/dev/") + name;
        ::unlink((state + ".pixels").c_str());
        ::unlink((state + ".state").c_str());
        ::unlink(device.c_str());
        if (present)
            world::write_file(device, "device = fb\n" + settings + "pixels = " + state +
                                          ".pixels\nstate = " + state + ".state\n");
    };
    layer("fb0", layers.fb0, "memory = 8M\n");
    layer("fb1", layers.fb1, layers.fb1_compression ? "compression = yes\n" : "");
    layer("fb2", layers.fb2, "xres = 64\nyres = 64\n");
    ::unlink("/tmp/resolution-1024_768");
}

emul::Screen screen(const char* device)
{
    std::string error;
    std::optional<emul::Screen> s = emul::read_screen(device, error);
    if (!s) {
        ADD_FAILURE() << error;
        return {};
    }
    return *s;
}

// Runs `body` in a process of its own on a board with this processor, as fwkeeper does
// after its start: the child's status is 0 when the screen was set up, else 1.
test::ChildResult on_board(const std::string& cpu, const std::function<void()>& body)
{
    return test::run_in_child([&] {
        static machine_info board;
        machine_info_pointer = &board;
        rec::set(mi::view(board), mi::cpu, cpu);
        std::memset(&up_global, 0, sizeof up_global);
        int ready = up_fb_init(&up_global);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(ready == 1 ? 0 : 1);
    });
}

void draw(int x, int y, const char* text, std::uint16_t colour = white)
{
    up_global.text_colour = colour;
    up_draw_text(x, y, text);
}

void show_all()
{
    up_fb_refresh(&up_global, 0, 0, 1920, 1080);
}

// The 12 x 18 cell at (x, y) as a picture: "#" text colour, "." black, "?" anything else.
std::vector<std::string> cell(const emul::Screen& s, std::uint32_t x, std::uint32_t y,
                              std::uint16_t colour)
{
    std::vector<std::string> rows;
    for (std::uint32_t r = 0; r < 18; ++r) {
        std::string row;
        for (std::uint32_t c = 0; c < 12; ++c) {
            std::uint16_t p = s.at(x + c, y + r);
            row += p == colour ? '#' : p == black ? '.' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

const std::vector<std::string> empty_cell(18, "............");

bool untouched(const emul::Screen& s)
{
    for (std::uint16_t p : s.pixels)
        if (p != 0)
            return false;
    return !s.shown;
}

TEST(ProgressScreen, TheProcessorChoosesTheFramebuffer)
{
    struct Case {
        std::string cpu;
        const char* device;   // nullptr: no screen
    };
    const Case cases[] = {
        {"HI3531", "/dev/fb1"},
        {"HI3521", "/dev/fb0"},
        {"HI3520A", "/dev/fb0"},
        {"HI3520D", "/dev/fb0"},
#if DVR_BOARD_NEWER
        {"HI3521A", "/dev/fb0"},
#else
        {"HI3521A", nullptr},   // not known to the older boards
#endif
        {"", nullptr},
        {"hi3521", nullptr},
        {"HI3521 ", nullptr},
        {"HI3535", nullptr},
        {"HI3521AHI3521AHI", nullptr},   // fills the field, no terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cpu <" + c.cpu + ">");
        lay_out();
        test::ChildResult r = on_board(c.cpu, [] {
            draw(155, 360, "Erase KERNEL Image...");
            show_all();
        });
        EXPECT_EQ(r.out.rfind("CPU Model = <" + c.cpu + ">\n", 0), 0u) << r.out;
        for (const char* device : {"/dev/fb0", "/dev/fb1"}) {
            emul::Screen s = screen(device);
            if (c.device && std::string(c.device) == device) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(s.shown);
                EXPECT_EQ(s.buffer_mode, 1u);
                EXPECT_EQ(s.compression, false);  // HI3531: switched off
                EXPECT_EQ(s.at(155, 360), black);
            } else {
                EXPECT_TRUE(untouched(s)) << device;
            }
        }
        EXPECT_EQ(screen("/dev/fb2").shown, c.device != nullptr);
        if (!c.device) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "open framebuffer - No such device\n");
            EXPECT_EQ(r.out, "CPU Model = <" + c.cpu + ">\n");
        }
    }
}

TEST(ProgressScreen, TheResolutionMarkerSetsTheVisibleSizeAndIsRemoved)
{
    for (bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "with the marker" : "without the marker");
        lay_out();
        if (marker)
            world::write_file("/tmp/resolution-1024_768", "");
        test::ChildResult r = on_board("HI3521", [] {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("CPU Model = <HI3521>\nresolution = ") +
                             (marker ? "1024*768" : "1920*1080") + "\n");
        EXPECT_NE(::access("/tmp/resolution-1024_768", F_OK), 0);
        emul::Screen s = screen("/dev/fb0");
        EXPECT_EQ(s.xres, marker ? 1024u : 1920u);
        EXPECT_EQ(s.yres, marker ? 768u : 1080u);
        // The canvas stays full size.
        EXPECT_EQ(s.xres_virtual, 1920u);
        EXPECT_EQ(s.yres_virtual, 1080u);
        EXPECT_EQ(s.bits_per_pixel, 16u);
    }
}

// Whatever fails, the run goes on: drawing, the splash and the refresh then do nothing.
TEST(ProgressScreen, ASetUpFailureLeavesTheScreenAlone)
{
    struct Case {
        const char* what;
        std::string cpu;
        Layers layers;
        const char* device;          // the layer the board uses
        std::string media_memory;    // board setting; empty: as it is
        const char* line;            // the last line on standard output
        bool ready;
    };
    Layers no_compression;
    no_compression.fb1_compression = false;
    Layers no_cursor;
    no_cursor.fb2 = false;
    const Case cases[] = {
        {"the layer does not compress", "HI3531", no_compression, "/dev/fb1", "",
         "FBIOPUT_COMPRESSION_HIFB failed!\n", false},
        {"no media memory for the canvas", "HI3520D", {}, "/dev/fb0", "1M",
         "allocate memory (maxW*maxH*2 bytes) failed\n", false},
        {"no cursor layer", "HI3520D", no_cursor, "/dev/fb0", "",
         "FBIOPUT_SHOW_HIFB failed!\n", true},
    };
    const std::string settings = world::read_file("/dev/emulation");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out(c.layers);
        world::write_file("/dev/emulation",
                          settings + (c.media_memory.empty() ? "" : "media_memory = " +
                                                                        c.media_memory + "\n"));
        test::ChildResult r = on_board(c.cpu, [] {
            up_show_logo(0);
            draw(155, 360, "Write APPS Image...");
            show_all();
        });
        world::write_file("/dev/emulation", settings);
        EXPECT_EQ(r.status, c.ready ? 0 : 1);
        EXPECT_EQ(r.err, "");
        ASSERT_GE(r.out.size(), std::strlen(c.line));
        EXPECT_EQ(r.out.substr(r.out.size() - std::strlen(c.line)), c.line) << r.out;
        emul::Screen s = screen(c.device);
        if (c.ready) {
            EXPECT_EQ(s.at(155, 360), black);
        } else {
            for (std::uint16_t p : s.pixels)
                ASSERT_EQ(p, 0u);
        }
    }
}

TEST(ProgressScreen, ADeviceThatIsNoFramebufferGivesNoScreen)
{
    lay_out();
    // A plain file answers every framebuffer call with ENOTTY, as the kernel does.
    const std::string before(4096, 'x');
    world::write_file("/dev/fb0", before);
    test::ChildResult r = on_board("HI3520D", [] {
        up_show_logo(1);
        draw(0, 0, "Write APPS Image...");
        up_fb_refresh(&up_global, 0, 0, 1920, 1080);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "CPU Model = <HI3520D>\nresolution = 1920*1080\nPUT_LAYER_INFO failed!\n");
    EXPECT_EQ(world::read_file("/dev/fb0"), before);

    // And without the device there is nothing to open.
    ::unlink("/dev/fb0");
    r = on_board("HI3520D", [] { draw(0, 0, "x"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "open framebuffer - No such file or directory\n");
}

TEST(ProgressScreen, TextIsDrawnCellByCellFromTheFont)
{
    lay_out();
    test::ChildResult r = on_board("HI3520D", [] {
        draw(155, 360, "T1");
        draw(155, 422, "`'", red);
        // Byte values without a glyph of their own, and one past the font.
        draw(600, 500, "\x05 \\\x10\x81");
        draw(1908, 1062, "T1");  // the last row of the canvas, and past its right edge
        show_all();
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    emul::Screen s = screen("/dev/fb0");

    const std::vector<std::string> T = {
        "............", "............", "............", "..########..", "..########..",
        ".....##.....", ".....##.....", ".....##.....", ".....##.....", ".....##.....",
        ".....##.....", ".....##.....", ".....##.....", ".....##.....", ".....##.....",
        "............", "............", "............"};
    const std::vector<std::string> one = {
        "............", "............", "............", ".....##.....", "....###.....",
        "...####.....", "...####.....", ".....##.....", ".....##.....", ".....##.....",
        ".....##.....", ".....##.....", ".....##.....", "...######...", "...######...",
        "............", "............", "............"};
    EXPECT_EQ(cell(s, 155, 360, white), T);
    EXPECT_EQ(cell(s, 167, 360, white), one);
    // Outside the cells nothing was drawn.
    EXPECT_EQ(s.at(154, 360), 0u);
    EXPECT_EQ(s.at(179, 360), 0u);
    EXPECT_EQ(s.at(155, 359), 0u);
    EXPECT_EQ(s.at(155, 378), 0u);

    // The grave accent draws as the apostrophe, here in red.
    EXPECT_EQ(cell(s, 155, 422, red), cell(s, 167, 422, red));
    EXPECT_EQ(cell(s, 155, 422, red)[4], ".....##.....");
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(cell(s, 600 + 12 * k, 500, white), empty_cell) << "character " << k;

    // The last cell that fits; the next one is cut off, not wrapped onto the next rows.
    EXPECT_EQ(cell(s, 1908, 1062, white), T);
    for (std::uint32_t y = 1063; y < 1080; ++y)
        for (std::uint32_t x = 0; x < 12; ++x)
            ASSERT_EQ(s.at(x, y), 0u) << x << "," << y;
}

#if DVR_BOARD_NEWER
void write_picture(const std::string& path, std::uint16_t base, std::size_t bytes)
{
    std::string picture = "SPLASH header";
    picture.resize(12);
    for (std::size_t i = 0; i < 1920 * 1080 && picture.size() < bytes; ++i) {
        auto p = static_cast<std::uint16_t>(base + i);   // bit 15 varies too
        picture += static_cast<char>(p & 0xFF);
        picture += static_cast<char>(p >> 8);
    }
    picture.resize(std::min(bytes, picture.size()));
    world::write_file(path, picture);
}
#else
void write_package(const std::string& path, std::uint16_t base, std::size_t bytes)
{
    // The pictures lie behind the logo region: at 0x1F00000, and 4,148,224 bytes further.
    std::string normal(12 + picture_bytes, '\0'), usb(12 + picture_bytes, '\0');
    for (std::size_t i = 0; i < 1920 * 1080; ++i) {
        auto p = static_cast<std::uint16_t>(base + i);
        normal[12 + 2 * i] = static_cast<char>(p & 0xFF);
        normal[12 + 2 * i + 1] = static_cast<char>(p >> 8);
        usb[12 + 2 * i] = static_cast<char>(~p & 0xFF);
        usb[12 + 2 * i + 1] = static_cast<char>(~p >> 8);
    }
    world::make_dirs("/tmp/package");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, normal.data(), std::min(bytes, normal.size()), 0x1F00000),
              ssize_t(std::min(bytes, normal.size())));
    ASSERT_EQ(::pwrite(fd, usb.data(), std::min(bytes, usb.size()), 0x22F4C00),
              ssize_t(std::min(bytes, usb.size())));
    ::close(fd);
}
#endif

TEST(ProgressScreen, TheSplashShowsWithItsAlphaBitToggledAndTheWarning)
{
    struct Case {
        const char* what;
        int usb_mode;
        std::size_t bytes;   // of the picture file, header included
    };
    const Case cases[] = {
        {"normal picture", 0, 12 + picture_bytes},
        {"USB picture", 1, 12 + picture_bytes},
        {"a picture that ends early", 0, 12 + picture_bytes / 2},
        {"no picture", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out();
#if DVR_BOARD_NEWER
        const std::string logo = "/root/application/oem_data/logo/";
        world::make_dirs(logo);
        ::unlink((logo + "up.bmp").c_str());
        ::unlink((logo + "usb_up.bmp").c_str());
        if (c.bytes) {
            write_picture(logo + "up.bmp", 0x1234, c.bytes);
            write_picture(logo + "usb_up.bmp", 0x4321, c.bytes);
        }
        auto stored = [&](std::size_t i) {
            return static_cast<std::uint16_t>((c.usb_mode ? 0x4321 : 0x1234) + i);
        };
#else
        ::unlink("/tmp/package/flash.bin");
        if (c.bytes)
            write_package("/tmp/package/flash.bin", 0x1234, c.bytes);
        auto stored = [&](std::size_t i) {
            auto p = static_cast<std::uint16_t>(0x1234 + i);
            return static_cast<std::uint16_t>(c.usb_mode ? ~p : p);
        };
#endif
        const int usb = c.usb_mode;
        test::ChildResult r = on_board("HI3521", [usb] {
#if DVR_BOARD_OLDER
            up_global.package_fd = ::open("/tmp/package/flash.bin", O_RDONLY);
            up_global.slots[6] = {-1, 0x1E80000, 0x80000};   // the logo's slot
#endif
            up_show_logo(usb);
            // Progress texts are white after the splash.
            if (up_global.text_colour != 0xFFFF)
                ::_exit(2);
        });
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        emul::Screen s = screen("/dev/fb0");
        const std::size_t loaded = c.bytes > 12 ? (c.bytes - 12) / 2 : 0;
        for (std::size_t i : {std::size_t(0), std::size_t(1), std::size_t(1920 * 300 + 7),
                              std::size_t(1920 * 539 + 1919), std::size_t(1920 * 540),
                              std::size_t(1920 * 1080 - 1)}) {
            SCOPED_TRACE("pixel " + std::to_string(i));
            std::uint16_t expected = i < loaded ? stored(i) ^ 0x8000 : black;
            EXPECT_EQ(s.pixels[i], expected);
        }
        // "Please... Don't POWER OFF. " in red at (155, 422): "P" and the blank after it all.
        EXPECT_EQ(cell(s, 155, 422, red)[3], "..######....");
        EXPECT_EQ(cell(s, 155 + 12 * 26, 422, red), empty_cell);
    }
}

}  // namespace
}  // namespace dvr
