// One SysV semaphore per shared resource.
#include "system/ipc.hpp"

#include "platform/process.hpp"
#include "system/debug_log.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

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

// Semaphore 0 is the lock, the one the recorder's other programs know: 1 free, 0 taken. A
// set this library makes holds a second semaphore behind it, the made mark: 0 until the set
// is initialised, 1 from then on. Programs that attach with one semaphore see the lock only.
constexpr unsigned short lock_sem = 0;
constexpr unsigned short made_mark = 1;
constexpr int made_set_size = 2;

// A set found not yet initialised is given this long before its maker is taken for dead: a
// maker that is merely slow (a loaded board, a process stopped for a while) must never find
// its set initialised and taken by another process.
constexpr unsigned maker_grace_seconds = 30;

int set_free(int sem_id)
{
    semun arg{};
    arg.val = 1;
    return ::semctl(sem_id, lock_sem, SETVAL, arg);
}

// The one initialisation of a set, as one operation: the lock from 0 to 1 and, where the set
// has it, the made mark from 0 to 1. The mark makes it succeed once per set: a second
// repairer, or a maker that comes late after a repair, finds the mark at 1 and changes
// nothing (EAGAIN), even while a process holds the lock. Being an operation, it sets the
// set's sem_otime, which the processes that attach wait for. No undo: the value outlives the
// process that set it.
int initialise(int sem_id, bool with_mark)
{
    sembuf ops[] = {
        {made_mark, 0, IPC_NOWAIT}, {made_mark, 1, 0},
        {lock_sem, 0, IPC_NOWAIT}, {lock_sem, 1, 0},
    };
    return with_mark ? ::semop(sem_id, ops, 4) : ::semop(sem_id, ops + 2, 2);
}

// The maker's initialisation of the set it made: false with errno when the set could not be
// operated on; a set that a repairer initialised first is left as it is.
bool initialise_made(int sem_id)
{
    return initialise(sem_id, true) == 0 || errno == EAGAIN;
}

// A set as the processes that attach see it.
struct SetState {
    time_t operated;   // sem_otime: 0 while no operation ever completed on the set
    bool with_mark;
    int lock;
    int mark;
};

std::optional<SetState> look(int sem_id)
{
    semid_ds ds {};
    semun arg {};
    arg.buf = &ds;
    if (::semctl(sem_id, 0, IPC_STAT, arg) != 0)
        return std::nullopt;
    SetState state {ds.sem_otime, ds.sem_nsems >= made_set_size, ::semctl(sem_id, lock_sem, GETVAL), 0};
    if (state.with_mark)
        state.mark = ::semctl(sem_id, made_mark, GETVAL);
    if (state.lock < 0 || state.mark < 0)
        return std::nullopt;
    return state;
}

// Initialised: by this library's maker (the mark, and sem_otime), by a maker that sets the
// value alone (the recorder's other programs), or operated on since.
bool made(const SetState& s)
{
    return s.operated != 0 || s.lock != 0 || s.mark != 0;
}

// Waits for the maker of an existing set to initialise it, and never writes its value while
// the maker may still do so. A set that stays uninitialised for the whole grace was left by a
// maker killed between making and initialising it (every process would wait on it for good):
// it is initialised here, by the one operation that succeeds once. A set removed meanwhile is
// left to the caller, whose wait on it fails.
void wait_until_made(int sem_id, key_t key)
{
    std::optional<SetState> state = look(sem_id);
    if (!state || made(*state))
        return;
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    const std::chrono::duration<double> grace(dvr::platform::wait_length(maker_grace_seconds));
    double pause = 0.001;
    for (;;) {
        const std::chrono::duration<double> left = grace - (clock::now() - start);
        if (left.count() <= 0)
            break;
        dvr::platform::sleep_monotonic(std::min(pause, left.count()));
        pause = std::min(pause * 2, 0.05);
        state = look(sem_id);
        if (!state || made(*state))
            return;
    }
    if (initialise(sem_id, state->with_mark) == 0)
        debug_log_write("semaphore 0x%x was never set free by its maker: set to 1\n", static_cast<unsigned>(key));
}

// Makes the set of `key` and initialises it: the identifier, or -1 with errno (EEXIST: the
// set exists).
int make(key_t key)
{
    const int sem_id = ::semget(key, made_set_size, create_mode);
    return sem_id >= 0 && initialise_made(sem_id) ? sem_id : -1;
}

int take(int sem_id, short flags)
{
    sembuf op{};
    op.sem_num = lock_sem;
    op.sem_op = -1;
    op.sem_flg = flags;
    return ::semop(sem_id, &op, 1);
}

}  // namespace

extern "C" int init_sem(key_t key)
{
    int sem_id = make(key);
    if (sem_id >= 0)
        return sem_id;
    if (errno == EEXIST) {
        sem_id = ::semget(key, 1, 0);
        if (sem_id >= 0) {
            wait_until_made(sem_id, key);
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
    wait_until_made(sem_id, key);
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
        const int sem_id = ::semget(base + n, made_set_size, create_mode);
        if (sem_id < 0)
            continue;
        const bool set = initialise_made(sem_id);
        const int set_error = errno;
        std::printf("streamer live seme key = %x\n", static_cast<unsigned>(base + n));
        if (!set) {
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
