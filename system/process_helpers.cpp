#include "system/process_helpers.h"

#include "platform/device.hpp"
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

static_assert(sizeof(proc_info) == 524);
static_assert(offsetof(proc_info, name) == 256 && offsetof(proc_info, pid) == 512 &&
              offsetof(proc_info, ppid) == 516 && offsetof(proc_info, state) == 520);

namespace {

constexpr std::size_t stat_read_max = 1023;

std::uint32_t state_bit(char letter)
{
    switch (letter) {
    case 'R':
        return PROC_STATE_RUNNING;
    case 'S':
        return PROC_STATE_SLEEPING;
    case 'D':
        return PROC_STATE_DISK_WAIT;
    case 'Z':
        return PROC_STATE_ZOMBIE;
    case 'T':
        return PROC_STATE_STOPPED;
    case 'W':
        return PROC_STATE_PAGING;
    default:
        return 0;
    }
}

std::string proc_path(int pid, const char* entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// "/proc/PID/stat" as read, up to 1,023 bytes; false when it cannot be opened.
bool read_stat(int pid, std::string& text)
{
    int fd = ::open(proc_path(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[stat_read_max + 1] = {};
    ssize_t n = ::read(fd, buffer, stat_read_max);
    ::close(fd);
    text.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return true;
}

// "PID (NAME) STATE PPID ...". The name may hold blanks and parentheses of its own, so it
// ends at the last ')'.
struct StatLine {
    int pid = 0;
    std::string_view name;    // without the parentheses
    std::string_view state;   // the state letters
    int ppid = 0;
};

bool parse_stat(std::string_view text, StatLine& line)
{
    std::size_t open = text.find('(');
    std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    std::string head(text.substr(0, open));
    line.pid = static_cast<int>(std::strtol(head.c_str(), nullptr, 10));
    line.name = text.substr(open + 1, close - open - 1);
    std::string_view rest = text.substr(close + 1);
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return false;
    std::size_t end = rest.find(' ', start);
    line.state = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos)
        line.ppid = static_cast<int>(std::strtol(std::string(rest.substr(end)).c_str(), nullptr, 10));
    return true;
}

// The target of a /proc link, cut to fit `out` with its terminator; "" when unreadable.
void read_link(const std::string& path, char (&out)[PROC_INFO_TEXT_SIZE])
{
    std::memset(out, 0, sizeof out);
    // readlink(2) adds no terminator: the last byte stays 0. A failure writes nothing.
    ::readlink(path.c_str(), out, sizeof out - 1);
}

void copy_text(char (&out)[PROC_INFO_TEXT_SIZE], std::string_view text)
{
    std::size_t n = text.size() < sizeof out - 1 ? text.size() : sizeof out - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Every process of /proc named `name`, in directory order.
void for_each_named(const char* name, const std::function<void(const proc_info&)>& visit)
{
    if (!name)
        return;
    const dvr::UniqueDir dir(::opendir("/proc"));
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!str_is_number(entry->d_name))
            continue;
        long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid <= 0 || pid > INT_MAX)
            continue;
        proc_info info {};
        proc_get_info(static_cast<int>(pid), &info);
        if (std::strcmp(info.name, name) == 0)
            visit(info);
    }
}

// Stores the first `max` matches; `also` sees each stored one with its index.
int store_pids(const char* name, int max, int* pids, const std::function<void(int, const proc_info&)>& also)
{
    if (!pids || max <= 0)
        return 0;
    int stored = 0;
    for_each_named(name, [&](const proc_info& info) {
        if (stored >= max)
            return;
        pids[stored] = info.pid;
        also(stored, info);
        ++stored;
    });
    return stored;
}

void show_output(std::string_view text, int size, char* output)
{
    std::memset(output, 0, static_cast<std::size_t>(size));
    text.copy(output, static_cast<std::size_t>(size) - 1);
    std::printf("output buf = %s\n", output);
}

void read_output(std::FILE* pipe, int size, char* output)
{
    std::string text(static_cast<std::size_t>(size) - 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), pipe));
    show_output(text, size, output);
}

}  // namespace

extern "C" int str_is_number(const char* text)
{
    if (!text)
        return 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return 0;
    }
    return 1;
}

