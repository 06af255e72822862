// How a world is made: the calling process forks an "outer" process, which moves into new
// namespaces and forks the world's init (PID 1 of the new PID namespace). Init builds the root
// file system on a tmpfs, pivots into it and forks the worker that runs the body. The caller
// itself never changes namespace, so a test binary can enter any number of worlds in turn.
// tests/README.md describes the layout.
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace dvr::world {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }

    // For the one place that must know whether the data reached the file.
    int close() { return ::close(std::exchange(fd_, -1)); }

    // Linux releases the descriptor even when close fails with EINTR: never retry. Callers
    // report the errno of the call that failed, so close must not clobber it.
    void reset() {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

[[noreturn]] void throw_errno(std::string_view call, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), std::string(call) + " " + path);
}

// Exit status of init when the world could not be built: run() hands it to its caller.
constexpr int build_failure = 125;

constexpr const char* binds_file = "/run/world/binds";
constexpr const char* fixtures_dir = "/run/world/fixtures";
constexpr const char* worker_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Sizes that keep statfs(2) of a mounted tmpfs apart from the root's: the library tells a
// mounted disk from a plain directory by comparing f_blocks with "/". The root's size is
// not the kernel's default either, so a tmpfs mounted without a size also reads as a disk.
constexpr const char* root_size = "size=75%";
constexpr const char* mounted_size = "size=50%";

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

pid_t wait_for(pid_t pid, int& status) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, 0);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// ---------------------------------------------------------------------------------------
// Building blocks of the root file system. All throw std::system_error naming the call
// and the path; init turns that into a message and exit status 125.

void do_mount(const std::string& source, const std::string& target, const char* type,
              unsigned long flags, const std::string& data = {}) {
    if (::mount(source.c_str(), target.c_str(), type, flags,
                data.empty() ? nullptr : data.c_str()) != 0) {
        throw_errno("mount", source + " on " + target + (type ? std::string(" (") + type + ")" : ""));
    }
}

void remount_read_only(const std::string& target) {
    if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        throw_errno("mount (read-only remount)", target);
    }
}

// The exact mode, whatever the umask: worlds are built with umask 0.
void make_dir(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) throw_errno("mkdir", path);
}

void make_symlink(const std::string& link_target, const std::string& path) {
    if (::symlink(link_target.c_str(), path.c_str()) != 0) throw_errno("symlink", path);
}

void make_empty_file(const std::string& path, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) throw_errno("open", path);
}

void remove_if_present(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("unlink", path);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string fd_path(const Fd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

Fd open_path(const std::string& path) {
    Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("open", path);
    return fd;
}

struct BindSource {
    Bind bind;  // target always set
    Fd fd;
    bool directory = false;
};

// Binds of the world we are in are passed on to a world entered from it, so that a nested
// world still reaches the source and build trees.
std::vector<Bind> inherited_binds() {
    std::vector<Bind> binds;
    if (!inside() || !exists(binds_file)) return binds;
    const std::string text = read_file(binds_file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() < 4) continue;
        const std::string path = line.substr(3);
        binds.push_back(Bind{path, path, line.compare(0, 3, "rw ") == 0});
    }
    return binds;
}

std::vector<BindSource> open_bind_sources(const Options& options) {
    std::vector<Bind> binds = inherited_binds();
    for (const Bind& requested : options.binds) {
        Bind bind = requested;
        if (bind.target.empty()) bind.target = bind.source;
        if (bind.target.empty() || bind.target.front() != '/' || bind.target == "/") {
            errno = EINVAL;
            throw_errno("bind (the target must be an absolute path below /)", bind.target);
        }
        std::erase_if(binds, [&](const Bind& b) { return b.target == bind.target; });
        binds.push_back(bind);
    }
    // A bind inside another must come after it, or the outer one would hide it.
    std::stable_sort(binds.begin(), binds.end(),
                     [](const Bind& a, const Bind& b) { return a.target < b.target; });

    std::vector<BindSource> sources;
    for (Bind& bind : binds) {
        BindSource source;
        source.fd = open_path(bind.source);
        struct stat st {};
        if (::fstat(source.fd.get(), &st) != 0) throw_errno("stat", bind.source);
        source.directory = S_ISDIR(st.st_mode);
        source.bind = std::move(bind);
        sources.push_back(std::move(source));
    }
    return sources;
}

void bring_up_loopback() {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) throw_errno("socket", "AF_INET");
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) throw_errno("ioctl SIOCGIFFLAGS", "lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) throw_errno("ioctl SIOCSIFFLAGS", "lo");
}

