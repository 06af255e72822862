// The default options of default_config.dat: one setter per option, and the customer
// presets. Each setter checks its value and writes the configuration image being built.
#include "system/oem_options.hpp"

#include "system/board_traits.hpp"
#include "system/factory_defaults.hpp"
#include "system/machine_info.hpp"
#include "system/network.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "dvr_settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace {

using namespace dvr;

// Passwords are never printed: their messages show the option with this instead.
constexpr const char* masked = "********";

// Every setter writes through this view of the record it is given, so one image can be built
// before it is stored anywhere.
rec::View<sg::record> image(system_global* record) { return sg::view(*record); }

// The board description; a process that has not attached reads a board that names nothing.
rec::ConstView<mi::record> board()
{
    // Zero-initialised, so a process without a machine_info attachment still gets a readable
    // record.
    static const machine_info none {};
    return mi::view(machine_info_pointer ? *machine_info_pointer : none);
}

// The channels the board has, as far as the record keeps channels.
std::size_t channels_present()
{
    // Capping at sg::max_channels keeps the indexes used by the per-channel loops within the
    // record's arrays, even when the board reports more video channels than the record has room
    // for.
    return std::min<std::size_t>(rec::get(board(), mi::video_channels), sg::max_channels);
}

// Compares the texts' contents, not the pointers: value converts to a string_view of its
// characters.
bool is(const char* value, std::string_view text) { return value == text; }

using oem::number;

// A list of text/code pairs, searched in order. A text that appears twice gives the code of its
// first entry.
template <class Code>
using Choices = std::initializer_list<std::pair<std::string_view, Code>>;

// The code of the first text the value equals.
template <class Code, class List = Choices<Code>>
std::optional<Code> choose(const char* value, const List& choices)
{
    // Matching is exact and case-sensitive: "on" or " ON" matches no entry, so the caller gets
    // nullopt.
    for (const auto& [text, code] : choices)
        if (value == text)
            return code;
    // No match leaves the decision to the caller. Most setters then write nothing, but basic_mode
    // stores 0 instead.
    return std::nullopt;
}

// One byte from a choice of texts, with the option's line; a text not among them changes
// nothing, and is reported only where the option has a message for it.
int choice_option(system_global* record, const char* value, rec::U8<sg::record> field, const char* title,
                  Choices<std::uint8_t> choices, bool report_invalid)
{
    // With report_invalid false, an unknown text returns 0 without a message, as TIME_FORMAT and
    // DATE_FORMAT do.
    const auto code = choose<std::uint8_t>(value, choices);
    // The field is written only for a listed text, so a bad value keeps the byte that earlier
    // defaults left.
    if (!code) {
        if (report_invalid)
            std::printf("Invalid %s=%s\n", title, value);
        return 0;
    }
    rec::set(image(record), field, *code);
    // The message repeats the option's text, not the stored code. For example, "TRUE" prints
    // "REC_CONTINUOUS=TRUE" and stores 1.
    std::printf("%s=%s\n", title, value);
    return 1;
}

// "ON" / "OFF" over a whole weekly schedule, with the schedule's messages.
int on_off_schedule(system_global* record, const char* value, rec::Block<sg::record> schedule, const char* title)
{
    // Only the two upper-case texts are accepted; any other value leaves the whole schedule as it
    // was.
    const std::optional<std::uint8_t> on = choose<std::uint8_t>(value, {{"ON", 1}, {"OFF", 0}});
    if (!on) {
        std::printf("Invalid %s=%s\n", title, value);
        return 0;
    }
    // Every byte of the schedule block gets the same value: 1 for ON, 0 for OFF.
    rec::fill(image(record), schedule, *on);
    std::printf("%s %s\n", title, *on ? "ON" : "OFF");
    return 1;
}

// Channels beyond those the board has keep their schedules. With no board record, the loop writes
// nothing.
void fill_schedules_of_present_channels(system_global* record, std::uint8_t kind)
{
    // channels_present() is evaluated again on each pass, so the bound always follows the board
    // record.
    for (std::size_t i = 0; i < channels_present(); ++i)
        rec::fill(image(record), sg::record_schedule[i], kind);
}

// Sensitivity 5 and a motion area filled with 1s in every present channel. This is shared by
// DEFAULT_MOTION_ALL_SET and the Wuntavi preset.
void watch_all_motion_of_present_channels(system_global* record)
{
    for (std::size_t i = 0; i < channels_present(); ++i) {
        // Uses the same per-channel sensitivity field that DEFAULT_SENSITIVITY_DATA writes, so
        // whichever option runs later wins.
        rec::set(image(record), sg::motion_sensitivity[i], 5);
        rec::fill(image(record), sg::motion_area[i], 1);
    }
}

