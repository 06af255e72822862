// Reading an info block into ps_file_info. The two oldest versions say little about the
// cameras, so their codecs, standard and picture sizes are settled from the first frames.
#include "storage/recording/ps_file.h"
#include "storage/recording/frame_reader.hpp"
#include "storage/recording/ps_layout.hpp"
#include "storage/recording/ps_operations.hpp"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace dvr::recording {
namespace {

constexpr int cameras = 16;
// The scan ends after this many I-frames.
constexpr int scanned_i_frames = 99;

// The frame scan of versions 2 and 3 from where the walk stands. It ends where every walk
// ends (a cut or unparsable header, the end of the file); a stretch that is no frame start
// is searched past. The parser's messages name no file and no position.
int fix_codecs(FrameReader& walk, ps_file_info& out)
{
    auto info = view(out);
    std::array<bool, cameras> seen {};
    bool audio_settled = false;
    int i_frames = 0;
    int result = -2;
    while (const Frame* f = walk.next()) {
        if (f->audio() && !audio_settled) {
            audio_settled = true;
            switch (f->header[28]) {
            case 0x11:
                rec::set(info, psinfo::audio_codec, PS_CODEC_IMA_ADPCM);
                rec::set(info, psinfo::encoder, PS_ENCODER_QV7358);
                break;
            case 0x12:
                rec::set(info, psinfo::audio_codec, PS_CODEC_G723_ADPCM);
                rec::set(info, psinfo::encoder, PS_ENCODER_SOLO6010);
                break;
            default:
                break;
            }
        } else if (f->video() && f->picture_type() == 1) {
            ++i_frames;
            const unsigned channel = f->channel();
            if (audio_settled && seen[channel])
                result = 0;
            seen[channel] = true;
            rec::set(info, psinfo::resolution[channel], rec::get(view(f->info), psframe::resolution));
            rec::set(info, psinfo::video_standard, rec::get(view(f->info), psframe::pal));
        }
        walk.skip();
        if (i_frames > scanned_i_frames)
            break;
    }
    return result;
}

// A title copied byte for byte, its last byte made the terminator.
void copy_title(rec::View<psinfo::record> info, int camera, std::span<const unsigned char> from)
{
    auto to = rec::at(info, psinfo::title[camera]);
    std::memcpy(to.data(), from.data(), from.size());
    to[from.size() < to.size() ? from.size() : to.size() - 1] = 0;
}

FrameReader::Options scan_options()
{
    return {.name = nullptr, .resynchronise = true, .parser_positions = false};
}

// The encoder the two oldest versions imply: the first generation's chip recorded IMA ADPCM.
std::uint8_t encoder_of(std::uint8_t audio_codec)
{
    return audio_codec == PS_CODEC_IMA_ADPCM ? PS_ENCODER_QV7358 : PS_ENCODER_SOLO6010;
}

void decode_v5(const unsigned char* block, ps_file_info& out)
{
    namespace b5 = psblock::v5;
    const auto b = rec::ConstView<b5::record>(std::span<const unsigned char, b5::record::size>(block, b5::record::size));
    auto info = view(out);
    rec::set(info, psinfo::video_codec, rec::get(b, b5::video_codec));
    rec::set(info, psinfo::audio_codec, rec::get(b, b5::audio_codec));
    rec::set(info, psinfo::encoder, rec::get(b, b5::encoder));
    rec::set(info, psinfo::video_standard, rec::get(b, b5::video_standard));
    for (int i = 0; i < cameras; ++i) {
        rec::set(info, psinfo::resolution[i], rec::get(b, b5::resolution[i]));
        copy_title(info, i, rec::at(b, b5::title[i]));
        rec::set(info, psinfo::frame_rate[i], rec::get(b, b5::frame_rate[i]));
    }
    rec::set(info, psinfo::ext_word, rec::get(b, b5::ext_word));
    rec::set(info, psinfo::ext_flag, rec::get(b, b5::ext_flag));
    rec::set(info, psinfo::zone_offset, rec::get(b, b5::zone_offset));
    rec::set(info, psinfo::ext_byte1, rec::get(b, b5::ext_byte1));
    rec::set(info, psinfo::ext_byte2, rec::get(b, b5::ext_byte2));
    const auto text = rec::at(b, b5::ext_text);
    std::memcpy(rec::at(info, psinfo::ext_text).data(), text.data(), text.size());
    rec::set(info, psinfo::ext_byte3, rec::get(b, b5::ext_byte3));
    rec::set(info, psinfo::ext_byte4, rec::get(b, b5::ext_byte4));
}

void decode_v4(const unsigned char* block, ps_file_info& out)
{
    namespace b4 = psblock::v4;
    const auto b = rec::ConstView<b4::record>(std::span<const unsigned char, b4::record::size>(block, b4::record::size));
    auto info = view(out);
    rec::set(info, psinfo::video_codec, rec::get(b, b4::video_codec));
    rec::set(info, psinfo::audio_codec, rec::get(b, b4::audio_codec));
    rec::set(info, psinfo::encoder, rec::get(b, b4::encoder));
    rec::set(info, psinfo::video_standard, rec::get(b, b4::video_standard));
    for (int i = 0; i < cameras; ++i) {
        const unsigned packed = rec::get(b, b4::packed_resolution[i / 4]);
        rec::set(info, psinfo::resolution[i], static_cast<std::uint8_t>(packed >> (2 * (i % 4)) & 3));
        copy_title(info, i, rec::at(b, b4::title[i]));
    }
}

// Version 3 names the first camera's audio codec and height; the video codec is taken as
// MPEG4 whatever the block says, and the resolutions are left to the scan.
void decode_v3(const unsigned char* block, ps_file_info& out)
{
    namespace b3 = psblock::v3;
    namespace cam = psblock::v3_camera;
    const auto b = rec::ConstView<b3::record>(std::span<const unsigned char, b3::record::size>(block, b3::record::size));
    auto info = view(out);
    const auto first = rec::at(b, b3::camera[0]);
    const std::uint8_t audio = rec::get(first, cam::audio_codec);
    rec::set(info, psinfo::audio_codec, audio);
    rec::set(info, psinfo::video_codec, PS_CODEC_MPEG4);
    rec::set(info, psinfo::video_standard, rec::get(first, cam::height) % 18 == 0 ? PS_STANDARD_PAL : PS_STANDARD_NTSC);
    rec::set(info, psinfo::encoder, encoder_of(audio));
    for (int i = 0; i < cameras; ++i) {
        rec::set(info, psinfo::resolution[i], PS_RESOLUTION_UNKNOWN);
        copy_title(info, i, rec::at(rec::at(b, b3::camera[i]), cam::title));
    }
}

// Version 2 has no titles; its audio codec is the type of the second audio entry.
void decode_v2(const unsigned char* block, ps_file_info& out)
{
    namespace b2 = psblock::v2;
    const auto b = rec::ConstView<b2::record>(std::span<const unsigned char, b2::record::size>(block, b2::record::size));
    auto info = view(out);
    const std::uint8_t audio = rec::get(rec::at(b, b2::audio[1]), psblock::v2_audio::codec);
    rec::set(info, psinfo::audio_codec, audio);
    rec::set(info, psinfo::video_codec, PS_CODEC_MPEG4);
    const std::uint8_t height = rec::get(rec::at(b, b2::video[0]), psblock::v2_video::height);
    rec::set(info, psinfo::video_standard, height % 18 == 0 ? PS_STANDARD_PAL : PS_STANDARD_NTSC);
    rec::set(info, psinfo::encoder, encoder_of(audio));
    for (int i = 0; i < cameras; ++i) {
        rec::set(info, psinfo::resolution[i], PS_RESOLUTION_UNKNOWN);
        char title[16];
        std::snprintf(title, sizeof title, "CAM%02d", i + 1);
        rec::set(info, psinfo::title[i], title);
    }
}

}  // namespace
}  // namespace dvr::recording

