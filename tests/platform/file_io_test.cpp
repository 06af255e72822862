// The owning handles and the read-everything and write-everything loop: what a handle holds
// lives exactly as long as its last owner, and a transfer moves everything through short
// answers and signals, or says how far it got and why it stopped.
#include "platform/device.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"

#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace dvr {
namespace {

bool fd_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Whether the process has the address mapped. (msync does not tell under qemu-user, which
// keeps the guest's whole address space reserved; the maps it shows are the guest's.)
bool mapped(handle::Mapping::Value m)
{
    const auto address = reinterpret_cast<std::uintptr_t>(m.address);
    std::istringstream maps(world::read_file("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && start <= address && address < end)
            return true;
    }
    return false;
}

// For each kind: `make` gives a new resource, `alive` tells whether it still exists.
template <typename Handle, typename Make, typename Alive>
void owns(const char* kind, Make make, Alive alive)
{
    SCOPED_TRACE(kind);
    using Value = typename Handle::Value;

    Handle held(make());
    ASSERT_TRUE(held);
    Value value = held.get();
    EXPECT_TRUE(alive(value));
    errno = EILSEQ;
    held.reset();
    EXPECT_EQ(errno, EILSEQ) << "errno is kept";
    EXPECT_FALSE(held);
    EXPECT_FALSE(alive(value)) << "reset gives it back";

    {
        Handle first(make());
        value = first.get();
        Handle second(std::move(first));
        EXPECT_FALSE(first);
        Handle third;
        third = std::move(second);
        EXPECT_TRUE(alive(value)) << "a move hands it on";
    }
    EXPECT_FALSE(alive(value)) << "the last owner gives it back";

    {
        Handle released(make());
        value = released.release();
        EXPECT_FALSE(released);
    }
    EXPECT_TRUE(alive(value)) << "released, it is the caller's";
    Handle(value).reset();
    EXPECT_FALSE(alive(value));

    Handle empty;
    EXPECT_FALSE(empty);
}

TEST(Handles, EachKindGivesBackWhatItHoldsExactlyOnce)
{
    owns<UniqueFd>("descriptor", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, fd_open);
    owns<platform::UniqueDevice>(
        "device descriptor", [] { return platform::dev_open("/dev/null", O_RDONLY); }, fd_open);

    // A stream or a directory stream is gone with its descriptor; the pointer itself cannot
    // be looked at once it is closed.
    std::map<const void*, int> descriptor_of;
    owns<UniqueFile>(
        "stream",
        [&] {
            std::FILE* file = std::fopen("/dev/null", "re");
            descriptor_of[file] = ::fileno(file);
            return file;
        },
        [&](std::FILE* file) { return fd_open(descriptor_of.at(file)); });
    owns<UniqueDir>(
        "directory stream",
        [&] {
            DIR* dir = ::opendir("/");
            descriptor_of[dir] = ::dirfd(dir);
            return dir;
        },
        [&](DIR* dir) { return fd_open(descriptor_of.at(dir)); });

    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    owns<UniqueMapping>(
        "mapping",
        [&] {
            return handle::Mapping::Value {
                ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), page};
        },
        mapped);

    // The world has an IPC namespace of its own.
    const UniqueIpcObject segment({IpcKind::segment, ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)});
    ASSERT_TRUE(segment);
    owns<UniqueAttachment>(
        "attached segment", [&] { return ::shmat(segment.get().id, nullptr, 0); },
        [&](void*) {
            shmid_ds st {};
            return ::shmctl(segment.get().id, IPC_STAT, &st) == 0 && st.shm_nattch > 0;
        });

    owns<UniqueIpcObject>(
        "semaphore",
        [] { return handle::IpcObject::Value {IpcKind::semaphore, ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600)}; },
        [](handle::IpcObject::Value o) { return ::semctl(o.id, 0, GETVAL) != -1; });
    owns<UniqueIpcObject>(
        "queue", [] { return handle::IpcObject::Value {IpcKind::queue, ::msgget(IPC_PRIVATE, IPC_CREAT | 0600)}; },
        [](handle::IpcObject::Value o) {
            msqid_ds st {};
            return ::msgctl(o.id, IPC_STAT, &st) == 0;
        });
    owns<UniqueIpcObject>(
        "segment",
        [] { return handle::IpcObject::Value {IpcKind::segment, ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)}; },
        [](handle::IpcObject::Value o) {
            shmid_ds st {};
            return ::shmctl(o.id, IPC_STAT, &st) == 0;
        });
}

