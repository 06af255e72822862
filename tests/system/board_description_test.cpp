// The board description readers: the library's and the upgrade program's.
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "upgrade/upgrade.h"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace dvr {
namespace {

using world::write_file;

constexpr const char* full_dvrinfo =
    "model: NVR-1652\n"
    "vendor: OEM_UXA\n"
    "cpu: HI3521A\n"
    "muxer: MX01\n"
    "decoder: VDX616\n"
    "encoder: ENC7\n"
    "video chip: VGA1\n"
    "video decoder: VDX208\n"
    "video encoder: NONE\n"
    "flash: NAND\n"
    "ram size: 0x20000000\n"
    "flash size: 0x8000000\n"
    "flash kernel start: 0x100000\n"
    "flash app start: 0x3700000\n"
    "video channel number: 16\n"
    "total frame number: 400\n"
    "audio channel number: 4\n"
    "sensor port number: 16\n"
    "alarm port number: 4\n"
    "spot channel number: 2\n"
    "enc frame: 400\n"
    "dec frame: 240\n"
    "encoder chip count: 2\n"
    "encoder max ch: 8\n"
    "network frame: 200\n"
    "jpeg frame: 16\n"
    "hdd port: 2\n"
    "esata port: 1\n"
    "esata index: 3\n"
    "audio chip: AUX32\n"
    "audio encoder: G711\n"
    "hd_sd_type: HD\n"
    "encoder ch max frame: 25\n"
    "hw oem: UXA\n"
    "rtc: HIRTC\n";

// What both readers print for full_dvrinfo; the upgrade program's reader prefixes three
// of the number lines.
std::string expected_lines(bool upgrade)
{
    const std::string prefix = upgrade ? "************** " : "";
    return "read proc \n"
           "************** system model is <NVR-1652>\n"
           "************** system vendor is <OEM_UXA>\n"
           "************** cpu model is <HI3521A>\n"
           "************** muxer model is <MX01>\n"
           "************** decoder model is <VDX616>\n"
           "************** vga model is <VGA1>\n"
           "************** video decoder model is <VDX208>\n"
           "************** video encoder model is <NONE>\n"
           "************** flash model is <NAND>\n" +
           prefix + "ram size 536870912(20000000)\n" +
           "flash size 134217728(8000000)\n"
           "flash address 1048576(100000)\n" +
           prefix + "video channel number 16\n" + prefix + "total frame number 400\n" +
           "************** audio chip model is <AUX32>\n"
           "************** audio encoder model is <G711>\n"
           "************** HD SD Type  is <HD>\n"
           "************** HD Oem Model  is <UXA>\n"
           "************** RTC CHIP  is <HIRTC>\n";
}

class BoardDescription : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&record_, 0, sizeof record_);
        machine_info_pointer = &record_;
        world::make_dirs("/root/application");
        world::make_dirs("/tmp/cwd");
        ASSERT_EQ(::chdir("/tmp/cwd"), 0);
        world::bind_proc_fixture("/proc/cmdline", "mem=64M console=ttyAMA0 version=1.07-b3\n");
    }
    void TearDown() override { machine_info_pointer = nullptr; }

    rec::ConstView<mi::record> r() const { return mi::view(record_); }
    std::string text(rec::Text<mi::record> f) const { return std::string(rec::get(r(), f)); }

    machine_info record_;
};

TEST(GetValueBetween, CopiesTheValueWithoutTerminatorAndReturnsItsLength)
{
    struct Case {
        const char* text;
        const char* start;
        const char* end;
        int max;
        int result;
        const char* copied;   // the bytes copied, before the untouched '#' fill
    };
    const Case cases[] = {
        {"cpu: HI3531\nx", ": ", "\n", 15, 6, "HI3531"},
        {"a: abc\n", ": ", "\n", 2, 3, "ab"},             // cut to max, no terminator
        {"a: abc", ": ", "\n", 15, 0, ""},                // no end marker after the value
        {"a: \nb: x\n", ": ", "\n", 15, 0, ""},           // empty value
        {"a=1;b=2;", "b=", ";", 15, 1, "2"},              // first start marker wins
        {"k: one END two END", ": ", "END", 15, 4, "one "}, // end of several characters
        {"abc", "x", "\n", 15, 0, ""},                    // start marker missing
        {"v=xyz\n", "=", "\n", 0, 3, ""},                 // nothing copied, length told
    };
    for (const Case& c : cases) {
        char out[32];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(get_value_between(c.text, c.start, c.end, out, c.max), c.result) << c.text;
        std::size_t n = std::strlen(c.copied);
        EXPECT_EQ(std::string(out, n), c.copied) << c.text;
        EXPECT_EQ(out[n], '#') << c.text;
    }
    // No buffer: the length alone, nothing copied.
    EXPECT_EQ(get_value_between("v=xyz\n", "=", "\n", nullptr, 0), 3);
    EXPECT_EQ(get_value_between("v=xyz\n", "=", "\n", nullptr, 3), 3);
    char out[4] = {};
    EXPECT_EQ(get_value_between(nullptr, ": ", "\n", out, 3), 0);
    EXPECT_EQ(get_value_between("a: b\n", nullptr, "\n", out, 3), 0);
    EXPECT_EQ(get_value_between("a: b\n", ": ", nullptr, out, 3), 0);
}