// A byte of 0 .. max from the number; anything else leaves the byte as it is.
int small_number(system_global* record, const char* value, rec::U8<sg::record> field, int max)
{
    // An out-of-range number returns 1 as well, so the caller cannot tell a stored value from an
    // ignored one.
    const int n = number(value);
    if (n >= 0 && n <= max)
        rec::set(image(record), field, static_cast<std::uint8_t>(n));
    return 1;
}

void set_address(system_global* record, const char* value, rec::Block<sg::record> field)
{
    // The four parsed bytes go straight into the record's address block, in the order written in
    // the text.
    parse_ip_quad(value, rec::at(image(record), field).data());
    // Any one of the address, gateway or netmask options is enough to set this flag, even when the
    // other two are not given.
    rec::set(image(record), sg::network_flags, 1);   // static address
}

// Options, in table order.

int language(system_global* record, const char* value)
{
    std::printf("LANGUAGE=%s\n", value);
    // Only decimal digits are allowed, so a sign or a space returns -1 before anything is stored.
    // The message is printed first, either way.
    if (std::string_view(value).find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    // The number is cast to a byte, so "300" stores 44 (300 modulo 256).
    rec::set(image(record), sg::language, static_cast<std::uint8_t>(number(value)));
    return 1;
}

int time_format(system_global* record, const char* value)
{
    return choice_option(record, value, sg::time_format, "TIME_FORMAT", {{"24HOUR", 0}, {"AMPM", 1}}, false);
}

int date_format(system_global* record, const char* value)
{
    return choice_option(record, value, sg::date_format, "DATE_FORMAT",
                         {{"YYMMDD", 0}, {"MMDDYY", 1}, {"DDMMYY", 2}}, false);
}

int admin_password(system_global* record, const char* value)
{
    // The whole text goes into the field through set_terminated; the message never shows it.
    rec::set_terminated(image(record), sg::admin_password, value);
    std::printf("ADMIN_PASSWORD=%s\n", masked);
    return 1;
}

// Four digits, kept as digit values; digits before a non-digit stay.
int user_password(system_global* record, const char* value)
{
    // Printed before the check, so a rejected value still shows the masked line.
    std::printf("USER_PASSWORD=%s\n", masked);
    // Exactly user_password_digits.count characters are read from value. A shorter text stops at
    // its terminator, which is no digit, so only the digits before it are stored and 0 is
    // returned.
    for (std::size_t i = 0; i < sg::user_password_digits.count; ++i) {
        if (value[i] < '0' || value[i] > '9')
            return 0;
        // Digit values, not characters: "1234" stores 1, 2, 3, 4.
        rec::set(image(record), sg::user_password_digits[i], static_cast<std::uint8_t>(value[i] - '0'));
    }
    return 1;
}

int network_password(system_global* record, const char* value)
{
    rec::set_terminated(image(record), sg::network_password, value);
    std::printf("NETWORK_PASSWORD=%s\n", masked);
    return 1;
}

// The password prompts, one bit each.
template <unsigned Bit>
int check_password(system_global* record, const char* value)
{
    // Indexed by Bit: each instantiation in the table uses a Bit from 0 to 4, matching this list.
    static constexpr const char* titles[] = {"LOGIN", "SETUP", "RECORD", "SEARCH", "BACKUP"};
    // Only "1" or "0"; any other text returns 0 and leaves the prompt bits unchanged.
    const auto on = choose<bool>(value, {{"1", true}, {"0", false}});
    if (!on)
        return 0;
    std::uint32_t prompts = rec::get(image(record), sg::password_prompts);
    // Read-modify-write of a single bit, so the five options are independent. For example, Bit 2
    // with "1" ORs in 0x4, and with "0" clears 0x4 and keeps the rest.
    prompts = *on ? prompts | (1u << Bit) : prompts & ~(1u << Bit);
    rec::set(image(record), sg::password_prompts, prompts);
    std::printf("CHECK_%s_PASSWORD=%s\n", titles[Bit], value);
    return 1;
}

int camera_name_prefix(system_global* record, const char* value)
{
    // At most the first 13 characters go to the camera titles; the message still prints the full
    // value.
    defaults::set_camera_titles(image(record), std::string_view(value).substr(0, 13));
    std::printf("CAMERA_NAME_PREFIX=%s\n", value);
    return 1;
}

int rec_quality(system_global* record, const char* value)
{
    // Codes start at 1, so 0 is never written by this option.
    const auto code = choose<std::uint8_t>(value, {{"LOW", 1}, {"NORMAL", 2}, {"HIGH", 3}, {"BEST", 4}});
    if (!code)
        return 0;
    // Both per-channel arrays, for every channel slot in the record, not only the present ones,
    // get the same code.
    rec::fill(image(record), sg::quality, *code);
    rec::fill(image(record), sg::quality_copy, *code);
    std::printf("REC_QUALITY=%s\n", value);
    return 1;
}

int send_stream_when_hidden(system_global* record, const char* value)
{
    // Both digit and word forms are accepted, and an unknown text is reported as invalid.
    return choice_option(record, value, sg::send_stream_when_hidden, "SEND_STREAM_WHEN_CAMERA_HIDDEN",
                         {{"1", 1}, {"TRUE", 1}, {"0", 0}, {"FALSE", 0}}, true);
}

int camera_border(system_global* record, const char* value)
{
    return choice_option(record, value, sg::camera_border, "CAMERA_BORDER",
                         {{"ON", 1}, {"1", 1}, {"OFF", 0}, {"0", 0}}, true);
}

int rec_continuous(system_global* record, const char* value)
{
    // "2" is a third state next to on (1) and off (0). It has no word form.
    return choice_option(record, value, sg::continuous_recording, "REC_CONTINUOUS",
                         {{"TRUE", 1}, {"ON", 1}, {"1", 1}, {"FALSE", 0}, {"OFF", 0}, {"0", 0}, {"2", 2}}, true);
}

// The number cut to the field's width: above max it gives 0.
template <class Field>
Field cut_or_zero(const char* value, Field max)
{
    // The cast to Field comes first, so the number wraps before the check. For a byte with max 3,
    // 259 becomes 3 and is kept, and 300 becomes 44 and gives 0.
    const auto n = static_cast<Field>(number(value));
    return n <= max ? n : 0;
}

// The number cut to 16 bits; outside 1 .. max the default is stored instead.
std::uint16_t alarm_time(const char* value, std::uint16_t max, std::uint16_t fallback)
{
    // Wraps to 16 bits the same way: -1 becomes 65535, which is out of range, so the fallback is
    // used.
    const auto n = static_cast<std::uint16_t>(number(value));
    return n >= 1 && n <= max ? n : fallback;
}

int pre_rec_time(system_global* record, const char* value)
{
    // Accepts 1 to 30 seconds, otherwise 4. For example, "0" or "45" stores 4, and the message
    // shows both the stored value and the text.
    const std::uint16_t seconds = alarm_time(value, 30, 4);
    rec::set(image(record), sg::pre_alarm_time, seconds);
    std::printf("PRE_REC_TIME=%d(<= \"%s\")\n", seconds, value);
    return 1;
}

int post_rec_time(system_global* record, const char* value)
{
    // Accepts 1 to 120 seconds, otherwise 10.
    const std::uint16_t seconds = alarm_time(value, 120, 10);
    rec::set(image(record), sg::post_alarm_time, seconds);
    std::printf("POST_REC_TIME=%d(<= \"%s\")\n", seconds, value);
    return 1;
}

int video_standard(system_global* record, const char* value)
{
    // The mode byte takes codes 1 to 4; an unknown text returns 0 and writes nothing.
    const auto mode = choose<std::uint8_t>(value, {{"AUTO", 1}, {"JUMPER", 2}, {"NTSC", 3}, {"PAL", 4}});
    if (!mode) {
        std::printf("Invalid VIDEO_STANDARD=%s\n", value);
        return 0;
    }
    // The mode is stored for every board. The copy below is written only for the two OEM codes it
    // names, and only for NTSC or PAL.
    rec::set(image(record), sg::video_standard_mode, *mode);
    // On these boards the video-standard jumper is this configuration byte.
    const std::string_view oem = rec::get(board(), mi::hw_oem);
    // AUTO and JUMPER leave the copy byte alone. NTSC stores 0 and PAL stores 1, which differ from
    // their mode codes 3 and 4.
    if ((oem == "UXA" || oem == "TARVEN") && (*mode == 3 || *mode == 4))
        rec::set(image(record), sg::video_standard_copy, *mode == 4 ? 1 : 0);
    std::printf("VIDEO_STANDARD=%s(%d)\n", value, *mode);
    return 1;
}

int time_zone(system_global* record, const char* value)
{
    // Zone numbers from 0 to 75 are kept. Anything else, negative numbers included, stores zone 0,
    // and the message shows what was stored.
    const int n = number(value);
    const int zone = n >= 0 && n <= 75 ? n : 0;
    rec::set(image(record), sg::time_zone, static_cast<std::uint32_t>(zone));
    std::printf("TIME_ZONE=%d(<= \"%s\")\n", zone, value);
    return 1;
}

// Only "1" does anything; any other value returns 1 and changes nothing.
int audio_all_off(system_global* record, const char* value)
{
    if (is(value, "1")) {
        // Every byte of the audio mapping is cleared, across all slots.
        rec::fill(image(record), sg::audio_mapping, 0);
        std::puts("AUDIO_MAPPING ALL OFF");
    }
    return 1;
}

// The three network options share set_address and always return 1, whatever the text is.
int network_ip(system_global* record, const char* value)
{
    set_address(record, value, sg::ip_address);
    return 1;
}

int network_gateway(system_global* record, const char* value)
{
    set_address(record, value, sg::gateway);
    return 1;
}

int network_netmask(system_global* record, const char* value)
{
    set_address(record, value, sg::netmask);
    return 1;
}

int dvr_id(system_global* record, const char* value)
{
    // Strictly shorter than the field, leaving room for the terminator. A longer ID is skipped
    // without a message but still returns 1.
    if (std::strlen(value) < sg::dvr_id.width)
        rec::set_terminated(image(record), sg::dvr_id, value);
    return 1;
}

int osd_hide(system_global* record, const char* value)
{
    // 0 to 3 are kept; anything larger after the byte cut gives 0.
    const auto level = cut_or_zero<std::uint8_t>(value, 3);
    rec::set(image(record), sg::osd_hide, level);
    std::printf("OSD HIDE = %d\n", level);
    return 1;
}

int vga_resolution(system_global* record, const char* value)
{
    // Indexed by the stored code, which cut_or_zero keeps within 0 to 2.
    static constexpr const char* names[] = {"800*600", "1024*768", "1280*1024"};
    const auto resolution = cut_or_zero<std::uint8_t>(value, 2);
    rec::set(image(record), sg::vga_resolution, resolution);
    std::printf("VGA DEFAULT RESOLUTION %s\n", names[resolution]);
    return 1;
}

int deinterlace(system_global* record, const char* value)
{
    // Only 0 or 1 are kept; any other number stores 0 (off).
    const auto on = cut_or_zero<std::uint8_t>(value, 1);
    rec::set(image(record), sg::vga_deinterlace, on);
    std::printf("VGA DEFAULT DEINTERLACE %s\n", on ? "ON" : "OFF");
    return 1;
}

int alarm_schedule(system_global* record, const char* value)
{
    return on_off_schedule(record, value, sg::alarm_schedule, "ALARM SCHEDULE");
}

int email_schedule(system_global* record, const char* value)
{
    return on_off_schedule(record, value, sg::email_schedule, "E-MAIL SCHEDULE");
}

// A 16-bit value from 0 to 10240, in kilobytes as the message says; above that it stores 0.
int bandwidth(system_global* record, const char* value)
{
    const auto limit = cut_or_zero<std::uint16_t>(value, 10240);
    rec::set(image(record), sg::bandwidth_limit, limit);
    std::printf("NETWORK BANDWIDTH= %dKByte\n", limit);
    return 1;
}

int watermark(system_global* record, const char* value)
{
    // The watermark field is 16 bits wide, so the cut is to 16 bits. For example, 65537 wraps to 1
    // and turns the watermark on.
    const auto on = cut_or_zero<std::uint16_t>(value, 1);
    rec::set(image(record), sg::watermark, on);
    std::printf("DEFAULT WATERMARK %s\n", on ? "ON" : "OFF");
    return 1;
}

// The message is printed before the check, even for a rejected value.
int motion_all_set(system_global* record, const char* value)
{
    std::printf("DEFAULT MOTION ALL=%s\n", value);
    // Only the text "1" is accepted, not "01" or "ON".
    if (!is(value, "1"))
        return 0;
    watch_all_motion_of_present_channels(record);
    return 1;
}

// The kind is written byte for byte into every schedule of the present channels, using the legend
// the message prints.
int all_rec_schedule(system_global* record, const char* value)
{
    const int kind = number(value);
    // A negative number or one above 3 writes nothing and returns 0.
    if (kind < 0 || kind > 3) {
        std::puts("DEFAULT ALL REC SCHEDULE ERROR");
        return 0;
    }
    fill_schedules_of_present_channels(record, static_cast<std::uint8_t>(kind));
    std::printf("DEFAULT ALL REC SCHEDULE=%s(0=OFF, 1=CONTINUE, 2=EVENT, 3=CONT+EVENT)\n", value);
    return 1;
}

using Resolution = std::pair<std::string_view, std::uint8_t>;
// Main-stream texts and their codes. The network and mobile streams accept only the "D1", "HALFD1"
// and "CIF" texts from this list, with the same codes.
constexpr Resolution main_resolutions[] = {
    {"720", 2}, {"1080", 1}, {"720_25", 4}, {"1080_25", 3}, {"D1_960", 5}, {"D1", 6}, {"HALFD1", 8}, {"CIF", 7}};
// Codes 9, 10, 12 and 13 belong only to the network and mobile streams; 11 appears in neither
// list.
constexpr Resolution stream_resolutions[] = {
    {"540", 9}, {"270", 10}, {"360", 12}, {"180", 13}, {"D1", 6}, {"HALFD1", 8}, {"CIF", 7}};

// A text from the main list fills both per-channel resolution arrays with its code.
int main_enc_res(system_global* record, const char* value)
{
    const auto code = choose<std::uint8_t>(value, main_resolutions);
    if (!code)
        return 0;
    rec::fill(image(record), sg::main_resolution, *code);
    rec::fill(image(record), sg::main_resolution_copy, *code);
    // Returns the length of the printed line rather than 1; it is positive whenever the printf
    // succeeds.
    return std::printf("Main Res = %s, %d\n", value, *code);
}

int network_enc_res(system_global* record, const char* value)
{
    const auto code = choose<std::uint8_t>(value, stream_resolutions);
    if (!code)
        return 0;
    rec::fill(image(record), sg::network_resolution, *code);
    // This also returns the printed length, while mobile_enc_res returns 1.
    return std::printf("Dual Res = %s, %d\n", value, *code);
}

int mobile_enc_res(system_global* record, const char* value)
{
    const auto code = choose<std::uint8_t>(value, stream_resolutions);
    if (!code)
        return 0;
    rec::fill(image(record), sg::mobile_resolution, *code);
    std::printf("Mobile Res = %s, %d\n", value, *code);
    return 1;
}

// A frame rate, one of those a stream takes, for every channel of the fields.
int frame_rate(system_global* record, const char* value, const char* title,
               std::initializer_list<rec::Array<rec::U8<sg::record>>> fields)
{
    // The text must equal one of these exactly, so "05" or "7" returns 0 and writes nothing.
    for (std::string_view rate : {"1", "2", "3", "4", "6", "8", "12", "15", "25", "30"}) {
        if (value != rate)
            continue;
        // Converted only after an exact match, so n is one of the listed rates.
        const auto n = static_cast<std::uint8_t>(number(value));
        // Each given array is filled with the rate for every channel slot. The main stream fills
        // both the array and its copy.
        for (const auto& field : fields)
            rec::fill(image(record), field, n);
        std::printf("%s frame = %d\n", title, n);
        return 1;
    }
    return 0;
}

int main_enc_frame(system_global* record, const char* value)
{
    return frame_rate(record, value, "Main", {sg::main_frame_rate, sg::main_frame_rate_copy});
}

int network_enc_frame(system_global* record, const char* value)
{
    return frame_rate(record, value, "Network", {sg::network_frame_rate});
}

int mobile_enc_frame(system_global* record, const char* value)
{
    return frame_rate(record, value, "Mobile", {sg::mobile_frame_rate});
}

int ipcam_ptz_id(system_global* record, const char* value)
{
    // Any value whose number is not 1 prints its text and returns 0.
    if (number(value) != 1) {
        std::printf("DEFAULT IPCAM_PTZ_ID =%s\n", value);
        return 0;
    }
    // Every camera slot in the record gets address 1, not only the board's channels.
    for (std::size_t i = 0; i < sg::camera.count; ++i)
        rec::set(rec::at(image(record), sg::camera[i]), sg::camera_ptz_address, 1);
    std::printf("IPCAM_PTZ_ID=%s\n", value);
    return 1;
}

int ipcam_ptz_protocol(system_global*, const char*)
{
    return 0;
}

int web_port(system_global* record, const char* value)
{
    // Printed before the range check, so a rejected port still shows the number it parsed.
    const int port = number(value);
    std::printf("DEFAULT SET WEB PORT=%d\n", port);
    // 0 to 9999 fits the 16-bit field. Port 0 passes this check.
    if (port < 0 || port >= 10000) {
        std::puts("DEFAULT WEB PORT ERROR");
        return 0;
    }
    rec::set(image(record), sg::web_port, static_cast<std::uint16_t>(port));
    return 1;
}

int ftp_schedule(system_global* record, const char* value)
{
    return on_off_schedule(record, value, sg::ftp_schedule, "FTP SCHEDULE");
}

int alarm_type(system_global* record, const char* value)
{
    // "NO" stores 0 and "NC" stores 1; any other text returns 0.
    const auto type = choose<std::uint8_t>(value, {{"NO", 0}, {"NC", 1}});
    if (!type)
        return 0;
    rec::set(image(record), sg::alarm_input_type, *type);
    return 1;
}

int startup_login(system_global* record, const char* value)
{
    // The stored byte is the inverse of the text: ON stores 0 and OFF stores 1.
    const auto skip = choose<std::uint8_t>(value, {{"ON", 0}, {"OFF", 1}});
    if (!skip)
        return 0;
    rec::set(image(record), sg::startup_login, *skip);
    return 1;
}

int auto_logout(system_global* record, const char* value)
{
    // The five small_number options accept only 0 or 1.
    return small_number(record, value, sg::auto_logout, 1);
}

int basic_mode(system_global* record, const char* value)
{
    // There is no code 2. A text not in the list stores 0 instead of keeping the byte.
    const auto mode = choose<std::uint8_t>(
        value, {{"MODE1", 1}, {"MODE4", 3}, {"MODE9", 4}, {"MODE16", 5}, {"MODE2", 6}});
    rec::set(image(record), sg::basic_screen_mode, mode.value_or(0));
    return 1;
}

int upnp(system_global* record, const char* value)
{
    // This can only switch UPnP on: any other number leaves the byte as it is, including one that
    // is already set.
    if (number(value) == 1)
        rec::set(image(record), sg::upnp, 1);
    return 1;
}

int sensitivity(system_global* record, const char* value)
{
    // Printed for any value, but stored only for 0 to 9, in each present channel.
    const int level = number(value);
    std::printf("DEFAULT SENSITIVITY = %d\n", level);
    if (level >= 0 && level <= 9)
        for (std::size_t i = 0; i < channels_present(); ++i)
            rec::set(image(record), sg::motion_sensitivity[i], static_cast<std::uint8_t>(level));
    return 1;
}

int key_tone(system_global* record, const char* value)
{
    return small_number(record, value, sg::key_tone, 1);
}

int status_bar_auto_hide(system_global* record, const char* value)
{
    return small_number(record, value, sg::status_bar_auto_hide, 1);
}

int user_monitor(system_global* record, const char* value)
{
    return small_number(record, value, sg::user_monitor, 1);
}

int font_size(system_global* record, const char* value)
{
    const int points = number(value);
    // Even point sizes from 20 to 28 map to 0 to 4. For example, 24 gives (24 - 20) / 2 = 2, while
    // 21 or 30 leaves the byte alone.
    if (points >= 20 && points <= 28 && points % 2 == 0)
        rec::set(image(record), sg::font_size, static_cast<std::uint8_t>((points - 20) / 2));
    return 1;
}

// The value is ignored. Any entry for this option sets every camera slot to protocol 25 and
// address 1.
int ahd_ptz(system_global* record, const char*)
{
    for (std::size_t i = 0; i < sg::camera.count; ++i) {
        const auto cam = rec::at(image(record), sg::camera[i]);
        rec::set(cam, sg::camera_ptz_protocol, 25);
        rec::set(cam, sg::camera_ptz_address, 1);
    }
    return 1;
}

int second_stream(system_global* record, const char* value)
{
    return small_number(record, value, sg::second_stream, 1);
}

// Customer presets: any value applies them.

void set_static_network(rec::View<sg::record> r, const char* address, const char* netmask, const char* gateway)
{
    // The preset writes all three network blocks and the static flag at once, unlike the
    // single-field network options.
    parse_ip_quad(address, rec::at(r, sg::ip_address).data());
    parse_ip_quad(netmask, rec::at(r, sg::netmask).data());
    parse_ip_quad(gateway, rec::at(r, sg::gateway).data());
    rec::set(r, sg::network_flags, 1);
}

int wuntavi_preset(system_global* record, const char*)
{
    // Any value applies the preset. Each field it writes overrides what earlier table rows set,
    // and later rows can override it again.
    const auto r = image(record);
    rec::set(r, sg::language, 1);
    watch_all_motion_of_present_channels(record);
    // Event recording, kind 2 in the DEFAULT_ALL_REC_SCHEDULE legend, for the present channels
    // only.
    fill_schedules_of_present_channels(record, 2);   // event
    constexpr std::uint8_t app_bytes[] = {0xBF, 0x80, 0xBA, 0xE5, 0x30, 0x85};
    // Takes one byte of app_bytes per element of the record array, so the table's six entries must
    // cover sg::app_6757.count.
    for (std::size_t i = 0; i < sg::app_6757.count; ++i)
        rec::set(r, sg::app_6757[i], app_bytes[i]);
    set_static_network(r, "192.168.1.200", "255.255.255.0", "192.168.1.1");
    rec::set_terminated(r, sg::dvr_id, "DRELK");
    rec::set(r, sg::disk_arrangement, 3);
    // Whether this extra byte is set depends on the board traits compiled in.
    if (board::traits.wuntavi_sets_app_5541)
        rec::set(r, sg::app_5541, 1);
    std::puts("DEFAULT WUNTAVI OEM SET");
    return 1;
}

int tkv_preset(system_global* record, const char*)
{
    // Only the fields named below change; the per-camera edits name fixed slots 0 to 3, whether or
    // not the board has those channels.
    const auto r = image(record);
    rec::set(r, sg::app_5553[0], 1);
    rec::set(rec::at(r, sg::camera[2]), sg::camera_app_30, 1);
    rec::set(rec::at(r, sg::camera[3]), sg::camera_app_30, 1);
    rec::set(r, sg::app_5423[0], 1);
    rec::set(r, sg::language, 1);
    // Kind 3 in the DEFAULT_ALL_REC_SCHEDULE legend.
    fill_schedules_of_present_channels(record, 3);   // continuous and event
    rec::set_terminated(rec::at(r, sg::camera[0]), sg::camera_title, "보행녹화");   // pedestrians
    rec::set_terminated(rec::at(r, sg::camera[1]), sg::camera_title, "차량녹화");   // vehicles
    rec::set(r, sg::app_7565, 2);
    std::puts("DEFAULT TKV OEM SET");
    return 1;
}

#if DVR_BOARD_NEWER
int vortane_preset(system_global* record, const char*)
{
    const auto r = image(record);
    // The stream settings loop over the present channels only; the record's other slots keep their
    // values.
    for (std::size_t i = 0; i < channels_present(); ++i) {
        rec::set(r, sg::quality[i], 3);
        rec::set(r, sg::quality_copy[i], 3);
        rec::set(r, sg::main_frame_rate[i], 4);
        rec::set(r, sg::main_frame_rate_copy[i], 4);
        rec::set(r, sg::mobile_resolution[i], 6);   // D1
        rec::set(r, sg::mobile_frame_rate[i], 8);
        rec::set(r, sg::app_48719[i], 3);
    }
    fill_schedules_of_present_channels(record, 1);   // continuous
    rec::set(r, sg::app_50702, 2);
    // Every alarm output the board has, as far as the mask has bits.
    const unsigned outputs = std::min<unsigned>(rec::get(board(), mi::alarm_ports), 16);
    if (outputs > 0)
        rec::set(r, sg::alarm_output_mask,
                 static_cast<std::uint16_t>(rec::get(r, sg::alarm_output_mask) | ((1u << outputs) - 1)));
    rec::set(r, sg::app_6141, 1);
    rec::set(r, sg::second_stream, 1);
    rec::set(r, sg::app_5569, 0);
    rec::set(r, sg::app_5570, 0);
    rec::set(r, sg::web_port, 7622);
    // Without an address the name takes zeros.
    unsigned char mac[8] = {};
    // get_mac_ip writes 8 bytes, which is the size of mac. Its result is not checked.
    get_mac_ip("eth0", mac);
    char host[16];
    // The last three hardware address bytes in lower-case hex. For example, an address ending
    // 33:44:55 gives "vrp334455", 9 characters plus the terminator within 16.
    std::snprintf(host, sizeof host, "vrp%02x%02x%02x", mac[3], mac[4], mac[5]);
    rec::set_terminated(r, sg::host_name, host);
    rec::set_terminated(r, sg::service_password, DVR_VORTANE_SERVICE_PASSWORD);
    rec::set(r, sg::app_50693, 9);
    rec::set_terminated(r, sg::ntp_server, "pool.ntp.org");
    rec::set(r, sg::log_dir_choice, 1);
    // Overrides any earlier DEFAULT_AUTO_LOGOUT row, because the presets come after it in the
    // table.
    rec::set(r, sg::auto_logout, 0);
    std::puts("DEFAULT VORTANE OEM SET");
    return 1;
}

int plonk_preset(system_global* record, const char*)
{
    // Event-free: kind 1 is continuous recording in the present channels.
    rec::set(image(record), sg::disk_arrangement, 3);
    fill_schedules_of_present_channels(record, 1);
    rec::set(image(record), sg::app_5541, 1);
    return 1;
}

int auto_backup_filesystem(system_global* record, const char* value)
{
    const int n = number(value);
    // Only 0 or 1; other values are skipped without a message but still return 1.
    if (n >= 0 && n <= 1) {
        rec::set(image(record), sg::auto_backup_fs, static_cast<std::uint8_t>(n));
        std::puts("DEFAULT AUTO BACKUP FILE SYSTEM SET");
    }
    return 1;
}
#endif

// Ended by a null row, as C callers of such tables expect.
constexpr oem_option default_option_table[] = {
    {"DEFAULT_LANGUAGE", language, 0},
    {"DEFAULT_TIME_FORMAT", time_format, 0},
    {"DEFAULT_DATE_FORMAT", date_format, 0},
    {"DEFAULT_ADMIN_PASSWORD", admin_password, 0},
    {"DEFAULT_USER_PASSWORD", user_password, 0},
    {"DEFAULT_NETWORK_PASSWORD", network_password, 0},
    {"DEFAULT_CHECK_LOGIN_PASSWORD", check_password<0>, 0},
    {"DEFAULT_CHECK_SETUP_PASSWORD", check_password<1>, 0},
    {"DEFAULT_CHECK_RECORD_PASSWORD", check_password<2>, 0},
    {"DEFAULT_CHECK_SEARCH_PASSWORD", check_password<3>, 0},
    {"DEFAULT_CHECK_BACKUP_PASSWORD", check_password<4>, 0},
    {"DEFAULT_CAMERA_NAME_PREFIX", camera_name_prefix, 0},
    {"DEFAULT_REC_QUALITY", rec_quality, 0},
    {"DEFAULT_SEND_STREAM_WHEN_CAMERA_HIDDEN", send_stream_when_hidden, 0},
    {"DEFAULT_CAMERA_BORDER", camera_border, 0},
    {"DEFAULT_REC_CONTINUOUS", rec_continuous, 0},
    {"DEFAULT_PRE_REC_TIME", pre_rec_time, 0},
    {"DEFAULT_POST_REC_TIME", post_rec_time, 0},
    {"DEFAULT_VIDEO_STANDARD", video_standard, 0},
    {"DEFAULT_TIME_ZONE", time_zone, 0},
    {"DEFAULT_AUDIO_ALLOFF", audio_all_off, 0},
    {"DEFAULT_NETWORK_IP", network_ip, 0},
    {"DEFAULT_NETWORK_GATEWAY", network_gateway, 0},
    {"DEFAULT_NETWORK_NETMASK", network_netmask, 0},
    {"DEFAULT_DVRID", dvr_id, 0},
    {"DEFAULT_OSD_HIDE", osd_hide, 0},
    {"DEFAULT_VGA_RESOLUTION", vga_resolution, 0},
    {"DEFAULT_DEINTERLACE", deinterlace, 0},
    {"DEFAULT_ALARM_SCHEDULE", alarm_schedule, 0},
    {"DEFAULT_E_MAIL_SCHEDULE", email_schedule, 0},
    {"DEFAULT_BANDWIDTH", bandwidth, 0},
    {"DEFAULT_WATERMARK", watermark, 0},
    {"DEFAULT_MOTION_ALL_SET", motion_all_set, 0},
    {"DEFAULT_ALL_REC_SCHEDULE", all_rec_schedule, 0},
    {"DEFAULT_MAIN_ENC_RES", main_enc_res, 0},
    {"DEFAULT_NETWORK_ENC_RES", network_enc_res, 0},
    {"DEFAULT_MOBILE_ENC_RES", mobile_enc_res, 0},
    {"DEFAULT_MAIN_ENC_FRAME", main_enc_frame, 0},
    {"DEFAULT_NETWORK_ENC_FRAME", network_enc_frame, 0},
    {"DEFAULT_MOBILE_ENC_FRAME", mobile_enc_frame, 0},
    {"DEFAULT_IPCAM_PTZ_ID", ipcam_ptz_id, 0},
    {"DEFAULT_IPCAM_PTZ_PROTOCOL", ipcam_ptz_protocol, 0},
    {"DEFAULT_WEB_PORT", web_port, 0},
    {"DEFAULT_FTP_SCHEDULE", ftp_schedule, 0},
    {"DEFAULT_ALARM_TYPE", alarm_type, 0},
    {"DEFAULT_STARTUP_LOGIN", startup_login, 0},
    {"DEFAULT_AUTO_LOGOUT", auto_logout, 0},
    {"DEFAULT_BASIC_MODE", basic_mode, 0},
    {"DEFAULT_UPNP_FLAG", upnp, 0},
    {"DEFAULT_SENSITIVITY_DATA", sensitivity, 0},
    {"DEFAULT_KEY_TONE", key_tone, 0},
    {"DEFAULT_STATUSBAR_AUTO_HIDE", status_bar_auto_hide, 0},
    {"DEFAULT_USER_MONITOR", user_monitor, 0},
    {"DEFAULT_FONT_SIZE", font_size, 0},
    {"DEFAULT_AHD_PTZ", ahd_ptz, 0},
    {"DEFAULT_2ND_STREAM", second_stream, 0},
    {"DEFAULT_WUNTAVI_OEM", wuntavi_preset, 0},
    {"DEFAULT_TKV_OEM", tkv_preset, 0},
#if DVR_BOARD_NEWER
    {"DEFAULT_VORTANE_OEM", vortane_preset, 0},
    {"DEFAULT_PLONK_OEM", plonk_preset, 0},
    {"DEFAULT_AUTO_BACKUP_FILESYSTEM", auto_backup_filesystem, 0},
#endif
    {nullptr, nullptr, 0},
};

}  // namespace

// The span leaves out the final null row, so C++ callers iterate over just the real options, in
// table order.
std::span<const oem_option> dvr::oem::default_options()
{
    // size - 1 drops exactly the null terminator row, which must stay last in the table.
    return std::span(default_option_table).first(std::size(default_option_table) - 1);
}