TEST(Handles, AFailedCloseKeepsTheCallersErrno)
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd held(fd);
    ::close(fd);   // behind the handle's back: its own close fails with EBADF
    errno = ENOSPC;
    held.reset();
    EXPECT_EQ(errno, ENOSPC);
}

// A pipe: what one end takes, the other gives, in pieces as small as the writer makes them.
struct Pipe {
    UniqueFd read_end, write_end;
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read_end.reset(ends[0]);
            write_end.reset(ends[1]);
        }
    }
};

std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(Transfers, ShortAnswersAndInterruptionsAreCarriedOn)
{
    // A signal without SA_RESTART interrupts the waiting read: the loop reads on.
    struct sigaction action {}, saved {};
    action.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
    itimerval every {{0, 20000}, {0, 20000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

    Pipe pipe;
    const std::string sent = pattern(200000);
    std::thread writer([&] {
        // The signals are the reader's.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        for (std::size_t at = 0; at < sent.size(); at += 7001) {
            if (at == 7001 * 3)
                ::usleep(100000);   // the reader waits through several signals here
            platform::write_all(pipe.write_end.get(), std::string_view(sent).substr(at, 7001));
        }
        pipe.write_end.reset();
    });
    std::string got(sent.size() + 10, '\0');
    const platform::Transfer read = platform::read_all(pipe.read_end.get(), got.data(), got.size());
    writer.join();
    itimerval off {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &saved, nullptr);

    EXPECT_EQ(read.done, sent.size());
    EXPECT_EQ(read.error, 0) << "the end of the pipe is no error";
    EXPECT_FALSE(read.whole) << "10 bytes more were asked for";
    EXPECT_EQ(read.count(), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(got.substr(0, sent.size()), sent);
}

// Calls that move one byte at a time, as a slow device might.
ssize_t read_one(int fd, void* buf, std::size_t count)
{
    return ::read(fd, buf, count ? 1 : 0);
}
ssize_t write_one(int fd, const void* buf, std::size_t count)
{
    return ::write(fd, buf, count ? 1 : 0);
}
ssize_t write_nothing(int, const void*, std::size_t)
{
    return 0;
}

TEST(Transfers, TheGivenCallIsUsedAndAStopSaysWhy)
{
    world::write_file("/tmp/file", "0123456789");
    UniqueFd file(::open("/tmp/file", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file);

    char buf[16] = {};
    platform::Transfer t = platform::read_all(file.get(), buf, 4, read_one);
    EXPECT_TRUE(t.whole);
    EXPECT_EQ(std::string(buf, 4), "0123");

    t = platform::write_all(file.get(), "abc", 3, write_one);
    EXPECT_TRUE(t.whole);
    EXPECT_EQ(world::read_file("/tmp/file"), "0123abc789");

    // At an offset, the position stays where the calls above left it.
    t = platform::read_all_at(file.get(), buf, sizeof buf, 8);
    EXPECT_EQ(t.done, 2u);
    EXPECT_EQ(t.error, 0);
    EXPECT_EQ(std::string(buf, 2), "89");
    t = platform::write_all_at(file.get(), "XY", 2, 0);
    EXPECT_TRUE(t.whole);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 7);
    EXPECT_EQ(world::read_file("/tmp/file"), "XY23abc789");

    struct Case {
        const char* what;
        platform::Transfer transfer;
        int error;
    };
    UniqueFd read_only(::open("/tmp/file", O_RDONLY | O_CLOEXEC));
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    const Case cases[] = {
        {"a write to a descriptor opened for reading", platform::write_all(read_only.get(), "x", 1), EBADF},
        {"a write to a full device", platform::write_all(full.get(), "x", 1), ENOSPC},
        {"a call that takes nothing", platform::write_all(file.get(), "x", 1, write_nothing), EIO},
        {"a read from a closed descriptor", platform::read_all(-1, buf, 1), EBADF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.transfer.error, c.error) << c.what;
        EXPECT_FALSE(c.transfer.whole) << c.what;
        EXPECT_EQ(c.transfer.count(), -1) << c.what;
    }
}

}  // namespace
}  // namespace dvr