// A read-only bind of the host tree at root/.host/NAME under a writable overlay at root/NAME:
// the world may change /usr and /etc, the host's stay as they are.
void overlay_host_tree(const std::string& root, const std::string& name, const Fd& host_tree,
                       bool nested) {
    const std::string lower = root + "/.host/" + name;
    const std::string layers = root + "/.host/layers/" + name;
    make_dir(lower, 0755);
    do_mount(fd_path(host_tree), lower, nullptr, MS_BIND);
    remount_read_only(lower);

    struct stat st {};
    if (::fstat(host_tree.get(), &st) != 0) throw_errno("stat", "/" + name);
    make_dir(layers, 0755);
    make_dir(layers + "/upper", st.st_mode & 07777);
    make_dir(layers + "/work", 0755);
    make_dir(root + "/" + name, 0755);
    const std::string target = root + "/" + name;
    const std::string data =
        "lowerdir=" + lower + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    if (::mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) {
        // The kernel stacks overlays two deep: a world, and one world entered from it.
        if (errno == EINVAL && nested) {
            throw std::system_error(errno, std::generic_category(),
                                    "mount overlay " + target + " (worlds nest two deep at most)");
        }
        throw_errno("mount overlay", target);
    }
}

// /bin, /lib ... as the host has them: symlinks into /usr on a merged-/usr system, otherwise
// read-only views of the host's directories.
void recreate_top_level_links(const std::string& root) {
    for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        const std::string host = std::string("/") + name;
        const std::string path = root + host;
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            throw_errno("stat", host);
        }
        if (S_ISLNK(st.st_mode)) {
            char buf[PATH_MAX];
            const ssize_t n = ::readlink(host.c_str(), buf, sizeof buf - 1);
            if (n < 0) throw_errno("readlink", host);
            make_symlink(std::string(buf, static_cast<std::size_t>(n)), path);
        } else if (S_ISDIR(st.st_mode)) {
            make_dir(path, 0755);
            do_mount(host, path, nullptr, MS_BIND | MS_REC);
            remount_read_only(path);
        }
    }
}

void install_busybox_applets(const std::string& root, const std::vector<std::string>& applets) {
    if (applets.empty()) return;
    std::string busybox;
    for (const char* candidate : {"/usr/bin/busybox", "/bin/busybox"}) {
        if (::access((root + candidate).c_str(), X_OK) == 0) {
            busybox = candidate;
            break;
        }
    }
    if (busybox.empty()) {
        errno = ENOENT;
        throw_errno("busybox applets need busybox (Debian package busybox-static): access",
                    "/usr/bin/busybox");
    }
    for (const std::string& applet : applets) {
        if (applet.empty() || applet.find('/') != std::string::npos || applet == "." ||
            applet == "..") {
            errno = EINVAL;
            throw_errno("busybox applet", applet);
        }
        // /usr/sbin comes first in PATH: a tool of the same name there would win.
        const std::string sbin = root + "/usr/sbin/" + applet;
        if (exists(sbin)) {
            remove_if_present(sbin);
            make_symlink(busybox, sbin);
        }
        const std::string bin = root + "/usr/bin/" + applet;
        remove_if_present(bin);
        make_symlink(busybox, bin);
    }
}

// system(3) and popen(3) run "sh -c TEXT" (glibc may put "--" before TEXT). The wrapper
// keeps $0 "sh" for that form so that error messages read as they would without it.
constexpr const char* recording_shell =
    "#!/usr/bin/dash\n"
    "# /bin/sh of a test world: notes the text of every \"sh -c TEXT\" for the tests.\n"
    "if [ \"$1\" = -c ]; then\n"
    "\tif [ \"$2\" = -- ]; then _world_n=3 _world_text=${3-}; else _world_n=2 _world_text=${2-}; fi\n"
    "\tif [ $# -ge $_world_n ]; then\n"
    "\t\tprintf '%s\\n' \"$_world_text\" >>/run/world/commands 2>/dev/null\n"
    "\t\tif [ $# -eq $_world_n ]; then exec /usr/bin/dash -c -- \"$_world_text\" sh; fi\n"
    "\tfi\n"
    "fi\n"
    "exec /usr/bin/dash \"$@\"\n";

