// Frame headers and the frame walks over one input: the file (/tmp/fuzz/in.ps), walked from
// offset 387 as the recording-file operations walk it (searching past what is no frame
// start, going on 32 bytes behind a bad header as the copy does, payloads read or skipped by
// turns) and without the search; searched for a frame start by s_skip_invalid_frame; its
// first 32-byte windows parsed by ps_frame_header_parse.
// Beyond not crashing: every walk moves forward and ends; a frame it hands out has a size the
// parser allows and lies in the file; a payload read is never longer than its frame; the
// search finds what a byte-at-a-time search finds and leaves the descriptor there.
#include "tests/fuzz/support.hpp"

#include "storage/recording/frame_reader.hpp"
#include "storage/recording/ps_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

using dvr::fuzz::require;
using dvr::recording::Frame;
using dvr::recording::FrameReader;
using dvr::recording::Stop;

constexpr const char* path = "/tmp/fuzz/in.ps";

void walk(bool resynchronise, std::size_t size)
{
    FrameReader reader(path, {.name = path, .resynchronise = resynchronise, .buffer = 4096});
    require(static_cast<bool>(reader), "the file opens");
    off_t last = -1;
    std::size_t steps = 0;
    for (;;) {
        const Frame* f = reader.next();
        if (f == nullptr) {
            if (reader.stop() != Stop::bad_header)
                break;
            // The copy goes on with the 32 bytes behind a header that does not parse.
            const off_t at = reader.offset();
            reader.skip_header();
            require(reader.offset() == at + 32, "a bad header is stepped over by its 32 bytes");
            continue;
        }
        require(f->offset > last, "a walk moves forward");
        require(f->offset >= PS_FRAME_DATA_START && static_cast<std::size_t>(f->offset) + 32 <= size,
                "a frame's header lies in the file");
        require(f->size() >= PS_FRAME_SIZE_MIN && f->size() <= PS_FRAME_SIZE_MAX, "a frame's size is allowed");
        last = f->offset;
        if (++steps % 2 == 0) {
            const auto payload = reader.read_payload();
            require(payload.size() <= f->payload_size(), "a payload is no longer than its frame");
        } else {
            reader.skip();
        }
        require(steps <= size / 32 + 1, "a walk ends");
    }
    require(reader.stop() != Stop::none, "a walk that ends says why");
}

// The search a byte at a time, as the format tells it.
off_t search_by_bytes(const std::uint8_t* data, std::size_t size, off_t from)
{
    std::uint32_t window = 0;
    int read = 0;
    for (std::size_t p = static_cast<std::size_t>(from); p < size; ++p) {
        window = window << 8 | data[p];
        if (++read >= 4 && (window >> 8) == 1 && (window & 0xFF) >= 0xC0)
            return static_cast<off_t>(p) + 1 - 4;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        dvr::fuzz::work_in("/tmp/fuzz");
        return true;
    }();
    (void)ready;
    dvr::fuzz::lay_out(path, std::string(reinterpret_cast<const char*>(data), size));

    walk(true, size);
    walk(false, size);

    const off_t from = size > 0 ? data[0] % 64 : 0;
    const int fd = ::open(path, O_RDONLY);
    require(fd >= 0, "the file opens");
    ::lseek(fd, from, SEEK_SET);
    const int found = s_skip_invalid_frame(fd, path);
    const off_t want = search_by_bytes(data, size, from);
    require(found == (want >= 0 ? 1 : 0), "the search finds a start when there is one");
    if (want >= 0)
        require(::lseek(fd, 0, SEEK_CUR) == want, "the search stops on the first start");
    ::close(fd);

    for (std::size_t at = 0; at + 32 <= size && at < 32 * 64; at += 32) {
        ps_frame_info frame {};
        if (ps_frame_header_parse(data + at, &frame, path, static_cast<off_t>(at)) == 1) {
            const std::uint32_t cur = rec_get_u32(frame.bytes + PS_FRAME_INFO_OFF_cur_size);
            require(cur >= PS_FRAME_SIZE_MIN && cur <= PS_FRAME_SIZE_MAX, "a parsed size is allowed");
        }
    }
    return 0;
}
