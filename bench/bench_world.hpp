// What the benchmarks share: the best rate of a few runs, and a command line of
// "[ROUNDS]" run in a world of its own.
#pragma once

#include "tests/world/world.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dvr::bench {

inline constexpr int repeats = 3;   // the best of these runs is reported

// The operations print a few lines each; they go where the bench's own lines do not.
class Quiet {
public:
    Quiet() : saved_(::dup(1))
    {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int saved_;
};

// Reads the files through one reused 1 MiB buffer and, when `to` is given, writes what it
// read there with the syncs of the library's atomic writer (a temporary sibling, fsync, rename
// over `to`, fsync of the directory): the plain copy that whole-file operations are measured
// against. (One read(2) of a whole file into a fresh buffer is no baseline: the kernel faults
// the buffer's pages in during its copy, and that alone takes longer than a merge.) False when
// a file could not be read or written whole.
inline bool copy_in_blocks(const std::vector<std::string>& from, const char* to = nullptr)
{
    static std::vector<char> buffer(1 << 20);
    const std::string temporary = to ? std::string(to) + ".tmp" : std::string();
    const int out = to ? ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    bool whole = !to || out >= 0;
    for (const std::string& path : from) {
        const int in = ::open(path.c_str(), O_RDONLY);
        whole = whole && in >= 0;
        for (ssize_t n; in >= 0 && (n = ::read(in, buffer.data(), buffer.size())) > 0;)
            whole = whole && (out < 0 || ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n);
        if (in >= 0)
            ::close(in);
    }
    if (out >= 0) {
        whole = whole && ::fsync(out) == 0;
        ::close(out);
        whole = whole && ::rename(temporary.c_str(), to) == 0;
        const std::string path(to);
        const std::size_t slash = path.rfind('/');
        const int dir = ::open(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(),
                               O_RDONLY | O_DIRECTORY);
        whole = whole && dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0)
            ::close(dir);
    }
    return whole;
}

// Seconds one run of `body` takes.
inline double seconds_of(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Calls per second of one run of `body`, which makes `calls` of them.
inline double per_second_once(long calls, const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(calls) / took.count();
}

// Calls per second of two bodies that each make `calls` of them, run by turns so that a
// machine busy with something else slows both alike; the best of a few runs of each.
inline std::pair<double, double> per_second_by_turns(long calls, const std::function<void()>& first,
                                                     const std::function<void()>& second)
{
    std::pair<double, double> best {0, 0};
    for (int r = 0; r < repeats; ++r) {
        best.first = std::max(best.first, per_second_once(calls, first));
        best.second = std::max(best.second, per_second_once(calls, second));
    }
    return best;
}

// The least seconds of each of two bodies over `rounds` runs, by turns (first, second, first,
// ...), so that a machine busy with something else slows both alike.
inline std::pair<double, double> seconds_by_turns(long rounds, const std::function<void()>& first,
                                                  const std::function<void()>& second)
{
    std::pair<double, double> best {1e9, 1e9};
    for (long r = 0; r < rounds; ++r) {
        best.first = std::min(best.first, seconds_of(first));
        best.second = std::min(best.second, seconds_of(second));
    }
    return best;
}

// `name [ROUNDS]`: runs bench(rounds) in a world of its own, which needs root (77 without).
inline int main_in_world(const char* name, int argc, char** argv, long default_rounds,
                         const world::Options& options, const std::function<int(long)>& bench)
{
    const long rounds = argc > 1 ? std::atol(argv[1]) : default_rounds;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: %s [ROUNDS]\n", name);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "%s runs in a world of its own, which needs root.\n", name);
        return 77;
    }
    try {
        return world::run(options, [&] { return bench(rounds); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 125;
    }
}


// `name [ROUNDS] [MIB]`: runs bench(rounds, mib) in a world of its own, MIB 1024 unless given.
inline int main_in_world_with_size(const char* name, int argc, char** argv,
                                   const std::function<int(long, long)>& bench)
{
    const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
    if (mib <= 0) {
        std::fprintf(stderr, "usage: %s [ROUNDS] [MIB]\n", name);
        return 2;
    }
    return main_in_world(name, argc > 2 ? 2 : argc, argv, 3, {}, [&](long rounds) { return bench(rounds, mib); });
}

}  // namespace dvr::bench
