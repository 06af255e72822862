// Semaphores, message queues and shared memory between real processes. The library's calls
// run in forked children (the queue table is per process); what they did is looked at with
// the bare system calls, as another program of the recorder would see it.
#include "system/ipc.h"
#include "system/ipc.hpp"

#include "storage/backup/index_files.h"
#include "storage/index/search_db.h"
#include "storage/log/log_db.h"
#include "system/timekeeping.h"
#include "tests/support/lock_holder.hpp"
#include "tests/support/output.hpp"
#include "tests/system/time_world.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// ---- a process held before it writes a semaphore ------------------------------------------
// This binary is linked with the library's semop and semctl wrapped (tests/CMakeLists.txt): a
// process that arms the hold stops before its first write to the set of a key (an operation,
// or a value set), as a slow or stopped process would, until the test lets it go. Otherwise
// they are the system's calls.
namespace dvr::held_write {

struct Hold {
    key_t key = -1;   // -1: not armed
    int told = -1;    // a byte goes there once the process is held
    int go = -1;      // a byte from there lets it go on
};
Hold hold;

void arm(key_t key, int told, int go)
{
    hold = {key, told, go};
}

}  // namespace dvr::held_write

extern "C" int __real_semop(int sem_id, sembuf* ops, size_t count);
extern "C" int __real_semctl(int sem_id, int num, int command, ...);

