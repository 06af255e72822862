// Owning handles, one type per kind of resource: descriptors, stdio streams, directory
// streams, mappings, attached shared memory and SysV objects that their maker removes.
// Early returns then leak nothing.
//
// Every handle closes what it holds when it goes, keeps errno across that close (so a caller
// can still report the error that made it give up), and hands its resource on only when asked:
// release() gives it up, a move takes it over.
#pragma once

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace dvr {

// `Kind` names the resource: `Value` what identifies it, `none()` the value that holds
// nothing (what the call that makes one returns on failure), `holds(value)` whether a value
// is a resource and `close(value)` the call that gives one back.
template <typename Kind>
class Unique {
public:
    using Value = typename Kind::Value;

    Unique() = default;
    explicit Unique(Value value) : value_(value) {}
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& other) noexcept : value_(other.release()) {}
    Unique& operator=(Unique&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~Unique() { reset(); }

    Value get() const { return value_; }
    explicit operator bool() const { return Kind::holds(value_); }

    // Hands the resource on; this handle no longer closes it.
    Value release() { return std::exchange(value_, Kind::none()); }

    // Gives back what is held and holds `value` instead.
    void reset(Value value = Kind::none())
    {
        if (*this) {
            const int saved = errno;
            Kind::close(value_);
            errno = saved;
        }
        value_ = value;
    }

private:
    Value value_ = Kind::none();
};

namespace handle {

// close(2) is not retried on EINTR: Linux has released the descriptor either way, and a
// second close could hit a descriptor another thread has just opened.
struct Descriptor {
    using Value = int;
    static constexpr int none() { return -1; }
    static constexpr bool holds(int fd) { return fd >= 0; }
    static void close(int fd) { ::close(fd); }
};

struct Stream {
    using Value = std::FILE*;
    static constexpr std::FILE* none() { return nullptr; }
    static constexpr bool holds(std::FILE* file) { return file != nullptr; }
    static void close(std::FILE* file) { std::fclose(file); }
};

struct Directory {
    using Value = DIR*;
    static constexpr DIR* none() { return nullptr; }
    static constexpr bool holds(DIR* dir) { return dir != nullptr; }
    static void close(DIR* dir) { ::closedir(dir); }
};

// A mapping is its address and its length; mmap's failure value holds nothing.
struct Mapping {
    struct Value {
        void* address;
        std::size_t length;
    };
    static Value none() { return {MAP_FAILED, 0}; }
    static bool holds(Value mapping) { return mapping.address != MAP_FAILED; }
    static void close(Value mapping) { ::munmap(mapping.address, mapping.length); }
};

// An attached shared-memory segment; shmat's failure value, (void*)-1, holds nothing.
struct Attachment {
    using Value = void*;
    static Value none() { return reinterpret_cast<void*>(-1); }
    static bool holds(void* address) { return address != none(); }
    static void close(void* address) { ::shmdt(address); }
};

// A SysV object that whoever made it removes when done with it (a test, a tool): the
// object goes for every process, not only for this one.
enum class IpcKind { semaphore, queue, segment };
struct IpcObject {
    struct Value {
        IpcKind kind;
        int id;
    };
    static constexpr Value none() { return {IpcKind::semaphore, -1}; }
    static constexpr bool holds(Value object) { return object.id >= 0; }
    static void close(Value object)
    {
        switch (object.kind) {
        case IpcKind::semaphore:
            ::semctl(object.id, 0, IPC_RMID);
            break;
        case IpcKind::queue:
            ::msgctl(object.id, IPC_RMID, nullptr);
            break;
        case IpcKind::segment:
            ::shmctl(object.id, IPC_RMID, nullptr);
            break;
        }
    }
};

}  // namespace handle

using UniqueFd = Unique<handle::Descriptor>;
using UniqueFile = Unique<handle::Stream>;
using UniqueDir = Unique<handle::Directory>;
using UniqueMapping = Unique<handle::Mapping>;
using UniqueAttachment = Unique<handle::Attachment>;
using UniqueIpcObject = Unique<handle::IpcObject>;
using handle::IpcKind;

}  // namespace dvr
