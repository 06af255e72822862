// OEM option files: what each default option changes in the plain factory image and what it
// prints, the parser's messages, and the other readers of option files.
#include "system/oem_options.hpp"

#include "tests/support/interfaces.hpp"
#include "tests/system/config_image.hpp"

#include "dvr_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

using namespace test;

constexpr const char* option_file = "./oem_data/default_config.dat";

struct Patch {
    std::size_t offset;
    ByteList bytes;
};

// The board of the option tests: eight channels on a recorder built for four, so that
// "each channel present" (the board's) and the builder's channel count part.
constexpr int built_channels = 4;
const TestBoard uxa_board {true, 8, 4, 3, "ENC7", "UXA", false};
const TestBoard plain_board {true, 8, 4, 3, "ENC7", "", false};

// The image and messages after applying `lines` as the option file.
Built with_options(const std::string& lines, const TestBoard& board = uxa_board)
{
    world::write_file(option_file, lines);
    Built built = build_defaults(board, built_channels, 0);
    ::unlink(option_file);
    return built;
}

ByteList plain_image(const TestBoard& board = uxa_board)
{
    ::unlink(option_file);
    return build_defaults(board, built_channels, 0).image;
}

// The option lines' messages, after the video standard's.
std::string messages(const std::string& text, const TestBoard& board = uxa_board)
{
    return detect_line(board.pal) + text;
}

void expect_changes(const std::string& lines, const std::vector<Patch>& patches, const std::string& out,
                    const TestBoard& board = uxa_board)
{
    ByteList expected = plain_image(board);
    for (const Patch& p : patches)
        std::copy(p.bytes.begin(), p.bytes.end(), expected.begin() + long(p.offset));
    const Built built = with_options(lines, board);
    EXPECT_EQ(differences(expected, built.image), "") << "options:\n" << lines;
    EXPECT_EQ(built.out, messages(out, board)) << "options:\n" << lines;
}

struct OptionCase {
    std::string lines;
    std::vector<Patch> changes;
    std::string out;
};

void run_cases(const std::vector<OptionCase>& cases, const TestBoard& board = uxa_board)
{
    for (const OptionCase& c : cases)
        expect_changes(c.lines, c.changes, c.out, board);
}

std::string invalid_value(int line, const std::string& value, const std::string& raw)
{
    return std::string(option_file) + "[Line=" + std::to_string(line) + "]: Invalid OEM option data value \"" +
           value + "\": \"" + raw + "\"\n";
}

// The weekly recording schedules of the board's eight channels.
Patch schedules_of_board_channels(std::uint8_t kind) { return {2735, rep(8 * 168, kind)}; }

// Every camera's bytes at one place of its record.
std::vector<Patch> every_camera(std::size_t at, ByteList bytes)
{
    std::vector<Patch> p;
    for (std::size_t i = 0; i < 16; ++i)
        p.push_back({66 + 34 * i + at, bytes});
    return p;
}

