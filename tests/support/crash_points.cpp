#include "tests/support/crash_points.hpp"

#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "tests/world/world.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

namespace dvr::test::crash {
namespace {

// More system calls than any rewrite of a test fixture makes: a run past it loops.
constexpr long call_limit = 20000;

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string dir_of(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ---- Files ---------------------------------------------------------------------------------

void write_content(const std::string& path, const Content& content)
{
    world::write_file(path, content.bytes);
    if (::truncate(path.c_str(), static_cast<off_t>(content.bytes.size()) + content.zeros) != 0)
        fail("truncate " + path);
}

// Empty when the file holds `expected` (nullopt: the file is missing), else what it holds.
std::string difference(const std::string& path, const std::optional<Content>& expected)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return expected ? "missing" : "";
    if (!expected)
        return "present (" + std::to_string(st.st_size) + " bytes)";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    const off_t size = static_cast<off_t>(expected->bytes.size()) + expected->zeros;
    if (st.st_size != size)
        return std::to_string(st.st_size) + " bytes, not " + std::to_string(size);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "unreadable";
    std::string block(1 << 20, '\0');
    const std::string zeros(block.size(), '\0');
    off_t at = 0;
    std::string found;
    while (at < size && found.empty()) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(block.size())));
        const ssize_t n = platform::read_all_at(fd.get(), block.data(), want, at).count();
        if (n <= 0) {
            found = "unreadable at byte " + std::to_string(at);
            break;
        }
        const auto start = static_cast<std::size_t>(at);
        const auto count = static_cast<std::size_t>(n);
        const std::size_t in_bytes =
            start < expected->bytes.size() ? std::min(count, expected->bytes.size() - start) : 0;
        if (std::memcmp(block.data(), expected->bytes.data() + start, in_bytes) != 0 ||
            std::memcmp(block.data() + in_bytes, zeros.data(), count - in_bytes) != 0) {
            std::size_t i = 0;
            while (block[i] == (start + i < expected->bytes.size() ? expected->bytes[start + i] : '\0'))
                ++i;
            found = "differs at byte " + std::to_string(start + i);
        }
        at += n;
    }
    return found;
}

// Empty when every file of `files` holds its content, else the first that does not.
std::string state_difference(const Files& files)
{
    for (const auto& [path, content] : files)
        if (std::string d = difference(path, content); !d.empty())
            return path + ": " + d;
    return "";
}

// Regular files and links of a directory.
// The entries of a directory, "." and ".." left out: their paths and what lstat says.
std::vector<std::pair<std::string, struct stat>> entries_of(const std::string& dir)
{
    std::vector<std::pair<std::string, struct stat>> entries;
    UniqueDir d(::opendir(dir.c_str()));
    if (!d)
        fail("opendir " + dir);
    while (dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            fail("lstat " + path);
        entries.emplace_back(std::move(path), st);
    }
    return entries;
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& [path, st] : entries_of(dir))
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
            names.push_back(path);
    std::sort(names.begin(), names.end());
    return names;
}

// Empty when the directory holds `after` and no other file.
std::string final_difference(const Rewrite& row)
{
    if (std::string d = state_difference(row.after); !d.empty())
        return d;
    for (const std::string& path : files_in(dir_of(row.target))) {
        auto it = row.after.find(path);
        if (it == row.after.end() || !it->second)
            return "left " + path + " behind";
    }
    return "";
}

std::string lock_state(const Rewrite& row)
{
    if (row.lock == 0)
        return "";
    int id = ::semget(row.lock, 1, 0);
    if (id < 0)
        return "";
    int value = ::semctl(id, 0, GETVAL);
    if (value == 1)
        return "";
    char text[96];
    std::snprintf(text, sizeof text, "the lock 0x%x is not free (value %d)", static_cast<unsigned>(row.lock), value);
    return text;
}

// ---- Children ------------------------------------------------------------------------------

int wait_child(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    return status;
}

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + ::strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// The operation in the child, whose output nobody reads (standard error stays: the
// sanitizers report there). It leaves with _exit: LeakSanitizer's check at exit would need
// ptrace itself, and the parent's buffers are not the child's to flush.
[[noreturn]] void run_operation(const std::function<void()>& operation)
{
    int status = 0;
    try {
        operation();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the operation failed: %s\n", e.what());
        status = 1;
    } catch (...) {
        status = 1;
    }
    ::_exit(status);
}

void quiet_output()
{
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

pid_t start_child(const std::function<void()>& body)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        quiet_output();
        body();
        ::_exit(0);
    }
    return pid;
}

int run_untraced(const std::function<void()>& operation)
{
    return wait_child(start_child([&] { run_operation(operation); }));
}

// ---- Tracing -------------------------------------------------------------------------------

enum class Kind { other, open, stat, read, list, write, sync, rename, unlink, truncate, ftruncate, map, semop, semctl };

struct Decoder {
    long number;
    const char* name;
    Kind kind;
    int fd = -1;          // argument that is a descriptor
    int dirfd = -1;       // argument that is a directory descriptor for `path`
    int path = -1;        // argument that is a path
    int new_dirfd = -1;   // rename: the same for the new name
    int new_path = -1;
};

