// Reading the board description from /root/application/dvrinfo.
//
// Keys are found by plain substring search in the whole text, in a fixed order, and the
// first occurrence wins: a short key also matches inside a longer key or an earlier value.
// Boards in the field were read that way, so the matching stays as it is.
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#include "platform/fd.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace dvr::mi {
namespace {

// How a key's line is printed once its field is stored.
enum class Say { nothing, text, value, value_twice, value_twice_long };

// How a value is parsed follows from its field: texts are copied, u32 fields read "0x%x",
// u16 and u8 fields "%d" cut to their width.
using Field = std::variant<rec::Text<record>, rec::U32<record>, rec::U16<record>, rec::U8<record>>;

struct KeyRule {
    const char* key;
    Field field;
    Say say;
    const char* message;        // library reader
    const char* upgrade_message;  // upgrade program's reader, when it differs
    int negative_gives = -1;    // replaces a negative number; -1: no rule
    int missing_default = -1;   // stored before the key is searched; -1: none
    bool default_channel_low_byte = false;
};

constexpr int no_rule = -1;

// Up to "alarm port number"; the boot-loader and kernel versions are read between the two
// tables.
const KeyRule first_keys[] = {
    {"model", model, Say::text, "************** system model is <%s>\n", nullptr},
    {"vendor", vendor, Say::text, "************** system vendor is <%s>\n", nullptr},
    {"cpu", cpu, Say::text, "************** cpu model is <%s>\n", nullptr},
    {"muxer", muxer, Say::text, "************** muxer model is <%s>\n", nullptr},
    {"decoder", decoder, Say::text, "************** decoder model is <%s>\n", nullptr},
    {"encoder", encoder, Say::nothing, nullptr, nullptr},
    {"video chip", video_chip, Say::text, "************** vga model is <%s>\n", nullptr},
    {"video decoder", video_decoder, Say::text, "************** video decoder model is <%s>\n", nullptr},
    {"video encoder", video_encoder, Say::text, "************** video encoder model is <%s>\n", nullptr},
    {"flash", flash_type, Say::text, "************** flash model is <%s>\n", nullptr},
    {"ram size", ram_size, Say::value_twice_long, "ram size %ld(%x)\n", "************** ram size %ld(%x)\n"},
    {"flash size", flash_size, Say::value_twice, "flash size %d(%x)\n", nullptr},
    {"flash kernel start", flash_kernel_start, Say::value_twice, "flash address %d(%x)\n", nullptr},
    {"flash app start", flash_app_start, Say::nothing, nullptr, nullptr},
    {"video channel number", video_channels, Say::value, "video channel number %d\n", "************** video channel number %d\n"},
    {"total frame number", total_frames, Say::value, "total frame number %d\n", "************** total frame number %d\n"},
    {"audio channel number", audio_channels, Say::nothing, nullptr, nullptr},
    {"sensor port number", sensor_ports, Say::nothing, nullptr, nullptr},
    {"alarm port number", alarm_ports, Say::nothing, nullptr, nullptr},
};

const KeyRule second_keys[] = {
    {"spot channel number", spot_channels, Say::nothing, nullptr, nullptr, 1},
    {"enc frame", enc_frames, Say::nothing, nullptr, nullptr, 1},
    {"dec frame", dec_frames, Say::nothing, nullptr, nullptr, 1},
    {"encoder chip count", encoder_chips, Say::nothing, nullptr, nullptr, 1, 1},
    {"encoder max ch", encoder_max_channels, Say::nothing, nullptr, nullptr, 1, no_rule, true},
    {"network frame", network_frames, Say::nothing, nullptr, nullptr, 1},
    {"jpeg frame", jpeg_frames, Say::nothing, nullptr, nullptr, 1},
    {"hdd port", hdd_ports, Say::nothing, nullptr, nullptr, 1},
    {"esata port", esata_ports, Say::nothing, nullptr, nullptr, 0, 15},
    {"esata index", esata_index, Say::nothing, nullptr, nullptr, 0, 15},
    {"audio chip", audio_chip, Say::text, "************** audio chip model is <%s>\n", nullptr},
    {"audio encoder", audio_encoder, Say::text, "************** audio encoder model is <%s>\n", nullptr},
    {"hd_sd_type", hd_sd_type, Say::text, "************** HD SD Type  is <%s>\n", nullptr},
    {"encoder ch max frame", encoder_channel_max_frames, Say::nothing, nullptr, nullptr, 30, 30},
    {"hw oem", hw_oem, Say::text, "************** HD Oem Model  is <%s>\n", nullptr},
    {"rtc", rtc_chip, Say::text, "************** RTC CHIP  is <%s>\n", nullptr},
};

// Reads at most size - 1 bytes into a zeroed buffer, so the text is always terminated.
template <std::size_t N>
bool read_text(const char* path, char (&buf)[N])
{
    std::memset(buf, 0, N);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    ssize_t n = ::read(fd.get(), buf, N - 1);
    (void)n;  // a failed read leaves the text empty
    return true;
}

// A number field's value, cut to its width.
void store_number(rec::View<record> r, const KeyRule& rule, long value)
{
    std::visit(
        [&](auto field) {
            if constexpr (!std::is_same_v<decltype(field), rec::Text<record>>) {
                using T = typename decltype(field)::value_type;
                rec::set(r, field, static_cast<T>(value));
            }
        },
        rule.field);
}

void apply_key(rec::View<record> r, const char* text, const KeyRule& rule, const ReaderFlavour& flavour)
{
    if (rule.default_channel_low_byte)
        store_number(r, rule, get(r, video_channels) & 0xFF);
    else if (rule.missing_default >= 0)
        store_number(r, rule, rule.missing_default);

    const char* match = std::strstr(text, rule.key);
    if (!match)
        return;
    char value[1024] = {};
    get_value_between(match, ": ", "\n", value, sizeof value - 1);

    const char* message = flavour.upgrade_program && rule.upgrade_message ? rule.upgrade_message
                                                                         : rule.message;
    if (const auto* field = std::get_if<rec::Text<record>>(&rule.field)) {
        rec::set(r, *field, std::string_view(value, ::strnlen(value, field->width)));
        if (rule.say == Say::text)
            std::printf(message, std::string(rec::get(r, *field)).c_str());
        return;
    }

    long number = 0;
    if (std::holds_alternative<rec::U32<record>>(rule.field)) {
        unsigned int parsed = 0;
        std::sscanf(value, "0x%x", &parsed);
        number = parsed;
    } else {
        int parsed = 0;
        std::sscanf(value, "%d", &parsed);
        number = parsed;
        if (parsed < 0 && rule.negative_gives != no_rule)
            number = rule.negative_gives;
    }
    store_number(r, rule, number);

    auto as_int = static_cast<int>(static_cast<std::uint32_t>(number));
    switch (rule.say) {
    case Say::value:
        std::printf(message, as_int);
        break;
    case Say::value_twice:
        std::printf(message, as_int, static_cast<unsigned>(number));
        break;
    case Say::value_twice_long:
        // As a 32-bit board prints it, whatever the width of long here.
        std::printf(message, static_cast<long>(as_int), static_cast<unsigned>(number));
        break;
    case Say::nothing:
    case Say::text:
        break;
    }
}

// The boot-loader version from the kernel command line.
void read_bootloader_version(rec::View<record> r, const ReaderFlavour& flavour)
{
    if (flavour.upgrade_program) {
        // The value after "version" and the first "=" behind it, at most 4 characters.
        rec::clear(r, bootloader_version);
        char cmdline[256];
        if (!read_text("/proc/cmdline", cmdline)) {
            std::printf("[%s : bootloader] fd open fail \n", flavour.name);
            return;
        }
        if (const char* match = std::strstr(cmdline, "version"))
            get_value_between(match, "=", "\n",
                              reinterpret_cast<char*>(rec::at(r, bootloader_version).data()), 4);
        return;
    }
    char cmdline[512];
    if (!read_text("/proc/cmdline", cmdline)) {
        std::printf("[%s : bootloader] fd open fail \n", flavour.name);
        return;
    }
    const char* match = std::strstr(cmdline, "version");
    if (!match)
        return;
    // The first word from the eighth character on: the key and one separator are skipped.
    // A "version" at the very end of the text has no word (and nothing past the text is read).
    const char* p = match[7] == '\0' ? match + 7 : match + 8;
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    std::size_t len = 0;
    while (p[len] && !std::isspace(static_cast<unsigned char>(p[len])) && len < 15)
        ++len;
    rec::set(r, bootloader_version, std::string_view(p, len));
}

void read_kernel_version(rec::View<record> r, const ReaderFlavour& flavour)
{
    const char* path = "/root/application/k_version";
    if (!flavour.upgrade_program) {
        platform::run_shell("/bin/uname -r > /tmp/k_version");
        path = "/tmp/k_version";
    }
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        std::printf("[%s : kernel] fd open fail \n", flavour.name);
        return;
    }
    rec::clear(r, kernel_version);
    const auto field = rec::at(r, kernel_version);
    ssize_t n = ::read(fd.get(), field.data(), field.size());
    (void)n;  // the field stays as read, trailing newline included
}