void install_recording_shell(const std::string& root) {
    if (::access((root + "/usr/bin/dash").c_str(), X_OK) != 0) throw_errno("access", "/usr/bin/dash");
    const std::string sh = root + "/usr/bin/sh";
    remove_if_present(sh);
    write_file(sh, recording_shell, 0755);
}

// The recorder keeps these in /bin; Debian in /sbin (both symlinks into /usr).
void link_recorder_tools(const std::string& root) {
    for (const char* tool : {"mkfs.ext3", "tune2fs"}) {
        const std::string debian = std::string("/usr/sbin/") + tool;
        const std::string recorder = root + "/usr/bin/" + tool;
        if (exists(root + debian) && !exists(recorder)) make_symlink(debian, recorder);
    }
}

void build_dev(const std::string& root, double wait_scale) {
    const std::string dev = root + "/dev";
    make_dir(dev, 0755);
    do_mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755");
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string path = dev + "/" + node;
        make_empty_file(path, 0666);
        do_mount(std::string("/dev/") + node, path, nullptr, MS_BIND);
    }
    make_symlink("/proc/self/fd", dev + "/fd");
    make_symlink("/proc/self/fd/0", dev + "/stdin");
    make_symlink("/proc/self/fd/1", dev + "/stdout");
    make_symlink("/proc/self/fd/2", dev + "/stderr");
    make_dir(dev + "/shm", 01777);
    do_mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    make_dir(dev + "/pts", 0755);
    do_mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
             "newinstance,ptmxmode=0666,mode=0620");
    make_symlink("pts/ptmx", dev + "/ptmx");

    char scale[64];
    const auto [end, ec] = std::to_chars(scale, scale + sizeof scale, wait_scale);
    if (ec != std::errc()) {
        errno = EINVAL;
        throw_errno("wait_scale", std::string(board_settings));
    }
    write_file(root + board_settings,
               "device = board\nwait_scale = " + std::string(scale, end) + "\nkernel_files = " +
                   kernel_files_dir + "\n",
               0644);
}

void build_sys(const std::string& root) {
    const std::string sys = root + "/sys";
    make_dir(sys, 0555);
    if (::mount("sysfs", sys.c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0) {
        do_mount("/sys", sys, nullptr, MS_BIND | MS_REC);
        struct mount_attr attr {};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(AT_FDCWD, sys.c_str(), AT_RECURSIVE, &attr, sizeof attr) != 0) {
            throw_errno("mount_setattr (read-only)", sys);
        }
    }
    do_mount("tmpfs", sys + "/module", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
}

void bind_into(const std::string& root, const BindSource& source) {
    const std::string target = root + source.bind.target;
    const std::size_t slash = target.rfind('/');
    make_dirs(source.directory ? target : target.substr(0, slash), 0755);
    if (!source.directory && !exists(target)) make_empty_file(target, 0644);
    do_mount(fd_path(source.fd), target, nullptr, MS_BIND | MS_REC);
    if (!source.bind.writable) remount_read_only(target);
}

void detach(const std::string& path) {
    if (::umount2(path.c_str(), MNT_DETACH) != 0) throw_errno("umount2", path);
    if (::rmdir(path.c_str()) != 0) throw_errno("rmdir", path);
}

// Runs in init, in the new namespaces, before the worker exists.
// The machine's clock is no namespace's own: a program of the world that reached the real
// settimeofday (the board variant's clock, or the emulation without its board settings)
// would move the host's clock, and every deadline and time measured on it. Without the
// capability, in the world and in whatever it starts, the call fails with EPERM.
void drop_clock_setting() {
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) {
        throw_errno("prctl PR_CAPBSET_DROP", "CAP_SYS_TIME");
    }
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0) throw_errno("capget", "CAP_SYS_TIME");
    const std::uint32_t bit = 1u << (CAP_SYS_TIME % 32);
    __user_cap_data_struct& word = data[CAP_SYS_TIME / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0) throw_errno("capset", "CAP_SYS_TIME");
}