TEST_F(BoardDescription, LibraryReaderFillsEveryFieldAndPrintsItsLines)
{
    write_file("/root/application/dvrinfo", full_dvrinfo);
    ASSERT_EQ(::symlink("qv7358_V2017060701.bin", "qv7358.bin"), 0);
    test::CaptureOutput output;
    EXPECT_EQ(system_global_fill_machine_info(), 1);
    EXPECT_EQ(output.out(), expected_lines(false) + "firm ware version qv7358_V2017060701\n");
    EXPECT_EQ(output.err(), "");

    EXPECT_EQ(text(mi::model), "NVR-1652");
    EXPECT_EQ(text(mi::vendor), "OEM_UXA");
    EXPECT_EQ(text(mi::cpu), "HI3521A");
    EXPECT_EQ(text(mi::muxer), "MX01");
    EXPECT_EQ(text(mi::encoder), "ENC7");
    EXPECT_EQ(text(mi::decoder), "VDX616");
    EXPECT_EQ(text(mi::video_chip), "VGA1");
    EXPECT_EQ(text(mi::video_decoder), "VDX208");
    EXPECT_EQ(text(mi::video_encoder), "NONE");
    EXPECT_EQ(text(mi::flash_type), "NAND");
    EXPECT_EQ(rec::get(r(), mi::ram_size), 0x20000000u);
    EXPECT_EQ(rec::get(r(), mi::flash_size), 0x8000000u);
    EXPECT_EQ(rec::get(r(), mi::flash_kernel_start), 0x100000u);
    EXPECT_EQ(rec::get(r(), mi::flash_app_start), 0x3700000u);
    EXPECT_EQ(rec::get(r(), mi::library_stamp), 0x01339F4Bu);
    EXPECT_EQ(rec::get(r(), mi::video_channels), 16);
    EXPECT_EQ(rec::get(r(), mi::total_frames), 400);
    EXPECT_EQ(rec::get(r(), mi::audio_channels), 4);
    EXPECT_EQ(rec::get(r(), mi::sensor_ports), 16);
    EXPECT_EQ(rec::get(r(), mi::alarm_ports), 4);
    EXPECT_EQ(rec::get(r(), mi::spot_channels), 2);
    EXPECT_EQ(rec::get(r(), mi::enc_frames), 400);
    EXPECT_EQ(rec::get(r(), mi::dec_frames), 240);
    EXPECT_EQ(rec::get(r(), mi::encoder_chips), 2);
    EXPECT_EQ(rec::get(r(), mi::encoder_max_channels), 8);
    EXPECT_EQ(rec::get(r(), mi::network_frames), 200);
    EXPECT_EQ(rec::get(r(), mi::jpeg_frames), 16);
    EXPECT_EQ(rec::get(r(), mi::hdd_ports), 2);
    EXPECT_EQ(rec::get(r(), mi::esata_ports), 1);
    EXPECT_EQ(rec::get(r(), mi::esata_index), 3);
    EXPECT_EQ(text(mi::audio_chip), "AUX32");
    EXPECT_EQ(text(mi::audio_encoder), "G711");
    EXPECT_EQ(text(mi::hd_sd_type), "HD");
    EXPECT_EQ(rec::get(r(), mi::encoder_channel_max_frames), 25);
    EXPECT_EQ(text(mi::hw_oem), "UXA");
    EXPECT_EQ(text(mi::rtc_chip), "HIRTC");
    EXPECT_EQ(text(mi::bootloader_version), "1.07-b3");
    EXPECT_EQ(text(mi::firmware_version), "V2017060701");
    EXPECT_EQ(text(mi::firmware_version_copy), "V2017060701");

    // The kernel release as uname prints it, newline included, through the shell.
    utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(text(mi::kernel_version), std::string(u.release) + "\n");
    EXPECT_EQ(world::recorded_commands(),
              std::vector<std::string>{"/bin/uname -r > /tmp/k_version"});
}

