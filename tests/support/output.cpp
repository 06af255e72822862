#include "tests/support/output.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace dvr::test {
namespace {

std::string read_back(int fd)
{
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

CaptureOutput::CaptureOutput()
{
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        files_[i] = ::memfd_create(i ? "stderr" : "stdout", MFD_CLOEXEC);
        saved_[i] = ::dup(i + 1);
        if (files_[i] < 0 || saved_[i] < 0 || ::dup2(files_[i], i + 1) < 0)
            throw std::runtime_error("cannot capture the output");
    }
}

CaptureOutput::~CaptureOutput()
{
    stop();
}

void CaptureOutput::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        ::dup2(saved_[i], i + 1);
        ::close(saved_[i]);
        text_[i] = read_back(files_[i]);
        ::close(files_[i]);
    }
}

std::string CaptureOutput::out()
{
    stop();
    return text_[0];
}

std::string CaptureOutput::err()
{
    stop();
    return text_[1];
}

ChildResult run_in_child(const std::function<void()>& body)
{
    int files[2] = {::memfd_create("stdout", 0), ::memfd_create("stderr", 0)};
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(files[0], 1);
        ::dup2(files[1], 2);
        body();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_back(files[0]);
    result.err = read_back(files[1]);
    ::close(files[0]);
    ::close(files[1]);
    return result;
}

ChildResult run_child(const std::function<int()>& body)
{
    return run_in_child([&] {
        int result = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(result);
    });
}

int run_with_spare_descriptors(int spare, const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        const rlimit few {64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
        std::vector<int> taken;
        for (int fd; (fd = ::dup(null)) >= 0;)
            taken.push_back(fd);
        for (int i = 0; i < spare && !taken.empty(); ++i) {
            ::close(taken.back());
            taken.pop_back();
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace dvr::test
