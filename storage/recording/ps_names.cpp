// The names of the codes of info blocks and frame headers, for the recorder's screens and
// logs.
#include "storage/recording/ps_file.h"

#include <array>

namespace {

constexpr const char* unknown = "UNKNOWN";

// The name of `code` in a table that starts at `first`.
template <std::size_t N>
const char* name_in(const std::array<const char*, N>& names, int first, int code)
{
    const int i = code - first;
    return i >= 0 && i < static_cast<int>(N) ? names[static_cast<std::size_t>(i)] : nullptr;
}

}  // namespace

extern "C" const char* ps_name_of_standard(int code)
{
    static constexpr std::array<const char*, 2> names = {"NTSC", "PAL"};
    const char* name = name_in(names, PS_STANDARD_NTSC, code);
    return name != nullptr ? name : unknown;
}

extern "C" const char* ps_name_of_resolution(int code)
{
    static constexpr std::array<const char*, 3> names = {"D1", "HALF", "CIF"};
    const char* name = name_in(names, PS_RESOLUTION_D1, code);
    return name != nullptr ? name : unknown;
}

extern "C" const char* ps_name_of_codec(int code)
{
    static constexpr std::array<const char*, 6> video = {"MJPEG", "MPEG1", "MPEG2", "H263", "MPEG4", "H264"};
    static constexpr std::array<const char*, 5> audio = {"ULAW_PCML", "IMA_ADPCM", "MP2", "MP3", "G723_ADPCM"};
    if (const char* name = name_in(video, PS_CODEC_MJPEG, code))
        return name;
    if (const char* name = name_in(audio, PS_CODEC_ULAW_PCML, code))
        return name;
    return unknown;
}

extern "C" const char* ps_name_of_encoder(int code)
{
    static constexpr std::array<const char*, 2> names = {"QV7358", "SOLO6010"};
    const char* name = name_in(names, PS_ENCODER_QV7358, code);
    return name != nullptr ? name : unknown;
}
