// Emulated GPIO driver (/dev/higpio): the board's pins, what its surroundings do to them
// (input levels, pressed keys of a matrix, a shift register) and the watchdog behind the
// register-write call, all in state files (platform/README.md).
//
// Description keys:
//   device = gpio
//   pins = FILE            directions and driven levels (main state file; default PATH.pins)
//   inputs = FILE          written by whoever plays the board's surroundings (PATH.inputs)
//   registers = FILE       log of register writes, "OFFSET VALUE" a line (PATH.registers)
//   watchdog = FILE        whether the watchdog is armed and since when (PATH.watchdog)
//   trace = FILE           optional: every pin request, in order
//   shift_register = CLOCK LOAD DATA    optional: pins of a parallel-in shift register
#include "platform/emul/emulated_device.hpp"
#include "platform/file_io.hpp"
#include "platform/gpio_abi.hpp"
#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dvr::emul {
namespace {

constexpr std::uint32_t groups = 16;
constexpr std::uint32_t bits_per_group = 8;
constexpr std::size_t pin_count = groups * bits_per_group;

std::string pin_name(std::size_t pin)
{
    return std::to_string(pin / bits_per_group) + "." + std::to_string(pin % bits_per_group);
}

// "G.B" with a group below 16 and a bit below 8.
std::optional<std::size_t> parse_pin(std::string_view text)
{
    auto dot = text.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    auto group = parse_size(text.substr(0, dot));
    auto bit = parse_size(text.substr(dot + 1));
    if (!group || !bit || *group >= groups || *bit >= bits_per_group)
        return std::nullopt;
    return static_cast<std::size_t>(*group * bits_per_group + *bit);
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos)
            break;
        std::size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string_view::npos)
            end = line.size();
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// Calls `each(line number, words)` for every line that is neither empty nor a comment;
// stops at the first line it refuses.
template <typename Each>
bool for_each_line(std::string_view text, Each each)
{
    int line_no = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        auto w = words(line);
        if (w.empty() || w.front().front() == '#')
            continue;
        if (!each(line_no, w))
            return false;
    }
    return true;
}

bool read_whole(int fd, std::string& text)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    text.resize(static_cast<std::size_t>(st.st_size));
    const platform::Transfer read = platform::read_all_at(fd, text.data(), text.size(), 0);
    text.resize(read.done);
    return read.error == 0;
}

bool read_path(const std::string& path, std::string& text)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        text.clear();
        return errno == ENOENT;   // not written yet
    }
    return read_whole(fd.get(), text);
}

bool append_path(const std::string& path, const std::string& line)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    return fd && platform::write_all(fd.get(), line).whole;
}

// For files that others poll: replaced whole, never seen half written.
bool replace_path(const std::string& path, const std::string& text)
{
    platform::FileReplacement file(path, 0644);
    return file.write(text) && file.commit();
}

struct PinState {
    bool touched = false;   // never touched: an input with a low data latch
    bool output = false;
    bool level = false;     // the data latch: what the pin drives while it is an output
};

// What the driver keeps: the pins and the contents of the shift register.
struct State {
    std::array<PinState, pin_count> pins {};
    unsigned shift = 0;
};

// What the board's surroundings do to its pins.
struct Inputs {
    std::array<std::optional<bool>, pin_count> level {};          // unset: pulled up, 1
    std::vector<std::pair<std::size_t, std::size_t>> presses;      // (row, column)
    unsigned shift = 0;                                            // parallel inputs
};

struct ShiftPins {
    std::size_t clock, load, data;
};

struct Files {
    std::string pins, inputs, registers, watchdog, trace;
};

