// USB sticks without loop devices: the OEM files on a stick's directory (a tmpfs), the marker
// files, the player bundle, the directory part of a path, and the local-time stamp of files
// for FAT media. Mounting real sticks is in usb_loop_test.cpp.
#include "storage/backup.h"
#include "storage/usb.h"

#include "system/timekeeping.h"
#include "tests/storage/recorder_records.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/interfaces.hpp"
#include "tests/support/output.hpp"
#include "tests/system/time_world.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr const char* stick = "/usba";
constexpr const char* oem_dir = "/usba/oem_config";

// What lies in the OEM directory.
enum class Kind { file, fifo, link, directory };
struct Entry {
    std::string name;
    Kind kind = Kind::file;
    std::size_t bytes = 0;   // a file's size; its bytes are the name's first letter
};

// An image of `bytes` bytes made of one letter, and the record buffer as it is left.
std::string image_of(char letter, std::size_t bytes = SYSTEM_GLOBAL_SIZE)
{
    return std::string(bytes, letter);
}

void lay_out(const std::vector<Entry>& entries)
{
    std::filesystem::remove_all(oem_dir);
    world::make_dirs(oem_dir);
    for (const Entry& e : entries) {
        const std::string path = std::string(oem_dir) + "/" + e.name;
        switch (e.kind) {
        case Kind::file:
            world::write_file(path, image_of(e.name[0], e.bytes));
            break;
        case Kind::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            break;
        case Kind::link:
            world::write_file("/tmp/elsewhere.cfg", image_of('L'));
            ASSERT_EQ(::symlink("/tmp/elsewhere.cfg", path.c_str()), 0);
            break;
        case Kind::directory:
            world::make_dirs(path);
            break;
        }
    }
}

const std::size_t image = SYSTEM_GLOBAL_SIZE;

struct OemCase {
    const char* what;
    std::vector<Entry> entries;
    bool uxa;
    bool with_record;
    int result;
    std::string name;       // the name buffer after the check (up to its terminator)
    char record;            // the letter the record holds afterwards ('-': untouched)
    std::vector<std::string> out;       // lines on standard output (debug lines included)
    std::vector<std::string> not_out;   // lines that must not be there
};

