// How the library and the upgrade program start programs and wait.
#pragma once

#include "platform/fd.hpp"
#include "platform/result.hpp"

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <limits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dvr::platform {

// ---- The shell: fixed command texts only ----------------------------------------------------
// For the command lines that the recorder's programs run exactly as they are written, with
// nothing from outside in them (no name; at most a number that was checked to be one): a
// pipe or a redirection is part of such a text. Everything else goes through `run` or
// `start` below, where no shell sees the arguments.

// As system(3): "/bin/sh -c COMMAND", its status as system(3) gives it (as exited with 127
// when the shell cannot be run, -1 with errno when no child can be made). Started as `run`
// starts a program: standard input from /dev/null, standard output and errors the caller's,
// no other descriptor of the caller's.
int run_shell(const char* command);

// As popen(3) with "r" / pclose(3), started the same way: the stream reads the shell's
// standard output, or is null with errno when the shell cannot be started; close_pipe waits
// for the shell and gives its status (-1 with ECHILD for a stream open_pipe did not open).
std::FILE* open_pipe(const char* command);
int close_pipe(std::FILE* pipe);

// ---- Programs, started without a shell ------------------------------------------------------

// Where one of a started program's standard streams goes.
enum class Stream {
    null,         // /dev/null
    inherit,      // the caller's own
    capture,      // into Exit::output; output and errors both captured share one pipe, in order
    descriptor,   // Command::descriptor
};

struct Command {
    // The arguments, argv[0] first, ended by nullptr. The program run is `program` when set,
    // else argv[0]: a path, or a name without a slash that is looked up in PATH. A file that
    // is no executable fails with ENOEXEC; it is never handed to a shell.
    const char* const* argv = nullptr;
    const char* program = nullptr;
    // Standard input: these bytes and then its end. Unset: /dev/null, so that no program
    // started by the library ever waits on the recorder's console.
    std::optional<std::string_view> input;
    Stream output = Stream::inherit;
    Stream errors = Stream::inherit;
    int descriptor = -1;
    // The program starts in this directory.
    const char* directory = nullptr;
    // Counted from the start on the monotonic clock (the wall clock is set while programs
    // run): a program still running then is killed and reaped, and Exit::timed_out tells so.
    // What it wrote to a captured stream before is in Exit::output, read or not by then.
    std::optional<std::chrono::milliseconds> timeout;
    // Bytes of captured output kept. The rest is read and dropped, so that a talkative
    // program ends as it would, not on a full or broken pipe.
    std::size_t output_limit = std::numeric_limits<std::size_t>::max();
    // The child is made (directory, streams) but waits before its exec until
    // Child::release: the caller undoes nothing when the child cannot even be made.
    bool held = false;
};

// How a program ended.
struct Exit {
    int status = 0;           // as waitpid(2) gives it
    bool timed_out = false;   // killed when its time was up
    std::string output;       // what was captured

    // Ended by itself with this exit code.
    bool exited(int code) const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// A started program. Every descriptor the library opens for it is close-on-exec, and the
// child closes all other descriptors above standard error before its exec: the program gets
// its three standard streams and nothing else of the caller's.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child neither finished nor handed on is killed and reaped: no zombie is left behind
    // when the caller gives up (an exception, an early return).
    ~Child();

    pid_t pid() const { return pid_; }

    // Lets a held child run its program; the failure when it cannot ("execve" and its errno).
    Result<void> release();

    // Feeds the input, reads the output until its end and waits for the program, killing it
    // when its time is up. The output ends when every process holding the pipe has closed it:
    // a program that leaves a background process on its output is waited for, up to its time.
    Result<Exit> finish();

    // The caller reaps the program from now on (wait_for, waitpid); the pipes to it close.
    pid_t hand_on();

private:
    friend Result<Child> start(const Command& command);
    Child() = default;
    void kill_and_reap();

    pid_t pid_ = -1;
    UniqueFd input_;      // write end of its standard input
    UniqueFd output_;     // read end of what is captured
    UniqueFd report_;     // what a held child says of its exec
    UniqueFd gate_;       // a held child waits for a byte here
    std::string input_text_;
    std::size_t output_limit_ = 0;
    std::optional<timespec> deadline_;
};

// Starts the program: the result tells once the program runs (a held one: once its child is
// made). A failure names the step: "pipe2" or "open" (no descriptor left), "fork", "chdir",
// "dup2", "execve" (no such program, not executable ...), with its errno. A program that ran
// and failed is never a failure here: its status is in Exit.
Result<Child> start(const Command& command);

// start and finish in one.
Result<Exit> run(const Command& command);

// The int a C interface gives for a run: its status as waitpid(2) gives it, or -1 with errno
// set when the program could not be started.
int status_or_errno(const Result<Exit>& result);

// A child process of this program that runs `body` and exits with its answer, for work that
// the caller waits for with waitpid(2) while it goes on (a format in the background). Every
// stdio stream is flushed first, so that nothing buffered is written twice. A failure is
// "fork" with its errno.
Result<pid_t> start_function(const std::function<int()>& body);

// Waits for a child through interrupting signals; its status as waitpid(2) gives it, or -1.
int wait_for(pid_t pid);

// ---- Waits ----------------------------------------------------------------------------------

// The fixed waits of the programs. They sleep the whole time even when a signal
// interrupts them; on an emulated board (platform/README.md) the time may be scaled down.
void wait_seconds(unsigned seconds);

// How long a fixed wait of `seconds` lasts, for a wait that polls until then: that long on a
// board, scaled down as wait_seconds is on an emulated one.
double wait_length(unsigned seconds);

// Sleeps that long on the monotonic clock, through interrupting signals.
void sleep_monotonic(double seconds);

// Blocks for good; only a signal's default action or a reset ends it.
[[noreturn]] void wait_forever();

// ---- The board's restart --------------------------------------------------------------------

// Restarts the board at once, as reboot(2) with LINUX_REBOOT_CMD_RESTART does: what is not
// synced is lost. It returns only when the restart is refused: -1 with errno. The emulated
// variant never restarts the machine it runs on: on an emulated board it notes the restart
// (platform/README.md, "Board settings") and waits for whoever plays the board to reset it;
// outside a test world it fails with EPERM.
int restart_board();

}  // namespace dvr::platform