std::vector<Patch> operator+(std::vector<Patch> a, const std::vector<Patch>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using OemOptions = InWorkDir;

TEST_F(OemOptions, DisplayAndTimeOptions)
{
    run_cases({
        {"DEFAULT_LANGUAGE 3\n", {{6149, {3}}}, "LANGUAGE=3\n"},
        // A letter makes the value invalid; the language line comes first.
        {"DEFAULT_LANGUAGE=3x\n", {}, "LANGUAGE=3x\n" + invalid_value(1, "3x", "DEFAULT_LANGUAGE=3x\n")},
        {"DEFAULT_TIME_FORMAT AMPM\n", {{6146, {1}}}, "TIME_FORMAT=AMPM\n"},
        {"DEFAULT_TIME_FORMAT 12H\n", {}, ""},
        {"DEFAULT_DATE_FORMAT = DDMMYY\n", {{6145, {2}}}, "DATE_FORMAT=DDMMYY\n"},
        {"DEFAULT_DATE_FORMAT MDY\n", {}, ""},
        {"DEFAULT_CAMERA_BORDER OFF\n", {{6152, {0}}}, "CAMERA_BORDER=OFF\n"},
        {"DEFAULT_CAMERA_BORDER 2\n", {}, "Invalid CAMERA_BORDER=2\n"},
        {"DEFAULT_OSD_HIDE 3\n", {{6157, {3}}}, "OSD HIDE = 3\n"},
        {"DEFAULT_OSD_HIDE 259\n", {{6157, {3}}}, "OSD HIDE = 3\n"},   // cut to 8 bits
        {"DEFAULT_OSD_HIDE 2\nDEFAULT_OSD_HIDE 4\n", {}, "OSD HIDE = 2\nOSD HIDE = 0\n"},
        {"DEFAULT_VGA_RESOLUTION 2\n", {{19, {2}}}, "VGA DEFAULT RESOLUTION 1280*1024\n"},
        {"DEFAULT_VGA_RESOLUTION 3\n", {{19, {0}}}, "VGA DEFAULT RESOLUTION 800*600\n"},
        {"DEFAULT_VGA_RESOLUTION 0\nDEFAULT_VGA_RESOLUTION 257\n", {},
         "VGA DEFAULT RESOLUTION 800*600\nVGA DEFAULT RESOLUTION 1024*768\n"},
        {"DEFAULT_DEINTERLACE 1\n", {{5527, {1}}}, "VGA DEFAULT DEINTERLACE ON\n"},
        {"DEFAULT_DEINTERLACE 2\n", {}, "VGA DEFAULT DEINTERLACE OFF\n"},
        {"DEFAULT_TIME_ZONE 75\n", {{7407, u32(75)}}, "TIME_ZONE=75(<= \"75\")\n"},
        {"DEFAULT_TIME_ZONE 76\n", {}, "TIME_ZONE=0(<= \"76\")\n"},
        {"DEFAULT_TIME_ZONE 12\nDEFAULT_TIME_ZONE -1\n", {},
         "TIME_ZONE=12(<= \"12\")\nTIME_ZONE=0(<= \"-1\")\n"},
        {"DEFAULT_BASIC_MODE MODE9\n", {{6161, {4}}}, ""},
        {"DEFAULT_BASIC_MODE MODE2\nDEFAULT_BASIC_MODE MODE3\n", {}, ""},
        {"DEFAULT_KEY_TONE 0\n", {{6451, {0}}}, ""},
        {"DEFAULT_KEY_TONE 257\n", {}, ""},
        {"DEFAULT_STATUSBAR_AUTO_HIDE 1\n", {{6158, {1}}}, ""},
        {"DEFAULT_FONT_SIZE 26\n", {{6160, {3}}}, ""},
        {"DEFAULT_FONT_SIZE 25\nDEFAULT_FONT_SIZE 30\n", {}, ""},
        {"DEFAULT_AUDIO_ALLOFF 1\n", {{6468, rep(16, 0)}}, "AUDIO_MAPPING ALL OFF\n"},
        {"DEFAULT_AUDIO_ALLOFF 0\n", {}, ""},
    });
}

TEST_F(OemOptions, PasswordsAreStoredBoundedAndNeverPrinted)
{
    const std::string long_text(300, 'p');
    run_cases({
        {"DEFAULT_ADMIN_PASSWORD 4242\n", {{610, text(10, "4242")}}, "ADMIN_PASSWORD=********\n"},
        // Nine characters and the terminator: the user password after it stays.
        {"DEFAULT_ADMIN_PASSWORD 0123456789ABC\n", {{610, text(10, "012345678")}},
         "ADMIN_PASSWORD=********\n"},
        {"DEFAULT_USER_PASSWORD 1234\n", {{620, {1, 2, 3, 4}}}, "USER_PASSWORD=********\n"},
        // The digits before a letter stay; the value is not reported as invalid.
        {"DEFAULT_USER_PASSWORD 12a4\n", {{620, {1, 2}}}, "USER_PASSWORD=********\n"},
        {"DEFAULT_USER_PASSWORD 9\n", {{620, {9}}}, "USER_PASSWORD=********\n"},
        {"DEFAULT_NETWORK_PASSWORD abc\n", {{624, text(202, "abc")}}, "NETWORK_PASSWORD=********\n"},
        {"DEFAULT_NETWORK_PASSWORD " + long_text + "\n", {{624, text(202, long_text.substr(0, 201))}},
         "NETWORK_PASSWORD=********\n"},
        {"DEFAULT_CHECK_LOGIN_PASSWORD 0\n", {{826, u32(0xFE)}}, "CHECK_LOGIN_PASSWORD=0\n"},
        {"DEFAULT_CHECK_BACKUP_PASSWORD 0\n", {{826, u32(0xEF)}}, "CHECK_BACKUP_PASSWORD=0\n"},
        {"DEFAULT_CHECK_SETUP_PASSWORD 0\nDEFAULT_CHECK_SEARCH_PASSWORD 0\nDEFAULT_CHECK_SETUP_PASSWORD 1\n",
         {{826, u32(0xF7)}},
         "CHECK_SETUP_PASSWORD=0\nCHECK_SEARCH_PASSWORD=0\nCHECK_SETUP_PASSWORD=1\n"},
        {"DEFAULT_CHECK_RECORD_PASSWORD 0\nDEFAULT_CHECK_RECORD_PASSWORD yes\n", {{826, u32(0xFB)}},
         "CHECK_RECORD_PASSWORD=0\n"},
    });
    // Not even the file's line of a password shows the password.
    const Built built = with_options("DEFAULT_ADMIN_PASSWORD secret77\nDEFAULT_NETWORK_PASSWORD secret88\n");
    EXPECT_EQ(built.out.find("secret"), std::string::npos) << built.out;
}

TEST_F(OemOptions, CameraAndRecordingOptions)
{
    std::vector<Patch> titles;
    for (unsigned i = 1; i <= 16; ++i) {
        char title[17];
        std::snprintf(title, sizeof title, "ABCDEFGHIJKLM%02u", i);
        titles.push_back({66 + 34 * (i - 1), text(16, title)});
    }
    run_cases({
        {"DEFAULT_CAMERA_NAME_PREFIX ABCDEFGHIJKLMNOP\n", titles, "CAMERA_NAME_PREFIX=ABCDEFGHIJKLMNOP\n"},
        {"DEFAULT_REC_QUALITY BEST\n", {{1615, rep(16, 4)}, {1663, rep(16, 4)}}, "REC_QUALITY=BEST\n"},
        {"DEFAULT_REC_QUALITY TOP\n", {}, ""},
        {"DEFAULT_SEND_STREAM_WHEN_CAMERA_HIDDEN TRUE\n", {{54, {1}}}, "SEND_STREAM_WHEN_CAMERA_HIDDEN=TRUE\n"},
        {"DEFAULT_SEND_STREAM_WHEN_CAMERA_HIDDEN maybe\n", {}, "Invalid SEND_STREAM_WHEN_CAMERA_HIDDEN=maybe\n"},
        {"DEFAULT_REC_CONTINUOUS 2\n", {{5526, {2}}}, "REC_CONTINUOUS=2\n"},
        {"DEFAULT_REC_CONTINUOUS ON\n", {{5526, {1}}}, "REC_CONTINUOUS=ON\n"},
        {"DEFAULT_REC_CONTINUOUS 3\n", {}, "Invalid REC_CONTINUOUS=3\n"},
        {"DEFAULT_PRE_REC_TIME 30\n", {{5521, u16(30)}}, "PRE_REC_TIME=30(<= \"30\")\n"},
        {"DEFAULT_PRE_REC_TIME 0\nDEFAULT_PRE_REC_TIME 31\n", {},
         "PRE_REC_TIME=4(<= \"0\")\nPRE_REC_TIME=4(<= \"31\")\n"},
        {"DEFAULT_PRE_REC_TIME 65566\n", {{5521, u16(30)}}, "PRE_REC_TIME=30(<= \"65566\")\n"},
        {"DEFAULT_POST_REC_TIME 120\n", {{5519, u16(120)}}, "POST_REC_TIME=120(<= \"120\")\n"},
        {"DEFAULT_POST_REC_TIME 121\n", {}, "POST_REC_TIME=10(<= \"121\")\n"},
        {"DEFAULT_WATERMARK 65537\n", {{5523, u16(1)}}, "DEFAULT WATERMARK ON\n"},
        {"DEFAULT_WATERMARK 2\n", {}, "DEFAULT WATERMARK OFF\n"},
        // Sensitivity and cells of the board's eight channels.
        {"DEFAULT_MOTION_ALL_SET 1\n", {{1695, per_channel(8, 5)}, {1711, rep(8 * 64, 1)}},
         "DEFAULT MOTION ALL=1\n"},
        {"DEFAULT_MOTION_ALL_SET 0\n", {}, "DEFAULT MOTION ALL=0\n"},
        {"DEFAULT_SENSITIVITY_DATA 9\n", {{1695, per_channel(8, 9)}}, "DEFAULT SENSITIVITY = 9\n"},
        {"DEFAULT_SENSITIVITY_DATA 10\n", {}, "DEFAULT SENSITIVITY = 10\n"},
        {"DEFAULT_ALL_REC_SCHEDULE 3\n", {schedules_of_board_channels(3)},
         "DEFAULT ALL REC SCHEDULE=3(0=OFF, 1=CONTINUE, 2=EVENT, 3=CONT+EVENT)\n"},
        {"DEFAULT_ALL_REC_SCHEDULE 4\nDEFAULT_ALL_REC_SCHEDULE -1\n", {},
         "DEFAULT ALL REC SCHEDULE ERROR\nDEFAULT ALL REC SCHEDULE ERROR\n"},
        {"DEFAULT_ALARM_SCHEDULE OFF\n", {{5735, rep(168, 0)}}, "ALARM SCHEDULE OFF\n"},
        {"DEFAULT_ALARM_SCHEDULE ON\n", {}, "ALARM SCHEDULE ON\n"},
        {"DEFAULT_ALARM_SCHEDULE 0\n", {}, "Invalid ALARM SCHEDULE=0\n"},
        {"DEFAULT_E_MAIL_SCHEDULE OFF\n", {{47140, rep(168, 0)}}, "E-MAIL SCHEDULE OFF\n"},
        {"DEFAULT_E_MAIL_SCHEDULE x\n", {}, "Invalid E-MAIL SCHEDULE=x\n"},
        {"DEFAULT_FTP_SCHEDULE OFF\n", {{49012, rep(168, 0)}}, "FTP SCHEDULE OFF\n"},
        {"DEFAULT_FTP_SCHEDULE x\n", {}, "Invalid FTP SCHEDULE=x\n"},
        {"DEFAULT_ALARM_TYPE NC\n", {{6135, {1}}}, ""},
        {"DEFAULT_ALARM_TYPE NX\n", {}, ""},
        {"DEFAULT_IPCAM_PTZ_ID 1\n", every_camera(25, {1}), "IPCAM_PTZ_ID=1\n"},
        {"DEFAULT_IPCAM_PTZ_ID 2\n", {}, "DEFAULT IPCAM_PTZ_ID =2\n"},
        {"DEFAULT_IPCAM_PTZ_PROTOCOL 5\n", {}, ""},
        {"DEFAULT_AHD_PTZ OFF\n", every_camera(24, {25, 1}), ""},
    });
}

TEST_F(OemOptions, StreamOptions)
{
    run_cases({
        {"DEFAULT_MAIN_ENC_RES 1080_25\n", {{1599, rep(16, 3)}, {1647, rep(16, 3)}}, "Main Res = 1080_25, 3\n"},
        {"DEFAULT_MAIN_ENC_RES 540\n", {}, ""},
        {"DEFAULT_NETWORK_ENC_RES 360\n", {{48598, rep(16, 12)}}, "Dual Res = 360, 12\n"},
        {"DEFAULT_MOBILE_ENC_RES HALFD1\n", {{48686, rep(16, 8)}}, "Mobile Res = HALFD1, 8\n"},
        {"DEFAULT_MOBILE_ENC_RES 720\n", {}, ""},
        {"DEFAULT_MAIN_ENC_FRAME 25\n", {{1631, rep(16, 25)}, {1679, rep(16, 25)}}, "Main frame = 25\n"},
        {"DEFAULT_NETWORK_ENC_FRAME 12\n", {{48630, rep(16, 12)}}, "Network frame = 12\n"},
        {"DEFAULT_MOBILE_ENC_FRAME 30\n", {{48702, rep(16, 30)}}, "Mobile frame = 30\n"},
        {"DEFAULT_MOBILE_ENC_FRAME 5\nDEFAULT_MAIN_ENC_FRAME 012\n", {}, ""},
        {"DEFAULT_2ND_STREAM 1\n", {{48647, {1}}}, ""},
        {"DEFAULT_2ND_STREAM 2\n", {}, ""},
        {"DEFAULT_BANDWIDTH 10240\n", {{50, u16(10240)}}, "NETWORK BANDWIDTH= 10240KByte\n"},
        {"DEFAULT_BANDWIDTH 75776\n", {{50, u16(10240)}}, "NETWORK BANDWIDTH= 10240KByte\n"},
        {"DEFAULT_BANDWIDTH 10241\n", {}, "NETWORK BANDWIDTH= 0KByte\n"},
    });
}

TEST_F(OemOptions, NetworkAndAccessOptions)
{
    run_cases({
        {"DEFAULT_NETWORK_IP 10.1.2.3\n", {{24, {10, 1, 2, 3}}, {36, u32(1)}}, ""},
        {"DEFAULT_NETWORK_GATEWAY 10.1.2.254\n", {{32, {10, 1, 2, 254}}, {36, u32(1)}}, ""},
        {"DEFAULT_NETWORK_NETMASK 255.255.256.0\n", {{28, {255, 255, 0, 0}}, {36, u32(1)}}, ""},
        {"DEFAULT_NETWORK_IP 10.1\n", {{24, {10, 1, 0, 0}}, {36, u32(1)}}, ""},
        {"DEFAULT_WEB_PORT 8080\n", {{52, u16(8080)}}, "DEFAULT SET WEB PORT=8080\n"},
        {"DEFAULT_WEB_PORT 10000\n", {}, "DEFAULT SET WEB PORT=10000\nDEFAULT WEB PORT ERROR\n"},
        {"DEFAULT_WEB_PORT -80\n", {}, "DEFAULT SET WEB PORT=-80\nDEFAULT WEB PORT ERROR\n"},
        {"DEFAULT_UPNP_FLAG 1\n", {{55, {1}}}, ""},
        {"DEFAULT_UPNP_FLAG 2\n", {}, ""},
        {"DEFAULT_DVRID SHOP-7\n", {{7071, text(32, "SHOP-7")}}, ""},
        {"DEFAULT_DVRID " + std::string(31, 'd') + "\n", {{7071, text(32, std::string(31, 'd'))}}, ""},
        {"DEFAULT_DVRID " + std::string(32, 'd') + "\n", {}, ""},
        {"DEFAULT_STARTUP_LOGIN OFF\n", {{46887, {1}}}, ""},
        {"DEFAULT_STARTUP_LOGIN 1\n", {}, ""},
        {"DEFAULT_AUTO_LOGOUT 0\n", {{46878, {0}}}, ""},
        {"DEFAULT_AUTO_LOGOUT 2\n", {}, ""},
        {"DEFAULT_USER_MONITOR 1\n", {{49711, {1}}}, ""},
    });
}

// Only boards whose jumper is a configuration byte take the standard there too.
TEST_F(OemOptions, VideoStandard)
{
    run_cases({
        {"DEFAULT_VIDEO_STANDARD PAL\n", {{17, {4}}, {5525, {1}}}, "VIDEO_STANDARD=PAL(4)\n"},
        {"DEFAULT_VIDEO_STANDARD PAL\nDEFAULT_VIDEO_STANDARD NTSC\n", {{17, {3}}},
         "VIDEO_STANDARD=PAL(4)\nVIDEO_STANDARD=NTSC(3)\n"},
        {"DEFAULT_VIDEO_STANDARD PAL\nDEFAULT_VIDEO_STANDARD JUMPER\n", {{17, {2}}, {5525, {1}}},
         "VIDEO_STANDARD=PAL(4)\nVIDEO_STANDARD=JUMPER(2)\n"},
        {"DEFAULT_VIDEO_STANDARD SECAM\n", {}, "Invalid VIDEO_STANDARD=SECAM\n"},
    });
    TestBoard tarven = plain_board;
    tarven.hw_oem = "TARVEN";
    run_cases({{"DEFAULT_VIDEO_STANDARD PAL\n", {{17, {4}}, {5525, {1}}}, "VIDEO_STANDARD=PAL(4)\n"}}, tarven);
    run_cases({{"DEFAULT_VIDEO_STANDARD PAL\n", {{17, {4}}}, "VIDEO_STANDARD=PAL(4)\n"}}, plain_board);
}

// Customer presets apply whatever their value.
TEST_F(OemOptions, Presets)
{
    const std::vector<Patch> wuntavi = {
        {6149, {1}},
        {1695, per_channel(8, 5)},
        {1711, rep(8 * 64, 1)},
        schedules_of_board_channels(2),
        {6757, {0xBF, 0x80, 0xBA, 0xE5, 0x30, 0x85}},
        {24, {192, 168, 1, 200, 255, 255, 255, 0, 192, 168, 1, 1}},
        {36, u32(1)},
        {7071, text(32, "DRELK")},
        {861, {3}},
    };
    const std::vector<Patch> newer_wuntavi = DVR_BOARD_NEWER ? std::vector<Patch> {{5541, {1}}} : std::vector<Patch> {};
    run_cases({
        {"DEFAULT_WUNTAVI_OEM OFF\n", wuntavi + newer_wuntavi, "DEFAULT WUNTAVI OEM SET\n"},
        {"DEFAULT_TKV_OEM 0\n",
         {{5553, {1}},
          {66 + 34 * 2 + 30, {1}},
          {66 + 34 * 3 + 30, {1}},
          {5423, u16(1)},
          {6149, {1}},
          schedules_of_board_channels(3),
          {66, text(16, "\xEB\xB3\xB4\xED\x96\x89\xEB\x85\xB9\xED\x99\x94")},
          {66 + 34, text(16, "\xEC\xB0\xA8\xEB\x9F\x89\xEB\x85\xB9\xED\x99\x94")},
          {7565, {2}}},
         "DEFAULT TKV OEM SET\n"},
    });
#if DVR_BOARD_NEWER
    run_cases({
        {"DEFAULT_PLONK_OEM x\n", {{861, {3}}, schedules_of_board_channels(1), {5541, {1}}}, ""},
        {"DEFAULT_AUTO_BACKUP_FILESYSTEM 1\n", {{1597, {1}}}, "DEFAULT AUTO BACKUP FILE SYSTEM SET\n"},
        {"DEFAULT_AUTO_BACKUP_FILESYSTEM 2\n", {}, ""},
    });
#else
    // The older generation has neither these presets nor the file-system option.
    for (const char* name : {"DEFAULT_VORTANE_OEM", "DEFAULT_PLONK_OEM", "DEFAULT_AUTO_BACKUP_FILESYSTEM"}) {
        const std::string line = std::string(name) + " 1\n";
        expect_changes(line, {},
                       std::string(option_file) + "[Line=1]: Unknown OEM option name \"" + name + "\": \"" +
                           line + "\"\n");
    }
#endif
}

#if DVR_BOARD_NEWER
std::vector<Patch> vortane(const char* host_name, std::uint16_t alarm_mask)
{
    return {
        {1615, per_channel(8, 3, 2)},
        {1663, per_channel(8, 3)},
        {1631, per_channel(8, 4)},
        {1679, per_channel(8, 4)},
        {48686, per_channel(8, 6)},
        {48702, per_channel(8, 8)},
        {48719, per_channel(8, 3, 2)},
        schedules_of_board_channels(1),
        {50702, {2}},
        {6136, u16(alarm_mask)},
        {6141, {1}},
        {48647, {1}},
        {5569, {0, 0}},
        {52, u16(7622)},
        {50643, text(34, host_name)},
        {50677, text(16, DVR_VORTANE_SERVICE_PASSWORD)},
        {50693, {9}},
        {7533, text(32, "pool.ntp.org")},
        {1596, {1}},
        {46878, {0}},
    };
}

// The host name comes from the wired port's hardware address: a world of its own, with
// its own network interfaces.
TEST_F(OemOptions, VortanePresetNamesTheHostAfterTheHardwareAddress)
{
    EXPECT_EQ(0, world::run({}, [] {
        enter_work_dir("/tmp/config-image");
        test::add_interface("eth0", {0x02, 0x00, 0x5E, 0x12, 0xAB, 0xCD});
        // Three alarm outputs: bits 0 to 2.
        expect_changes("DEFAULT_VORTANE_OEM 0\n", vortane("vrp12abcd", 0x0007), "DEFAULT VORTANE OEM SET\n");
        return testing::Test::HasFailure() ? 1 : 0;
    }));
    // No address: zeros. More alarm outputs than the mask has bits: all sixteen.
    TestBoard many_outputs = uxa_board;
    many_outputs.alarm_outputs = 40;
    expect_changes("DEFAULT_VORTANE_OEM\tON\n", vortane("vrp000000", 0xFFFF),
                   "get_mac_ip:error get_ip\nDEFAULT VORTANE OEM SET\n", many_outputs);
}
#endif

TEST_F(OemOptions, ParserReportsBadLinesAndGoesOn)
{
    // 1,044 characters: read as a piece of 1,023 and a line of its own.
    const std::string digits(1006, '7');
    const std::string long_line = "DEFAULT_LANGUAGE " + digits + " DEFAULT_KEY_TONE 0 \n";
    const std::string file = "# customer defaults\n"                        // 1
                             "\n"                                             // 2
                             "DEFAULT_LANGUAGE\n"                             // 3
                             "DEFAULT_COLOUR blue\n"                          // 4
                             "  DEFAULT_LANGUAGE = 2 extra words\r\n"         // 5
                             "#DEFAULT_LANGUAGE 5\n"                          // 6
                             "DEFAULT_LANGUAGE\t4\n"                          // 7
                             "DEFAULT_LANGUAGE 2b\n" +                        // 8
                             long_line +                                      // 9, 10
                             "DEFAULT_DATE_FORMAT MMDDYY";                    // 11, no newline
    const std::string path = option_file;
    expect_changes(file,
                   // Each valid line in turn: the last language is the huge number's low byte.
                   {{6149, {0xFF}}, {6451, {0}}, {6145, {1}}},
                   path + "[Line=2]: invalid OEM option data: \"\n\"\n" +
                       path + "[Line=3]: invalid OEM option data: \"DEFAULT_LANGUAGE\n\"\n" +
                       path + "[Line=4]: Unknown OEM option name \"DEFAULT_COLOUR\": \"DEFAULT_COLOUR blue\n\"\n" +
                       "LANGUAGE=2\nLANGUAGE=4\nLANGUAGE=2b\n" + invalid_value(8, "2b", "DEFAULT_LANGUAGE 2b\n") +
                       "LANGUAGE=" + digits + "\n" + "DATE_FORMAT=MMDDYY\n");
}

TEST_F(OemOptions, TableHoldsEveryOptionOnce)
{
    const auto table = oem::default_options();
    EXPECT_EQ(table.size(), DVR_BOARD_NEWER ? 61u : 58u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].reserved, 0);
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_STRNE(table[i].name, table[j].name);
    }
    EXPECT_EQ(table.data()[table.size()].name, nullptr);
}