TEST_F(BoardDescription, UpgradeReaderPrefixesItsNumberLinesAndTakesTheKernelFromAFile)
{
    write_file("/root/application/dvrinfo", full_dvrinfo);
    write_file("/root/application/k_version", "3.18.20\n");
    ASSERT_EQ(::symlink("qv7358_V2017060701.bin", "qv7358.bin"), 0);
    test::CaptureOutput output;
    up_system_global_fill_machine_info();
    EXPECT_EQ(output.out(), expected_lines(true));

    EXPECT_EQ(text(mi::model), "NVR-1652");
    EXPECT_EQ(rec::get(r(), mi::ram_size), 0x20000000u);
    EXPECT_EQ(text(mi::rtc_chip), "HIRTC");
    EXPECT_EQ(text(mi::kernel_version), "3.18.20\n");
    EXPECT_EQ(text(mi::bootloader_version), "1.07");  // four characters after "="
    // No firmware version, no stamp, no command.
    EXPECT_EQ(text(mi::firmware_version), "");
    EXPECT_EQ(text(mi::firmware_version_copy), "");
    EXPECT_EQ(rec::get(r(), mi::library_stamp), 0u);
    EXPECT_TRUE(world::recorded_commands().empty());
}

// Both readers match keys and parse values the same way.
TEST_F(BoardDescription, KeysMatchAsSubstringsAndNumbersFollowTheirRules)
{
    write_file("/root/application/dvrinfo",
               "video encoder: VENC\n"      // before "encoder": its value wins for both
               "encoder: ENC\n"
               "flash size: 0x400\n"         // before "flash": the flash model reads "0x400"
               "flash: NOR\n"
               "ram size: 536870912\n"       // decimal without "0x": 0
               "video channel number: 260\n" // low 16 bits; encoder max ch gets its low byte
               "esata port: -3\n"            // negative: 0
               "hdd port: -1\n"              // negative: 1
               "enc frame: -5\n"             // negative: 1
               "encoder ch max frame: -2\n"  // negative: 30
               "model: ABCDEFGHIJKLMNOPQRST\n"   // longer than the field: 16, no terminator
               "hd_sd_type: 1234567890\n");  // 8-byte field
    write_file("/root/application/k_version", "x\n");
    for (bool upgrade : {false, true}) {
        std::memset(&record_, 0, sizeof record_);
        test::CaptureOutput output;
        if (upgrade)
            up_system_global_fill_machine_info();
        else
            system_global_fill_machine_info();
        std::string out = output.out();
        SCOPED_TRACE(upgrade ? "upgrade reader" : "library reader");
        EXPECT_EQ(text(mi::video_encoder), "VENC");
        EXPECT_EQ(text(mi::encoder), "VENC");
        EXPECT_EQ(text(mi::flash_type), "0x400");
        EXPECT_EQ(rec::get(r(), mi::flash_size), 0x400u);
        EXPECT_EQ(rec::get(r(), mi::ram_size), 0u);
        EXPECT_EQ(rec::get(r(), mi::video_channels), 260);
        EXPECT_EQ(rec::get(r(), mi::encoder_max_channels), 4);
        EXPECT_EQ(rec::get(r(), mi::esata_ports), 0);
        EXPECT_EQ(rec::get(r(), mi::esata_index), 15);  // missing: default
        EXPECT_EQ(rec::get(r(), mi::hdd_ports), 1);
        EXPECT_EQ(rec::get(r(), mi::enc_frames), 1);
        EXPECT_EQ(rec::get(r(), mi::encoder_channel_max_frames), 30);
        EXPECT_EQ(rec::get(r(), mi::encoder_chips), 1);  // missing: default
        EXPECT_EQ(std::memcmp(&record_.bytes[MACHINE_INFO_OFF_model], "ABCDEFGHIJKLMNOP", 16), 0);
        EXPECT_NE(out.find("system model is <ABCDEFGHIJKLMNOP>\n"), std::string::npos);
        EXPECT_EQ(std::memcmp(&record_.bytes[MACHINE_INFO_OFF_hd_sd_type], "12345678", 8), 0);
        EXPECT_NE(out.find("video channel number 260\n"), std::string::npos);
    }
}