void build_world(const Options& options) {
    if (::sethostname(options.hostname.data(), options.hostname.size()) != 0) {
        throw_errno("sethostname", options.hostname);
    }
    bring_up_loopback();

    // The build tree may live under /tmp, which the new root is about to cover.
    const std::vector<BindSource> binds = open_bind_sources(options);
    const Fd host_usr = open_path("/usr");
    const Fd host_etc = open_path("/etc");
    const bool nested = inside();

    const std::string root = "/tmp";
    do_mount("tmpfs", root, "tmpfs", 0, std::string(root_size) + ",mode=0755");

    make_dir(root + "/.host", 0755);
    make_dir(root + "/.host/layers", 0755);
    overlay_host_tree(root, "usr", host_usr, nested);
    overlay_host_tree(root, "etc", host_etc, nested);
    recreate_top_level_links(root);
    install_busybox_applets(root, options.busybox_applets);
    install_recording_shell(root);
    link_recorder_tools(root);

    build_dev(root, options.wait_scale);
    make_dir(root + "/proc", 0555);
    build_sys(root);

    make_dir(root + "/tmp", 01777);
    do_mount("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV,
             std::string(mounted_size) + ",mode=1777");
    make_dir(root + "/run", 0755);
    do_mount("tmpfs", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    make_dir(root + state_dir, 0755);
    make_empty_file(root + command_log, 0666);
    make_empty_file(root + stub_log, 0666);
    make_dir(root + kernel_files_dir, 0755);
    make_dir(root + "/var", 0755);
    do_mount("tmpfs", root + "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    make_dir(root + "/var/tmp", 01777);
    make_dir(root + "/var/lib", 0755);

    // The recorder's own places: plain directories, so that they read as not mounted.
    make_dir(root + "/root", 0700);
    for (const char* dir : {"/root/application", "/hdda", "/hddb", "/hddc", "/hddd", "/hdde",
                            "/usba", "/usbb", "/usbc", "/usbd", "/backup", "/mnt"}) {
        make_dir(root + dir, 0755);
    }

    std::string binds_list;
    for (const BindSource& source : binds) {
        bind_into(root, source);
        binds_list += (source.bind.writable ? "rw " : "ro ") + source.bind.target + "\n";
    }
    write_file(root + binds_file, binds_list, 0644);

    const std::string old_root = root + "/.old";
    make_dir(old_root, 0700);
    if (::syscall(SYS_pivot_root, root.c_str(), old_root.c_str()) != 0) {
        throw_errno("pivot_root", root);
    }
    if (::chdir("/") != 0) throw_errno("chdir", "/");
    do_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    detach("/.old");
    // The overlays keep their lower layers alive without these.
    detach("/.host/usr");
    detach("/.host/etc");
    drop_clock_setting();
}

// ---------------------------------------------------------------------------------------
// Processes.

struct CallerState {
    sigset_t mask;             // the caller's signal mask, for the worker
    struct sigaction sigchld;  // the caller's SIGCHLD disposition, for the worker
};

[[noreturn]] void worker_main(const std::function<int()>& body, const CallerState& caller) {
    ::sigaction(SIGCHLD, &caller.sigchld, nullptr);
    ::sigprocmask(SIG_SETMASK, &caller.mask, nullptr);
    ::setenv("PATH", worker_path, 1);
    ::setenv("HOME", "/root", 1);
    ::umask(022);
    int status = 1;
    if (::chdir("/") != 0) {
        std::perror("test world: chdir /");
    } else {
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "test world: the body threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "test world: the body threw\n");
        }
    }
    // _exit skips the buffers of the C and C++ streams.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

sigset_t init_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    return set;
}

[[noreturn]] void init_main(const Options& options, const std::function<int()>& body,
                            const CallerState& caller) {
    // Should the outer process die, the world goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const sigset_t handled = init_signals();
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    ::umask(0);

    pid_t worker = -1;
    try {
        build_world(options);
        worker = ::fork();
        if (worker < 0) throw_errno("fork", "worker");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test world: cannot build the world: %s\n", e.what());
        ::_exit(build_failure);
    }
    if (worker == 0) worker_main(body, caller);

    int worker_status = 0;
    bool worker_done = false;
    while (!worker_done) {
        siginfo_t info;
        const int sig = ::sigwaitinfo(&handled, &info);
        if (sig < 0) continue;
        if (sig != SIGCHLD) {
            ::kill(worker, sig);
            continue;
        }
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == worker) {
                worker_done = true;
                worker_status = decode_status(status);
            }
        }
    }
    // Whatever the worker left behind must not outlive it: run() returns now.
    ::kill(-1, SIGKILL);
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, 0);
        if (pid < 0 && errno != EINTR) break;
    }
    ::_exit(worker_status);
}