TEST(OemTokenize, SplitsAtBlanksEqualsTabsAndLineEnds)
{
    struct Case {
        std::string line;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"NAME VALUE\n", {"NAME", "VALUE"}},
        {"  NAME\t= \tVALUE  more\r\n", {"NAME", "VALUE", "more"}},
        {"NAME==VALUE", {"NAME", "VALUE"}},
        {"", {}},
        {" = \t\r\n", {}},
        {"a b c d e f g h i j k l\n", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
    };
    for (const Case& c : cases) {
        std::vector<char> line(c.line.begin(), c.line.end());
        line.push_back('\0');
        char* tokens[OEM_MAX_TOKENS + 1];
        std::memset(tokens, 0xAB, sizeof tokens);
        const int n = oem_tokenize(line.data(), tokens);
        ASSERT_EQ(n, int(c.tokens.size())) << c.line;
        for (int i = 0; i < n; ++i)
            EXPECT_STREQ(tokens[i], c.tokens[std::size_t(i)].c_str()) << c.line;
        EXPECT_EQ(tokens[n], nullptr) << c.line;
    }
}

TEST(ParseIpQuad, FourNumbersFirstFirst)
{
    struct Case {
        const char* text;
        ByteList bytes;
    };
    const Case cases[] = {
        {"192.168.1.200", {192, 168, 1, 200}},
        {"10.0.0.1", {10, 0, 0, 1}},
        {"255.256.999.7", {255, 0, 0, 7}},
        {"10.1", {10, 1, 0, 0}},   // the numbers the text lacks
        {"", {0, 0, 0, 0}},
        {"1234.5.6.7", {123, 0, 5, 6}},   // three characters a number
    };
    for (const Case& c : cases) {
        unsigned char out[4] = {9, 9, 9, 9};
        parse_ip_quad(c.text, out);
        EXPECT_EQ(ByteList(out, out + 4), c.bytes) << c.text;
    }
}

