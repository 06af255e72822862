// What the library's semaphore lock and queue messages cost beside the bare system calls,
// measured by turns in the same run inside a world of its own (private IPC namespace). Goal:
// the library adds nothing measurable (library/bare at least 0.9).
//
//     ipc_bench [ROUNDS]    lock/unlock pairs and round trips per measurement (default 200000)
#include "system/ipc.h"
#include "system/ipc.hpp"

#include "bench/bench_world.hpp"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

using dvr::bench::per_second_by_turns;
using dvr::bench::repeats;

constexpr key_t bench_key = 0x7D01;
constexpr int ping = 1;   // queue index (= message type) towards the echo process
constexpr int pong = 2;   // and back

union semun {
    int val;
};

void lock_library(long rounds)
{
    static dvr::ipc::ResourceLock lock{bench_key};
    for (long i = 0; i < rounds; ++i) {
        lock.lock();
        lock.unlock();
    }
}

void lock_bare(long rounds)
{
    const int id = ::semget(bench_key, 1, 0);
    sembuf take{0, -1, SEM_UNDO};
    semun one{1};
    for (long i = 0; i < rounds; ++i) {
        ::semop(id, &take, 1);
        ::semctl(id, 0, SETVAL, one);
    }
}

// One process sends to `ping` and waits for the answer on `pong`; a forked one echoes.
// send(index, message) and receive(index, buffer) are the calls measured.
template <class Send, class Receive>
void round_trips(long rounds, Send send, Receive receive)
{
    queue_msg message = dvr::ipc::make_message(ping, 1, 1);
    std::fflush(stdout);
    const pid_t echo = ::fork();
    if (echo == 0) {
        queue_msg in;
        for (long i = 0; i < rounds; ++i) {
            receive(ping, in);
            in.type = pong;
            send(pong, in);
        }
        ::_exit(0);
    }
    queue_msg back;
    for (long i = 0; i < rounds; ++i) {
        send(ping, message);
        receive(pong, back);
    }
    ::waitpid(echo, nullptr, 0);
}

void round_trips_library(long rounds)
{
    round_trips(
        rounds, [](int index, const queue_msg& m) { msg_send(index, &m, 0); },
        [](int index, queue_msg& m) { msg_recv(index, &m, 0); });
}

void round_trips_bare(long rounds)
{
    int ids[pong + 1] = {};
    for (int index : {ping, pong})
        ids[index] = ::msgget(IPC_KEY_MSG_QUEUE_FIRST + index, IPC_CREAT | 0644);
    round_trips(
        rounds,
        [&ids](int index, const queue_msg& m) { ::msgsnd(ids[index], &m, QUEUE_MSG_TEXT_SIZE, IPC_NOWAIT); },
        [&ids](int index, queue_msg& m) { ::msgrcv(ids[index], &m, QUEUE_MSG_TEXT_SIZE, index, 0); });
}

void report(const char* what, double library, double bare)
{
    std::printf("%-34s library %12.0f   bare %12.0f   library/bare %.2f  (goal: at least 0.9)\n", what, library,
                bare, library / bare);
}

int bench(long rounds)
{
    if (init_sem(bench_key) < 0 || msg_queue_init() != 1)
        return 1;
    const auto [lock_lib, lock_sys] =
        per_second_by_turns(rounds, [&] { lock_library(rounds); }, [&] { lock_bare(rounds); });
    const auto [trip_lib, trip_sys] =
        per_second_by_turns(rounds, [&] { round_trips_library(rounds); }, [&] { round_trips_bare(rounds); });
    std::printf("per second, best of %d runs of %ld each, by turns:\n", repeats, rounds);
    report("lock/unlock pairs", lock_lib, lock_sys);
    report("256-byte round trips (2 processes)", trip_lib, trip_sys);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world("ipc_bench", argc, argv, 200000, {}, bench);
}
