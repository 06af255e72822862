// The backup-disk slots of the recorder's configuration as the manager's tests lay them out:
// 28 bytes each from offset 862 (enable 0, mounted 1, status 2, device from 12), written out
// here as another program of the recorder knows them; the logs on a tmpfs /hdda.
#pragma once

#include "platform/mount_point.h"
#include "tests/storage/index_records.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace dvr::test {

constexpr std::size_t slot_at = 862;
constexpr std::size_t slot_size = 28;

struct Manager : Recorder {
    Manager()
    {
        world::mount_tmpfs("/hdda");
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    static unsigned char* slot_bytes(int i) { return config.bytes + slot_at + slot_size * static_cast<std::size_t>(i); }
    static void set_slot(int i, std::uint8_t enable, std::uint8_t mounted, std::uint8_t status, const char* device)
    {
        unsigned char* s = slot_bytes(i);
        std::memset(s, 0, slot_size);
        s[0] = enable;
        s[1] = mounted;
        s[2] = status;
        std::strncpy(reinterpret_cast<char*>(s + 12), device, 15);
    }
    static int status(int i) { return slot_bytes(i)[2]; }
    static int mounted(int i) { return slot_bytes(i)[1]; }
    static std::string device(int i) { return std::string(reinterpret_cast<const char*>(slot_bytes(i) + 12)); }
    static std::string file(const char* path) { return exists(path) ? world::read_file(path) : std::string(); }
    static std::string debug() { return file("/hdda/debug.log"); }
    // How often a text stands in the system log.
    static int logged(const std::string& text)
    {
        const std::string log = file("/hdda/system_log.db");
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    static void clear_logs()
    {
        ::unlink("/hdda/debug.log");
        ::unlink("/hdda/system_log.db");
    }
};

inline bool is_mount_point(const char* dir) { return disk_is_mount_point(dir) == 1; }

inline void mount_sized(const char* dir, const char* size)
{
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, (std::string("size=") + size).c_str()), 0) << dir;
}

inline void unmount_all(const char* dir)
{
    while (::umount(dir) == 0) {
    }
}

}  // namespace dvr::test
