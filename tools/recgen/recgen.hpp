// Recordings for tests and benchmarks: .ps files made with the library's own info-block
// builders and frame-header writers, their .idx files, and the names and directories of a
// recording disk; each file with a manifest of what it holds, the oracle of the tests that
// read it (tools/README.md, "recgen").
#pragma once

#include "storage/recording/frame_reader.hpp"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace dvr::recgen {

enum class Layout {
    dated,   // <disk>/YYYYMMDD/YYYYMMDD_hhmmss_XYZ.ps
    flat,    // <disk>/YYYYMMDD_hhmmss_XYZ.ps
};

// One fault per file, at its frame `fault_frame` (counted from 0 in the file).
enum class Fault {
    none,
    size_below_minimum,   // the frame's size field reads 16: below its own header
    size_above_limit,     // its size field reads 0x17FC01, one past the parser's limit
    bad_stream_id,        // a frame start whose stream id is 0xD0 + channel
    video_picture_type_0, // the first video frame from there on has picture type 0
    audio_picture_type_0, // the first audio frame from there on has picture type 0
    garbage,              // `garbage_bytes` bytes that hold no frame start, in front of the frame
    cut_frame,            // the file ends in the middle of its last frame's payload
    cut_header,           // the file ends 20 bytes into its last frame's header
    bad_version,          // the info block's version byte is 0xE6
    short_file,           // the file ends at 386 bytes, inside the info block
};

const char* fault_name(Fault fault);
// The fault named as fault_name names it ("garbage", "cut-frame" ...); false when none is.
bool fault_from_name(const std::string& name, Fault& fault);

// Video frames whose time lies in [from, to) carry `marks` in header byte 19 (the event
// marks 0x10 and 0x20).
struct EventWindow {
    time_t from;
    time_t to;
    std::uint8_t marks;
};

struct Plan {
    // Where and under which names.
    std::string disk = "/hdda";
    Layout layout = Layout::dated;
    std::string flags = "nDn";   // the three letters before ".ps" (p / F, H / w flags)
    std::string prefix;          // six characters in front make the 28-character form
    bool write_idx = true;

    // When: files of `file_seconds` each (or of about `file_bytes`, when not 0), one after
    // another from `start` (UTC). Names are local time in `zone` (a tz database name). A
    // file that would run past local midnight ends there and the next begins the new day,
    // as the recorder cuts them, unless `cross_midnight`.
    time_t start = 1500000000;
    std::string zone = "UTC";
    int file_seconds = 60;
    std::uint64_t file_bytes = 0;
    int file_count = 1;
    bool cross_midnight = false;

    // What: cameras (bit n = camera n, 0..15), frames per second and the I-frame interval
    // per camera, audio frames per second per audio camera, frame sizes with their header.
    std::uint32_t video_mask = 0x1;
    std::uint32_t audio_mask = 0x0;
    int frame_rate = 25;
    int i_interval = 25;
    int audio_rate = 8;
    std::uint32_t i_size = 20000;
    std::uint32_t p_size = 4000;
    std::uint32_t audio_size = 544;
    std::uint8_t audio_byte28 = 0x11;   // tells the audio codec to the v2/v3 frame scan
    std::vector<EventWindow> events;

    // The info block.
    int info_version = 5;
    std::uint8_t video_standard = PS_STANDARD_NTSC;
    std::uint8_t resolution = PS_RESOLUTION_D1;
    std::uint8_t video_codec = PS_CODEC_H264;
    std::uint8_t audio_codec = PS_CODEC_G723_ADPCM;
    std::uint8_t encoder = PS_ENCODER_SOLO6010;

    // Payloads are zeros, left as holes that take no room on the disk where they span whole
    // blocks (64 KiB or more): files past 4 GiB of large frames cost next to nothing.
    bool sparse = false;
    // Same seed, same bytes.
    std::uint64_t seed = 1;

    // Extra .idx contents: an entry of this kind behind every kind-2 entry (0: none), and
    // this many bytes (1..27) of one more entry at the end (0: none).
    std::uint8_t idx_extra_kind = 0;
    int idx_partial_bytes = 0;

    Fault fault = Fault::none;
    int fault_file = 0;
    std::size_t fault_frame = 5;
    std::size_t garbage_bytes = 1000;
};

// A frame as a walk over the file meets it.
struct FrameEntry {
    off_t offset;
    std::uint32_t size;        // with the header
    std::uint8_t channel;
    bool video;
    std::uint8_t picture_type;
    std::uint32_t time;        // video: bytes 28..31; audio: bytes 9..12
    std::uint8_t marks;        // byte 19
};

struct Tally {
    std::uint32_t frames = 0;
    std::uint64_t bytes = 0;   // their sizes, headers included
};

struct CameraTally {
    Tally i_frames;            // video, picture type 1
    Tally other_video;         // video, picture types 2 and 3
    Tally audio;
};

struct Manifest {
    std::string path;          // of the .ps
    std::string idx_path;      // empty without one
    std::string local_name;    // as a local index names it: "YYYYMMDD/NAME.ps" or "NAME.ps"
    time_t start = 0;          // of the name
    time_t next_start = 0;     // where the file's last second ends: the next file's start
    std::uint64_t size = 0;    // bytes of the file
    int info_version = 0;

    // What a frame walk from offset 387 meets: every frame up to where it stops, and why it
    // stops; a walk that goes on after a bad header (32 bytes on, then searching) meets
    // `frames_after_bad_header` more.
    std::vector<FrameEntry> frames;
    recording::Stop stop = recording::Stop::end_of_data;
    off_t fault_offset = -1;   // the bad header, the garbage or the cut; -1 without a fault
    std::vector<FrameEntry> frames_after_bad_header;
    unsigned resynchronisations = 0;

    // Tallies of `frames`.
    std::array<CameraTally, 16> cameras {};
    std::uint32_t frame_count = 0;
    std::uint64_t bytes = 0;   // sizes of all frames, headers included
    std::uint64_t data_end = 0;   // 387 + bytes
    std::uint32_t video_mask = 0;
    std::uint32_t audio_mask = 0;
    std::uint32_t first_video_time = 0;
    std::uint32_t last_video_time = 0;
    std::uint32_t marked_0x10 = 0;   // video frames whose byte 19 has 0x10
    std::uint32_t marked_0x20 = 0;
    std::uint32_t idx_entries = 0;   // whole entries in the .idx
};

// Makes the plan's files (their directories too) and returns their manifests in time order.
// Throws std::system_error naming the call and the path when a write fails, and
// std::invalid_argument for a plan that cannot be made (an unknown zone, no camera, sizes
// outside what a frame may be).
std::vector<Manifest> generate(const Plan& plan);

// One recording at `path`, starting at `start` (UTC), as file `index` of a plan would be;
// its .idx beside it when the plan writes them.
Manifest generate_file(const Plan& plan, const std::string& path, time_t start, int index = 0);

// The recording name of a start time: "YYYYMMDD_hhmmss_XYZ.ps" in the plan's zone, with
// the plan's prefix in front.
std::string recording_name(const Plan& plan, time_t start);

// "key = value" lines of a manifest, for the command line.
std::string to_text(const Manifest& manifest);

}  // namespace dvr::recgen
