// Disc backups: the ISO image made by the real mkisofs and read back with isoinfo (the PC
// player with its trailer, the autorun file, sysinfo.dat, the chip's libraries, the
// recordings), its size against mkisofs's own answer, the disc tool as a recording stub, the
// work directory's clean-up, the file copy, the backup image and the disk event signal.
#include "storage/backup.h"
#include "storage/backup/image.hpp"
#include "storage/usb.h"

#include "platform/process.hpp"
#include "system/machine_info.h"
#include "tests/storage/recorder_records.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <crypt.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace dvr {
namespace {

namespace fs = std::filesystem;

constexpr const char* iso = "/tmp/backup.iso";

// What the callback was given.
struct Started {
    int pid = 0;
    std::string log;
    int calls = 0;
};
Started started;

void remember(int pid, const char* log)
{
    started = {pid, log ? log : "", started.calls + 1};
}

// The child's exit code, or 128 + the signal that ended it.
int wait_exit(int pid)
{
    const int status = platform::wait_for(pid);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// A program's standard output; its errors are dropped.
std::string output_of(const std::vector<std::string>& argv)
{
    std::vector<const char*> args;
    for (const std::string& a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    const platform::Result<platform::Exit> done = platform::run(
        platform::Command {.argv = args.data(), .output = platform::Stream::capture, .errors = platform::Stream::null});
    if (!done || !done->exited(0))
        throw std::runtime_error("cannot run " + argv[0]);
    return done->output;
}

// The files on the image, as its Rock Ridge and its Joliet trees list them.
std::vector<std::string> iso_files(const char* tree)
{
    std::vector<std::string> names;
    std::istringstream listing(output_of({"isoinfo", tree, "-f", "-i", iso}));
    for (std::string name; std::getline(listing, name);)
        names.push_back(name);
    return names;
}

std::string iso_file(const std::string& name)
{
    return output_of({"isoinfo", "-R", "-x", "/" + name, "-i", iso});
}

// The bundle as the recorder carries it: an xz tar holding lunvex.exe.
void make_bundle(const std::string& content = "PLAYER")
{
    world::make_dirs("/tmp/bundle");
    world::write_file("/tmp/bundle/lunvex.exe", content);
    world::make_dirs("/root/sub_app");
    test::run_tool({"tar", "cJf", PLAYER_BUNDLE_PATH, "-C", "/tmp/bundle", "lunvex.exe"});
    fs::remove_all("/tmp/bundle");
}

[[maybe_unused]] std::uint32_t u32_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// ---- The ISO image ---------------------------------------------------------------------------

struct IsoCase {
    const char* what;
    bool player;
    const char* password;
    const char* chip;
    std::vector<std::string> libraries;   // present in /root/sub_app
    bool autorun;
    int recordings;
    bool sysinfo;                          // expected on the image
    std::vector<std::string> on_image;     // the libraries expected on it
};

#if DVR_BOARD_NEWER
constexpr const char* none_word = "";
#else
constexpr const char* none_word = "QXZW";
#endif

std::vector<IsoCase> iso_cases()
{
    return {
        {"everything, a long password", true, "abcdefghij", "RJ3957", {"rjdecode.dll", "rjaudio.dll", "rjrender.dll"},
         true, 3, true, {"rjdecode.dll", "rjaudio.dll", "rjrender.dll"}},
        {"eight characters, one library of the other chip's", true, "abcdefgh", "SOLO6110",
         {"soloaudio.dll", "rjdecode.dll"}, false, 1, true, {"soloaudio.dll"}},
        {"no password", true, none_word, "RJ3957", {"rjrender.dll"}, true, 2, false, {"rjrender.dll"}},
        {"no player, another chip", false, "1234", "OTHER", {"rjdecode.dll", "solodecode.dll"}, false, 1, true, {}},
        {"more than 512 recordings", false, none_word, "", {}, false, 515, false, {}},
#if !DVR_BOARD_NEWER
        {"an empty password is one in the older build", false, "", "", {}, false, 1, true, {}},
#endif
    };
}

void lay_out(const IsoCase& c)
{
    for (const char* dir : {"/backup", "/root/sub_app"}) {
        fs::remove_all(dir);
        world::make_dirs(dir);
    }
    fs::remove(iso);
    if (c.player)
        make_bundle();
    if (c.autorun)
        world::write_file("/root/sub_app/AUTORUN.INF", "[autorun]\nopen=lunvex.exe\n");
    for (const std::string& name : c.libraries)
        world::write_file("/root/sub_app/" + name, "LIB " + name);
    std::strncpy(reinterpret_cast<char*>(test::RecorderRecords::info.bytes + MACHINE_INFO_OFF_muxer), c.chip,
                 MACHINE_INFO_LEN_muxer);
}

// Each hash of the trailer checked against its half of the password.
void check_hashes(const std::string& password, const std::string& text)
{
    const bool two = password.size() > 8;
    ASSERT_EQ(text.size(), two ? 26u : 13u) << text;
    const std::vector<std::pair<std::string, std::string>> halves =
        two ? std::vector<std::pair<std::string, std::string>> {{password.substr(0, 8), text.substr(0, 13)},
                                                                {password.substr(8), text.substr(13)}}
            : std::vector<std::pair<std::string, std::string>> {{password, text}};
    for (const auto& [part, hash] : halves) {
        const char* again = ::crypt(part.c_str(), hash.c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(std::string(again), hash) << part;
    }
}

TEST(BackupDisc, IsoImagesCarryThePlayerItsTrailerAndTheRecordings)
{
    test::RecorderRecords records;
    for (const IsoCase& c : iso_cases()) {
        SCOPED_TRACE(c.what);
        lay_out(c);
        std::vector<std::string> recordings;
        for (int i = 0; i < c.recordings; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/backup/rec%03d.ps", i);
            world::write_file(name, std::string("REC ") + name);
            recordings.push_back(name);
        }
        std::vector<const char*> files;
        for (const std::string& r : recordings)
            files.push_back(r.c_str());

        started = {};
        test::CaptureOutput output;
        const int pid = backup_make_iso(files.data(), static_cast<int>(files.size()), iso, c.password, remember);
        const std::string out = output.out();
        ASSERT_GT(pid, 0) << out;
        EXPECT_EQ(started.calls, 1);
        EXPECT_EQ(started.pid, pid);
        EXPECT_EQ(started.log, "/backup/backup_mkisofs.log");
        ASSERT_EQ(wait_exit(pid), 0) << world::read_file("/backup/backup_mkisofs.log");

        // The list as printed, in its order.
        std::string expected = "Execuing: mkisofs -r -f -J -o /tmp/backup.iso ";
        if (c.player)
            expected += "/backup/lunvex.exe ";
        if (c.autorun)
            expected += "/root/sub_app/AUTORUN.INF ";
        if (c.sysinfo)
            expected += "/backup/sysinfo.dat ";
        for (const std::string& name : c.on_image)
            expected += "/root/sub_app/" + name + " ";
        for (std::size_t i = 0; i < recordings.size() && i < 512; ++i)
            expected += recordings[i] + " ";
        EXPECT_NE(out.find(expected + "\n"), std::string::npos) << out.substr(0, 2000);

        std::vector<std::string> names;
        if (c.player)
            names.push_back("/lunvex.exe");
        if (c.autorun)
            names.push_back("/AUTORUN.INF");
        if (c.sysinfo)
            names.push_back("/sysinfo.dat");
        for (const std::string& name : c.on_image)
            names.push_back("/" + name);
        for (std::size_t i = 0; i < recordings.size() && i < 512; ++i)
            names.push_back(recordings[i].substr(std::strlen("/backup")));
        std::sort(names.begin(), names.end());
        for (const char* tree : {"-R", "-J"}) {
            std::vector<std::string> listed = iso_files(tree);
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, names) << tree;
        }
        EXPECT_NE(world::read_file("/backup/backup_mkisofs.log").find("extents written"), std::string::npos);
        struct stat log {};
        ASSERT_EQ(::stat("/backup/backup_mkisofs.log", &log), 0);
        EXPECT_EQ(log.st_mode & 07777, 0644u);

        if (std::strlen(c.password) > 0) {
            EXPECT_EQ(out.find(c.password), std::string::npos) << "the password was printed";
        }
        std::string sysinfo_hash;
        if (c.sysinfo) {
            const std::string sysinfo = iso_file("sysinfo.dat");
            ASSERT_EQ(sysinfo.rfind("PASSWORD = ", 0), 0u) << sysinfo;
            sysinfo_hash = sysinfo.substr(11, sysinfo.find('\n') - 11);
            check_hashes(c.password, sysinfo_hash);
            EXPECT_EQ(out.find(sysinfo_hash), std::string::npos) << "a hash was printed";
        }
        if (!c.player)
            continue;
        const std::string player = iso_file("lunvex.exe");
#if DVR_BOARD_NEWER
        ASSERT_EQ(player.size(), 6u + 256u);
        EXPECT_EQ(player.substr(0, 6), "PLAYER");
        const std::string trailer = player.substr(6);
        EXPECT_EQ(u32_at(trailer, 0), 1u) << "version";
        EXPECT_EQ(u32_at(trailer, 252), 256u) << "size";
        const bool flagged = std::strlen(c.password) > 0;
        EXPECT_EQ(trailer[4], flagged ? 1 : 0);
        const std::string hash(trailer.c_str() + 5);
        if (flagged) {
            check_hashes(c.password, hash);
            EXPECT_EQ(out.find(hash.substr(0, 13)), std::string::npos) << "a hash was printed";
            EXPECT_NE(out.find("CD : V=1, passwd(1, ********), size=256\n"), std::string::npos) << out.substr(0, 600);
        } else {
            EXPECT_EQ(hash, "");
            EXPECT_NE(out.find("CD : V=1, passwd(0, ), size=256\n"), std::string::npos) << out.substr(0, 600);
        }
        EXPECT_EQ(trailer.substr(5 + hash.size()), std::string(247 - hash.size(), '\0') + std::string("\0\1\0\0", 4));
#else
        EXPECT_EQ(player, "PLAYER") << "no trailer";
        EXPECT_EQ(out.find("CD : "), std::string::npos);
#endif
    }
}

TEST(BackupDisc, AnImageThatCannotBeMadeStartsNothing)
{
    test::RecorderRecords records;
    world::make_dirs("/backup");
    const char* file = "/backup/rec.ps";
    world::write_file(file, "REC");
    world::write_file("/backup/backup_mkisofs.log", "old log");

    started = {};
    EXPECT_EQ(backup_make_iso(&file, 1, nullptr, "", remember), 0) << "no image path";
    EXPECT_FALSE(fs::exists("/backup/backup_mkisofs.log")) << "the old log goes first";

    // A bundle that is no archive: the player cannot be unpacked.
    world::make_dirs("/root/sub_app");
    world::write_file(PLAYER_BUNDLE_PATH, "not xz at all");
    EXPECT_EQ(backup_make_iso(&file, 1, iso, "secret", remember), -1);
    fs::remove(PLAYER_BUNDLE_PATH);

    // sysinfo.dat cannot be written without the configuration record.
    system_global_pointer = nullptr;
    EXPECT_EQ(backup_make_iso(&file, 1, iso, "secret", remember), 0);
    EXPECT_EQ(started.calls, 0);
    EXPECT_FALSE(fs::exists(iso));
    EXPECT_FALSE(fs::exists("/backup/backup_mkisofs.log"));
}

// ---- Its size --------------------------------------------------------------------------------

TEST(BackupDisc, SizeIsMkisofsOwnAnswerOverEveryFileGiven)
{
    world::make_dirs("/backup");
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) {
        names.push_back("/backup/r" + std::to_string(i) + ".ps");
        world::write_file(names.back(), std::string(static_cast<std::size_t>(i) * 100, 'x'));
    }
    std::vector<const char*> files;
    for (const std::string& n : names)
        files.push_back(n.c_str());

    auto mkisofs_says = [&](std::size_t count) {
        std::vector<std::string> argv = {"mkisofs", "-print-size", "-quiet"};
        argv.insert(argv.end(), names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
        return std::stoi(output_of(argv));
    };
    EXPECT_EQ(backup_iso_size(files.data(), 600), mkisofs_says(600)) << "past the 518 of a fixed list";
    EXPECT_EQ(backup_iso_size(files.data(), 3), mkisofs_says(3));
    EXPECT_GT(mkisofs_says(600), mkisofs_says(3));

    std::vector<const char*> cut = {files[0], files[1], nullptr, files[2]};
    EXPECT_EQ(backup_iso_size(cut.data(), 4), mkisofs_says(2)) << "a null entry ends the list";

    const char* missing = "/backup/missing.ps";
    EXPECT_EQ(backup_iso_size(&missing, 1), 0) << "mkisofs refuses, no number";
    EXPECT_FALSE(fs::exists("mkiso_size"));
    EXPECT_FALSE(fs::exists("/mkiso_size"));
}

// ---- The disc tool ---------------------------------------------------------------------------

TEST(BackupDisc, DiscToolModesGiveTheirArgumentsAndLog)
{
    world::install_stub("/usr/bin/dvdrecord", {"Track 01: 50%\nTrack 01: 100%\n", 0});
    world::write_file(iso, "ISO");
    const std::vector<std::string> blank = {"/usr/bin/dvdrecord", "dev=/dev/sr0", "blank=fast", "-v"};
    const std::vector<std::string> burn = {"/usr/bin/dvdrecord", "dev=/dev/sr0", "-eject", "speed=4", "fs=700M", "-v",
                                           "-dao", iso};
    struct Case {
        int mode;
        const char* image;
        std::vector<std::string> argv;   // empty: nothing started, 0
    };
    const Case cases[] = {
        {1, nullptr, blank}, {2, iso, blank}, {3, iso, burn}, {4, iso, burn}, {5, iso, burn}, {6, iso, burn},
        {0, iso, {}}, {7, iso, {}}, {-1, iso, {}}, {3, nullptr, {}}, {6, "/tmp/missing.iso", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        world::clear_stub_calls();
        world::write_file("/hdda/dvdrecord.log", "old");
        started = {};
        const int pid = backup_dvdrecord(c.mode, c.image, 0, 4, 700, remember);
        if (c.argv.empty()) {
            EXPECT_EQ(pid, 0);
            EXPECT_EQ(started.calls, 0);
            EXPECT_TRUE(world::stub_calls().empty());
            continue;
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(started.pid, pid);
        EXPECT_EQ(started.log, "/hdda/dvdrecord.log");
        EXPECT_EQ(wait_exit(pid), 0);
        const std::vector<world::StubCall> calls = world::stub_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv, c.argv);
        EXPECT_EQ(world::read_file("/hdda/dvdrecord.log"), "Track 01: 50%\nTrack 01: 100%\n");
    }

    // A link in the log's place is replaced, not followed.
    world::write_file("/tmp/elsewhere", "kept");
    fs::remove("/hdda/dvdrecord.log");
    fs::create_symlink("/tmp/elsewhere", "/hdda/dvdrecord.log");
    EXPECT_EQ(wait_exit(backup_dvdrecord(1, nullptr, 0, 0, 0, nullptr)), 0);
    EXPECT_EQ(world::read_file("/tmp/elsewhere"), "kept");
    EXPECT_EQ(world::read_file("/hdda/dvdrecord.log"), "Track 01: 50%\nTrack 01: 100%\n");
    // A log that cannot be made (a directory in its place): no burn without its progress.
    fs::remove("/hdda/dvdrecord.log");
    fs::create_directory("/hdda/dvdrecord.log");
    world::clear_stub_calls();
    {
        test::CaptureOutput output;
        EXPECT_EQ(backup_dvdrecord(1, nullptr, 0, 0, 0, remember), 0);
        EXPECT_EQ(output.err(), "backup_dvdrecord(): Error create /hdda/dvdrecord.log fail\n");
    }
    EXPECT_TRUE(world::stub_calls().empty());
}

// ---- The work directory ----------------------------------------------------------------------

TEST(BackupDisc, WorkDirectoryLosesItsFilesOnly)
{
    fs::remove_all("/backup");
    {
        test::CaptureOutput output;
        backup_directory_remove();
#if DVR_BOARD_NEWER
        EXPECT_EQ(output.out(), "** scandir64 error, funtion= backup_directory_remove**\n");
#else
        EXPECT_EQ(output.out(), "** scandir error, funtion= backup_directory_remove**\n");
#endif
    }
    world::make_dirs("/backup/lost+found");
    world::make_dirs("/backup/sub");
    world::write_file("/backup/sub/inner.ps", "IN");
    world::write_file("/backup/b.ps", "B");
    world::write_file("/backup/a.ps", "A");
    world::write_file("/tmp/outside", "OUT");
    fs::create_symlink("/tmp/outside", "/backup/link");

    test::CaptureOutput output;
    backup_directory_remove();
    EXPECT_EQ(output.out(), "Remove /backup/a.ps\nRemove /backup/b.ps\nRemove /backup/link\n");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator("/backup"))
        left.push_back(e.path().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> {"/backup/lost+found", "/backup/sub", "/backup/sub/inner.ps"}));
    EXPECT_EQ(world::read_file("/tmp/outside"), "OUT");
}

// ---- The file copy ---------------------------------------------------------------------------

// A small tmpfs on /mnt for the rest of a scope.
struct SmallDisk {
    explicit SmallDisk(const char* size)
    {
        world::make_dirs("/mnt");
        if (::mount("tmpfs", "/mnt", "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
            throw std::runtime_error("mount /mnt");
    }
    ~SmallDisk() { ::umount("/mnt"); }
};

TEST(CopyFile, EveryByteOrAFailure)
{
    std::string data;
    for (int i = 0; i < 700000; ++i)
        data += static_cast<char>(i * 7 + i / 251);
    world::write_file("/tmp/in.ps", data, 0600);
    {
        test::CaptureOutput output;
        EXPECT_EQ(copy_file("/tmp/in.ps", "/tmp/out.ps"), 1);
        EXPECT_EQ(output.out(), "copy_file in=/tmp/in.ps, out=/tmp/out.ps\n");
    }
    EXPECT_EQ(world::read_file("/tmp/out.ps"), data);
    struct stat st {};
    ASSERT_EQ(::stat("/tmp/out.ps", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    world::write_file("/tmp/empty.ps", "");
    EXPECT_EQ(copy_file("/tmp/empty.ps", "/tmp/out.ps"), 1);
    EXPECT_EQ(world::read_file("/tmp/out.ps"), "") << "emptied";

    struct Case {
        const char* what;
        const char* in;
        const char* out;
        const char* message;   // a line on standard output
    };
    world::make_dirs("/tmp/dir");
    const Case failures[] = {
        {"missing input", "/tmp/missing.ps", "/tmp/out2.ps", "</tmp/missing.ps> file open error\n"},
        {"output in a missing directory", "/tmp/in.ps", "/tmp/nowhere/out.ps", "</tmp/nowhere/out.ps> file open error\n"},
        {"input that cannot be read", "/tmp/dir", "/tmp/out3.ps", "copy_file in=/tmp/dir, out=/tmp/out3.ps\n"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        test::CaptureOutput output;
        EXPECT_EQ(copy_file(c.in, c.out), 0);
        EXPECT_NE(output.out().find(c.message), std::string::npos);
    }

    SmallDisk disk("64k");
    world::write_file("/mnt/out.ps", "an earlier copy");
    EXPECT_EQ(copy_file("/tmp/in.ps", "/mnt/out.ps"), 0) << "a full disk";
    EXPECT_EQ(world::read_file("/mnt/out.ps"), "an earlier copy") << "no part-copy in its place";
    EXPECT_FALSE(std::filesystem::exists("/mnt/.out.ps.tmp"));
}

#if !DVR_BOARD_NEWER
TEST(CopyFile, KbytesOfTheFilesThatExist)
{
    world::write_file("/tmp/a.ps", std::string(3000, 'a'));   // 2 KiB
    world::write_file("/tmp/b.ps", std::string(1023, 'b'));   // 0
    world::write_file("/tmp/c.ps", std::string(5 * 1024, 'c'));
    const char* files[] = {"/tmp/a.ps", "/tmp/missing.ps", "/tmp/b.ps", "/tmp/c.ps", nullptr, "/tmp/a.ps"};
    EXPECT_EQ(backup_files_kbytes(files, 6), 7);
    EXPECT_EQ(backup_files_kbytes(files, 3), 2);
    EXPECT_EQ(backup_files_kbytes(files, 0), 0);
    test::sparse_image("/tmp/big.ps", 3ull << 30);
    const char* big[] = {"/tmp/big.ps", "/tmp/big.ps"};
    EXPECT_EQ(backup_files_kbytes(big, 2), 6ll << 20) << "past 2 GiB";
}
#endif

// ---- The backup image ------------------------------------------------------------------------

TEST(BackupImage, CheckedOnTheFirstRecordingDiskOnly)
{
    test::RecorderRecords records;
    constexpr std::uint64_t mb = 1 << 20;
    struct Case {
        const char* what;
        bool disk;
        std::int64_t mbytes;   // -1: no file
        int result;
        const char* out;
        bool kept;
    };
    const Case cases[] = {
        {"no disk: nothing is touched", false, 10239, 1, "NONE BACKUP FILE\n", true},
        {"missing", true, -1, 1, "NONE BACKUP FILE\n", false},
        {"a megabyte short", true, 10239, 1, "backup file size error, /hdda/backup file delete\n", false},
        {"a megabyte over", true, 10241, 1, "backup file size error, /hdda/backup file delete\n", false},
        {"exact", true, 10240, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, world::run({}, [&] {
            if (c.disk)
                world::mount_tmpfs("/hdda");
            if (c.mbytes >= 0)
                test::sparse_image("/hdda/backup", static_cast<std::uint64_t>(c.mbytes) * mb);
            EXPECT_EQ(backup_image_size_mbytes(), c.disk && c.mbytes > 0 ? c.mbytes : 0);
            test::CaptureOutput output;
            EXPECT_EQ(backup_image_check(), c.result);
            EXPECT_EQ(output.out(), c.out);
            EXPECT_EQ(fs::exists("/hdda/backup"), c.kept && c.mbytes >= 0);
            return testing::Test::HasFailure() ? 1 : 0;
        }));
    }
}

TEST(BackupImage, FillWritesZerosAndTellsAFailure)
{
    world::write_file("/tmp/image", "old contents that are longer than nothing");
    EXPECT_TRUE(backup::fill_image("/tmp/image", 3000));
    EXPECT_EQ(world::read_file("/tmp/image"), std::string(3000 * 1024, '\0'));

    world::write_file("/tmp/target", "kept");
    fs::create_symlink("/tmp/target", "/tmp/link");
    {
        test::CaptureOutput output;
        EXPECT_EQ(backup_image_fill("/tmp/link"), 0);
        EXPECT_EQ(output.out(), "fopen64 error\n");
    }
    EXPECT_EQ(world::read_file("/tmp/target"), "kept");

    SmallDisk disk("1m");
    EXPECT_FALSE(backup::fill_image("/mnt/backup", 2048)) << "a full disk";
    EXPECT_EQ(backup_image_fill("/mnt/backup"), 0) << "a full disk";
}

TEST(BackupImage, MadeByDdThenFormattedWithAJournal)
{
    // dd as a recording stub that writes 8 MiB of zeros: 10 GiB do not fit a test's tmpfs.
    world::install_stub("/usr/local/lib/stub/dd");
    world::write_file("/usr/local/bin/dd",
                      "#!/bin/sh\n/usr/local/lib/stub/dd \"$@\" && exec /usr/bin/dd if=/dev/zero bs=1M count=8 status=none\n",
                      0755);
    world::make_dirs("/hdda");
    const int pid = backup_image_make_fs("/hdda/backup");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0);
    const std::vector<world::StubCall> calls = world::stub_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string> {"/usr/local/lib/stub/dd", "if=/dev/zero", "bs=1k", "count=10485760"}));
    const std::string features = output_of({"/usr/sbin/dumpe2fs", "-h", "/hdda/backup"});
    EXPECT_NE(features.find("has_journal"), std::string::npos) << features;
    EXPECT_EQ(fs::file_size("/hdda/backup"), 8u << 20);

    // A link in the image's place: nothing is written through it, nothing is run.
    world::clear_stub_calls();
    world::write_file("/tmp/target", "kept");
    fs::remove("/hdda/backup");
    fs::create_symlink("/tmp/target", "/hdda/backup");
    EXPECT_EQ(wait_exit(backup_image_make_fs("/hdda/backup")), 255);
    EXPECT_EQ(world::read_file("/tmp/target"), "kept");
    EXPECT_TRUE(world::stub_calls().empty());

    // dd that writes nothing: mkfs.ext3 fails on an empty file, and so does the child.
    fs::remove("/hdda/backup");
    world::install_stub("/usr/local/bin/dd");
    EXPECT_EQ(wait_exit(backup_image_make_fs("/hdda/backup")), 255);
}

// ---- The disk event signal -------------------------------------------------------------------

TEST(DiskEvent, TheProgramUnderEitherNameGetsSigusr1)
{
    for (const char* name : {"vornakelstrimodane", "vornakelstrimod"}) {
        SCOPED_TRACE(name);
        const std::string program = std::string("/tmp/") + name;
        fs::copy_file("/usr/bin/sleep", program, fs::copy_options::overwrite_existing);
        const char* argv[] = {program.c_str(), "60", nullptr};
        platform::Result<platform::Child> child = platform::start(platform::Command {.argv = argv});
        ASSERT_TRUE(child);
        const pid_t pid = child->hand_on();
        // The program runs under its own name once its exec is done, which start waits for.
        test::CaptureOutput output;
        disk_event_notify();
        EXPECT_EQ(output.out(), "get pid is " + std::to_string(pid) + ", 1\n");
        EXPECT_EQ(wait_exit(pid), 128 + SIGUSR1);
    }
    test::CaptureOutput output;
    disk_event_notify();
    EXPECT_EQ(output.out(), "get pid is 0, 0\n") << "no program: nothing is sent";
}

}  // namespace
}  // namespace dvr
