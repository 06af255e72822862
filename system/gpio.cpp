// Board control: pins, the watchdog and the buzzer through the GPIO driver /dev/higpio.
//
// Which pin does what differs from board to board; the tables below are in the order the
// boards are told apart (the first matching row wins), so a row often stands for "any
// other" board of its kind.
#include "system/gpio.h"
#include "system/gpio.hpp"

#include "system/board_traits.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "platform/device.hpp"
#include "platform/gpio_abi.hpp"
#include "platform/process.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

using namespace dvr;

constexpr const char* gpio_device = "/dev/higpio";
// The line number the board's firmware has always printed with its open failure.
constexpr int open_error_line = board::traits.gpio_open_error_line;

// The beep thread reaches all three while the program's own thread may change them.
std::atomic<int> gpio_fd {-1};
std::atomic<int> buzzer_count {0};
std::atomic<int> beep_seconds {0};

struct Pin {
    int group;
    int bit;
};

// What board control needs to know of the board, read afresh on every call. A process
// without a board description or configuration record reads zeros: a board that no
// table names.
struct Board {
    std::string_view oem, cpu, vendor, model;
    unsigned channels;
    std::uint8_t vga, video_standard, variant;
};

Board this_board()
{
    static const machine_info no_description {};
    static const system_global no_configuration {};
    const auto info = mi::view(machine_info_pointer ? *machine_info_pointer : no_description);
    const auto config = sg::view(system_global_pointer ? *system_global_pointer : no_configuration);
    return {rec::get(info, mi::hw_oem), rec::get(info, mi::cpu), rec::get(info, mi::vendor),
            rec::get(info, mi::model), rec::get(info, mi::video_channels),
            rec::get(config, sg::vga_resolution), rec::get(config, sg::video_standard_copy),
            rec::get(config, sg::board_variant)};
}

// One operation of the interface opens the device when it first needs it and it is not
// open, once however many driver calls it makes, and then uses the descriptor whatever came
// of that: without the device its line is printed once per operation. An operation called
// from another (the buzzer through gpio_ctrl) is part of the outer one. Per thread: the beep
// thread's operations are its own.
thread_local int operation_depth = 0;
thread_local bool open_tried = false;

class Operation {
public:
    Operation()
    {
        if (operation_depth++ == 0)
            open_tried = false;
    }
    ~Operation() { --operation_depth; }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
};

int descriptor()
{
    if (!open_tried || operation_depth == 0) {
        open_tried = true;
        if (gpio_fd.load() < 0)
            gpio_open();
    }
    return gpio_fd.load();
}

bool request(unsigned long call, std::uint32_t group, std::uint32_t bit, std::uint32_t& value)
{
    gpio::gpio_data data {group, bit, value};
    if (platform::dev_ioctl(descriptor(), call, &data) < 0)
        return false;
    value = data.value;
    return true;
}

bool request(unsigned long call, Pin pin, std::uint32_t& value)
{
    return request(call, static_cast<std::uint32_t>(pin.group), static_cast<std::uint32_t>(pin.bit),
                   value);
}

// `failure`: the error line, or nullptr where a failed call is not reported.
void set_direction(Pin pin, std::uint32_t direction, const char* failure)
{
    if (!request(gpio::GPIO_SET_DIR, pin, direction) && failure)
        std::perror(failure);
}

void write_level(Pin pin, std::uint32_t level)
{
    if (!request(gpio::GPIO_WRITE_BIT, pin, level))
        std::perror("GPIO_WRITE_BIT error");
}

void drive(Pin pin, std::uint32_t level)
{
    set_direction(pin, 1, "GPIO_SET_DIR error");
    write_level(pin, level);
}

// A pin made an input is released: whatever is wired to it decides its level.
void release(Pin pin)
{
    set_direction(pin, 0, "GPIO_READ_BIT error");
}

// The level as the driver reads it, or nothing when the read failed: each caller decides
// what an unread level stands for.
std::optional<std::uint32_t> read_level(Pin pin)
{
    std::uint32_t level = 0;
    if (!request(gpio::GPIO_READ_BIT, pin, level)) {
        std::perror("GPIO_READ_BIT error");
        return std::nullopt;
    }
    return level;
}

std::optional<std::uint32_t> read_input(Pin pin)
{
    release(pin);
    return read_level(pin);
}

// Inputs are active low; an unread level counts as 0, i.e. as active.
int inverted_input(Pin pin)
{
    return read_input(pin).value_or(0) == 0 ? 1 : 0;
}

// Board outputs.