class OptionReaders : public InWorkDir {
protected:
    void SetUp() override
    {
        InWorkDir::SetUp();
        world::make_dirs("/root/application/oem_data");
    }
    void TearDown() override
    {
        for (const char* f : {"/root/application/oem_data/default_config.dat", "/root/application/oem_data/options.dat"})
            ::unlink(f);
        InWorkDir::TearDown();
    }
};

TEST_F(OptionReaders, OneOptionFromTheWorkingDirectorysFile)
{
    char out[OEM_VALUE_SIZE];
    {
        CaptureOutput capture;
        std::strcpy(out, "kept");
        EXPECT_EQ(oem_default_config_get("DEFAULT_DVRID", out), 0);
        EXPECT_STREQ(out, "kept");
        EXPECT_EQ(capture.out(), "Error open OEM default file(./oem_data/default_config.dat) !!\n");
    }
    // "DEFAULT_LONG " and the value fill a whole line piece.
    const std::string longest(1010, 'v');
    world::write_file(option_file, "# DEFAULT_DVRID commented\n"
                                                      "DEFAULT_DVRID\n"
                                                      "DEFAULT_DVRID = FIRST\n"
                                                      "DEFAULT_DVRID SECOND\n"
                                                      "DEFAULT_LONG " + longest + "\n");
    CaptureOutput capture;
    EXPECT_EQ(oem_default_config_get("DEFAULT_DVRID", out), 1);
    EXPECT_STREQ(out, "FIRST");
    EXPECT_EQ(oem_default_config_get("DEFAULT_LONG", out), 1);
    EXPECT_EQ(out, longest);
    std::strcpy(out, "kept");
    EXPECT_EQ(oem_default_config_get("DEFAULT_NONE", out), 0);
    EXPECT_STREQ(out, "kept");
    EXPECT_EQ(capture.out(), "");
}

