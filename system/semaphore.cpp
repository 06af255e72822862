// One SysV semaphore per shared resource.
#include "system/ipc.hpp"

#include "platform/process.hpp"
#include "system/debug_log.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The caller defines it (semctl(2)); glibc does not.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

constexpr int create_mode = IPC_CREAT | IPC_EXCL | 0600;
constexpr int attach_mode = 0664;
constexpr int free_keys_tried = 600;

int set_free(int sem_id)
{
    semun arg{};
    arg.val = 1;
    return ::semctl(sem_id, 0, SETVAL, arg);
}

// A set made with semget starts at 0 and its creator sets it to 1 right after: one still at 0
// that no process has ever operated on (sem_otime 0; setting a value does not count) was
// left half made, its creator killed in between, and every process would wait on it for
// good.
bool half_made(int sem_id)
{
    semid_ds ds {};
    semun arg {};
    arg.buf = &ds;
    return ::semctl(sem_id, 0, IPC_STAT, arg) == 0 && ds.sem_otime == 0 && ::semctl(sem_id, 0, GETVAL) == 0;
}

// An existing set found half made is given its creator's time to finish, then set free.
void settle(int sem_id, key_t key)
{
    if (!half_made(sem_id))
        return;
    dvr::platform::wait_seconds(1);
    if (half_made(sem_id) && set_free(sem_id) == 0)
        debug_log_write("semaphore 0x%x was never set free by its maker: set to 1\n", static_cast<unsigned>(key));
}

int take(int sem_id, short flags)
{
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = flags;
    return ::semop(sem_id, &op, 1);
}

}  // namespace

extern "C" int init_sem(key_t key)
{
    int sem_id = ::semget(key, 1, create_mode);
    if (sem_id >= 0) {
        if (set_free(sem_id) < 0) {
            std::perror("init_sem() failed");
            return -1;
        }
        return sem_id;
    }
    if (errno == EEXIST) {
        sem_id = ::semget(key, 1, 0);
        if (sem_id >= 0) {
            settle(sem_id, key);
            return sem_id;
        }
    }
    std::perror("init_sem() failed");
    return -1;
}

extern "C" int get_sem(key_t key)
{
    const int sem_id = ::semget(key, 1, attach_mode);
    if (sem_id < 0)
        return init_sem(key);
    settle(sem_id, key);
    return sem_id;
}

extern "C" int wait_sem(int sem_id)
{
    // A wait cut short by a signal must not count as taken: the caller would run unlocked,
    // and its release would free a lock another process holds.
    int result;
    do
        result = take(sem_id, SEM_UNDO);
    while (result < 0 && errno == EINTR);
    return result < 0 ? -1 : 0;
}

extern "C" int try_wait_sem(int sem_id)
{
    return take(sem_id, SEM_UNDO | IPC_NOWAIT) < 0 ? -1 : 0;
}

extern "C" int signal_sem_wait_signal(int sem_id)
{
    // Setting the value, not adding to it, keeps a semaphore at 1 however often it is
    // released; it also clears every process's undo for it.
    int result = set_free(sem_id);
    if (result < 0)
        std::perror("signal_sem_wait_signal(): semctl");
    return result;
}

extern "C" int sem_remove(int sem_id)
{
    return ::semctl(sem_id, 0, IPC_RMID);
}

extern "C" int find_free_sem_key(key_t base)
{
    for (int n = 0; n < free_keys_tried; ++n) {
        int sem_id = ::semget(base + n, 1, create_mode);
        if (sem_id < 0)
            continue;
        int set = set_free(sem_id);
        int set_error = errno;
        std::printf("streamer live seme key = %x\n", static_cast<unsigned>(base + n));
        if (set < 0) {
            errno = set_error;
            std::perror("init_sem() failed");
            return -1;
        }
        return sem_id;
    }
    std::perror("init_sem() failed");
    return -1;
}

