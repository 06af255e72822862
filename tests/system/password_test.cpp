// Password hashes by their properties (the salt is random), and sysinfo.dat as the PC player
// reads it from a backup.
#include "system/oem_options.h"
#include "system/password.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dvr {
namespace {

// Checks password hashing and the sysinfo.dat writer and reader by observable properties rather
// than fixed strings, since each hash carries a random salt. The hash tests check length, alphabet
// and that passwd_check accepts the password but not a changed one. The Sysinfo fixture runs each
// case inside world::run, with a camera record reached through system_global_pointer, which every
// body sets before writing. Its write() calls sysinfo_write while capturing printed output and
// reads back the file's lines, and entries() lists a directory so leftover temporary files show
// up.
const std::string salt_characters = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A traditional crypt hash is 13 characters, two of salt and eleven of digest, all drawn from the
// 64-character salt alphabet; a failure text such as one starting with '*' fails the alphabet
// test.
bool is_hash(const std::string& hash)
{
    return hash.size() == 13 && hash.find_first_not_of(salt_characters) == std::string::npos;
}

TEST(Password, HashesCheckTheirPassword)
{
    for (std::string password : {"", "6381", "abcdefgh", "pass word", "\xC3\xA9t\xC3\xA9"}) {
        const std::string hash = passwd_encrypt(password.c_str());
        EXPECT_TRUE(is_hash(hash)) << password;
        EXPECT_EQ(passwd_check(password.c_str(), hash.c_str()), 1) << password;
        EXPECT_EQ(passwd_crypt(password.c_str(), hash.c_str()), hash) << "the salt is the hash's first two";
        // Changing the first character makes sure the difference lies within the 8 characters
        // crypt reads: "6381" becomes "#381", "abcdefgh" becomes "#bcdefgh". The empty password
        // gets "x" instead.
        const std::string other = password.empty() ? "x" : "#" + password.substr(1);
        EXPECT_EQ(passwd_check(other.c_str(), hash.c_str()), 0) << password;
    }
}

TEST(Password, ChecksOnlyASingleHash)
{
    const std::string first = passwd_encrypt("12345678");
    // Two 13-character hashes joined into 26 characters, the form a password line takes for a
    // 9-character password.
    const std::string both = first + passwd_encrypt("9");
    // Not a hash of this system: never a match.
    for (const std::string& stored : {both, std::string(""), std::string("*0"), first.substr(0, 2)})
        EXPECT_EQ(passwd_check("123456789", stored.c_str()), 0) << stored;
    // The same stored hash does match its own password, so the rejections above come from the
    // stored value's shape, not from a broken check.
    EXPECT_EQ(passwd_check("12345678", first.c_str()), 1);
}

TEST(Password, SaltsAreRandom)
{
    std::set<std::string> salts;
    for (int i = 0; i < 32; ++i) {
        const std::string salt = make_salt();
        EXPECT_EQ(salt.size(), 2u);
        EXPECT_EQ(salt.find_first_not_of(salt_characters), std::string::npos) << salt;
        salts.insert(salt);
    }
    // 32 draws from 4,096 salts: all alike only when the source is not random.
    EXPECT_GT(salts.size(), 1u);
    std::set<std::string> hashes;
    for (int i = 0; i < 32; ++i)
        hashes.insert(passwd_encrypt("6381"));
    EXPECT_GT(hashes.size(), 1u) << "each hash has a fresh salt";
}

TEST(Password, SaltWithoutTheRandomSource)
{
    EXPECT_EQ(0, world::run({}, [] {
        // The world's /dev/urandom is the host's, bound over an empty file.
        struct stat source {};
        // Returning 2 rather than 1 separates a world that could not be set up from a failed
        // expectation.
        if (::umount("/dev/urandom") != 0 || ::stat("/dev/urandom", &source) != 0 || !S_ISREG(source.st_mode))
            return 2;
        const std::string salt = make_salt();
        EXPECT_EQ(salt.size(), 2u);
        EXPECT_EQ(salt.find_first_not_of(salt_characters), std::string::npos) << salt;
        // Even without random bytes the salt must still be valid, or the hash would not check.
        const std::string hash = passwd_encrypt("6381");
        EXPECT_EQ(passwd_check("6381", hash.c_str()), 1);
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

// Writing sysinfo.dat, in a world of its own each: options.dat and the files stay there.
class Sysinfo : public testing::Test {
protected:
    static void in_own_world(const std::function<void()>& body)
    {
        EXPECT_EQ(0, world::run({}, [&] {
            // -1 leaves the OEM option unread, so sysinfo_write reads options.dat itself. The
            // missing-file case below shows that read printing options_missing; tests that set 0
            // skip it.
            oem_opt_avi_no_backup = -1;
            body();
            // The record is owned by a unique_ptr inside body, so the global would dangle once
            // body returns.
            system_global_pointer = nullptr;
            // A failure inside the world is reported as exit code 1, which the outer EXPECT_EQ
            // turns into a failure of the calling test.
            return testing::Test::HasFailure() ? 1 : 0;
        }));
    }

    // A configuration record with camera titles and shown bits.
    static std::unique_ptr<system_global> cameras(const std::vector<std::pair<std::string, unsigned char>>& list)
    {
        // make_unique value-initializes the record, so cameras past the list keep an empty title
        // and a zero shown byte.
        auto record = std::make_unique<system_global>();
        const auto bytes = sg::view(*record);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto camera = rec::at(bytes, sg::camera[i]);
            rec::set(camera, sg::camera_title, list[i].first);
            rec::set(camera, sg::camera_shown, list[i].second);
        }
        return record;
    }

    // result is sysinfo_write's return value, out its printed text, and lines the file split on
    // newlines, left empty when no file exists.
    struct Written {
        int result;
        std::string out;
        std::vector<std::string> lines;
    };

    static Written write(const char* dir, const char* password)
    {
        test::CaptureOutput capture;
        int result = sysinfo_write(dir, password);
        Written w {result, capture.out(), {}};
        std::string path = std::string(dir) + "/sysinfo.dat";
        // access follows links, so a link at the path reads through to its target.
        if (::access(path.c_str(), F_OK) == 0) {
            std::istringstream text(world::read_file(path));
            for (std::string line; std::getline(text, line);)
                w.lines.push_back(line);
        }
        return w;
    }

    static std::vector<std::string> entries(const char* dir)
    {
        std::vector<std::string> names;
        // A directory that cannot be opened gives an empty list.
        if (DIR* d = ::opendir(dir)) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }
};

// The exact message printed when options.dat cannot be opened; it must match byte for byte.
constexpr const char* options_missing = "Error open OEM option file(/root/application/oem_data/options.dat) !!\n";

TEST_F(Sysinfo, PasswordLineHoldsOneOrTwoHashes)
{
    struct Case {
        const char* password;
        // The writer splits the password into an 8-character head and the rest, hashing each.
        // "123456789" gives "12345678" and "9", so the line holds 26 characters after the prefix.
        std::vector<std::string> parts;   // each hashed alone
    };
    const Case cases[] = {
        {"", {""}},
        {"1234", {"1234"}},
        {"12345678", {"12345678"}},
        {"123456789", {"12345678", "9"}},
        {"abcdefghijkl", {"abcdefgh", "ijkl"}},
        // crypt takes 8 characters of each part.
        {"abcdefghijklmnopqrs", {"abcdefgh", "ijklmnop"}},
    };
    in_own_world([&] {
        auto record = cameras({});
        system_global_pointer = record.get();
        oem_opt_avi_no_backup = 0;   // no options.dat message
        world::make_dirs("/backup/usba");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.password);
            const Written w = write("/backup/usba", c.password);
            EXPECT_EQ(w.result, 1);
            // 18 lines: one password line, 16 camera lines and one option line.
            ASSERT_EQ(w.lines.size(), 18u);
            ASSERT_EQ(w.lines[0].rfind("PASSWORD = ", 0), 0u) << w.lines[0];
            // 11 is the length of "PASSWORD = ".
            const std::string hashes = w.lines[0].substr(11);
            ASSERT_EQ(hashes.size(), 13 * c.parts.size());
            std::string shown;
            for (std::size_t i = 0; i < c.parts.size(); ++i) {
                const std::string hash = hashes.substr(13 * i, 13);
                EXPECT_TRUE(is_hash(hash)) << hash;
                // For the 19-character case the second hash is of "ijklmnopqrs", but crypt reads
                // only 8 characters, so checking "ijklmnop" matches.
                EXPECT_EQ(passwd_check(c.parts[i].c_str(), hash.c_str()), 1) << c.parts[i];
                shown += (i ? ", " : "") + std::string("********(13)");
                EXPECT_EQ(w.out.find(hash), std::string::npos) << "a hash was printed";
            }
            // Newer boards print each hash masked as "********(13)", comma-separated; older boards
            // print nothing.
            EXPECT_EQ(w.out, DVR_BOARD_NEWER ? "test pass = " + shown + "\n" : "");
        }
    });
}

TEST_F(Sysinfo, CameraLinesAndOption)
{
    struct Case {
        const char* options;   // nullptr: no options.dat
        std::string option_line;
        std::string printed;
    };
    // A missing file prints the message and leaves the option ON. Only "OPT_AVI_NO_BACKUP 1", with
    // no '=', turns it OFF; "= 0" and unrelated lines leave it ON.
    const Case cases[] = {
        {nullptr, "QXJ_OPT_OEM = ON", options_missing},
        {"OPT_AVI_NO_BACKUP 1\n", "QXJ_OPT_OEM = OFF", ""},
        {"OPT_AVI_NO_BACKUP = 0\n", "QXJ_OPT_OEM = ON", ""},
        {"# nothing of ours\n", "QXJ_OPT_OEM = ON", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "no options.dat");
        in_own_world([&] {
            if (c.options) {
                world::make_dirs("/root/application/oem_data");
                world::write_file("/root/application/oem_data/options.dat", c.options);
            }
            // The lowest shown bit picks the word: 0x01 and 0x03 give NONE, 0x00 and 0x02 give
            // COVERT. The 16-character title has no room for a terminator, so it tests that reads
            // stop at 16 bytes.
            auto record = cameras({{"Front door", 0x01},
                                   {"Back yard", 0x00},
                                   {"Ga\nte\t1\x7F", 0x03},
                                   {"ABCDEFGHIJKLMNOP", 0x02},
                                   {"Caf\xC3\xA9", 0x01}});
            system_global_pointer = record.get();
            world::make_dirs("/backup/iso");
            const Written w = write("/backup/iso", "6381");
            EXPECT_EQ(w.result, 1);
            const std::string hidden = DVR_BOARD_NEWER ? "test pass = ********(13)\n" : "";
            EXPECT_EQ(w.out, c.printed + hidden);
            std::vector<std::string> expected = {
                "CAM = 01, Front door, NONE", "CAM = 02, Back yard, COVERT",
                // Control characters would break the lines; a title fills its 16 bytes.
                "CAM = 03, Gate1, NONE", "CAM = 04, ABCDEFGHIJKLMNOP, COVERT", "CAM = 05, Caf\xC3\xA9, NONE"};
            // Unset cameras 6 to 16 print a two-digit number, an empty title and COVERT, since
            // their shown byte is zero.
            for (int n = 6; n <= 16; ++n)
                expected.push_back("CAM = " + std::string(n < 10 ? "0" : "") + std::to_string(n) + ", , COVERT");
            expected.push_back(c.option_line);
            ASSERT_EQ(w.lines.size(), 18u);
            EXPECT_EQ(std::vector<std::string>(w.lines.begin() + 1, w.lines.end()), expected);
            const std::string text = world::read_file("/backup/iso/sysinfo.dat");
            // The file must end with a newline and use bare LF endings.
            EXPECT_EQ(text.back(), '\n');
            EXPECT_EQ(text.find('\r'), std::string::npos);
        });
    }
}

TEST_F(Sysinfo, ReplacedWholeOrNotAtAll)
{
    // An older file, and a link in the file's place: replaced, the link's target untouched.
    in_own_world([] {
        auto record = cameras({{"Front door", 1}});
        system_global_pointer = record.get();
        world::make_dirs("/backup/old");
        world::write_file("/backup/old/sysinfo.dat", "PASSWORD = old\n");
        world::make_dirs("/backup/link");
        world::write_file("/tmp/elsewhere", "not a backup file\n");
        ASSERT_EQ(::symlink("/tmp/elsewhere", "/backup/link/sysinfo.dat"), 0);
        for (const char* dir : {"/backup/old", "/backup/link"}) {
            const Written w = write(dir, "1234");
            EXPECT_EQ(w.result, 1) << dir;
            EXPECT_EQ(w.lines.size(), 18u) << dir;
            // A single entry means no temporary file was left beside the result.
            EXPECT_EQ(entries(dir), std::vector<std::string>({"sysinfo.dat"})) << dir;
            struct stat st {};
            // lstat, not stat, so a link still in place would show as a link rather than its
            // target.
            ASSERT_EQ(::lstat((std::string(dir) + "/sysinfo.dat").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << dir;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << dir;
        }
        EXPECT_EQ(world::read_file("/tmp/elsewhere"), "not a backup file\n");
    });
    // A disk without room: the older file stays as it was.
    in_own_world([] {
        auto record = cameras({});
        system_global_pointer = record.get();
        world::make_dirs("/backup/full");
        // A 12 KiB tmpfs with 8 KiB of filler and the old file leaves too little room for the new
        // file.
        ASSERT_EQ(::mount("tmpfs", "/backup/full", "tmpfs", 0, "size=12k"), 0);
        world::write_file("/backup/full/sysinfo.dat", "PASSWORD = old\n");
        world::write_file("/backup/full/filler", std::string(8192, 'x'));
        const Written w = write("/backup/full", "1234");
        EXPECT_EQ(w.result, 0);
        // Only the tail is compared, since newer boards print the masked hash line before the
        // error.
        EXPECT_EQ(w.out.substr(w.out.find("sysinfo.dat")), "sysinfo.dat file write error\n");
        EXPECT_EQ(w.lines, std::vector<std::string>({"PASSWORD = old"}));
        // Two entries are the old sysinfo.dat and the filler.
        EXPECT_EQ(entries("/backup/full").size(), 2u) << "a temporary file was left";
    });
}

// crypt(3) hashes passphrases up to its limit; past it, its answer is a failure text, not a
// hash. A file with that in its password line would lock the player out of the backup.
TEST_F(Sysinfo, APasswordThatCryptRefusesWritesNothing)
{
    in_own_world([] {
        auto record = cameras({});
        system_global_pointer = record.get();
        oem_opt_avi_no_backup = 0;
        world::make_dirs("/backup/usba");
        world::write_file("/backup/usba/sysinfo.dat", "PASSWORD = old\n");
        // The first 8 characters hash normally; the 600-character remainder is what crypt must
        // refuse.
        const std::string password = "12345678" + std::string(600, 'p');
        // Confirms crypt's refusal on this system, so the test fails here rather than later if
        // crypt ever accepts the long part.
        ASSERT_EQ(std::string(passwd_encrypt(password.c_str() + 8)).substr(0, 1), "*");
        const Written w = write("/backup/usba", password.c_str());
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.out, "sysinfo.dat password hash error\n");
        EXPECT_EQ(w.lines, std::vector<std::string>({"PASSWORD = old"}));
        // The old file is untouched and nothing else was created, so the refusal is found before
        // any file is opened.
        EXPECT_EQ(entries("/backup/usba"), std::vector<std::string>({"sysinfo.dat"}));
    });
}

TEST_F(Sysinfo, NowhereToWrite)
{
    in_own_world([] {
        auto record = cameras({});
        system_global_pointer = record.get();
        // 60 characters of directory: the path would pass 63.
        const std::string deep = "/backup/" + std::string(52, 'd');
        world::make_dirs(deep);
        for (const std::string& dir : {std::string("/backup/missing"), deep}) {
            const Written w = write(dir.c_str(), "1234");
            EXPECT_EQ(w.result, 0) << dir;
            EXPECT_EQ(w.out, "sysinfo.dat file open error\n") << dir;
        }
        EXPECT_TRUE(entries(deep.c_str()).empty());

        // With no configuration record the writer gives up silently and creates nothing.
        system_global_pointer = nullptr;
        world::make_dirs("/backup/usba");
        const Written w = write("/backup/usba", "1234");
        EXPECT_EQ(w.result, 0) << "no configuration record";
        EXPECT_EQ(w.out, "");
        EXPECT_TRUE(entries("/backup/usba").empty());
    });
}

#if DVR_BOARD_NEWER
TEST_F(Sysinfo, PasswordReadBack)
{
    in_own_world([] {
        auto record = cameras({});
        system_global_pointer = record.get();
        world::make_dirs("/backup/usba");
        ASSERT_EQ(write("/backup/usba", "abcdefghijkl").result, 1);
        // 37 characters: the 11-character prefix and two 13-character hashes from "abcdefghijkl".
        const std::string line = world::read_file("/backup/usba/sysinfo.dat").substr(0, 11 + 26);

        struct Case {
            const char* what;
            std::function<void()> setup;
            std::string out;       // "~": left as it was
            std::string printed;
        };
        // The cases run in order on one file: each setup starts from what the previous case left,
        // so reordering them changes what each one sees.
        const Case cases[] = {
            {"both hashes", [] {}, line.substr(11), "pass cryp data = ********(26)\n"},
            {"no password line",
             [] { world::write_file("/backup/usba/sysinfo.dat", "CAM = 01, Front, NONE\nQXJ_OPT_OEM = ON\n"); },
             "", "pass cryp data = ********(0)\n"},
            {"no file", [] { ::unlink("/backup/usba/sysinfo.dat"); }, "~", ""},
            {"a link in its place",
             [] {
                 // The target holds a password line, so following the link would put "secret" in
                 // out instead of leaving "~".
                 world::write_file("/tmp/elsewhere", "PASSWORD = secret\n");
                 ::symlink("/tmp/elsewhere", "/backup/usba/sysinfo.dat");
             },
             "~", ""},
            {"a fifo in its place: no wait for a writer",
             [] {
                 ::unlink("/backup/usba/sysinfo.dat");
                 ::mkfifo("/backup/usba/sysinfo.dat", 0644);
             },
             "~", ""},
        };
        for (const Case& c : cases) {
            c.setup();
            // Starting with "~" shows whether sysinfo_read_password wrote to the buffer at all.
            char out[64] = "~";
            test::CaptureOutput capture;
            // Opening a fifo for reading normally blocks until a writer appears, so the fifo case
            // would hang if the reader waited for one.
            sysinfo_read_password("/backup/usba", out);
            EXPECT_EQ(capture.out(), c.printed) << c.what;
            EXPECT_EQ(std::string(out), c.out) << c.what;
        }
    });
}
#endif

}  // namespace
}  // namespace dvr