// The firmware version is the name the firmware link points at: "<model>-<version>.bin".
void read_firmware_version(rec::View<record> r)
{
    char target[256] = {};
    ssize_t n = ::readlink("qv7358.bin", target, sizeof target - 1);
    (void)n;  // a missing link leaves the name empty
    if (char* dot = std::strchr(target, '.'))
        *dot = '\0';
    std::printf("firm ware version %s\n", target);
    std::size_t len = std::strlen(target);
    std::string_view version = len > 7 ? std::string_view(target + 7, len - 7) : std::string_view{};
    if (version.size() > 15)
        version = version.substr(0, 15);
    rec::set(r, firmware_version, version);
    rec::set(r, firmware_version_copy, version);
}

}  // namespace

int read_board_description(const ReaderFlavour& flavour)
{
    const auto r = view(*machine_info_pointer);
    char text[4096] = {};
    struct stat st {};
    bool present = ::stat(dvrinfo_path, &st) == 0;
    if (!present && flavour.upgrade_program)
        return 0;

    if (present) {
        if (!read_text(dvrinfo_path, text)) {
            std::printf("[%s] fd open fail \n", flavour.name);
            return 0;
        }
        std::puts("read proc ");
        for (const KeyRule& rule : first_keys)
            apply_key(r, text, rule, flavour);
        read_bootloader_version(r, flavour);
        read_kernel_version(r, flavour);
        for (const KeyRule& rule : second_keys)
            apply_key(r, text, rule, flavour);
    }
    if (!flavour.upgrade_program) {
        read_firmware_version(r);
        rec::set(r, library_stamp, library_stamp_value);
    }
    return 1;
}

}  // namespace dvr::mi

