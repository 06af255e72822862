// Emulated framebuffer: one HiFB display layer whose pixels and settings live in state files.
//
// Description keys (platform/README.md):
//   device = fb
//   memory         bytes of display memory (default: xres x yres x 2)
//   xres, yres     visible size at power-on (default 1920 x 1080; also the virtual size)
//   compression    yes | no: whether the layer takes FBIOPUT_COMPRESSION_HIFB (default no)
//   pixels, state  state files; default: the description's path + ".pixels" / ".state"
// The pixels file is the display memory (created black); the state file holds the settings
// the programs made, so that they last from one open, and one process, to the next.
#include "platform/emul/emulated_device.hpp"
#include "platform/emul/framebuffer.hpp"
#include "platform/fb_abi.hpp"
#include "platform/file_io.hpp"
#include "platform/emul/media_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace dvr::emul {
namespace {

// The description's values after their defaults and checks. memory stays 0 until read_config reads
// or derives it.
struct Config {
    std::uint32_t memory = 0;
    std::uint32_t xres = 1920;
    std::uint32_t yres = 1080;
    bool compression = false;
    std::string pixels;
    std::string state;
};

// The layer's current settings. The FBIOPUT_COMPRESSION_HIFB and FBIOPUT_SHOW_HIFB ioctls store
// only 0 or 1 in compression and shown.
struct Settings {
    std::uint32_t xres, yres, xres_virtual, yres_virtual, xoffset, yoffset;
    std::uint32_t bits_per_pixel;
    std::uint32_t buffer_mode;
    std::uint32_t compression;
    std::uint32_t shown;
};

// The state file, one "key = value" per line, in this order.
struct Field {
    const char* key;
    std::uint32_t Settings::*value;
};
// This table sets the order save_settings writes, and it lists the only names load_settings
// accepts.
constexpr Field fields[] = {
    {"xres", &Settings::xres},
    {"yres", &Settings::yres},
    {"xres_virtual", &Settings::xres_virtual},
    {"yres_virtual", &Settings::yres_virtual},
    {"xoffset", &Settings::xoffset},
    {"yoffset", &Settings::yoffset},
    {"bits_per_pixel", &Settings::bits_per_pixel},
    {"buffer_mode", &Settings::buffer_mode},
    {"compression", &Settings::compression},
    {"shown", &Settings::shown},
};

// The settings that the variable screen information carries.
constexpr std::pair<std::uint32_t Settings::*, std::uint32_t fb::fb_var_screeninfo::*>
    screen_fields[] = {
        {&Settings::xres, &fb::fb_var_screeninfo::xres},
        {&Settings::yres, &fb::fb_var_screeninfo::yres},
        {&Settings::xres_virtual, &fb::fb_var_screeninfo::xres_virtual},
        {&Settings::yres_virtual, &fb::fb_var_screeninfo::yres_virtual},
        {&Settings::xoffset, &fb::fb_var_screeninfo::xoffset},
        {&Settings::yoffset, &fb::fb_var_screeninfo::yoffset},
        {&Settings::bits_per_pixel, &fb::fb_var_screeninfo::bits_per_pixel},
};

bool read_config(const Description& d, Config& c, std::string& error)
{
    std::string bad = d.unknown_key({"memory", "xres", "yres", "compression", "pixels", "state"});
    if (!bad.empty()) {
        error = "unknown key '" + bad + "'";
        return false;
    }
    if (!read_u32(d, "xres", c.xres, error, true) || !read_u32(d, "yres", c.yres, error, true) ||
        !read_u32(d, "memory", c.memory, error, true))
        return false;
    // Two bytes per pixel. The default 1920 x 1080 needs 4147200 bytes, and that becomes memory
    // when the key is absent.
    const std::uint64_t visible = std::uint64_t(c.xres) * c.yres * 2;
    if (!d.find("memory"))
        c.memory = visible <= UINT32_MAX ? static_cast<std::uint32_t>(visible) : 0;
    if (c.xres == 0 || c.yres == 0 || visible > c.memory) {
        error = "the visible size must be set and fit the memory";
        return false;
    }
    if (const std::string* text = d.find("compression")) {
        if (*text != "yes" && *text != "no") {
            error = "compression must be yes or no";
            return false;
        }
        c.compression = *text == "yes";
    }
    const std::string* pixels = d.find("pixels");
    const std::string* state = d.find("state");
    // Names given in the description and the default names are both passed through resolve.
    c.pixels = d.resolve(pixels ? *pixels : d.path + ".pixels");
    c.state = d.resolve(state ? *state : d.path + ".state");
    return true;
}

Settings power_on(const Config& c)
{
    // At power-on the virtual size equals the visible size, there is no offset and no buffer mode,
    // compression is off and the layer is hidden.
    return {c.xres, c.yres, c.xres, c.yres, 0, 0, 16, fb::buffer_mode_none, 0, 0};
}

// What a layer with `memory` bytes takes: the checks of FBIOPUT_VSCREENINFO.
bool acceptable(const Settings& s, std::uint32_t memory)
{
    // Sums and products are done in 64 bits so they cannot wrap. Example: with 4147200 bytes, a
    // 1920 x 2160 virtual buffer needs 8294400 bytes and is refused.
    return s.bits_per_pixel == 16 && s.xres && s.yres && s.xres_virtual >= s.xres &&
           s.yres_virtual >= s.yres && std::uint64_t(s.xoffset) + s.xres <= s.xres_virtual &&
           std::uint64_t(s.yoffset) + s.yres <= s.yres_virtual &&
           std::uint64_t(s.xres_virtual) * s.yres_virtual * 2 <= memory;
}

// The settings as they were left, or the power-on ones when no program changed them yet.
bool load_settings(const Config& c, Settings& s, std::string& error)
{
    // Starting from the power-on settings means a key missing from the file keeps its power-on
    // value.
    s = power_on(c);
    UniqueFile file(std::fopen(c.state.c_str(), "re"));
    if (!file) {
        // A missing state file means no program has changed the settings yet.
        if (errno == ENOENT)
            return true;
        error = "cannot read " + c.state + ": " + std::strerror(errno);
        return false;
    }
    char key[32];
    unsigned long value = 0;
    // Each match overwrites its field, with the value truncated to 32 bits. A name not in fields
    // is read and ignored. The loop stops at the first text that does not fit the pattern.
    while (std::fscanf(file.get(), " %31[a-z_] = %lu", key, &value) == 2)
        for (const Field& f : fields)
            if (std::strcmp(f.key, key) == 0)
                s.*f.value = static_cast<std::uint32_t>(value);
    // End of file tells a fully parsed file from one that stopped at a bad line. It must be
    // checked before reset closes the stream.
    const bool whole = std::feof(file.get());
    file.reset();
    // Stored settings must pass the same checks as FBIOPUT_VSCREENINFO and FBIOPUT_LAYER_INFO
    // would apply.
    if (!whole || !acceptable(s, c.memory) || s.buffer_mode > fb::buffer_mode_double) {
        error = c.state + " holds settings this layer cannot have";
        return false;
    }
    return true;
}

bool save_settings(const Config& c, const Settings& s)
{
    std::string text;
    for (const Field& f : fields)
        text += std::string(f.key) + " = " + std::to_string(s.*f.value) + "\n";
    // The whole file is truncated and rewritten on each change. Failure is reported only as false,
    // and callers turn it into EIO.
    UniqueFd fd(::open(c.state.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && platform::write_all(fd.get(), text).whole;
}

// Opens the display memory; creates it black when it does not exist yet.
UniqueFd open_pixels(const Config& c, int flags, std::string& error)
{
    // Opens with the caller's flags. Only when the file does not exist is it created, sized to
    // memory with ftruncate so it reads as zero (black), and reopened with those flags.
    UniqueFd fd(::open(c.pixels.c_str(), flags | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        UniqueFd created(::open(c.pixels.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (created && ::ftruncate(created.get(), c.memory) == 0)
            fd = UniqueFd(::open(c.pixels.c_str(), flags | O_CLOEXEC));
    }
    struct stat st {};
    // The file must hold exactly memory bytes, so a pixels file made for another memory size is
    // refused.
    if (!fd)
        error = "cannot open " + c.pixels + ": " + std::strerror(errno);
    else if (::fstat(fd.get(), &st) != 0 || st.st_size != off_t(c.memory))
        error = c.pixels + " holds " + std::to_string(st.st_size) + " bytes, not " +
                std::to_string(c.memory);
    else
        return fd;
    return {};
}

// Sets errno and returns -1, so each ioctl branch can hand its failure straight back.
int refuse(int error)
{
    errno = error;
    return -1;
}

// The settings are read from the state file only at open. Every change is written to the file
// before settings_ takes it. memory_ is a read-write descriptor used by refresh.
class FbDevice final : public EmulatedDevice {
public:
    FbDevice(Config config, Settings settings, UniqueFd memory)
        : config_(std::move(config)), settings_(settings), memory_(std::move(memory))
    {
    }

    int ioctl(int, unsigned long request, void* arg) override
    {
        // A null argument is refused before the request is looked at, so even an unknown request
        // then gives EFAULT, not ENOTTY.
        if (!arg)
            return refuse(EFAULT);
        switch (request) {
        case fb::FBIOGET_VSCREENINFO:
            return get_var(arg);
        case fb::FBIOPUT_VSCREENINFO:
            return put_var(arg);
        case fb::FBIOPUT_COMPRESSION_HIFB:
            // Only a description with "compression = yes" accepts this call.
            if (!config_.compression)
                return refuse(EPERM);
            return set(&Settings::compression, word(arg) != 0);
        case fb::set_layer_info:
            return set_layer(arg);
        case fb::FBIOPUT_SHOW_HIFB:
            return set(&Settings::shown, word(arg) != 0);
        case fb::refresh_rect:
            return refresh(arg);
        default:
            return refuse(ENOTTY);
        }
    }

private:
    // Copies the four bytes out, so the caller's pointer need not be aligned.
    static std::uint32_t word(const void* arg)
    {
        std::uint32_t w;
        std::memcpy(&w, arg, sizeof w);
        return w;
    }

    // The change is made on a copy. If the state file cannot be written, settings_ stays as it
    // was.
    int set(std::uint32_t Settings::*field, std::uint32_t value)
    {
        Settings changed = settings_;
        changed.*field = value;
        return commit(changed);
    }

    int commit(const Settings& changed)
    {
        if (!save_settings(config_, changed))
            return refuse(EIO);
        settings_ = changed;
        return 0;
    }

    // Only the screen_fields members are filled and the rest stays zero. The colour layout is
    // ARGB1555: blue at bit 0, green at 5, red at 10 (five bits each), and one alpha bit at 15.
    int get_var(void* arg) const
    {
        fb::fb_var_screeninfo var {};
        for (auto [setting, field] : screen_fields)
            var.*field = settings_.*setting;
        var.transp = {15, 1, 0};
        var.red = {10, 5, 0};
        var.green = {5, 5, 0};
        var.blue = {0, 5, 0};
        std::memcpy(arg, &var, sizeof var);
        return 0;
    }

    int put_var(void* arg)
    {
        fb::fb_var_screeninfo var;
        // Only the screen_fields members of the caller's record are used. For example, asking for
        // 32 bits per pixel gives EINVAL.
        std::memcpy(&var, arg, sizeof var);
        Settings changed = settings_;
        for (auto [setting, field] : screen_fields)
            changed.*setting = var.*field;
        // Only ARGB1555 is emulated, and the display buffer must fit the layer's memory.
        if (!acceptable(changed, config_.memory))
            return refuse(EINVAL);
        if (commit(changed) != 0)
            return -1;
        return get_var(arg);  // the caller's record now holds what was applied
    }

    // A mask bit other than the buffer mode gives EINVAL. An empty mask succeeds without writing
    // the state file.
    int set_layer(const void* arg)
    {
        fb::layer_info info;
        std::memcpy(&info, arg, sizeof info);
        // Of the layer's settings only the buffer mode is emulated.
        if (info.mask & ~fb::mask_buffer_mode)
            return refuse(EINVAL);
        if (!(info.mask & fb::mask_buffer_mode))
            return 0;
        if (info.buffer_mode > fb::buffer_mode_double)
            return refuse(EINVAL);
        return set(&Settings::buffer_mode, info.buffer_mode);
    }

    // Copies the rectangle of the canvas into the display buffer at the same place; what
    // lies outside the display buffer is not shown.
    int refresh(const void* arg)
    {
        fb::refresh_request r;
        std::memcpy(&r, arg, sizeof r);
        const fb::canvas& c = r.canvas;
        const fb::rect& rect = r.rect;
        // With buffer_mode_none there is nothing to copy into, so refresh fails until a layer-info
        // call sets another mode.
        if (settings_.buffer_mode == fb::buffer_mode_none)
            return refuse(EINVAL);  // no display buffer to copy into
        // Each canvas row must hold at least width ARGB1555 pixels, which is width * 2 bytes.
        if (c.format != fb::format_argb1555 || c.width == 0 || c.height == 0 ||
            std::uint64_t(c.pitch) < std::uint64_t(c.width) * 2)
            return refuse(EINVAL);
        // The rectangle must lie inside the canvas. The sums are 64-bit so large ints cannot wrap.
        if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0 ||
            std::int64_t(rect.x) + rect.width > c.width ||
            std::int64_t(rect.y) + rect.height > c.height)
            return refuse(EINVAL);
        const std::uint64_t canvas_bytes = std::uint64_t(c.pitch) * c.height;
        // media_memory_at takes a 32-bit length. An empty span from it is reported as EFAULT.
        if (canvas_bytes > UINT32_MAX)
            return refuse(EINVAL);
        std::span<unsigned char> canvas =
            media_memory_at(c.phys, static_cast<std::uint32_t>(canvas_bytes));
        if (canvas.empty())
            return refuse(EFAULT);

        const auto x = static_cast<std::uint32_t>(rect.x);
        const auto y = static_cast<std::uint32_t>(rect.y);
        // The copy is clipped to the virtual buffer. Example: with xres_virtual 1920, x 1900 and
        // width 100, right is 1920, so 20 pixels (40 bytes) are copied per row.
        const std::uint32_t right = std::min<std::uint32_t>(x + rect.width, settings_.xres_virtual);
        const std::uint32_t bottom =
            std::min<std::uint32_t>(y + rect.height, settings_.yres_virtual);
        // When x lies beyond the virtual width, x < right is false, nothing is copied and the call
        // still returns 0.
        for (std::uint32_t row = y; row < bottom && x < right; ++row) {
            const unsigned char* from = canvas.data() + std::size_t(row) * c.pitch + 2 * x;
            // The pixels file is row-major, with xres_virtual pixels per row. Example: row 10 and
            // x 5 at width 1920 give (10 * 1920 + 5) * 2 = 38410.
            const off_t to = (off_t(row) * settings_.xres_virtual + x) * 2;
            const std::size_t bytes = std::size_t(right - x) * 2;
            if (::pwrite(memory_.get(), from, bytes, to) != ssize_t(bytes))
                return refuse(EIO);
        }
        return 0;
    }

    Config config_;
    Settings settings_;
    UniqueFd memory_;  // the pixels file, for the refresh whatever the caller's open mode
};

}  // namespace

// The config, settings and both descriptors must all succeed before a device is returned. Any
// failure is reported through reject as EINVAL.
OpenedDevice open_fb(const Description& d, int flags)
{
    Config config;
    Settings settings;
    std::string error;
    if (!read_config(d, config, error) || !load_settings(config, settings, error)) {
        reject(d, error);
        return {};
    }
    // Of the caller's flags only the access mode and the sync and non-blocking bits are kept, so
    // flags such as O_TRUNC never reach the pixels file.
    int state_flags = flags & (O_ACCMODE | O_SYNC | O_DSYNC | O_NONBLOCK);
    UniqueFd fd = open_pixels(config, state_flags, error);
    // The second, read-write descriptor is opened only once the first exists. It lets refresh
    // write even when the caller opened read-only.
    UniqueFd memory = fd ? open_pixels(config, O_RDWR, error) : UniqueFd();
    if (!memory) {
        reject(d, error);
        return {};
    }
    return {std::move(fd), std::make_unique<FbDevice>(std::move(config), settings,
                                                      std::move(memory))};
}

// Reads the settings the same way open_fb does, but never creates the pixels file.
std::optional<Screen> read_screen(const std::string& device, std::string& error)
{
    ProbeResult probed = probe(device.c_str());
    if (probed.kind != Probe::description || probed.description.family != "fb") {
        error = device + " is no emulated framebuffer";
        return std::nullopt;
    }
    Config config;
    Settings s;
    if (!read_config(probed.description, config, error) || !load_settings(config, s, error))
        return std::nullopt;

    Screen screen;
    screen.xres = s.xres;
    screen.yres = s.yres;
    screen.xres_virtual = s.xres_virtual;
    screen.yres_virtual = s.yres_virtual;
    screen.bits_per_pixel = s.bits_per_pixel;
    screen.buffer_mode = s.buffer_mode;
    screen.compression = s.compression != 0;
    screen.shown = s.shown != 0;
    // Zeroed pixels are black, and they are returned as they are when the pixels file does not
    // exist yet.
    screen.pixels.assign(std::size_t(s.xres_virtual) * s.yres_virtual, 0);

    // A layer that no program opened yet has black memory.
    UniqueFd fd(::open(config.pixels.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        return screen;
    std::vector<unsigned char> bytes(screen.pixels.size() * 2);
    // The file must supply the whole virtual buffer from offset 0, or the read fails.
    if (!fd || !platform::read_all_at(fd.get(), bytes.data(), bytes.size(), 0).whole) {
        error = "cannot read " + config.pixels;
        return std::nullopt;
    }
    for (std::size_t i = 0; i < screen.pixels.size(); ++i)
        screen.pixels[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return screen;
}

}  // namespace dvr::emul