std::vector<std::string> handled;
int record_value(const char* value, intptr_t word)
{
    handled.push_back(std::string(value) + "/" + std::to_string(word));
    return word == 2 ? -1 : 1;
}

TEST_F(OptionReaders, InstalledFileGoesToTheCallersHandlers)
{
    const oem_config_entry table[] = {
        {"LOGO", record_value, 1},
        {"MODEL", record_value, 2},
        {"LOGO", record_value, 3},   // never reached: the first row wins
        {nullptr, nullptr, 0},
    };
    const std::string path = "/root/application/oem_data/default_config.dat";
    {
        CaptureOutput capture;
        oem_default_config_read(table);
        EXPECT_EQ(capture.out(), "Error open OEM config file(" + path + ") !!\n");
    }
    handled.clear();
    world::write_file(path, "LOGO red\nMODEL X1\nOTHER 1\nLOGO\n#LOGO blue\nLOGO=green\n");
    CaptureOutput capture;
    oem_default_config_read(table);
    EXPECT_EQ(handled, (std::vector<std::string> {"red/1", "X1/2", "green/1"}));
    EXPECT_EQ(capture.out(), path + "[Line=2]: Invalid OEM option data value \"X1\": \"MODEL X1\n\"\n" + path +
                                 "[Line=4]: invalid OEM config data: \"LOGO\n\"\n");
}