// The text is searched as a string: of a longer file, 4,095 bytes are read.
TEST_F(BoardDescription, OnlyTheFirst4095BytesOfDvrinfoAreRead)
{
    std::string head = "model: M\n";
    std::string filler(4096 - head.size() - std::string("rtc: RTCX\nhw oem: LATE\n").size(), '#');
    // "rtc: RTCX\n" ends at byte 4,085; the newline closing the "hw oem" line is byte 4,096.
    write_file("/root/application/dvrinfo", head + filler + "rtc: RTCX\nhw oem: LATE\n");
    test::CaptureOutput output;
    system_global_fill_machine_info();
    output.out();
    EXPECT_EQ(text(mi::rtc_chip), "RTCX");
    EXPECT_EQ(text(mi::hw_oem), "");   // found, but its line's end was not read
}

TEST_F(BoardDescription, MissingKeysKeepWhatTheFieldHeldUnlessTheyHaveADefault)
{
    std::memset(&record_, 0xAA, sizeof record_);
    write_file("/root/application/dvrinfo", "model: X\ncpu:\nvideo channel number: abc\n");
    test::CaptureOutput output;
    system_global_fill_machine_info();
    output.out();
    EXPECT_EQ(text(mi::model), "X");
    EXPECT_EQ(record_.bytes[MACHINE_INFO_OFF_model + 1], 0);
    // A key without a value (no ": ") takes the next ": " in the text up to its newline;
    // a value that does not parse stores 0.
    EXPECT_EQ(text(mi::cpu), "abc");
    EXPECT_EQ(rec::get(r(), mi::video_channels), 0);
    // Defaults.
    EXPECT_EQ(rec::get(r(), mi::encoder_chips), 1);
    EXPECT_EQ(rec::get(r(), mi::encoder_max_channels), 0);
    EXPECT_EQ(rec::get(r(), mi::esata_ports), 15);
    EXPECT_EQ(rec::get(r(), mi::esata_index), 15);
    EXPECT_EQ(rec::get(r(), mi::encoder_channel_max_frames), 30);
    // Everything else is as it was.
    EXPECT_EQ(rec::get(r(), mi::ram_size), 0xAAAAAAAAu);
    EXPECT_EQ(rec::get(r(), mi::hdd_ports), 0xAA);
    EXPECT_EQ(record_.bytes[MACHINE_INFO_OFF_vendor], 0xAA);
    EXPECT_EQ(record_.bytes[MACHINE_INFO_OFF_rtc_chip + 15], 0xAA);
    EXPECT_EQ(record_.bytes[4], 0xAA);   // bytes no reader writes
    EXPECT_EQ(record_.bytes[300], 0xAA);
}

TEST_F(BoardDescription, WithoutDvrinfoOnlyTheLibraryWritesItsFirmwareVersionAndStamp)
{
    std::memset(&record_, 0xAA, sizeof record_);
    ASSERT_EQ(::symlink("qv7358_V77.bin", "qv7358.bin"), 0);
    {
        test::CaptureOutput output;
        up_system_global_fill_machine_info();
        EXPECT_EQ(output.out(), "");
        for (unsigned char b : record_.bytes)
            ASSERT_EQ(b, 0xAA);
    }
    test::CaptureOutput output;
    system_global_fill_machine_info();
    EXPECT_EQ(output.out(), "firm ware version qv7358_V77\n");
    EXPECT_EQ(text(mi::firmware_version), "V77");
    EXPECT_EQ(rec::get(r(), mi::library_stamp), 0x01339F4Bu);
    EXPECT_EQ(record_.bytes[MACHINE_INFO_OFF_model], 0xAA);
    EXPECT_EQ(record_.bytes[MACHINE_INFO_OFF_bootloader_version], 0xAA);
    EXPECT_EQ(record_.bytes[MACHINE_INFO_OFF_kernel_version], 0xAA);
    EXPECT_TRUE(world::recorded_commands().empty());
}

// A socket: stat finds it, open refuses it.
void make_unopenable(const char* path)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
}

TEST_F(BoardDescription, AnUnopenableDvrinfoWritesNothing)
{
    make_unopenable("/root/application/dvrinfo");
    std::memset(&record_, 0xAA, sizeof record_);
    {
        test::CaptureOutput output;
        EXPECT_EQ(system_global_fill_machine_info(), 0);
        EXPECT_EQ(output.out(), "[system_global_fill_machine_info] fd open fail \n");
    }
    {
        test::CaptureOutput output;
        EXPECT_EQ(up_system_global_fill_machine_info(), 0);
        EXPECT_EQ(output.out(), "[up_system_global_fill_machine_info] fd open fail \n");
    }
    for (unsigned char b : record_.bytes)
        ASSERT_EQ(b, 0xAA);
    test::CaptureOutput output;
    EXPECT_EQ(bootrom_check_pal(), 0);
    EXPECT_EQ(output.out(), "[bootrom_check_pal] fd open fail \ncheck_pal return value 0\n");
}