enum class Variant { any, four, not_four };   // the configuration's board-variant byte

struct OutputRow {
    int command;
    const char* oem = nullptr;      // hardware OEM; nullptr: every board
    const char* cpu = nullptr;      // nullptr: any CPU the rows before did not take
    const char* vendor = nullptr;
    const char* model = nullptr;
    Variant variant = Variant::any;
    bool two_channels = false;
    Pin pin {};
    bool tarven_hi3521a = false;    // a row of TARVEN's HI3521A boards, which only some builds know
    std::optional<board::Generation> only;   // a row of one generation's table
};

const OutputRow output_rows[] = {
    {.command = 7, .oem = "MOLVE", .cpu = "HI3531", .pin = {15, 0}},
    {.command = 7, .oem = "MOLVE", .pin = {14, 3}},
    {.command = 7, .oem = "UXA", .cpu = "HI3520D", .pin = {0, 2}},
    {.command = 7, .oem = "UXA", .cpu = "HI3531", .pin = {15, 3}},
    {.command = 7, .oem = "UXA", .vendor = "OEM_UXA_LCD", .pin = {5, 0}},
    {.command = 7, .oem = "UXA", .pin = {5, 1}},
    {.command = 7, .oem = "TARVEN", .cpu = "HI3520D", .two_channels = true, .pin = {10, 4}},
    {.command = 7, .oem = "TARVEN", .cpu = "HI3521A", .pin = {13, 0}, .tarven_hi3521a = true},
    {.command = 8, .oem = "MOLVE", .cpu = "HI3531", .pin = {10, 7}},
    {.command = 8, .oem = "MOLVE", .pin = {6, 7}},
    {.command = 8, .oem = "UXA", .cpu = "HI3531", .vendor = "OEM_UXA", .pin = {10, 1}},
    {.command = 8, .oem = "UXA", .cpu = "HI3531", .pin = {10, 5}},
    {.command = 8, .oem = "UXA", .cpu = "HI3521", .vendor = "OEM_UXA", .variant = Variant::four, .pin = {8, 3}},
    {.command = 8, .oem = "UXA", .cpu = "HI3521", .vendor = "OEM_UXA_LCD", .variant = Variant::four, .pin = {5, 1}},
    {.command = 8, .oem = "UXA", .cpu = "HI3521", .variant = Variant::four, .pin = {7, 2}},
    {.command = 8, .oem = "UXA", .cpu = "HI3521", .variant = Variant::not_four, .pin = {11, 1}},
    {.command = 8, .oem = "UXA", .pin = {1, 1}},
    {.command = 8, .oem = "TARVEN", .cpu = "HI3520D", .two_channels = true, .pin = {11, 4}},
    {.command = 8, .oem = "TARVEN", .cpu = "HI3521A", .pin = {5, 3}, .tarven_hi3521a = true},
    {.command = 9, .oem = "MOLVE", .cpu = "HI3531", .pin = {13, 5}},
    {.command = 9, .oem = "MOLVE", .pin = {7, 4}},
    {.command = 9, .oem = "UXA", .cpu = "HI3531", .vendor = "OEM_UXA", .pin = {10, 5}},
    {.command = 9, .oem = "UXA", .cpu = "HI3521", .vendor = "OEM_UXA", .pin = {7, 2}},
    {.command = 10, .oem = "MOLVE", .cpu = "HI3531", .pin = {13, 7}},
    {.command = 10, .oem = "MOLVE", .pin = {7, 5}},
    {.command = 10, .oem = "UXA", .cpu = "HI3531", .pin = {10, 6}},
    {.command = 10, .oem = "UXA", .cpu = "HI3521", .vendor = "OEM_UXA_LCD", .variant = Variant::four, .pin = {4, 1}},
    {.command = 10, .oem = "UXA", .cpu = "HI3521", .variant = Variant::four, .pin = {7, 3}},
    {.command = 10, .oem = "UXA", .cpu = "HI3521", .variant = Variant::not_four, .pin = {11, 0}},
    {.command = 10, .oem = "UXA", .pin = {5, 4}},
    {.command = 12, .oem = "UXA", .cpu = "HI3521", .vendor = "OEM_UXA_LCD", .variant = Variant::four, .pin = {5, 2}},
    {.command = 12, .oem = "TARVEN", .cpu = "HI3520D", .two_channels = true, .pin = {11, 5}},
    {.command = 13, .pin = {7, 1}, .only = board::Generation::newer},
    {.command = 13, .oem = "TARVEN", .cpu = "HI3520D", .two_channels = true, .pin = {7, 1},
     .only = board::Generation::older},
    {.command = 127, .oem = "MOLVE", .cpu = "HI3531", .pin = {10, 6}},
    {.command = 127, .oem = "MOLVE", .pin = {6, 6}},
    {.command = 127, .oem = "UXA", .cpu = "HI3520D", .model = "SKORVAL", .pin = {6, 3}},
    {.command = 127, .oem = "UXA", .cpu = "HI3520D", .pin = {1, 0}},
    {.command = 127, .oem = "UXA", .cpu = "HI3531", .pin = {13, 5}},
    {.command = 127, .oem = "UXA", .vendor = "OEM_UXA_LCD", .pin = {5, 4}},
    {.command = 127, .oem = "UXA", .pin = {8, 5}},
    {.command = 127, .oem = "TARVEN", .cpu = "HI3520D", .pin = {9, 5}},
    {.command = 127, .oem = "TARVEN", .cpu = "HI3521A", .pin = {5, 2}, .tarven_hi3521a = true},
};

