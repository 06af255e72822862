#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

// Toolchains whose kernel headers predate close_range (Linux 5.9) still get its number, which
// is the same on every architecture.
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

extern char** environ;

namespace dvr::platform {

namespace {

constexpr const char* shell_path = "/bin/sh";

// The children of open_pipe's streams, until close_pipe reaps them.
std::mutex pipes_lock;
std::vector<std::pair<std::FILE*, pid_t>> pipe_children;

}  // namespace

// Through `run` rather than system(3): the shell, and what it starts, get the standard streams
// and nothing else of the caller's.
int run_shell(const char* command)
{
    if (!command) {
        errno = EINVAL;
        return -1;
    }
    const char* argv[] = {"sh", "-c", command, nullptr};
    const Result<Exit> done = run({.argv = argv, .program = shell_path});
    if (done)
        return done->status;
    // A shell that cannot be run reads as system(3) tells it: as if it exited with 127.
    if (std::strcmp(done.error().call, "execve") == 0)
        return 127 << 8;
    errno = done.error().error;
    return -1;
}

std::FILE* open_pipe(const char* command)
{
    if (!command) {
        errno = EINVAL;
        return nullptr;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return nullptr;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    const char* argv[] = {"sh", "-c", command, nullptr};
    Result<Child> child =
        start({.argv = argv, .program = shell_path, .output = Stream::descriptor, .descriptor = write_end.get()});
    if (!child) {
        errno = child.error().error;
        return nullptr;
    }
    write_end.reset();
    std::FILE* file = ::fdopen(read_end.get(), "r");
    if (!file)
        return nullptr;   // the shell is killed and reaped with its Child
    read_end.release();
    std::lock_guard guard(pipes_lock);
    pipe_children.emplace_back(file, child->hand_on());
    return file;
}

int close_pipe(std::FILE* pipe)
{
    pid_t pid = -1;
    {
        std::lock_guard guard(pipes_lock);
        const auto it = std::find_if(pipe_children.begin(), pipe_children.end(),
                                     [&](const auto& entry) { return entry.first == pipe; });
        if (it != pipe_children.end()) {
            pid = it->second;
            pipe_children.erase(it);
        }
    }
    if (pid < 0) {
        errno = ECHILD;
        return -1;
    }
    std::fclose(pipe);
    return wait_for(pid);
}

namespace {

// ---- The child's side ----------------------------------------------------------------------
// Between fork and exec the child of a threaded process may only make async-signal-safe
// calls: everything it needs is prepared by the parent, and a failure goes back to the parent
// as one fixed-size record on a close-on-exec pipe. End of file on that pipe, with no record,
// means the exec happened. posix_spawn cannot be relied on for this: where it forks instead
// of sharing memory (qemu-user), a failed exec looks like a program that exited with 127.

enum Step : int { step_ready, step_dup, step_chdir, step_execve };
constexpr const char* step_calls[] = {"ready", "dup2", "chdir", "execve"};

struct Report {
    int step;
    int error;
};

struct Plan {
    int streams[3] = {-1, -1, -1};   // what becomes descriptor 0, 1, 2; -1: left as it is
    int report = -1;
    int gate = -1;
    int fd_limit = 0;                // without close_range and /proc: every number below is closed
    const char* directory = nullptr;
    const char* const* candidates = nullptr;   // the program's possible paths, in PATH order
    std::size_t candidate_count = 0;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    sigset_t mask {};                // the caller's, which the program inherits as with exec
};

void report(int fd, Step step, int error)
{
    const Report r {step, error};
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void fail(const Plan& plan, Step step)
{
    report(plan.report, step, errno);
    ::_exit(127);
}

// Moves a descriptor of ours off 0, 1 and 2 (the caller may have closed its standard
// streams, so a pipe can have one of their numbers), keeping it close-on-exec.
int lift(const Plan& plan, int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        fail(plan, step_dup);
    return moved;
}

bool kept(const Plan& plan, int fd)
{
    return fd <= STDERR_FILENO || fd == plan.report || fd == plan.gate;
}

// The child's descriptors are its own copy of the caller's table, taken at the vfork: one
// that another thread of the caller opens afterwards is not among them, one it opened before
// is closed here. close_range (Linux 5.9) closes them in one call; the boards' older kernels
// answer ENOSYS, and the child then lists its own table with the bare system calls (no
// opendir: it allocates, which a vfork child must not) and closes what it finds, or, without
// /proc, every number up to the limit. Only system calls, all async-signal-safe.
bool close_range_above(unsigned first, unsigned last)
{
    return first > last || ::syscall(SYS_close_range, first, last, 0) == 0;
}

bool close_by_range(const Plan& plan)
{
    int keep[2] = {std::min(plan.report, plan.gate), std::max(plan.report, plan.gate)};
    unsigned first = STDERR_FILENO + 1;
    for (int fd : keep) {
        if (fd <= STDERR_FILENO)
            continue;
        if (!close_range_above(first, static_cast<unsigned>(fd) - 1))
            return false;
        first = static_cast<unsigned>(fd) + 1;
    }
    return close_range_above(first, ~0U);
}

bool close_by_listing(const Plan& plan)
{
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // linux_dirent64: u64 inode, s64 offset, u16 record length, u8 type, the name.
    constexpr std::size_t length_at = 16;
    constexpr std::size_t name_at = 19;
    alignas(8) char entries[4096];
    long got;
    while ((got = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            unsigned short length = 0;
            std::memcpy(&length, entries + at + length_at, sizeof length);
            const char* name = entries + at + name_at;
            at += length;
            std::uint64_t fd = 0;
            const char* c = name;
            for (; *c >= '0' && *c <= '9' && c - name < 10; ++c)
                fd = fd * 10 + static_cast<std::uint64_t>(*c - '0');
            if (c != name && *c == '\0' && fd <= INT_MAX && static_cast<int>(fd) != dir &&
                !kept(plan, static_cast<int>(fd)))
                ::close(static_cast<int>(fd));
        }
    }
    ::close(dir);
    return got == 0;
}

void close_inherited(const Plan& plan)
{
    if (close_by_range(plan) || close_by_listing(plan))
        return;
    for (int fd = STDERR_FILENO + 1; fd < plan.fd_limit; ++fd) {
        if (!kept(plan, fd))
            ::close(fd);
    }
}

// Runs in a vfork child, on the caller's stack below the caller's frame: it works on a copy
// of the plan in its own frame and never returns.
[[noreturn, gnu::noinline]] void child_main(const Plan& given)
{
    Plan plan = given;
    plan.report = lift(plan, plan.report);
    plan.gate = lift(plan, plan.gate);
    for (int& source : plan.streams) {
        const int old = source;
        const int moved = lift(plan, old);
        for (int& same : plan.streams) {
            if (same == old)
                same = moved;
        }
    }
    for (int target = 0; target < 3; ++target) {
        // dup2 clears close-on-exec on the copy: only the three standard streams pass on.
        if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0)
            fail(plan, step_dup);
    }
    close_inherited(plan);
    if (plan.directory && ::chdir(plan.directory) != 0)
        fail(plan, step_chdir);
    if (plan.gate >= 0) {
        report(plan.report, step_ready, 0);
        char go = 0;
        ssize_t n;
        while ((n = ::read(plan.gate, &go, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1)
            ::_exit(127);   // the caller let go of it without releasing it
    }
    // Handlers would be reset by the exec anyway; ignored signals stay ignored, as with exec.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0)
            continue;
        if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            ::sigaction(sig, &action, nullptr);
        }
    }
    ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);

    // As execvp searches PATH: a directory without the program is passed over, a found file
    // that may not be run is remembered; but never a shell for a file without a #! line.
    int error = ENOENT;
    bool denied = false;
    for (std::size_t i = 0; i < plan.candidate_count; ++i) {
        ::execve(plan.candidates[i], plan.argv, plan.envp);
        error = errno;
        if (error == EACCES)
            denied = true;
        else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT)
            break;
    }
    errno = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
    fail(plan, step_execve);
}

// ---- The parent's side ---------------------------------------------------------------------

timespec monotonic_now()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec add(timespec at, std::chrono::milliseconds span)
{
    const long long ms = std::max<long long>(span.count(), 0);
    at.tv_sec += static_cast<time_t>(ms / 1000);
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        ++at.tv_sec;
    }
    return at;
}

