// A world of its own: runs code in new mount, IPC, PID, UTS and network namespaces with a
// private root file system, so that tests and the simulated recorder can use the recorder's
// real absolute paths (/dev/mtd0, /root/application, /hdda ...) without touching the host.
// See tests/README.md for the layout of a world.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::world {

// A host directory or file made reachable inside the world.
struct Bind {
    std::string source;      // host path
    std::string target;      // path inside the world; empty: the same as source
    bool writable = false;
};

struct Options {
    std::vector<Bind> binds;
    // busybox applets installed over the Debian tools of the same name, as on a recorder.
    std::vector<std::string> busybox_applets = {"ps", "killall"};
    // Fixed waits of the programs (the upgrade's 3 seconds ...) are scaled by this factor.
    double wait_scale = 0.01;
    std::string hostname = "recorder";
};

// Runs `body` as the worker process of a new world and returns the worker's exit status
// (128 + signal number when it was killed). The calling process stays where it is.
// Throws std::system_error when the world cannot be built.
int run(const Options& options, const std::function<int()>& body);

// True inside a world.
bool inside();

// Shell commands ("sh -c TEXT") run in this world so far, oldest first, one per command.
std::vector<std::string> recorded_commands();
void clear_recorded_commands();

// A stand-in for a tool that cannot run here (a disk's hdparm, dvdrecord ...). Each call
// appends what it was given to the stub log, then the stub writes `output` to its standard
// output and exits with `status`. Real tools that run here stay real.
struct StubAnswer {
    std::string output;
    int status = 0;   // 0 to 255
};

// Installs the stub as an executable at `path` (e.g. "/usr/sbin/fdisk"), in place of what
// was there (a link is replaced, not followed). Parent directories are made. Only inside a
// world; nested worlds inherit it with /usr and keep a log of their own.
void install_stub(const std::string& path, const StubAnswer& answer = {});

// One call of a stub: argv[0] is the path that was run (a script cannot see the caller's
// own argv[0]), then the arguments as they were passed; `input` is all of its standard input.
struct StubCall {
    std::vector<std::string> argv;
    std::string input;
};

// The calls of every stub of this world, oldest first.
std::vector<StubCall> stub_calls();
void clear_stub_calls();

// Places `content` over a /proc entry (e.g. "/proc/cmdline") for the rest of the world's life.
void bind_proc_fixture(const std::string& proc_path, std::string_view content);

// Mounts a fresh tmpfs on `dir` (created when missing): a mounted disk on /hdda, say.
void mount_tmpfs(const std::string& dir);

// File helpers that throw std::system_error naming the call and the path.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path, mode_t mode = 0755);

// Paths a world keeps for itself. They exist only inside a world.
inline constexpr const char* state_dir = "/run/world";
inline constexpr const char* command_log = "/run/world/commands";
inline constexpr const char* stub_log = "/run/world/stub-calls";
inline constexpr const char* board_settings = "/dev/emulation";

}  // namespace dvr::world
