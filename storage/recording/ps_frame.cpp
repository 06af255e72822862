// Frame headers: the parser with its limits and messages, and the two writers of header
// fields that the recorder's programs and the copies use.
#include "storage/recording/ps_file.h"
#include "storage/recording/ps_layout.hpp"

#include "platform/clock.hpp"
#include "system/debug_log.h"

namespace dvr::recording {
namespace {

namespace fr = psframe;
namespace hd = pshead;

rec::ConstView<hd::record> header_view(const unsigned char* header)
{
    return rec::ConstView<hd::record>(std::span<const unsigned char, PS_FRAME_HEADER_SIZE>(header, PS_FRAME_HEADER_SIZE));
}

// The C library prints a null text as "(null)"; not every one does, so say it here.
const char* shown(const char* name)
{
    return name != nullptr ? name : "(null)";
}

}  // namespace
}  // namespace dvr::recording

using namespace dvr;
using namespace dvr::recording;

extern "C" int ps_frame_header_parse(const unsigned char* header, ps_frame_info* frame, const char* file_name,
                                     off_t position)
{
    const auto h = header_view(header);
    const unsigned id = rec::get(h, hd::stream_id);
    std::uint16_t stream_type = 0;
    if ((id & 0xF0) == stream_video) {
        stream_type = PS_STREAM_VIDEO;
    } else if ((id & 0xF0) == stream_audio) {
        stream_type = PS_STREAM_AUDIO;
    } else {
        debug_log_write("File(%s, pos=%lld) corrupted, Invalid data type=%x\n", shown(file_name),
                        static_cast<long long>(position), id & 0xF0);
        return 0;
    }

    auto f = view(*frame);
    rec::set(f, fr::channel, static_cast<std::uint8_t>(id & 0x0F));
    rec::set(f, fr::channel_high, 0);
    rec::set(f, fr::stream_type, stream_type);
    rec::set(f, fr::pts_value, stamp_value(rec::at(h, hd::pts)));
    rec::set(f, fr::dts_value, stamp_value(rec::at(h, hd::dts)));
    rec::set(f, fr::prev_size, size22(rec::at(h, hd::prev_size)));
    const std::uint32_t size = size22(rec::at(h, hd::cur_size));
    rec::set(f, fr::cur_size, size);

    // A size below the header's own would step a walk backwards, or onto the same header
    // for ever, and make the payload's length negative.
    if (size > PS_FRAME_SIZE_MAX || size < PS_FRAME_SIZE_MIN) {
        debug_log_write("File(%s, pos=%lld) corrupted, Invalid cur size=%lu\n", shown(file_name),
                        static_cast<long long>(position), static_cast<unsigned long>(size));
        return 0;
    }

    const unsigned picture = rec::get(h, hd::picture);
    const unsigned type = picture & 3;
    rec::set(f, fr::picture_type, static_cast<std::uint16_t>(type));
    if (type < 1 || type > 3) {
        debug_log_write("File(%s, pos=%lld) corrupted, Invalid PIC type=%d\n", shown(file_name),
                        static_cast<long long>(position), static_cast<int>(type));
        return 0;
    }

    rec::set(f, fr::pal, static_cast<std::uint8_t>((picture >> 2) & 1));
    rec::set(f, fr::resolution, static_cast<std::uint8_t>(picture >> 3));
    rec::set(f, fr::time, stream_type == PS_STREAM_VIDEO ? rec::get(h, hd::video_time)
                                                         : be32(rec::at(h, hd::pts).data()));
    return 1;
}

extern "C" void ps_frame_set_prev_size(unsigned char* header, uint32_t* size)
{
    auto h = rec::view_at<pshead::record>(header);
    put_size22(rec::at(h, pshead::prev_size), *size);
    *size = size22(rec::at(rec::ConstView<pshead::record>(h), pshead::cur_size));
}

extern "C" void ps_frame_set_flags_time(unsigned char* header, int bit, int pair)
{
    auto h = rec::view_at<pshead::record>(header);
    const unsigned kept = rec::get(h, pshead::picture) & 0x03;
    rec::set(h, pshead::picture,
             static_cast<std::uint8_t>(kept | (static_cast<unsigned>(pair) & 3) << 2 | (static_cast<unsigned>(bit) & 1) << 4));
    // The field holds 32 bits of the time.
    rec::set(h, pshead::video_time, static_cast<std::uint32_t>(platform::current_time().tv_sec));
}

extern "C" int ps_frame_check_payload(const unsigned char* frame, int length)
{
    if (length < PS_FRAME_HEADER_SIZE)
        return 1;
    const std::uint32_t stamp = stamp_value(rec::at(header_view(frame), pshead::pts));
    return ps_header_checksum(frame + PS_FRAME_HEADER_SIZE, length - PS_FRAME_HEADER_SIZE) != stamp ? 1 : 0;
}
