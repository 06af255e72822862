// What a query of a full log ring costs beside one read(2) of the same file, and a POS search
// beside a read of its file, measured by turns in the same run inside a world of its own
// (a tmpfs /hdda, zone Europe/Paris, a year of records across both changes of offset).
//
//     log_bench [ROUNDS]    queries per measurement (default 20)
#include "storage/log.h"

#include "platform/file_io.hpp"
#include "system/shared_segment.h"
#include "tests/world/world.hpp"

#include "bench/bench_world.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using dvr::bench::per_second_by_turns;

volatile long long sink;

// 49,999 records a little over ten minutes apart from 2017-01-01, each of type 4 or 8.
void full_ring(const char* path)
{
    std::string file(12 + 129 * 50000LL, '\0');
    const unsigned end = 12 + 129 * 49999;
    std::memcpy(file.data(), "0.2 ", 4);
    rec_set_u32(reinterpret_cast<unsigned char*>(file.data()) + 4, 12);
    rec_set_u32(reinterpret_cast<unsigned char*>(file.data()) + 8, end);
    for (int i = 0; i < 49999; ++i) {
        const time_t t = 1483228800 + static_cast<time_t>(i) * 631;
        std::tm tm {};
        ::localtime_r(&t, &tm);
        char digits[64];
        char* r = file.data() + 12 + 129LL * i;
        std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::memcpy(r, digits, 14);
        r[14] = static_cast<char>(i % 4 == 0 ? 8 : 4);
        std::snprintf(r + 49, 79, "CH %d MOTION", 1 + i % 16);
    }
    dvr::world::write_file(path, file, 0600);
}

void read_whole(const char* path, std::vector<unsigned char>& buffer)
{
    const int fd = ::open(path, O_RDONLY);
    sink = sink + dvr::platform::read_all(fd, buffer.data(), buffer.size()).count();
    ::close(fd);
}

int bench(long rounds)
{
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    dvr::world::mount_tmpfs("/hdda");
    static machine_info info;
    machine_info_pointer = &info;
    full_ring("/hdda/system_log.db");
    std::vector<log_db_record> out(50000);
    std::vector<unsigned char> buffer(12 + 129 * 50000);
    log_db_query all {}, one_type {};
    for (log_db_query* q : {&all, &one_type}) {
        rec_set_u32(q->bytes + 0, 0);
        rec_set_u32(q->bytes + 4, 0x7FFFFFFF);
    }
    rec_set_u32(all.bytes + 8, 0xFFFF);
    rec_set_u32(all.bytes + 12, (1u << 4) | (1u << 8));
    rec_set_u32(one_type.bytes + 12, 1u << 8);
    auto report = [](const char* what, std::pair<double, double> r, const char* goal = "at most 3") {
        std::printf("%-28s library %8.1f/s  read(2) %8.1f/s  time library/baseline %.2f  (goal: %s)\n", what, r.first,
                    r.second, r.second / r.first, goal);
    };
    report("query matching all records", per_second_by_turns(
        rounds, [&] { for (long i = 0; i < rounds; ++i) sink = sink + system_log_get_list(&all, out.data(), 50000); },
        [&] { for (long i = 0; i < rounds; ++i) read_whole("/hdda/system_log.db", buffer); }));
    report("query matching one type", per_second_by_turns(
        rounds, [&] { for (long i = 0; i < rounds; ++i) sink = sink + system_log_get_list(&one_type, out.data(), 50000); },
        [&] { for (long i = 0; i < rounds; ++i) read_whole("/hdda/system_log.db", buffer); }));

    // POS: 20,000 messages of 200 bytes on channel 0..15.
    const std::string message(200, 'm');
    for (int i = 0; i < 20000; ++i)
        pos_log_write(0, i % 16, "till", message.c_str(), static_cast<int>(message.size()));
    std::vector<unsigned char> query(14 + 5);
    rec_set_u32(query.data() + 4, 0x7FFFFFFF);
    rec_set_u32(query.data() + 8, 0xFFFFFFFF);
    query[12] = 1;
    std::memcpy(query.data() + 13, "mmmmm", 5);
    std::vector<unsigned char> results(POS_LOG_RESULT_SIZE * 20000);
    std::vector<unsigned char> pos_buffer(20000 * (76 + 200));
    const int saved = ::dup(1);
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const auto pos = per_second_by_turns(
        rounds, [&] { for (long i = 0; i < rounds; ++i) sink = sink + pos_log_search(query.data(), results.data(), 20000); },
        [&] { for (long i = 0; i < rounds; ++i) read_whole("/hdda/pos_event_log.db", pos_buffer); });
    std::fflush(stdout);
    ::dup2(saved, 1);
    report("POS search with text", pos, "none, reported");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world("log_bench", argc, argv, 20, {}, bench);
}
