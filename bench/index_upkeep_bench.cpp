// What the index upkeep costs beside a baseline in the same run, inside a world of its own
// (tmpfs disks /hdda and /usba):
//   - search_db_get_event_list copying every frame of a generated recording of MIB MiB (16
//     cameras with audio, small frames as in recording_bench) from /hdda to /usba, beside
//     `dd bs=1M conv=fsync` of the same file onto /usba (goal: at least 0.8 of dd's rate);
//   - db_search of a middle month on a 10-year master beside a 1-year one with the same
//     records a month, by turns (goal: at most 1.2 times the time);
//   - search_db_reclaim_space deleting 10^4 recordings (a need no disk has: every record) beside
//     the unlink of their two files each, by turns (goal: at most 2 times the time);
//   - search_db_delete_after (the later half of the records) and search_db_reclaim_space over
//     10^4 and 10^5 records whose files are gone, with how each time grows (about 10 for O(n),
//     13 for O(n log n), 100 for O(n^2)).
// Reports only.
//
//     index_upkeep_bench [ROUNDS] [MIB]    rounds by turns (default 3), file size (default 1024)
#include "storage/index.h"
#include "storage/index/event_export.h"
#include "storage/index/search_maps.h"
#include "storage/index/space_reclaim.h"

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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using dvr::bench::Quiet;


using dvr::bench::seconds_of;

void run_or_exit(const char* const* argv)
{
    const auto exit = dvr::platform::run({.argv = argv, .output = dvr::platform::Stream::capture,
                                          .errors = dvr::platform::Stream::capture});
    if (!exit || !exit->exited(0)) {
        std::fprintf(stderr, "index_upkeep_bench: %s failed\n", argv[0]);
        std::exit(1);
    }
}

std::string record(const std::string& name, std::int32_t start, std::int32_t end)
{
    return dvr::test::bytes_of({dvr::test::index_record(name, start, end, 0x0F)});
}

bool export_bench(long rounds, long mib)
{
    dvr::recgen::Plan plan;
    plan.disk = "/hdda";
    plan.write_idx = false;
    plan.video_mask = 0xFFFF;
    plan.audio_mask = 0xFFFF;
    plan.audio_rate = 25;
    plan.i_size = 15000;
    plan.p_size = 1500;
    plan.audio_size = 640;
    plan.file_bytes = static_cast<std::uint64_t>(mib) << 20;
    // Every video frame marked: the event lasts to the end of the recording.
    plan.events = {{plan.start, plan.start + 365 * 86400, 0x10}};
    const auto files = dvr::recgen::generate(plan);
    const dvr::recgen::Manifest& m = files.at(0);
    dvr::world::write_file("/hdda/search.ndb",
                           record("/hdda/" + m.local_name, static_cast<std::int32_t>(m.start),
                                  static_cast<std::int32_t>(m.next_start - 1)));
    const std::string in = "if=" + m.path;
    const char* dd[] = {"dd", in.c_str(), "of=/usba/copy", "bs=1M", "conv=fsync", nullptr};
    double ours = 1e9, base = 1e9;
    bool right = true;
    for (long r = 0; r < rounds; ++r) {
        ours = std::min(ours, seconds_of([&] {
            Quiet quiet;
            right = right && search_db_get_event_list(0xFFFF, 0xFFFF, m.start, 1, 0, "/usba", nullptr) == 1;
        }));
        ::unlink("/usba/copy");
        base = std::min(base, seconds_of([&] { run_or_exit(dd); }));
        ::unlink("/usba/copy");
    }
    struct stat st {};
    const std::string out = dvr::recgen::recording_name(plan, m.start);
    right = right && ::stat(("/usba/" + out.substr(0, out.size() - 3) + "_e01.ps").c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) == m.data_end;
    const double bytes = static_cast<double>(m.size) / (1 << 20);
    std::printf("search_db_get_event_list (%.0f MiB) %8.0f MiB/s   dd bs=1M conv=fsync %8.0f MiB/s   ratio %.2f"
                "   (goal: at least 0.80)\n",
                bytes, bytes / ours, bytes / base, base / ours);
    return right;
}

// A master of `years` years from 2015 with a record every 10 minutes.
void lay_out_master(int years)
{
    std::string file;
    const std::int32_t from = 1420070400;   // 2015-01-01 UTC
    const std::int32_t to = from + static_cast<std::int32_t>(years * 365.25 * 86400);
    file.reserve(static_cast<std::size_t>((to - from) / 600 + 1) * SEARCH_DB_RECORD_SIZE);
    for (std::int32_t t = from; t < to; t += 600)
        file += record("/hdda/20150101/x.ps", t, t + 300);
    dvr::world::write_file("/hdda/search.ndb", file);
}

