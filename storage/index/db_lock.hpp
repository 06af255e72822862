// The index-database lock inside the library, for a scope:
//   ipc::ResourceGuard held(dvr::index::db_lock);
// Re-entrant per thread; taken before the backup index, the logs and the time lock.
#pragma once

#include "system/ipc.hpp"

namespace dvr::index {

// Semaphore 0x507.
extern constinit ipc::ResourceLock db_lock;

}  // namespace dvr::index
