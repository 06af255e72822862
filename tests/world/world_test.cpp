// These tests run inside the world that gtest_main enters. Tests that change the world do it
// in a nested world of their own, so that all tests of a binary may share one world.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <pty.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/emulator.hpp"
#include "tests/world/world.hpp"

namespace test = dvr::test;
namespace world = dvr::world;

namespace {

// Runs `checks` in a fresh world entered from this one; gtest failures inside make it fail.
int in_world(const world::Options& options, const std::function<void()>& checks) {
    // The body runs in the worker process of a new world, so gtest failures there are invisible to
    // the caller; turning them into exit status 1 makes the caller's EXPECT_EQ(0, ...) fail in
    // their place.
    return world::run(options, [&] {
        checks();
        return testing::Test::HasFailure() ? 1 : 0;
    });
}

// Same, with default Options: hostname "recorder", wait_scale 0.01, busybox ps and killall, no
// binds.
int in_world(const std::function<void()>& checks) { return in_world(world::Options{}, checks); }

std::string read_link(const std::string& path) {
    char buf[PATH_MAX];
    // readlink does not end the buffer with a NUL, so the string is built from the returned
    // length; on failure a readable marker with the errno text is returned instead of throwing,
    // and the EXPECT_EQ that compares it shows why.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<readlink failed: ") + std::strerror(errno) + ">"
                 : std::string(buf, static_cast<std::size_t>(n));
}

// getline splits on '\n' and yields no empty last entry for a trailing newline: "a\nb\n" gives
// {"a", "b"}, and "" gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A set, so comparisons against an expected listing ignore readdir's order; "." and ".." are left
// out, and a directory that cannot be opened throws.
std::set<std::string> entries_of(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw std::system_error(errno, std::generic_category(), "opendir " + dir);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
}

// f_blocks is the total size of the file system holding `path`, counted in blocks, so a plain
// directory reports the same count as "/" while a mount reports its own.
unsigned long blocks_of(const std::string& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "statfs " + path);
    }
    return static_cast<unsigned long>(st.f_blocks);
}

std::vector<std::string> mount_points() {
    std::vector<std::string> points;
    for (const std::string& line : lines_of(world::read_file("/proc/self/mountinfo"))) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        // A mountinfo line begins with mount id, parent id, major:minor and root within the file
        // system, then the mount point, which is the fifth field read here.
        fields >> id >> parent >> devno >> root >> point;
        points.push_back(point);
    }
    return points;
}

std::string run_and_read(const char* command) {
    // popen runs the text through "sh -c", so in a world each call is also one recorded shell
    // command; output is read to EOF and the exit status is dropped.
    FILE* p = ::popen(command, "r");
    if (p == nullptr) return "<popen failed>";
    std::string out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Cuts at the last '/': "/a/b/c" gives "/a/b"; a path without '/' comes back whole, as rfind
// yields npos.
std::string dirname_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// This file in the checkout, which every world binds read-only at its host path.
std::string this_file() { return std::string(test::build::source_dir) + "/tests/world/world_test.cpp"; }

}  // namespace

TEST(World, TestsRunAsTheWorkerOfTheWorldsOwnInit) {
    EXPECT_TRUE(world::inside());
    // The worker's pid must match the value the test support holds for it, and its parent is pid
    // 1, the world's own init.
    EXPECT_EQ(::getpid(), test::worker_pid);
    EXPECT_EQ(::getppid(), 1);
    // Init is this binary too, and its parent is outside the PID namespace. (qemu-user shows
    // a process its own program as /proc/self/exe; another process's is qemu, which has the
    // program on its command line.)
    if (test::under_qemu)
        EXPECT_NE(world::read_file("/proc/1/cmdline").find(read_link("/proc/self/exe") + '\0'),
                  std::string::npos);
    else
        EXPECT_EQ(read_link("/proc/1/exe"), read_link("/proc/self/exe"));
    // A parent pid of 0 in init's status means init's parent lies outside this PID namespace.
    EXPECT_NE(world::read_file("/proc/1/status").find("\nPPid:\t0\n"), std::string::npos);
    // Each all-digit name in /proc is one process of this PID namespace; only init and this test
    // may exist, so exactly 2 are expected.
    std::size_t processes = 0;
    for (const std::string& name : entries_of("/proc")) {
        processes += std::all_of(name.begin(), name.end(), ::isdigit) ? 1 : 0;
    }
    EXPECT_EQ(processes, 2u) << "a fresh /proc shows only init and this test";
}