class GpioDevice final : public EmulatedDevice {
public:
    GpioDevice(Description description, Files files, std::optional<ShiftPins> shift)
        : description_(std::move(description)), files_(std::move(files)), shift_(shift)
    {
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        if (request != gpio::GPIO_SET_DIR && request != gpio::GPIO_READ_BIT &&
            request != gpio::GPIO_WRITE_BIT && request != gpio::GPIO_WRITE_REG) {
            errno = ENOTTY;
            return -1;
        }
        gpio::gpio_data data {};
        std::memcpy(&data, arg, sizeof data);

        // The buzzer's beep thread and the main thread share the device within a process,
        // tests and the simulated recorder read the state files from others.
        std::lock_guard guard(mutex_);
        FileLock lock(fd);
        if (request == gpio::GPIO_WRITE_REG)
            return write_register(data);
        if (data.group >= groups || data.bit >= bits_per_group) {
            errno = EINVAL;
            return -1;
        }
        const std::size_t pin = data.group * bits_per_group + data.bit;
        State state;
        Inputs inputs;
        std::string error;
        if (!load_state(fd, state, error) || !load_inputs(inputs, error)) {
            reject(description_, error);
            return -1;
        }

        std::string trace;
        if (request == gpio::GPIO_READ_BIT) {
            sync_parallel_load(state, inputs);
            data.value = state.pins[pin].output ? state.pins[pin].level : input_level(state, inputs, pin);
            std::memcpy(arg, &data, sizeof data);
            trace = "read " + pin_name(pin) + " " + std::to_string(data.value);
        } else {
            const bool clock_before = shift_ && level(state, inputs, shift_->clock);
            PinState& p = state.pins[pin];
            p.touched = true;
            if (request == gpio::GPIO_SET_DIR) {
                p.output = data.value != 0;
                trace = "dir " + pin_name(pin) + " " + (p.output ? "out" : "in");
            } else {
                p.level = data.value != 0;
                trace = "write " + pin_name(pin) + " " + std::to_string(p.level ? 1 : 0);
            }
            if (shift_ && !sync_parallel_load(state, inputs) && !clock_before &&
                level(state, inputs, shift_->clock))
                state.shift = (state.shift << 1) & 0xFF;   // serial input tied low
        }
        if (!save_state(fd, state) || (!files_.trace.empty() && !append_path(files_.trace, trace + "\n"))) {
            reject(description_, "cannot write its state: " + std::string(std::strerror(errno)));
            errno = EIO;
            return -1;
        }
        return 0;
    }

private:
    class FileLock {
    public:
        explicit FileLock(int fd) : fd_(fd) { ::flock(fd_, LOCK_EX); }
        ~FileLock() { ::flock(fd_, LOCK_UN); }
        FileLock(const FileLock&) = delete;
        FileLock& operator=(const FileLock&) = delete;

    private:
        int fd_;
    };

    // A pin that is not driven reads what its surroundings put on it: a pressed key pulls
    // its column low while its row is driven low; the shift register drives its data pin.
    unsigned input_level(const State& state, const Inputs& inputs, std::size_t pin) const
    {
        if (shift_ && pin == shift_->data)
            return (state.shift >> 7) & 1;
        bool high = inputs.level[pin].value_or(true);
        for (auto [row, column] : inputs.presses)
            if (column == pin && state.pins[row].output && !state.pins[row].level)
                high = false;
        return high ? 1 : 0;
    }

    bool level(const State& state, const Inputs& inputs, std::size_t pin) const
    {
        return state.pins[pin].output ? state.pins[pin].level : input_level(state, inputs, pin) != 0;
    }

    // While the load pin is low the register follows its parallel inputs.
    bool sync_parallel_load(State& state, const Inputs& inputs) const
    {
        if (!shift_ || level(state, inputs, shift_->load))
            return false;
        state.shift = inputs.shift;
        return true;
    }

    bool load_state(int fd, State& state, std::string& error) const
    {
        std::string text;
        if (!read_whole(fd, text)) {
            error = "cannot read " + files_.pins + ": " + std::strerror(errno);
            return false;
        }
        return for_each_line(text, [&](int line_no, const std::vector<std::string_view>& w) {
            std::optional<std::size_t> pin;
            if (w.size() == 2 && w[0] == "shift") {
                auto v = parse_size(w[1]);
                if (v && *v <= 0xFF) {
                    state.shift = static_cast<unsigned>(*v);
                    return true;
                }
            } else if (w.size() == 3 && (pin = parse_pin(w[0])) && (w[1] == "in" || w[1] == "out") &&
                       (w[2] == "0" || w[2] == "1")) {
                state.pins[*pin] = {true, w[1] == "out", w[2] == "1"};
                return true;
            }
            error = files_.pins + " line " + std::to_string(line_no) + ": not a pin state";
            return false;
        });
    }

    bool save_state(int fd, const State& state) const
    {
        std::string text;
        for (std::size_t pin = 0; pin < pin_count; ++pin) {
            const PinState& p = state.pins[pin];
            if (p.touched)
                text += pin_name(pin) + (p.output ? " out " : " in ") + (p.level ? "1" : "0") + "\n";
        }
        if (shift_) {
            char line[16];
            std::snprintf(line, sizeof line, "shift 0x%02x\n", state.shift);
            text += line;
        }
        return platform::write_all_at(fd, text.data(), text.size(), 0).whole &&
               ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    }

