// The recorder a harness of the files on the first recording disk runs against.
#pragma once

#include "tests/support/recorder_records.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace dvr::fuzz {

// Once per process: the recorder's records attached and zeroed and a tmpfs on /hdda; with
// `quiet`, standard output goes to /dev/null (a parser that prints a line per record would
// drown the fuzzer's own lines, which go to standard error).
inline void recorder_with_hdda(bool quiet)
{
    static const bool ready = [quiet] {
        static test::Recorder recorder;
        world::mount_tmpfs("/hdda");
        if (quiet) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        return true;
    }();
    (void)ready;
}

// The same with a tmpfs on /usba too: a USB stick or a backup disk.
inline void recorder_with_usba()
{
    static const bool ready = [] {
        recorder_with_hdda(true);
        world::mount_tmpfs("/usba");
        return true;
    }();
    (void)ready;
}

}  // namespace dvr::fuzz
