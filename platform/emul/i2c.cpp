// Emulated I2C bus behind the SoC vendor's driver (/dev/i2c): the chips a board may carry,
// answering the driver's six commands (platform/README.md).
//
// Description keys:
//   device = i2c
//   clock_chip = ADDRESS   a clock chip: registers 0..5 hold the time in BCD and run in UTC
//                          (register 2 the hour in 12-hour form); the rest plain bytes
//   chips = LIST           chips of one-byte registers and data (commands 1 and 3)
//   wide_chips = LIST      chips of four-byte registers and data (commands 9 and 11)
//   expanders = LIST       8-bit I/O expanders (commands 13 and 15)
//   inputs = FILE          what pulls the expanders' pins low: "CHIP VALUE" lines (default:
//                          the description's path + ".inputs"; missing: nothing)
//   registers = FILE       state: "CHIP REGISTER VALUE" lines and the clock's "clock MS SINCE"
//                          (default: + ".registers")
//   fails = LIST           CHIP or CHIP:REGISTER whose accesses fail as an absent chip's do
//   tick = MILLISECONDS    the clock moves this much per access instead of with real time
//   trace = FILE           optional: every request, in order
#include "platform/emul/clock_state.hpp"
#include "platform/emul/emulated_device.hpp"
#include "platform/i2c_abi.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dvr::emul {
namespace {

constexpr std::uint32_t no_register = UINT32_MAX;   // a `fails` entry for the whole chip

struct Bus {
    std::optional<std::uint32_t> clock_chip;
    std::set<std::uint32_t> chips, wide_chips, expanders;
    std::set<std::pair<std::uint32_t, std::uint32_t>> fails;
    std::uint32_t tick = 0;
    std::string inputs, registers, trace;
};

// The registers file, as it is between two requests.
struct State {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> values;
    // The clock chip: milliseconds into the current second, and the monotonic time they were
    // counted at.
    std::optional<std::pair<std::uint32_t, double>> clock;
};

// ---- The clock chip's time ------------------------------------------------------------

std::optional<int> from_bcd(std::uint32_t value, int low, int high)
{
    if (value > 0xFF || (value & 0x0F) > 9 || (value >> 4) > 9)
        return std::nullopt;
    const int decoded = static_cast<int>((value >> 4) * 10 + (value & 0x0F));
    if (decoded < low || decoded > high)
        return std::nullopt;
    return decoded;
}

std::uint32_t to_bcd(int value)
{
    return static_cast<std::uint32_t>((value / 10) << 4 | value % 10);
}

// Registers 0..5 as a UTC time, when they hold one; a chip holding anything else stands
// still, as one whose oscillator never started.
std::optional<time_t> chip_time(const std::uint32_t regs[6])
{
    const auto second = from_bcd(regs[0], 0, 59);
    const auto minute = from_bcd(regs[1], 0, 59);
    const auto hour12 = from_bcd(regs[2] & 0x1F, 0, 12);   // 0 reads as twelve does
    const auto day = from_bcd(regs[3], 1, 31);
    const auto month = from_bcd(regs[4], 1, 12);
    const auto year = from_bcd(regs[5], 0, 99);
    if (!second || !minute || !hour12 || !day || !month || !year)
        return std::nullopt;
    std::tm tm {};
    tm.tm_sec = *second;
    tm.tm_min = *minute;
    tm.tm_hour = (*hour12 == 12 ? 0 : *hour12) + ((regs[2] & 0x20) ? 12 : 0);
    tm.tm_mday = *day;
    tm.tm_mon = *month - 1;
    tm.tm_year = *year + 100;
    const time_t t = ::timegm(&tm);
    if (tm.tm_mday != *day)   // a day its month does not have
        return std::nullopt;
    return t;
}

void set_chip_time(std::uint32_t regs[6], time_t t)
{
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    const int hour = tm.tm_hour % 12;
    regs[0] = to_bcd(tm.tm_sec);
    regs[1] = to_bcd(tm.tm_min);
    regs[2] = (regs[2] & 0xC0) | (hour == 0 ? 0x12 : to_bcd(hour)) | (tm.tm_hour >= 12 ? 0x20 : 0);
    regs[3] = to_bcd(tm.tm_mday);
    regs[4] = to_bcd(tm.tm_mon + 1);
    regs[5] = to_bcd((tm.tm_year - 100) % 100);
}

// ---- State files -----------------------------------------------------------------------

std::optional<std::uint32_t> number(const std::string& text)
{
    std::optional<std::uint64_t> value = parse_size(text);
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

bool parse_state(const std::string& text, State& state)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string a, b, c, extra;
        if (!(words >> a))
            continue;
        if (!(words >> b >> c) || (words >> extra))
            return false;
        if (a == "clock") {
            char* end = nullptr;
            const double since = std::strtod(c.c_str(), &end);
            const auto ms = number(b);
            if (!ms || *ms > 999 || *end != '\0')
                return false;
            state.clock = {{*ms, since}};
            continue;
        }
        const auto chip = number(a), reg = number(b), value = number(c);
        if (!chip || !reg || !value)
            return false;
        state.values[{*chip, *reg}] = *value;
    }
    return true;
}