bool matches(const OutputRow& row, int command, const Board& b)
{
    auto same = [](const char* want, std::string_view have) { return !want || have == want; };
    if ((row.tarven_hi3521a && !board::traits.tarven_hi3521a_boards) ||
        (row.only && *row.only != board::traits.generation))
        return false;
    return row.command == command && same(row.oem, b.oem) && same(row.cpu, b.cpu) &&
           same(row.vendor, b.vendor) && same(row.model, b.model) &&
           (row.variant == Variant::any || (row.variant == Variant::four) == (b.variant == 4)) &&
           (!row.two_channels || b.channels == 2);
}

std::optional<Pin> output_pin(int command, const Board& b)
{
    for (const OutputRow& row : output_rows)
        if (matches(row, command, b))
            return row.pin;
    // A board that no row names.
    return board::traits.unnamed_output_drives_pin_0_0 ? std::optional<Pin>(Pin {0, 0}) : std::nullopt;
}

// Board inputs.

int group_of_jumpers(const Board& b)
{
    if (b.oem == "MOLVE")
        return b.cpu == "HI3531" ? 14 : 4;
    return 0;
}

int video_standard_jumper(const Board& b)
{
    if (b.oem == "UXA" || b.oem == "TARVEN")
        return board::traits.video_jumper_reads_pal_flag ? (b.video_standard == 1 ? 1 : 0)
                                                         : b.video_standard;
    return inverted_input({group_of_jumpers(b), 7});
}

int second_jumper(const Board& b)
{
    if (b.oem == "UXA" || b.oem == "TARVEN")
        return b.vga == 0 ? 1 : b.vga == 1 ? 0 : 2;
    if (read_input({group_of_jumpers(b), 6}).value_or(0) == 0)
        return 1;
    return b.vga == 2 ? 2 : 0;
}

// A parallel-in shift register on group 4: bit 6 clock, bit 7 load, bit 5 data. The
// first level clocked out after the load is bit 6 of the result.
int shift_register_read()
{
    constexpr Pin clock {4, 6}, load {4, 7}, data {4, 5};
    drive(clock, 1);
    drive(load, 1);
    drive(clock, 0);
    drive(load, 0);
    drive(clock, 1);
    drive(load, 1);
    constexpr int reads = board::traits.shift_register_reads;
    int result = 0;
    for (int i = 0; i < reads; ++i) {
        drive(clock, 0);
        drive(clock, 1);
        std::uint32_t level = read_input(data).value_or(0) != 0 ? 1 : 0;
        if (i < 7)
            result |= static_cast<int>(level) << (6 - i);
    }
    return result;
}

int pin_input(const Board& b, int bit)
{
    if (b.cpu == "HI3521" && b.vendor == "OEM_UXA_LCD")
        return shift_register_read();
    int group = 0;
    if (b.oem == "MOLVE" && b.cpu == "HI3531")
        group = b.variant == 4 && b.channels >= 5 ? 12 : 8;
    else if (b.oem == "MOLVE")
        group = 5;
    else if (b.oem == "UXA")
        group = b.cpu == "HI3520D" ? 8 : b.cpu == "HI3531" ? 14 : 4;
    return inverted_input({group, bit});
}

// Front-panel key matrices. A key is pressed when its column reads 0 while its row is
// driven 0. Some keys are read once more with their row released: a column that stays low
// without its row is another key.
struct Recheck {
    int key;
    int still_low;   // the result when the column stays low
};

