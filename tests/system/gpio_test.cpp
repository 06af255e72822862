// Board control on the emulated GPIO driver: what it does to the board's pins, what it
// reads from them, and the watchdog's registers.
#include "system/gpio.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#include "tests/support/emulator.hpp"
#include "tests/support/output.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr const char* device = "/dev/higpio";
constexpr const char* pins_file = "/dev/higpio.pins";
constexpr const char* inputs_file = "/dev/higpio.inputs";
constexpr const char* registers_file = "/dev/higpio.registers";
constexpr const char* watchdog_file = "/dev/higpio.watchdog";
constexpr const char* trace_file = "/dev/higpio.trace";

// A board as its description and configuration tell it.
struct BoardDesc {
    const char* oem;
    const char* cpu;
    const char* vendor = "";
    const char* model = "";
    unsigned channels = 16;
    std::uint8_t variant = 0;          // configuration byte 5539
    std::uint8_t vga = 0;              // configuration byte 19
    std::uint8_t video_standard = 0;   // configuration byte 5525
};

std::string describe(const BoardDesc& b)
{
    std::ostringstream s;
    s << "oem '" << b.oem << "' cpu '" << b.cpu << "' vendor '" << b.vendor << "' model '"
      << b.model << "' " << b.channels << " channels, variant " << int(b.variant) << ", byte 19 "
      << int(b.vga) << ", byte 5525 " << int(b.video_standard);
    return s.str();
}

std::string read_or_empty(const char* path)
{
    return ::access(path, F_OK) == 0 ? world::read_file(path) : std::string();
}

class Gpio : public testing::Test {
protected:
    void SetUp() override
    {
        gpio_close();
        for (const char* path : {pins_file, inputs_file, registers_file, watchdog_file, trace_file})
            ::unlink(path);
        world::write_file(device, "device = gpio\n"
                                  "shift_register = 4.6 4.7 4.5\n"
                                  "trace = higpio.trace\n");
        machine_info_pointer = &info_;
        system_global_pointer = config_.get();
    }

    void TearDown() override
    {
        gpio_close();
        machine_info_pointer = nullptr;
        system_global_pointer = nullptr;
    }

    // A fresh board: pins as after power-on.
    void board(const BoardDesc& b, const std::string& inputs = "")
    {
        gpio_close();
        ::unlink(pins_file);
        ::unlink(trace_file);
        world::write_file(inputs_file, inputs);
        info_ = {};
        rec::set(mi::view(info_), mi::hw_oem, b.oem);
        rec::set(mi::view(info_), mi::cpu, b.cpu);
        rec::set(mi::view(info_), mi::vendor, b.vendor);
        rec::set(mi::view(info_), mi::model, b.model);
        rec::set(mi::view(info_), mi::video_channels, static_cast<std::uint16_t>(b.channels));
        *config_ = {};
        config_->bytes[5539] = b.variant;
        config_->bytes[19] = b.vga;
        config_->bytes[5525] = b.video_standard;
    }

    // Pins the board's driver was told about: "G.B" -> "out 1", "in 0" ...
    static std::map<std::string, std::string> pins()
    {
        std::map<std::string, std::string> out;
        std::istringstream lines(read_or_empty(pins_file));
        std::string pin, direction, level;
        while (lines >> pin) {
            if (pin == "shift") {
                lines >> level;
                continue;
            }
            lines >> direction >> level;
            out[pin] = direction + " " + level;
        }
        return out;
    }

    static std::vector<std::string> trace()
    {
        std::vector<std::string> out;
        std::istringstream lines(read_or_empty(trace_file));
        for (std::string line; std::getline(lines, line);)
            out.push_back(line);
        return out;
    }

    machine_info info_ {};
    std::unique_ptr<system_global> config_ = std::make_unique<system_global>();
};