namespace dvr::ipc {
namespace {

// How deep this thread holds each semaphore, and which one it took. The library has fewer
// locks than entries; should a thread ever hold more at once, the lock is not taken.
struct Depth {
    key_t key;
    int id;           // the semaphore taken: the one to give back
    unsigned depth;   // 0: a free entry
};
thread_local std::array<Depth, 16> held {};

Depth* depth_of(key_t key)
{
    for (Depth& d : held)
        if (d.depth > 0 && d.key == key)
            return &d;
    return nullptr;
}

Depth* free_entry()
{
    for (Depth& d : held)
        if (d.depth == 0)
            return &d;
    return nullptr;
}

// The child of a fork has no undo for what its parent holds, so it holds nothing.
void forget_held_in_child()
{
    held = {};
}

[[maybe_unused]] const int fork_handler = ::pthread_atfork(nullptr, nullptr, forget_held_in_child);

// Attempts at a semaphore that is removed again each time it is made, before the lock is
// given up.
constexpr int remakes = 8;

// Place in the lock order; 0 for the locks outside it.
int rank(key_t key)
{
    switch (key) {
    case IPC_KEY_INDEX_DB:
        return 1;
    case IPC_KEY_BACKUP_DB:
        return 2;
    case IPC_KEY_LOG_DB:
        return 3;
    case IPC_KEY_TIME:
        return 4;
    default:
        return 0;
    }
}

// Waiting for a lock ranked before one this thread holds can deadlock against a thread that
// keeps the order.
void check_order(key_t key)
{
    if constexpr (lock_order_checked) {
        const int wanted = rank(key);
        if (wanted == 0)
            return;
        for (const Depth& d : held)
            if (d.depth > 0 && rank(d.key) > wanted) {
                std::fprintf(stderr, "lock order: 0x%x taken while 0x%x is held (order 0x507, 0x604, 0x508, 0x509)\n",
                             static_cast<unsigned>(key), static_cast<unsigned>(d.key));
                std::abort();
            }
    }
}

void report_unlocked(key_t key, int error)
{
    debug_log_write("semaphore 0x%x cannot be taken (%s): running without the lock\n", static_cast<unsigned>(key),
                    std::strerror(error));
}

}  // namespace

int ResourceLock::create()
{
    int id = id_.load(std::memory_order_relaxed);
    if (id == -1) {
        id = init_sem(key_);
        id_.store(id, std::memory_order_relaxed);
    }
    return id;
}

int ResourceLock::attach()
{
    const int id = get_sem(key_);
    id_.store(id, std::memory_order_relaxed);
    return id;
}

void ResourceLock::forget(int id)
{
    id_.compare_exchange_strong(id, -1, std::memory_order_relaxed);
}

int ResourceLock::nest(int (*take)(int), bool waits)
{
    if (Depth* d = depth_of(key_)) {
        ++d->depth;
        return 0;
    }
    if (waits)
        check_order(key_);
    int error = 0;
    for (int attempt = 0; attempt < remakes; ++attempt) {
        const int id = create();
        if (id == -1) {
            error = errno;
            break;
        }
        if (take(id) == 0) {
            if (Depth* d = free_entry()) {
                *d = {key_, id, 1};
                return 0;
            }
            signal_sem_wait_signal(id);
            error = EMFILE;
            break;
        }
        error = errno;
        if (error != EIDRM && error != EINVAL) {
            if (waits)
                break;
            return -1;   // busy
        }
        forget(id);   // removed: made or attached anew on the next attempt
    }
    if (waits)
        report_unlocked(key_, error);
    errno = error;
    return -1;
}

int ResourceLock::lock()
{
    return nest(wait_sem, true);
}

int ResourceLock::try_lock()
{
    return nest(try_wait_sem, false);
}

int ResourceLock::unlock()
{
    Depth* d = depth_of(key_);
    if (!d || --d->depth > 0)
        return 0;
    return signal_sem_wait_signal(d->id);
}

}  // namespace dvr::ipc