const Decoder decoders[] = {
#ifdef SYS_open
    {SYS_open, "open", Kind::open, -1, -1, 0},
#endif
#ifdef SYS_creat
    {SYS_creat, "creat", Kind::open, -1, -1, 0},
#endif
    {SYS_openat, "openat", Kind::open, -1, 0, 1},
#ifdef SYS_openat2
    {SYS_openat2, "openat2", Kind::open, -1, 0, 1},
#endif
    {SYS_read, "read", Kind::read, 0},
    {SYS_pread64, "pread64", Kind::read, 0},
    {SYS_readv, "readv", Kind::read, 0},
    {SYS_preadv, "preadv", Kind::read, 0},
    {SYS_preadv2, "preadv2", Kind::read, 0},
    {SYS_write, "write", Kind::write, 0},
    {SYS_pwrite64, "pwrite64", Kind::write, 0},
    {SYS_writev, "writev", Kind::write, 0},
    {SYS_pwritev, "pwritev", Kind::write, 0},
    {SYS_pwritev2, "pwritev2", Kind::write, 0},
    {SYS_copy_file_range, "copy_file_range", Kind::write, 2},
    {SYS_splice, "splice", Kind::write, 2},
#ifdef SYS_sendfile
    {SYS_sendfile, "sendfile", Kind::write, 0},
#endif
    {SYS_fsync, "fsync", Kind::sync, 0},
    {SYS_fdatasync, "fdatasync", Kind::sync, 0},
#ifdef SYS_rename
    {SYS_rename, "rename", Kind::rename, -1, -1, 0, -1, 1},
#endif
    {SYS_renameat, "renameat", Kind::rename, -1, 0, 1, 2, 3},
    {SYS_renameat2, "renameat2", Kind::rename, -1, 0, 1, 2, 3},
#ifdef SYS_unlink
    {SYS_unlink, "unlink", Kind::unlink, -1, -1, 0},
#endif
    {SYS_unlinkat, "unlinkat", Kind::unlink, -1, 0, 1},
    {SYS_truncate, "truncate", Kind::truncate, -1, -1, 0},
    {SYS_ftruncate, "ftruncate", Kind::ftruncate, 0},
#ifdef SYS_mmap
    {SYS_mmap, "mmap", Kind::map, 4},
#endif
#ifdef SYS_mmap2
    {SYS_mmap2, "mmap2", Kind::map, 4},
#endif
#ifdef SYS_semop
    {SYS_semop, "semop", Kind::semop},
#endif
#ifdef SYS_semtimedop
    {SYS_semtimedop, "semtimedop", Kind::semop},
#endif
#ifdef SYS_semctl
    {SYS_semctl, "semctl", Kind::semctl},
#endif
    // Named only, for the messages.
    {SYS_close, "close", Kind::other, 0},
    {SYS_fchmod, "fchmod", Kind::other, 0},
    {SYS_fchown, "fchown", Kind::other, 0},
    {SYS_fstat, "fstat", Kind::other, 0},
#ifdef SYS_stat
    {SYS_stat, "stat", Kind::stat, -1, -1, 0},
#endif
#ifdef SYS_lstat
    {SYS_lstat, "lstat", Kind::stat, -1, -1, 0},
#endif
#ifdef SYS_newfstatat
    {SYS_newfstatat, "newfstatat", Kind::stat, -1, 0, 1},
#endif
    {SYS_statx, "statx", Kind::stat, -1, 0, 1},
    {SYS_statfs, "statfs", Kind::other, -1, -1, 0},
    {SYS_lseek, "lseek", Kind::other, 0},
    {SYS_fcntl, "fcntl", Kind::other, 0},
    {SYS_getdents64, "getdents64", Kind::list, 0},
    {SYS_mkdirat, "mkdirat", Kind::other, -1, 0, 1},
    {SYS_munmap, "munmap", Kind::other},
    {SYS_brk, "brk", Kind::other},
    {SYS_semget, "semget", Kind::other},
    {SYS_getpid, "getpid", Kind::other},
    {SYS_getrandom, "getrandom", Kind::other},
    {SYS_exit_group, "exit_group", Kind::other},
};

const Decoder* decoder_of(long number)
{
    for (const Decoder& d : decoders)
        if (d.number == number)
            return &d;
    return nullptr;
}

Kind kind_of(const Call& call)
{
    const Decoder* d = decoder_of(call.number);
    return d ? d->kind : Kind::other;
}

std::string read_link(const std::string& path)
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

