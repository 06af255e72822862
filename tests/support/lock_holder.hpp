// Another program of the recorder holding one of the library's locks, and what a call does
// meanwhile: the tests of the locks' users (time, logs, index) see through it whether a call
// waits for a lock and what it leaves for the holder.
#pragma once

#include "system/ipc.h"
#include "tests/world/wait.hpp"

#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

namespace dvr::test {

// The semaphore of `key` as another process finds it: its identifier, or -1.
inline int semaphore_of(key_t key)
{
    return ::semget(key, 0, 0);
}

// Processes waiting for the semaphore of `key` to be free.
inline int waiting_for(key_t key)
{
    return ::semctl(semaphore_of(key), 0, GETNCNT);
}

// A process that makes or attaches the semaphore of `key` and takes it, as a program
// outside the library does (init_sem, then a decrement with undo), and holds it until it is
// let go: killed, so that the kernel's undo gives the semaphore back.
class LockHolder {
public:
    explicit LockHolder(key_t key)
    {
        int taken[2];
        if (::pipe(taken) != 0)
            throw std::runtime_error("pipe");
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ == 0) {
            sembuf op {0, -1, SEM_UNDO};
            if (::semop(init_sem(key), &op, 1) != 0)
                ::_exit(1);
            (void)!::write(taken[1], "x", 1);
            for (;;)
                ::pause();
        }
        char byte = 0;
        held_ = ::read(taken[0], &byte, 1) == 1;
        ::close(taken[0]);
        ::close(taken[1]);
    }
    ~LockHolder() { let_go(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }

    void let_go()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Runs `call` in a thread while another process holds the lock of `key`: true when the call
// waited for it (it had not ended once it was seen waiting), false when it ended first.
// `meanwhile` runs then, before the holder lets go and the call finishes.
inline bool waits_for_lock(key_t key, const std::function<void()>& call, const std::function<void()>& meanwhile = {})
{
    LockHolder holder(key);
    if (!holder.held())
        return false;
    std::atomic<bool> done {false};
    std::thread caller([&] {
        call();
        done = true;
    });
    // Still running once seen waiting: a call that neither waits nor ends is no wait either.
    const bool waited = world::wait_until([&] { return done || waiting_for(key) >= 1; }) && !done;
    if (meanwhile)
        meanwhile();
    holder.let_go();
    caller.join();
    return waited;
}

}  // namespace dvr::test
