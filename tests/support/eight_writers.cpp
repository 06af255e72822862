#include "tests/support/eight_writers.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace dvr::test {
namespace {

// What the writers share: a count of the appenders still at work, and each one's rounds.
struct Shared {
    std::atomic<int> appenders;
    std::atomic<int> rounds[64];
    std::atomic<bool> ended[64];
};
static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");

// A deadlock ends the run here, well before the test's own time-out, with every writer killed.
constexpr unsigned deadline_seconds = 120;
pid_t started[64];
std::atomic<int> started_count;

void on_deadline(int)
{
    static const char message[] = "the writers did not all end within 120 s: a deadlock\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    for (int i = 0; i < started_count.load(); ++i)
        ::kill(started[i], SIGKILL);
    ::_exit(1);
}

// Waits until every rewriter that still runs has finished `rounds` rounds.
void keep_pace(const std::vector<Writer>& writers, Shared& shared, int rounds)
{
    for (std::size_t i = 0; i < writers.size(); ++i)
        while (writers[i].role == Writer::Role::rewriter && shared.rounds[i].load() < rounds && !shared.ended[i].load())
            ::sched_yield();
}

[[noreturn]] void run_writer(const std::vector<Writer>& writers, int index, Shared& shared, int barrier, int pace)
{
    const Writer& writer = writers[static_cast<std::size_t>(index)];
    // The barrier: every writer blocks here until the parent closes the pipe's other end.
    char byte;
    while (::read(barrier, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(barrier);
    int status = 0;
    try {
        if (writer.role == Writer::Role::appender) {
            for (int round = 0; round < writer.rounds; ++round) {
                if (pace > 0)
                    keep_pace(writers, shared, round / pace);
                writer.step(round);
                shared.rounds[index].fetch_add(1);
            }
            shared.appenders.fetch_sub(1);
        } else {
            for (int round = 0; round < writer.rounds || shared.appenders.load() > 0; ++round) {
                writer.step(round);
                shared.rounds[index].fetch_add(1);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %s: %s\n", writer.name.c_str(), e.what());
        status = 1;
    }
    if (status != 0 && writer.role == Writer::Role::appender)
        shared.appenders.fetch_sub(1);
    shared.ended[index].store(true);
    // _exit: the parent's buffers and LeakSanitizer's check at exit are the parent's.
    ::_exit(status);
}

}  // namespace

std::vector<WriterResult> run_writers(const std::vector<Writer>& writers, int pace)
{
    if (writers.size() > std::size(Shared {}.rounds))
        throw std::logic_error("too many writers");
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "mmap");
    auto* shared = new (memory) Shared {};
    for (const Writer& w : writers)
        if (w.role == Writer::Role::appender)
            shared->appenders.fetch_add(1);

    int barrier[2];
    if (::pipe2(barrier, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    std::fflush(nullptr);
    started_count.store(0);
    struct sigaction deadline {}, before {};
    deadline.sa_handler = on_deadline;
    ::sigaction(SIGALRM, &deadline, &before);
    ::alarm(deadline_seconds);
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        pid_t pid = ::fork();
        if (pid < 0) {
            int error = errno;
            ::close(barrier[1]);   // the ones started run, and are waited for below
            for (pid_t writer : pids)
                ::waitpid(writer, nullptr, 0);
            throw std::system_error(error, std::generic_category(), "fork");
        }
        if (pid == 0) {
            ::close(barrier[1]);
            run_writer(writers, static_cast<int>(i), *shared, barrier[0], pace);
        }
        pids.push_back(pid);
        started[i] = pid;
        started_count.store(static_cast<int>(i) + 1);
    }
    ::close(barrier[0]);
    ::close(barrier[1]);   // all released

    std::vector<WriterResult> results;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        int status = 0;
        while (::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
        }
        results.push_back({writers[i].name, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                           shared->rounds[i].load()});
    }
    ::alarm(0);
    ::sigaction(SIGALRM, &before, nullptr);
    ::munmap(memory, sizeof(Shared));
    return results;
}

}  // namespace dvr::test