bool read_memory(pid_t pid, std::uint64_t address, void* out, std::size_t size)
{
    iovec local {out, size};
    iovec remote {reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::string read_string(pid_t pid, std::uint64_t address)
{
    std::string text;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    while (text.size() < PATH_MAX) {
        // Up to the end of the page: the next one may not be mapped.
        std::size_t chunk = static_cast<std::size_t>(page - address % page);
        std::string part(chunk, '\0');
        if (!read_memory(pid, address, part.data(), chunk))
            break;
        auto end = part.find('\0');
        text += part.substr(0, end);
        if (end != std::string::npos)
            break;
        address += chunk;
    }
    return text;
}

// "." and ".." taken out, and the directory's links resolved as the run saw them.
std::string normalized(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        out += "/" + parts[i];
    if (char* real = ::realpath(out.empty() ? "/" : out.c_str(), nullptr)) {
        out = std::strcmp(real, "/") == 0 ? "" : real;
        std::free(real);
    }
    return parts.empty() ? "/" : out + "/" + parts.back();
}

std::string absolute(pid_t pid, long dirfd, const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return normalized(path);
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string base = static_cast<int>(dirfd) == AT_FDCWD
                           ? read_link(proc + "/cwd")
                           : read_link(proc + "/fd/" + std::to_string(static_cast<int>(dirfd)));
    return normalized(base + "/" + path);
}

// What the call is about, read from the stopped child at the call's entry.
Call decode(pid_t pid, const __ptrace_syscall_info& info)
{
    Call call;
    call.number = static_cast<long>(info.entry.nr);
    std::copy(std::begin(info.entry.args), std::end(info.entry.args), std::begin(call.args));
    const Decoder* d = decoder_of(call.number);
    if (!d) {
        call.name = "syscall " + std::to_string(call.number);
        return call;
    }
    call.name = d->name;
    auto arg = [&](int i) { return call.args[i]; };
    const auto fd_link = [&](int fd) { return read_link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)); };
    if (d->fd >= 0 && static_cast<int>(arg(d->fd)) >= 0)
        call.fd_path = fd_link(static_cast<int>(arg(d->fd)));
    if (d->path >= 0) {
        const std::string path = read_string(pid, arg(d->path));
        const long dirfd = d->dirfd >= 0 ? static_cast<long>(arg(d->dirfd)) : AT_FDCWD;
        // An empty path with AT_EMPTY_PATH (glibc's fstat) is a call on the directory argument's
        // file, which it names.
        if (path.empty() && static_cast<int>(dirfd) >= 0)
            call.fd_path = fd_link(static_cast<int>(dirfd));
        else
            call.path = absolute(pid, dirfd, path);
    }
    if (d->new_path >= 0)
        call.new_path = absolute(pid, d->new_dirfd >= 0 ? static_cast<long>(arg(d->new_dirfd)) : AT_FDCWD,
                                 read_string(pid, arg(d->new_path)));
    if (d->kind == Kind::semop) {
        const auto count = std::min<std::uint64_t>(arg(2), 64);
        std::vector<sembuf> ops(count);
        if (read_memory(pid, arg(1), ops.data(), ops.size() * sizeof(sembuf)))
            for (const sembuf& op : ops)
                call.sem_change += op.sem_op;
    }
    return call;
}

int flags_of(pid_t pid, const Call& call)
{
    if (call.name == "creat")
        return O_CREAT | O_WRONLY | O_TRUNC;
    if (call.name == "open")
        return static_cast<int>(call.args[1]);
    if (call.name == "openat2") {
        open_how how {};
        return read_memory(pid, call.args[2], &how, sizeof how) ? static_cast<int>(how.flags) : 0;
    }
    return static_cast<int>(call.args[2]);
}

struct Traced {
    bool killed = false;
    int status = 0;            // when not killed
    Call killed_at;            // when killed
    std::vector<Call> calls;   // when recorded
    Call failed;               // the call made to fail, when one was
    std::vector<Call> picked;  // the calls a Failure's `pick` made to fail
};

// A system call made to fail: the `at`-th call on files (counted as `on_files` counts: the
// memory a run asks for depends on what its parent held at the fork) is not made and returns
// -error instead.
struct Failure {
    long at = 0;
    int error = 0;
    // Instead: every call on files that `pick` gives an errno for fails with it.
    std::function<int(const Call&)> pick;
};

// Skips the call the tracee is entering, whose exit then reports ENOSYS (x86_64: the call's
// number -1 in orig_rax).
void skip_call(pid_t pid)
{
#if defined(__x86_64__)
    user_regs_struct regs {};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
        fail("PTRACE_GETREGS");
    regs.orig_rax = static_cast<unsigned long long>(-1);
    if (::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0)
        fail("PTRACE_SETREGS");
#else
    (void)pid;
    throw std::runtime_error("a system call is made to fail on x86_64 only");
#endif
}

// Sets the result of the call the tracee is leaving.
void set_result(pid_t pid, long result)
{
#if defined(__x86_64__)
    user_regs_struct regs {};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
        fail("PTRACE_GETREGS");
    regs.rax = static_cast<unsigned long long>(result);
    if (::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0)
        fail("PTRACE_SETREGS");
#else
    (void)pid;
    (void)result;
    throw std::runtime_error("a system call is made to fail on x86_64 only");
#endif
}

void resume(pid_t pid, int signal)
{
    // A tracee killed meanwhile cannot be resumed (ESRCH); its end is reported all the same.
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(signal))) != 0 &&
        errno != ESRCH)
        fail("PTRACE_SYSCALL");
}

// Runs the operation in a traced child, and the programs it starts with it: a crash ends
// them all. `kill_at` > 0: SIGKILL to all of them at the entry of that system call, counted
// over all of them; `record`: every call decoded, with its result.
bool sets_clock(long number)
{
    return number == SYS_settimeofday || number == SYS_clock_settime || number == SYS_adjtimex ||
           number == SYS_clock_adjtime;
}

// Whether a call counts for a Failure: a call on a file or a directory.
bool on_files(long number)
{
    const Decoder* d = decoder_of(number);
    return d != nullptr && d->kind != Kind::other && d->kind != Kind::map && d->kind != Kind::semop &&
           d->kind != Kind::semctl;
}

