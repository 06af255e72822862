// Downloads through wget from servers inside the test's own network namespace: Python's
// http.server, or the test itself where it must hold a transfer half done.
#include "system/network.h"
#include "system/process_helpers.h"

#include "tests/support/output.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace dvr {
namespace {

constexpr const char* wget_log = "/hdda/wget.log";
constexpr const char* download_dir = "/tmp/dl";

void in_own_world(const std::function<void()>& body)
{
    EXPECT_EQ(0, world::run({}, [&] {
        // The host's proxy settings would lead wget out of the namespace.
        for (const char* proxy : {"http_proxy", "https_proxy", "ftp_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
            ::unsetenv(proxy);
        world::make_dirs(download_dir);
        body();
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

sockaddr_in local_port(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool listening(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = local_port(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// python3 -m http.server on 127.0.0.1:8080, serving /tmp/www, until the test ends.
class WebServer {
public:
    WebServer()
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execlp("python3", "python3", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory",
                     "/tmp/www", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!world::wait_until([] { return listening(8080); }))
            throw std::runtime_error("the web server does not listen");
    }
    ~WebServer()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// Waits until the download's child has ended: every child of this process but the server
// is a zombie, left for wget_check to reap.
bool wait_for_wget(pid_t server = -1)
{
    return world::wait_until([server] {
        bool running = false;
        DIR* proc = ::opendir("/proc");
        while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
            proc_info info {};
            const int pid = std::atoi(entry->d_name);
            if (pid > 0 && pid != server && proc_get_info(pid, &info) == pid && info.ppid == ::getpid() &&
                !(info.state & PROC_STATE_ZOMBIE))
                running = true;
        }
        if (proc)
            ::closedir(proc);
        return proc && !running;
    });
}

off_t size_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Printed {
    int result;
    std::string out;
};

Printed start(const char* scheme, const char* host, const char* path, const char* dir = download_dir)
{
    test::CaptureOutput capture;
    int result = wget_start(scheme, host, nullptr, path, dir);
    return {result, capture.out()};
}

Printed check()
{
    test::CaptureOutput capture;
    int result = wget_check();
    return {result, capture.out()};
}

TEST(Download, FromAWebServerUnderTheRemoteBaseName)
{
    struct Case {
        const char* path;
        const char* local;   // in /tmp/dl
        const char* url;
    };
    const Case cases[] = {
        {"files/fw.bin", "fw.bin", "http://127.0.0.1:8080/files/fw.bin"},
        // Not outside the download directory: the name alone.
        {"../../fw.bin", "fw.bin", "http://127.0.0.1:8080/../../fw.bin"},
        {"files/-", "-", "http://127.0.0.1:8080/files/-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        in_own_world([&] {
            world::make_dirs("/tmp/www/files");
            world::write_file("/tmp/www/fw.bin", "firmware image\n");
            world::write_file("/tmp/www/files/fw.bin", "firmware image\n");
            world::write_file("/tmp/www/files/-", "firmware image\n");
            const std::string local = std::string(download_dir) + "/" + c.local;
            world::write_file(local, "an older download\n");
            WebServer server;

            const Printed started = start("http", "127.0.0.1:8080", c.path);
            EXPECT_EQ(started.result, 1);
            EXPECT_EQ(started.out, "down file <" + std::string(c.url) + ">\nunlink log file /hdda/wget.log -1 \n");
            ASSERT_TRUE(wait_for_wget(server.pid()));
            EXPECT_GT(size_of(wget_log), 0) << "wget's messages";

            const Printed checked = check();
            EXPECT_EQ(checked.result, 1);
            EXPECT_EQ(checked.out, "unlink log file /hdda/wget.log 0 \n st_size 15\n");
            EXPECT_EQ(world::read_file(local), "firmware image\n");
            EXPECT_EQ(size_of(wget_log), -1);
            EXPECT_EQ(size_of("/tmp/dl/files"), -1);
            EXPECT_EQ(size_of("/tmp/fw.bin"), -1);
            EXPECT_EQ(size_of("/fw.bin"), -1);
        });
    }
}

// A password in the address is not printed; wget gets the address whole.
TEST(Download, APasswordInTheAddressIsNotPrinted)
{
    in_own_world([] {
        const Printed started = start("ftp", "recorder:s3cr:et@127.0.0.1:1", "fw.bin");
        EXPECT_EQ(started.result, 1);
        EXPECT_EQ(started.out, "down file <ftp://recorder:********@127.0.0.1:1/fw.bin>\n"
                               "unlink log file /hdda/wget.log -1 \n");
        ASSERT_TRUE(wait_for_wget());
        EXPECT_EQ(check().result, 0);
    });
}

TEST(Download, MissingFileIsNoDownload)
{
    in_own_world([] {
        world::make_dirs("/tmp/www");
        world::write_file("/tmp/dl/none.bin", "an older download\n");
        WebServer server;
        EXPECT_EQ(start("http", "127.0.0.1:8080", "none.bin").result, 1);
        ASSERT_TRUE(wait_for_wget(server.pid()));
        const Printed checked = check();
        EXPECT_EQ(checked.result, 0);
        EXPECT_EQ(checked.out, "unlink log file /hdda/wget.log 0 \n st_size 0\n");
    });
    // Nothing downloaded yet.
    in_own_world([] {
        const Printed checked = check();
        EXPECT_EQ(checked.result, 0);
        EXPECT_EQ(checked.out, "unlink log file /hdda/wget.log -1 \n st_size 0\n");
    });
}

// The test plays the server: the transfer stops after 100 of 1,000 bytes.
TEST(Download, UnfinishedOrBrokenTransferIsNoDownload)
{
    in_own_world([] {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = local_port(8081);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(start("http", "127.0.0.1:8081", "big.bin").result, 1);

        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            request.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(request.rfind("GET /big.bin ", 0), 0u) << request;
        const std::string part = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x');
        ASSERT_EQ(::send(peer, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
        ASSERT_TRUE(world::wait_until([] { return size_of("/tmp/dl/big.bin") == 100; }));
        EXPECT_EQ(check().result, 0) << "still running";

        // wget tries again, finds no server and gives up.
        ::close(peer);
        ::close(listener);
        ASSERT_TRUE(wait_for_wget());
        const Printed checked = check();
        EXPECT_EQ(checked.result, 0) << "failed";
        EXPECT_EQ(checked.out, "unlink log file /hdda/wget.log -1 \n st_size 100\n");
    });
}

// The older download stays until its successor's process exists.
TEST(Download, ADownloadThatCannotStartKeepsTheOlderFile)
{
    in_own_world([] {
        world::write_file("/tmp/dl/fw.bin", "an older download\n");
        // No descriptor left for the pipes that start a program.
        const test::ChildResult r = test::run_child([] {
            rlimit few {3, 3};
            ::setrlimit(RLIMIT_NOFILE, &few);
            return wget_start("http", "127.0.0.1:8080", nullptr, "fw.bin", download_dir);
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(world::read_file("/tmp/dl/fw.bin"), "an older download\n");

        // No wget: a download that never started is not reported as one.
        ASSERT_EQ(::unlink("/usr/bin/wget"), 0);
        EXPECT_EQ(start("http", "127.0.0.1:8080", "fw.bin").result, 0);
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left to reap";
        EXPECT_EQ(check().result, 0);
    });
}

TEST(Download, RefusedAddressesStartNothing)
{
    const std::string long_path(120, 'a');
    struct Case {
        const char* scheme;
        const char* host;
        const char* path;
        const char* dir;
    };
    const Case cases[] = {
        {"file", "127.0.0.1", "etc/passwd", download_dir},
        {"gopher", "127.0.0.1", "fw.bin", download_dir},
        {nullptr, "127.0.0.1", "fw.bin", download_dir},
        {"http", nullptr, "fw.bin", download_dir},
        {"http", "127.0.0.1", nullptr, download_dir},
        {"http", "127.0.0.1", "fw.bin", nullptr},
        // No name to save under.
        {"http", "127.0.0.1", "", download_dir},
        {"http", "127.0.0.1", "files/", download_dir},
        {"http", "127.0.0.1", "..", download_dir},
        {"http", "127.0.0.1", "files/..", download_dir},
        {"http", "127.0.0.1", "files/.", download_dir},
        // Control characters.
        {"http", "127.0.0.1\n", "fw.bin", download_dir},
        {"http", "127.0.0.1", "fw\r.bin", download_dir},
        // An address or a local path that would be cut.
        {"http", "127.0.0.1", long_path.c_str(), download_dir},
        {"http", "127.0.0.1", "fw.bin", "/tmp/a-directory-whose-name-leaves-no-room-for-the-file-name/"
                                        "and-goes-on-for-a-while-longer/than-the-path-can-hold"},
    };
    in_own_world([&] {
        for (const Case& c : cases) {
            const Printed started = start(c.scheme, c.host, c.path, c.dir);
            EXPECT_EQ(started.result, 0) << (c.scheme ? c.scheme : "") << " " << (c.path ? c.path : "");
            EXPECT_EQ(started.out, "");
        }
        EXPECT_EQ(proc_count_by_name("wget", ~0u), 0);
    });
}

}  // namespace
}  // namespace dvr
