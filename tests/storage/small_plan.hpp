// Recordings small enough for the storage tests: 3-second files of 6 video frames a second
// with an I-frame every 4, 3 audio frames a second, frames of a few hundred bytes.
#pragma once

#include "tools/recgen/recgen.hpp"

#include <ctime>
#include <string>

namespace dvr::test {

inline recgen::Plan small_plan(const std::string& disk, recgen::Layout layout, time_t start)
{
    recgen::Plan p;
    p.disk = disk;
    p.layout = layout;
    p.start = start;
    p.file_seconds = 3;
    p.frame_rate = 6;
    p.i_interval = 4;
    p.audio_rate = 3;
    p.i_size = 1500;
    p.p_size = 400;
    p.audio_size = 80;
    return p;
}

}  // namespace dvr::test