Traced trace(const std::function<void()>& operation, long kill_at, bool record, Failure failure = {})
{
    pid_t pid = start_child([&] {
        ::setpgid(0, 0);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(126);
        ::kill(::getpid(), SIGSTOP);
        run_operation(operation);
    });
    int status = wait_child(pid);
    if (!WIFSTOPPED(status)) {
        ::kill(pid, SIGKILL);
        throw std::runtime_error("the child cannot be traced: " + status_text(status));
    }
    // The tracees die with this process: a failed test leaves none stopped.
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACECLONE;
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0) {
        ::kill(pid, SIGKILL);
        wait_child(pid);
        fail("PTRACE_SETOPTIONS");
    }
    Traced result;
    std::set<pid_t> live {pid};      // tracees that have not ended
    std::set<pid_t> started {pid};   // tracees past their first stop
    std::map<pid_t, std::size_t> in_call;   // recorded call each tracee is in
    std::map<pid_t, int> failing;             // the tracees in a call made to fail, its errno
    long file_calls = 0;                      // entries of calls on files
    std::set<pid_t> clock_refused;            // tracees in a call that would set the clock
    long entries = 0;
    std::string overrun;
    auto kill_all = [&] {
        ::kill(-pid, SIGKILL);
        for (pid_t p : live)
            ::kill(p, SIGKILL);
    };
    resume(pid, 0);
    while (!live.empty()) {
        pid_t p = ::waitpid(-1, &status, __WALL);
        if (p < 0) {
            if (errno == EINTR)
                continue;
            fail("waitpid");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            live.erase(p);
            if (p == pid)
                result.status = status;
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        live.insert(p);
        if (result.killed || !overrun.empty()) {
            ::kill(p, SIGKILL);
            continue;
        }
        if (started.insert(p).second) {   // a new child of the operation, stopped before its start
            resume(p, 0);
            continue;
        }
        const int event = status >> 16;
        if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
            unsigned long child = 0;
            if (::ptrace(PTRACE_GETEVENTMSG, p, nullptr, &child) == 0)
                live.insert(static_cast<pid_t>(child));
            resume(p, 0);
            continue;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            resume(p, WSTOPSIG(status));   // the tracee's own signal, handed on
            continue;
        }
        __ptrace_syscall_info info {};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, p, reinterpret_cast<void*>(sizeof info), &info) <= 0)
            fail("PTRACE_GET_SYSCALL_INFO");
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && sets_clock(static_cast<long>(info.entry.nr))) {
            // The world has no clock of its own: a traced run never sets the host's.
            skip_call(p);
            clock_refused.insert(p);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && clock_refused.erase(p) > 0) {
            set_result(p, -EPERM);
        } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            ++entries;
            if (entries == kill_at) {
                result.killed = true;
                result.killed_at = decode(p, info);
                kill_all();
                continue;
            }
            if (entries > call_limit) {
                overrun = "more than " + std::to_string(call_limit) + " system calls";
                kill_all();
                continue;
            }
            if (on_files(static_cast<long>(info.entry.nr))) {
                ++file_calls;
                if (failure.pick) {
                    Call call = decode(p, info);
                    if (const int error = failure.pick(call); error != 0) {
                        skip_call(p);
                        failing[p] = error;
                        result.picked.push_back(std::move(call));
                    }
                } else if (file_calls == failure.at) {
                    result.failed = decode(p, info);
                    skip_call(p);
                    failing[p] = failure.error;
                }
            }
            if (record) {
                Call call = decode(p, info);
                if (kind_of(call) == Kind::open)
                    call.open_flags = flags_of(p, call);
                in_call[p] = result.calls.size();
                result.calls.push_back(std::move(call));
            }
        } else if (const auto f = failing.find(p); info.op == PTRACE_SYSCALL_INFO_EXIT && f != failing.end()) {
            set_result(p, -f->second);
            failing.erase(f);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && record) {
            if (auto it = in_call.find(p); it != in_call.end()) {
                result.calls[it->second].result = info.exit.rval;
                in_call.erase(it);
            }
        }
        resume(p, 0);
    }
    if (!overrun.empty())
        throw std::runtime_error(overrun);
    if (result.killed && !(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL))
        throw std::runtime_error("the killed child ended with " + status_text(result.status));
    return result;
}

bool maps_for_writing(const Call& c)
{
    return kind_of(c) == Kind::map && (c.args[2] & PROT_WRITE) && (c.args[3] & MAP_SHARED);
}

// What the call does to the target that only the rename over it may do; nullptr: nothing.
const char* harm_to(const Call& c, const std::string& target)
{
    const bool by_path = c.path == target, by_fd = c.fd_path == target;
    switch (kind_of(c)) {
    case Kind::unlink:
        return by_path ? "unlinks the target" : nullptr;
    case Kind::rename:
        return by_path ? "renames the target away" : nullptr;
    case Kind::truncate:
        return by_path ? "truncates the target" : nullptr;
    case Kind::ftruncate:
        return by_fd ? "truncates the target" : nullptr;
    case Kind::open:
        return by_path && ((c.open_flags & O_ACCMODE) != O_RDONLY || (c.open_flags & O_TRUNC))
                   ? "opens the target for writing"
                   : nullptr;
    case Kind::write:
        return by_fd ? "writes to the target" : nullptr;
    case Kind::map:
        return by_fd && maps_for_writing(c) ? "maps the target for writing" : nullptr;
    default:
        return nullptr;
    }
}

// ---- The checks after a kill ---------------------------------------------------------------

std::string describe(const Call& call)
{
    std::string text = call.name;
    if (kind_of(call) == Kind::semop)
        text += call.sem_change > 0 ? " +" + std::to_string(call.sem_change) : " " + std::to_string(call.sem_change);
    if (kind_of(call) == Kind::semctl)
        text += " command " + std::to_string(call.args[2] & 0xff);
    if (!call.path.empty())
        text += " " + call.path;
    if (!call.new_path.empty())
        text += " -> " + call.new_path;
    if (!call.fd_path.empty())
        text += " " + call.fd_path;
    return text;
}

