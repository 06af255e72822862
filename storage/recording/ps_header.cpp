// The info block: its checksum and the builders of each version from ps_file_info.
#include "storage/recording/ps_file.h"
#include "storage/recording/ps_layout.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace dvr::recording {
namespace {

constexpr int cameras = 16;

// A title of the decoded record as the builders copy it: at most `limit` characters, however
// the caller filled its 16 bytes.
std::string_view title_of(const ps_file_info& in, int camera, std::size_t limit)
{
    return rec::get(view(in), psinfo::title[camera]).substr(0, limit);
}

// Bytes 0..25, the same in every version; the checksum's place holds 44 00 04 00.
void put_head(rec::View<psblock::head::record> h, int version)
{
    namespace hd = psblock::head;
    static constexpr unsigned char pack_rest[8] = {0x04, 0x01, 0x01, 0x86, 0xA3, 0xFA, 0xFF, 0xFF};
    rec::set(h, hd::start_code, block_start_code);
    rec::set(h, hd::checksum, block_no_checksum);
    std::memcpy(rec::at(h, hd::pack_rest).data(), pack_rest, sizeof pack_rest);
    rec::set(h, hd::map_start_code, 0x000001BC);
    rec::set(h, hd::map_length, 270);
    rec::set(h, hd::version_byte, static_cast<std::uint8_t>(0xE0 + version));
    rec::set(h, hd::map_flags, 0xFF);
    rec::set(h, hd::info_length, 8);
}

// A view of the first bytes of the caller's block, cleared, with its head written.
template <class Record>
rec::View<Record> start_block(unsigned char* block, int version)
{
    std::memset(block, 0, Record::size);
    auto b = rec::view_at<Record>(block);
    put_head(rec::view_at<psblock::head::record>(block), version);
    return b;
}

// The picture sizes of versions 2 and 3: a camera whose resolution has no size keeps the
// pair of the camera before it.
struct SizePairs {
    std::array<unsigned char, cameras> width {};
    std::array<unsigned char, cameras> height {};
};
SizePairs picture_sizes(const ps_file_info& in)
{
    SizePairs sizes;
    unsigned char w = 0;
    unsigned char h = 0;
    const int standard = rec::get(view(in), psinfo::video_standard);
    for (int i = 0; i < cameras; ++i) {
        ps_picture_size_mb(standard, rec::get(view(in), psinfo::resolution[i]), &w, &h);
        sizes.width[i] = w;
        sizes.height[i] = h;
    }
    return sizes;
}

}  // namespace
}  // namespace dvr::recording

using namespace dvr;
using namespace dvr::recording;

extern "C" uint32_t ps_header_checksum(const void* data, int length)
{
    if (length <= 0)
        return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    const int whole = length / 4 * 4;
    std::uint32_t sum = 0;
    for (int i = 0; i < whole; i += 4)
        sum ^= be32(p + i);
    std::uint32_t rest = 0;
    for (int i = whole; i < length; ++i)
        rest = rest << 8 | p[i];
    return sum ^ rest;
}

extern "C" int ps_picture_size_mb(int video_standard, int resolution, unsigned char* width,
                                  unsigned char* height)
{
    // Width and height in 16-pixel units: NTSC, then PAL.
    static constexpr unsigned char sizes[3][2][2] = {
        {{45, 30}, {45, 36}},
        {{45, 15}, {45, 18}},
        {{22, 15}, {22, 18}},
    };
    if (resolution < 0 || resolution > 2)
        return 0;
    const int pal = video_standard == PS_STANDARD_PAL ? 1 : 0;
    *width = sizes[resolution][pal][0];
    *height = sizes[resolution][pal][1];
    return 1;
}

extern "C" int ps_header_build_v5(unsigned char* block, const ps_file_info* info)
{
    namespace b5 = psblock::v5;
    auto b = start_block<b5::record>(block, 5);
    const auto in = view(*info);
    rec::set(b, b5::video_codec, rec::get(in, psinfo::video_codec));
    rec::set(b, b5::audio_codec, rec::get(in, psinfo::audio_codec));
    rec::set(b, b5::encoder, rec::get(in, psinfo::encoder));
    rec::set(b, b5::video_standard, rec::get(in, psinfo::video_standard));
    for (int i = 0; i < cameras; ++i) {
        rec::set(b, b5::resolution[i], rec::get(in, psinfo::resolution[i]));
        rec::set(b, b5::title[i], title_of(*info, i, 15));
        rec::set(b, b5::frame_rate[i], rec::get(in, psinfo::frame_rate[i]));
    }
    rec::set(b, b5::entries_mark, 0x1000);
    rec::set(b, b5::ext_word, rec::get(in, psinfo::ext_word));
    rec::set(b, b5::ext_flag, rec::get(in, psinfo::ext_flag));
    rec::set(b, b5::zone_offset, rec::get(in, psinfo::zone_offset));
    rec::set(b, b5::ext_byte1, rec::get(in, psinfo::ext_byte1));
    rec::set(b, b5::ext_byte2, rec::get(in, psinfo::ext_byte2));
    const auto text = rec::at(in, psinfo::ext_text);
    std::memcpy(rec::at(b, b5::ext_text).data(), text.data(), text.size());
    rec::set(b, b5::ext_byte3, rec::get(in, psinfo::ext_byte3));
    rec::set(b, b5::ext_byte4, rec::get(in, psinfo::ext_byte4));
    return static_cast<int>(b5::record::size);
}

