// What the index queries cost on a large master database beside one read(2) of the same file
// into a buffer already touched (a fresh one would measure the kernel's first touch of its
// pages, which takes far longer than the read), and what reading a large .idx costs beside a
// read of it, measured by turns in the same run inside a world of its own (a tmpfs /hdda,
// zone UTC).
//
//     index_bench [ROUNDS] [RECORDS]    calls per measurement (default 3), records (10^6)
#include "storage/index.h"
#include "storage/index/queries.h"

#include "platform/file_io.hpp"
#include "system/shared_segment.h"
#include "tests/world/world.hpp"

#include "bench/bench_world.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using dvr::bench::per_second_by_turns;

volatile long long sink;
long records = 1000000;

constexpr time_t first_start = 1483228800;   // 2017-01-01 00:00:00 UTC
constexpr time_t spacing = 600;              // one recording each ten minutes

std::string name_of(long i)
{
    const time_t t = first_start + i * spacing;
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char name[160];
    std::snprintf(name, sizeof name, "/hdd%c/%04d%02d%02d/%04d%02d%02d_%02d%02d%02d_pFw.ps", 'a' + static_cast<int>(i % 3),
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return name;
}

void write_master(const char* path)
{
    std::string file(static_cast<std::size_t>(records) * SEARCH_DB_RECORD_SIZE, '\0');
    for (long i = 0; i < records; ++i) {
        unsigned char* r = reinterpret_cast<unsigned char*>(file.data()) + i * SEARCH_DB_RECORD_SIZE;
        std::memcpy(r, "V01", 4);
        const std::string name = name_of(i);
        std::memcpy(r + SEARCH_DB_RECORD_OFF_name, name.data(), name.size());
        r[SEARCH_DB_RECORD_OFF_in_use] = 1;
        rec_set_u32(r + SEARCH_DB_RECORD_OFF_start, static_cast<std::uint32_t>(first_start + i * spacing));
        rec_set_u32(r + SEARCH_DB_RECORD_OFF_end, static_cast<std::uint32_t>(first_start + i * spacing + 599));
    }
    dvr::world::write_file(path, file);
}

// One read(2) of the whole file into a buffer whose pages were touched before.
void read_touched(const char* path, std::size_t size)
{
    static std::vector<unsigned char> buffer;
    if (buffer.size() < size)
        buffer.resize(size);   // zeroed: every page touched before it is timed
    const int fd = ::open(path, O_RDONLY);
    sink = sink + dvr::platform::read_all(fd, buffer.data(), size).count();
    ::close(fd);
}

void report(const char* what, std::pair<double, double> r, const char* goal = "at most 2")
{
    std::printf("%-34s library %9.2f ms  read(2) %9.2f ms  time library/baseline %.2f  (goal: %s)\n", what,
                1000 / r.first, 1000 / r.second, r.second / r.first, goal);
}

int bench(long rounds)
{
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    dvr::world::mount_tmpfs("/hdda");
    static machine_info info;
    machine_info_pointer = &info;
    write_master("/hdda/search.ndb");
    const std::size_t size = static_cast<std::size_t>(records) * SEARCH_DB_RECORD_SIZE;
    const time_t last_start = first_start + (records - 1) * spacing;
    const time_t day = first_start + (records / 2) * spacing;
    std::printf("master of %ld records (%zu bytes), %ld calls a measurement\n", records, size, rounds);

    // The lists print a line per call: away from the report.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    auto quiet = [&] { std::fflush(stdout); ::dup2(null, 1); };
    auto loud = [&] { std::fflush(stdout); ::dup2(saved, 1); };
    read_touched("/hdda/search.ndb", size);
    auto baseline = [&] { for (long i = 0; i < rounds; ++i) read_touched("/hdda/search.ndb", size); };
    auto measure = [&](const char* what, const std::function<long long()>& call) {
        quiet();
        const auto r = per_second_by_turns(rounds, [&] { for (long i = 0; i < rounds; ++i) sink = sink + call(); }, baseline);
        loud();
        report(what, r);
    };
    struct Window {
        const char* name;
        time_t from, to;
    };
    const Window windows[] = {
        {"whole range", 0, 0x7FFFFFFF},
        {"one day", day, day + 86399},
        {"empty", 0x7FFFFF00, 0x7FFFFFFF},
    };
    for (const Window& w : windows) {
        measure((std::string("get_list, ") + w.name).c_str(), [&] {
            search_db_record* list = nullptr;
            const int n = search_db_get_list(w.from, w.to, &list);
            std::free(list);
            return n;
        });
        measure((std::string("get_start_list_by_time, ") + w.name).c_str(), [&] {
            search_db_start_entry* list = nullptr;
            const int n = search_db_get_start_list_by_time(w.from, w.to, &list);
            std::free(list);
            return n;
        });
    }
    measure("get_start_list", [&] {
        search_db_start_entry* list = nullptr;
        const int n = search_db_get_start_list(&list);
        std::free(list);
        return n;
    });
    search_db_record out;
    measure("first_after_time, the last record", [&] { return search_db_first_after_time(last_start, &out); });
    const std::string last = name_of(records - 1);
    measure("record_by_name, the last record", [&] { return search_db_record_by_name(last.c_str(), &out); });

    // A .idx of an hour of 16 cameras, an entry a camera each 2 seconds.
    const long entries = 16 * 1800 * 4;
    std::string idx(static_cast<std::size_t>(entries) * IDX_ENTRY_SIZE, '\0');
    for (long i = 0; i < entries; ++i) {
        unsigned char* e = reinterpret_cast<unsigned char*>(idx.data()) + i * IDX_ENTRY_SIZE;
        e[0] = static_cast<unsigned char>(i % 16);
        e[1] = 2;
        rec_set_u32(e + 8, static_cast<std::uint32_t>(first_start + i / 32));
    }
    dvr::world::make_dirs("/hdda/20170101");
    dvr::world::write_file("/hdda/20170101/20170101_000000_pFw.ps", std::string(4096, 'p'));
    dvr::world::write_file("/hdda/20170101/20170101_000000_pFw.idx", idx);
    idx_file_info summary;
    const auto parsed = per_second_by_turns(
        rounds,
        [&] {
            for (long i = 0; i < rounds; ++i)
                sink = sink + idx_file_parsing("20170101/20170101_000000_pFw.ps", &summary, "/hdda");
        },
        [&] { for (long i = 0; i < rounds; ++i) read_touched("/hdda/20170101/20170101_000000_pFw.idx", idx.size()); });
    char what[64];
    std::snprintf(what, sizeof what, "idx_file_parsing (%ld entries)", entries);
    report(what, parsed, "none, reported");
    ::close(null);
    ::close(saved);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2)
        records = std::atol(argv[2]);
    if (records < 2) {
        std::fprintf(stderr, "usage: index_bench [ROUNDS] [RECORDS >= 2]\n");
        return 2;
    }
    return dvr::bench::main_in_world("index_bench", argc > 2 ? 2 : argc, argv, 3, {}, bench);
}