volatile sig_atomic_t outer_init_pid = 0;

void forward_to_init(int sig) {
    const int saved = errno;
    if (outer_init_pid > 0) ::kill(outer_init_pid, sig);
    errno = saved;
}

[[noreturn]] void outer_main(const Options& options, const std::function<int()>& body,
                             const CallerState& caller, pid_t caller_pid) {
    // A test binary that times out is killed: its worlds must not linger.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != caller_pid) ::_exit(128 + SIGKILL);

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, nullptr);

    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "test world: unshare: %s\n", std::strerror(errno));
        ::_exit(build_failure);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "test world: mount / private: %s\n", std::strerror(errno));
        ::_exit(build_failure);
    }
    const pid_t init = ::fork();
    if (init == 0) init_main(options, body, caller);
    if (init < 0) {
        std::fprintf(stderr, "test world: fork init: %s\n", std::strerror(errno));
        ::_exit(build_failure);
    }

    // The forwarded signals were blocked since before the fork: none is lost.
    outer_init_pid = init;
    struct sigaction forward {};
    forward.sa_handler = forward_to_init;
    sigemptyset(&forward.sa_mask);
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(sig, &forward, nullptr);
        sigaddset(&forwarded, sig);
    }
    ::sigprocmask(SIG_UNBLOCK, &forwarded, nullptr);

    int status = 0;
    if (wait_for(init, status) < 0) ::_exit(build_failure);
    ::_exit(decode_status(status));
}

}  // namespace

int run(const Options& options, const std::function<int()>& body) {
    CallerState caller{};
    if (::pthread_sigmask(SIG_SETMASK, nullptr, &caller.mask) != 0) {
        throw std::system_error(errno, std::generic_category(), "pthread_sigmask");
    }
    ::sigaction(SIGCHLD, nullptr, &caller.sigchld);

    // The children would flush a copy of whatever is still buffered.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    sigset_t forwarded = caller.mask;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&forwarded, sig);
    ::pthread_sigmask(SIG_SETMASK, &forwarded, nullptr);
    const pid_t caller_pid = ::getpid();
    const pid_t outer = ::fork();
    if (outer == 0) outer_main(options, body, caller, caller_pid);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &caller.mask, nullptr);
    if (outer < 0) throw std::system_error(fork_errno, std::generic_category(), "fork");

    int status = 0;
    if (wait_for(outer, status) < 0) {
        throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return decode_status(status);
}