extern "C" int ps_header_build_v4(unsigned char* block, const ps_file_info* info)
{
    namespace b4 = psblock::v4;
    auto b = start_block<b4::record>(block, 4);
    const auto in = view(*info);
    rec::set(b, b4::video_codec, rec::get(in, psinfo::video_codec));
    rec::set(b, b4::audio_codec, rec::get(in, psinfo::audio_codec));
    rec::set(b, b4::encoder, rec::get(in, psinfo::encoder));
    rec::set(b, b4::video_standard, rec::get(in, psinfo::video_standard));
    for (int i = 0; i < cameras; ++i) {
        const auto packed = b4::packed_resolution[i / 4];
        const int shift = 2 * (i % 4);
        const int code = rec::get(in, psinfo::resolution[i]) & 3;
        rec::set(b, packed, static_cast<std::uint8_t>(rec::get(b, packed) | code << shift));
        rec::set(b, b4::title[i], title_of(*info, i, 15));
    }
    rec::set(b, b4::entries_mark, 0x1000);
    return static_cast<int>(b4::record::size);
}

extern "C" int ps_header_build_v3(unsigned char* block, const ps_file_info* info)
{
    namespace b3 = psblock::v3;
    namespace cam = psblock::v3_camera;
    auto b = start_block<b3::record>(block, 3);
    const auto in = view(*info);
    rec::fill(b, b3::unused, 0xFF);
    rec::set(b, b3::entries_mark, 0x1000);
    const SizePairs sizes = picture_sizes(*info);
    for (int i = 0; i < cameras; ++i) {
        auto c = rec::at(b, b3::camera[i]);
        rec::set(c, cam::video_codec, rec::get(in, psinfo::video_codec));
        rec::set(c, cam::width, sizes.width[i]);
        rec::set(c, cam::height, sizes.height[i]);
        rec::set(c, cam::audio_codec, rec::get(in, psinfo::audio_codec));
        rec::set(c, cam::title, title_of(*info, i, 12));
    }
    return static_cast<int>(b3::record::size);
}

extern "C" int ps_header_build_v2(unsigned char* block, const ps_file_info* info)
{
    namespace b2 = psblock::v2;
    namespace vid = psblock::v2_video;
    namespace aud = psblock::v2_audio;
    auto b = start_block<b2::record>(block, 2);
    const auto in = view(*info);
    rec::fill(b, b2::unused, 0xFF);
    rec::set(b, b2::entries_mark, 0x1000);
    const SizePairs sizes = picture_sizes(*info);
    for (int i = 0; i < cameras; ++i) {
        auto v = rec::at(b, b2::video[i]);
        rec::set(v, vid::codec, rec::get(in, psinfo::video_codec));
        rec::set(v, vid::stream_id, static_cast<std::uint8_t>(stream_video + i));
        rec::set(v, vid::info_length, 4);
        rec::set(v, vid::width, sizes.width[i]);
        rec::set(v, vid::height, sizes.height[i]);
        rec::fill(v, vid::filler, 0xFF);
        auto a = rec::at(b, b2::audio[i]);
        rec::set(a, aud::codec, rec::get(in, psinfo::audio_codec));
        rec::set(a, aud::stream_id, static_cast<std::uint8_t>(stream_audio + i));
        rec::set(a, aud::info_length, 4);
        rec::fill(a, aud::filler, 0xFF);
    }
    return static_cast<int>(b2::record::size);
}

extern "C" int ps_header_build(unsigned char* block, const ps_file_info* info)
{
    switch (rec::get(view(*info), psinfo::version)) {
    case 5:
        return ps_header_build_v5(block, info);
    case 4:
        return ps_header_build_v4(block, info);
    case 3:
        return ps_header_build_v3(block, info);
    default:
        return ps_header_build_v2(block, info);
    }
}

extern "C" int ps_header_write(FILE* stream, const ps_file_info* info)
{
    std::array<unsigned char, 512> block {};
    const int length = ps_header_build(block.data(), info);
    auto head = rec::view_at<psblock::head::record>(block.data());
    rec::set(head, psblock::head::checksum, 0);
    rec::set(head, psblock::head::checksum, ps_header_checksum(block.data(), length));
    if (stream == nullptr)
        return length;
    if (std::fwrite(block.data(), 1, static_cast<std::size_t>(length), stream) != static_cast<std::size_t>(length) ||
        std::fflush(stream) != 0)
        return -1;
    return length;
}
