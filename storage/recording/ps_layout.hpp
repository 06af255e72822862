// The layouts inside a recording file, as the library reads and writes them: the info block
// of each version and the frame header, big-endian; and the decoded records of
// ps_file.h, little-endian. The frame header's sizes and time stamps are packed with
// marker bits and read through the helpers below.
#pragma once

#include "storage/recording/ps_file.h"
#include "system/record.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

DVR_RECORD(dvr::psinfo, record, PS_FILE_INFO_FIELDS, PS_FILE_INFO_SIZE)
DVR_RECORD(dvr::psframe, record, PS_FRAME_INFO_FIELDS, PS_FRAME_INFO_SIZE)

// Bytes 0..25, the same in every version: an MPEG-2 pack header with start code 0xB4 (the
// checksum where its clock reference would be) and the head of a stream map.
#define PS_BLOCK_HEAD_FIELDS(F, R)            \
    F(R, start_code, 0, 1, 4, u32be)          \
    F(R, checksum, 4, 1, 4, u32be)            \
    F(R, pack_rest, 8, 1, 8, bytes)           \
    F(R, map_start_code, 16, 1, 4, u32be)     \
    F(R, map_length, 20, 1, 2, u16be)         \
    F(R, version_byte, 22, 1, 1, u8)          \
    F(R, map_flags, 23, 1, 1, u8)             \
    F(R, info_length, 24, 1, 2, u16be)
DVR_RECORD(dvr::psblock::head, record, PS_BLOCK_HEAD_FIELDS, 26)
namespace dvr::psblock {
using head_entry = head::record;
}

#define PS_BLOCK_V5_FIELDS(F, R)              \
    F(R, head, 0, 1, 26, entry)               \
    F(R, video_codec, 26, 1, 1, u8)           \
    F(R, audio_codec, 27, 1, 1, u8)           \
    F(R, encoder, 28, 1, 1, u8)               \
    F(R, video_standard, 29, 1, 1, u8)        \
    F(R, resolution, 30, 16, 1, u8)           \
    F(R, entries_mark, 46, 1, 2, u16be)       \
    F(R, title, 48, 16, 16, text)             \
    F(R, ext_word, 304, 1, 2, u16be)          \
    F(R, ext_flag, 306, 1, 1, u8)             \
    F(R, frame_rate, 307, 16, 1, u8)          \
    F(R, zone_offset, 323, 1, 4, i32be)       \
    F(R, ext_byte1, 327, 1, 1, u8)            \
    F(R, ext_byte2, 328, 1, 1, u8)            \
    F(R, ext_text, 329, 1, 40, bytes)         \
    F(R, ext_byte3, 369, 1, 1, u8)            \
    F(R, ext_byte4, 370, 1, 1, u8)            \
    F(R, tail, 371, 1, 16, bytes)
DVR_RECORD(dvr::psblock::v5, record, PS_BLOCK_V5_FIELDS, 387)

// Sixteen resolution codes of two bits: camera 4k+j+1 in bits 2j, 2j+1 of packed_resolution[k].
#define PS_BLOCK_V4_FIELDS(F, R)              \
    F(R, head, 0, 1, 26, entry)               \
    F(R, video_codec, 26, 1, 1, u8)           \
    F(R, audio_codec, 27, 1, 1, u8)           \
    F(R, encoder, 28, 1, 1, u8)               \
    F(R, video_standard, 29, 1, 1, u8)        \
    F(R, packed_resolution, 30, 4, 1, u8)     \
    F(R, entries_mark, 34, 1, 2, u16be)       \
    F(R, title, 36, 16, 16, text)
DVR_RECORD(dvr::psblock::v4, record, PS_BLOCK_V4_FIELDS, 292)

// A camera of a version-3 block; its title holds 12 characters and no terminator.
#define PS_BLOCK_V3_CAMERA_FIELDS(F, R)       \
    F(R, video_codec, 0, 1, 1, u8)            \
    F(R, width, 1, 1, 1, u8)                  \
    F(R, height, 2, 1, 1, u8)                 \
    F(R, audio_codec, 3, 1, 1, u8)            \
    F(R, title, 4, 1, 12, text)
DVR_RECORD(dvr::psblock::v3_camera, record, PS_BLOCK_V3_CAMERA_FIELDS, 16)
namespace dvr::psblock::v3 {
using camera_entry = v3_camera::record;
}

#define PS_BLOCK_V3_FIELDS(F, R)              \
    F(R, head, 0, 1, 26, entry)               \
    F(R, unused, 26, 1, 8, bytes)             \
    F(R, entries_mark, 34, 1, 2, u16be)       \
    F(R, camera, 36, 16, 16, entry)
DVR_RECORD(dvr::psblock::v3, record, PS_BLOCK_V3_FIELDS, 292)

// A version-2 block has a stream-map entry per camera's video and audio stream.
#define PS_BLOCK_V2_VIDEO_FIELDS(F, R)        \
    F(R, codec, 0, 1, 1, u8)                  \
    F(R, stream_id, 1, 1, 1, u8)              \
    F(R, info_length, 2, 1, 2, u16be)         \
    F(R, width, 4, 1, 1, u8)                  \
    F(R, height, 5, 1, 1, u8)                 \
    F(R, filler, 6, 1, 2, bytes)
