// A world of its own: runs code in new mount, IPC, PID, UTS and network namespaces with a
// private root file system, so that tests and the simulated recorder can use the recorder's
// real absolute paths (/dev/mtd0, /root/application, /hdda ...) without touching the host.
// See tests/README.md for the layout of a world.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
// A path this kernel lacks (/proc/scsi/scsi, /proc/ide/ide0/hda/model) is written below the
// emulated board's kernel_files directory instead, where the library looks first.
void bind_proc_fixture(const std::string& proc_path, std::string_view content);

// Mounts a fresh tmpfs on `dir` (created when missing): a mounted disk on /hdda, say.
void mount_tmpfs(const std::string& dir);

// ---- Disks ---------------------------------------------------------------------------------
// A disk image, or a stretch of one (a partition), on one of the loop devices the machine
// already has, under the recorder's name for it in the world's /dev (/dev/sdb, /dev/sdb1,
// /dev/hda). This kernel reads no partition table on a loop: a partition is a loop of its own
// at its offset. The loop clears itself when its last user lets go (this handle, a mount of
// it, the world's end), so a killed world frees it. Tests that attach loops run under ctest's
// resource lock "loop_devices" (tests/CMakeLists.txt), so parallel runs do not exhaust them.
struct LoopOptions {
    std::uint64_t offset = 0;   // where the stretch starts in the image, in bytes
    std::uint64_t size = 0;     // its length; 0: to the image's end
    bool read_only = false;
    std::uint32_t sector_size = 0;   // the disk's logical sector size; 0: the loop's 512
};

class LoopDisk {
public:
    LoopDisk(LoopDisk&& other) noexcept;
    LoopDisk& operator=(LoopDisk&& other) noexcept;
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;
    // Lets go of the loop and removes the node.
    ~LoopDisk();

    const std::string& node() const { return node_; }
    // The machine's loop device behind it ("loop3").
    const std::string& loop() const { return loop_; }

private:
    friend LoopDisk attach_loop(const std::string&, const std::string&, const LoopOptions&);
    LoopDisk(int fd, std::string node, std::string loop) : fd_(fd), node_(std::move(node)), loop_(std::move(loop)) {}
    void reset();

    int fd_ = -1;
    std::string node_;
    std::string loop_;
};

// Attaches `image` to the first free loop device (one that another process takes first is
// passed over; with all of them busy it waits, up to two minutes) and makes `node` its block
// device node. Throws std::system_error when it cannot.
LoopDisk attach_loop(const std::string& image, const std::string& node, const LoopOptions& options = {});

// File helpers that throw std::system_error naming the call and the path.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path, mode_t mode = 0755);

// Paths a world keeps for itself. They exist only inside a world.
inline constexpr const char* state_dir = "/run/world";
inline constexpr const char* command_log = "/run/world/commands";
inline constexpr const char* stub_log = "/run/world/stub-calls";
inline constexpr const char* board_settings = "/dev/emulation";
// The emulated board's kernel_files: fixtures of kernel files this kernel lacks.
inline constexpr const char* kernel_files_dir = "/run/world/kernel";

}  // namespace dvr::world