std::string format_state(const State& state)
{
    std::string text;
    char line[80];
    for (const auto& [key, value] : state.values) {
        std::snprintf(line, sizeof line, "0x%02" PRIx32 " 0x%02" PRIx32 " 0x%02" PRIx32 "\n",
                      key.first, key.second, value);
        text += line;
    }
    if (state.clock) {
        std::snprintf(line, sizeof line, "clock %" PRIu32 " %.9f\n", state.clock->first, state.clock->second);
        text += line;
    }
    return text;
}

// The level an expander's surroundings put on its pins: 0xFF when nothing pulls them.
std::uint32_t expander_inputs(const std::string& path, std::uint32_t chip)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return 0xFF;
    std::uint32_t level = 0xFF;
    char a[32], b[32];
    while (std::fscanf(file, "%31s %31s", a, b) == 2) {
        const auto c = number(a), v = number(b);
        if (c && v && *c == chip)
            level = *v & 0xFF;
    }
    std::fclose(file);
    return level;
}

// ---- The device ------------------------------------------------------------------------

enum class Kind { byte, wide, expander };

// The driver has no read or write of its own.
class I2cBus final : public WithoutReadWrite {
public:
    I2cBus(Description description, Bus bus) : description_(std::move(description)), bus_(std::move(bus)) {}

    int ioctl(int, unsigned long request, void* arg) override
    {
        Kind kind;
        bool write;
        switch (request) {
        case i2c::IIC_WRITE: kind = Kind::byte; write = true; break;
        case i2c::IIC_READ: kind = Kind::byte; write = false; break;
        case i2c::IIC_WRITE_WIDE: kind = Kind::wide; write = true; break;
        case i2c::IIC_READ_WIDE: kind = Kind::wide; write = false; break;
        case i2c::IIC_EXPANDER_WRITE: kind = Kind::expander; write = true; break;
        case i2c::IIC_EXPANDER_READ: kind = Kind::expander; write = false; break;
        default:
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        i2c::iic_data data {};
        std::memcpy(&data, arg, sizeof data);
        std::string line = std::to_string(request) + " " + bytes_of(arg);
        const int result = serve(kind, write, data);
        if (result == 0 && !write) {
            std::memcpy(arg, &data, sizeof data);
            char value[16];
            std::snprintf(value, sizeof value, "0x%02" PRIx32, data.value);
            line += std::string(" -> ") + value;
        } else {
            line += result == 0 ? " -> ok" : std::string(" -> ") + errno_name(errno);
        }
        const int saved = errno;
        if (!bus_.trace.empty())
            append_line(bus_.trace, line);
        errno = saved;
        return result;
    }

private:
    // The record as the driver received it, in memory order: five words of four bytes.
    static std::string bytes_of(const void* record)
    {
        const auto* b = static_cast<const unsigned char*>(record);
        std::string text;
        char hex[4];
        for (std::size_t i = 0; i < sizeof(i2c::iic_data); ++i) {
            if (i && i % 4 == 0)
                text += ' ';
            std::snprintf(hex, sizeof hex, "%02x", b[i]);
            text += hex;
        }
        return text;
    }

    static const char* errno_name(int error)
    {
        switch (error) {
        case EIO: return "EIO";
        case EINVAL: return "EINVAL";
        default: return "error";
        }
    }

    bool present(Kind kind, std::uint32_t chip) const
    {
        switch (kind) {
        case Kind::byte: return bus_.chips.count(chip) || bus_.clock_chip == chip;
        case Kind::wide: return bus_.wide_chips.count(chip) > 0;
        case Kind::expander: return bus_.expanders.count(chip) > 0;
        }
        return false;
    }

    int serve(Kind kind, bool write, i2c::iic_data& data)
    {
        const std::uint32_t width = kind == Kind::wide ? 4 : 1;
        if (data.reg_width != width || data.value_width != width || data.chip > 0xFF) {
            errno = EINVAL;
            return -1;
        }
        const std::uint32_t chip = data.chip;
        const std::uint32_t reg = kind == Kind::expander ? 0 : width == 1 ? data.reg & 0xFF : data.reg;
        const std::uint32_t mask = width == 1 ? 0xFF : UINT32_MAX;
        // A chip that does not answer its address: the driver reports the bus error.
        if (!present(kind, chip) || bus_.fails.count({chip, no_register}) || bus_.fails.count({chip, reg})) {
            errno = EIO;
            return -1;
        }
        LockedFile file(bus_.registers);
        State state;
        if (!file.ok() || !parse_state(file.read(), state)) {
            reject(description_, "bad registers file " + bus_.registers);
            errno = EIO;
            return -1;
        }
        const bool clock = kind == Kind::byte && bus_.clock_chip == chip;
        const double now = monotonic_seconds();
        if (clock && bus_.tick == 0)
            run_clock(state, state.clock ? static_cast<std::int64_t>((now - state.clock->second) * 1000) : 0);
        const std::pair key {chip, reg};
        if (write) {
            state.values[key] = data.value & mask;
            if (clock && reg == 0 && state.clock)
                state.clock->first = 0;   // setting the seconds starts a new second
        } else if (kind == Kind::expander) {
            const auto latch = state.values.find(key);
            data.value = (latch == state.values.end() ? 0xFF : latch->second) & expander_inputs(bus_.inputs, chip);
        } else {
            const auto found = state.values.find(key);
            data.value = found == state.values.end() ? 0 : found->second;
        }
        if (clock) {
            if (bus_.tick)
                run_clock(state, bus_.tick);
            state.clock->second = now;
        }
        if (!file.replace(format_state(state))) {
            errno = EIO;
            return -1;
        }
        return 0;
    }

    // Moves the clock chip's time on by `ms`.
    void run_clock(State& state, std::int64_t ms) const
    {
        if (!state.clock)
            state.clock = {{0, monotonic_seconds()}};
        const std::int64_t total = state.clock->first + (ms > 0 ? ms : 0);
        state.clock->first = static_cast<std::uint32_t>(total % 1000);
        const std::int64_t seconds = total / 1000;
        if (seconds == 0)
            return;
        const std::uint32_t chip = *bus_.clock_chip;
        std::uint32_t regs[6];
        for (std::uint32_t r = 0; r < 6; ++r) {
            const auto found = state.values.find({chip, r});
            regs[r] = found == state.values.end() ? 0 : found->second;
        }
        const std::optional<time_t> t = chip_time(regs);
        if (!t)
            return;
        set_chip_time(regs, *t + static_cast<time_t>(seconds));
        for (std::uint32_t r = 0; r < 6; ++r)
            state.values[{chip, r}] = regs[r];
    }

    Description description_;
    Bus bus_;
};

// The words of a list separated by commas or blanks.
std::vector<std::string> list_words(const std::string* text)
{
    std::vector<std::string> out;
    if (!text)
        return out;
    std::string list = *text;
    for (char& c : list)
        if (c == ',')
            c = ' ';
    std::istringstream words(list);
    for (std::string word; words >> word;)
        out.push_back(word);
    return out;
}

bool address_list(const Description& d, const char* key, std::set<std::uint32_t>& out, std::string& error)
{
    for (const std::string& word : list_words(d.find(key))) {
        const auto address = number(word);
        if (!address || *address > 0xFF) {
            error = std::string("bad address in '") + key + "': " + word;
            return false;
        }
        out.insert(*address);
    }
    return true;
}

bool fails_list(const Description& d, Bus& bus, std::string& error)
{
    for (const std::string& word : list_words(d.find("fails"))) {
        const auto colon = word.find(':');
        const auto chip = number(word.substr(0, colon));
        const auto reg = colon == std::string::npos ? std::optional(no_register) : number(word.substr(colon + 1));
        if (!chip || *chip > 0xFF || !reg) {
            error = "bad entry in 'fails': " + word;
            return false;
        }
        bus.fails.insert({*chip, *reg});
    }
    return true;
}

}  // namespace