// After a run killed `where`: the files, the lock, and a second run.
std::string after_kill(const Rewrite& row, const std::string& where)
{
    std::string before = state_difference(row.before);
    std::string after = state_difference(row.after);
    const bool in_between = std::any_of(row.between.begin(), row.between.end(),
                                        [](const Files& state) { return state_difference(state).empty(); });
    if (!before.empty() && !after.empty() && !in_between)
        return where + ": neither the old nor the new files: old " + before + "; new " + after;
    if (std::string lock = lock_state(row); !lock.empty())
        return where + ": " + lock;
    int status = run_untraced(row.operation);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return where + ", the next run ends with " + status_text(status);
    if (std::string d = final_difference(row); !d.empty())
        return where + ", the next run: " + d;
    return "";
}

// After a run that was not killed.
std::string after_whole_run(const Rewrite& row, int status, const std::string& what)
{
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return what + " ends with " + status_text(status);
    if (std::string d = final_difference(row); !d.empty())
        return what + ": " + d;
    if (std::string lock = lock_state(row); !lock.empty())
        return what + ": " + lock;
    return "";
}

void sleep_for(double seconds)
{
    timespec t {};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
}

double seconds_since(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void lay_out(const Rewrite& row)
{
    const std::string dir = dir_of(row.target);
    for (const std::string& path : files_in(dir))
        if (::unlink(path.c_str()) != 0)
            fail("unlink " + path);
    for (const auto& [path, content] : row.before) {
        if (dir_of(path) != dir)
            throw std::logic_error(path + " is not in the directory of " + row.target);
        if (content)
            write_content(path, *content);
    }
}

std::vector<std::string> kill_at_each_call(const Rewrite& row, int part, int parts)
{
    if (parts < 1 || part < 1 || part > parts)
        throw std::logic_error("kill_at_each_call: part " + std::to_string(part) + " of " + std::to_string(parts));
    std::vector<std::string> findings;
    for (long n = part;; n += parts) {
        lay_out(row);
        Traced run = trace(row.operation, n, false);
        if (!run.killed) {
            const std::string what = parts == 1 ? "the run of " + std::to_string(n - 1) + " system calls"
                                                : "a run of fewer than " + std::to_string(n) + " system calls";
            if (std::string f = after_whole_run(row, run.status, what); !f.empty())
                findings.push_back(f);
            return findings;
        }
        const std::string where = "killed at system call " + std::to_string(n) + " (" + describe(run.killed_at) + ")";
        if (std::string f = after_kill(row, where); !f.empty()) {
            findings.push_back(f);
            return findings;
        }
    }
}

std::vector<std::string> kill_at_random_instants(const Rewrite& row, std::uint32_t seed, int runs)
{
    // The operation runs from the byte on the pipe to its exit: the kills fall in there.
    auto start = [&](int& ready) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            fail("pipe2");
        pid_t pid = start_child([&] {
            ::setpgid(0, 0);
            ::close(pipe_fds[0]);
            char byte = 1;
            if (::write(pipe_fds[1], &byte, 1) != 1)
                ::_exit(126);
            ::close(pipe_fds[1]);
            run_operation(row.operation);
        });
        ::close(pipe_fds[1]);
        char byte = 0;
        if (::read(pipe_fds[0], &byte, 1) != 1) {
            ::close(pipe_fds[0]);
            wait_child(pid);
            throw std::runtime_error("the child did not start");
        }
        ready = pipe_fds[0];
        return pid;
    };

    std::vector<std::string> findings;
    double longest = 0;
    for (int i = 0; i < 3; ++i) {
        lay_out(row);
        int ready = -1;
        pid_t pid = start(ready);
        auto began = std::chrono::steady_clock::now();
        int status = wait_child(pid);
        longest = std::max(longest, seconds_since(began));
        ::close(ready);
        if (std::string f = after_whole_run(row, status, "a whole run"); !f.empty()) {
            findings.push_back(f);
            return findings;
        }
    }

    std::mt19937 random(seed);
    std::uniform_real_distribution<double> instant(0, longest);
    for (int i = 0; i < runs; ++i) {
        lay_out(row);
        const double delay = instant(random);
        int ready = -1;
        pid_t pid = start(ready);
        sleep_for(delay);
        ::kill(-pid, SIGKILL);   // with the programs it started
        int status = wait_child(pid);
        ::close(ready);
        char where[160];
        std::snprintf(where, sizeof where, "seed %u, run %d: killed %.6f s after its start", seed, i, delay);
        std::string f = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? after_kill(row, where)
                                                                           : after_whole_run(row, status, where);
        if (!f.empty()) {
            findings.push_back(f);
            return findings;
        }
    }
    return findings;
}

int ptrace_error()
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail("pipe2");
    pid_t pid = start_child([&] {
        int error = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : errno;
        (void)!::write(pipe_fds[1], &error, sizeof error);
        ::_exit(0);
    });
    ::close(pipe_fds[1]);
    int error = -1;
    if (::read(pipe_fds[0], &error, sizeof error) != sizeof error)
        error = -1;
    ::close(pipe_fds[0]);
    wait_child(pid);
    return error;
}