void run_oem_case(const OemCase& c)
{
    SCOPED_TRACE(c.what);
    test::RecorderRecords records;
    std::strcpy(reinterpret_cast<char*>(records.info.bytes + MACHINE_INFO_OFF_hw_oem), c.uxa ? "UXA" : "ABC");
    lay_out(c.entries);
    std::vector<char> name(USB_OEM_NAME_SIZE, 0);
    auto record = std::make_unique<system_global>();
    std::memset(record->bytes, '-', sizeof record->bytes);
    test::CaptureOutput output;
    EXPECT_EQ(usb_memory_oem_file_check(stick, name.data(), c.with_record ? record.get() : nullptr), c.result);
    const std::string out = output.out();
    // A name and its terminator, or the six bytes of an address in the cleared buffer.
    EXPECT_EQ(std::string(name.data(), c.name.size() + 1), c.name + '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->bytes), sizeof record->bytes), image_of(c.record));
    for (const std::string& line : c.out)
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    for (const std::string& line : c.not_out)
        EXPECT_EQ(out.find(line), std::string::npos) << line << "\nin:\n" << out;
}

std::string long_cfg(std::size_t length)
{
    return std::string(length - 4, 'n') + ".cfg";
}

#if DVR_BOARD_NEWER

// eth0 (a veth) carries this address; the accepted prefixes are the build's defaults.
constexpr const char* eth0_address = "02:4d:52:00:00:01";

TEST(UsbOemFiles, ResultNameAndImageOfEachStick)
{
    world::mount_tmpfs(stick);
    test::add_wired_port("eth0", "cable0");
    test::ip({"link", "set", "dev", "eth0", "address", eth0_address});
    const std::string new_address("\x02\x4d\x52\x00\x00\x02", 6);
    const OemCase cases[] = {
        {"the last of two images", {{"a.cfg", Kind::file, image}, {"b.cfg", Kind::file, image}}, false, true, 1, "b.cfg", 'b',
         {"<<<<<<<<<<<< oem file check >>>>>>>>>>>>>>", "file_cnt=4, return_v=1, config=<b.cfg>",
          "Oem Config Name = /usba/oem_config/b.cfg"}},
        {"a short image", {{"a.cfg", Kind::file, image}, {"b.cfg", Kind::file, image - 1}}, false, true, 0, "b.cfg", '-',
         {"File(/usba/oem_config/b.cfg) read Error"}},
        {"a longer file gives its first bytes", {{"a.cfg", Kind::file, image + 100}}, false, true, 1, "a.cfg", 'a', {}},
        {"no record asked for", {{"a.cfg", Kind::file, image}}, false, false, 1, "a.cfg", '-', {}, {"Oem Config Name"}},
        {"a new address comes first", {{"02_4D_52_00_00_02.mac"}, {"a.cfg", Kind::file, image}}, false, true, 3, new_address,
         '-', {"temp_mac<02_4D_52_00_00_02>, (02_4D_52_00_00_02)"}, {"file_cnt"}},
        {"the second prefix, lower case", {{"06_4d_52_aa_bb_cc.mac"}}, false, true, 3, std::string("\x06\x4d\x52\xaa\xbb\xcc", 6),
         '-', {"temp_mac<06_4d_52_aa_bb_cc>, (06_4D_52_AA_BB_CC)"}},
        {"eth0's own address", {{"02_4D_52_00_00_01.mac"}, {"a.cfg", Kind::file, image}}, false, true, 1, "a.cfg", 'a',
         {"temp_mac<02_4D_52_00_00_01>"}},
        {"a foreign prefix", {{"00_11_22_33_44_55.mac"}}, false, true, 0, "", '-', {"temp_mac<00_11_22_33_44_55>"}},
        {"a stem of 16 characters", {{"02_4D_52_00_00_2.mac"}}, false, true, 0, "", '-', {}, {"temp_mac"}},
        {"17 characters that are no address", {{"02-4D-52-00-00-02.mac"}, {"02_4D_52_00_00_0G.mac"}, {"+2_4D_52_00_00_02.mac"}},
         false, true, 0, "", '-', {}, {"temp_mac"}},
        {"repair on a UXA board", {{"xfs_repair"}}, true, true, 2, "", '-', {"return_v=2"}},
        {"repair elsewhere", {{"xfs_repair"}}, false, true, 0, "", '-', {}},
        {"repair and image", {{"a.cfg", Kind::file, image}, {"xfs_repair"}}, true, true, 3, "a.cfg", 'a', {}},
        {"a fifo is not waited for", {{"a.cfg", Kind::fifo}, {"xfs_repair"}}, true, true, 2, "a.cfg", '-',
         {"File(/usba/oem_config/a.cfg) open Error"}},
        {"a link is not followed", {{"a.cfg", Kind::link}}, false, true, 0, "a.cfg", '-', {"open Error"}},
        {"a directory", {{"a.cfg", Kind::directory}}, false, true, 0, "a.cfg", '-', {"open Error"}},
        {"a path of 63 characters", {{long_cfg(46), Kind::file, image}}, false, true, 1, long_cfg(46), 'n', {}},
        {"a path of 64 characters is passed over", {{"a.cfg", Kind::file, image}, {long_cfg(47), Kind::file, image}}, false, true,
         1, "a.cfg", 'a', {}},
        {"names of three characters or less", {{"cfg"}, {".cfg", Kind::file, image}}, false, true, 1, ".cfg", '.', {}},
    };
    for (const OemCase& c : cases)
        run_oem_case(c);
}

#else

TEST(UsbOemFiles, ResultNameAndImageOfEachStick)
{
    world::mount_tmpfs(stick);
    const OemCase cases[] = {
        {"the first of two images", {{"a.cfg", Kind::file, image}, {"b.cfg", Kind::file, image}}, false, true, 1, "a.cfg", 'a',
         {"file_cnt=4, return_v=1, config=<a.cfg>", "Oem Config Name = /usba/oem_config/a.cfg"},
         {"<<<<<<<<<<<< oem file check"}},
        {"a short image", {{"a.cfg", Kind::file, image - 1}, {"b.cfg", Kind::file, image}}, false, true, 0, "a.cfg", '-',
         {"File(/usba/oem_config/a.cfg) read Error"}},
        {"addresses and repairs are not looked at", {{"02_4D_52_00_00_02.mac"}, {"xfs_repair"}}, true, true, 0, "", '-', {},
         {"temp_mac", "Oem Config Name"}},
        {"a fifo is not waited for", {{"a.cfg", Kind::fifo}}, false, true, 0, "a.cfg", '-', {"open Error"}},
        {"a link is not followed", {{"a.cfg", Kind::link}}, false, true, 0, "a.cfg", '-', {"open Error"}},
        {"a path of 64 characters is passed over", {{long_cfg(47), Kind::file, image}, {"z.cfg", Kind::file, image}}, false,
         true, 1, "z.cfg", 'z', {}},
    };
    for (const OemCase& c : cases)
        run_oem_case(c);
}

// Without a ".cfg" name nothing is read, whatever the caller's buffer named.
TEST(UsbOemFiles, NoImageIsReadWithoutAConfigurationName)
{
    world::mount_tmpfs(stick);
    lay_out({{"readme.txt", Kind::file, image}, {"x.cfg.old", Kind::file, image}});
    std::vector<char> name(USB_OEM_NAME_SIZE, 0);
    std::strcpy(name.data(), "readme.txt");
    auto record = std::make_unique<system_global>();
    std::memset(record->bytes, '-', sizeof record->bytes);
    EXPECT_EQ(usb_memory_oem_file_check(stick, name.data(), record.get()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->bytes), sizeof record->bytes), image_of('-'));
    EXPECT_STREQ(name.data(), "readme.txt");
}