OpenedDevice open_i2c(const Description& d, int flags)
{
    std::string bad = d.unknown_key(
        {"clock_chip", "chips", "wide_chips", "expanders", "inputs", "registers", "fails", "tick", "trace"});
    if (!bad.empty()) {
        reject(d, "unknown key '" + bad + "'");
        return {};
    }
    Bus bus;
    std::string error;
    std::uint32_t clock_chip = 0;
    if (d.find("clock_chip")) {
        if (!read_u32(d, "clock_chip", clock_chip, error) || clock_chip > 0xFF) {
            reject(d, error.empty() ? "bad value for 'clock_chip'" : error);
            return {};
        }
        bus.clock_chip = clock_chip;
    }
    if (!address_list(d, "chips", bus.chips, error) || !address_list(d, "wide_chips", bus.wide_chips, error) ||
        !address_list(d, "expanders", bus.expanders, error) || !fails_list(d, bus, error) ||
        !read_u32(d, "tick", bus.tick, error, true)) {
        reject(d, error);
        return {};
    }
    auto file = [&](const char* key, const char* suffix) {
        const std::string* name = d.find(key);
        if (name)
            return d.resolve(*name);
        return suffix ? d.path + suffix : std::string();
    };
    bus.inputs = file("inputs", ".inputs");
    bus.registers = file("registers", ".registers");
    bus.trace = file("trace", nullptr);
    UniqueFd fd(::open(bus.registers.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (flags & O_NONBLOCK), 0644));
    if (!fd)
        return {};
    return {std::move(fd), std::make_unique<I2cBus>(d, std::move(bus))};
}

}  // namespace dvr::emul