TEST_F(OptionReaders, OptionsFileSetsTheTablesValues)
{
    const std::string path = "/root/application/oem_data/options.dat";
    EXPECT_EQ(oem_opt_avi_no_backup, -1);
    {
        CaptureOutput capture;
        oem_options_load(oem_opt_table);
        EXPECT_EQ(capture.out(), "Error open OEM option file(" + path + ") !!\n");
        EXPECT_EQ(oem_opt_avi_no_backup, -1);
    }

    int count = 7, enabled = 5, style = 5;
    char* label = nullptr;
    oem_opt_entry table[] = {
        {"COUNT", OEM_OPT_INTEGER, &count},
        {"ENABLED", OEM_OPT_BOOLEAN, &enabled},
        {"LABEL", OEM_OPT_TEXT, &label},
        {"STYLE", OEM_OPT_MENU_STYLE, &style},
        {nullptr, 0, nullptr},
    };
    struct Step {
        std::string lines;
        int count, enabled, style;
        const char* label;
        std::string out;
    };
    const Step steps[] = {
        {"COUNT 42\nENABLED TRUE\nSTYLE MENU_STYLE_10\nLABEL shop\n", 42, 1, 9, "shop",
         "MENU_STYLE: \"MENU_STYLE_10\"=9\n"},
        {"COUNT 4x\nENABLED YES\nSTYLE MENU_STYLE_2\nUNKNOWN 1\n", 42, 0, 1, "shop",
         path + "[Line=1]: Invalid OEM option data value \"4x\": \"COUNT 4x\n\"\n" +
             "MENU_STYLE: \"MENU_STYLE_2\"=1\n"},
        {"COUNT -3\nENABLED ON\nSTYLE MENU_STYLE_11\nLABEL\n", 42, 1, 0, "shop",
         path + "[Line=1]: Invalid OEM option data value \"-3\": \"COUNT -3\n\"\n" +
             "MENU_STYLE: \"MENU_STYLE_11\"=0\n" + path + "[Line=4]: invalid OEM option data: \"LABEL\n\"\n"},
        {"ENABLED OFF\nSTYLE MENU_STYLE_1\nLABEL other\n", 42, 0, 0, "other", "MENU_STYLE: \"MENU_STYLE_1\"=0\n"},
    };
    std::vector<char*> copies;
    for (const Step& s : steps) {
        world::write_file(path, s.lines);
        CaptureOutput capture;
        oem_options_load(table);
        EXPECT_EQ(capture.out(), s.out) << s.lines;
        EXPECT_EQ(count, s.count) << s.lines;
        EXPECT_EQ(enabled, s.enabled) << s.lines;
        EXPECT_EQ(style, s.style) << s.lines;
        ASSERT_NE(label, nullptr);
        EXPECT_STREQ(label, s.label) << s.lines;
        if (copies.empty() || copies.back() != label)
            copies.push_back(label);
    }
    for (char* c : copies)
        std::free(c);

    world::write_file(path, "OPT_AVI_NO_BACKUP 1\n");
    oem_options_load(oem_opt_table);
    EXPECT_EQ(oem_opt_avi_no_backup, 1);
    oem_opt_avi_no_backup = -1;
}

}  // namespace
}  // namespace dvr