// Milliseconds left until `deadline`, rounded up so that a wait does not wake just before it;
// 0 once it has passed.
int milliseconds_left(const timespec& deadline)
{
    const timespec now = monotonic_now();
    const long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                         (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((ns + 999999) / 1000000, INT_MAX));
}

std::vector<std::string> program_paths(const char* program)
{
    if (std::strchr(program, '/'))
        return {program};
    std::vector<std::string> paths;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    for (;;) {
        const std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        paths.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return paths;
}

int fd_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536)
        return 65536;
    return static_cast<int>(limit.rlim_cur);
}

// Reads the child's report: nothing (end of file) when it went as far as `expected` allows.
std::optional<Report> read_report(int fd)
{
    Report r {};
    ssize_t n;
    while ((n = ::read(fd, &r, sizeof r)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof r))
        return r;
    return std::nullopt;
}

SysError error_of(const Report& r)
{
    const int step = r.step >= 0 && r.step <= step_execve ? r.step : step_execve;
    return {step_calls[step], r.error};
}

// Writing to a program that stopped reading must not end the caller with SIGPIPE: the signal
// is blocked in this thread while the input is fed, and one that the write raised is taken
// back before the mask is restored.
class QuietPipe {
public:
    QuietPipe()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~QuietPipe()
    {
        if (raised && !was_pending_) {
            const timespec none {};
            while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

    bool raised = false;

private:
    sigset_t pipe_ {};
    sigset_t old_ {};
    bool was_pending_ = false;
};

}  // namespace

Result<Child> start(const Command& command)
{
    if (!command.argv || !command.argv[0] ||
        ((command.output == Stream::descriptor || command.errors == Stream::descriptor) && command.descriptor < 0))
        return SysError {"execve", EINVAL};

    const std::vector<std::string> paths = program_paths(command.program ? command.program : command.argv[0]);
    std::vector<const char*> candidates;
    for (const std::string& p : paths)
        candidates.push_back(p.c_str());

    UniqueFd report_read, report_write, gate_read, gate_write, input_read, input_write, output_read, output_write,
        null;
    auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
        return true;
    };
    if (!make_pipe(report_read, report_write) || (command.held && !make_pipe(gate_read, gate_write)) ||
        (command.input && !make_pipe(input_read, input_write)))
        return last_error("pipe2");
    const bool capture = command.output == Stream::capture || command.errors == Stream::capture;
    if (capture && !make_pipe(output_read, output_write))
        return last_error("pipe2");
    if (!command.input || command.output == Stream::null || command.errors == Stream::null) {
        null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null)
            return last_error("open");
    }

    auto source = [&](Stream stream) {
        switch (stream) {
        case Stream::null: return null.get();
        case Stream::capture: return output_write.get();
        case Stream::descriptor: return command.descriptor;
        case Stream::inherit: break;
        }
        return -1;
    };
    Plan plan;
    plan.streams[0] = command.input ? input_read.get() : null.get();
    plan.streams[1] = source(command.output);
    plan.streams[2] = source(command.errors);
    plan.report = report_write.get();
    plan.gate = gate_read.get();
    plan.fd_limit = fd_limit();
    plan.directory = command.directory;
    plan.candidates = candidates.data();
    plan.candidate_count = candidates.size();
    plan.argv = const_cast<char* const*>(command.argv);
    plan.envp = environ;

    Child child;
    if (command.input) {
        child.input_text_ = std::string(*command.input);
        // Fed between reads of the output: a full pipe must not stop the caller.
        ::fcntl(input_write.get(), F_SETFL, O_NONBLOCK);
    }
    child.output_limit_ = command.output_limit;
    if (command.timeout)
        child.deadline_ = add(monotonic_now(), *command.timeout);

    // No handler of the caller's may run in the child before its exec. vfork: the caller
    // waits for the exec anyway, and copying its page tables would cost more than the program
    // it starts (qemu-user forks instead, which the report pipe does not mind). A held child
    // waits for its caller, which vfork would keep waiting for the child.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
    const pid_t pid = command.held ? ::fork() : ::vfork();
    if (pid == 0)
        child_main(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    if (pid < 0)
        return SysError {"fork", fork_error};

    report_write.reset();
    gate_read.reset();
    input_read.reset();
    output_write.reset();
    child.pid_ = pid;
    const std::optional<Report> r = read_report(report_read.get());
    if ((r && r->step != step_ready) || (command.held && !r)) {
        wait_for(pid);
        child.pid_ = -1;
        // A held child that ended without a word was killed before it got ready.
        return r ? error_of(*r) : SysError {"fork", ECHILD};
    }
    child.input_ = std::move(input_write);
    child.output_ = std::move(output_read);
    if (command.held) {
        child.report_ = std::move(report_read);
        child.gate_ = std::move(gate_write);
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::move(other.input_)), output_(std::move(other.output_)),
      report_(std::move(other.report_)), gate_(std::move(other.gate_)), input_text_(std::move(other.input_text_)),
      output_limit_(other.output_limit_), deadline_(other.deadline_)
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        report_ = std::move(other.report_);
        gate_ = std::move(other.gate_);
        input_text_ = std::move(other.input_text_);
        output_limit_ = other.output_limit_;
        deadline_ = other.deadline_;
    }
    return *this;
}

