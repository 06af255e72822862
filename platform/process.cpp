#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace dvr::platform {

int run_shell(const char* command)
{
    return std::system(command);
}

std::FILE* open_pipe(const char* command)
{
    return ::popen(command, "r");
}

int close_pipe(std::FILE* pipe)
{
    return ::pclose(pipe);
}

namespace {

// argv[0] with its arguments, its standard output to `output_fd` when that is not -1.
pid_t spawn(const char* const argv[], int output_fd)
{
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

}  // namespace

int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int run_command(const char* const argv[])
{
    pid_t pid = spawn(argv, -1);
    return pid < 0 ? -1 : wait_for(pid);
}

CommandOutput::CommandOutput(const char* const argv[])
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    pid_ = spawn(argv, ends[1]);
    int error = errno;
    ::close(ends[1]);
    if (pid_ < 0) {
        ::close(ends[0]);
        errno = error;
        return;
    }
    stream_ = ::fdopen(ends[0], "r");
    if (!stream_)
        ::close(ends[0]);
}

CommandOutput::~CommandOutput()
{
    close();
}

int CommandOutput::close()
{
    if (stream_)
        std::fclose(stream_);
    stream_ = nullptr;
    if (pid_ < 0)
        return -1;
    int status = wait_for(pid_);
    pid_ = -1;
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
