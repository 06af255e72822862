// The factory-default configuration: what a factory reset and a rejected flash copy start
// from, before the OEM option file adjusts it.
#include "system/factory_defaults.hpp"

#include "system/board_traits.hpp"
#include "system/machine_info.hpp"
#include "system/oem_options.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "dvr_settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

using namespace dvr;

// A name and its number: "CAM01", "PTZ64", "USER12".
struct NumberedName {
    char text[32];
    NumberedName(std::string_view prefix, std::size_t number, bool two_digits)
    {
        const int n = static_cast<int>(std::min<std::size_t>(prefix.size(), 16));
        std::snprintf(text, sizeof text, two_digits ? "%.*s%02d" : "%.*s%d", n, prefix.data(),
                      static_cast<int>(number));
    }
    operator std::string_view() const { return text; }
};

// What the defaults take from the board description. Callers attach first; a process
// without one gets the defaults of a board that names nothing.
struct BoardFacts {
    bool qv7358_encoder;
    unsigned channels;
    unsigned audio_channels;
};

BoardFacts board_facts()
{
    if (!machine_info_pointer)
        return {false, 0, 4};
    const auto info = mi::view(*machine_info_pointer);
    return {rec::get(info, mi::encoder) == "QV7358", rec::get(info, mi::video_channels),
            rec::get(info, mi::audio_channels)};
}

void set_general(rec::View<sg::record> r, int channels, const BoardFacts& board)
{
    rec::set(r, sg::system_magic, SYSTEM_MAGIC_NUMBER);
    rec::set(r, sg::config_version_major, System_Factory_Version);
    rec::set(r, sg::system_minor, static_cast<std::uint32_t>(channels));
    rec::set(r, sg::video_standard_mode, 1);   // AUTO
    rec::set(r, sg::vga_resolution, board.qv7358_encoder ? 0 : 1);
    rec::set(r, sg::network_flags, 2);         // address by DHCP
    rec::set(r, sg::service_port, 7620);
    rec::set(r, sg::second_service_port, 7621);
    rec::set(r, sg::web_port, 80);
}

void set_cameras(rec::View<sg::record> r)
{
    defaults::set_camera_titles(r, "CAM");
    for (std::size_t i = 0; i < sg::camera.count; ++i) {
        const auto cam = rec::at(r, sg::camera[i]);
        rec::set(cam, sg::camera_shown, 1);
        rec::fill(cam, sg::camera_picture, 128);
        rec::set(cam, sg::camera_app_20, 10);
        rec::set(cam, sg::camera_picture_21, 128);
        rec::fill(cam, sg::camera_app_22, 10);
        rec::set(cam, sg::camera_ptz_protocol, 1);
        rec::set(cam, sg::camera_app_26, 2);
        rec::set(cam, sg::camera_app_27, 9);
        rec::set(cam, sg::camera_app_28, 4);
    }
}

void set_passwords(rec::View<sg::record> r)
{
    constexpr std::string_view password = DVR_FACTORY_PASSWORD;
    static_assert(password.size() == SYSTEM_GLOBAL_NUM_user_password_digits);
    rec::set_terminated(r, sg::admin_password, password);
    rec::set_terminated(r, sg::network_password, password);
    for (std::size_t i = 0; i < password.size(); ++i)
        rec::set(r, sg::user_password_digits[i], static_cast<std::uint8_t>(password[i] - '0'));
    for (std::size_t i = 0; i < sg::user_password.count; ++i)
        rec::set_terminated(r, sg::user_password[i], password);
    for (std::size_t i = 0; i < sg::extra_user_password.count; ++i)
        rec::set_terminated(r, sg::extra_user_password[i], password);
    rec::set(r, sg::password_prompts, 0xFF);
    rec::set(r, sg::app_835, 1);
}

void set_storage(rec::View<sg::record> r)
{
    rec::set(r, sg::disk_mask, 1);
    rec::set(r, sg::app_1589, 60);
    rec::set(r, sg::log_dir_choice, board::traits.log_dir_choice);
}

void set_channels(rec::View<sg::record> r, int channels)
{
    rec::fill(r, sg::quality, 2);   // NORMAL
    for (std::size_t i = 0; i < sg::max_channels; ++i) {
        const bool present = static_cast<int>(i) < channels;
        rec::set(r, sg::motion_sensitivity[i], present ? 5 : 0);
        rec::set(r, sg::channel_bit[i], present ? static_cast<std::uint16_t>(1u << i) : 0);
        rec::set(r, sg::app_50976[i], present ? 2 : 0);
    }
}

std::uint8_t variant_byte(int variant)
{
    switch (variant) {
    case 1: return 0x01;
    case 8: return 0xFF;
    default: return 0x0F;
    }
}

void set_recording(rec::View<sg::record> r, int variant)
{
    rec::set(r, sg::post_alarm_time, 10);
    rec::set(r, sg::pre_alarm_time, 4);
    rec::set(r, sg::app_5528, 1);
    rec::set(r, sg::app_5530, 3);
    rec::set(r, sg::app_5535, 128);
    rec::set(r, sg::app_5537, 1);
    rec::fill(r, sg::app_5553, 2);
    rec::set(r, sg::app_5569, 5);
    rec::set(r, sg::variant, variant_byte(variant));
    rec::set(r, sg::app_5572, 0xF0);
    rec::set(r, sg::app_5573, 1);
    rec::fill(r, sg::alarm_schedule, 1);
}

