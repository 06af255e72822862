// save_user_log_read_all over /hdda/save_user_log.txt: the whole input is the file. Beyond not
// crashing: the count is 0 to the maximum, each entry terminated inside its 80 bytes; when
// fewer than the maximum were copied the file is gone and nothing is pending, and a file
// left behind holds the end of the input, with the pending word still 1.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "status/status_accessors.h"
#include "storage/log.h"
#include "tests/world/world.hpp"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

using dvr::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_hdda(false);
    const std::string input(reinterpret_cast<const char*>(data), size);
    dvr::world::write_file(SAVE_USER_LOG_PATH, input);
    status_set_user_log_pending(1);

    constexpr std::size_t out_size = SAVE_USER_LOG_ENTRY_SIZE * SAVE_USER_LOG_MAX_LINES;
    auto out = std::make_unique<unsigned char[]>(out_size);
    std::memset(out.get(), 'X', out_size);
    const int count = save_user_log_read_all(out.get());
    require(count >= 0 && count <= SAVE_USER_LOG_MAX_LINES, "a count outside 0 to the maximum");
    for (int i = 0; i < count; ++i)
        require(dvr::fuzz::terminated(out.get() + static_cast<std::size_t>(i) * SAVE_USER_LOG_ENTRY_SIZE,
                                      SAVE_USER_LOG_ENTRY_SIZE),
                "an entry without its terminator");
    if (::access(SAVE_USER_LOG_PATH, F_OK) == 0) {
        const std::string rest = dvr::world::read_file(SAVE_USER_LOG_PATH);
        require(count == SAVE_USER_LOG_MAX_LINES, "lines left behind though fewer than the maximum were copied");
        require(!rest.empty() && rest.size() < input.size() && input.compare(input.size() - rest.size(), rest.size(), rest) == 0,
                "what stays is not the end of the file");
        require(status_get_user_log_pending() == 1, "lines left behind and nothing pending");
    } else {
        require(status_get_user_log_pending() == 0, "the file collected and still pending");
    }
    return 0;
}
