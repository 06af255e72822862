// What the disc backup's file copy and the backup image's writer cost beside dd on the same
// data, in the same run, inside a world of its own, on its tmpfs /tmp with a warm cache:
// copy_file of a file beside `dd if=IN of=OUT bs=1M conv=fsync`, and the image fill's writer
// beside `dd if=/dev/zero of=OUT bs=1M` over the same size. The goal is at least 0.8 of dd's
// rate for each. Reports only.
//
//     backup_disc_bench [ROUNDS] [MIB]    rounds by turns (default 3), file size (default 1024)
#include "storage/backup.h"
#include "storage/backup/image.hpp"

#include "bench/bench_world.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

constexpr const char* input = "/tmp/in.ps";
constexpr const char* output = "/tmp/out.ps";

void dd(const std::string& from, const std::string& to, long mib, bool fsync)
{
    const std::string in = "if=" + from, out = "of=" + to, count = "count=" + std::to_string(mib);
    const char* argv[] = {"dd", in.c_str(), out.c_str(), "bs=1M", fsync ? "conv=fsync" : count.c_str(), nullptr};
    const auto exit = dvr::platform::run({.argv = argv, .output = dvr::platform::Stream::capture,
                                          .errors = dvr::platform::Stream::capture});
    if (!exit || !exit->exited(0)) {
        std::fprintf(stderr, "backup_disc_bench: dd failed\n");
        std::exit(1);
    }
}

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "backup_disc_bench: %s failed\n", what);
        std::exit(1);
    }
}

using dvr::bench::seconds_of;

void report(const char* what, long mib, double ours, const char* baseline, double theirs)
{
    std::printf("%-28s %8.0f MiB/s   %-28s %8.0f MiB/s   ratio %.2f  (goal: at least 0.8)\n", what,
                static_cast<double>(mib) / ours, baseline,
                static_cast<double>(mib) / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv)
{
    const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
    if (mib <= 0) {
        std::fprintf(stderr, "usage: backup_disc_bench [ROUNDS] [MIB]\n");
        return 2;
    }
    return dvr::bench::main_in_world("backup_disc_bench", argc, argv, 3, {}, [mib](long rounds) {
        {
            // Data that does not compress or repeat, written once: the cache is warm after.
            const dvr::UniqueFd file(::open(input, O_WRONLY | O_CREAT | O_TRUNC, 0644));
            const std::unique_ptr<unsigned char[]> block(new unsigned char[1 << 20]);
            std::uint32_t x = 2463534242u;
            for (long m = 0; m < mib; ++m) {
                for (int i = 0; i < (1 << 20); ++i) {
                    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                    block[static_cast<std::size_t>(i)] = static_cast<unsigned char>(x);
                }
                require(::write(file.get(), block.get(), 1 << 20) == (1 << 20), "writing the input");
            }
        }
        double copy = 1e9, copy_dd = 1e9, fill = 1e9, fill_dd = 1e9;
        const auto kbytes = static_cast<std::uint64_t>(mib) * 1024;
        for (long r = 0; r < rounds; ++r) {
            copy = std::min(copy, seconds_of([] { require(copy_file(input, output) == 1, "copy_file"); }));
            ::unlink(output);
            copy_dd = std::min(copy_dd, seconds_of([] { dd(input, output, 0, true); }));
            ::unlink(output);
            fill = std::min(fill, seconds_of([kbytes] { require(dvr::backup::fill_image(output, kbytes), "fill"); }));
            ::unlink(output);
            fill_dd = std::min(fill_dd, seconds_of([mib] { dd("/dev/zero", output, mib, false); }));
            ::unlink(output);
        }
        std::printf("%ld MiB on tmpfs, best of %ld rounds by turns\n", mib, rounds);
        report("copy_file", mib, copy, "dd bs=1M conv=fsync", copy_dd);
        report("backup image writer", mib, fill, "dd if=/dev/zero bs=1M", fill_dd);
        return 0;
    });
}