struct Matrix {
    std::span<const Pin> rows;
    std::span<const Pin> columns;   // the same pins as the rows where they serve as both
    std::span<const Recheck> rechecks;
};

const Pin molve_hi3531_pins[] = {{10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}};
const Pin molve_pins[] = {{6, 0}, {6, 1}, {6, 2}, {6, 3}, {6, 4}, {6, 5}};
const Pin lcd_rows[] = {{6, 0}, {6, 1}, {6, 2}, {6, 3}};
const Pin lcd_columns[] = {{6, 4}, {6, 5}, {6, 6}, {6, 7}};
const Recheck lcd_rechecks[] = {{1, 31}, {2, 32}, {4, 34}};
const Pin uxa_hi3531_pins[] = {{0, 1}, {2, 4}, {10, 0}, {10, 2}, {9, 6}};
const Pin uxa_hi3521_pins[] = {{11, 1}, {11, 0}, {8, 6}, {7, 0}, {7, 4}};
const Recheck uxa_rechecks[] = {{3, 33}, {4, 34}, {6, 0}};

// A column whose level cannot be read counts as released (1, its idle level): were it
// taken as 0, a device that cannot be read would hold a key pressed for good.
std::uint32_t column_level(Pin pin)
{
    return read_level(pin).value_or(1);
}

int scan(const Matrix& m)
{
    const bool shared = m.rows.data() == m.columns.data();
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
        for (Pin p : m.rows)
            release(p);
        drive(m.rows[r], 0);
        for (std::size_t c = 0; c < m.columns.size(); ++c) {
            if ((shared && c == r) || column_level(m.columns[c]) != 0)
                continue;
            const int key = static_cast<int>(r * m.columns.size() + c + 1);
            for (const Recheck& again : m.rechecks)
                if (again.key == key) {
                    release(m.rows[r]);
                    return column_level(m.columns[c]) == 0 ? again.still_low : key;
                }
            return key;
        }
    }
    return 0;
}

int front_panel_key(const Board& b)
{
    if (b.oem == "MOLVE")
        return scan(b.cpu == "HI3531" ? Matrix{molve_hi3531_pins, molve_hi3531_pins, {}}
                                      : Matrix{molve_pins, molve_pins, {}});
    if (b.vendor == "OEM_UXA_LCD")
        return scan({lcd_rows, lcd_columns, lcd_rechecks});
    if (b.oem == "UXA" && b.cpu == "HI3531")
        return scan({uxa_hi3531_pins, uxa_hi3531_pins, uxa_rechecks});
    if (b.oem == "UXA" && b.cpu == "HI3521")
        return scan({uxa_hi3521_pins, uxa_hi3521_pins, uxa_rechecks});
    return 0;   // no matrix known for this board
}

// The third pin of two-channel TARVEN boards follows outputs 8 and 12: it is set while
// output 12 is on and output 8 is not.
void tarven_third_pin(int command, std::uint32_t v)
{
    constexpr Pin third {10, 3};
    // The other output's pin, read back as it drives, not made an input. An unread level
    // counts as 0.
    auto reads = [](Pin pin) { return read_level(pin).value_or(0); };
    if (command == 12) {
        drive({7, 2}, v);
        if (v == 1)
            drive(third, 0);
        else if (reads({11, 4}) == 0)
            drive(third, 1);
    } else if (command == 8) {
        if (v == 0)
            drive(third, 0);
        else if (reads({11, 5}) == 1)
            drive(third, 1);
    }
}

}  // namespace

extern "C" void gpio_open(void)
{
    if (gpio_fd.load() != -1)
        return;
    int fd = platform::dev_open(gpio_device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("%s:%d Error", "gpio_open", open_error_line);
        return;
    }
    int expected = -1;
    if (!gpio_fd.compare_exchange_strong(expected, fd))
        platform::dev_close(fd);   // the beep thread opened it meanwhile
}

extern "C" void gpio_close(void)
{
    int fd = gpio_fd.exchange(-1);
    if (fd >= 0)
        platform::dev_close(fd);
}

extern "C" int gpio_read_bit(int group, int bit)
{
    Operation operation;
    return inverted_input({group, bit});
}

extern "C" void gpio_write_bit(int group, int bit, int value)
{
    Operation operation;
    set_direction({group, bit}, static_cast<std::uint32_t>(value), "GPIO_SET_DIR error");
    write_level({group, bit}, static_cast<std::uint32_t>(value));
}

