// What the recording-file operations cost beside the kernel's own copy tool on the same
// file, in the same run, inside a world of its own: the picture-info and size walks beside
// `dd if=FILE of=/dev/null bs=1M`, the copy and a cut of the whole window beside
// `dd if=FILE of=TARGET bs=1M conv=fsync` onto the same file system (the world's /tmp, a
// tmpfs). The file is generated at start: sixteen cameras with audio, I-frames of 15 KB,
// P-frames of 1.5 KB and audio frames of 640 bytes (small frames: with larger ones even a walk
// that reads each header on its own keeps up with dd). Warm cache: the file was just written.
//
//     recording_bench [ROUNDS] [MIB]    rounds by turns (default 3), file size (default 1024)
#include "storage/recording/ps_operations.h"

#include "bench/bench_world.hpp"
#include "platform/process.hpp"
#include "tools/recgen/recgen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using dvr::bench::Quiet;

using dvr::bench::per_second_once;

constexpr const char* source = "/tmp/bench/source.ps";
constexpr const char* target = "/tmp/bench/target.ps";

void dd(const std::string& output, bool sync)
{
    const std::string in = std::string("if=") + source, out = "of=" + output;
    const char* argv[] = {"dd", in.c_str(), out.c_str(), "bs=1M", sync ? "conv=fsync" : nullptr, nullptr};
    const auto exit = dvr::platform::run({.argv = argv, .output = dvr::platform::Stream::capture,
                                          .errors = dvr::platform::Stream::capture});
    if (!exit || !exit->exited(0)) {
        std::fprintf(stderr, "recording_bench: dd failed\n");
        std::exit(1);
    }
}


struct Pair {
    double ours = 0, base = 0;
};

// Bytes per second of each, by turns, the best of `rounds`.
template <class Ours, class Base>
Pair by_turns(long rounds, long bytes, Ours ours, Base base)
{
    Pair best;
    for (long r = 0; r < rounds; ++r) {
        ::unlink(target);
        best.ours = std::max(best.ours, per_second_once(bytes, ours));
        ::unlink(target);
        best.base = std::max(best.base, per_second_once(bytes, base));
    }
    ::unlink(target);
    return best;
}

void report(const char* what, const Pair& p, const char* baseline)
{
    std::printf("%-34s %8.0f MiB/s   %-34s %8.0f MiB/s   ratio %.2f  (goal: at least 0.8)\n", what,
                p.ours / (1 << 20), baseline,
                p.base / (1 << 20), p.ours / p.base);
}

int bench(long rounds, long mib)
{
    ::mkdir("/tmp/bench", 0755);
    dvr::recgen::Plan plan;
    plan.disk = "/tmp/bench";
    plan.write_idx = false;
    plan.video_mask = 0xFFFF;
    plan.audio_mask = 0xFFFF;
    plan.frame_rate = 25;
    plan.i_interval = 25;
    plan.audio_rate = 25;
    plan.i_size = 15000;
    plan.p_size = 1500;
    plan.audio_size = 640;
    plan.file_bytes = static_cast<std::uint64_t>(mib) << 20;
    const dvr::recgen::Manifest m = dvr::recgen::generate_file(plan, source, plan.start);
    const long bytes = static_cast<long>(m.size);
    std::printf("recording: %.0f MiB, %u frames of %.0f bytes on average, 16 cameras with audio\n",
                static_cast<double>(m.size) / (1 << 20), m.frame_count,
                static_cast<double>(m.bytes) / m.frame_count);

    bool right = true;
    const Pair info = by_turns(
        rounds, bytes,
        [&] {
            Quiet quiet;
            mpeg4_file_summary s {};
            right = right && mpeg4_file_get_picture_info(source, &s) == 1 &&
                    rec_get_u32(s.bytes + MPEG4_FILE_SUMMARY_OFF_frame_count) == m.frame_count;
        },
        [] { dd("/dev/null", false); });
    report("mpeg4_file_get_picture_info", info, "dd bs=1M of=/dev/null");
    const Pair size = by_turns(
        rounds, bytes,
        [&] {
            Quiet quiet;
            right = right && mpeg4_file_size(source, 0, INT_MAX, 0xFFFF, 0xFFFF, nullptr, nullptr) ==
                                 static_cast<std::int64_t>(m.data_end);
        },
        [] { dd("/dev/null", false); });
    report("mpeg4_file_size", size, "dd bs=1M of=/dev/null");
    const Pair copy = by_turns(
        rounds, bytes,
        [&] {
            Quiet quiet;
            right = right && mpeg4_file_copy(source, target, 0, 0, 0, nullptr) == 1;
        },
        [] { dd(target, true); });
    report("mpeg4_file_copy", copy, "dd bs=1M conv=fsync");
    const Pair cut = by_turns(
        rounds, bytes,
        [&] {
            Quiet quiet;
            right = right && mpeg4_file_cut(source, target, 0, INT_MAX, 0xFFFF, 0xFFFF, 1LL << 40, 0, nullptr,
                                            nullptr) == 1;
        },
        [] { dd(target, true); });
    report("mpeg4_file_cut (whole window)", cut, "dd bs=1M conv=fsync");
    if (!right) {
        std::fprintf(stderr, "recording_bench: an operation gave a wrong result\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world_with_size("recording_bench", argc, argv, bench);
}
