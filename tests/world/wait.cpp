#include "tests/world/wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

namespace dvr::world {
namespace {

// A /proc file's text, or empty when the process is gone.
std::string proc_text(pid_t pid, const char* file)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds guard)
{
    const auto give_up = std::chrono::steady_clock::now() + guard;
    std::chrono::microseconds pause {100};
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= give_up)
            return ready();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

char process_state(pid_t pid)
{
    // The task's own entry: qemu-user answers a process's /proc/PID/stat of itself with a
    // made-up one that is always running.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char stat[1024];
    const ssize_t n = ::read(fd, stat, sizeof stat);
    ::close(fd);
    // "PID (COMMAND) S ...": the command may hold blanks and parentheses, the state follows
    // the last ')', which the first kilobyte holds.
    const std::string_view line(stat, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t paren = line.rfind(')');
    return paren != std::string_view::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

bool wait_exec(pid_t pid, std::string_view name)
{
    const std::string command = std::string(name.substr(0, 15)) + "\n";
    bool ran = false;
    wait_until([&] {
        const char state = process_state(pid);
        if (state == 0 || state == 'Z' || state == 'X')
            return true;
        // The kernel names the process in the middle of the exec, and gives it its
        // arguments (its command line, which killall and ps also read) at the end.
        ran = proc_text(pid, "comm") == command && !proc_text(pid, "cmdline").empty();
        return ran;
    });
    return ran;
}

}  // namespace dvr::world
