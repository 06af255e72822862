// The factory-default configuration image, byte for byte, against the record's tables:
// every listed field at its offset, every other byte zero.
#include "system/system_global.hpp"

#include "tests/system/config_image.hpp"

#include "dvr_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace dvr {
namespace {

using namespace test;

struct Row {
    std::string field;
    std::size_t offset;
    ByteList bytes;
};

struct Case {
    int channels;
    int variant;
    TestBoard board;
};

std::string numbered(const char* prefix, unsigned n, bool two_digits)
{
    char name[32];
    std::snprintf(name, sizeof name, two_digits ? "%s%02u" : "%s%u", prefix, n);
    return name;
}

// What the image must hold for a case, written from the record's tables.
std::vector<Row> expected_rows(const Case& c)
{
    const unsigned ch = c.channels > 0 ? static_cast<unsigned>(c.channels) : 0;
    const TestBoard& b = c.board;
    const unsigned board_channels = b.described ? b.channels : 0;
    const unsigned audio = b.described ? b.audio_channels : 4;
    const bool qv7358 = b.described && std::string(b.encoder) == "QV7358";
    const std::string password = DVR_FACTORY_PASSWORD;
    std::vector<Row> rows;
    auto row = [&](std::string field, std::size_t offset, ByteList bytes) {
        rows.push_back({std::move(field), offset, std::move(bytes)});
    };

    // Header and general settings.
    row("system_magic", 0, {'0', '.', '1', 'V'});
    row("video standard", 4, u32(b.pal));
    row("config_version.major", 8, u32(DVR_BOARD_NEWER ? 0x20170419 : 0x20130712));
    row("system_minor", 12, u32(static_cast<std::uint32_t>(c.channels)));
    row("video-standard mode", 17, {1});
    row("VGA resolution", 19, {std::uint8_t(qv7358 ? 0 : 1)});
    row("network flags", 36, u32(2));
    row("first service port", 40, u16(7620));
    row("second service port", 42, u16(7621));
    row("web server port", 52, u16(80));

    // Cameras.
    for (unsigned i = 0; i < 16; ++i) {
        const std::size_t cam = 66 + 34 * i;
        row("camera " + std::to_string(i + 1) + " title", cam, text(16, numbered("CAM", i + 1, true)));
        row("camera " + std::to_string(i + 1) + " bytes 16..28", cam + 16,
            {1, 128, 128, 128, 10, 128, 10, 10, 1, 0, 2, 9, 4});
    }

    // Security.
    ByteList digits;
    for (char d : password)
        digits.push_back(static_cast<std::uint8_t>(d - '0'));
    row("administrator password", 610, text(10, password));
    row("user password digits", 620, digits);
    row("network password", 624, text(202, password));
    row("password prompts", 826, u32(0xFF));
    row("byte 835", 835, {1});

    // Storage.
    row("mounted-disk mask", 839, u32(1));
    row("byte 1589", 1589, {60});
    row("byte 1596", 1596, {std::uint8_t(DVR_BOARD_NEWER ? 1 : 0)});

    // Per-channel encoding and motion.
    row("recording quality", 1615, rep(16, 2));
    row("motion sensitivity", 1695, per_channel(ch, 5));

    // Recording and alarm settings.
    std::uint8_t variant_byte = c.variant == 8 ? 0xFF : c.variant == 1 ? 0x01 : 0x0F;
    row("post-alarm time", 5519, u16(10));
    row("pre-alarm time", 5521, u16(4));
    row("video standard, second copy", 5525, {std::uint8_t(b.pal)});
    row("byte 5528", 5528, {1});
    row("byte 5530", 5530, {3});
    row("byte 5535", 5535, {128});
    row("byte 5537", 5537, {1});
    row("bytes 5553", 5553, rep(16, 2));
    row("bytes 5569..5573", 5569, {5, 0, variant_byte, 0xF0, 1});
    row("weekly alarm schedule", 5735, rep(168, 1));

    // Display and user interface.
    row("bytes 6147..6152", 6147, {3, 3, 0, 1, 3, 1});
    row("byte 6159", 6159, {5});
    for (unsigned r = 0; r < 10; ++r) {
        ByteList order {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        if (c.channels == 9 && (r == 0 || r >= 6))
            order = {1, 2, 3, 4, 5, 6, 7, 8, 6, 7, 8, 9, 13, 14, 15, 16};
        row("screen-division row " + std::to_string(r), 6169 + 16 * r, order);
    }
    row("bytes 6329", 6329, rep(4, 3));
    row("bytes 6333", 6333, rep(80, 2));
    row("bytes 6413", 6413, rep(16, 3));
    row("bytes 6433", 6433, rep(4, board_channels == 16 ? 6 : board_channels == 8 ? 5 : 3));
    row("key tone", 6451, {1});
    row("bytes 6452", 6452, rep(16, 5));
    ByteList mapping(16, 0);
    for (unsigned i = 0; i < audio && i < 16; ++i)
        mapping[i] = static_cast<std::uint8_t>(i + 1);
    row("audio mapping", 6468, mapping);
    row("byte 6496", 6496, {5});

    // Users, identity and time.
    for (unsigned u = 1; u <= 4; ++u) {
        row("name of user " + std::to_string(u), 6501 + 10 * (u - 1), text(10, numbered("USER", u, false)));
        row("password of user " + std::to_string(u), 6541 + 10 * (u - 1), text(10, password));
    }
    row("user levels", 6597, rep(4, 4));
    row("daylight saving from the zone", 7567, {1});

    // PTZ, network services and schedules.
    for (unsigned cam = 0; cam < 16; ++cam)
        for (unsigned p = 1; p <= 64; ++p)
            row("PTZ preset " + std::to_string(p) + " of camera " + std::to_string(cam + 1),
                7581 + 2316 * cam + 36 * (p - 1), text(32, numbered("PTZ", p, true)));
    for (unsigned cam = 0; cam < 16; ++cam) {
        ByteList pairs;
        for (int p = 0; p < 64; ++p)
            pairs.insert(pairs.end(), {0, 3});
        row("pairs of camera " + std::to_string(cam + 1), 44637 + 140 * cam, pairs);
    }
    row("automatic logout, byte 46879", 46878, {1, 5});
    row("weekly e-mail schedule", 47140, rep(168, 1));
    row("bytes 48614", 48614, rep(16, 2));
    row("bytes 48666", 48666, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    row("byte 48718, bytes 48719", 48718, concat({{1}, rep(16, 2)}));
    row("byte 49011, weekly FTP schedule", 49011, concat({{21}, rep(168, 1)}));
    row("bytes 49188, 49189", 49188, {1, 21});
    row("blocks 49199", 49199, rep(22 * 16, 0x83));
    row("first block 49712", 49712, {1, 1, 1, 1});
    for (unsigned u = 5; u <= 20; ++u) {
        row("name of user " + std::to_string(u), 50096 + 10 * (u - 5), text(10, numbered("USER", u, false)));
        row("password of user " + std::to_string(u), 50356 + 10 * (u - 5), text(10, password));
    }
    ByteList bits;
    for (unsigned i = 0; i < 16; ++i) {
        ByteList bit = u16(static_cast<std::uint16_t>(i < ch ? 1u << i : 0));
        bits.insert(bits.end(), bit.begin(), bit.end());
    }
    row("channel bits", 50893, bits);
    row("bytes 50976", 50976, per_channel(ch, 2));
    row("bytes 51209", 51209, rep(16, 3));
    row("bytes 52617", 52617, rep(16, 20));
    row("bytes 52633", 52633, rep(16, 10));
    row("POS text channels", 52665, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    if (DVR_BOARD_NEWER)
        row("weekly schedule 59665", 59665, rep(168, 1));
    return rows;
}

std::string describe(const Case& c)
{
    const TestBoard& b = c.board;
    return std::to_string(c.channels) + " channels, variant " + std::to_string(c.variant) + ", " +
           (b.described ? std::to_string(b.channels) + "-channel board with " +
                              std::to_string(b.audio_channels) + " audio channels, encoder " + b.encoder
                        : std::string("no board description")) +
           (b.pal ? ", PAL" : ", NTSC");
}

// Each listed field holds its bytes; each byte no row lists is zero. A mismatch names the
// field (or the unlisted offset).
void expect_image(const std::vector<Row>& rows, const ByteList& got, const std::string& context)
{
    ASSERT_EQ(got.size(), std::size_t(SYSTEM_GLOBAL_SIZE));
    std::vector<const Row*> owner(got.size(), nullptr);
    for (const Row& r : rows) {
        ASSERT_LE(r.offset + r.bytes.size(), got.size()) << r.field;
        for (std::size_t k = 0; k < r.bytes.size(); ++k) {
            ASSERT_EQ(owner[r.offset + k], nullptr) << r.field << " overlaps " << owner[r.offset + k]->field;
            owner[r.offset + k] = &r;
        }
        if (!std::equal(r.bytes.begin(), r.bytes.end(), got.begin() + long(r.offset)))
            ADD_FAILURE() << context << ": " << r.field << " at " << r.offset << ": expected "
                          << hex(r.bytes.data(), r.bytes.size()) << ", got "
                          << hex(&got[r.offset], r.bytes.size());
    }
    int reported = 0;
    for (std::size_t i = 0; i < got.size() && reported < 10; ++i)
        if (!owner[i] && got[i] != 0) {
            ADD_FAILURE() << context << ": unlisted byte " << i << " is " << int(got[i]) << ", not 0";
            ++reported;
        }
}

using FactoryDefaults = InWorkDir;

TEST_F(FactoryDefaults, ImageHoldsEveryFieldOfTheTablesAndNothingElse)
{
    TestBoard four {true, 4, 4, 0, "ENC7", "", true};
    TestBoard eight_qv {true, 8, 2, 0, "QV7358", "", false};
    TestBoard sixteen_qv {true, 16, 16, 0, "QV7358", "", true};
    TestBoard sixteen {true, 16, 4, 0, "ENC7", "", false};
    TestBoard undescribed {false};
    const Case cases[] = {
        {4, 0, four},        {8, 1, eight_qv},  {9, 8, sixteen_qv}, {9, 2, four},
        {16, 9, sixteen},    {16, 8, undescribed}, {0, 1, sixteen},
    };
    for (const Case& c : cases) {
        const Built built = build_defaults(c.board, c.channels, c.variant);
        expect_image(expected_rows(c), built.image, describe(c));
        // Without an option file the plain defaults stay, with one message.
        EXPECT_EQ(built.out, detect_line(c.board.pal) +
                                 "Error open OEM default file(./oem_data/default_config.dat) !!\n")
            << describe(c);
    }
}

// The three bytes the board control reads are the record's, and C programs find every
// field at the offset the image has.
TEST_F(FactoryDefaults, NamedFieldsReadTheImage)
{
    const Built built = build_defaults({true, 8, 2, 0, "QV7358", "", true}, 8, 8);
    system_global record;
    std::copy(built.image.begin(), built.image.end(), record.bytes);
    const auto r = sg::view(record);
    EXPECT_EQ(rec::get(r, sg::system_magic), SYSTEM_MAGIC_NUMBER);
    EXPECT_EQ(rec::get(r, sg::config_version_major), System_Factory_Version);
    EXPECT_EQ(rec::get(r, sg::system_minor), 8u);
    EXPECT_EQ(rec::get(r, sg::vga_resolution), 0);
    EXPECT_EQ(rec::get(r, sg::video_standard_copy), 1);
    EXPECT_EQ(rec::get(r, sg::variant), 0xFF);
    EXPECT_EQ(rec::get(r, sg::disk_mask), 1u);
    EXPECT_EQ(rec::get(r, sg::web_port), 80);
    EXPECT_EQ(rec::get(rec::at(r, sg::camera[15]), sg::camera_title), "CAM16");
    EXPECT_EQ(rec::get(r, sg::extra_user_name[15]), "USER20");
    EXPECT_EQ(rec::get(rec::at(rec::at(r, sg::ptz[3]), sg::ptz_preset[63]), sg::ptz_preset_name), "PTZ64");
    EXPECT_EQ(rec::get(r, sg::channel_bit[7]), 0x80);
    EXPECT_EQ(rec::get(r, sg::audio_mapping[1]), 2);
    EXPECT_EQ(rec::get(r, sg::audio_mapping[2]), 0);

    EXPECT_EQ(record.bytes[SYSTEM_GLOBAL_OFF_camera + 2 * SYSTEM_GLOBAL_LEN_camera +
                           SYSTEM_GLOBAL_OFF_camera_ptz_protocol],
              1);
    EXPECT_EQ(rec_get_u32(record.bytes + SYSTEM_GLOBAL_OFF_password_prompts), 0xFFu);
    EXPECT_EQ(SYSTEM_GLOBAL_NUM_hdd_table * SYSTEM_GLOBAL_LEN_hdd_table, 585);
    EXPECT_EQ(SYSTEM_GLOBAL_OFF_backup_hdd_slot + SYSTEM_GLOBAL_LEN_backup_hdd_slot +
                  SYSTEM_GLOBAL_OFF_backup_slot_status,
              892);
}

}  // namespace
}  // namespace dvr