TEST(World, HasTheRecordersLayout) {
    // root_dir: a plain directory of the root file system; dir: one elsewhere.
    enum Kind { root_dir, dir, mounted_dir, soft_link, char_device };
    struct Entry {
        const char* path;
        Kind kind;
        mode_t mode;       // permission bits, directories only (0: any)
        const char* link;  // symlink target
    };
    // Each entry is checked by its kind: directories for type, mode and whether they share the
    // root's device, links for their exact target, devices for being character devices.
    const Entry table[] = {
        {"/root", root_dir, 0700, nullptr},
        {"/root/application", root_dir, 0755, nullptr},
        {"/hdda", root_dir, 0755, nullptr},
        {"/hddb", root_dir, 0755, nullptr},
        {"/hddc", root_dir, 0755, nullptr},
        {"/hddd", root_dir, 0755, nullptr},
        {"/hdde", root_dir, 0755, nullptr},
        {"/usba", root_dir, 0755, nullptr},
        {"/usbb", root_dir, 0755, nullptr},
        {"/usbc", root_dir, 0755, nullptr},
        {"/usbd", root_dir, 0755, nullptr},
        {"/backup", root_dir, 0755, nullptr},
        {"/mnt", root_dir, 0755, nullptr},
        {"/tmp", mounted_dir, 01777, nullptr},
        {"/var/tmp", dir, 01777, nullptr},
        {"/var/lib", dir, 0755, nullptr},
        {"/run/world", dir, 0755, nullptr},
        {"/dev/shm", mounted_dir, 01777, nullptr},
        {"/dev/pts", mounted_dir, 0, nullptr},
        {"/sys/module", mounted_dir, 0755, nullptr},
        {"/dev/fd", soft_link, 0, "/proc/self/fd"},
        {"/dev/stdin", soft_link, 0, "/proc/self/fd/0"},
        {"/dev/stdout", soft_link, 0, "/proc/self/fd/1"},
        {"/dev/stderr", soft_link, 0, "/proc/self/fd/2"},
        {"/dev/ptmx", soft_link, 0, "pts/ptmx"},
        {"/bin", soft_link, 0, "usr/bin"},
        {"/sbin", soft_link, 0, "usr/sbin"},
        {"/lib", soft_link, 0, "usr/lib"},
        {"/dev/null", char_device, 0, nullptr},
        {"/dev/zero", char_device, 0, nullptr},
        {"/dev/full", char_device, 0, nullptr},
        {"/dev/random", char_device, 0, nullptr},
        {"/dev/urandom", char_device, 0, nullptr},
        {"/dev/tty", char_device, 0, nullptr},
    };
    // The root's device number and size are the reference for telling plain directories from
    // mounts.
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);
    for (const Entry& entry : table) {
        SCOPED_TRACE(entry.path);
        struct stat st {};
        // lstat, so links such as /bin are checked as links rather than followed.
        ASSERT_EQ(::lstat(entry.path, &st), 0) << std::strerror(errno);
        switch (entry.kind) {
        case root_dir:
        case dir:
        case mounted_dir:
            ASSERT_TRUE(S_ISDIR(st.st_mode));
            if (entry.mode != 0) {
                // The mask keeps the setuid, setgid and sticky bits too, so 01777 means
                // world-writable with the sticky bit.
                EXPECT_EQ(st.st_mode & 07777, entry.mode);
            }
            // What the library sees: a plain directory has the size of "/", a mount its own.
            if (entry.kind == root_dir) {
                // A root_dir must share the root's device and report the root's size, so the
                // library cannot take it for a mounted disk.
                EXPECT_EQ(st.st_dev, root.st_dev);
                EXPECT_EQ(blocks_of(entry.path), blocks_of("/"));
            }
            if (entry.kind == mounted_dir) {
                EXPECT_NE(st.st_dev, root.st_dev);
            }
            break;
        case soft_link:
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(read_link(entry.path), entry.link);
            break;
        case char_device:
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            break;
        }
    }
    // /tmp is its own mount and so reports a size of its own.
    EXPECT_NE(blocks_of("/tmp"), blocks_of("/"));
}

TEST(World, MountedTmpfsReadsAsADiskWherePlainDirectoryDoesNot) {
    // Mounting changes the world, so this runs in a nested one that ends with the test.
    EXPECT_EQ(0, in_world([] {
        EXPECT_EQ(blocks_of("/hdda"), blocks_of("/"));
        // A file written before the mount is hidden under the new tmpfs, so the listing after it
        // is empty.
        world::write_file("/hdda/before", "x");
        world::mount_tmpfs("/hdda");
        EXPECT_NE(blocks_of("/hdda"), blocks_of("/"));
        EXPECT_EQ(entries_of("/hdda"), std::set<std::string>{});
        // The mount point is made when missing, parent directories included.
        world::mount_tmpfs("/media/usb/sda1");
        EXPECT_NE(blocks_of("/media/usb/sda1"), blocks_of("/"));
    }));
}