DVR_RECORD(dvr::psblock::v2_video, record, PS_BLOCK_V2_VIDEO_FIELDS, 8)
#define PS_BLOCK_V2_AUDIO_FIELDS(F, R)        \
    F(R, codec, 0, 1, 1, u8)                  \
    F(R, stream_id, 1, 1, 1, u8)              \
    F(R, info_length, 2, 1, 2, u16be)         \
    F(R, filler, 4, 1, 4, bytes)
DVR_RECORD(dvr::psblock::v2_audio, record, PS_BLOCK_V2_AUDIO_FIELDS, 8)
namespace dvr::psblock::v2 {
using video_entry = v2_video::record;
using audio_entry = v2_audio::record;
}

#define PS_BLOCK_V2_FIELDS(F, R)              \
    F(R, head, 0, 1, 26, entry)               \
    F(R, codecs, 26, 1, 4, bytes)             \
    F(R, unused, 30, 1, 4, bytes)             \
    F(R, entries_mark, 34, 1, 2, u16be)       \
    F(R, video, 36, 16, 8, entry)             \
    F(R, audio, 164, 16, 8, entry)
DVR_RECORD(dvr::psblock::v2, record, PS_BLOCK_V2_FIELDS, 292)

// The frame header. Bytes 9..13 and 14..18 are 5-byte MPEG time stamps; an audio frame's
// bytes 9..12 are also its time (a plain u32) and its byte 28 tells the audio codec.
#define PS_FRAME_HEADER_FIELDS(F, R)          \
    F(R, start_code, 0, 1, 3, bytes)          \
    F(R, stream_id, 3, 1, 1, u8)              \
    F(R, packet_rest, 4, 1, 5, bytes)         \
    F(R, pts, 9, 1, 5, bytes)                 \
    F(R, dts, 14, 1, 5, bytes)                \
    F(R, event_marks, 19, 1, 1, u8)           \
    F(R, byte20, 20, 1, 1, u8)                \
    F(R, prev_size, 21, 1, 3, bytes)          \
    F(R, cur_size, 24, 1, 3, bytes)           \
    F(R, picture, 27, 1, 1, u8)               \
    F(R, video_time, 28, 1, 4, u32be)
DVR_RECORD(dvr::pshead, record, PS_FRAME_HEADER_FIELDS, PS_FRAME_HEADER_SIZE)

namespace dvr::recording {

inline constexpr std::size_t block_v2_to_v4_size = 292;
inline constexpr std::size_t block_v5_size = 387;
inline constexpr std::uint32_t block_start_code = 0x000001B4;
inline constexpr std::uint32_t block_no_checksum = 0x44000400;

inline constexpr unsigned char stream_video = 0xE0;
inline constexpr unsigned char stream_audio = 0xC0;

// A frame starts with 00 00 01 and a stream id of 0xC0 or more.
inline bool is_frame_start(const unsigned char* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0xC0;
}

// A 22-bit size over three bytes a, b, c; bit 7 of a and bit 3 of b are markers.
inline std::uint32_t size22(std::span<const unsigned char> abc)
{
    return static_cast<std::uint32_t>(abc[0] & 0x7F) << 15 | static_cast<std::uint32_t>(abc[1] & 0xF0) << 7 |
           static_cast<std::uint32_t>(abc[1] & 0x07) << 8 | abc[2];
}
// The same written, markers set; bits above the 22 are dropped.
inline void put_size22(std::span<unsigned char> abc, std::uint32_t size)
{
    abc[0] = static_cast<unsigned char>(0x80 | ((size >> 15) & 0x7F));
    abc[1] = static_cast<unsigned char>(((size >> 11) & 0x0F) << 4 | 0x08 | ((size >> 8) & 0x07));
    abc[2] = static_cast<unsigned char>(size & 0xFF);
}

// A 5-byte time stamp's value kept in 32 bits (bit 32 of the 33 dropped).
inline std::uint32_t stamp_value(std::span<const unsigned char> p)
{
    return static_cast<std::uint32_t>(p[0] & 0x0E) << 29 | static_cast<std::uint32_t>(p[1]) << 22 |
           static_cast<std::uint32_t>(p[2] & 0xFE) << 14 | static_cast<std::uint32_t>(p[3]) << 7 | p[4] >> 1;
}

// Four bytes as a plain big-endian number.
inline std::uint32_t be32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline rec::View<psinfo::record> view(ps_file_info& info) { return rec::View<psinfo::record>(info.bytes); }
inline rec::ConstView<psinfo::record> view(const ps_file_info& info)
{
    return rec::ConstView<psinfo::record>(info.bytes);
}
inline rec::View<psframe::record> view(ps_frame_info& frame) { return rec::View<psframe::record>(frame.bytes); }
inline rec::ConstView<psframe::record> view(const ps_frame_info& frame)
{
    return rec::ConstView<psframe::record>(frame.bytes);
}

}  // namespace dvr::recording