#endif

TEST(UsbOemFiles, AMissingDirectoryIsAScanError)
{
    world::mount_tmpfs(stick);
    world::clear_recorded_commands();
    std::vector<char> name(USB_OEM_NAME_SIZE, 0);
    test::CaptureOutput output;
    EXPECT_EQ(usb_memory_oem_file_check(stick, name.data(), nullptr), 0);
    EXPECT_NE(output.err().find("** scandir error **"), std::string::npos);
    const std::vector<std::string> diagnostics = {"df -h", "ls -al /mnt/ext"};
    EXPECT_EQ(world::recorded_commands(), DVR_BOARD_NEWER ? diagnostics : std::vector<std::string> {});

    // A mount directory whose OEM directory would pass 63 characters is not cut short.
    const std::string deep = "/tmp/" + std::string(48, 'd');
    world::make_dirs(deep + "/oem_config");
    world::write_file(deep + "/oem_config/a.cfg", image_of('a'));
    EXPECT_EQ(usb_memory_oem_file_check(deep.c_str(), name.data(), nullptr), 0);
    // A link in the OEM directory's place does not lead off the stick.
    world::make_dirs("/tmp/other/oem_config");
    world::write_file("/tmp/other/oem_config/a.cfg", image_of('a'));
    ASSERT_EQ(::symlink("/tmp/other/oem_config", oem_dir), 0);
    EXPECT_EQ(usb_memory_oem_file_check(stick, name.data(), nullptr), 0);
    EXPECT_EQ(name[0], 0);
}

// ---- Marker files ------------------------------------------------------------------------------

