// The frame walk and the search for a frame start. The search gives the offsets and the
// lines of a byte-at-a-time scan (a 32-bit window of the last four bytes read) from reads
// of a whole buffer, so that a long stretch of garbage costs one pass over it.
#include "storage/recording/frame_reader.hpp"
#include "storage/recording/ps_layout.hpp"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dvr::recording {

const char* stop_name(Stop stop)
{
    switch (stop) {
    case Stop::none:
        return "none";
    case Stop::end_of_data:
        return "end of data";
    case Stop::cut_header:
        return "cut header";
    case Stop::cut_frame:
        return "cut frame";
    case Stop::no_frame_start:
        return "no frame start";
    case Stop::bad_header:
        return "bad header";
    case Stop::read_error:
        return "read error";
    }
    return "?";
}

std::uint32_t Frame::size() const
{
    return rec::get(view(info), psframe::cur_size);
}
bool Frame::video() const
{
    return rec::get(view(info), psframe::stream_type) == PS_STREAM_VIDEO;
}
bool Frame::audio() const
{
    return rec::get(view(info), psframe::stream_type) == PS_STREAM_AUDIO;
}
unsigned Frame::channel() const
{
    return rec::get(view(info), psframe::channel);
}
unsigned Frame::picture_type() const
{
    return rec::get(view(info), psframe::picture_type);
}
std::uint32_t Frame::time() const
{
    return rec::get(view(info), psframe::time);
}

namespace {

const char* shown(const char* name)
{
    return name != nullptr ? name : "(null)";
}

}  // namespace

FrameReader::FrameReader(const char* path, const Options& options, off_t start)
    : owned_(platform::open_regular_at(AT_FDCWD, path, O_RDONLY)), fd_(owned_.get()), options_(options),
      offset_(start)
{
    if (!owned_)
        error_ = errno;
}

FrameReader::FrameReader(int fd, const Options& options, off_t start)
    : fd_(fd), options_(options), offset_(start)
{
}

bool FrameReader::fail(Stop stop, int error)
{
    stop_ = stop;
    error_ = error;
    in_frame_ = false;
    return false;
}

long long FrameReader::bring(off_t at, std::size_t count)
{
    const off_t buffered_end = buffer_start_ + static_cast<off_t>(buffer_used_);
    if (at >= buffer_start_ && at + static_cast<off_t>(count) <= buffered_end)
        return static_cast<long long>(count);

    if (at >= buffer_start_ && at <= buffered_end) {
        // What is buffered from `at` on is kept and the rest read behind it.
        const std::size_t from = static_cast<std::size_t>(at - buffer_start_);
        if (from > 0 && from < buffer_used_)
            std::memmove(buffer_.data(), buffer_.data() + from, buffer_used_ - from);
        buffer_used_ -= from;
    } else {
        buffer_used_ = 0;
    }
    buffer_start_ = at;
    const std::size_t wanted = std::max(options_.buffer, count);
    if (buffer_.size() < wanted)
        buffer_.resize(wanted);

    const platform::Transfer t = platform::read_all_at(fd_, buffer_.data() + buffer_used_, buffer_.size() - buffer_used_,
                                                       buffer_start_ + static_cast<off_t>(buffer_used_));
    buffer_used_ += t.done;
    if (t.error != 0 && buffer_used_ < count) {
        errno = t.error;
        return -1;
    }
    return static_cast<long long>(std::min(buffer_used_, count));
}

Stop FrameReader::end_reason()
{
    // Nothing where a header would begin: the file ends there, or before it, inside the
    // frame that was skipped to get there.
    struct stat st {};
    if (skipped_ && ::fstat(fd_, &st) == 0 && offset_ > st.st_size)
        return Stop::cut_frame;
    return Stop::end_of_data;
}

