// The local-time texts, over one input cut into three files (support.hpp):
//   1. the zone: an index into the zone table, as a decimal number (taken modulo its size)
//   2. a time text "YYYY/MM/DD hh:mm:ss" for time_str_2_time_t
//   3. a recording or export file name (a path may lead to it) for time_file_name_2_time_t
// Both convert through the system library's mktime in the zone's rules, daylight saving
// included; the checks are the sanitizers' and the time limit.
#include "tests/fuzz/support.hpp"

#include "system/timekeeping.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto files = dvr::fuzz::cut(data, size, 3);
    const std::string zone = dvr::fuzz::as_c_text(files[0].value_or(""));
    time_zone_set_tz(static_cast<int>(std::labs(std::strtol(zone.c_str(), nullptr, 10) % TIME_ZONE_COUNT)));

    const std::string text = dvr::fuzz::as_c_text(files[1].value_or(""));
    time_str_2_time_t(text.c_str());
    const std::string name = dvr::fuzz::as_c_text(files[2].value_or(""));
    time_file_name_2_time_t(name.c_str());
    return 0;
}