bool inside() {
    struct stat st {};
    return ::stat(command_log, &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> recorded_commands() {
    const std::string text = read_file(command_log);
    std::vector<std::string> commands;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        commands.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return commands;
}

void clear_recorded_commands() {
    if (::truncate(command_log, 0) != 0) throw_errno("truncate", command_log);
}

namespace {
// Mounting on the host's /proc or /hdda from a test that forgot its world would be a disaster.
void require_inside(const char* what) {
    if (!inside()) throw std::logic_error(std::string(what) + ": not inside a test world");
}

// Bytes as a printf format that writes exactly them: octal escapes for all but plain text.
std::string printf_format(std::string_view bytes) {
    std::string format;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                           (u != 0 && std::strchr(" ,.:_/=+-", u) != nullptr);
        if (plain) {
            format += c;
            continue;
        }
        char octal[5];
        std::snprintf(octal, sizeof octal, "\\%03o", u);
        format += octal;
    }
    return format;
}

// A record of the stub log: "call N", then N times "LENGTH" and the bytes of an argument,
// then "LENGTH" and the bytes of the input, each followed by a newline. Calls that run at
// the same time append one after the other, under a lock.
constexpr const char* stub_script_head =
    "#!/usr/bin/dash\n"
    "# A stub tool of the test world (tests/README.md): notes the call, then answers.\n"
    "_stub_in=$(mktemp /run/world/stub-input.XXXXXX) || exit 125\n"
    "cat >\"$_stub_in\" 2>/dev/null\n"
    "exec 9>>/run/world/stub-calls.lock\n"
    "flock 9\n"
    "{\n"
    "\tprintf 'call %d\\n' $(($# + 1))\n"
    "\tfor _stub_a in \"$0\" \"$@\"; do printf '%d\\n%s\\n' \"${#_stub_a}\" \"$_stub_a\"; done\n"
    "\tprintf '%d\\n' \"$(wc -c <\"$_stub_in\")\"\n"
    "\tcat \"$_stub_in\"\n"
    "\tprintf '\\n'\n"
    "} >>/run/world/stub-calls\n"
    "exec 9>&-\n"
    "rm -f \"$_stub_in\"\n";
}  // namespace

void install_stub(const std::string& path, const StubAnswer& answer) {
    require_inside("install_stub");
    if (path.empty() || path.front() != '/' || path.back() == '/' || answer.status < 0 ||
        answer.status > 255) {
        errno = EINVAL;
        throw_errno("install_stub", path);
    }
    make_dirs(path.substr(0, path.rfind('/')), 0755);
    remove_if_present(path);
    std::string script = stub_script_head;
    script += "printf '" + printf_format(answer.output) + "'\n";
    script += "exit " + std::to_string(answer.status) + "\n";
    write_file(path, script, 0755);
}

std::vector<StubCall> stub_calls() {
    const std::string log = read_file(stub_log);
    std::size_t at = 0;
    auto broken = [&] {
        return std::runtime_error("stub log: broken record at byte " + std::to_string(at));
    };
    auto line = [&] {
        const std::size_t end = log.find('\n', at);
        if (end == std::string::npos) throw broken();
        std::string text = log.substr(at, end - at);
        at = end + 1;
        return text;
    };
    auto number = [&](std::string_view text) {
        std::size_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) throw broken();
        return value;
    };
    auto field = [&] {
        const std::size_t length = number(line());
        if (length > log.size() - at || log.size() - at - length < 1 || log[at + length] != '\n') {
            throw broken();
        }
        std::string bytes = log.substr(at, length);
        at += length + 1;
        return bytes;
    };
    std::vector<StubCall> calls;
    while (at < log.size()) {
        const std::string head = line();
        if (head.rfind("call ", 0) != 0) throw broken();
        StubCall call;
        for (std::size_t n = number(std::string_view(head).substr(5)); n > 0; --n) {
            call.argv.push_back(field());
        }
        call.input = field();
        calls.push_back(std::move(call));
    }
    return calls;
}

void clear_stub_calls() {
    if (::truncate(stub_log, 0) != 0) throw_errno("truncate", stub_log);
}

void bind_proc_fixture(const std::string& proc_path, std::string_view content) {
    require_inside("bind_proc_fixture");
    // procfs takes no new file and overlayfs no procfs layer: a kernel file this kernel lacks
    // is the emulated board's, below its kernel_files directory.
    struct stat there {};
    if (::stat(proc_path.c_str(), &there) != 0) {
        if (proc_path.empty() || proc_path.front() != '/') {
            errno = EINVAL;
            throw_errno("bind_proc_fixture", proc_path);
        }
        const std::string fixture = kernel_files_dir + proc_path;
        make_dirs(fixture.substr(0, fixture.rfind('/')), 0755);
        write_file(fixture, content, 0444);
        return;
    }
    const std::size_t slash = proc_path.rfind('/');
    const std::string name = slash == std::string::npos ? proc_path : proc_path.substr(slash + 1);
    if (name.empty()) {
        errno = EINVAL;
        throw_errno("bind_proc_fixture", proc_path);
    }
    make_dirs(fixtures_dir, 0755);
    const std::string fixture = std::string(fixtures_dir) + "/" + name;
    write_file(fixture, content, 0444);

    // A second fixture for the same path rewrites the file already bound there.
    struct stat bound {}, file {};
    if (::stat(proc_path.c_str(), &bound) == 0 && ::stat(fixture.c_str(), &file) == 0 &&
        bound.st_dev == file.st_dev && bound.st_ino == file.st_ino) {
        return;
    }
    do_mount(fixture, proc_path, nullptr, MS_BIND);
}

void mount_tmpfs(const std::string& dir) {
    require_inside("mount_tmpfs");
    make_dirs(dir, 0755);
    do_mount("tmpfs", dir, "tmpfs", 0, std::string(mounted_size) + ",mode=0755");
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) throw_errno("open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("stat", path);
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
        throw_errno("chmod", path);
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd.close() != 0 && errno != EINTR) throw_errno("close", path);
}

std::string read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("open", path);
    std::string content;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read", path);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

void make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = ENOENT;
        throw_errno("mkdir", path);
    }
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        const int saved = errno;
        struct stat st {};
        if (saved == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        errno = saved;
        throw_errno("mkdir", prefix);
    }
}

}  // namespace dvr::world