bool FrameReader::resynchronise()
{
    ++resyncs_;
    std::printf("\n\n\ns_skip_invalid_frame(): file=%s, pos=%lld\n", shown(options_.name),
                static_cast<long long>(offset_));
    off_t from = offset_;
    for (;;) {
        const long long have = bring(from, 4);
        if (have < 4) {
            // The search has read to the end of the file, or a read failed.
            offset_ = from + std::max(have, 0LL);
            std::printf("Check frame start-marker: Error read file(%s)\n", shown(options_.name));
            return have < 0 ? fail(Stop::read_error, errno) : fail(Stop::no_frame_start);
        }
        const unsigned char* base = at(from);
        const std::size_t available = buffer_used_ - static_cast<std::size_t>(from - buffer_start_);
        // A start at base[i] has its 01 at base[i + 2] and the deciding byte behind it.
        const unsigned char* last = base + available - 1;
        for (const unsigned char* p = base + 2; p < last; ++p) {
            p = static_cast<const unsigned char*>(std::memchr(p, 0x01, static_cast<std::size_t>(last - p)));
            if (p == nullptr)
                break;
            if (p[-1] == 0 && p[-2] == 0 && p[1] >= 0xC0) {
                offset_ = from + (p - 2 - base);
                stop_ = Stop::none;
                std::printf("Get Fraem body: OK, file=%s, pos=%lld\n", shown(options_.name),
                            static_cast<long long>(offset_));
                return true;
            }
        }
        // No start begins before the last three bytes, which may begin one.
        from += static_cast<off_t>(available) - 3;
    }
}

const Frame* FrameReader::next()
{
    if (in_frame_)
        skip();
    if (stop_ != Stop::none)
        return nullptr;
    for (;;) {
        const long long have = bring(offset_, header_size);
        if (have < 0)
            return fail(Stop::read_error, errno), nullptr;
        if (have == 0)
            return fail(end_reason()), nullptr;
        if (have < static_cast<long long>(header_size))
            return fail(Stop::cut_header), nullptr;
        const unsigned char* h = at(offset_);
        if (!options_.resynchronise || is_frame_start(h))
            break;
        offset_ += 4;
        if (!resynchronise())
            return nullptr;
    }
    skipped_ = false;
    frame_.offset = offset_;
    std::memcpy(frame_.header.data(), at(offset_), header_size);
    if (ps_frame_header_parse(frame_.header.data(), &frame_.info, options_.name,
                              options_.parser_positions ? offset_ : 0) != 1)
        return fail(Stop::bad_header), nullptr;
    in_frame_ = true;
    return &frame_;
}

void FrameReader::skip()
{
    if (!in_frame_)
        return;
    in_frame_ = false;
    offset_ = frame_.end();
    skipped_ = true;
}

std::span<const unsigned char> FrameReader::read_payload()
{
    if (!in_frame_)
        return {};
    in_frame_ = false;
    const off_t start = frame_.offset + static_cast<off_t>(header_size);
    const std::size_t wanted = frame_.payload_size();
    const long long have = bring(start, wanted);
    if (have < 0) {
        fail(Stop::read_error, errno);
        return {};
    }
    offset_ = frame_.end();
    if (static_cast<std::size_t>(have) < wanted) {
        fail(Stop::cut_frame);
        offset_ = start + have;
    }
    return {at(start), static_cast<std::size_t>(have)};
}

void FrameReader::skip_header()
{
    if (stop_ != Stop::bad_header)
        return;
    stop_ = Stop::none;
    skipped_ = false;
    offset_ += static_cast<off_t>(header_size);
}

void FrameReader::seek(off_t offset)
{
    offset_ = offset;
    in_frame_ = false;
    skipped_ = false;
    stop_ = Stop::none;
    error_ = 0;
}

}  // namespace dvr::recording

extern "C" int s_skip_invalid_frame(int fd, const char* file_name)
{
    using namespace dvr::recording;
    // A descriptor without an offset fails the first read, and the search says so.
    const off_t here = std::max<off_t>(::lseek(fd, 0, SEEK_CUR), 0);
    // The search reads no payloads: a small buffer does.
    FrameReader search(fd, {.name = file_name, .buffer = 64 << 10}, here);
    const bool found = search.resynchronise();
    ::lseek(fd, search.offset(), SEEK_SET);
    return found ? 1 : 0;
}