#if DVR_BOARD_NEWER
extern "C" void gpio_rts(int group, int bit, int value)
{
    Operation operation;
    drive({group, bit}, static_cast<std::uint32_t>(value) & 1);
    std::printf("===gpio_rts : %d %d %x\n", group, bit, read_level({group, bit}).value_or(0));
}
#endif

extern "C" void gpio_cpu_pin_set(void)
{
    Operation operation;
    std::string_view cpu = this_board().cpu;
    Pin pin = cpu == "HI3531" ? Pin{13, 7} : cpu == "HI3521" ? Pin{8, 4} : Pin{1, 2};
    set_direction(pin, 1, nullptr);
    write_level(pin, 1);
}

bool dvr::gpio::watchdog_command(int command, std::uint32_t value)
{
    Operation operation;
    // The watchdog's registers: the first word of a register write is its group, 4.
    auto write_register = [](std::uint32_t offset, std::uint32_t content) {
        return request(gpio::GPIO_WRITE_REG, gpio::register_group, offset, content);
    };
    switch (command) {
    case 2: {
        const bool loaded = write_register(0, value);
        return write_register(8, 3) && loaded;
    }
    case 3:
        return write_register(8, value);
    case 4:
        return write_register(12, value);
    case 5:
        return write_register(4, value);
    default:
        return false;
    }
}

extern "C" void gpio_ctrl(int command, int value)
{
    Operation operation;
    const auto v = static_cast<std::uint32_t>(value);
    switch (command) {
    case 2:
    case 3:
    case 4:
    case 5:
        gpio::watchdog_command(command, v);
        return;
    case 7:
    case 127:
        // The value is the direction as well: 0 leaves the pin an input.
        if (auto pin = output_pin(command, this_board())) {
            set_direction(*pin, v, "GPIO_SET_DIR error");
            write_level(*pin, v);
        }
        return;
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
        if (auto pin = output_pin(command, this_board()))
            drive(*pin, v & 1);
        return;
    default:
        return;
    }
}

extern "C" void gpio_logical_output(int code, int value)
{
    Operation operation;
    int command;
    switch (code) {
    case 0: command = 8; break;
    case 1: command = 9; break;
    case 20: command = 10; break;
    case 21: command = 12; break;
    case 13: command = 13; break;
    default: return;
    }
    const Board b = this_board();
    const int inverted = (value & 1) ^ 1;
    if (b.vendor == "OEM_UXA" || (b.vendor == "OEM_UXA_LCD" && command == 10))
        return gpio_ctrl(command, inverted);
    if (b.oem != "TARVEN")
        return gpio_ctrl(command, value);
    if (board::traits.tarven_hi3521a_boards && b.cpu == "HI3521A")
        return gpio_ctrl(command, command == 8 && b.channels == 4 ? inverted : value);
    if (b.cpu == "HI3520D" && b.channels == 2) {
        tarven_third_pin(command, static_cast<std::uint32_t>(value & 1));
        return gpio_ctrl(command, inverted);
    }
    gpio_ctrl(command, value);
}

extern "C" int gpio_board_input(int code)
{
    Operation operation;
    const Board b = this_board();
    const auto selected = static_cast<unsigned>(code);
    switch (selected & 0xFF) {
    case 0: return video_standard_jumper(b);
    case 1: return second_jumper(b);
    case 6: return pin_input(b, static_cast<int>((selected >> 8) & 0xFF));
    case 11: return front_panel_key(b);
    default: return -1;
    }
}

extern "C" void gpio_buzzer_on(void)
{
    gpio_ctrl(127, 1);
    ++buzzer_count;
}

extern "C" int gpio_buzzer_off(void)
{
    int count = buzzer_count.load();
    while (count > 0 && !buzzer_count.compare_exchange_weak(count, count - 1)) {
    }
    gpio_ctrl(127, 0);
    return count > 0 ? count - 1 : count;
}

#if DVR_BOARD_OLDER
extern "C" int gpio_buzzer_count(void)
{
    return buzzer_count.load();
}
#endif

extern "C" void gpio_beep(int seconds)
{
    beep_seconds.store(seconds);
    try {
        std::thread([] { gpio_beep_thread(); }).detach();
    } catch (const std::system_error&) {
        std::puts("pthread_create error");
    }
}

extern "C" int gpio_beep_thread(void)
{
    gpio_buzzer_on();
    // Read now: a beep started meanwhile has set the duration for both. A negative
    // duration is no beep at all, not a buzzer held on for good.
    platform::wait_seconds(static_cast<unsigned>(std::max(0, beep_seconds.load())));
    return gpio_buzzer_off();
}
