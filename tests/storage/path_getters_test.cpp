// The C getters that hand out a path, a name or a text in a buffer: threads of one program
// that ask at once each get their own whole answer, every time (a torn path would reach the
// atomic writer and commit under the wrong name).
#include "storage/index/search_db.h"
#include "storage/log/log_db.h"
#include "system/shared_segment.h"
#include "system/timekeeping.h"

#include "tests/system/time_world.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dvr {
namespace {

struct Getter {
    const char* name;
    std::function<std::string()> get;
    std::string want;
};

// Each thread's questions: the paths are the same for both, the texts differ.
std::vector<Getter> getters(int thread)
{
    const time_t t = thread == 0 ? 1496857136 : 1500000000;
    const int zone = thread == 0 ? 30 : 64;
    std::tm tm = test::make_tm(thread == 0 ? 2017 : 2018, 6, 7, 17, 38, 56);
    std::vector<Getter> all = {
        {"search_db_master_path", [] { return std::string(search_db_master_path()); }, "/hdda/search.ndb"},
        {"system_log_path", [] { return std::string(system_log_path()); }, "/hdda/system_log.db"},
        {"event_log_path", [] { return std::string(event_log_path()); }, "/hdda/event_log.db"},
#if DVR_BOARD_NEWER
        {"user_log_path", [] { return std::string(user_log_path()); }, "/hdda/system_log.db"},
        {"log_db_dir", [] { return std::string(log_db_dir()); }, "/hdda"},
#else
        {"user_log_path", [] { return std::string(user_log_path()); }, "/hdda/user_log.db"},
#endif
        {"time_t_2_str", [t] { return std::string(time_t_2_str(t)); },
         thread == 0 ? "2017/06/07 17:38:56" : "2017/07/14 02:40:00"},
        {"time_tm_2_str", [tm] { return std::string(time_tm_2_str(&tm)); },
         thread == 0 ? "2017/06/07 17:38:56" : "2018/06/07 17:38:56"},
        {"time_zone_name", [zone] { return std::string(time_zone_name(zone)); },
         thread == 0 ? "Europe/Paris" : "Asia/Tokyo"},
        {"time_localtime", [t] { return std::to_string(time_localtime(t)->tm_mon); }, thread == 0 ? "5" : "6"},
        {"time_tm_add_dst_hour", [tm] { return std::to_string(time_tm_add_dst_hour(&tm)->tm_year); },
         thread == 0 ? "117" : "118"},
    };
    return all;
}

TEST(PathGetters, TwoThreadsEachGetTheirOwnWholeAnswer)
{
    world::mount_tmpfs("/hdda");
    static machine_info info;
    std::memset(&info, 0, sizeof info);
    machine_info_pointer = &info;
    test::use_zone("UTC0");

    constexpr int rounds = 2000;   // a shared buffer gives a wrong answer within a hundred
    std::atomic<bool> wrong {false};
    std::string seen[2];
    auto ask = [&](int thread) {
        const std::vector<Getter> mine = getters(thread);
        for (int round = 0; round < rounds && !wrong; ++round)
            for (const Getter& g : mine) {
                const std::string answer = g.get();
                if (answer != g.want && !wrong.exchange(true)) {
                    seen[thread] = std::string(g.name) + " gave \"" + answer + "\", not \"" + g.want + "\"";
                    return;
                }
            }
    };
    std::thread other(ask, 1);
    ask(0);
    other.join();
    EXPECT_FALSE(wrong) << seen[0] << seen[1];
    machine_info_pointer = nullptr;
}

}  // namespace
}  // namespace dvr