TEST_F(BoardDescription, BootLoaderVersionFromTheKernelCommandLine)
{
    struct Case {
        const char* cmdline;
        const char* library;   // nullptr: the field keeps its "old" value
        const char* upgrade;
    };
    const Case cases[] = {
        {"mem=64M version=1.07-b3 quiet\n", "1.07-b3", "1.07"},
        {"version=ABCDEFGHIJKLMNOPQRS\n", "ABCDEFGHIJKLMNO", "ABCD"},  // 15 and 4 characters
        {"console=ttyS0 version 2.5\n", "2.5", ""},       // no "=" after it: empty
        {"console=ttyS0 version", "", ""},                // nothing after it
        {"console=ttyS0 quiet\n", nullptr, ""},           // no "version"
    };
    write_file("/root/application/dvrinfo", "model: M\n");
    write_file("/root/application/k_version", "3.18\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        world::bind_proc_fixture("/proc/cmdline", c.cmdline);
        for (bool upgrade : {false, true}) {
            std::memset(&record_, 0, sizeof record_);
            rec::set(mi::view(record_), mi::bootloader_version, "old");
            test::CaptureOutput output;
            upgrade ? up_system_global_fill_machine_info() : system_global_fill_machine_info();
            const char* expected = upgrade ? c.upgrade : c.library;
            EXPECT_EQ(text(mi::bootloader_version), expected ? expected : "old");
        }
    }
}

TEST_F(BoardDescription, UnreadableVersionSourcesAreReportedAndTheReadGoesOn)
{
    write_file("/root/application/dvrinfo", "model: M\nrtc: R\n");
    make_unopenable("/tmp/cmdline.sock");
    ASSERT_EQ(::mount("/tmp/cmdline.sock", "/proc/cmdline", nullptr, MS_BIND, nullptr), 0);

    std::memset(&record_, 0, sizeof record_);
    rec::set(mi::view(record_), mi::bootloader_version, "keep");
    {
        test::CaptureOutput output;
        system_global_fill_machine_info();
        std::string out = output.out();
        EXPECT_NE(out.find("[system_global_fill_machine_info : bootloader] fd open fail \n"),
                  std::string::npos);
        EXPECT_EQ(text(mi::bootloader_version), "keep");
        EXPECT_EQ(text(mi::rtc_chip), "R");
    }
    // The upgrade reader's kernel version file is missing too.
    rec::set(mi::view(record_), mi::kernel_version, "keep");
    test::CaptureOutput output;
    up_system_global_fill_machine_info();
    std::string out = output.out();
    EXPECT_NE(out.find("[up_system_global_fill_machine_info : bootloader] fd open fail \n"),
              std::string::npos);
    EXPECT_NE(out.find("[up_system_global_fill_machine_info : kernel] fd open fail \n"),
              std::string::npos);
    EXPECT_EQ(text(mi::bootloader_version), "");   // cleared before the open
    EXPECT_EQ(text(mi::kernel_version), "keep");
    EXPECT_EQ(text(mi::rtc_chip), "R");
}

TEST_F(BoardDescription, PalQueryReadsTheVideoOutputLine)
{
    struct Case {
        const char* dvrinfo;    // nullptr: no file
        int result;
        const char* out;
    };
    const Case cases[] = {
        {"model: M\nvideo output: PAL\n", 1, "read proc \nfind PAL\ncheck_pal return value 1\n"},
        {"video output: PAL_N\nmodel: M\n", 1, "read proc \nfind PAL\ncheck_pal return value 1\n"},
        {"video output: NTSC\n", 0, "read proc \nfind NTSC\ncheck_pal return value 0\n"},
        {"model: PAL\n", 0, "read proc \ncheck_pal return value 0\n"},
        {nullptr, 0, "check_pal return value 0\n"},
    };
    for (const Case& c : cases) {
        if (c.dvrinfo)
            write_file("/root/application/dvrinfo", c.dvrinfo);
        else
            ::unlink("/root/application/dvrinfo");
        test::CaptureOutput output;
        EXPECT_EQ(bootrom_check_pal(), c.result) << (c.dvrinfo ? c.dvrinfo : "no file");
        EXPECT_EQ(output.out(), c.out);
    }
}

}  // namespace
}  // namespace dvr