// Newer and older boards alike.
const BoardDesc molve_hi3531 {"MOLVE", "HI3531"};
const BoardDesc molve_hi3521 {"MOLVE", "HI3521"};
const BoardDesc uxa_hi3531 {"UXA", "HI3531", "OEM_UXA"};
const BoardDesc uxa_hi3531_lcd {"UXA", "HI3531", "OEM_UXA_LCD"};
const BoardDesc uxa_hi3521 {"UXA", "HI3521", "OEM_UXA"};
const BoardDesc uxa_hi3521_four {"UXA", "HI3521", "OEM_UXA", "", 16, 4};
const BoardDesc uxa_hi3521_four_lcd {"UXA", "HI3521", "OEM_UXA_LCD", "", 16, 4};
const BoardDesc uxa_hi3521_four_other {"UXA", "HI3521", "OEM_OTHER", "", 16, 4};
const BoardDesc uxa_hi3521_lcd {"UXA", "HI3521", "OEM_UXA_LCD"};
const BoardDesc uxa_hi3520d {"UXA", "HI3520D", "OEM_UXA"};
const BoardDesc uxa_skorval {"UXA", "HI3520D", "OEM_UXA", "SKORVAL"};
const BoardDesc uxa_hi3521a {"UXA", "HI3521A", "OEM_UXA"};
const BoardDesc uxa_hi3521a_lcd {"UXA", "HI3521A", "OEM_UXA_LCD"};
const BoardDesc tarven_two {"TARVEN", "HI3520D", "", "", 2};
const BoardDesc tarven_four {"TARVEN", "HI3520D", "", "", 4};
const BoardDesc tarven_hi3521a {"TARVEN", "HI3521A", "", "", 4};
const BoardDesc unknown_board {"", ""};