extern "C" int system_global_fill_machine_info(void)
{
    return dvr::mi::read_board_description(dvr::mi::library_reader);
}

extern "C" int get_value_between(const char* text, const char* start, const char* end, char* out,
                                 int max)
{
    if (!text || !start || !end)
        return 0;
    const char* found = std::strstr(text, start);
    if (!found)
        return 0;
    const char* value = found + std::strlen(start);
    const char* stop = std::strstr(value, end);
    if (!stop || stop == value)
        return 0;
    auto length = static_cast<std::size_t>(stop - value);
    // A caller that asks only for the length passes no buffer.
    std::size_t copy = max > 0 && out ? std::min(length, static_cast<std::size_t>(max)) : 0;
    if (copy > 0)
        std::memcpy(out, value, copy);
    return static_cast<int>(length);
}

extern "C" int bootrom_check_pal(void)
{
    int result = 0;
    struct stat st {};
    if (::stat(dvr::mi::dvrinfo_path, &st) == 0) {
        char text[4096];
        if (!dvr::mi::read_text(dvr::mi::dvrinfo_path, text)) {
            std::printf("[%s] fd open fail \n", "bootrom_check_pal");
        } else {
            std::puts("read proc ");
            char value[32] = {};
            if (const char* model = std::strstr(text, "model"))
                get_value_between(model, ": ", "\n", value, sizeof value - 1);
            if (const char* output = std::strstr(text, "video output")) {
                std::memset(value, 0, sizeof value);
                get_value_between(output, ": ", "\n", value, sizeof value - 1);
                result = std::strstr(value, "PAL") ? 1 : 0;
                std::puts(result ? "find PAL" : "find NTSC");
            }
        }
    }
    std::printf("check_pal return value %d\n", result);
    return result;
}
