// One SysV semaphore per shared resource.
#include "system/ipc.hpp"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <array>
#include <cerrno>
#include <cstdio>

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
        if (sem_id >= 0)
            return sem_id;
    }
    std::perror("init_sem() failed");
    return -1;
}

extern "C" int get_sem(key_t key)
{
    int sem_id = ::semget(key, 1, attach_mode);
    return sem_id >= 0 ? sem_id : init_sem(key);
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

// How deep this thread holds each semaphore. A thread holds a handful of resources at
// most; should it ever hold more at once, the rest are taken and released unnested.
struct Depth {
    key_t key;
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

void note_taken(key_t key)
{
    for (Depth& d : held)
        if (d.depth == 0) {
            d = {key, 1};
            return;
        }
}

// The child of a fork has no undo for what its parent holds, so it holds nothing.
void forget_held_in_child()
{
    held = {};
}

[[maybe_unused]] const int fork_handler = ::pthread_atfork(nullptr, nullptr, forget_held_in_child);

}  // namespace

int ResourceLock::create()
{
    if (id_ == -1)
        id_ = init_sem(key_);
    return id_;
}

int ResourceLock::attach()
{
    id_ = get_sem(key_);
    return id_;
}

int ResourceLock::nest(int (*take)(int))
{
    if (Depth* d = depth_of(key_)) {
        ++d->depth;
        return 0;
    }
    const int result = take(create());
    if (result == 0)
        note_taken(key_);
    return result;
}

int ResourceLock::lock()
{
    return nest(wait_sem);
}

int ResourceLock::try_lock()
{
    return nest(try_wait_sem);
}

int ResourceLock::unlock()
{
    if (Depth* d = depth_of(key_)) {
        if (--d->depth > 0)
            return 0;
    }
    return id_ == -1 ? 0 : signal_sem_wait_signal(id_);
}

}  // namespace dvr::ipc