TEST(DiskMarkers, MadeFoundAndRemovedWithoutFollowingLinks)
{
    world::mount_tmpfs("/hdda");
    EXPECT_EQ(disk_has_fs_marker("/hdda"), 0);
    EXPECT_EQ(disk_create_fs_marker("/hdda"), 1);
    EXPECT_EQ(disk_has_fs_marker("/hdda"), 1);
    EXPECT_EQ(world::read_file("/hdda/.qmz_file_system"), "");
    world::write_file("/hdda/.qmz_file_system", "old");
    EXPECT_EQ(disk_create_fs_marker("/hdda"), 1);
    EXPECT_EQ(world::read_file("/hdda/.qmz_file_system"), "");
    EXPECT_EQ(disk_remove_fs_marker("/hdda"), 1);
    EXPECT_EQ(disk_has_fs_marker("/hdda"), 0);
    EXPECT_EQ(disk_remove_fs_marker("/hdda"), 0);

    EXPECT_EQ(disk_has_aging_marker("/hdda"), 0);
    EXPECT_EQ(disk_create_aging_marker("/hdda"), 1);
    EXPECT_EQ(disk_has_aging_marker("/hdda"), 1);
    EXPECT_EQ(disk_create_aging_marker("/hdda"), 1);   // the directory is there already
    EXPECT_EQ(world::read_file("/hdda/aging/.qmz_aging_hdd"), "");

    // A stick's links must not truncate or make files elsewhere.
    world::mount_tmpfs("/usba");
    world::write_file("/tmp/precious", "recordings");
    ASSERT_EQ(::symlink("/tmp/precious", "/usba/.qmz_file_system"), 0);
    EXPECT_EQ(disk_create_fs_marker("/usba"), 0);
    EXPECT_EQ(world::read_file("/tmp/precious"), "recordings");
    world::make_dirs("/tmp/aging");
    ASSERT_EQ(::symlink("/tmp/aging", "/usba/aging"), 0);
    EXPECT_EQ(disk_create_aging_marker("/usba"), 0);
    EXPECT_FALSE(std::filesystem::exists("/tmp/aging/.qmz_aging_hdd"));
    world::mount_tmpfs("/usbb");
    ASSERT_EQ(::mkfifo("/usbb/.qmz_file_system", 0644), 0);
    EXPECT_EQ(disk_create_fs_marker("/usbb"), 0);

    // Paths past their room.
    const std::string long_dir = "/tmp/" + std::string(200, 'l') + "/" + std::string(200, 'l') + "/" +
                                 std::string(200, 'l') + "/" + std::string(200, 'l') + "/" + std::string(200, 'l');
    world::make_dirs(long_dir);   // 1009 characters, and 17 more for the marker
    EXPECT_EQ(disk_create_fs_marker(long_dir.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(long_dir + "/.qmz_file_system"));
    const std::string dir_78 = "/tmp/" + std::string(73, 'a'), dir_79 = "/tmp/" + std::string(74, 'a');
    world::make_dirs(dir_78);
    world::make_dirs(dir_79);
    EXPECT_EQ(disk_create_aging_marker(dir_78.c_str()), 1);   // 78 + 21: 99 characters
    EXPECT_EQ(disk_create_aging_marker(dir_79.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_79 + "/aging"));
}

// ---- The player bundle --------------------------------------------------------------------------

// The bundle as the recorder carries it: an xz tar holding lunvex.exe.
void make_bundle(const std::string& path, const std::string& member = "lunvex.exe", const std::string& player = "PLAYER")
{
    world::make_dirs("/tmp/bundle");
    world::write_file("/tmp/bundle/" + member, player);
    world::make_dirs(std::filesystem::path(path).parent_path());
    test::run_tool({"tar", "cJf", path, "-C", "/tmp/bundle", member});
    std::filesystem::remove_all("/tmp/bundle");
}

TEST(PlayerBundle, ExtractedIntoADirectoryWithThePlayersPath)
{
    make_bundle(PLAYER_BUNDLE_PATH);
    world::make_dirs("/usba");
    char path[PLAYER_PATH_SIZE] = {};
    {
        test::CaptureOutput output;
        EXPECT_EQ(extract_player(PLAYER_BUNDLE_PATH, "/usba", path), 1);
        EXPECT_EQ(output.out(), "Player CMD = tar xJf /root/sub_app/lunvex.exe.tar.xz -C /usba\n"
                                "player file name = </usba/lunvex.exe>\n");
    }
    EXPECT_STREQ(path, "/usba/lunvex.exe");
    EXPECT_EQ(world::read_file("/usba/lunvex.exe"), "PLAYER");
    EXPECT_EQ(extract_player(PLAYER_BUNDLE_PATH, nullptr, nullptr), 1);
    EXPECT_EQ(world::read_file("/backup/lunvex.exe"), "PLAYER");

    struct Case {
        const char* what;
        const char* archive;
        const char* out;
    };
    world::write_file("/tmp/broken.tar.xz", "not xz at all");
    make_bundle("/tmp/other.tar.xz", "other.exe");
    const Case failures[] = {
        {"no archive", nullptr, "input file name not exist \n"},
        {"no .xz name", "/tmp/player.tar.gz", "error file=/tmp/player.tar.gz\n"},
        {"tar fails", "/tmp/broken.tar.xz", "Player CMD = tar xJf /tmp/broken.tar.xz -C /usbb\n"},
        {"the player is not in it", "/tmp/other.tar.xz", "Player CMD = tar xJf /tmp/other.tar.xz -C /usbb\n"},
        {"an archive that is missing", "/tmp/missing.tar.xz", "Player CMD = tar xJf /tmp/missing.tar.xz -C /usbb\n"},
    };
    world::make_dirs("/usbb");
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        char out[PLAYER_PATH_SIZE] = {};
        test::CaptureOutput output;
        EXPECT_EQ(extract_player(c.archive, "/usbb", out), 0);
        EXPECT_EQ(output.out(), c.out);
        EXPECT_STREQ(out, "");
    }
}

