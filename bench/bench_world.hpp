// What the benchmarks share: the best rate of a few runs, and a command line of
// "[ROUNDS]" run in a world of its own.
#pragma once

#include "tests/world/world.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

namespace dvr::bench {

inline constexpr int repeats = 3;   // the best of these runs is reported

// Calls per second of `body`, which makes `calls` of them; the best of a few runs.
inline double per_second(long calls, const std::function<void()>& body)
{
    double best = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(calls) / took.count());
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

}  // namespace dvr::bench
