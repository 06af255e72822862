// The local-time texts, over one input cut into three files (support.hpp):
//   1. the zone: an index into the zone table, as a decimal number (taken modulo its size)
//   2. a time text "YYYY/MM/DD hh:mm:ss" for time_str_2_time_t
//   3. a recording or export file name (a path may lead to it) for time_file_name_2_time_t
//      and the index's three name readers: ps_name_to_time, file_db_name_to_time and
//      ps_path_to_time
// All convert through the system library's mktime in the zone's rules, daylight saving
// included. Beyond not crashing: the two sscanf readers of the index agree, the separator
// flag is 0 exactly for a '_' and stays untouched when no time was read; a name without "/"
// gives ps_path_to_time 0, and a base name of eight digits, a separator and six digits gives
// it the time the other two read.
#include "tests/fuzz/support.hpp"

#include "storage/index.h"
#include "storage/index/flat_db.h"
#include "storage/recording/ps_operations.h"
#include "system/timekeeping.h"

#include <cctype>
#include <cstdlib>
#include <string>

using dvr::fuzz::require;

namespace {

bool digits(const std::string& text, std::size_t at, std::size_t count)
{
    for (std::size_t i = at; i < at + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto files = dvr::fuzz::cut(data, size, 3);
    const std::string zone = dvr::fuzz::as_c_text(files[0].value_or(""));
    time_zone_set_tz(static_cast<int>(std::labs(std::strtol(zone.c_str(), nullptr, 10) % TIME_ZONE_COUNT)));

    const std::string text = dvr::fuzz::as_c_text(files[1].value_or(""));
    time_str_2_time_t(text.c_str());
    const std::string name = dvr::fuzz::as_c_text(files[2].value_or(""));
    time_file_name_2_time_t(name.c_str());

    const time_t by_name = ps_name_to_time(name.c_str());
    int flag = -7;
    const time_t flat = file_db_name_to_time(name.c_str(), &flag);
    require(flat == by_name, "the two name readers of the index disagree");
    const std::size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (flag == -7) {
        require(by_name == -1, "a time from a name in which no time was read");
    } else {
        require(flag == 0 || flag == 1, "a separator flag other than 0 or 1");
        if (base.size() > 8 && digits(base, 0, 8))
            require(flag == (base[8] == '_' ? 0 : 1), "a separator flag that is not its separator's");
    }
    const time_t by_path = ps_path_to_time(name.c_str());
    if (slash == std::string::npos)
        require(by_path == 0, "a name without a directory has a time by its path");
    else if (base.size() >= 15 && digits(base, 0, 8) && digits(base, 9, 6))
        require(by_path == by_name, "the path reader disagrees with the name readers");
    return 0;
}
