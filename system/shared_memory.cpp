// Thin calls over SysV shared memory for the shared segment.
#include "system/ipc.h"

#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" int shm_create(key_t key, size_t size)
{
    return ::shmget(key, size, IPC_CREAT | 0644);
}

extern "C" void* shm_attach(int shm_id)
{
    return ::shmat(shm_id, nullptr, 0);
}

extern "C" int shm_detach(const void* address)
{
    return ::shmdt(address);
}

extern "C" int shm_remove(int shm_id)
{
    shmid_ds unused{};
    return ::shmctl(shm_id, IPC_RMID, &unused);
}

extern "C" int shm_stat(int shm_id, struct shmid_ds* record)
{
    return ::shmctl(shm_id, IPC_STAT, record);
}
