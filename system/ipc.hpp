// Semaphore locks and queue messages inside the library.
#pragma once

#include "system/ipc.h"
#include "system/record.hpp"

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
// The identifier starts at -1 and the first lock creates or attaches the semaphore
// (init_sem). Lock is wait_sem, unlock is signal_sem_wait_signal. While the semaphore
// cannot be made the identifier stays -1: lock fails at once and the caller runs without
// the lock (callers do not look at the result), unlock does nothing, and the next lock tries
// to make it again. lock() and unlock() make it a BasicLockable for std::lock_guard.
class ResourceLock {
public:
    explicit constexpr ResourceLock(key_t key) : key_(key) {}
    ResourceLock(const ResourceLock&) = delete;
    ResourceLock& operator=(const ResourceLock&) = delete;

    // wait_sem's result: 0 taken, -1 not taken.
    int lock();
    // try_wait_sem's result: 0 taken, -1 busy or not made.
    int try_lock();
    // 0 while the semaphore was never made, else signal_sem_wait_signal's result.
    int unlock();

    // Makes the semaphore now when it is not yet (for a resource that does it at open).
    int create();
    // Attaches the existing semaphore, or creates it (get_sem), whatever was held before.
    int attach();

    int id() const { return id_; }

private:
    key_t key_;
    int id_ = -1;
};

// A zeroed message with its type and first three words, for the library's fixed senders.
queue_msg make_message(int index, std::uint32_t sender, std::uint32_t command,
                       std::uint32_t argument = 0);

}  // namespace dvr::ipc
