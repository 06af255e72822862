// What the index rebuilds cost beside a baseline in the same run, inside a world of its own
// (tmpfs disks /hdda../hdde):
//   - master_db_rebuild merging five local indexes of MIB x 1000 records in all (10^6 by
//     default) beside a copy of the local indexes into one file in 1 MiB blocks, synced
//     (goal: at most 2 times the time);
//   - rebuild_local_db over a generated recording of MIB MiB without .idx entries (every
//     frame walked) beside `dd bs=1M` of the same file to /dev/null, warm cache (goal: at
//     least 0.8 of dd's rate).
// Reports only.
//
//     index_rebuild_bench [ROUNDS] [MIB]    rounds by turns (default 3), size (default 1024)
#include "storage/index/index_rebuild.h"

#include "bench/bench_world.hpp"
#include "platform/process.hpp"
#include "tests/storage/index_records.hpp"
#include "system/machine_info.h"
#include "system/shared_segment.h"
#include "tools/recgen/recgen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using dvr::bench::Quiet;

double seconds_of(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::array<const char*, 5> disks {"/hdda", "/hddb", "/hddc", "/hddd", "/hdde"};

// Each disk's share of the records, sorted by name as a local index is.
void lay_out_locals(long records)
{
    const long each = records / static_cast<long>(disks.size());
    for (std::size_t d = 0; d < disks.size(); ++d) {
        std::vector<search_db_record> local;
        local.reserve(static_cast<std::size_t>(each));
        for (long i = 0; i < each; ++i) {
            // Interleaved across the disks: every merge step changes the source.
            const long n = i * static_cast<long>(disks.size()) + static_cast<long>(d);
            const std::string day = std::to_string(20170101 + n / 86400 % 28);
            char name[64];
            const long s = n % 86400;
            std::snprintf(name, sizeof name, "%s/%s_%02ld%02ld%02ld_nDn.ps", day.c_str(), day.c_str(), s / 3600,
                          s / 60 % 60, s % 60);
            // A record ends on its own day, or the newer build leaves it out.
            const std::int32_t start = static_cast<std::int32_t>(1483228800 + n);
            local.push_back(dvr::test::index_record(name, start, s == 86399 ? start : start + 1));
        }
        dvr::world::write_file(std::string(disks[d]) + "/search.ldb", dvr::test::bytes_of(local));
    }
}

// The local indexes read and written out again in large blocks, synced.
void bulk_copy()
{
    std::vector<std::string> locals;
    for (const char* d : disks)
        locals.push_back(std::string(d) + "/search.ldb");
    if (!dvr::bench::copy_in_blocks(locals, "/hdda/copy.ndb"))
        std::exit(1);
}

bool master_bench(long rounds, long records)
{
    lay_out_locals(records);
    double ours = 1e9, base = 1e9;
    for (long r = 0; r < rounds; ++r) {
        ours = std::min(ours, seconds_of([] {
            Quiet quiet;
            master_db_rebuild();
        }));
        base = std::min(base, seconds_of(bulk_copy));
        ::unlink("/hdda/copy.ndb");
    }
    struct stat st {};
    const bool right = ::stat("/hdda/search.ndb", &st) == 0 &&
                       st.st_size == static_cast<off_t>(records / 5 * 5 * SEARCH_DB_RECORD_SIZE);
    if (!right)
        std::fprintf(stderr, "index_rebuild_bench: the master holds %lld bytes\n", static_cast<long long>(st.st_size));
    std::printf("master_db_rebuild of %ld records %8.1f ms   block copy %8.1f ms   ratio %.2f   (goal: at most 2)\n",
                records / 5 * 5, ours * 1e3, base * 1e3, ours / base);
    return right;
}

bool walk_bench(long rounds, long mib)
{
    dvr::recgen::Plan plan;
    plan.disk = "/hdda";
    plan.layout = dvr::recgen::Layout::flat;
    plan.video_mask = 0xFFFF;
    plan.audio_mask = 0xFFFF;
    plan.audio_rate = 25;
    plan.i_size = 15000;
    plan.p_size = 1500;
    plan.audio_size = 640;
    plan.file_bytes = static_cast<std::uint64_t>(mib) << 20;
    const dvr::recgen::Manifest m = dvr::recgen::generate(plan).at(0);
    const std::string idx = m.path.substr(0, m.path.size() - 3) + ".idx";
    const std::string in = "if=" + m.path;
    const char* dd[] = {"dd", in.c_str(), "of=/dev/null", "bs=1M", nullptr};
    double ours = 1e9, base = 1e9;
    bool right = true;
    for (long r = 0; r < rounds; ++r) {
        dvr::world::write_file(idx, "");   // no entries: the times come from the frames
        ours = std::min(ours, seconds_of([&] {
            Quiet quiet;
            right = right && rebuild_local_db("/hdda") == 1;
        }));
        base = std::min(base, seconds_of([&] {
            const auto exit = dvr::platform::run({.argv = dd, .output = dvr::platform::Stream::capture,
                                                  .errors = dvr::platform::Stream::capture});
            if (!exit || !exit->exited(0))
                std::exit(1);
        }));
    }
    right = right && dvr::test::names_in("/hdda/search.ldb").size() == 1;
    if (!right)
        std::fprintf(stderr, "index_rebuild_bench: the local index is not one record of the recording\n");
    const double size = static_cast<double>(m.size) / (1 << 20);
    std::printf("rebuild_local_db (%.0f MiB) %8.0f MiB/s   dd bs=1M %8.0f MiB/s   ratio %.2f   (goal: at least 0.8)\n", size,
                size / ours, size / base, base / ours);
    return right;
}

int bench(long rounds, long mib)
{
    static machine_info info {};
    rec_set_u16(info.bytes + MACHINE_INFO_OFF_video_channels, 16);
    machine_info_pointer = &info;
    for (const char* d : disks)
        dvr::world::mount_tmpfs(d);
    bool right = master_bench(rounds, mib * 1000);
    for (const char* d : disks)
        dvr::world::mount_tmpfs(d);
    right = walk_bench(rounds, mib) && right;
    if (!right) {
        std::fprintf(stderr, "index_rebuild_bench: an operation gave a wrong result\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world_with_size("index_rebuild_bench", argc, argv, bench);
}