TEST_F(Gpio, WatchdogCommandsWriteItsRegistersWithoutABoardDescription)
{
    machine_info_pointer = nullptr;
    system_global_pointer = nullptr;
    struct Case {
        int command;
        int value;
        const char* writes;   // "OFFSET VALUE" lines
    };
    const Case cases[] = {
        {2, 4500004, "0 4500004\n8 3\n"},
        {5, 4500004, "4 4500004\n"},
        {3, 0, "8 0\n"},
        {4, 7, "12 7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ::unlink(registers_file);
        gpio_ctrl(c.command, c.value);
        EXPECT_EQ(read_or_empty(registers_file), c.writes);
    }
    EXPECT_TRUE(pins().empty());

    // The reboot: started by command 2, counting from command 5; command 3 with 0 stops it.
    ::unlink(registers_file);
    gpio_ctrl(2, 4500004);
    gpio_ctrl(5, 4500004);
    EXPECT_EQ(read_or_empty(registers_file), "0 4500004\n8 3\n4 4500004\n");
    EXPECT_EQ(read_or_empty(watchdog_file).rfind("armed = 1\nsince = ", 0), 0u);
    gpio_ctrl(3, 0);
    EXPECT_EQ(read_or_empty(watchdog_file), "armed = 0\n");
}

// The pin of each board output, by board. "" is no pin at all.
TEST_F(Gpio, BoardOutputsDriveTheFirstMatchingPin)
{
    struct Case {
        BoardDesc board;
        int command;
        const char* newer;
        const char* older;
    };
    const Case cases[] = {
        {molve_hi3531, 7, "15.0", "15.0"},
        {molve_hi3521, 7, "14.3", "14.3"},
        {uxa_hi3520d, 7, "0.2", "0.2"},
        {uxa_hi3531_lcd, 7, "15.3", "15.3"},
        {uxa_hi3521_lcd, 7, "5.0", "5.0"},
        {uxa_hi3521a, 7, "5.1", "5.1"},
        {tarven_two, 7, "10.4", "10.4"},
        {tarven_four, 7, "0.0", ""},
        {tarven_hi3521a, 7, "13.0", ""},
        {molve_hi3531, 8, "10.7", "10.7"},
        {molve_hi3521, 8, "6.7", "6.7"},
        {uxa_hi3531, 8, "10.1", "10.1"},
        {uxa_hi3531_lcd, 8, "10.5", "10.5"},
        {uxa_hi3521_four, 8, "8.3", "8.3"},
        {uxa_hi3521_four_lcd, 8, "5.1", "5.1"},
        {uxa_hi3521_four_other, 8, "7.2", "7.2"},
        {uxa_hi3521_lcd, 8, "11.1", "11.1"},
        {uxa_hi3520d, 8, "1.1", "1.1"},
        {tarven_two, 8, "11.4", "11.4"},
        {tarven_hi3521a, 8, "5.3", ""},
        {molve_hi3531, 9, "13.5", "13.5"},
        {molve_hi3521, 9, "7.4", "7.4"},
        {uxa_hi3531, 9, "10.5", "10.5"},
        {uxa_hi3521_lcd, 9, "0.0", ""},
        {uxa_hi3521, 9, "7.2", "7.2"},
        {molve_hi3531, 10, "13.7", "13.7"},
        {molve_hi3521, 10, "7.5", "7.5"},
        {uxa_hi3531_lcd, 10, "10.6", "10.6"},
        {uxa_hi3521_four_lcd, 10, "4.1", "4.1"},
        {uxa_hi3521_four, 10, "7.3", "7.3"},
        {uxa_hi3521, 10, "11.0", "11.0"},
        {uxa_hi3521a, 10, "5.4", "5.4"},
        {tarven_two, 10, "0.0", ""},
        {uxa_hi3521_four_lcd, 12, "5.2", "5.2"},
        {uxa_hi3521_lcd, 12, "0.0", ""},
        {tarven_two, 12, "11.5", "11.5"},
        {molve_hi3531, 13, "7.1", ""},
        {unknown_board, 13, "7.1", ""},
        {tarven_two, 13, "7.1", "7.1"},
        {molve_hi3531, 127, "10.6", "10.6"},
        {molve_hi3521, 127, "6.6", "6.6"},
        {uxa_skorval, 127, "6.3", "6.3"},
        {uxa_hi3520d, 127, "1.0", "1.0"},
        {uxa_hi3531, 127, "13.5", "13.5"},
        {uxa_hi3521a_lcd, 127, "5.4", "5.4"},
        {uxa_hi3521a, 127, "8.5", "8.5"},
        {tarven_four, 127, "9.5", "9.5"},
        {tarven_hi3521a, 127, "5.2", ""},
        {unknown_board, 127, "0.0", ""},
        // Not board outputs.
        {molve_hi3531, 11, "", ""},
        {molve_hi3531, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.board) + ", command " + std::to_string(c.command));
        board(c.board);
        gpio_ctrl(c.command, 1);
        const std::string want = DVR_BOARD_NEWER ? c.newer : c.older;
        std::map<std::string, std::string> expected;
        if (!want.empty())
            expected[want] = "out 1";
        EXPECT_EQ(pins(), expected);
    }
}

