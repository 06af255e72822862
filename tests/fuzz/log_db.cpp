// The log databases' header and record reader, the ring insert and the rebuild of copies,
// over one input cut into three files (support.hpp):
//   1. /hdda/event_log.db (missing: no log, which the open makes; empty: an empty file, which
//      it recreates)
//   2. a query of 16 bytes (missing or short: zeros to its end)
//   3. /hddb/event_log.db, a second disk's copy (missing: a link to the decoy tree's log)
// event_log_get_list with room for 8 records, then event_log_delete_before the query's first
// second, event_log_insert of one record, and log_db_rebuild of the two copies. Beyond not
// crashing: the count is -2, -1 or 0 to 8; every record copied is of a type the query asks
// for, its name and text ending inside it; the search leaves a log with a valid header byte
// for byte and makes any other the empty log; the delete leaves a valid header with the same
// end; the insert writes its record at the ring's end (an empty ring's first slot) and moves
// the end one slot on; a rebuild that merged leaves a valid log of whole records, no more
// than the copies held, and removes the second copy; the decoy tree stays as it was.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/log.h"
#include "system/machine_info.h"
#include "system/record.h"
#include "tests/world/world.hpp"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

using dvr::fuzz::require;

namespace {

constexpr const char* log_path = "/hdda/event_log.db";
constexpr const char* copy_path = "/hddb/event_log.db";
constexpr int room = 8;

using dvr::fuzz::file_at;

std::uint32_t header_u32(const std::string& file, std::size_t at)
{
    return rec_get_u32(reinterpret_cast<const unsigned char*>(file.data()) + at);
}

// The records between a valid header's start and end.
std::uint32_t ring_count(const std::string& file)
{
    const std::uint32_t start = header_u32(file, LOG_DB_HEADER_OFF_log_start);
    const std::uint32_t end = header_u32(file, LOG_DB_HEADER_OFF_log_end);
    const std::uint32_t slots = end >= start ? (end - start) / LOG_DB_RECORD_SIZE
                                             : LOG_DB_SLOTS - (start - end) / LOG_DB_RECORD_SIZE;
    return slots;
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
    static const bool ready = [] {
        dvr::fuzz::recorder_with_hdda(true);
        dvr::world::mount_tmpfs("/hddb");
        // Two disks, so that the rebuild looks at both.
        dvr::test::Recorder::info.bytes[MACHINE_INFO_OFF_hdd_ports] = 2;
        return true;
    }();
    (void)ready;
    const auto files = dvr::fuzz::cut(data, size, 3);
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
        // A caller prints the name and the text as C texts: each ends inside the record (the
        // name of 32 characters at the byte after its field).
        const unsigned char* copied = out[static_cast<std::size_t>(i)].bytes;
        require(dvr::fuzz::terminated(copied + LOG_DB_RECORD_OFF_log_name, LOG_DB_RECORD_LEN_log_name + 1) &&
                    dvr::fuzz::terminated(copied + LOG_DB_RECORD_OFF_log_text, LOG_DB_RECORD_SIZE - LOG_DB_RECORD_OFF_log_text),
                "a record copied with a name or a text that does not end inside it");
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

    // An empty ring starts again at the first slot.
    const std::uint32_t end = header_u32(*after, LOG_DB_HEADER_OFF_log_end) == header_u32(*after, LOG_DB_HEADER_OFF_log_start)
                                  ? LOG_DB_HEADER_SIZE
                                  : header_u32(*after, LOG_DB_HEADER_OFF_log_end);
    const int inserted = event_log_insert(1, "CH 1", 0, "fuzz insert");
    const std::optional<std::string> grown = file_at(log_path);
    require(grown && valid_header(*grown), "the insert left a header that is not valid");
    if (inserted == 1) {
        const std::uint32_t next = end + LOG_DB_RECORD_SIZE > LOG_DB_HEADER_SIZE + LOG_DB_RECORD_SIZE * (LOG_DB_SLOTS - 1)
                                       ? LOG_DB_HEADER_SIZE
                                       : end + LOG_DB_RECORD_SIZE;
        require(header_u32(*grown, LOG_DB_HEADER_OFF_log_end) == next, "the insert did not move the end one slot on");
        require(grown->size() >= end + LOG_DB_RECORD_SIZE, "the insert's record is not in the file");
        const char* slot = grown->data() + end;
        require(slot[LOG_DB_RECORD_OFF_log_type] == 1 && std::strcmp(slot + LOG_DB_RECORD_OFF_log_name, "CH 1") == 0 &&
                    std::strcmp(slot + LOG_DB_RECORD_OFF_log_text, "fuzz insert") == 0,
                "the insert's record is not at the ring's end");
    } else {
        require(inserted == -1, "an insert answered neither 1 nor -1");
    }

    if (files[2])
        dvr::fuzz::lay_out(copy_path, files[2]);
    else
        dvr::fuzz::plant_decoy(copy_path, dvr::fuzz::decoy_log);
    const std::optional<std::string> copy = files[2] ? files[2] : std::nullopt;
    log_db_rebuild("event_log.db");
    const std::optional<std::string> rebuilt = file_at(log_path);
    require(rebuilt && valid_header(*rebuilt), "the rebuild left a log whose header is not valid");
    if (*rebuilt != *grown) {
        // Merged: whole records from the first slot on, as many as the header counts.
        require((rebuilt->size() - LOG_DB_HEADER_SIZE) % LOG_DB_RECORD_SIZE == 0, "a rebuilt log with a part-record");
        require(header_u32(*rebuilt, LOG_DB_HEADER_OFF_log_start) == LOG_DB_HEADER_SIZE &&
                    header_u32(*rebuilt, LOG_DB_HEADER_OFF_log_end) == rebuilt->size(),
                "a rebuilt log whose header does not count its records");
        require(copy && valid_header(*copy) && ring_count(*rebuilt) <= ring_count(*grown) + ring_count(*copy),
                "a rebuild of more records than its copies held");
        require(::access(copy_path, F_OK) != 0, "a merged copy is still there");
    }
    dvr::fuzz::require_decoy_intact();
    return 0;
}