namespace {

union semctl_argument {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

void stop_before_writing(int sem_id)
{
    dvr::held_write::Hold& h = dvr::held_write::hold;
    if (h.key == -1 || sem_id != ::semget(h.key, 0, 0))
        return;
    const int errno_kept = errno;
    const int told = h.told;
    const int go = h.go;
    h = {};
    char byte = 'h';
    (void)!::write(told, &byte, 1);
    (void)!::read(go, &byte, 1);
    errno = errno_kept;
}

}  // namespace

extern "C" int __wrap_semop(int sem_id, sembuf* ops, size_t count)
{
    stop_before_writing(sem_id);
    return __real_semop(sem_id, ops, count);
}

extern "C" int __wrap_semctl(int sem_id, int num, int command, ...)
{
    // Only the commands that take the fourth argument read it.
    switch (command) {
    case SETVAL:
    case SETALL:
        stop_before_writing(sem_id);
        [[fallthrough]];
    case GETALL:
    case IPC_STAT:
    case IPC_SET:
    case IPC_INFO:
    case SEM_INFO:
    case SEM_STAT:
    case SEM_STAT_ANY: {
        va_list rest;
        va_start(rest, command);
        const semctl_argument argument = va_arg(rest, semctl_argument);
        va_end(rest);
        return __real_semctl(sem_id, num, command, argument);
    }
    default:
        return __real_semctl(sem_id, num, command);
    }
}

namespace dvr {
namespace {

// ---- processes ------------------------------------------------------------------------

struct Child {
    int result;   // what the body returned
    int status;   // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `body` in a forked child and brings back its result and output.
Child in_child(const std::function<int()>& body)
{
    void* shared = ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        throw std::runtime_error("mmap");
    int* result = static_cast<int*>(shared);
    *result = INT_MIN;
    test::ChildResult r = test::run_in_child([&] { *result = body(); });
    Child child{*result, r.status, r.out, r.err};
    ::munmap(shared, sizeof(int));
    return child;
}

// A child that runs on until it is killed or its body returns.
pid_t start_child(const std::function<int()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

int finish(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child that the test leads step by step: the child tells (a byte to the test) and waits
// for the test's go. Killed if it is still running when the test lets go of it.
class Stepped {
public:
    explicit Stepped(const std::function<int(Stepped&)>& body)
    {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0)
            throw std::runtime_error("pipe");
        pid_ = start_child([&] {
            ::close(up_[0]);
            ::close(down_[1]);
            return body(*this);
        });
        ::close(up_[1]);
        ::close(down_[0]);
    }
    ~Stepped()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
        ::close(up_[0]);
        ::close(down_[1]);
    }
    Stepped(const Stepped&) = delete;
    Stepped& operator=(const Stepped&) = delete;

    // In the child: stopped before its first write to the set of `key`, it tells.
    void hold_before_writing(key_t key) { held_write::arm(key, up_[1], down_[0]); }
    void tell() { (void)!::write(up_[1], "t", 1); }
    void await()
    {
        char byte;
        (void)!::read(down_[0], &byte, 1);
    }

    // In the test: true once the child told (or was held); false when it ended first.
    bool told()
    {
        char byte;
        return ::read(up_[0], &byte, 1) == 1;
    }
    void go() { (void)!::write(down_[1], "g", 1); }
    void kill() { ::kill(pid_, SIGKILL); }
    int finish()
    {
        const int status = dvr::finish(pid_);
        pid_ = -1;
        return status;
    }

private:
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
    pid_t pid_ = -1;
};

void become_nobody()
{
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(100);
}

// A SysV limit of this world's IPC namespace, e.g. ("sem", 3, 0) sets SEMMNI to 0.
void set_ipc_limit(const char* name, int field, int value)
{
    std::string path = std::string("/proc/sys/kernel/") + name;
    std::istringstream in(world::read_file(path));
    std::vector<std::string> fields;
    for (std::string f; in >> f;)
        fields.push_back(f);
    fields.at(static_cast<std::size_t>(field)) = std::to_string(value);
    std::string line;
    for (const std::string& f : fields)
        line += (line.empty() ? "" : " ") + f;
    world::write_file(path, line + "\n");
}

// ---- semaphores, seen from outside ----------------------------------------------------

int sem_of(key_t key)
{
    return ::semget(key, 0, 0);
}

int value_of(key_t key)
{
    return ::semctl(sem_of(key), 0, GETVAL);
}

int mode_of(int sem_id)
{
    semid_ds ds{};
    union {
        int val;
        semid_ds* buf;
    } arg{};
    arg.buf = &ds;
    return ::semctl(sem_id, 0, IPC_STAT, arg) < 0 ? -1 : static_cast<int>(ds.sem_perm.mode & 0777);
}

constexpr key_t test_key = 0x7A01;
constexpr key_t free_key_base = 0x7B00;

class Semaphore : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    static void clean()
    {
        for (key_t key : {test_key, key_t{0x7A02}})
            ::semctl(sem_of(key), 0, IPC_RMID);
        for (key_t key = free_key_base; key <= free_key_base + 600; ++key)
            ::semctl(sem_of(key), 0, IPC_RMID);
    }
};

TEST_F(Semaphore, InitSemCreatesAFreeSemaphoreAndAttachesAnExistingOneUnchanged)
{
    Child made = in_child([] { return init_sem(test_key); });
    ASSERT_GE(made.result, 0) << made.err;
    EXPECT_EQ(made.result, sem_of(test_key));
    EXPECT_EQ(1, value_of(test_key));
    EXPECT_EQ(0600, mode_of(made.result));

    // Taken by another process: attaching gives the same set and leaves it taken.
    ASSERT_EQ(0, try_wait_sem(made.result));
    EXPECT_EQ(made.result, in_child([] { return init_sem(test_key); }).result);
    EXPECT_EQ(made.result, in_child([] { return get_sem(test_key); }).result);
    EXPECT_EQ(0, value_of(test_key));
    EXPECT_EQ(0, signal_sem_wait_signal(made.result));

    // get_sem makes a missing one.
    Child got = in_child([] { return get_sem(0x7A02); });
    EXPECT_EQ(got.result, sem_of(0x7A02));
    EXPECT_EQ(1, value_of(0x7A02));
}

TEST_F(Semaphore, ReleasingAFreeSemaphoreLeavesItAtOne)
{
    const int id = init_sem(test_key);
    ASSERT_GE(id, 0);
    EXPECT_EQ(0, signal_sem_wait_signal(id));
    EXPECT_EQ(0, signal_sem_wait_signal(id));
    EXPECT_EQ(1, value_of(test_key));
    EXPECT_EQ(0, in_child([id] { return try_wait_sem(id) == 0 && try_wait_sem(id) == -1 ? 0 : 1; }).result);
}

TEST_F(Semaphore, AHolderKilledWithSigkillGivesItBack)
{
    const int id = init_sem(test_key);
    ASSERT_GE(id, 0);
    int taken[2];
    ASSERT_EQ(0, ::pipe(taken));
    pid_t holder = start_child([&] {
        if (wait_sem(id) != 0)
            return 1;
        (void)!::write(taken[1], "x", 1);
        ::pause();
        return 0;
    });
    char byte;
    ASSERT_EQ(1, ::read(taken[0], &byte, 1));
    EXPECT_EQ(0, value_of(test_key));
    EXPECT_EQ(-1, in_child([id] { return try_wait_sem(id); }).result);

    ::kill(holder, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, finish(holder));
    EXPECT_EQ(1, value_of(test_key));
    EXPECT_EQ(0, in_child([id] { return try_wait_sem(id); }).result);
    ::close(taken[0]);
    ::close(taken[1]);
}

volatile sig_atomic_t signal_pipe = -1;

void note_signal(int)
{
    (void)!::write(signal_pipe, "s", 1);
}

TEST_F(Semaphore, WaitSemGoesOnWaitingWhenASignalInterruptsIt)
{
    const int id = init_sem(test_key);
    ASSERT_GE(id, 0);
    ASSERT_EQ(0, wait_sem(id));   // held here until the waiter has been interrupted
    int handled[2];
    ASSERT_EQ(0, ::pipe(handled));
    pid_t waiter = start_child([&] {
        signal_pipe = handled[1];
        struct sigaction action{};
        action.sa_handler = note_signal;   // no SA_RESTART: semop is never restarted anyway
        ::sigaction(SIGUSR1, &action, nullptr);
        return wait_sem(id) == 0 && value_of(test_key) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(world::wait_until([id] { return ::semctl(id, 0, GETNCNT) == 1; }));
    ::kill(waiter, SIGUSR1);
    char byte;
    ASSERT_EQ(1, ::read(handled[0], &byte, 1));
    EXPECT_EQ(0, signal_sem_wait_signal(id));
    EXPECT_EQ(0, finish(waiter)) << "the waiter did not take the semaphore after the signal";
    EXPECT_EQ(1, value_of(test_key));
    ::close(handled[0]);
    ::close(handled[1]);
}

TEST_F(Semaphore, FailuresGiveMinusOneAndTheirMessages)
{
    Child bad_release = in_child([] { return signal_sem_wait_signal(-1); });
    EXPECT_EQ(-1, bad_release.result);
    EXPECT_EQ("signal_sem_wait_signal(): semctl: Invalid argument\n", bad_release.err);

    Child bad_waits = in_child([] { return wait_sem(-1) + try_wait_sem(-1); });
    EXPECT_EQ(-2, bad_waits.result);
    EXPECT_EQ("", bad_waits.out + bad_waits.err);

    const int id = init_sem(test_key);
    ASSERT_GE(id, 0);
    EXPECT_EQ(0, sem_remove(id));
    EXPECT_EQ(-1, sem_of(test_key));
    EXPECT_EQ(-1, sem_remove(id));
}

TEST_F(Semaphore, FindFreeSemKeyTakesTheFirstFreeKeyOfSixHundred)
{
    ASSERT_GE(init_sem(free_key_base), 0);
    ASSERT_GE(init_sem(free_key_base + 1), 0);
    Child found = in_child([] { return find_free_sem_key(free_key_base); });
    EXPECT_EQ(sem_of(free_key_base + 2), found.result);
    EXPECT_EQ(1, value_of(free_key_base + 2));
    EXPECT_EQ("streamer live seme key = 7b02\n", found.out);

    for (key_t key = free_key_base + 3; key < free_key_base + 600; ++key)
        ASSERT_GE(init_sem(key), 0);
    Child none = in_child([] { return find_free_sem_key(free_key_base); });
    EXPECT_EQ(-1, none.result);
    EXPECT_EQ("", none.out);
    EXPECT_EQ("init_sem() failed: File exists\n", none.err);
    EXPECT_EQ(-1, sem_of(free_key_base + 600)) << "the key after the range was tried";
}

// ---- the lock pattern -----------------------------------------------------------------

constinit ipc::ResourceLock shared_lock{test_key};

TEST_F(Semaphore, ResourceLockMakesItsSemaphoreOnFirstLock)
{
    Child c = in_child([] {
        if (shared_lock.unlock() != 0 || shared_lock.id() != -1 || sem_of(test_key) != -1)
            return 1;   // an unlock before any lock makes nothing
        {
            std::lock_guard guard(shared_lock);
            if (shared_lock.id() != sem_of(test_key) || value_of(test_key) != 0)
                return 2;
        }
        return value_of(test_key) == 1 && shared_lock.try_lock() == 0 && value_of(test_key) == 0 ? 0 : 3;
    });
    EXPECT_EQ(0, c.result) << c.err;
    EXPECT_EQ(1, value_of(test_key)) << "the undo did not give back the lock of a process that ended";
}

TEST_F(Semaphore, ResourceLocksOfManyProcessesExcludeEachOther)
{
    // Each process, holding the lock, marks its entry and exit in a log and adds one to a
    // counter by reading it, yielding and writing it back.
    constexpr int processes = 4;
    constexpr int rounds = 200;
    world::write_file("/tmp/counter", std::string(sizeof(int), '\0'));
    world::write_file("/tmp/entries", "");
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(start_child([p] {
            int counter = ::open("/tmp/counter", O_RDWR);
            int entries = ::open("/tmp/entries", O_WRONLY | O_APPEND);
            for (int r = 0; r < rounds; ++r) {
                std::lock_guard guard(shared_lock);
                const std::string in = "+" + std::to_string(p) + "\n";
                const std::string out = "-" + std::to_string(p) + "\n";
                (void)!::write(entries, in.data(), in.size());
                int n = 0;
                (void)!::pread(counter, &n, sizeof n, 0);
                ::sched_yield();
                ++n;
                (void)!::pwrite(counter, &n, sizeof n, 0);
                (void)!::write(entries, out.data(), out.size());
            }
            return 0;
        }));
    }
    for (pid_t child : children)
        EXPECT_EQ(0, finish(child));

    std::string counter = world::read_file("/tmp/counter");
    int total = 0;
    std::memcpy(&total, counter.data(), sizeof total);
    EXPECT_EQ(processes * rounds, total);

    std::istringstream entries(world::read_file("/tmp/entries"));
    std::string enter, leave;
    int pairs = 0;
    bool interleaved = false;
    while (std::getline(entries, enter) && std::getline(entries, leave)) {
        interleaved |= enter[0] != '+' || leave != "-" + enter.substr(1);
        ++pairs;
    }
    EXPECT_FALSE(interleaved) << "two processes held the lock at once";
    EXPECT_EQ(processes * rounds, pairs);
    EXPECT_EQ(1, value_of(test_key));
}

// Whether another process could take the semaphore now.
bool free_for_another_process(key_t key)
{
    return in_child([key] {
               sembuf take{0, -1, IPC_NOWAIT | SEM_UNDO};
               return ::semop(sem_of(key), &take, 1) == 0 ? 1 : 0;
           }).result == 1;
}

// The storage code calls functions that take the lock it holds already.
int rewrite_inner()
{
    ipc::ResourceGuard held(shared_lock);
    return value_of(test_key);
}

TEST_F(Semaphore, ResourceLockTakenTwiceByOneThreadIsHeldUntilTheOuterRelease)
{
    Child c = in_child([] {
        if (shared_lock.lock() != 0 || shared_lock.lock() != 0)
            return 1;
        if (value_of(test_key) != 0 || free_for_another_process(test_key))
            return 2;
        if (shared_lock.unlock() != 0 || value_of(test_key) != 0 || free_for_another_process(test_key))
            return 3;   // the inner release keeps it
        if (shared_lock.unlock() != 0 || value_of(test_key) != 1)
            return 4;
        {
            ipc::ResourceGuard outer(shared_lock);
            if (!outer.held() || rewrite_inner() != 0 || value_of(test_key) != 0 ||
                free_for_another_process(test_key))
                return 5;
        }
        return value_of(test_key) == 1 && free_for_another_process(test_key) ? 0 : 6;
    });
    EXPECT_EQ(0, c.result) << c.err;
}

TEST_F(Semaphore, ResourceGuardGivesTheLockBackWhenTheScopeThrows)
{
    Child c = in_child([] {
        try {
            ipc::ResourceGuard held(shared_lock);
            ipc::ResourceGuard again(shared_lock);
            throw std::runtime_error("a producer fails");
        } catch (const std::runtime_error&) {
        }
        return value_of(test_key) == 1 && free_for_another_process(test_key) ? 0 : 1;
    });
    EXPECT_EQ(0, c.result) << c.err;
}

TEST_F(Semaphore, AForkedChildDoesNotHoldWhatItsParentHolds)
{
    Child c = in_child([] {
        ipc::ResourceGuard held(shared_lock);
        ipc::ResourceGuard nested(shared_lock);
        // The child has no undo for its parent's hold: it must wait like anyone else.
        const int child = in_child([] { return shared_lock.try_lock() == -1 ? 0 : 1; }).result;
        return child == 0 && value_of(test_key) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, c.result) << c.err;
    EXPECT_EQ(1, value_of(test_key));
}

TEST_F(Semaphore, ThreadsOfOneProcessExcludeEachOther)
{
    Child c = in_child([] {
        // A second thread finds the lock busy while the first holds it, even nested.
        std::atomic<int> seen{-2};
        {
            ipc::ResourceGuard held(shared_lock);
            ipc::ResourceGuard nested(shared_lock);
            std::thread other([&] { seen = shared_lock.try_lock(); });
            other.join();
        }
        if (seen != -1)
            return 1;

        // Each thread, holding the lock (taken twice), adds one to a counter by reading it,
        // yielding and writing it back.
        constexpr int threads = 4;
        constexpr int rounds = 300;
        int counter = 0;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (int r = 0; r < rounds; ++r) {
                    ipc::ResourceGuard held(shared_lock);
                    ipc::ResourceGuard nested(shared_lock);
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    const int n = counter;
                    std::this_thread::yield();
                    counter = n + 1;
                    inside.fetch_sub(1);
                }
            });
        }
        for (std::thread& w : workers)
            w.join();
        return !overlapped && counter == threads * rounds && value_of(test_key) == 1 ? 0 : 2;
    });
    EXPECT_EQ(0, c.result) << c.err;
}

TEST_F(Semaphore, ResourceLockIsNotTakenWhileItsSemaphoreCannotBeMade)
{
    // A world of its own: its IPC limits are changed.
    EXPECT_EQ(0, world::run({}, [] {
        set_ipc_limit("sem", 3, 0);   // no semaphore set can be made
        Child c = in_child([] {
            const int first = shared_lock.lock();
            const int id = shared_lock.id();
            const int release = shared_lock.unlock();
            set_ipc_limit("sem", 3, 32000);
            // The next lock tries again.
            const int second = shared_lock.lock();
            const bool taken = value_of(test_key) == 0 && shared_lock.id() == sem_of(test_key);
            return first == -1 && id == -1 && release == 0 && second == 0 && taken ? 0 : 1;
        });
        EXPECT_EQ(0, c.result);
        EXPECT_EQ("init_sem() failed: No space left on device\n", c.err);
        EXPECT_NE(std::string::npos,
                  c.out.find("] : semaphore 0x7a01 cannot be taken (No space left on device): running without the lock\n"))
            << c.out;
        EXPECT_EQ(1, value_of(test_key));
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

// Another program holds each of the library's locks; a process of the library that gives
// back what it does not hold (no wait, or a wait of another thread) must leave it held.
TEST_F(Semaphore, UnlockGivesBackOnlyWhatThisThreadHolds)
{
    struct Case {
        const char* name;
        key_t key;
        int (*lock)();
        int (*unlock)();
    };
    const Case cases[] = {
        {"index", IPC_KEY_INDEX_DB, file_db_lock, file_db_unlock},
        {"backup index", IPC_KEY_BACKUP_DB, backup_db_lock, backup_db_unlock},
        {"logs", IPC_KEY_LOG_DB, log_db_lock, log_db_unlock},
        {"time", IPC_KEY_TIME, time_lock, time_unlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = in_child([&c] {
            // The semaphore made, taken and given back: the process knows it.
            if (c.lock() != 0 || c.unlock() != 0)
                return 1;
            test::LockHolder other(c.key);
            if (!other.held())
                return 2;
            const int released = c.unlock();
            return released == 0 && value_of(c.key) == 0 ? 0 : 3;
        });
        EXPECT_EQ(0, child.result) << child.out << child.err;
    }

    // A thread gives back only its own hold, not another thread's.
    Child threads = in_child([] {
        std::atomic<int> step {0};
        std::thread holder([&] {
            shared_lock.lock();
            step = 1;
            while (step != 2)
                std::this_thread::yield();
            shared_lock.unlock();
        });
        while (step != 1)
            std::this_thread::yield();
        const int released = shared_lock.unlock();
        const bool still_held = value_of(test_key) == 0 && !free_for_another_process(test_key);
        step = 2;
        holder.join();
        return released == 0 && still_held && value_of(test_key) == 1 ? 0 : 1;
    });
    EXPECT_EQ(0, threads.result) << threads.err;
}

// A process that takes shared_lock, tells, and holds it until the test lets it go.
int hold_shared_lock(Stepped& self)
{
    if (shared_lock.lock() != 0)
        return 1;
    self.tell();
    self.await();
    return shared_lock.unlock();
}

// While `holder` holds the lock, a third process finds it taken; once it lets go, the lock
// is free.
void expect_the_only_holder(Stepped& holder)
{
    EXPECT_EQ(0, value_of(test_key));
    EXPECT_EQ(-1, in_child([] { return try_wait_sem(sem_of(test_key)); }).result)
        << "a third process took the lock that another holds";
    holder.go();
    EXPECT_EQ(0, holder.finish());
    EXPECT_EQ(1, value_of(test_key));
    EXPECT_EQ(0, in_child([] { return try_wait_sem(sem_of(test_key)); }).result);
}

// A maker that is slow, not dead: held after making the set, before it initialises it. Whether
// it goes on while another process waits for it or only after that process gave it up and
// took the lock, one process at a time holds the lock; a late maker frees nothing.
TEST_F(Semaphore, AMakerHeldBeforeInitialisingNeverLetsTwoProcessesHoldTheLock)
{
    for (const bool maker_late : {false, true}) {
        SCOPED_TRACE(maker_late ? "the maker goes on once the other holds the lock" : "the maker goes on at once");
        clean();
        Stepped maker([](Stepped& self) {
            self.hold_before_writing(test_key);
            return init_sem(test_key) == sem_of(test_key) ? 0 : 1;
        });
        ASSERT_TRUE(maker.told()) << "the maker never wrote the set it made";
        ASSERT_EQ(0, value_of(test_key));
        Stepped second(hold_shared_lock);
        if (!maker_late)
            maker.go();
        ASSERT_TRUE(second.told()) << "the second process never took the lock";
        if (maker_late)
            maker.go();
        EXPECT_EQ(0, maker.finish());
        expect_the_only_holder(second);
    }
}

// A maker killed between making the set and initialising it leaves it at 0, never operated:
// every process would wait on it for good. Whoever attaches gives the maker its grace, then
// sets it free: sets this library makes, and sets made by a program that makes them with one
// semaphore.
TEST_F(Semaphore, AHalfMadeSemaphoreIsSetFreeOnceItsMakerHadItsTime)
{
    const std::function<int()> dead_makers[] = {
        [] { return ::semget(test_key, 1, IPC_CREAT | IPC_EXCL | 0600); },
        [] {
            Stepped maker([](Stepped& self) {
                self.hold_before_writing(test_key);
                return init_sem(test_key);
            });
            if (!maker.told())
                return -1;
            maker.kill();
            maker.finish();
            return sem_of(test_key);
        },
    };
    for (const std::function<int()>& dead_maker : dead_makers) {
        for (auto attach : {init_sem, get_sem}) {
            clean();
            const int made = dead_maker();
            ASSERT_GE(made, 0);
            ASSERT_EQ(0, value_of(test_key));
            Child c = in_child([attach] { return attach(test_key); });
            EXPECT_EQ(made, c.result) << c.err;
            EXPECT_EQ(1, value_of(test_key));
            EXPECT_NE(std::string::npos, c.out.find("] : semaphore 0x7a01 was never set free by its maker: set to 1\n"))
                << c.out;
            // Set free once: the next process takes it, a further one finds it taken.
            EXPECT_EQ(0, in_child([] { return try_wait_sem(init_sem(test_key)) == 0 && try_wait_sem(sem_of(test_key)) == -1 ? 0 : 1; }).result);
        }
    }
    // One at 0 because a process holds it is left so.
    clean();
    test::LockHolder holder(test_key);
    ASSERT_TRUE(holder.held());
    Child c = in_child([] { return init_sem(test_key) >= 0 && value_of(test_key) == 0 ? 0 : 1; });
    EXPECT_EQ(0, c.result);
    EXPECT_EQ("", c.out);
}

// Two processes find the same half-made set and both give up on its maker: the one that sets
// it free second, held until the first has set it free and taken the lock, changes nothing.
TEST_F(Semaphore, OfTwoProcessesSettingAHalfMadeSemaphoreFreeOnlyTheFirstDoes)
{
    {
        Stepped maker([](Stepped& self) {
            self.hold_before_writing(test_key);
            return init_sem(test_key);
        });
        ASSERT_TRUE(maker.told());
        maker.kill();
    }
    ASSERT_EQ(0, value_of(test_key));
    Stepped late([](Stepped& self) {
        self.hold_before_writing(test_key);
        return init_sem(test_key) == sem_of(test_key) ? 0 : 1;
    });
    ASSERT_TRUE(late.told()) << "the process never set the half-made set free";
    Stepped first(hold_shared_lock);
    ASSERT_TRUE(first.told()) << "the other process never took the lock";
    late.go();
    EXPECT_EQ(0, late.finish());
    expect_the_only_holder(first);
}

// In the debug and sanitizer builds a lock taken against the order 0x507, 0x604, 0x508,
// 0x509 ends the program, naming both locks; taking one again that the thread holds, or one
// outside the order, is no wait against it.
TEST_F(Semaphore, ALockRankedBeforeOneHeldAborts)
{
    if (!ipc::lock_order_checked)
        GTEST_SKIP() << "the lock order is checked in the debug and sanitizer builds";
    struct Case {
        key_t first, second;
        bool aborts;
    };
    const Case cases[] = {
        {IPC_KEY_LOG_DB, IPC_KEY_INDEX_DB, true},  {IPC_KEY_BACKUP_DB, IPC_KEY_INDEX_DB, true},
        {IPC_KEY_TIME, IPC_KEY_BACKUP_DB, true},   {IPC_KEY_TIME, IPC_KEY_LOG_DB, true},
        {IPC_KEY_INDEX_DB, IPC_KEY_BACKUP_DB, false}, {IPC_KEY_BACKUP_DB, IPC_KEY_TIME, false},
        {IPC_KEY_POS_LOG, IPC_KEY_INDEX_DB, false}, {IPC_KEY_TIME, IPC_KEY_I2C, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
        const test::ChildResult r = test::run_child([&c] {
            ipc::ResourceLock first {c.first};
            ipc::ResourceLock second {c.second};
            ipc::ResourceGuard outer(first);
            ipc::ResourceGuard inner(second);
            ipc::ResourceGuard again(first);   // held already: no wait
            return outer.held() && inner.held() && again.held() ? 0 : 1;
        });
        if (!c.aborts) {
            EXPECT_EQ(0, r.status) << r.err;
            continue;
        }
        EXPECT_EQ(128 + SIGABRT, r.status);
        std::ostringstream line;
        line << std::hex << "lock order: 0x" << c.second << " taken while 0x" << c.first
             << " is held (order 0x507, 0x604, 0x508, 0x509)\n";
        EXPECT_EQ(line.str(), r.err);
    }
}

// ---- message queues -------------------------------------------------------------------

using Text = std::array<unsigned char, QUEUE_MSG_TEXT_SIZE>;

int queue_of(int index, int flags = 0)
{
    return ::msgget(IPC_KEY_MSG_QUEUE_FIRST + index, flags);
}

long waiting_in(int index)
{
    msqid_ds ds{};
    return ::msgctl(queue_of(index), IPC_STAT, &ds) < 0 ? -1 : static_cast<long>(ds.msg_qnum);
}

void put(int index, long type, std::uint32_t argument)
{
    queue_msg m{};
    m.type = type;
    rec_set_u32(m.text + QUEUE_MSG_OFF_argument, argument);
    ASSERT_EQ(0, ::msgsnd(queue_of(index, IPC_CREAT | 0644), &m, QUEUE_MSG_TEXT_SIZE, IPC_NOWAIT));
}

// The next message of queue `index` (any type), as the kernel hands it out.
struct Taken {
    long size;
    queue_msg message;
};
Taken take_from(int index)
{
    Taken t{};
    t.size = static_cast<long>(::msgrcv(queue_of(index), &t.message, QUEUE_MSG_TEXT_SIZE, 0, IPC_NOWAIT));
    return t;
}

Text text_of(const queue_msg& m)
{
    Text t;
    std::memcpy(t.data(), m.text, t.size());
    return t;
}

// Expected text: zero but for the given bytes at the given offsets.
Text bytes(std::initializer_list<std::pair<std::size_t, std::vector<unsigned char>>> parts)
{
    Text t{};
    for (const auto& [offset, values] : parts)
        std::memcpy(t.data() + offset, values.data(), values.size());
    return t;
}

std::vector<unsigned char> chars(const std::string& s)
{
    return {s.begin(), s.end()};
}

class MessageQueue : public ::testing::Test {
protected:
    void SetUp() override { remove_queues(); }
    void TearDown() override { remove_queues(); }
    static void remove_queues()
    {
        for (int i = 0; i < MSG_QUEUE_COUNT; ++i)
            ::msgctl(queue_of(i), IPC_RMID, nullptr);
    }
};

TEST_F(MessageQueue, FixedMessagesArriveByteForByte)
{
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += static_cast<char>('a' + i % 26);
    const std::vector<unsigned char> header_text = {10, 0, 0, 0, 17, 0, 0, 0, 240, 0, 0, 0};
    const std::vector<unsigned char> notify_payload = {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

    struct Case {
        const char* name;
        std::function<int()> send;
        int queue;
        Text text;
    };
    const Case cases[] = {
        {"text", [] { return msg_send_text(0x12345678, 0xABCD, "hello"); }, 8,
         bytes({{0, header_text}, {12, {0xCD, 0xAB, 0x78, 0x56, 0x34, 0x12}}, {18, chars("hello")}})},
        {"text of 300 characters", [&] { return msg_send_text(0x80000001, 0xFFFF, long_text.c_str()); }, 8,
         bytes({{0, header_text}, {12, {0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80}}, {18, chars(long_text.substr(0, 234))}})},
        {"no text", [] { return msg_send_text(2, 3, nullptr); }, 8,
         bytes({{0, header_text}, {12, {3, 0, 2, 0, 0, 0}}})},
        {"command 8", [] { return msg_send_cmd8_q6(0x11223344); }, 6,
         bytes({{0, {0x44, 0x33, 0x22, 0x11, 8}}, {12, notify_payload}})},
        {"command 9", [] { return msg_send_cmd9_q6(5); }, 6, bytes({{0, {5, 0, 0, 0, 9}}, {12, notify_payload}})},
        {"command 14", [] { return msg_send_cmd14_q6(0xFFFFFFFF); }, 6, bytes({{0, {0xFF, 0xFF, 0xFF, 0xFF, 14}}})},
        {"command 18", [] { return msg_send_cmd18_q6(0x0A0B0C0D); }, 6, bytes({{0, {0x0D, 0x0C, 0x0B, 0x0A, 18}}})},
        {"command 19", [] { return msg_send_cmd19_q6(7); }, 6, bytes({{0, {7, 0, 0, 0, 19}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child sender = in_child(c.send);
        EXPECT_EQ(1, sender.result);
        EXPECT_EQ("", sender.out + sender.err);
        EXPECT_EQ(1, waiting_in(c.queue));
        Taken t = take_from(c.queue);
        EXPECT_EQ(QUEUE_MSG_TEXT_SIZE, t.size);
        EXPECT_EQ(c.queue, t.message.type);
        EXPECT_EQ(c.text, text_of(t.message));
    }
}

TEST_F(MessageQueue, AReceiverGetsTheMessagesOfItsOwnTypeFromAnotherProcess)
{
    // A receiver waits until another process sends.
    void* shared = ::mmap(nullptr, sizeof(queue_msg), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    auto* received = static_cast<queue_msg*>(shared);
    pid_t receiver = start_child([received] { return msg_recv(4, received, 0) == QUEUE_MSG_TEXT_SIZE ? 0 : 1; });
    queue_msg sent = ipc::make_message(4, 0x01020304, 0xA0B0C0D0, 77);
    for (std::size_t i = 12; i < QUEUE_MSG_TEXT_SIZE; ++i)
        sent.text[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(1, in_child([&] { return msg_send(4, &sent, 0); }).result);
    EXPECT_EQ(0, finish(receiver));
    EXPECT_EQ(4, received->type);
    EXPECT_EQ(text_of(sent), text_of(*received));
    ::munmap(shared, sizeof(queue_msg));

    // Only the messages whose type is the queue's index are taken.
    put(3, 5, 1);
    put(3, 3, 2);
    Child by_type = in_child([] {
        queue_msg m{};
        const int first = msg_recv(3, &m, IPC_NOWAIT);
        const bool right = m.type == 3 && rec_get_u32(m.text + QUEUE_MSG_OFF_argument) == 2;
        return first == QUEUE_MSG_TEXT_SIZE && right && msg_recv_nowait(3, &m) == 0 &&
                       msg_recv(3, &m, IPC_NOWAIT) == -1
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, by_type.result);
    EXPECT_EQ(1, waiting_in(3)) << "the message of type 5 stays";

    put(2, 2, 9);
    Child nowait = in_child([] {
        queue_msg m{};
        return msg_recv_nowait(2, &m) == 1 && rec_get_u32(m.text + QUEUE_MSG_OFF_argument) == 9 ? 0 : 1;
    });
    EXPECT_EQ(0, nowait.result);
}

// The time of day in a report line, in seconds.
long reported_second(const std::smatch& m)
{
    return std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
}

TEST_F(MessageQueue, AFullQueueDropsTheSixtyFifthMessageAndSaysSo)
{
    // The report tells the board's time of day in UTC.
    test::BoardClock clock;
    clock.set(1496857136);   // 2017-06-07 17:38:56 UTC
    const long before = 17 * 3600 + 38 * 60 + 56;
    Child sender = in_child([] {
        int sent = 0;
        for (std::uint32_t n = 1; n <= 64; ++n) {
            queue_msg m = ipc::make_message(3, 7, 1, n);
            sent += msg_send(3, &m, 0);
        }
        queue_msg last = ipc::make_message(3, 7, 1, 65);
        return sent == 64 ? msg_send(3, &last, 0) : -2;   // flags 0: still no waiting
    });
    EXPECT_EQ(0, sender.result);
    std::smatch m;
    const std::regex line(
        R"(msg_send:<0184>:(\d\d):(\d\d):(\d\d)/\d{6}:msg_queue full, Sender 7 Thread 3 may be blocked\n\n)");
    ASSERT_TRUE(std::regex_match(sender.out, m, line)) << sender.out;
    EXPECT_LE(before, reported_second(m));
    EXPECT_GT(before + 60, reported_second(m));

    EXPECT_EQ(64, waiting_in(3));
    std::uint32_t last = 0;
    for (Taken t = take_from(3); t.size > 0; t = take_from(3))
        last = rec_get_u32(t.message.text + QUEUE_MSG_OFF_argument);
    EXPECT_EQ(64u, last);
}

TEST_F(MessageQueue, IndexesOutsideTheTableAreRefusedAndZeroGetsTheKernelsAnswer)
{
    for (int index : {16, -1, 1000}) {
        SCOPED_TRACE(index);
        Child c = in_child([index] {
            queue_msg m = ipc::make_message(index, 1, 1);
            return msg_send(index, &m, 0) == -1 && msg_recv(index, &m, IPC_NOWAIT) == -1 &&
                           msg_recv_nowait(index, &m) == 0 && msg_flush(index) == -1
                       ? 0
                       : 1;
        });
        EXPECT_EQ(0, c.result);
        EXPECT_EQ("", c.out + c.err);
        EXPECT_EQ(-1, queue_of(0)) << "no queue is made for a refused index";
    }

    // Type 0 is no message type for the kernel.
    Child zero = in_child([] {
        queue_msg m = ipc::make_message(0, 1, 1);
        return msg_send(0, &m, 0);
    });
    EXPECT_EQ(-1, zero.result);
    EXPECT_TRUE(std::regex_match(
        zero.out, std::regex(R"(msg_send:<0187>:\d\d:\d\d:\d\d/\d{6}:msg_queue error, error code = 22\n\n)")))
        << zero.out;
    EXPECT_EQ(0, waiting_in(0));
}

TEST_F(MessageQueue, FlushEmptiesAllQueuesOrOne)
{
    // A world of its own, so that queue 0 is the first queue made there: identifier 0.
    EXPECT_EQ(0, world::run({}, [] {
        auto fill = [] {
            for (int i = 0; i < MSG_QUEUE_COUNT; ++i)
                for (long type : {1L, 9L, static_cast<long>(i + 1)})
                    put(i, type, static_cast<std::uint32_t>(i));
        };
        fill();
        EXPECT_EQ(0, queue_of(0));

        EXPECT_EQ(-1, in_child([] { return msg_flush(3); }).result);
        for (int i = 0; i < MSG_QUEUE_COUNT; ++i)
            EXPECT_EQ(i == 3 ? 0 : 3, waiting_in(i)) << "queue " << i;

        EXPECT_EQ(-1, in_child([] { return msg_flush(0); }).result);
        for (int i = 0; i < MSG_QUEUE_COUNT; ++i)
            EXPECT_EQ(0, waiting_in(i)) << "queue " << i;
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

TEST_F(MessageQueue, InitMakesSixteenQueuesAndGoesOnPastOneItCannotMake)
{
    ASSERT_GE(queue_of(5, IPC_CREAT | 0600), 0);   // not open to other users
    Child c = in_child([] {
        become_nobody();
        const int made = msg_queue_init();
        queue_msg m = ipc::make_message(5, 1, 1);
        std::printf("send: ");
        const int sent = msg_send(5, &m, 0);   // tries to make the queue again first
        return made == 1 && sent == -1 ? 0 : 1;
    });
    EXPECT_EQ(0, c.result);
    EXPECT_EQ("msgget: Permission denied\nmsgget: Permission denied\n", c.err);
    EXPECT_TRUE(std::regex_match(c.out, std::regex("Error create msg queue, key=1005 \n"
                                                   "send: Error create msg queue, key=1005 \n"
                                                   R"(msg_send:<0187>:.*:msg_queue error, error code = 22\n\n)")))
        << c.out;
    for (int i = 0; i < MSG_QUEUE_COUNT; ++i) {
        msqid_ds ds{};
        ASSERT_EQ(0, ::msgctl(queue_of(i), IPC_STAT, &ds)) << "queue " << i;
        EXPECT_EQ(i == 5 ? 0600u : 0644u, ds.msg_perm.mode & 0777) << "queue " << i;
    }
}

TEST_F(MessageQueue, RemoveAllRemovesTheQueuesAndLaterSendsOfTheProcessFail)
{
    Child c = in_child([] {
        msg_queue_init();
        const int removed = msg_queue_remove_all();
        for (int i = 0; i < MSG_QUEUE_COUNT; ++i)
            if (queue_of(i) != -1)
                return 1;
        queue_msg m = ipc::make_message(2, 1, 1);
        return removed == 0 && msg_send(2, &m, 0) == -1 ? 0 : 2;
    });
    EXPECT_EQ(0, c.result);
    EXPECT_TRUE(std::regex_search(c.out, std::regex("msg_queue error, error code = 22\n"))) << c.out;
    EXPECT_EQ(-1, queue_of(2));
}

// A message whose text is not 256 bytes (another program's mistake) neither jams its queue nor
// reaches a receiver: it is dropped with a debug line, and the receive goes on.
TEST_F(MessageQueue, AMessageThatIsNot256BytesIsDropped)
{
    auto send_raw = [](int index, std::size_t size, char fill) {
        std::vector<unsigned char> m(sizeof(long) + size, static_cast<unsigned char>(fill));
        const long type = index;
        std::memcpy(m.data(), &type, sizeof type);
        ASSERT_EQ(0, ::msgsnd(queue_of(index, IPC_CREAT | 0644), m.data(), size, IPC_NOWAIT));
    };
    send_raw(4, 300, 'L');
    send_raw(4, 100, 'S');
    put(4, 4, 77);
    Child c = in_child([] {
        queue_msg m {};
        std::memset(m.text, 'x', sizeof m.text);
        const int received = msg_recv(4, &m, IPC_NOWAIT);
        const bool whole = m.type == 4 && rec_get_u32(m.text + QUEUE_MSG_OFF_argument) == 77 && m.text[255] == 0;
        return received == QUEUE_MSG_TEXT_SIZE && whole && msg_recv(4, &m, IPC_NOWAIT) == -1 ? 0 : 1;
    });
    EXPECT_EQ(0, c.result);
    EXPECT_TRUE(std::regex_match(c.out, std::regex(R"(\[[^\]]*\] : msg_recv: a message of more than 256 bytes on queue 4 dropped\n)"
                                                   R"(\[[^\]]*\] : msg_recv: a message of 100 bytes on queue 4 dropped\n)")))
        << c.out;
    EXPECT_EQ(0, waiting_in(4));

    // The flush goes past them too.
    send_raw(5, 300, 'L');
    send_raw(5, 300, 'L');
    put(5, 5, 1);
    EXPECT_EQ(-1, in_child([] { return msg_flush(5); }).result);
    EXPECT_EQ(0, waiting_in(5));
}

// ---- shared memory --------------------------------------------------------------------

TEST(SharedMemory, ASegmentIsSharedBetweenProcessesUntilRemoved)
{
    constexpr key_t key = 0x7C01;
    const std::time_t before = std::time(nullptr);
    const int id = shm_create(key, 4096);
    const std::time_t after = std::time(nullptr);
    ASSERT_GE(id, 0);
    EXPECT_EQ(id, in_child([] { return shm_create(key, 4096); }).result);
    shmid_ds ds{};
    ASSERT_EQ(0, shm_stat(id, &ds));
    EXPECT_EQ(4096u, ds.shm_segsz);
    EXPECT_EQ(0644u, ds.shm_perm.mode & 0777);

    Child writer = in_child([id] {
        void* at = shm_attach(id);
        if (at == reinterpret_cast<void*>(-1))
            return 1;
        std::memcpy(static_cast<char*>(at) + 4000, "seen", 4);
        return shm_detach(at);
    });
    EXPECT_EQ(0, writer.result);
    void* at = shm_attach(id);
    ASSERT_NE(reinterpret_cast<void*>(-1), at);
    EXPECT_EQ(0, std::memcmp(static_cast<char*>(at) + 4000, "seen", 4));
    // The status record holds 64-bit times on every target; the fields behind them read
    // right only when caller and library agree on that.
    ASSERT_EQ(0, shm_stat(id, &ds));
    EXPECT_EQ(8u, sizeof ds.shm_ctime);
    EXPECT_GE(ds.shm_ctime, before);
    EXPECT_LE(ds.shm_ctime, after);
    EXPECT_EQ(::getpid(), ds.shm_cpid);
    EXPECT_EQ(1u, ds.shm_nattch);
    EXPECT_EQ(0, shm_detach(at));

    EXPECT_EQ(0, shm_remove(id));
    EXPECT_EQ(-1, shm_stat(id, &ds));
    EXPECT_EQ(reinterpret_cast<void*>(-1), shm_attach(id));
}

}  // namespace
}  // namespace dvr
