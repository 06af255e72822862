// The log databases' header and record reader, over one input cut into two files (support.hpp):
//   1. /hdda/event_log.db (missing: no log, which the open makes; empty: an empty file, which
//      it recreates)
//   2. a query of 16 bytes (missing or short: zeros to its end)
// event_log_get_list with room for 8 records, then event_log_delete_before the query's first
// second. Beyond not crashing: the count is -2, -1 or 0 to 8; every record copied is of a type
// the query asks for; the search leaves a log with a valid header byte for byte and makes any
// other the empty log; the delete leaves a valid header with the same end.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/log.h"
#include "system/record.h"
#include "tests/world/world.hpp"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

using dvr::fuzz::require;

namespace {

constexpr const char* log_path = "/hdda/event_log.db";
constexpr int room = 8;

std::optional<std::string> file_at(const char* path)
{
    if (::access(path, F_OK) != 0)
        return std::nullopt;
    return dvr::world::read_file(path);
}

bool on_slot(std::uint32_t offset)
{
    return offset >= LOG_DB_HEADER_SIZE && offset <= LOG_DB_HEADER_SIZE + LOG_DB_RECORD_SIZE * (LOG_DB_SLOTS - 1) &&
           (offset - LOG_DB_HEADER_SIZE) % LOG_DB_RECORD_SIZE == 0;
}

bool valid_header(const std::string& file)
{
    if (file.size() < LOG_DB_HEADER_SIZE || file.compare(0, 4, "0.2 ") != 0)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    return on_slot(rec_get_u32(bytes + 4)) && on_slot(rec_get_u32(bytes + 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_hdda(true);
    const auto files = dvr::fuzz::cut(data, size, 2);
    dvr::fuzz::lay_out(log_path, files[0]);
    std::string query_bytes = files[1].value_or("");
    query_bytes.resize(LOG_DB_QUERY_SIZE, '\0');
    log_db_query query {};
    std::memcpy(query.bytes, query_bytes.data(), LOG_DB_QUERY_SIZE);
    const std::uint32_t types = rec_get_u32(query.bytes + LOG_DB_QUERY_OFF_query_types);

    auto out = std::make_unique<log_db_record[]>(room);
    const int count = event_log_get_list(&query, out.get(), room);
    require(count >= -2 && count <= room, "a search count outside -2 to its room");
    for (int i = 0; i < count; ++i) {
        const unsigned type = out[static_cast<std::size_t>(i)].bytes[LOG_DB_RECORD_OFF_log_type];
        require(type < 32 && (types & (1u << type)) != 0, "a record of a type the query does not ask for");
        (void)log_db_record_time_str(out[static_cast<std::size_t>(i)].bytes);
    }
    const std::optional<std::string> searched = file_at(log_path);
    require(searched.has_value(), "the search left no log");
    if (files[0] && valid_header(*files[0]))
        require(*searched == *files[0], "the search changed a log whose header was valid");
    else
        require(*searched == std::string("0.2 \x0c\0\0\0\x0c\0\0\0", 12), "a log with a bad header not made empty");

    const int deleted = event_log_delete_before(static_cast<std::int32_t>(rec_get_u32(query.bytes)));
    require(deleted == 1 || deleted == -1, "a delete answered neither 1 nor -1");
    const std::optional<std::string> after = file_at(log_path);
    require(after && valid_header(*after), "the delete left a header that is not valid");
    require(after->compare(8, 4, *searched, 8, 4) == 0, "the delete moved the ring's end");
    return 0;
}
