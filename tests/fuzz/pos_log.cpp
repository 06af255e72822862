// The POS log's record reader, over one input cut into three files (support.hpp):
//   1. /hdda/pos_event_log.db (missing: no log, which the search makes empty)
//   2. the query: i32 from, i32 to, u32 channel mask, the text flag byte, then the text up to
//      its first NUL (missing or short: zeros to the flag)
//   3. the offset of a record for pos_log_read_record, four bytes little-endian (missing: the
//      first result's, else 0)
// pos_log_search with room for 8 results, then pos_log_read_record of up to 4 lines. Beyond
// not crashing: the count is -2, -1 or 0 to 8; each result's header and text lie inside the
// file, its channel is in the mask; the lines read are 0 to 4 (or -1), each terminated inside
// its 100 bytes.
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

constexpr const char* log_path = "/hdda/pos_event_log.db";
constexpr int room = 8;
constexpr int max_lines = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_hdda(true);
    const auto files = dvr::fuzz::cut(data, size, 3);
    dvr::fuzz::lay_out(log_path, files[0]);
    const std::string file = files[0].value_or("");

    const std::string given = files[1].value_or("");
    std::string fixed = given.substr(0, POS_LOG_QUERY_OFF_text);
    fixed.resize(POS_LOG_QUERY_OFF_text, '\0');
    const std::string text = dvr::fuzz::as_c_text(given.size() > POS_LOG_QUERY_OFF_text ? given.substr(POS_LOG_QUERY_OFF_text) : "");
    // The query exactly as long as its text and terminator.
    const std::size_t query_size = POS_LOG_QUERY_OFF_text + text.size() + 1;
    auto query = std::make_unique<unsigned char[]>(query_size);
    std::memcpy(query.get(), fixed.data(), POS_LOG_QUERY_OFF_text);
    std::memcpy(query.get() + POS_LOG_QUERY_OFF_text, text.c_str(), text.size() + 1);
    const std::uint32_t channels = rec_get_u32(query.get() + POS_LOG_QUERY_OFF_pos_query_channels);

    auto results = std::make_unique<unsigned char[]>(POS_LOG_RESULT_SIZE * room);
    const int count = pos_log_search(query.get(), results.get(), room);
    require(count >= -2 && count <= room, "a search count outside -2 to its room");
    for (int i = 0; i < count; ++i) {
        const unsigned char* r = results.get() + static_cast<std::size_t>(i) * POS_LOG_RESULT_SIZE;
        const std::uint64_t at = rec_get_u32(r + POS_LOG_RESULT_OFF_pos_result_offset);
        const std::uint64_t length = rec_get_u32(r + POS_LOG_RESULT_OFF_pos_result_length);
        require(at + POS_LOG_HEADER_SIZE + length <= file.size(), "a result past the end of the file");
        const unsigned channel = r[POS_LOG_RESULT_OFF_pos_result_channel];
        require(channel < 32 && (channels & (1u << channel)) != 0, "a result of a channel the query does not ask for");
        require(std::memcmp(r, file.data() + at + POS_LOG_HEADER_OFF_pos_date, 14) == 0,
                "a result's time is not its record's");
    }

    std::uint32_t offset = 0;
    if (files[2] && files[2]->size() >= 4)
        offset = rec_get_u32(reinterpret_cast<const unsigned char*>(files[2]->data()));
    else if (count > 0)
        offset = rec_get_u32(results.get() + POS_LOG_RESULT_OFF_pos_result_offset);
    auto lines = std::make_unique<unsigned char[]>(POS_LOG_LINE_SIZE * max_lines);
    std::memset(lines.get(), 'X', POS_LOG_LINE_SIZE * max_lines);
    const int read = pos_log_read_record(max_lines, offset, lines.get());
    require(read >= -1 && read <= max_lines, "a line count outside -1 to the lines asked for");
    for (int i = 0; i < read; ++i)
        require(dvr::fuzz::terminated(lines.get() + static_cast<std::size_t>(i) * POS_LOG_LINE_SIZE, POS_LOG_LINE_SIZE),
                "a line without its terminator");
    return 0;
}
