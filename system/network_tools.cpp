// The DHCP client and downloads: the recorder's udhcpc and wget, started without a shell.
#include "system/network.h"

#include "platform/fd.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* udhcpc_path = "/usr/sbin/udhcpc";
constexpr const char* killall_path = "/usr/bin/killall";
constexpr const char* wget_path = "/usr/bin/wget";
constexpr const char* wget_log = "/hdda/wget.log";
constexpr std::size_t path_size = 120;

// argv[0] started in the background; -1 when it cannot be.
pid_t start_background(const char* const argv[])
{
    dvr::platform::Result<dvr::platform::Child> child = dvr::platform::start({.argv = argv});
    return child ? child->hand_on() : -1;
}

// The library reaps the children it starts itself: a caller need not know of them.
void reap_ended(std::vector<pid_t>& children)
{
    std::erase_if(children, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

std::vector<pid_t> dhcp_clients;

// The last download: its local path and its child.
struct Download {
    char local[path_size] = {};
    pid_t child = -1;
    bool failed = false;
    std::vector<pid_t> earlier;   // children of downloads that a newer one replaced
};
Download download;

bool has_control_character(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool allowed_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ftp";
}

// The host part as it may be printed: the password of a "user:password@" in front of the
// host is shown as eight asterisks, whatever its length.
std::string shown_host(std::string_view host)
{
    const std::size_t at = host.rfind('@');
    if (at == std::string_view::npos)
        return std::string(host);
    const std::size_t colon = host.substr(0, at).find(':');
    if (colon == std::string_view::npos)
        return std::string(host);
    return std::string(host.substr(0, colon + 1)) + "********" + std::string(host.substr(at));
}

void remove_log()
{
    int result = ::unlink(wget_log);
    std::printf("unlink log file %s %d \n", wget_log, result);
}

// Whether the last download has ended, and how.
bool download_ended()
{
    if (download.child < 0)
        return true;
    int status = 0;
    pid_t reaped = ::waitpid(download.child, &status, WNOHANG);
    if (reaped == 0)
        return false;
    // -1: someone else reaped it; only its file can tell.
    download.failed = reaped == download.child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    download.child = -1;
    return true;
}

}  // namespace

extern "C" pid_t dhcp_start(void)
{
    reap_ended(dhcp_clients);
    static const char* const argv[] = {udhcpc_path, nullptr};
    pid_t pid = start_background(argv);
    if (pid > 0)
        dhcp_clients.push_back(pid);
    return pid;
}

extern "C" pid_t dhcp_stop(void)
{
    static const char* const argv[] = {killall_path, "-9", "udhcpc", nullptr};
    dvr::platform::Result<dvr::platform::Child> killall = dvr::platform::start({.argv = argv});
    const pid_t pid = killall ? killall->pid() : -1;
    if (killall)
        (void)killall->finish();
    // Ours are killed even when killall missed one (still before its exec, under another
    // name), so that each can be waited for; the check keeps a pid that a caller reaped,
    // and may since have been reused, from being signalled.
    for (pid_t client : dhcp_clients) {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(client), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            ::kill(client, SIGKILL);
            dvr::platform::wait_for(client);
        }
    }
    dhcp_clients.clear();
    return pid;
}

extern "C" int wget_start(const char* scheme, const char* host, const char*, const char* path, const char* dir)
{
    if (!scheme || !host || !path || !dir)
        return 0;
    // The local name is the last component of the remote path, so that no address can
    // place the file outside dir.
    const std::string_view remote = path;
    const std::string_view name = remote.substr(remote.rfind('/') + 1);
    if (!allowed_scheme(scheme) || has_control_character(host) || has_control_character(remote) || name.empty() ||
        name == "." || name == "..")
        return 0;
    char url[path_size];
    char local[path_size];
    int url_length = std::snprintf(url, sizeof url, "%s://%s/%s", scheme, host, path);
    int local_length = std::snprintf(local, sizeof local, "%s/%.*s", dir, static_cast<int>(name.size()), name.data());
    // A cut address would fetch another file, a cut path write another one.
    if (url_length < 0 || url_length >= static_cast<int>(sizeof url) || local_length < 0 ||
        local_length >= static_cast<int>(sizeof local))
        return 0;
    std::memcpy(download.local, local, sizeof local);

    std::printf("down file <%s://%s/%s>\n", scheme, shown_host(host).c_str(), path);
    remove_log();

    // Without a log its messages go nowhere.
    dvr::UniqueFd log(::open(wget_log, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // "./NAME" in dir: wget saves exactly there, and a name such as "-" is no option to it.
    const std::string output = "./" + std::string(name);
    const char* const argv[] = {wget_path, "-O", output.c_str(), url, nullptr};
    using dvr::platform::Stream;
    const Stream messages = log ? Stream::descriptor : Stream::null;
    dvr::platform::Result<dvr::platform::Child> child = dvr::platform::start(
        {.argv = argv, .output = messages, .errors = messages, .descriptor = log.get(), .directory = dir, .held = true});
    if (!child)
        return 0;
    // The older download is removed only once its successor's process exists, and before wget
    // runs: it would write through a link left at that name.
    ::unlink(local);
    if (!child->release())
        return 0;
    const pid_t pid = child->hand_on();
    reap_ended(download.earlier);
    if (download.child > 0)
        download.earlier.push_back(download.child);
    download.child = pid;
    download.failed = false;
    return 1;
}

extern "C" int wget_check(void)
{
    reap_ended(download.earlier);
    const bool ended = download_ended();
    remove_log();
    ::sync();
    struct stat file {};
    const bool exists = ::stat(download.local, &file) == 0;
    std::printf(" st_size %lld\n", exists ? static_cast<long long>(file.st_size) : 0LL);
    // A file that wget still writes, or left when it failed, is no download.
    return ended && !download.failed && exists && file.st_size >= 1 ? 1 : 0;
}
