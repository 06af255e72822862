// The simulated recorder: lays out a recorder of either board generation in the current
// world (emulated flash, /root/application, the recorder's running programs, a package)
// and runs that generation's fwkeeper there as a recorder would, then tells what happened.
// It must run inside a world (tests/world): it writes to /dev, /root and /sys.
#pragma once

#include "platform/emul/framebuffer.hpp"
#include "tools/simrec/layout.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dvr::simrec {

// A signal for fwkeeper, sent once its standard output holds `after` (at once when empty).
struct SignalAt {
    int signo;
    std::string after;
};

// Something the board's surroundings do once fwkeeper's standard output holds `after` (a USB
// stick pulled): run once, in the simulator, while fwkeeper goes on.
struct EventAt {
    std::string after;
    std::function<void()> act;
};

// Faults of one emulated flash partition (platform/README.md); offsets in the partition.
struct FlashFaults {
    std::vector<std::uint32_t> bad_blocks;
    std::vector<std::uint32_t> erase_fails;
    std::vector<std::uint32_t> write_fails;        // every write there fails
    std::vector<std::uint32_t> write_fails_once;   // only the first one
    std::string bad_block_query;                   // "unsupported" or "fails"; empty: answers
    // Further description lines, e.g. "reported_erasesize = 0" (a driver whose MEMGETINFO
    // gives geometry a program cannot work with).
    std::vector<std::string> description;
};

// The medium under flash.bin fails at `offset`: reads of it through the device seam that
// would return that byte fail with EIO once `passes` of them have gone through (the board
// setting read_fails, platform/README.md). 0 passes: the first look at it fails; 1: the
// package check's read passes and the write's fails.
struct PackageReadFault {
    std::uint64_t offset;
    unsigned passes;
};

// The package's up_table: a file, a directory in its place (it opens and cannot be read), or a
// file on a medium that cannot give its first byte (EIO, the board setting read_fails).
enum class PackageTable { file, directory, unreadable };

struct Options {
    Board board = Board::newer;
    std::string fwkeeper;                // that board's fwkeeper binary
    std::vector<std::string> args;       // exactly one: USB mode
    std::set<std::string> same_versions; // images the installed tables share with the package
    std::set<int> missing_devices;       // mtd numbers without a device node
    bool package = true;                 // false: no flash.bin
    bool dvrinfo = true;                 // false: no /root/application/dvrinfo
    bool keep_flash = false;             // reuse flash contents left by an earlier run
    std::vector<SignalAt> signals;       // sent in this order, each once
    std::vector<EventAt> events;         // each once, in this order
    std::map<int, FlashFaults> flash_faults;   // by mtd number
    std::set<int> plain_devices;         // mtd numbers whose node is a plain file, no flash
    bool package_unreadable = false;     // flash.bin opens but cannot be read (a directory)
    PackageTable package_table = PackageTable::file;
    bool gpio = true;                    // false: no /dev/higpio, the watchdog cannot be armed
    std::optional<std::uint64_t> package_bytes;  // flash.bin cut to this many bytes
    std::optional<PackageReadFault> package_read_fault;
    std::chrono::milliseconds timeout {60000};
    bool hardware_watchdog = false;      // watchdog_period whatever the board settings' wait_scale
    std::string screen_png;              // save what the screen shows at the end here
    // Save what the screen shows when this text first appears on fwkeeper's output (the
    // program is held still meanwhile).
    std::string moment_text;
    std::string moment_png;
};

// Everything in the world that a run is seen through.
inline constexpr const char* flash_state_dir = "/var/lib/flash";
inline constexpr const char* application_dir = "/root/application";
inline constexpr const char* yaffs_gc_control = "/sys/module/yaffs/parameters/yaffs_gc_control";
// The layer the recorder's display shows (both simulated boards' processors drive it), and
// where the framebuffer layers keep their state.
inline constexpr const char* screen_device = "/dev/fb0";
inline constexpr const char* screen_state_dir = "/var/lib/screen";
inline constexpr const char* gpio_state_dir = "/var/lib/gpio";
// Where the emulated board notes a restart a program asked the kernel for (platform/README.md).
inline constexpr const char* restart_state = "/dev/emulation.restart";

