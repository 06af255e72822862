// Semaphore locks and queue messages inside the library.
#pragma once

#include "system/ipc.h"
#include "system/record.hpp"

#include <atomic>
#include <cstdint>

DVR_RECORD(dvr::qm, record, QUEUE_MSG_FIELDS, QUEUE_MSG_TEXT_SIZE)

namespace dvr::qm {

// The 256 text bytes: the type word in front of them is a C long, whose width is the
// target's.
inline rec::View<record> view(queue_msg& m) { return rec::View<record>(m.text); }
inline rec::ConstView<record> view(const queue_msg& m) { return rec::ConstView<record>(m.text); }

}  // namespace dvr::qm

namespace dvr::ipc {

// The lock of one resource that several processes share, e.g.
//
//     constinit ipc::ResourceLock log_db_sem{IPC_KEY_LOG_DB};
//     extern "C" int log_db_lock(void) { return log_db_sem.lock(); }
//     extern "C" int log_db_unlock(void) { return log_db_sem.unlock(); }
//
//     void rewrite()
//     {
//         ipc::ResourceGuard held(log_db_sem);
//         ...
//     }
//
// The identifier starts at -1 and the first lock creates or attaches the semaphore
// (init_sem). Lock is wait_sem, unlock is signal_sem_wait_signal. A wait that fails because
// the semaphore was removed meanwhile (EIDRM, or EINVAL for an identifier that names none
// any more) attaches or creates it again and waits again. Only while the semaphore cannot
// be made does lock fail (a debug line says so) and the caller run without it, as the
// recorder's programs always have; the next lock tries to make it again.
//
// Re-entrant per thread: the storage code calls functions that take the lock it already
// holds. Each thread counts how deep it holds each semaphore (by key): the semaphore is
// taken going from 0 to 1 and released going from 1 to 0; the calls in between only count.
// Another thread of the same process waits as another process does. A forked child holds
// nothing (the kernel does not hand down the semaphore's undo), so it starts at depth 0.
// Unlock gives back only what this thread holds: at depth 0 it does nothing, since setting
// the value to 1 there would free a lock that another process holds.
//
// Lock order, never reversed (a thread holding one of these takes only those after it):
// index 0x507, backup index 0x604, logs 0x508, time 0x509. In the debug and sanitizer
// builds a thread that waits for one of them while holding one ranked after it aborts,
// naming both keys.
class ResourceLock {
public:
    explicit constexpr ResourceLock(key_t key) : key_(key) {}
    ResourceLock(const ResourceLock&) = delete;
    ResourceLock& operator=(const ResourceLock&) = delete;

    // 0 taken (or already held by this thread), -1 not taken: the semaphore cannot be made
    // or waited on.
    int lock();
    // try_wait_sem's result: 0 taken (or already held by this thread), -1 busy or not made.
    int try_lock();
    // 0 while this thread still holds it deeper or does not hold it at all, else
    // signal_sem_wait_signal's result for the semaphore it took.
    int unlock();

    // Makes the semaphore now when it is not yet (for a resource that does it at open).
    int create();
    // Attaches the existing semaphore, or creates it (get_sem), whatever was held before.
    int attach();

    int id() const { return id_.load(std::memory_order_relaxed); }

private:
    // Takes the semaphore with `take` (wait_sem, try_wait_sem) unless this thread holds it.
    int nest(int (*take)(int), bool waits);
    // The identifier `id` names no semaphore any more: the next create() makes it anew.
    void forget(int id);

    key_t key_;
    // Threads of one process make and forget it at once.
    std::atomic<int> id_ {-1};
};

// Whether this build aborts on a lock taken against the order (the debug and sanitizer
// builds).
#if !defined(NDEBUG) || defined(DVR_LOCK_ORDER_CHECK)
inline constexpr bool lock_order_checked = true;
#else
inline constexpr bool lock_order_checked = false;
#endif

// Holds a ResourceLock for a scope: taken on construction, given back on every way out,
// an exception included. When the lock could not be taken the scope runs without it and
// nothing is given back.
class ResourceGuard {
public:
    explicit ResourceGuard(ResourceLock& lock) : lock_(&lock), held_(lock.lock() == 0) {}
    ~ResourceGuard() { release(); }
    ResourceGuard(const ResourceGuard&) = delete;
    ResourceGuard& operator=(const ResourceGuard&) = delete;

    bool held() const { return held_; }

    // Gives it back before the scope ends (e.g. before exit(), which runs no destructor).
    void release()
    {
        if (held_) {
            held_ = false;
            lock_->unlock();
        }
    }

private:
    ResourceLock* lock_;
    bool held_;
};

// A zeroed message with its type and first three words, for the library's fixed senders.
queue_msg make_message(int index, std::uint32_t sender, std::uint32_t command,
                       std::uint32_t argument = 0);

}  // namespace dvr::ipc