namespace {

// The failure a disk or the system may give a call of the kind, and the file the call is on:
// opens EMFILE, reads and directory reads EIO, writes ENOSPC, fsync and rename EIO. None for
// the other calls, and for the output nobody reads (standard output is /dev/null).
std::optional<std::pair<int, std::string>> failure_for(const Call& c, const Rewrite& row,
                                                       const std::set<std::string>& found)
{
    // The test world's own files (the emulation's settings and devices, the world's state)
    // are no files of the library's: failing them would make the emulated platform act as
    // the host's.
    for (const std::string& path : {c.path, c.fd_path})
        if (path.rfind("/dev/", 0) == 0 || path.rfind("/run/world/", 0) == 0)
            return std::nullopt;
    switch (kind_of(c)) {
    case Kind::open:
        return std::make_pair(EMFILE, c.path);
    case Kind::stat:
        // A look at what the run found on the disk (its files and directories), in the rows
        // that take no failure for an answer: the others' own checks of what a run left look
        // too. Left alone: fstat (a stat of an open file), the looks at the target's directory
        // and above (the mount-point test's, which the debug log asks too), and at what the
        // run made itself (a temporary that it looks for before removing it).
        if (!row.looks_fail || !found.contains(c.path))
            return std::nullopt;
        return std::make_pair(EIO, c.path);
    case Kind::read:
    case Kind::list:
        return std::make_pair(EIO, c.fd_path);
    case Kind::write:
        if (c.fd_path == "/dev/null" || c.fd_path.rfind("pipe:", 0) == 0)
            return std::nullopt;
        return std::make_pair(ENOSPC, c.fd_path);
    case Kind::sync:
        return std::make_pair(EIO, c.fd_path);
    case Kind::rename:
        return std::make_pair(EIO, c.path + " -> " + c.new_path);
    default:
        return std::nullopt;
    }
}

// Files of the directory besides `allowed` (and the row's `also_written`): a failed run leaves
// no temporary behind.
std::string stray_file(const Rewrite& row, const Files& allowed)
{
    for (const std::string& path : files_in(dir_of(row.target))) {
        const auto it = allowed.find(path);
        const bool also = std::find(row.also_written.begin(), row.also_written.end(), path) != row.also_written.end();
        if ((it == allowed.end() || !it->second) && !also)
            return "left " + path + " behind";
    }
    return "";
}

// A directory's tree as it was: its entries below it, parents before children.
struct Tree {
    std::string dir;
    struct Entry {
        std::string path;
        mode_t mode = 0;
        std::string content;   // a file's bytes, a link's target
    };
    std::vector<Entry> entries;
};

Tree snapshot(const std::string& dir)
{
    Tree tree {dir, {}};
    std::vector<std::string> pending {dir};
    while (!pending.empty()) {
        const std::string at = pending.back();
        pending.pop_back();
        for (const auto& [path, st] : entries_of(at)) {
            Tree::Entry entry {path, st.st_mode, {}};
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
            else if (S_ISLNK(st.st_mode))
                entry.content = read_link(path);
            else if (S_ISREG(st.st_mode))
                entry.content = world::read_file(path);
            tree.entries.push_back(std::move(entry));
        }
    }
    std::sort(tree.entries.begin(), tree.entries.end(),
              [](const Tree::Entry& a, const Tree::Entry& b) { return a.path < b.path; });
    return tree;
}

void remove_below(const std::string& dir)
{
    for (const auto& [path, st] : entries_of(dir)) {
        if (S_ISDIR(st.st_mode)) {
            remove_below(path);
            if (::rmdir(path.c_str()) != 0)
                fail("rmdir " + path);
        } else if (::unlink(path.c_str()) != 0) {
            fail("unlink " + path);
        }
    }
}

void restore(const Tree& tree)
{
    remove_below(tree.dir);
    for (const Tree::Entry& e : tree.entries) {
        if (S_ISDIR(e.mode)) {
            if (::mkdir(e.path.c_str(), e.mode & 07777) != 0)
                fail("mkdir " + e.path);
        } else if (S_ISLNK(e.mode)) {
            if (::symlink(e.content.c_str(), e.path.c_str()) != 0)
                fail("symlink " + e.path);
        } else if (S_ISREG(e.mode)) {
            world::write_file(e.path, e.content, e.mode & 07777);
        }
    }
}

// Lays out `before` and records the calls of one run: empty, or what went wrong.
std::string recorded_run(const Rewrite& row, std::vector<Call>& calls)
{
    lay_out(row);
    try {
        calls = record_calls(row.operation);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// What differs from `state`, for a finding.
std::string difference_from(const Rewrite& row, const Files& state)
{
    std::string d = state_difference(state);
    return d.empty() ? stray_file(row, state) : d;
}

// Whether a run of a row whose every failure is reported may still succeed after the call
// `calls[i]` of the recorded run failed: a call on no file of the target's directory (the
// time zone's file), on a file the row only may write (its debug log), or on the way to one
// (the open of the disk that the debug log's next call writes the log in); and the sync of the
// target's directory after the rename, which counts as made.
bool may_pass(const Rewrite& row, const std::vector<Call>& calls, std::size_t i)
{
    const Call& failed = calls[i];
    const std::string dir = dir_of(row.target);
    const auto beneath = [&](const std::string& path) { return path == dir || path.rfind(dir + "/", 0) == 0; };
    const auto also_written = [&](const Call& c) {
        return std::any_of(row.also_written.begin(), row.also_written.end(),
                           [&](const std::string& file) { return c.path == file || c.fd_path == file; });
    };
    if (!beneath(failed.path) && !beneath(failed.fd_path))
        return true;
    if (also_written(failed))
        return true;
    if (kind_of(failed) == Kind::open && failed.path == dir)
        for (std::size_t next = i + 1; next < calls.size(); ++next)
            if (on_files(calls[next].number) && calls[next].path != dir && calls[next].fd_path != dir)
                return also_written(calls[next]);
    return kind_of(failed) == Kind::sync && failed.fd_path == dir;
}

}  // namespace

std::vector<std::string> fail_each_kind_of_call(const Rewrite& row)
{
    // Every run starts from the same files: the target's directory as the row set it up, its
    // subdirectories too (a run deletes recordings there). A first run makes what every later
    // run finds elsewhere (the lock's semaphore, the debug log), so that the runs after it
    // make the same calls on files in the same order up to the one that fails.
    const Tree tree = snapshot(dir_of(row.target));
    // What a run finds below the target's directory: the setup's tree and `before`.
    std::set<std::string> found;
    for (const Tree::Entry& e : tree.entries)
        found.insert(e.path);
    for (const auto& [path, content] : row.before)
        if (content)
            found.insert(path);
    lay_out(row);
    if (const int status = run_untraced(row.operation); !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {"the first run ends with " + status_text(status)};
    restore(tree);
    std::vector<Call> calls;
    if (std::string error = recorded_run(row, calls); !error.empty())
        return {error};
    // Every open and rename, and the first read, directory read, write and sync of each file
    // opened: the later ones through the same descriptor fail the same way.
    std::vector<Failure> failures;
    std::vector<std::string> expected;   // each failure's call, as the recorded run made it
    std::vector<bool> excused;           // whether the run may succeed after it failed
    std::set<std::string> seen;
    std::map<long, std::size_t> opened_by;   // descriptor -> the open that made it
    long file_calls = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (on_files(c.number))
            ++file_calls;
        const auto f = failure_for(c, row, found);
        const Kind kind = kind_of(c);
        std::string site = std::to_string(i);
        if (kind != Kind::open && kind != Kind::rename && kind != Kind::stat) {
            const auto by = opened_by.find(static_cast<long>(static_cast<int>(c.args[0])));
            site = std::to_string(static_cast<int>(kind)) + " " + (f ? f->second : "") + " " +
                   (by != opened_by.end() ? std::to_string(by->second) : "?");
        }
        if (f && seen.insert(site).second) {
            const bool may = may_pass(row, calls, i);
            failures.push_back({file_calls, f->first});
            expected.push_back(describe(c));
            excused.push_back(may);
            // An open refused for another reason than the process's own want of descriptors
            // says no more of the file.
            if (row.looks_fail && kind == Kind::open) {
                failures.push_back({file_calls, EACCES});
                expected.push_back(describe(c));
                excused.push_back(may);
            }
        }
        if (kind == Kind::open && c.succeeded())
            opened_by[c.result] = i;
    }

    std::vector<std::string> findings;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const Failure& f = failures[i];
        restore(tree);
        lay_out(row);
        const Traced run = trace(row.operation, 0, false, f);
        const std::string where = "call on files " + std::to_string(f.at) + " (" + expected[i] + ") failing with " +
                                  ::strerrordesc_np(f.error);
        // A state the run may end in: its files and no file but those (and `also_written`).
        const auto in_state = [&](const Files& state) {
            return state_difference(state).empty() && stray_file(row, state).empty();
        };
        const bool partial = std::any_of(row.partial.begin(), row.partial.end(), in_state);
        std::string finding;
        if (describe(run.failed) != expected[i]) {
            finding = where + ": the run made another call there: " + describe(run.failed);
        } else if (!WIFEXITED(run.status)) {
            finding = where + ": the run ends with " + status_text(run.status);
        } else if (partial) {
        } else if (WEXITSTATUS(run.status) == 0) {
            // Success: the new files whole; an operation that has no failure value may have
            // left the old ones.
            if (!in_state(row.after) && !(!row.reports_failure && in_state(row.before)))
                finding = where + ": success, but " + difference_from(row, row.after);
            else if (row.every_failure_reported && !excused[i])
                finding = where + ": success, as if the call had not failed";
        } else {
            // The failure value: the old files whole (or a state between that the next run
            // completes); the new ones when the directory's sync after the rename failed.
            const bool after_rename = kind_of(run.failed) == Kind::sync && run.failed.fd_path == dir_of(row.target);
            const bool kept = in_state(row.before) || std::any_of(row.between.begin(), row.between.end(), in_state) ||
                              (after_rename && in_state(row.after));
            if (!kept)
                finding = where + ": failure, but " + difference_from(row, row.before);
        }
        if (finding.empty())
            finding = [&] {
                const std::string lock = lock_state(row);
                return lock.empty() ? std::string() : where + ": " + lock;
            }();
        if (!finding.empty())
            findings.push_back(finding);
    }
    return findings;
}

void PrintTo(const Rewrite& row, std::ostream* out)
{
    *out << row.name;
}

FailingRun run_failing(const std::function<void()>& operation, const std::function<int(const Call&)>& error_of)
{
    Failure failure;
    failure.pick = error_of;
    Traced run = trace(operation, 0, false, failure);
    FailingRun result;
    result.status = run.status;
    for (const Call& c : run.picked)
        result.failed.push_back(describe(c));
    return result;
}

std::vector<Call> record_calls(const std::function<void()>& operation)
{
    Traced run = trace(operation, 0, true);
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        throw std::runtime_error("the recorded run ends with " + status_text(run.status));
    return std::move(run.calls);
}

std::vector<std::string> check_call_order(const Rewrite& row)
{
    std::vector<Call> calls;
    if (std::string error = recorded_run(row, calls); !error.empty())
        return {error};
    if (std::string d = final_difference(row); !d.empty())
        return {"the recorded run: " + d};
    const int lock_id = row.lock != 0 ? ::semget(row.lock, 1, 0) : -1;
    std::vector<std::string> findings = check_calls(calls, row, lock_id);
    if (!findings.empty()) {
        // What the run did to the directory and with the lock, to read the findings by.
        const std::string dir = dir_of(row.target);
        std::string trail = "the run's calls on " + dir + (lock_id >= 0 ? " and the lock:" : ":");
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            const bool on_dir = dir_of(c.path) == dir || dir_of(c.fd_path) == dir || c.fd_path == dir;
            const bool on_lock = lock_id >= 0 && (kind_of(c) == Kind::semop || kind_of(c) == Kind::semctl) &&
                                 static_cast<int>(c.args[0]) == lock_id;
            if ((on_dir || on_lock) && c.succeeded())
                trail += " " + std::to_string(i + 1) + " " + describe(c) + ";";
        }
        findings.push_back(trail);
    }
    return findings;
}