// Screen-division camera orders: cameras 1 to 16 in order; a nine-channel recorder shows
// cameras 6 to 9 again in places 9 to 12 of the layouts that have them.
void set_division_orders(rec::View<sg::record> r, int channels)
{
    for (std::size_t row = 0; row < sg::division_order.count; ++row) {
        const auto order = rec::at(r, sg::division_order[row]);
        for (std::size_t k = 0; k < order.size(); ++k)
            order[k] = static_cast<std::uint8_t>(k + 1);
        if (channels == 9 && (row == 0 || row >= 6))
            for (std::size_t k = 8; k < 12; ++k)
                order[k] = static_cast<std::uint8_t>(k - 2);
    }
}

void set_display(rec::View<sg::record> r, int channels, const BoardFacts& board)
{
    rec::fill(r, sg::app_6147, 3);
    rec::set(r, sg::app_6150, 1);
    rec::set(r, sg::app_6151, 3);
    rec::set(r, sg::camera_border, 1);
    rec::set(r, sg::app_6159, 5);
    set_division_orders(r, channels);
    rec::fill(r, sg::app_6329, 3);
    rec::fill(r, sg::app_6333, 2);
    rec::fill(r, sg::app_6413, 3);
    rec::fill(r, sg::app_6433, board.channels == 16 ? 6 : board.channels == 8 ? 5 : 3);
    rec::set(r, sg::key_tone, 1);
    rec::fill(r, sg::app_6452, 5);
    for (std::size_t i = 0; i < sg::audio_mapping.count; ++i)
        rec::set(r, sg::audio_mapping[i], i < board.audio_channels ? static_cast<std::uint8_t>(i + 1) : 0);
    rec::set(r, sg::app_6496, 5);
}

void set_users(rec::View<sg::record> r)
{
    for (std::size_t i = 0; i < sg::user_name.count; ++i) {
        rec::set_terminated(r, sg::user_name[i], NumberedName("USER", i + 1, false));
        rec::set(r, sg::user_level[i], 4);
    }
    for (std::size_t i = 0; i < sg::extra_user_name.count; ++i)
        rec::set_terminated(r, sg::extra_user_name[i],
                            NumberedName("USER", sg::user_name.count + i + 1, false));
    rec::set(r, sg::dst_by_zone, 1);
    rec::set(r, sg::auto_logout, 1);
    rec::set(r, sg::app_46879, 5);
}

void set_ptz(rec::View<sg::record> r)
{
    for (std::size_t cam = 0; cam < sg::ptz.count; ++cam) {
        const auto presets = rec::at(r, sg::ptz[cam]);
        for (std::size_t p = 0; p < sg::ptz_preset.count; ++p)
            rec::set_terminated(rec::at(presets, sg::ptz_preset[p]), sg::ptz_preset_name,
                                NumberedName("PTZ", p + 1, true));
        const auto pairs = rec::at(r, sg::app_44637[cam]);
        for (std::size_t p = 0; p < sg::app_44637_pair.count; ++p)
            rec::at(pairs, sg::app_44637_pair[p])[1] = 3;
    }
}

#if DVR_BOARD_NEWER
// The further weekly schedule past the older record's end.
void set_newer_schedule(rec::View<sg::record> r)
{
    rec::fill(r, sg::app_59665, 1);
}
#else
void set_newer_schedule(rec::View<sg::record>) {}
#endif

void set_services(rec::View<sg::record> r)
{
    rec::fill(r, sg::email_schedule, 1);
    rec::fill(r, sg::app_48614, 2);
    for (std::size_t i = 0; i < sg::app_48666.count; ++i)
        rec::set(r, sg::app_48666[i], static_cast<std::uint8_t>(i + 1));
    rec::set(r, sg::app_48718, 1);
    rec::fill(r, sg::app_48719, 2);
    rec::set(r, sg::app_49011, 21);
    rec::fill(r, sg::ftp_schedule, 1);
    rec::set(r, sg::app_49188, 1);
    rec::set(r, sg::app_49189, 21);
    rec::fill(r, sg::app_49199, 0x83);
    std::fill_n(rec::at(r, sg::app_49712[0]).begin(), 4, 1);
    rec::fill(r, sg::app_51209, 3);
    rec::fill(r, sg::app_52617, 20);
    rec::fill(r, sg::app_52633, 10);
    for (std::size_t i = 0; i < sg::pos_channel.count; ++i)
        rec::set(r, sg::pos_channel[i], static_cast<std::uint8_t>(i));
    set_newer_schedule(r);
}

}  // namespace

void dvr::defaults::set_camera_titles(rec::View<sg::record> record, std::string_view prefix)
{
    for (std::size_t i = 0; i < sg::camera.count; ++i)
        rec::set_terminated(rec::at(record, sg::camera[i]), sg::camera_title,
                            NumberedName(prefix, i + 1, true));
}

extern "C" int system_global_set_default(system_global* record, int channels, int variant)
{
    const BoardFacts board = board_facts();
    const auto r = sg::view(*record);
    std::ranges::fill(r.bytes(), 0);

    set_general(r, channels, board);
    set_cameras(r);
    set_passwords(r);
    set_storage(r);
    set_channels(r, channels);
    set_recording(r, variant);
    set_display(r, channels, board);
    set_users(r);
    set_ptz(r);
    set_services(r);

    // Read after the record was cleared: a board whose jumper is a configuration byte
    // reads it from the live record, which may be this one.
    const int standard = video_standard_detect();
    rec::set(r, sg::video_standard, static_cast<std::uint32_t>(standard));
    rec::set(r, sg::video_standard_copy, static_cast<std::uint8_t>(standard));

    oem_default_config_load(record);
    return 1;
}