TEST_F(Gpio, OutputValues)
{
    struct Case {
        int command;
        int value;
        const char* state;
    };
    const Case cases[] = {
        {8, 3, "out 1"},     // the lowest bit
        {8, 2, "out 0"},
        {127, 1, "out 1"},
        {127, 0, "in 0"},    // the value is the direction too: the buzzer pin is released
        {7, 0, "in 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " with " + std::to_string(c.value));
        board(molve_hi3521);
        gpio_ctrl(c.command, c.value);
        ASSERT_EQ(pins().size(), 1u);
        EXPECT_EQ(pins().begin()->second, c.state);
    }
}

TEST_F(Gpio, LogicalOutputsFollowEachBoardsPolarity)
{
    struct Case {
        BoardDesc board;
        const char* inputs;
        int code;
        int value;
        std::map<std::string, std::string> newer;
        std::map<std::string, std::string> older;
    };
    const Case cases[] = {
        {uxa_hi3531, "", 0, 1, {{"10.1", "out 0"}}, {{"10.1", "out 0"}}},
        {uxa_hi3531, "", 1, 0, {{"10.5", "out 1"}}, {{"10.5", "out 1"}}},
        {uxa_hi3521_four_lcd, "", 20, 1, {{"4.1", "out 0"}}, {{"4.1", "out 0"}}},
        {uxa_hi3521_four_lcd, "", 0, 1, {{"5.1", "out 1"}}, {{"5.1", "out 1"}}},
        {molve_hi3531, "", 13, 1, {{"7.1", "out 1"}}, {}},
        {molve_hi3531, "", 21, 1, {{"0.0", "out 1"}}, {}},
        {tarven_hi3521a, "", 0, 1, {{"5.3", "out 0"}}, {}},
        {tarven_hi3521a, "", 13, 1, {{"7.1", "out 1"}}, {}},
        // Two-channel TARVEN boards: the third pin 10.3 follows outputs 8 and 12.
        {tarven_two, "", 21, 1, {{"7.2", "out 1"}, {"10.3", "out 0"}, {"11.5", "out 0"}},
         {{"7.2", "out 1"}, {"10.3", "out 0"}, {"11.5", "out 0"}}},
        {tarven_two, "level 11.4 0\n", 21, 0,
         {{"7.2", "out 0"}, {"10.3", "out 1"}, {"11.5", "out 1"}},
         {{"7.2", "out 0"}, {"10.3", "out 1"}, {"11.5", "out 1"}}},
        {tarven_two, "", 21, 0, {{"7.2", "out 0"}, {"11.5", "out 1"}},
         {{"7.2", "out 0"}, {"11.5", "out 1"}}},
        {tarven_two, "", 0, 1, {{"10.3", "out 1"}, {"11.4", "out 0"}},
         {{"10.3", "out 1"}, {"11.4", "out 0"}}},
        {tarven_two, "level 11.5 0\n", 0, 1, {{"11.4", "out 0"}}, {{"11.4", "out 0"}}},
        {tarven_two, "", 0, 0, {{"10.3", "out 0"}, {"11.4", "out 1"}},
         {{"10.3", "out 0"}, {"11.4", "out 1"}}},
        {tarven_two, "", 2, 1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.board) + ", code " + std::to_string(c.code) + " with " +
                     std::to_string(c.value));
        board(c.board, c.inputs);
        gpio_logical_output(c.code, c.value);
        EXPECT_EQ(pins(), DVR_BOARD_NEWER ? c.newer : c.older);
    }
}

