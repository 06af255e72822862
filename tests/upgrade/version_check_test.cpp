// Whether an image is rewritten: the package's up_table against the installed one (older
// boards: the application's two version files).
#include "upgrade/upgrade.h"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>

namespace dvr {
namespace {

constexpr const char* package_dir = "/tmp/package";
constexpr const char* installed_table = "/root/application/up_table";

int index_of(const std::string& image)
{
    for (int i = 0; i < UP_IMAGE_COUNT; ++i)
        if (image == up_image_names[i])
            return i;
    ADD_FAILURE() << "no image " << image;
    return -1;
}

void put(const std::string& path, const std::optional<std::string>& text)
{
    world::make_dirs(package_dir);
    ::unlink(path.c_str());
    if (text)
        world::write_file(path, *text);
}

struct Answer {
    int rewrite;
    std::string out;
};

// Asks in the package directory, as fwkeeper runs.
Answer check(const std::string& image)
{
    EXPECT_EQ(::chdir(package_dir), 0);
    test::CaptureOutput output;
    int answer = up_check_version(index_of(image));
    std::string out = output.out();
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(::chdir("/"), 0);
    return {answer, out};
}

// A table whose text "KERNEL = 1.0\n" ends `end` bytes into the file.
std::string kernel_line_ending_at(std::size_t end)
{
    const std::string line = "KERNEL = 1.0";
    return "#" + std::string(end - line.size() - 1, '-') + line + "\nUBOOT = 7\n";
}

TEST(VersionCheck, ComparesThePackagesAndTheInstalledTable)
{
    struct Case {
        const char* what;
        std::optional<std::string> package;    // up_table in the package; none: missing
        std::optional<std::string> installed;  // /root/application/up_table
        const char* image;
        int rewrite;
        const char* out;
    };
    const std::string long_value = "2017.06-r2-build"; // 16 characters
    const Case cases[] = {
        {"equal versions", "UBOOT = 1\nKERNEL = 3.18.20-r7\n", "KERNEL = 3.18.20-r7\nUBOOT = 0\n",
         "KERNEL", 0, ""},
        {"different versions", "KERNEL = 3.18.20-r7\n", "KERNEL = 3.18.20-r5\n", "KERNEL", 1, ""},
        {"key in neither table", "UBOOT = 1\n", "UBOOT = 1\n", "RAMDISK", 0, ""},
        {"key only in the package", "RAMDISK = 1.4\n", "UBOOT = 1\n", "RAMDISK", 1, ""},
        {"key only installed", "UBOOT = 1\n", "RAMDISK = 1.4\n", "RAMDISK", 1, ""},
        {"a bare = and a blank", "UBOOT=2017\n", "UBOOT 2017\n", "UBOOT", 0, ""},
        {"blanks, tabs and CR around =", "UBOOT = 2017\n", "UBOOT\t=\t2017\r\n", "UBOOT", 0, ""},
        {"a value ends the file", "UBOOT = 2017", "UBOOT = 2017\n", "UBOOT", 0, ""},
        {"key without a value", "UBOOT =\n", "UBOOT = \n", "UBOOT", 0, ""},
        // The first occurrence decides, even inside a longer word: the value is the word
        // after the one that holds it.
        {"key inside a longer key", "OLDKERNEL_A = 9\nKERNEL = 1.0\n", "KERNEL = 1.0\n",
         "KERNEL", 1, ""},
        {"key inside a value", "UBOOT = KERNEL-2 1.0\nKERNEL = 1.0\n", "KERNEL = 1.0\n",
         "KERNEL", 0, ""},
        // 1,024 bytes of a table are read.
        {"value ends at byte 1024", kernel_line_ending_at(1024), "KERNEL = 1.0\n", "KERNEL", 0, ""},
        {"value cut at byte 1024", kernel_line_ending_at(1025), "KERNEL = 1.0\n", "KERNEL", 1, ""},
        {"key behind byte 1024", std::string(1100, '#') + "\nKERNEL = 1.0\n", "KERNEL =\n",
         "KERNEL", 0, ""},
        {"15 characters fit", "KERNEL = " + long_value.substr(1) + "\n",
         "KERNEL = " + long_value.substr(1) + "\n", "KERNEL", 0, ""},
        {"16 characters are taken as different", "KERNEL = " + long_value + "\n",
         "KERNEL = " + long_value + "\n", "KERNEL", 1, ""},
        // Cut to 15 characters they would look equal.
        {"16 characters in the package", "KERNEL = " + long_value + "\n",
         "KERNEL = " + long_value.substr(0, 15) + "\n", "KERNEL", 1, ""},
        {"16 characters installed", "KERNEL = " + long_value.substr(0, 15) + "\n",
         "KERNEL = " + long_value + "\n", "KERNEL", 1, ""},
        {"no table in the package", std::nullopt, "KERNEL = 1.0\n", "KERNEL", 0,
         "not find up_table\n"},
        {"no installed table", "KERNEL = 1.0\n", std::nullopt, "KERNEL", 1,
         "not find /root/application/up_table\n"},
        {"no tables at all", std::nullopt, std::nullopt, "UBOOT", 0, "not find up_table\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(std::string(package_dir) + "/up_table", c.package);
        put(installed_table, c.installed);
        Answer a = check(c.image);
        EXPECT_EQ(a.rewrite, c.rewrite);
        EXPECT_EQ(a.out, c.out);
    }
}

// A table on a write-protected stick (or a read-only file system) is read all the same: the
// decisions are those of the same tables on writable ones.
TEST(VersionCheck, ReadOnlyTablesGiveTheirDecisions)
{
    struct Case {
        const char* image;
        int rewrite;
    };
    const Case cases[] = {{"UBOOT", 0}, {"KERNEL", 1}, {"RAMDISK", 1}};
    for (const char* read_only : {package_dir, "/root/application"}) {
        SCOPED_TRACE(read_only);
        put(std::string(package_dir) + "/up_table", "UBOOT = 7\nKERNEL = 3.18.20-r7\nRAMDISK = 1.4\n");
        put(installed_table, "UBOOT = 7\nKERNEL = 3.18.20-r5\n");
        // The same files, on a read-only mount over their directory.
        ASSERT_EQ(::mount(read_only, read_only, nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, read_only, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        ASSERT_EQ(::access((std::string(read_only) + "/up_table").c_str(), W_OK), -1);
        EXPECT_EQ(errno, EROFS);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.image);
            Answer a = check(c.image);
            EXPECT_EQ(a.rewrite, c.rewrite);
            EXPECT_EQ(a.out, "");
        }
        ASSERT_EQ(::umount(read_only), 0);
    }
}

TEST(VersionCheck, ImagesWithoutAVersionAreAlwaysRewritten)
{
    // Equal tables that name every image, and no version files: still rewritten.
    std::string table;
    for (int i = 0; i < UP_IMAGE_COUNT; ++i)
        table += std::string(up_image_names[i]) + " = 1\n";
    put(std::string(package_dir) + "/up_table", table);
    put(installed_table, table);
#if DVR_BOARD_NEWER
    const char* always[] = {"APPS", "LOGO"};
#else
    const char* always[] = {"BASE", "OEM", "LOGO"};
#endif
    for (const char* image : always) {
        SCOPED_TRACE(image);
        Answer a = check(image);
        EXPECT_EQ(a.rewrite, 1);
        EXPECT_EQ(a.out, "");
    }
}

#if DVR_BOARD_OLDER
TEST(VersionCheck, OlderApplicationImageGoesByTheWholeVersionFiles)
{
    struct Case {
        const char* what;
        std::optional<std::string> package;    // "version" in the package
        std::optional<std::string> installed;  // /root/application/version
        int rewrite;
        const char* out;
    };
    const std::string head(1024, 'v');
    const Case cases[] = {
        {"equal", "V2.7.0 build 20161118\n", "V2.7.0 build 20161118\n", 0, ""},
        {"another build", "V2.7.0 build 20161118\n", "V2.7.0 build 20160512\n", 1, ""},
        {"a longer text", "V2.7.0\n", "V2.7.0\nbeta\n", 1, ""},
        {"equal first 1024 bytes", head + "new", head + "old", 0, ""},
        {"no version in the package", std::nullopt, "V2.7.0\n", 1, "not find version\n"},
        {"none installed", "V2.7.0\n", std::nullopt, 1, "not find version\n"},
    };
    // The tables have nothing to do with it.
    put(std::string(package_dir) + "/up_table", "APPS = 1\n");
    put(installed_table, "APPS = 2\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(std::string(package_dir) + "/version", c.package);
        put("/root/application/version", c.installed);
        Answer a = check("APPS");
        EXPECT_EQ(a.rewrite, c.rewrite);
        EXPECT_EQ(a.out, c.out);
    }
}
#endif

TEST(VersionCheck, TableValueIsCutToItsFieldAndLeftAloneWhenMissing)
{
    struct Case {
        const char* table;
        const char* key;
        const char* field;   // after the call; starts as "untouched"
        int result;
    };
    const Case cases[] = {
        {"KERNEL = 3.18\n", "KERNEL", "3.18", 4},
        {"KERNEL = 0123456789abcdefXYZ\n", "KERNEL", "0123456789abcde", 19},
        {"UBOOT = 1\n", "KERNEL", "untouched", -1},
        {"KERNEL", "KERNEL", "untouched", -1},
        {"KERNEL \t=\r\n", "KERNEL", "untouched", -1},
        {"= = KERNEL", "KERNEL", "untouched", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        char field[UP_VERSION_FIELD] = "untouched";
        EXPECT_EQ(up_get_table_value(c.table, c.key, field), c.result);
        EXPECT_STREQ(field, c.field);
    }
}

}  // namespace
}  // namespace dvr