bool maps_bench(long rounds)
{
    // Both masters at once, each renamed into the master's place for its turn.
    constexpr const char* masters[2] = {"/hdda/one_year.ndb", "/hdda/ten_years.ndb"};
    const int years[2] = {1, 10};
    for (int y = 0; y < 2; ++y) {
        lay_out_master(years[y]);
        ::rename("/hdda/search.ndb", masters[y]);
    }
    auto map = std::make_unique<search_db_month_map>();
    int found[2] = {0, 0};
    auto month_of = [&](int y) {
        return [&, y] {
            ::rename(masters[y], "/hdda/search.ndb");
            {
                Quiet quiet;
                for (int i = 0; i < 20; ++i) {
                    // The middle month of the master.
                    rec_set_u32(map->bytes, static_cast<std::uint32_t>(2015 + years[y] / 2));
                    rec_set_u32(map->bytes + 4, static_cast<std::uint32_t>(years[y] == 1 ? 6 : 7));
                    found[y] = db_search(map.get());
                }
            }
            ::rename("/hdda/search.ndb", masters[y]);
        };
    };
    const auto [ten, one] = dvr::bench::seconds_by_turns(rounds, month_of(1), month_of(0));
    std::printf("db_search of a middle month        10 years %8.2f ms   1 year %8.2f ms   ratio %.2f   (goal: at most 1.2)\n",
                ten / 20 * 1e3, one / 20 * 1e3, ten / one);
    for (const char* m : masters)
        ::unlink(m);
    return found[0] > 4000 && found[1] > 4000;
}

// The i-th of a disk's recordings, 100 a day: "YYYYMMDD/YYYYMMDD_hhmmss_nDn.ps".
std::string recording_name(long i)
{
    const std::string day = std::to_string(20170101 + i / 100);
    return day + "/" + day + "_" + std::to_string(100000 + i % 100) + "_nDn.ps";
}

// `count` recordings of empty files with their .idx, and search.ldb with their records.
std::vector<std::string> lay_out_recordings(long count)
{
    std::string file;
    std::vector<std::string> paths;
    for (long i = 0; i < count; ++i) {
        const std::string name = recording_name(i);
        if (i % 100 == 0)
            ::mkdir(("/hdda/" + name.substr(0, 8)).c_str(), 0755);
        for (const char* ending : {".ps", ".idx"}) {
            paths.push_back("/hdda/" + name.substr(0, name.size() - 3) + ending);
            ::close(::open(paths.back().c_str(), O_WRONLY | O_CREAT, 0644));
        }
        file += record(name, static_cast<std::int32_t>(i), static_cast<std::int32_t>(i + 1));
    }
    dvr::world::write_file("/hdda/search.ldb", file);
    return paths;
}

bool reclaim_bench(long rounds)
{
    constexpr long recordings = 10000;
    bool right = true;
    double reclaim = 1e9, unlinks = 1e9;
    for (long r = 0; r < rounds; ++r) {
        lay_out_recordings(recordings);
        reclaim = std::min(reclaim, seconds_of([&] {
            Quiet quiet;
            right = search_db_reclaim_space("/hdda", 1 << 30) == 1 && right;
        }));
        right = right && ::access(("/hdda/" + recording_name(recordings - 1)).c_str(), F_OK) != 0;
        const std::vector<std::string> paths = lay_out_recordings(recordings);
        unlinks = std::min(unlinks, seconds_of([&] {
            for (const std::string& p : paths)
                right = ::unlink(p.c_str()) == 0 && right;
        }));
    }
    std::printf("search_db_reclaim_space, per recording deleted %6.1f us   unlink of its two files %6.1f us"
                "   ratio %.2f"
                "   (goal: at most 2)\n",
                reclaim / recordings * 1e6, unlinks / recordings * 1e6, reclaim / unlinks);
    return right;
}

void lay_out_local(long records)
{
    std::string file;
    file.reserve(static_cast<std::size_t>(records) * SEARCH_DB_RECORD_SIZE);
    for (long i = 0; i < records; ++i)
        file += record(recording_name(i), static_cast<std::int32_t>(i), static_cast<std::int32_t>(i + 1));
    dvr::world::write_file("/hdda/search.ldb", file);
}

void growth_bench(long rounds)
{
    double delete_after[2] = {1e9, 1e9}, reclaim[2] = {1e9, 1e9};
    const long sizes[2] = {10000, 100000};
    for (int s = 0; s < 2; ++s) {
        for (long r = 0; r < rounds; ++r) {
            lay_out_local(sizes[s]);
            delete_after[s] = std::min(delete_after[s], seconds_of([&] {
                Quiet quiet;
                search_db_delete_after("/hdda", sizes[s] / 2, 0, 0, nullptr);
            }));
            lay_out_local(sizes[s]);
            reclaim[s] = std::min(reclaim[s], seconds_of([&] {
                Quiet quiet;
                search_db_reclaim_space("/hdda", 1 << 30);
            }));
        }
        std::printf("%6ld records: delete-after %8.1f ms   reclaim %8.1f ms\n", sizes[s], delete_after[s] * 1e3,
                    reclaim[s] * 1e3);
    }
    std::printf("growth from 10^4 to 10^5 records: delete-after %.1f, reclaim %.1f"
                "   (goal: O(n log n) at most, about 13)\n",
                delete_after[1] / delete_after[0], reclaim[1] / reclaim[0]);
}

int bench(long rounds, long mib)
{
    static machine_info info {};
    rec_set_u16(info.bytes + MACHINE_INFO_OFF_video_channels, 16);
    machine_info_pointer = &info;
    dvr::world::mount_tmpfs("/hdda");
    dvr::world::mount_tmpfs("/usba");
    bool right = export_bench(rounds, mib);
    right = maps_bench(rounds) && right;
    right = reclaim_bench(rounds) && right;
    growth_bench(rounds);
    if (!right) {
        std::fprintf(stderr, "index_upkeep_bench: an operation gave a wrong result\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world_with_size("index_upkeep_bench", argc, argv, bench);
}