Child::~Child()
{
    kill_and_reap();
}

void Child::kill_and_reap()
{
    gate_.reset();
    input_.reset();
    output_.reset();
    report_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_for(pid_);
    }
    pid_ = -1;
}

Result<void> Child::release()
{
    if (pid_ <= 0 || !gate_)
        return SysError {"execve", EINVAL};
    {
        QuietPipe quiet;
        const char go = 1;
        ssize_t n;
        while ((n = ::write(gate_.get(), &go, 1)) < 0 && errno == EINTR) {
        }
        quiet.raised = n < 0 && errno == EPIPE;
    }
    gate_.reset();
    const std::optional<Report> r = read_report(report_.get());
    report_.reset();
    if (r) {
        wait_for(pid_);
        pid_ = -1;
        return error_of(*r);
    }
    return {};
}

Result<Exit> Child::finish()
{
    if (pid_ <= 0)
        return SysError {"waitpid", ECHILD};
    if (gate_) {
        if (Result<void> released = release(); !released)
            return released.error();
    }
    Exit exit;
    std::size_t fed = 0;
    std::optional<QuietPipe> quiet;
    if (input_)
        quiet.emplace();
    if (input_ && input_text_.empty())
        input_.reset();
    std::array<char, 16384> buffer;
    // Captured output up to the limit; the rest is read and dropped.
    auto keep = [&](ssize_t n) {
        const std::size_t room = output_limit_ - std::min(output_limit_, exit.output.size());
        exit.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
    };
    while (input_ || output_) {
        int wait = -1;
        if (deadline_ && (wait = milliseconds_left(*deadline_)) == 0) {
            exit.timed_out = true;
            break;
        }
        pollfd fds[2] = {{input_.get(), POLLOUT, 0}, {output_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return last_error("poll");
        }
        if (fds[0].revents) {
            const ssize_t n = ::write(input_.get(), input_text_.data() + fed, input_text_.size() - fed);
            if (n >= 0)
                fed += static_cast<std::size_t>(n);
            else if (errno == EPIPE)
                quiet->raised = true;
            // All of it, or a program that stopped reading: its end of file either way.
            if (fed == input_text_.size() || (n < 0 && errno != EINTR && errno != EAGAIN))
                input_.reset();
        }
        if (fds[1].revents) {
            const ssize_t n = ::read(output_.get(), buffer.data(), buffer.size());
            if (n > 0) {
                keep(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                output_.reset();
            }
        }
    }
    input_.reset();
    if (exit.timed_out && output_) {
        // What the program wrote before it was killed is part of its output, however late
        // this process came to read it: once it is gone, what it left in the pipe is taken
        // (only that: a process it started may still hold the pipe and write on).
        ::kill(pid_, SIGKILL);
        exit.status = wait_for(pid_);
        pid_ = -1;
        int waiting = 0;
        if (::ioctl(output_.get(), FIONREAD, &waiting) == 0) {
            for (std::size_t left = static_cast<std::size_t>(std::max(waiting, 0)); left > 0;) {
                const ssize_t n = ::read(output_.get(), buffer.data(), std::min(left, buffer.size()));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                keep(n);
                left -= static_cast<std::size_t>(n);
            }
        }
        output_.reset();
        return exit;
    }
    output_.reset();

    // The pipes are closed; the program may still run (it never wrote to one).
    long long pause_ms = 1;
    while (!exit.timed_out) {
        const pid_t got = ::waitpid(pid_, &exit.status, deadline_ ? WNOHANG : 0);
        if (got == pid_) {
            pid_ = -1;
            return exit;
        }
        if (got < 0 && errno != EINTR)
            return last_error("waitpid");
        if (got == 0) {
            const int left = milliseconds_left(*deadline_);
            if (left == 0) {
                exit.timed_out = true;
                break;
            }
            sleep_monotonic(static_cast<double>(std::min<long long>(pause_ms, left)) / 1000.0);
            pause_ms = std::min<long long>(pause_ms * 2, 20);
        }
    }
    ::kill(pid_, SIGKILL);
    exit.status = wait_for(pid_);
    pid_ = -1;
    return exit;
}

pid_t Child::hand_on()
{
    gate_.reset();
    report_.reset();
    input_.reset();
    output_.reset();
    return std::exchange(pid_, -1);
}

Result<pid_t> start_function(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return last_error("fork");
    if (child == 0)
        ::_exit(body());
    return child;
}

Result<Exit> run(const Command& command)
{
    Result<Child> child = start(command);
    if (!child)
        return child.error();
    return child->finish();
}

int status_or_errno(const Result<Exit>& result)
{
    if (!result) {
        errno = result.error().error;
        return -1;
    }
    return result->status;
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

void sleep_monotonic(double seconds)
{
    timespec left {};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    // The monotonic clock: the recorder sets its wall clock while programs wait.
    timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += left.tv_sec;
    until.tv_nsec += left.tv_nsec;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void wait_forever()
{
    for (;;)
        ::pause();
}

}  // namespace dvr::platform
