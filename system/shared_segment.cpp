// The shared segment of the recorder's programs and the lock of its configuration record.
#include "system/shared_segment.h"

#include "system/board_traits.hpp"
#include "system/ipc.hpp"
#include "system/machine_info.hpp"

static_assert(SHARED_SEGMENT_SIZE == dvr::board::traits.shared_segment_size);
static_assert(SHARED_SEGMENT_STATUS_OFFSET == dvr::board::traits.shared_status_offset);

machine_info* machine_info_pointer = nullptr;
system_global* system_global_pointer = nullptr;
shared_status* shared_status_pointer = nullptr;
// -1 until attached: 0 is a valid identifier and would name another program's object.
int shared_segment_id = -1;
int system_global_sem_id = -1;
void* shared_segment_base = nullptr;

namespace {

using namespace dvr;

// The lock of system_global. Its identifier is published in system_global_sem_id after
// every call that may have made or attached the semaphore, so that C programs reading the
// global see the one in use.
constinit ipc::ResourceLock system_global_sem {IPC_KEY_SYSTEM_GLOBAL};

int published(int result)
{
    system_global_sem_id = system_global_sem.id();
    return result;
}

void point_into(unsigned char* base)
{
    shared_segment_base = base;
    system_global_pointer = reinterpret_cast<system_global*>(base);
    machine_info_pointer =
        base ? reinterpret_cast<machine_info*>(base + SHARED_SEGMENT_MACHINE_INFO_OFFSET) : nullptr;
    shared_status_pointer =
        base ? reinterpret_cast<shared_status*>(base + SHARED_SEGMENT_STATUS_OFFSET) : nullptr;
}

}  // namespace

extern "C" system_global* system_global_attach(void)
{
    // A segment that cannot be made (say, an older build's smaller one exists) gives -1,
    // and the attach below fails on it.
    shared_segment_id = shm_create(IPC_KEY_SHARED_SEGMENT, SHARED_SEGMENT_SIZE);
    published(system_global_sem.attach());
    void* address = shm_attach(shared_segment_id);
    if (address == nullptr || address == reinterpret_cast<void*>(-1)) {
        point_into(nullptr);
        return nullptr;
    }
    point_into(static_cast<unsigned char*>(address));
    // The board description is read once per boot, by the first program that attaches.
    if (rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 0)
        system_global_fill_machine_info();
    return system_global_pointer;
}

extern "C" int system_global_lock(void)
{
    return published(system_global_sem.lock());
}

extern "C" int system_global_try_lock(void)
{
    return published(system_global_sem.try_lock());
}

extern "C" int system_global_unlock(void)
{
    return system_global_sem.unlock();
}

extern "C" void* shared_segment_reattach(void)
{
    return shm_attach(shared_segment_id);
}
