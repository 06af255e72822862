// The argv form of the command seam: what the program receives is what the caller passed,
// and no shell takes part.
#include "platform/process.hpp"

#include "tests/support/emulator.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace dvr {
namespace {

TEST(RunCommand, ArgumentsReachTheProgramAsTheyAreAndItsStatusComesBack)
{
    world::clear_recorded_commands();
    const char* touch[] = {"touch", "/tmp/a b; touch c", nullptr};
    EXPECT_EQ(platform::run_command(touch), 0);
    EXPECT_EQ(::access("/tmp/a b; touch c", F_OK), 0);
    EXPECT_NE(::access("/c", F_OK), 0);   // what a shell would have made of it, in /

    const char* failing[] = {"/bin/sh", "-c", "exit 3", nullptr};
    int status = platform::run_command(failing);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Only the shell that was asked for by name ran.
    EXPECT_EQ(world::recorded_commands(), std::vector<std::string> {"exit 3"});

    const char* missing[] = {"/nonexistent/tool", nullptr};
    errno = 0;
    if (test::spawn_reports_exec_failure) {
        EXPECT_EQ(platform::run_command(missing), -1);
        EXPECT_EQ(errno, ENOENT);
    } else {
        status = platform::run_command(missing);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
    }
    const char* empty[] = {nullptr};
    EXPECT_EQ(platform::run_command(empty), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(RunCommand, OutputIsReadAndClosingGivesTheStatus)
{
    const char* argv[] = {"/bin/sh", "-c", "echo \"$1\"; exit 2", "sh", "$(id) `id`", nullptr};
    platform::CommandOutput command(argv);
    ASSERT_NE(command.stream(), nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, command.stream()), nullptr);
    EXPECT_STREQ(line, "$(id) `id`\n");
    int status = command.close();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(command.close(), -1);   // closed once
}

}  // namespace
}  // namespace dvr