TEST_F(Gpio, BoardInputsReadTheirPinsAndConfiguration)
{
    auto with = [](BoardDesc b, std::uint8_t variant, std::uint8_t vga, std::uint8_t video,
                   unsigned channels = 16) {
        b.variant = variant;
        b.vga = vga;
        b.video_standard = video;
        b.channels = channels;
        return b;
    };
    struct Case {
        BoardDesc board;
        const char* inputs;
        int code;
        int newer;
        int older;
    };
    const Case cases[] = {
        // Video-standard jumper.
        {with(uxa_hi3531, 0, 0, 1), "", 0, 1, 1},
        {with(tarven_two, 0, 0, 0), "", 0, 0, 0},
        {with(uxa_hi3531, 0, 0, 2), "", 0, 0, 2},
        {molve_hi3531, "level 14.7 0\n", 0, 1, 1},
        {molve_hi3531, "", 0, 0, 0},
        {molve_hi3521, "level 4.7 0\n", 0x100, 1, 1},
        {unknown_board, "level 0.7 0\n", 0, 1, 1},
        // Second jumper.
        {with(uxa_hi3531, 0, 0, 0), "", 1, 1, 1},
        {with(uxa_hi3531, 0, 1, 0), "", 1, 0, 0},
        {with(tarven_two, 0, 2, 0), "", 1, 2, 2},
        {with(molve_hi3521, 0, 2, 0), "level 4.6 0\n", 1, 1, 1},
        {with(molve_hi3521, 0, 2, 0), "", 1, 2, 2},
        {with(molve_hi3521, 0, 1, 0), "", 1, 0, 0},
        // A pin: bits 8 to 15 of the code give its bit.
        {uxa_hi3531, "level 14.3 0\n", 0x0306, 1, 1},
        {uxa_hi3531, "", 0x0306, 0, 0},
        {with(molve_hi3531, 4, 0, 0, 8), "level 12.2 0\n", 0x0206, 1, 1},
        {with(molve_hi3531, 4, 0, 0, 4), "level 8.2 0\n", 0x0206, 1, 1},
        {with(molve_hi3531, 0, 0, 0, 8), "level 12.2 0\n", 0x0206, 0, 0},
        {molve_hi3521, "level 5.0 0\n", 0x0006, 1, 1},
        {uxa_hi3520d, "level 8.7 0\n", 0x0706, 1, 1},
        {uxa_hi3521a, "level 4.1 0\n", 0x0106, 1, 1},
        {tarven_two, "level 0.1 0\n", 0x0106, 1, 1},
        // The shift register of LCD boards: seven levels, bit 6 first.
        {uxa_hi3521_lcd, "shift 0x55\n", 0x0306, 0x55, 0x55},
        {uxa_hi3521_lcd, "shift 0xAA\n", 6, 0x2A, 0x2A},
        {uxa_hi3521_lcd, "shift 0x00\n", 6, 0, 0},
        // No such input.
        {uxa_hi3531, "", 2, -1, -1},
        {uxa_hi3531, "", 3, -1, -1},
        {uxa_hi3531, "", 4, -1, -1},
        {uxa_hi3531, "", 5, -1, -1},
        {uxa_hi3531, "", 7, -1, -1},
        {uxa_hi3531, "", 8, -1, -1},
        {uxa_hi3531, "", 9, -1, -1},
        {uxa_hi3531, "", 10, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.board) + ", inputs '" + c.inputs + "', code " +
                     std::to_string(c.code));
        board(c.board, c.inputs);
        EXPECT_EQ(gpio_board_input(c.code), DVR_BOARD_NEWER ? c.newer : c.older);
    }
}