std::vector<std::string> check_calls(const std::vector<Call>& calls, const Rewrite& row, int lock_id)
{
    std::vector<std::string> findings;
    const std::string& target = row.target;
    const std::string dir = dir_of(target);
    auto at = [&](std::size_t i) { return "system call " + std::to_string(i + 1) + " (" + describe(calls[i]) + ")"; };
    auto also_written = [&](const std::string& path) {
        return std::find(row.also_written.begin(), row.also_written.end(), path) != row.also_written.end();
    };

    // The rename over the target, and the file it moves there: the temporary.
    std::optional<std::size_t> rename;
    for (std::size_t i = 0; i < calls.size() && !rename; ++i)
        if (kind_of(calls[i]) == Kind::rename && calls[i].succeeded() && calls[i].new_path == target)
            rename = i;
    const unsigned needs_rename = lock_from_first_read | lock_from_catch_up_read | written_only_to_temporary |
                                  temporary_synced_before_rename | directory_synced_after_rename;
    if (!rename && (row.checks & needs_rename))
        findings.push_back("no rename over " + target);
    const std::string temporary = rename ? calls[*rename].path : "";

    if (rename && (row.checks & written_only_to_temporary)) {
        if (dir_of(temporary) != dir)
            findings.push_back("the temporary " + temporary + " is not in " + dir);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            if (!(kind_of(c) == Kind::write || maps_for_writing(c)) || !c.succeeded() || c.fd_path.empty())
                continue;
            const bool own = c.fd_path == temporary && i < *rename;
            if (!own && !also_written(c.fd_path) && (dir_of(c.fd_path) == dir || c.fd_path.rfind(target, 0) == 0))
                findings.push_back("writes data outside the temporary: " + at(i));
        }
    }

    if (rename && (row.checks & temporary_synced_before_rename)) {
        std::optional<std::size_t> last_write, sync;
        for (std::size_t i = 0; i < *rename; ++i) {
            if (calls[i].fd_path != temporary || !calls[i].succeeded())
                continue;
            if (kind_of(calls[i]) == Kind::write)
                last_write = i;
            else if (kind_of(calls[i]) == Kind::sync)
                sync = i;
        }
        if (!sync || (last_write && *sync < *last_write))
            findings.push_back("the temporary " + temporary + " is not synced between its last write and the rename, " +
                               at(*rename));
    }

    if (rename && (row.checks & directory_synced_after_rename)) {
        bool synced = false;
        for (std::size_t i = *rename + 1; i < calls.size() && !synced; ++i)
            synced = kind_of(calls[i]) == Kind::sync && calls[i].succeeded() && calls[i].fd_path == dir;
        if (!synced)
            findings.push_back("the directory " + dir + " is not synced after the rename, " + at(*rename));
    }

    if (row.checks & target_kept) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (const char* what = harm_to(calls[i], target); what && calls[i].succeeded())
                findings.push_back(std::string(what) + ": " + at(i));
    }

    if (rename && (row.checks & (lock_from_first_read | lock_from_catch_up_read))) {
        if (lock_id < 0)
            findings.push_back("the lock was never made");
        // Reads of the target before the rename; mapping it counts as reading it.
        std::vector<std::size_t> reads;
        for (std::size_t i = 0; i < *rename; ++i)
            if ((kind_of(calls[i]) == Kind::read || kind_of(calls[i]) == Kind::map) && calls[i].succeeded() &&
                calls[i].fd_path == target)
                reads.push_back(i);
        std::size_t from = *rename;
        if (!reads.empty())
            from = row.checks & lock_from_first_read ? reads.front() : reads.back();
        bool held = false;
        for (std::size_t i = 0; i <= *rename; ++i) {
            const Call& c = calls[i];
            if (c.succeeded() && static_cast<int>(c.args[0]) == lock_id) {
                const int command = static_cast<int>(c.args[2] & 0xff);
                if (kind_of(c) == Kind::semop && c.sem_change < 0) {
                    held = true;
                } else if ((kind_of(c) == Kind::semop && c.sem_change > 0) ||
                           (kind_of(c) == Kind::semctl &&
                            (command == SETVAL || command == SETALL || command == IPC_RMID))) {
                    if (i > from) {
                        findings.push_back("releases the lock before the rename: " + at(i));
                        break;
                    }
                    held = false;
                }
            }
            if (i == from && !held) {
                findings.push_back(
                    (from == *rename ? "renames without the lock: " : "reads the target without the lock: ") + at(i));
                break;
            }
        }
    }
    return findings;
}

}  // namespace dvr::test::crash