// The board's watchdog resets it this long after its count started. The simulator takes
// the same time to decide that a board which said "upgrade failed" without arming it waits
// for a technician. The board settings' wait_scale shortens both, as it does the program's
// own waits, unless Options::hardware_watchdog asks for this period: a test that looks at
// what the program does once it has armed the watchdog or given up measures it.
inline constexpr std::chrono::milliseconds watchdog_period {2000};

struct Output {
    bool error;          // standard error
    std::string text;
};

// What an image's partition holds after a run, against the package and the program's word.
struct ImageCheck {
    enum class Verdict {
        written,     // as the package has it (bad blocks skipped, the rest erased)
        same,        // the program said "Same" and the partition is as it was
        untouched,   // as it was, although not "Same": not handled, or failed before a change
        wrong,       // anything else
    };
    std::string image;
    int mtd = -1;
    std::string said;                    // "Diff", "Same", or empty when not handled
    Verdict verdict = Verdict::wrong;
    bool matches_package = false;
    std::uint64_t first_difference = 0;  // offset in the partition (of the page for oob)
    bool difference_in_oob = false;
    std::uint32_t pages_cut = 0;         // image pages that found no good block
    std::uint32_t data_pages_cut = 0;    // those of them that are not blank: not on the flash
};

struct Run {
    // How the program ended.
    bool exited = false;
    int exit_status = -1;
    bool watchdog_reset = false; // armed the watchdog, which reset the board after its period
    std::chrono::milliseconds reset_after {0};   // from the watchdog's start to the reset
    std::chrono::milliseconds watchdog_period {0};   // the period of this run's watchdog
    bool restarted = false;      // restarted the board itself (reboot(2)), which was done at once
    bool timed_out = false;      // neither ended nor reset in time: the watchdog never ran out
    // It said "upgrade failed" and was still running a watchdog period later, the watchdog
    // not armed: it waits for a technician (the simulator then ends it).
    bool waiting = false;
    int signal = 0;              // killed by this signal (other than the simulator's)
    std::vector<int> signals_sent;   // Options::signals that were sent, in order

    std::string out;             // standard output as written
    std::string err;             // standard error as written
    std::vector<Output> transcript;  // both, in the order they arrived

    std::vector<std::string> commands;       // shell commands, in order
    std::vector<std::string> stopped;        // recorder programs it stopped
    std::vector<std::string> left_running;   // recorder programs still running after it
    std::vector<std::string> package_left;   // files left in the package directory
    std::string gc_control_before, gc_control_after;   // newer board
    std::vector<int> shm_keys_removed;       // older board: 0x201, 0x700, 0x206
    std::vector<std::string> gc_threads_killed;   // older board: jffs2_gcd_mtdN

    // The screen after the run; nothing when it could not be read (screen_error says why).
    std::optional<emul::Screen> screen;
    std::string screen_error;
    bool screen_saved = false;          // to options.screen_png
    bool moment_seen = false;           // options.moment_text appeared on the output
    bool moment_saved = false;          // to options.moment_png
    // Register writes of the GPIO driver (the watchdog's), as (offset, value), in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> register_writes;
    std::vector<ImageCheck> images;          // by image, in package order
};

class Recorder {
public:
    explicit Recorder(Options options);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Lays the recorder out; idempotent for the parts a later run keeps.
    void lay_out();
    // Starts the recorder's own programs, runs fwkeeper in the package directory and
    // reports. The board's watchdog ends the run once the program has armed it.
    Run run();

    const Options& options() const { return options_; }
    std::string package_dir() const;
    static std::string dvrinfo_text(Board board);

private:
    struct Daemon;
    void write_flash();
    void write_device_node(int mtd, const std::string& description);
    void write_package();
    void write_application();
    void write_gpio();
    void write_board_settings();
    void write_screen();
    void start_daemons();
    void collect_daemons(Run& run);

    Options options_;
    std::vector<Daemon> daemons_;
};

// Where the package lies: on the USB stick in USB mode.
std::string package_dir(const Options& options);

// The package in `dir`, made empty first: flash.bin (or what the options make of it),
// up_table, older boards' version file, and the options' program as "fwkeeper".
void write_package(const Options& options, const std::string& dir);

// The installed firmware's version table and older boards' version file, as
// /root/application holds them.
std::string installed_up_table(const Options& options);
std::string installed_version_file(const Options& options);

// A readable account of a run, for the demo and for test failures.
std::string report(const Options& options, const Run& run);

}  // namespace dvr::simrec
