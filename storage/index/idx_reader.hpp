// Reading a .idx file: its entries in blocks, the local minute of each entry's time.
#pragma once

#include "storage/index/search_db.h"

#include "platform/result.hpp"

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>

namespace dvr::index {

// The local minute of a time as localtime_r gives it, asked of localtime_r at the two ends
// of each new minute of UTC only: within a minute that lies at one offset of whole minutes
// the local minute is the same; in a minute with a change of offset, or at an offset with
// seconds, each time is asked.
class MinuteClock {
public:
    int minute(time_t t);

private:
    static bool one_offset(std::int64_t minute_start, int& local_minute);

    bool asked_ = false;
    bool uniform_ = false;
    std::int64_t utc_minute_ = 0;
    int local_minute_ = 0;
};

// What a .idx holds, over its whole entries (a last entry still being written is left).
struct IdxTotals {
    std::int32_t first_time = 0;
    std::int32_t last_time = 0;
    std::uint32_t video_mask = 0;
    std::array<std::uint16_t, 10> minute_masks {};
    std::uint32_t last_word = 0;
    std::uint64_t entries = 0;
};

// Reads the .idx open at fd from its current offset to its end, or `size` bytes of it (its
// size when the caller looked at it); none without a whole entry, the read that failed when
// one did.
platform::Result<std::optional<IdxTotals>> read_idx(int fd, std::uint64_t size = UINT64_MAX);

// Times, masks and word into a summary.
void store(const IdxTotals& totals, idx_file_info& summary);

// The local time a recording's name holds ("YYYYMMDD?hhmmss" at the start of its last
// component), in local seconds; none when the name holds none. ps_name_to_time converts it.
std::optional<std::int64_t> name_local_seconds(const char* name);

}  // namespace dvr::index