TEST_F(Gpio, FrontPanelKeys)
{
    struct Case {
        BoardDesc board;
        const char* inputs;   // pressed keys: "press ROW COLUMN"; a column held low: "level"
        int key;
    };
    const Case cases[] = {
        {molve_hi3531, "", 0},
        {molve_hi3531, "press 10.1 10.3\n", 10},
        {molve_hi3531, "press 10.4 10.0\n", 25},
        {molve_hi3531, "press 10.2 10.5\npress 10.1 10.4\n", 11},   // the first in scan order
        {molve_hi3521, "press 6.0 6.1\n", 2},
        {molve_hi3521, "press 10.0 10.1\n", 0},
        // 4 x 4 of LCD boards; keys 1, 2 and 4 are read again with the row released.
        {uxa_hi3521_lcd, "press 6.1 6.6\n", 7},
        {uxa_hi3521_lcd, "press 6.3 6.7\n", 16},
        {uxa_hi3521_lcd, "press 6.0 6.4\n", 1},
        {uxa_hi3521_lcd, "level 6.4 0\n", 31},
        {uxa_hi3521_lcd, "level 6.5 0\n", 32},
        {uxa_hi3521_lcd, "press 6.0 6.7\n", 4},
        {uxa_hi3521_lcd, "level 6.7 0\n", 34},
        {uxa_hi3521_lcd, "level 6.6 0\n", 3},
        {uxa_hi3531_lcd, "press 6.1 6.6\n", 7},
        // 5 x 5 of other UXA boards; keys 3, 4 and 6 are read again.
        {uxa_hi3531, "press 0.1 10.0\n", 3},
        {uxa_hi3531, "level 10.0 0\n", 33},
        {uxa_hi3531, "press 0.1 10.2\n", 4},
        {uxa_hi3531, "level 10.2 0\n", 34},
        {uxa_hi3531, "press 2.4 0.1\n", 6},
        {uxa_hi3531, "level 0.1 0\n", 0},
        {uxa_hi3531, "press 9.6 10.2\n", 24},
        {uxa_hi3521, "press 11.1 7.4\n", 5},
        {uxa_hi3521, "press 7.4 11.1\n", 21},
        // No matrix known.
        {uxa_hi3520d, "press 6.0 6.4\n", 0},
        {tarven_two, "press 6.0 6.4\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.board) + ", inputs '" + c.inputs + "'");
        board(c.board, c.inputs);
        EXPECT_EQ(gpio_board_input(11), c.key);
    }
}

// A driver that cannot be reached reads no pin: no key is pressed, and every call says so.
TEST_F(Gpio, WithoutTheDeviceNoKeyIsPressed)
{
    ::unlink(device);
    for (const BoardDesc& b : {molve_hi3531, uxa_hi3521_lcd, uxa_hi3531, uxa_hi3521}) {
        SCOPED_TRACE(describe(b));
        board(b);
        test::CaptureOutput output;
        EXPECT_EQ(gpio_board_input(11), 0);
        std::string out = output.out();
        std::string err = output.err();
        // One try to open the device for the whole scan.
        const std::string open_error = DVR_BOARD_NEWER ? "gpio_open:75 Error" : "gpio_open:76 Error";
        EXPECT_EQ(out, open_error);
        const std::string reason = std::strerror(test::ioctl_errno(EBADF));
        EXPECT_NE(err.find("GPIO_READ_BIT error: " + reason + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("GPIO_SET_DIR error: " + reason + "\n"), std::string::npos) << err;
    }
    // The plain input and the pin read still count an unread level as 0, i.e. active.
    board(uxa_hi3531);
    test::CaptureOutput output;
    EXPECT_EQ(gpio_read_bit(3, 3), 1);
    EXPECT_EQ(gpio_board_input(0x0306), 1);
}

// Without the device, each operation tries to open it once, however many driver calls it
// makes, and says so once; an operation that reaches no pin does not try.
TEST_F(Gpio, WithoutTheDeviceEachOperationTriesToOpenItOnce)
{
    ::unlink(device);
    board(uxa_hi3531);
    const std::string open_error = DVR_BOARD_NEWER ? "gpio_open:75 Error" : "gpio_open:76 Error";
    struct Case {
        const char* what;
        void (*operation)();
        int tries;
    };
    const Case cases[] = {
        {"watchdog start: two register writes", [] { gpio_ctrl(2, 4500004); }, 1},
        {"watchdog counter", [] { gpio_ctrl(5, 4500004); }, 1},
        {"a board output: direction and level", [] { gpio_ctrl(8, 1); }, 1},
        {"a logical output, through gpio_ctrl", [] { gpio_logical_output(0, 1); }, 1},
        {"the buzzer, through gpio_ctrl", [] { gpio_buzzer_on(); }, 1},
        {"a pin written", [] { gpio_write_bit(2, 1, 1); }, 1},
        {"a pin read", [] { (void)gpio_read_bit(3, 3); }, 1},
        {"the key matrix", [] { (void)gpio_board_input(11); }, 1},
        {"an unknown command", [] { gpio_ctrl(99, 1); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::CaptureOutput output;
        c.operation();
        std::string expected;
        for (int i = 0; i < c.tries; ++i)
            expected += open_error;
        EXPECT_EQ(output.out(), expected);
    }
    test::CaptureOutput quiet;
    gpio_buzzer_off();   // the count the buzzer case left
}

TEST_F(Gpio, PinPrimitives)
{
    board(uxa_hi3531, "level 3.3 0\n");
    EXPECT_EQ(gpio_read_bit(3, 3), 1);
    EXPECT_EQ(gpio_read_bit(3, 4), 0);
    gpio_write_bit(2, 1, 1);
    gpio_write_bit(2, 2, 0);
    EXPECT_EQ(pins(), (std::map<std::string, std::string>{
                          {"2.1", "out 1"}, {"2.2", "in 0"}, {"3.3", "in 0"}, {"3.4", "in 0"}}));
    test::CaptureOutput output;
    EXPECT_EQ(gpio_read_bit(16, 0), 1);   // no such pin: the read fails
    EXPECT_NE(output.err().find("GPIO_READ_BIT error: Invalid argument\n"), std::string::npos);

    for (auto [cpu, pin] : {std::pair{"HI3531", "13.7"}, {"HI3521", "8.4"}, {"HI3520D", "1.2"}}) {
        board({"UXA", cpu});
        gpio_cpu_pin_set();
        EXPECT_EQ(pins(), (std::map<std::string, std::string>{{pin, "out 1"}})) << cpu;
    }
#if DVR_BOARD_NEWER
    board(uxa_hi3531);
    test::CaptureOutput rts;
    gpio_rts(3, 4, 3);
    gpio_rts(3, 5, 2);
    EXPECT_EQ(rts.out(), "===gpio_rts : 3 4 1\n===gpio_rts : 3 5 0\n");
#endif
}

TEST_F(Gpio, BuzzerCountsItsSwitchOnCalls)
{
    board(uxa_hi3521a);   // buzzer on 8.5
    EXPECT_EQ(gpio_buzzer_off(), 0);
    EXPECT_EQ(pins().at("8.5"), "in 0");
    gpio_buzzer_on();
    EXPECT_EQ(pins().at("8.5"), "out 1");
    gpio_buzzer_on();
    EXPECT_EQ(gpio_buzzer_off(), 1);
    EXPECT_EQ(pins().at("8.5"), "in 0");   // off, whatever the count
#if DVR_BOARD_OLDER
    EXPECT_EQ(gpio_buzzer_count(), 1);
#endif
    EXPECT_EQ(gpio_buzzer_off(), 0);
}

TEST_F(Gpio, ABeepSwitchesTheBuzzerOnAndOffFromItsOwnThread)
{
    // A negative duration is a beep of none.
    for (int seconds : {1, -1}) {
        SCOPED_TRACE(seconds);
        board(uxa_hi3521a);
        gpio_beep(seconds);
        const std::vector<std::string> beep = {"dir 8.5 out", "write 8.5 1", "dir 8.5 in",
                                               "write 8.5 0"};
        // Waits for the thread's last call, however busy the machine.
        world::wait_until([&] { return trace() == beep; });
        EXPECT_EQ(trace(), beep);
        EXPECT_EQ(gpio_buzzer_off(), 0);   // the thread matched its own switch-on
    }
}


// The video standard of the record's defaults comes from the board's jumper.
TEST_F(Gpio, VideoStandardDetectReportsTheJumper)
{
    struct Case {
        BoardDesc board;
        const char* inputs;
        int result;
        const char* line;
    };
    BoardDesc uxa_pal = uxa_hi3531;
    uxa_pal.video_standard = 1;
    const Case cases[] = {
        {uxa_pal, "", 1, "\n** [PAL] DETECT **\n\n"},
        {uxa_hi3531, "", 0, "\n** [NTSC] DETECT **\n\n"},
        {molve_hi3531, "level 14.7 0\n", 1, "\n** [PAL] DETECT **\n\n"},
        {molve_hi3531, "level 14.7 1\n", 0, "\n** [NTSC] DETECT **\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.board) + ", inputs '" + c.inputs + "'");
        board(c.board, c.inputs);
        test::CaptureOutput output;
        EXPECT_EQ(video_standard_detect(), c.result);
        EXPECT_EQ(output.out(), c.line);
    }
}

}  // namespace
}  // namespace dvr
