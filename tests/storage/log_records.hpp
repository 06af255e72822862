// The log databases' header and records, as the tests lay them out.
#pragma once

#include "storage/log/log_db.h"

#include <cstdint>
#include <string>

namespace dvr::test {

// "0.2 " and the ring's start and end offsets, little-endian.
inline std::string log_header(std::uint32_t start, std::uint32_t end)
{
    std::string h = "0.2 ";
    for (std::uint32_t v : {start, end})
        for (int i = 0; i < 4; ++i)
            h += static_cast<char>(v >> (8 * i) & 0xFF);
    return h;
}

// A record: date "YYYYMMDD", time "hhmmss", type, text.
inline std::string log_record(const std::string& date, const std::string& time, int type, const std::string& text)
{
    std::string r(LOG_DB_RECORD_SIZE, '\0');
    r.replace(LOG_DB_RECORD_OFF_log_date, 8, date);
    r.replace(LOG_DB_RECORD_OFF_log_time, 6, time);
    r[LOG_DB_RECORD_OFF_log_type] = static_cast<char>(type);
    r.replace(LOG_DB_RECORD_OFF_log_text, text.size(), text);
    return r;
}

// A record of type 8 (a disk's).
inline std::string log_record(const std::string& date, const std::string& time, const std::string& text)
{
    return log_record(date, time, 8, text);
}

}  // namespace dvr::test