TEST(World, SourceAndBuildTreesAreReadOnly) {
    const std::string source = this_file();
    ASSERT_EQ(source.front(), '/');
    EXPECT_NE(world::read_file(source).find("SourceAndBuildTreesAreReadOnly"), std::string::npos);
    // The source tree is bound read-only, so opening for writing fails with EROFS, not with a
    // permission error.
    EXPECT_EQ(::open(source.c_str(), O_WRONLY | O_APPEND), -1);
    EXPECT_EQ(errno, EROFS);

    // The build tree is the directory of the running binary.
    const std::string build = dirname_of(read_link("/proc/self/exe"));
    EXPECT_EQ(::mkdir((build + "/made-in-a-world").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
}

// Everything of the host is out of sight except the bound trees: every entry of the root
// is either the world's own or lies on the way to a bind.
TEST(World, HidesTheHostExceptTheBoundTrees) {
    EXPECT_EQ(0, in_world([] {
        // Names the world makes in its own root; only these may appear at the top without leading
        // to a bind.
        const std::set<std::string> own = {
            ".host", "bin",  "sbin", "lib",  "lib32", "lib64", "libx32", "usr",  "etc",
            "dev",   "proc", "sys",  "tmp",  "run",   "var",   "root",   "hdda", "hddb",
            "hddc",  "hddd", "hdde", "usba", "usbb",  "usbc",  "usbd",   "backup", "mnt"};
        const std::vector<std::string> points = mount_points();
        // A std::function so the lambda can call itself while descending.
        std::function<void(const std::string&)> check = [&](const std::string& dir) {
            // An empty `dir` stands for the root, so the paths built below read "/name" rather
            // than "//name".
            for (const std::string& name : entries_of(dir.empty() ? "/" : dir)) {
                const std::string path = dir + "/" + name;
                // The world's own names are accepted only at the top level.
                if (dir.empty() && own.count(name) != 0) continue;
                // A path that is a mount point is a bind itself and is not descended into.
                if (std::find(points.begin(), points.end(), path) != points.end()) continue;
                // A path is on the way to a bind when some mount point starts with path + "/":
                // "/a" is on the way to "/a/b/c"; the slash keeps "/a" from matching "/ab".
                const bool on_the_way = std::any_of(points.begin(), points.end(), [&](auto& p) {
                    return p.rfind(path + "/", 0) == 0;
                });
                EXPECT_TRUE(on_the_way) << path << " is visible in the world";
                // Only directories that lead to a bind are searched further, so the check ends at
                // the binds.
                if (on_the_way) check(path);
            }
        };
        check("");
        // The source tree itself is one of the binds.
        EXPECT_NE(std::find(points.begin(), points.end(), test::build::source_dir),
                  points.end());
    }));
}

TEST(World, EtcAndUsrAreTheWorldsOwnCopies) {
    // The test world's own link target, compared again once the nested world has ended.
    const std::string localtime = read_link("/etc/localtime");
    EXPECT_EQ(0, in_world([] {
        // The link is removed first, because symlink fails when its target name already exists.
        ASSERT_EQ(::unlink("/etc/localtime"), 0) << std::strerror(errno);
        ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime"), 0);
        EXPECT_EQ(read_link("/etc/localtime"), "/usr/share/zoneinfo/Asia/Tokyo");
        world::write_file("/usr/bin/recorder-tool", "#!/bin/sh\necho tool\n", 0755);
        // Found by name because PATH holds /usr/bin.
        EXPECT_EQ(run_and_read("recorder-tool"), "tool\n");
    }));
    // The world entered from here changed only its own copies.
    EXPECT_EQ(read_link("/etc/localtime"), localtime);
    // The tool written to the nested world's /usr does not exist in this one.
    EXPECT_EQ(::access("/usr/bin/recorder-tool", F_OK), -1);
}

TEST(World, BusyboxAppletsReplaceTheDebianTools) {
    // /bin/ps resolves through the /bin -> usr/bin link to the same applet link.
    for (const char* applet : {"/usr/bin/ps", "/usr/bin/killall", "/bin/ps"}) {
        EXPECT_EQ(read_link(applet), "/usr/bin/busybox") << applet;
    }
    // busybox ps prints this header, which tells it apart from the Debian ps.
    EXPECT_EQ(lines_of(run_and_read("ps")).at(0), "PID   USER     COMMAND");

    struct stat st {};
    // losetup is not among the default applets, so here it is still a real file.
    ASSERT_EQ(::lstat("/usr/sbin/losetup", &st), 0);
    ASSERT_FALSE(S_ISLNK(st.st_mode)) << "the Debian losetup, in /usr/sbin";

    world::Options options;
    // The nested world's own applets; losetup is linked both in /usr/sbin and /usr/bin.
    options.busybox_applets = {"losetup", "top"};
    EXPECT_EQ(0, in_world(options, [] {
        for (const char* applet : {"/usr/sbin/losetup", "/usr/bin/losetup", "/usr/bin/top"}) {
            EXPECT_EQ(read_link(applet), "/usr/bin/busybox") << applet;
        }
        // PATH lists /usr/sbin before /usr/bin, so the shell finds losetup there first.
        EXPECT_EQ(run_and_read("command -v losetup"), "/usr/sbin/losetup\n");
        // A nested world starts from the /usr of the world it was entered from.
        EXPECT_EQ(read_link("/usr/bin/ps"), "/usr/bin/busybox");
    }));
}

TEST(World, RecordsEveryShellCommandInOrder) {
    // The log is shared by every test of this binary's world, so it is emptied first.
    world::clear_recorded_commands();
    EXPECT_EQ(world::recorded_commands(), std::vector<std::string>{});
    EXPECT_EQ(::system("echo hi > /dev/null"), 0);
    // "$0" expands to "sh", showing the command ran as "sh -c"; the log keeps the text before
    // expansion.
    EXPECT_EQ(run_and_read("echo \"$0\" there"), "sh there\n");
    const int status = ::system("exit 3");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    // The inner "sh -c" is a command of its own, so four calls leave five records.
    EXPECT_EQ(run_and_read("sh -c 'echo inner' 2>&1"), "inner\n");
    EXPECT_EQ(world::recorded_commands(),
              (std::vector<std::string>{"echo hi > /dev/null", "echo \"$0\" there", "exit 3",
                                        "sh -c 'echo inner' 2>&1", "echo inner"}));
    world::clear_recorded_commands();
    // Clearing empties the log file; it still exists and reads as "".
    EXPECT_EQ(world::read_file(world::command_log), "");
}

TEST(World, ProcFixturesReplaceProcEntries) {
    EXPECT_EQ(0, in_world([] {
        world::bind_proc_fixture("/proc/cmdline", "x version=1.2\n");
        EXPECT_EQ(world::read_file("/proc/cmdline"), "x version=1.2\n");
        // A second fixture on the same entry replaces the first.
        world::bind_proc_fixture("/proc/cmdline", "x version=1.3\n");
        EXPECT_EQ(world::read_file("/proc/cmdline"), "x version=1.3\n");
        // Child processes see the fixture too.
        EXPECT_EQ(run_and_read("cat /proc/cmdline"), "x version=1.3\n");
    }));
    // The fixture ended with the nested world; this world's /proc/cmdline is untouched.
    EXPECT_NE(world::read_file("/proc/cmdline"), "x version=1.3\n");
}

TEST(World, SysvIpcIsPrivate) {
    // The file starts with one header line, so segments are the lines minus one.
    const auto segments = [] { return lines_of(world::read_file("/proc/sysvipc/shm")).size() - 1; };
    // A fresh IPC namespace has no segments.
    EXPECT_EQ(segments(), 0u);
    EXPECT_EQ(0, in_world([&] {
        EXPECT_GE(::shmget(0x44565201, 4096, IPC_CREAT | 0600), 0) << std::strerror(errno);
        EXPECT_EQ(segments(), 1u);
    }));
    // The segment made in the nested world's IPC namespace is not seen here, and its key finds
    // nothing.
    EXPECT_EQ(segments(), 0u);
    EXPECT_EQ(::shmget(0x44565201, 0, 0), -1);
}

TEST(World, NetworkHasOnlyLoopbackAndItIsUp) {
    EXPECT_EQ(entries_of("/sys/class/net"), std::set<std::string>{"lo"});
    // The flags file holds a hex number, hence base 16.
    const unsigned long flags = std::stoul(world::read_file("/sys/class/net/lo/flags"), nullptr, 16);
    EXPECT_TRUE(flags & IFF_UP);
    // A read-only /sys keeps tests away from the kernel's settings.
    EXPECT_EQ(::open("/sys/class/net/lo/mtu", O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
}

TEST(World, DevicesWork) {
    EXPECT_EQ(0, in_world([] {
        // Writes to /dev/null are discarded, so it reads back empty.
        world::write_file("/dev/null", "gone");
        EXPECT_EQ(world::read_file("/dev/null"), "");
        // Filled with ones, so a read that left the buffer untouched would not look like zeros.
        char zeros[4] = {1, 1, 1, 1};
        const int zero = ::open("/dev/zero", O_RDONLY);
        ASSERT_GE(zero, 0);
        EXPECT_EQ(::read(zero, zeros, sizeof zeros), 4);
        ::close(zero);
        EXPECT_EQ(std::string(zeros, 4), std::string(4, '\0'));

        // Device emulation places its flash partitions here as plain files.
        world::write_file("/dev/mtd0", std::string(4096, '\xff'));
        // /dev/mtd0 is an ordinary file in the world's /dev, read back in full.
        EXPECT_EQ(world::read_file("/dev/mtd0").size(), 4096u);
        // /sys/module is a writable mount of its own in the otherwise read-only /sys.
        world::make_dirs("/sys/module/yaffs/parameters");
        world::write_file("/sys/module/yaffs/parameters/yaffs_trace_mask", "0\n");
        EXPECT_EQ(world::read_file("/sys/module/yaffs/parameters/yaffs_trace_mask"), "0\n");
        world::make_dirs("/sys/module/ubi/parameters");
        // The nested world's /sys/module starts empty, so only the two made directories are
        // listed.
        EXPECT_EQ(entries_of("/sys/module"), (std::set<std::string>{"ubi", "yaffs"}));
    }));
}

TEST(World, PseudoTerminalsComeFromAFreshDevpts) {
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
    // devpts is private to this world, so the first pseudo-terminal gets index 0.
    EXPECT_STREQ(name, "/dev/pts/0");
    ASSERT_EQ(::write(master, "ok\n", 3), 3);
    char buf[8] = {};
    EXPECT_EQ(::read(slave, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ok\n");
    ::close(slave);
    ::close(master);
}

TEST(World, HostnameBoardSettingsAndEnvironmentFollowTheOptions) {
    struct Case {
        const char* hostname;
        double wait_scale;
        const char* settings;
    };
    // The board settings text follows wait_scale as given: 0.01 gives "0.01" and 1 gives "1", not
    // "1.0".
    const Case cases[] = {
        {"recorder", 0.01, "device = board\nwait_scale = 0.01\nkernel_files = /run/world/kernel\n"},
        {"dvr-2", 0.5, "device = board\nwait_scale = 0.5\nkernel_files = /run/world/kernel\n"},
        {"recorder", 1, "device = board\nwait_scale = 1\nkernel_files = /run/world/kernel\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostname + std::string(" ") + c.settings);
        world::Options options;
        options.hostname = c.hostname;
        options.wait_scale = c.wait_scale;
        EXPECT_EQ(0, in_world(options, [&] {
            char host[HOST_NAME_MAX + 1] = {};
            ASSERT_EQ(::gethostname(host, sizeof host), 0);
            EXPECT_STREQ(host, c.hostname);
            EXPECT_EQ(world::read_file(world::board_settings), c.settings);
        }));
    }
    // The nested worlds' hostnames did not leak: this world keeps the default "recorder".
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    EXPECT_STREQ(host, "recorder");

    EXPECT_STREQ(std::getenv("PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_STREQ(std::getenv("HOME"), "/root");
    // umask returns the old mask while setting 022, so the mask is 022 after the check whatever it
    // was.
    const mode_t mask = ::umask(022);
    EXPECT_EQ(mask, 022);
}

TEST(World, RunReturnsTheWorkersStatus) {
    struct Case {
        const char* what;
        std::function<int()> body;
        int status;
    };
    // A killed worker gives 128 + signal, e.g. SIGKILL (9) gives 137; a body that throws gives 1.
    const Case cases[] = {
        {"returns 0", [] { return 0; }, 0},
        {"returns 3", [] { return 3; }, 3},
        {"kills itself", [] { ::raise(SIGKILL); return 0; }, 128 + SIGKILL},
        {"is terminated", [] { ::raise(SIGTERM); return 0; }, 128 + SIGTERM},
        {"throws", []() -> int { throw std::runtime_error("expected in this test"); }, 1},
        // init kills what the worker leaves behind, or run() would wait for it forever.
        {"leaves a child behind",
         [] {
             // The child never ends; run() still returns 5 because init kills what remains when
             // the worker ends.
             if (::fork() == 0) {
                 for (;;) ::pause();
             }
             return 5;
         },
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Default Options for each case.
        EXPECT_EQ(world::run({}, c.body), c.status);
    }
}

TEST(World, ReportsAWorldThatCannotBeBuilt) {
    world::Options options;
    // A missing bind source cannot be built, and run() reports it with status 125.
    options.binds = {{"/nonexistent/source", "", false}};
    EXPECT_EQ(world::run(options, [] { return 0; }), 125);
    options.binds = {};
    // An applet name containing ".." is refused, again with status 125.
    options.busybox_applets = {"../escape"};
    EXPECT_EQ(world::run(options, [] { return 0; }), 125);
}

TEST(World, InitForwardsSignalsToTheWorker) {
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocking SIGUSR1 keeps it pending instead of ending the process, so sigtimedwait can take
    // it.
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &usr1, &old), 0);
    // Sent to init, which passes it on to the worker.
    ASSERT_EQ(::kill(1, SIGUSR1), 0);
    const timespec guard = {60, 0};  // only against a hang; the signal comes at once
    siginfo_t info {};
    EXPECT_EQ(::sigtimedwait(&usr1, &info, &guard), SIGUSR1);
    // si_pid 1 shows the signal came from init and was not delivered directly.
    EXPECT_EQ(info.si_pid, 1);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

TEST(World, TerminatingTheOuterProcessReachesTheWorker) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    int status = -1;
    // run() blocks until the world ends, so it runs on a thread while this one looks for the outer
    // process.
    std::thread caller([&] {
        // After run() returns, the thread writes 'x' to the pipe, so the read below returns even
        // when the world never wrote 'r'.
        status = world::run({}, [&] {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &term, nullptr);
            if (::write(ready[1], "r", 1) != 1) return 1;
            siginfo_t info {};
            return ::sigwaitinfo(&term, &info) == SIGTERM ? 42 : 2;
        });
        // Wakes the test up should the world never get ready.
        if (::write(ready[1], "x", 1) != 1) std::abort();
    });
    char byte = 0;
    // 'r' means the worker is waiting for SIGTERM.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r');
    if (byte == 'r') {
        // The outer process is the only child of this test.
        std::vector<pid_t> children;
        // Looks for this process's children by reading the parent field of each /proc/PID/stat.
        for (const std::string& name : entries_of("/proc")) {
            if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::string stat;
            // A process may end between listing and reading, so a failed read is skipped.
            try {
                stat = world::read_file("/proc/" + name + "/stat");
            } catch (const std::system_error&) {
                continue;
            }
            // The command name in parentheses may contain spaces, so parsing starts after the last
            // ')'; the +2 skips ") " to reach the state and the parent pid.
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            // Zombies are skipped: an ended child has no part in the world.
            if (parent == ::getpid() && state != 'Z') children.push_back(std::stoi(name));
        }
        ASSERT_EQ(children.size(), 1u);
        // Terminating the process run() started must reach the waiting worker.
        EXPECT_EQ(::kill(children.front(), SIGTERM), 0);
    }
    caller.join();
    // 42 means the worker received SIGTERM.
    EXPECT_EQ(status, 42);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(World, NestedWorldsKeepTheBindsAndAddTheirOwn) {
    world::make_dirs("/tmp/shared");
    world::write_file("/tmp/shared/given", "from the enclosing world\n");
    world::Options options;
    // A writable directory and a single read-only file, each bound under a new name in the nested
    // world.
    options.binds = {
        {"/tmp/shared", "/root/application/shared", true},
        {"/tmp/shared/given", "/backup/given.txt", false},
    };
    EXPECT_EQ(0, in_world(options, [] {
        // The nested PID namespace numbers its processes afresh, so its worker has the same pid.
        EXPECT_EQ(::getpid(), test::worker_pid);
        // The nested world has a command log of its own, empty at the start.
        EXPECT_EQ(world::recorded_commands(), std::vector<std::string>{});
        // The enclosing world's binds: the source tree, still read-only.
        EXPECT_NE(world::read_file(this_file()).find("NestedWorldsKeepTheBindsAndAddTheirOwn"),
                  std::string::npos);
        EXPECT_EQ(::open(this_file().c_str(), O_WRONLY | O_APPEND), -1);
        EXPECT_EQ(errno, EROFS);
        // Only the bound paths cross over; the enclosing /tmp itself does not.
        EXPECT_EQ(::access("/tmp/shared", F_OK), -1) << "the enclosing /tmp is not visible";
        world::write_file("/root/application/shared/made", "inside\n");
        EXPECT_EQ(world::read_file("/backup/given.txt"), "from the enclosing world\n");
        EXPECT_EQ(::open("/backup/given.txt", O_WRONLY), -1);
        EXPECT_EQ(errno, EROFS);
    }));
    // Writes through the writable bind land in the enclosing world's directory.
    EXPECT_EQ(world::read_file("/tmp/shared/made"), "inside\n");
    // All tests share one world, so the files made here are removed.
    EXPECT_EQ(::unlink("/tmp/shared/made"), 0);
    EXPECT_EQ(::unlink("/tmp/shared/given"), 0);
    EXPECT_EQ(::rmdir("/tmp/shared"), 0);
}

// ---- stub tools -------------------------------------------------------------------------------

std::string all_bytes() {
    // Every byte value 0..255 in order, NUL and newline among them, to show stubs pass any byte
    // unchanged.
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
    return bytes;
}

// argv is taken by value, so the nullptr that execution needs is added to a copy; output is
// captured, and failing to run the program throws while any exit status is returned in Exit.
dvr::platform::Exit run_tool(std::vector<const char*> argv, std::optional<std::string_view> input = {}) {
    argv.push_back(nullptr);
    const dvr::platform::Result<dvr::platform::Exit> done = dvr::platform::run(
        {.argv = argv.data(), .input = input, .output = dvr::platform::Stream::capture});
    if (!done) throw std::runtime_error(done.error().message());
    return done.value();
}

// The machine's clock is shared with the host: setting it, even to the time it reads,
// fails in the world, and no program it starts can have the capability back.
TEST(World, TheMachinesClockCannotBeSet) {
    timeval now {};
    ASSERT_EQ(::gettimeofday(&now, nullptr), 0);
    // Setting the clock fails with EPERM even when the time given is the current one.
    EXPECT_EQ(::settimeofday(&now, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    // grep reads its own status, so the bounding set shown is that of a program started from the
    // world.
    const std::string line = run_tool({"grep", "^CapBnd:", "/proc/self/status"}).output;
    ASSERT_EQ(line.rfind("CapBnd:", 0), 0u) << line;
    // substr(7) skips "CapBnd:" and stoull skips the tab; the CAP_SYS_TIME bit must be clear.
    EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & (1ULL << CAP_SYS_TIME), 0u) << line;
}

TEST(World, StubToolsRecordWhatTheyWereGivenAndAnswer) {
    EXPECT_EQ(0, in_world([] {
        EXPECT_TRUE(world::stub_calls().empty());
        // printf formats, quotes, a backslash and a command substitution, then every byte: the
        // stub must write all of it unchanged.
        const std::string answer = "Disk /dev/sda: 100%% %s 'q' \"w\" \\ $(id)\n" + all_bytes();
        world::install_stub("/usr/sbin/fdisk", {answer, 3});
        const std::string script = "n\np\n1\n\n+100M\nw\n" + all_bytes();
        // An empty argument, spaces, newlines, format characters, "-" and UTF-8 must each be
        // recorded exactly as passed.
        const std::vector<const char*> argv = {"/usr/sbin/fdisk", "-u", "/dev/sda", "",  "two words",
                                               "new\nline\n",     "%s %d \\ '\"", "-", "h\xc3\xa9llo"};
        const dvr::platform::Exit first = run_tool(argv, script);
        EXPECT_TRUE(first.exited(3)) << first.status;
        EXPECT_EQ(first.output, answer);
        // By name through PATH: argv[0] is the file that ran.
        const dvr::platform::Exit second = run_tool({"fdisk", "-l"});
        EXPECT_TRUE(second.exited(3));

        const std::vector<world::StubCall> calls = world::stub_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].argv, std::vector<std::string>(argv.begin(), argv.end()));
        EXPECT_EQ(calls[0].input, script);
        EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/usr/sbin/fdisk", "-l"}));
        // No input was given, so standard input is /dev/null and reads as empty.
        EXPECT_EQ(calls[1].input, "") << "/dev/null";
        // Stubs run without "sh -c", so they add no recorded commands.
        EXPECT_EQ(world::recorded_commands(), std::vector<std::string>{}) << "no shell command";

        // A second install answers anew; clearing forgets the calls.
        world::install_stub("/usr/sbin/fdisk", {"", 0});
        world::clear_stub_calls();
        const dvr::platform::Exit third = run_tool({"fdisk"});
        EXPECT_TRUE(third.exited(0));
        EXPECT_EQ(third.output, "");
        EXPECT_EQ(world::stub_calls().size(), 1u);
    }));
}

TEST(World, StubToolsReplaceALinkAndTakeNewDirectories) {
    EXPECT_EQ(0, in_world([] {
        // busybox's size before, to show that installing over its applet link did not write
        // through it.
        struct stat busybox {};
        ASSERT_EQ(::stat("/usr/bin/busybox", &busybox), 0);
        // killall is a link to busybox; the link is replaced by the stub, and busybox keeps its
        // size.
        world::install_stub("/usr/bin/killall", {"stub\n"});
        world::install_stub("/opt/tools/bin/dvdrecord", {"dvd\n"});
        struct stat after {};
        ASSERT_EQ(::stat("/usr/bin/busybox", &after), 0);
        EXPECT_EQ(after.st_size, busybox.st_size) << "written through the applet's link";
        EXPECT_EQ(run_tool({"killall", "x"}).output, "stub\n");
        EXPECT_EQ(run_tool({"/opt/tools/bin/dvdrecord"}).output, "dvd\n");
        EXPECT_EQ(world::stub_calls().size(), 2u);
        // A relative path throws, and so does a status above 255.
        EXPECT_THROW(world::install_stub("relative/tool"), std::system_error);
        EXPECT_THROW(world::install_stub("/usr/sbin/fdisk", {"", 256}), std::system_error);
    }));
}

// Calls that run at the same time each leave one whole record.
TEST(World, StubCallsAtTheSameTimeAreRecordedWhole) {
    EXPECT_EQ(0, in_world([] {
        world::install_stub("/usr/sbin/hdparm");
        constexpr int callers = 8;
        std::vector<std::string> inputs;
        // Eight inputs of 200000 bytes, each made of its own letter, so a record mixing two
        // callers would not match.
        for (int i = 0; i < callers; ++i) inputs.push_back(std::string(200000, static_cast<char>('a' + i)));
        std::vector<std::thread> threads;
        for (int i = 0; i < callers; ++i) {
            // i is captured by value; the index string lives until run_tool returns, as it ends
            // with the full expression.
            threads.emplace_back([&, i] { run_tool({"hdparm", std::to_string(i).c_str()}, inputs[i]); });
        }
        for (std::thread& t : threads) t.join();
        const std::vector<world::StubCall> calls = world::stub_calls();
        // One record per caller, each with its own index and the whole input that index was given.
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(callers));
        std::set<std::string> seen;
        for (const world::StubCall& call : calls) {
            ASSERT_EQ(call.argv.size(), 2u);
            const int i = std::stoi(call.argv[1]);
            EXPECT_EQ(call.input, inputs[static_cast<std::size_t>(i)]);
            seen.insert(call.argv[1]);
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(callers));
    }));
}

// A nested world runs the stubs of the enclosing one and keeps a log of its own. (Worlds nest
// two deep: this one is installed in the test's world and removed again.)
TEST(World, NestedWorldsRunTheStubsAndKeepTheirOwnLog) {
    // Installed in the test's world, so the nested world's /usr shows it too.
    const char* stub = "/usr/local/sbin/nested-stub";
    world::install_stub(stub, {"outer\n"});
    // Empties the log so it holds only this test's call.
    world::clear_stub_calls();
    run_tool({stub, "first"});
    EXPECT_EQ(0, in_world([stub] {
        // The nested world's log starts empty even though the enclosing one has a call.
        EXPECT_TRUE(world::stub_calls().empty());
        EXPECT_EQ(run_tool({stub, "inner"}).output, "outer\n");
        ASSERT_EQ(world::stub_calls().size(), 1u);
        EXPECT_EQ(world::stub_calls()[0].argv[1], "inner");
    }));
    // The inner call went only to the nested log; the enclosing one still holds just "first".
    ASSERT_EQ(world::stub_calls().size(), 1u);
    EXPECT_EQ(world::stub_calls()[0].argv[1], "first");
    ::unlink(stub);
    // Removes the stub and its call, as all tests share one world.
    world::clear_stub_calls();
}

TEST(World, HelpersNameTheCallAndThePath) {
    try {
        world::read_file("/nonexistent/file");
        ADD_FAILURE() << "read_file did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("open /nonexistent/file"), std::string::npos) << e.what();
    }
    try {
        // The message names the first directory that could not be made, /proc/1/made, since
        // /proc/1 already exists.
        world::make_dirs("/proc/1/made/here");
        ADD_FAILURE() << "make_dirs did not throw";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("mkdir /proc/1/made"), std::string::npos) << e.what();
    }
    // The mode given is the one the file ends up with.
    world::write_file("/tmp/mode", "x", 0600);
    struct stat st {};
    ASSERT_EQ(::stat("/tmp/mode", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::unlink("/tmp/mode");
}