TEST(PlayerBundle, DirectoryPartOfAPath)
{
    struct Case {
        const char* path;
        const char* dir;
    };
    const Case cases[] = {{"/a", "/"}, {"/usba/lunvex.exe", "/usba"}, {"/usba/20170607/x.ps", "/usba/20170607"}, {"a/b", "a"},
                          {"/", "/"}};
    for (const Case& c : cases) {
        char out[64] = {};
        EXPECT_EQ(path_dir_name(c.path, out), 1) << c.path;
        EXPECT_STREQ(out, c.dir) << c.path;
    }
    ASSERT_EQ(::chdir("/tmp"), 0);
    char out[64] = {};
    EXPECT_EQ(path_dir_name("lunvex.exe", out), 1);
    EXPECT_STREQ(out, "/tmp");
    // No terminator is added: the caller's cleared buffer gives it.
    char dirty[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 0};
    EXPECT_EQ(path_dir_name("/ab/c", dirty), 1);
    EXPECT_STREQ(dirty, "/abxxxx");
    test::CaptureOutput output;
    EXPECT_EQ(path_dir_name(nullptr, out), 0);
    EXPECT_EQ(path_dir_name("/a", nullptr), 0);
    EXPECT_EQ(output.out(), "file name (null) dir_name /tmp\nfile name /a dir_name (null)\n");
}

// A stick that cannot be mounted gets nothing, and nothing lands on the recording disk below
// what was mounted over it.
TEST(PlayerBundle, NoCopyWithoutTheStickMounted)
{
    make_bundle(PLAYER_BUNDLE_PATH);
    world::mount_tmpfs("/hdda");
    world::write_file("/hdda/trenpadolixum.exe", "the recording disk's own");
    world::mount_tmpfs("/hdda");
    usb_memory_copy_pc_player(0, "/dev/sdz");
    EXPECT_FALSE(std::filesystem::exists("/hdda/lunvex.exe"));
    EXPECT_EQ(world::read_file("/hdda/trenpadolixum.exe"), "the recording disk's own");
    for (int index : {-1, 5})
        usb_memory_copy_pc_player(index, "/dev/sdz");
}

// ---- File-time stamps --------------------------------------------------------------------------

constexpr int paris = 30;

time_t mtime(const char* path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path, &st), 0) << path;
    return st.st_mtim.tv_sec;
}

TEST(FileTimeStamp, LocalTimeOfTheConfigurationsZoneInBothSeasons)
{
    test::install_zone_helper();
    test::BoardClock clock;
    test::RecorderRecords records;
    rec_set_u32(records.config.bytes + SYSTEM_GLOBAL_OFF_time_zone, paris);
    records.config.bytes[SYSTEM_GLOBAL_OFF_dst_by_zone] = 1;
    world::mount_tmpfs("/usba");
    world::write_file("/usba/lunvex.exe", "PLAYER");
    struct Case {
        const char* season;
        time_t now;
        time_t local;
    };
    const Case cases[] = {
        {"winter", 1484742896, 1484742896 + 3600},       // 2017-01-18 12:34:56 UTC
        {"summer", 1500381296, 1500381296 + 7200},       // 2017-07-18 12:34:56 UTC
    };
    for (const Case& c : cases) {
        clock.set(c.now);
        stamp_file_time("/usba/lunvex.exe");
        EXPECT_NEAR(static_cast<double>(mtime("/usba/lunvex.exe")), static_cast<double>(c.local), 2) << c.season;
    }

    // A link is neither followed nor stamped itself; missing and empty paths do nothing.
    world::write_file("/tmp/target", "x");
    ASSERT_EQ(::symlink("/tmp/target", "/usba/link"), 0);
    const time_t target = mtime("/tmp/target"), link = mtime("/usba/link");
    stamp_file_time("/usba/link");
    EXPECT_EQ(mtime("/tmp/target"), target);
    EXPECT_EQ(mtime("/usba/link"), link);
    stamp_file_time("/usba/missing");
    stamp_file_time("");
    stamp_file_time(nullptr);
    EXPECT_FALSE(std::filesystem::exists("/usba/missing"));
}

}  // namespace
}  // namespace dvr
