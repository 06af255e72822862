// The I2C register access on the emulated bus: the device and the bus semaphore made once, the
// record the driver receives, chips that do not answer, and the bus shared between processes.
#include "system/i2c.h"
#include "system/ipc.h"

#include "tests/support/output.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace dvr {
namespace {

constexpr const char* bus = "device = i2c\nchips = 0x20\nwide_chips = 0x50\nexpanders = 0x40\ntrace = i2c.trace\n";

std::string trace()
{
    return ::access("/dev/i2c.trace", F_OK) == 0 ? world::read_file("/dev/i2c.trace") : std::string();
}

class I2c : public testing::Test {
protected:
    void SetUp() override
    {
        iic_close();
        for (const char* path : {"/dev/i2c.registers", "/dev/i2c.trace", "/dev/i2c.inputs"})
            ::unlink(path);
        world::write_file("/dev/i2c", bus);
    }
    void TearDown() override { iic_close(); }
};

TEST_F(I2c, TheFirstAccessOpensTheDeviceAndMakesTheSemaphoreLaterOnesDoNeither)
{
    ASSERT_LT(::semget(IPC_KEY_I2C, 1, 0), 0) << "a fresh world has no bus semaphore";
    EXPECT_EQ(iic_write(0x20, 1, 0x55), 0);
    const int sem = ::semget(IPC_KEY_I2C, 1, 0);
    ASSERT_GE(sem, 0);
    EXPECT_EQ(::semctl(sem, 0, GETVAL), 1);

    // The device's node is not looked for again. A semaphore removed meanwhile is made
    // again: the access never runs without the bus lock.
    ASSERT_EQ(::unlink("/dev/i2c"), 0);
    ASSERT_EQ(::semctl(sem, 0, IPC_RMID), 0);
    EXPECT_EQ(iic_read(0x20, 1), 0x55);
    const int made_again = ::semget(IPC_KEY_I2C, 1, 0);
    ASSERT_GE(made_again, 0);
    EXPECT_EQ(::semctl(made_again, 0, GETVAL), 1);

    // Closed, the next access opens the device again: here it is gone.
    EXPECT_EQ(iic_close(), 0);
    test::CaptureOutput output;
    EXPECT_EQ(iic_read(0x20, 1), -1);
    EXPECT_EQ(output.err(), "open erro, iic_open( ) : No such file or directory\n");
    EXPECT_EQ(output.out(), "iic_read error chip_id=20\n");

    world::write_file("/dev/i2c", bus);
    EXPECT_EQ(iic_write(0x20, 2, 0x66), 0);
    EXPECT_EQ(iic_read(0x20, 2), 0x66);
}

TEST_F(I2c, TheRecordAsTheDriverSeesIt)
{
    // Five little-endian words on every target: chip, register, its width, value, its width.
    EXPECT_EQ(iic_write(0x20, 0x07, 0xA5), 0);
    EXPECT_EQ(iic_read(0x20, 0x07), 0xA5);
    EXPECT_EQ(iic_write_zq948(0x50, 0x01020304, 0x7FFFFFFF), 0);
    EXPECT_EQ(iic_read_zq948(0x50, 0x01020304), 0x7FFFFFFF);
    EXPECT_EQ(iic_write_zq948(0x50, 8, -1), 0);
    EXPECT_EQ(iic_read_zq948(0x50, 8), -1);   // all ones: as a failure would read
    EXPECT_EQ(iic_write_pca8574(0x40, 0x0F), 0);
    EXPECT_EQ(iic_read_pca8574(0x40), 0x0F);
    EXPECT_EQ(trace(), "1 20000000 07000000 01000000 a5000000 01000000 -> ok\n"
                       "3 20000000 07000000 01000000 00000000 01000000 -> 0xa5\n"
                       "11 50000000 04030201 04000000 ffffff7f 04000000 -> ok\n"
                       "9 50000000 04030201 04000000 00000000 04000000 -> 0x7fffffff\n"
                       "11 50000000 08000000 04000000 ffffffff 04000000 -> ok\n"
                       "9 50000000 08000000 04000000 00000000 04000000 -> 0xffffffff\n"
                       "15 40000000 00000000 01000000 0f000000 01000000 -> ok\n"
                       "13 40000000 00000000 01000000 00000000 01000000 -> 0x0f\n");
}

TEST_F(I2c, AChipThatDoesNotAnswerGivesMinusOneAndItsLine)
{
    struct Case {
        const char* what;
        int (*access)();
        const char* line;
    };
    const Case cases[] = {
        {"iic_write", [] { return iic_write(0xDE, 5, 1); }, "iic_write: set slave addr error de, 5\n"},
        {"iic_read", [] { return iic_read(0xDE, 5); }, "iic_read error chip_id=de\n"},
        {"iic_write_zq948", [] { return iic_write_zq948(0xDE, 0x100, 1); },
         "iic_write_zq948: set slave addr error de, 100\n"},
        {"iic_read_zq948", [] { return iic_read_zq948(0xDE, 0x100); }, "iic_read_zq948 error chip_id=de\n"},
        {"iic_write_pca8574", [] { return iic_write_pca8574(0xDE, 1); },
         "iic_write_pca8574: set slave addr error de\n"},
        {"iic_read_pca8574", [] { return iic_read_pca8574(0xDE); }, "iic_read_pca8574 error chip_id=de\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::CaptureOutput output;
        EXPECT_EQ(c.access(), -1);
        EXPECT_EQ(output.out(), c.line);
        EXPECT_EQ(output.err(), "");
    }
    // Each failure gave the bus back.
    EXPECT_EQ(::semctl(::semget(IPC_KEY_I2C, 1, 0), 0, GETVAL), 1);
}

TEST_F(I2c, AnAccessWaitsWhileAnotherProcessHoldsTheBus)
{
    ASSERT_EQ(iic_write(0x20, 2, 0x00), 0);
    const int sem = ::semget(IPC_KEY_I2C, 1, 0);
    ASSERT_GE(sem, 0);
    sembuf take {0, -1, SEM_UNDO};
    ASSERT_EQ(::semop(sem, &take, 1), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(iic_write(0x20, 2, 0x11) == 0 ? 0 : 1);
    // The child is at the semaphore once the kernel counts a waiter.
    EXPECT_TRUE(world::wait_until([sem] { return ::semctl(sem, 0, GETNCNT) == 1; }));
    EXPECT_EQ(trace().find("1 20000000 02000000 01000000 11000000"), std::string::npos);

    // The forced release lets it through.
    EXPECT_EQ(iic_unlock(), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(iic_read(0x20, 2), 0x11);
    EXPECT_EQ(::semctl(sem, 0, GETVAL), 1);
}

}  // namespace
}  // namespace dvr