extern "C" std::uint32_t proc_get_state(int pid)
{
    std::string text;
    if (!read_stat(pid, text))
        return 0;
    std::printf("buffer value %s\n", text.c_str());
    StatLine line;
    if (!parse_stat(text, line))
        return 0;
    char letter = line.state.empty() ? '\0' : line.state.front();
    std::printf("pid %d , name (%.*s) , status %c\n", line.pid, static_cast<int>(line.name.size()),
                line.name.data(), letter);
    return state_bit(letter);
}

extern "C" int proc_get_info(int pid, proc_info* info)
{
    if (!info)
        return 0;
    std::memset(info, 0, sizeof *info);
    std::string text;
    StatLine line;
    if (!read_stat(pid, text) || !parse_stat(text, line))
        return 0;

    read_link(proc_path(pid, "cwd"), info->cwd);
    char exe[PROC_INFO_TEXT_SIZE];
    read_link(proc_path(pid, "exe"), exe);
    if (exe[0]) {
        const char* slash = std::strrchr(exe, '/');
        copy_text(info->name, slash ? slash + 1 : exe);
    } else {
        copy_text(info->name, line.name);
    }
    info->pid = line.pid;
    info->ppid = line.ppid;
    for (char letter : line.state)
        info->state |= state_bit(letter);
    return line.pid;
}

extern "C" int proc_count_by_name(const char* name, std::uint32_t state_mask)
{
    int count = 0;
    for_each_named(name, [&](const proc_info& info) {
        if (info.state & state_mask)
            ++count;
    });
    return count;
}

extern "C" int proc_get_pids(const char* name, int max, int* pids)
{
    return store_pids(name, max, pids, [](int, const proc_info&) {});
}

extern "C" int proc_get_pids_by_name(const char* name, int max, int* pids, std::uint32_t* states)
{
    return store_pids(name, max, pids, [states](int i, const proc_info& info) {
        if (states)
            states[i] = info.state;
        if (info.state & PROC_STATE_ZOMBIE)
            std::printf("%d %s status %x\n", info.pid, info.name, info.state);
    });
}

extern "C" int sleep_ms(int milliseconds)
{
    timespec interval {};
    interval.tv_sec = milliseconds / 1000;
    interval.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // The monotonic clock: the recorder sets its wall clock while programs sleep.
    int error = ::clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, nullptr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

extern "C" void sleep_seconds(int seconds)
{
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds)
            return;
        sleep_ms(1000);
    }
}

extern "C" int system_fun(const char* command, int size, char* output)
{
    std::FILE* pipe = dvr::platform::open_pipe(command);
    if (!pipe) {
        std::perror("system_fun() : popen error");
        std::printf("cmd str = %s\n", command);
        return 0;
    }
    if (size > 0 && output)
        read_output(pipe, size, output);
    dvr::platform::close_pipe(pipe);
    return 1;
}

extern "C" int system_fun_argv(const char* const argv[], int size, char* output)
{
    using namespace dvr::platform;
    const bool wanted = size > 0 && output;
    const Result<Exit> done = run({.argv = argv,
                                   .output = wanted ? Stream::capture : Stream::null,
                                   .output_limit = wanted ? static_cast<std::size_t>(size) - 1 : 0});
    if (!done) {
        std::fprintf(stderr, "system_fun_argv() : cannot start: %s\n", std::strerror(done.error().error));
        std::printf("cmd str = %s\n", argv && argv[0] ? argv[0] : "");
        return 0;
    }
    if (wanted)
        show_output(done->output, size, output);
    return 1;
}

extern "C" int console_getchar(void)
{
    ::close(STDIN_FILENO);
    int fd = dvr::platform::dev_open("/dev/console", O_RDONLY);
    if (fd > STDIN_FILENO) {
        ::dup2(fd, STDIN_FILENO);
        dvr::platform::dev_close(fd);
    } else if (fd == STDIN_FILENO) {
        // Devices open close-on-exec; standard input is the one the programs started later
        // must get.
        ::fcntl(fd, F_SETFD, 0);
    }
    std::clearerr(stdin);
    return std::getchar();
}