using namespace dvr;
using namespace dvr::recording;

namespace dvr::recording {

int read_info(ps_file_info& info, const char* path, int& error)
{
    error = 0;
    std::memset(info.bytes, 0, sizeof info.bytes);
    if (path == nullptr)
        return -1;
    UniqueFd fd = platform::open_regular_at(AT_FDCWD, path, O_RDONLY);
    if (!fd) {
        error = errno;
        return -1;
    }
    std::array<unsigned char, PS_FRAME_DATA_START> block {};
    const platform::Transfer t = platform::read_all(fd.get(), block.data(), block.size());
    if (!t.whole) {
        error = t.error;
        return -1;
    }

    const int version = rec::get(rec::view_at<psblock::head::record>(block.data()), psblock::head::version_byte) & 31;
    if (version < 2 || version > 5)
        return -2;
    rec::set(view(info), psinfo::version, static_cast<std::uint8_t>(version));
    switch (version) {
    case 5:
        decode_v5(block.data(), info);
        return 0;
    case 4:
        decode_v4(block.data(), info);
        return 0;
    case 3:
        decode_v3(block.data(), info);
        break;
    default:
        decode_v2(block.data(), info);
        break;
    }
    FrameReader walk(fd.get(), scan_options(), PS_FRAME_DATA_START);
    return fix_codecs(walk, info);
}

}  // namespace dvr::recording

extern "C" int ps_file_read_info(ps_file_info* info, const char* path)
{
    int error = 0;
    return dvr::recording::read_info(*info, path, error);
}

extern "C" int ps_file_fix_codecs(FILE* stream, ps_file_info* info)
{
    // The walk reads the descriptor directly; the stream's own buffer is given up first and
    // its position set behind the scan after.
    if (std::fflush(stream) != 0)
        return -2;
    const off_t start = ::ftello(stream);
    if (start < 0)
        return -2;
    FrameReader walk(::fileno(stream), scan_options(), start);
    const int result = fix_codecs(walk, *info);
    ::fseeko(stream, walk.offset(), SEEK_SET);
    return result;
}