    bool load_inputs(Inputs& inputs, std::string& error) const
    {
        std::string text;
        if (!read_path(files_.inputs, text)) {
            error = "cannot read " + files_.inputs + ": " + std::strerror(errno);
            return false;
        }
        return for_each_line(text, [&](int line_no, const std::vector<std::string_view>& w) {
            std::optional<std::size_t> a, b;
            std::optional<std::uint64_t> v;
            if (w.size() == 3 && w[0] == "level" && (a = parse_pin(w[1])) && (w[2] == "0" || w[2] == "1")) {
                inputs.level[*a] = w[2] == "1";
                return true;
            }
            if (w.size() == 3 && w[0] == "press" && (a = parse_pin(w[1])) && (b = parse_pin(w[2]))) {
                inputs.presses.emplace_back(*a, *b);
                return true;
            }
            if (w.size() == 2 && w[0] == "shift" && (v = parse_size(w[1])) && *v <= 0xFF) {
                inputs.shift = static_cast<unsigned>(*v);
                return true;
            }
            error = files_.inputs + " line " + std::to_string(line_no) +
                    ": expected 'level G.B 0|1', 'press ROW COLUMN' or 'shift VALUE'";
            return false;
        });
    }

    // The watchdog: the control register (offset 8) arms it when both its counter and its
    // reset are enabled (bits 0 and 1); while it is armed, writing the load value (0), the
    // counter (4) or the clear register (12) starts its count again. When the count runs out
    // is the board's business: the time the count started is what the state file keeps.
    int write_register(const gpio::gpio_data& data)
    {
        if (data.group != gpio::register_group) {
            errno = EINVAL;
            return -1;
        }
        std::string text;
        if (!read_path(files_.watchdog, text)) {
            reject(description_, "cannot read " + files_.watchdog + ": " + std::strerror(errno));
            return -1;
        }
        bool armed = text.find("armed = 1") != std::string::npos;
        std::string since;
        if (auto at = text.find("since = "); at != std::string::npos)
            since = text.substr(at + 8, text.find('\n', at) - at - 8);

        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        char now_text[32];
        std::snprintf(now_text, sizeof now_text, "%lld.%09ld", static_cast<long long>(now.tv_sec),
                      now.tv_nsec);
        if (data.bit == 8) {
            bool arming = (data.value & 3) == 3;
            if (arming && !armed)
                since = now_text;
            armed = arming;
        } else if (armed && (data.bit == 0 || data.bit == 4 || data.bit == 12)) {
            since = now_text;
        }

        std::string state = armed ? "armed = 1\nsince = " + since + "\n" : "armed = 0\n";
        if (!append_path(files_.registers,
                         std::to_string(data.bit) + " " + std::to_string(data.value) + "\n") ||
            !replace_path(files_.watchdog, state)) {
            reject(description_, "cannot write its state: " + std::string(std::strerror(errno)));
            errno = EIO;
            return -1;
        }
        return 0;
    }

    Description description_;
    Files files_;
    std::optional<ShiftPins> shift_;
    std::mutex mutex_;
};

}  // namespace

OpenedDevice open_gpio(const Description& d, int flags)
{
    std::string bad = d.unknown_key({"pins", "inputs", "registers", "watchdog", "trace", "shift_register"});
    if (!bad.empty()) {
        reject(d, "unknown key '" + bad + "'");
        return {};
    }
    std::optional<ShiftPins> shift;
    if (const std::string* text = d.find("shift_register")) {
        auto w = words(*text);
        std::optional<std::size_t> clock, load, data;
        if (w.size() != 3 || !(clock = parse_pin(w[0])) || !(load = parse_pin(w[1])) ||
            !(data = parse_pin(w[2])) || *clock == *load || *clock == *data || *load == *data) {
            reject(d, "shift_register must name three pins: CLOCK LOAD DATA");
            return {};
        }
        shift = ShiftPins{*clock, *load, *data};
    }
    auto file = [&d](std::string_view key, const char* suffix) {
        const std::string* name = d.find(key);
        return name ? d.resolve(*name) : suffix ? d.path + suffix : std::string();
    };
    Files files {file("pins", ".pins"), file("inputs", ".inputs"), file("registers", ".registers"),
                 file("watchdog", ".watchdog"), file("trace", nullptr)};

    UniqueFd fd(::open(files.pins.c_str(), (flags & O_ACCMODE) | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        reject(d, "cannot open " + files.pins + ": " + std::strerror(errno));
        return {};
    }
    return {std::move(fd), std::make_unique<GpioDevice>(d, std::move(files), shift)};
}

}  // namespace dvr::emul
