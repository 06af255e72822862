// Settings of an emulated board, from the file /dev/emulation (a board description).
// On a real board the file does not exist and every setting has its real value.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace dvr::emul {

inline constexpr const char* board_settings_path = "/dev/emulation";

// Factor applied to the fixed waits of the programs; 1 on a real board.
double wait_scale();

// Bytes of media memory the board has for canvases (platform/media_memory.hpp).
std::uint64_t media_memory_size();

// The directory whose files stand for the board kernel's files (`kernel_files`): DIR/proc/scsi/scsi
// for /proc/scsi/scsi. Nothing on a real board or when the setting is missing.
std::optional<std::string> kernel_files_dir();

// Whether this is an emulated board (the settings file is there).
bool is_board();

// The emulated board's wall clock: false on a real board (`now` untouched). It reads the
// real clock until a program sets it, and runs on from the time set after that.
bool clock_now(timeval& now);

// A file whose reads fail (setting `read_fails`): a medium that cannot give the bytes at
// `offset`. Reads of the file through the seam that would return that byte fail with EIO once
// `passes` of them have gone through; a read that starts before it returns the bytes before
// it, as a failing disk does.
struct ReadFault {
    std::string path;
    std::uint64_t offset = 0;
    unsigned passes = 0;
};
std::optional<ReadFault> read_fault();

// Sets the emulated board's clock (kept in its state file): 0, or -1 with errno (ENODEV on a
// real board).
int set_clock(const timeval& time);

// Notes a restart of the emulated board in its state file (setting `restart`): 0, or -1 with
// errno (EPERM without board settings: the machine itself is never restarted).
int note_restart();

}  // namespace dvr::emul
