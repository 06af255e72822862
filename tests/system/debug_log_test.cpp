// The debug lines: on the output always, in /hdda/debug.log while /hdda is mounted, and the
// file moved aside once it is larger than 100 MiB. Tests that mount /hdda do it in a world
// of their own.
#include "system/debug_log.h"
#include "system/debug_log.hpp"

#include "platform/clock.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>

namespace dvr {
namespace {

constexpr const char* log_path = "/hdda/debug.log";
constexpr const char* old_log_path = "/hdda/debug.log.old";
constexpr off_t limit = 104857600;

int in_world(const std::function<void()>& checks)
{
    return world::run({}, [&] {
        checks();
        return testing::Test::HasFailure() ? 1 : 0;
    });
}

bool exists(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

off_t size_of(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_size : -1;
}

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const char* path, off_t size)
{
    world::write_file(path, "");
    ASSERT_EQ(::truncate(path, size), 0);
}

std::string tail_of(const char* path, std::size_t length)
{
    int fd = ::open(path, O_RDONLY);
    std::string text(length, '\0');
    ssize_t n = ::pread(fd, text.data(), length, size_of(path) - static_cast<off_t>(length));
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// What debug_log_write printed, and the check that it is one debug line of `message`.
std::string write_line(const char* message)
{
    test::CaptureOutput output;
    debug_log_write("%s %d\n", message, 7);
    return output.out();
}

::testing::AssertionResult is_line(const std::string& text, const std::string& message)
{
    static const std::regex prefix(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] : )");
    std::smatch m;
    if (std::regex_search(text, m, prefix, std::regex_constants::match_continuous) &&
        m.suffix().str() == message)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "'" << text << "' is not a debug line of '" << message << "'";
}

TEST(DebugLog, TheTimeStampIsLocalDateAndTimeWithMilliseconds)
{
    const char* saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    struct Case {
        const char* zone;
        std::time_t seconds;
        long microseconds;
        const char* prefix;
    };
    const Case cases[] = {
        {"UTC0", 1488531907, 42999, "[2017/03/03 09:05:07.042] : "},   // 3 March 2017
        {"UTC0", 1488531907, 0, "[2017/03/03 09:05:07.000] : "},
        {"UTC0", 1488531907, 999999, "[2017/03/03 09:05:07.999] : "},
        {"CET-1", 1488531907, 500000, "[2017/03/03 10:05:07.500] : "},
        {"UTC0", 946684799, 1000, "[1999/12/31 23:59:59.001] : "},
        {"UTC0", 2147483647, 0, "[2038/01/19 03:14:07.000] : "},   // a 32-bit board's last second
    };
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        timeval time {};
        time.tv_sec = c.seconds;
        time.tv_usec = c.microseconds;
        EXPECT_EQ(debug_log::prefix(time), c.prefix) << c.zone << " " << c.seconds;
    }
    if (saved)
        ::setenv("TZ", old.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// The time of the board, not the machine's: both copies of a line written on a board whose
// clock says 3 March 2017, 09:05:07.042 UTC.
TEST(DebugLog, TheLineCarriesTheBoardsTime)
{
    EXPECT_EQ(0, in_world([] {
        world::mount_tmpfs("/hdda");
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        ASSERT_EQ(0, platform::set_current_time({1488531907, 42000}));
        const std::string line = write_line("board");
        static const std::regex stamp(R"(\[2017/03/03 09:05:0[78]\.\d{3}\] : board 7\n)");
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
        const std::string file = world::read_file(log_path);
        EXPECT_TRUE(std::regex_match(file, stamp)) << file;
    }));
}

TEST(DebugLog, WithoutTheDiskTheLineGoesToTheOutputOnly)
{
    EXPECT_EQ(debug_log_check(), 0);
    EXPECT_TRUE(is_line(write_line("no disk"), "no disk 7\n"));
    EXPECT_FALSE(exists(log_path));
}

TEST(DebugLog, OnAMountedDiskTheFirstLineCreatesTheFileAndLaterOnesAreAppended)
{
    EXPECT_EQ(0, in_world([] {
        world::mount_tmpfs("/hdda");
        EXPECT_EQ(debug_log_check(), 1);
        EXPECT_FALSE(exists(log_path));   // the check creates nothing

        EXPECT_TRUE(is_line(write_line("first"), "first 7\n"));
        std::string file = world::read_file(log_path);
        EXPECT_TRUE(is_line(file, "first 7\n"));

        EXPECT_TRUE(is_line(write_line("second"), "second 7\n"));
        std::string both = world::read_file(log_path);
        ASSERT_EQ(both.compare(0, file.size(), file), 0);
        EXPECT_TRUE(is_line(both.substr(file.size()), "second 7\n"));
        EXPECT_FALSE(exists(old_log_path));
    }));
}

TEST(DebugLog, AFileLargerThan100MiBMovesToTheOldOneAndExactly100MiBStays)
{
    EXPECT_EQ(0, in_world([] {
        world::mount_tmpfs("/hdda");

        sparse_file(log_path, limit);
        EXPECT_TRUE(is_line(write_line("at the limit"), "at the limit 7\n"));
        EXPECT_FALSE(exists(old_log_path));
        off_t grown = size_of(log_path);
        ASSERT_GT(grown, limit);
        EXPECT_TRUE(is_line(tail_of(log_path, static_cast<std::size_t>(grown - limit)), "at the limit 7\n"));
        ASSERT_EQ(::unlink(log_path), 0);

        world::write_file(old_log_path, "the previous old log\n");
        sparse_file(log_path, limit + 1);
        EXPECT_EQ(debug_log_check(), 1);
        EXPECT_EQ(size_of(old_log_path), limit + 1);   // the previous old one is replaced
        EXPECT_FALSE(exists(log_path));

        sparse_file(log_path, limit + 1);
        ASSERT_EQ(::unlink(old_log_path), 0);
        EXPECT_TRUE(is_line(write_line("past the limit"), "past the limit 7\n"));
        EXPECT_EQ(size_of(old_log_path), limit + 1);
        EXPECT_TRUE(is_line(world::read_file(log_path), "past the limit 7\n"));
    }));
}

// The disk may come from another recorder: what its debug.log names is not written, moved
// or waited for.
TEST(DebugLog, ALinkOrFifoInPlaceOfTheFileIsNotWritten)
{
    EXPECT_EQ(0, in_world([] {
        world::mount_tmpfs("/hdda");
        world::write_file("/tmp/outside", "kept\n");
        ASSERT_EQ(::symlink("/tmp/outside", log_path), 0);
        EXPECT_TRUE(is_line(write_line("linked"), "linked 7\n"));
        EXPECT_EQ(world::read_file("/tmp/outside"), "kept\n");

        // Nor is a large file behind a link moved aside.
        sparse_file("/tmp/outside", limit + 1);
        EXPECT_EQ(debug_log_check(), 1);
        EXPECT_FALSE(exists(old_log_path));
        EXPECT_EQ(size_of("/tmp/outside"), limit + 1);

        ASSERT_EQ(::unlink(log_path), 0);
        ASSERT_EQ(::symlink("/tmp/missing", log_path), 0);
        EXPECT_TRUE(is_line(write_line("dangling"), "dangling 7\n"));
        EXPECT_FALSE(exists("/tmp/missing"));

        ASSERT_EQ(::unlink(log_path), 0);
        ASSERT_EQ(::mkfifo(log_path, 0644), 0);
        EXPECT_TRUE(is_line(write_line("fifo"), "fifo 7\n"));   // returns: no reader awaited
    }));
}

// Nor a file of another file system bound over the name: only the disk's own is written.
TEST(DebugLog, AFileBoundOverTheLogFromElsewhereIsNotWritten)
{
    EXPECT_EQ(0, in_world([] {
        world::mount_tmpfs("/hdda");
        world::write_file("/tmp/outside", "kept\n");
        world::write_file(log_path, "");
        ASSERT_EQ(::mount("/tmp/outside", log_path, nullptr, MS_BIND, nullptr), 0);
        EXPECT_TRUE(is_line(write_line("bound"), "bound 7\n"));
        EXPECT_EQ(world::read_file("/tmp/outside"), "kept\n");
    }));
}

}  // namespace
}  // namespace dvr
