// The one walk over the frames of a recording file, for every operation that reads them:
// the info block's frame scan, the operations on recording files, the event export and the
// index rebuilds.
//
// A walk starts at an offset (the frame area at 387) and repeats: next() reads the 32 bytes
// there; a header that does not begin with a frame start (00 00 01 and a byte of 0xC0 or
// more) is searched past as s_skip_invalid_frame does, with its lines, from 4 bytes after
// where it began; the header is parsed with ps_frame_header_parse (the file's name and the
// header's offset in its messages). Then the caller skips the frame or reads its payload,
// and asks for the next. When next() gives nothing, stop() tells why:
//
//     FrameReader walk(path, {.name = path});
//     if (!walk) ... walk.error() is open's errno
//     while (const Frame* f = walk.next()) {
//         if (f->video()) ...
//         walk.skip();                    // or: auto payload = walk.read_payload();
//     }
//     switch (walk.stop()) { case Stop::end_of_data: ... }
//
// The file is read in large sequential reads into one buffer (2 MiB, more than the largest
// frame), so frames are handed out of memory and a walk over a file costs what reading it
// costs; a frame whose header lies past the buffer is reached by reading from there.
#pragma once

#include "platform/fd.hpp"
#include "storage/recording/ps_file.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dvr::recording {

inline constexpr off_t frame_area = PS_FRAME_DATA_START;
inline constexpr std::size_t header_size = PS_FRAME_HEADER_SIZE;

// Why a walk stopped.
enum class Stop {
    none,             // it has not
    end_of_data,      // the file ends where the next header would begin
    cut_header,       // 1 to 31 bytes where the next header would begin: a header cut off
    cut_frame,        // the file ends inside the frame before (its size runs past the end)
    no_frame_start,   // after a header that was not a frame start, no further start
    bad_header,       // a frame start whose header the parser refuses; skip_header() goes on
    read_error,       // a read failed: error() is its errno
};

// Its name in messages and tests: "end of data", "cut header" ...
const char* stop_name(Stop stop);

// One frame as the walk found it.
struct Frame {
    off_t offset = 0;                                  // of its header
    std::array<unsigned char, header_size> header {};  // as read
    ps_frame_info info {};                             // as the parser filled it

    std::uint32_t size() const;                        // with the header
    std::uint32_t payload_size() const { return size() - static_cast<std::uint32_t>(header_size); }
    bool video() const;
    bool audio() const;
    unsigned channel() const;                          // 0..15
    unsigned picture_type() const;                     // 1 I-frame, 2, 3
    std::uint32_t time() const;                        // video: bytes 28..31; audio: bytes 9..12
    unsigned event_marks() const { return header[19]; }
    off_t end() const { return offset + static_cast<off_t>(size()); }
};

class FrameReader {
public:
    struct Options {
        // The file's name in the messages; null prints "(null)".
        const char* name = nullptr;
        // A header that does not begin with a frame start is searched past (the walks of
        // the recording file operations); false hands it to the parser as it is (the walks
        // that do not look for the start code: the event export's).
        bool resynchronise = true;
        // The header's offset in the parser's messages; false gives 0 (the frame scan of the
        // info-block reader names no position).
        bool parser_positions = true;
        // Bytes read at a time; payloads larger than this still fit (the buffer grows).
        std::size_t buffer = 2 << 20;
    };

    // Walks the file at `path`, opened read-only as files on disks are opened (no link
    // followed, a regular file only, no wait on a fifo). Check with operator bool.
    FrameReader(const char* path, const Options& options, off_t start = frame_area);
    // Walks the open descriptor `fd` (not closed here) from `start`. Reads do not move the
    // descriptor's offset.
    FrameReader(int fd, const Options& options, off_t start = frame_area);

    FrameReader(FrameReader&&) = default;
    FrameReader& operator=(FrameReader&&) = default;

    // The file was opened; error() tells why not.
    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The next frame, or nullptr when the walk stops (stop() says why). The frame stays valid
    // until the next call that moves the walk; a frame neither skipped nor read is skipped.
    const Frame* next();

    // Past the current frame, its payload unread (a seek: nothing is read until next()).
    void skip();
    // The current frame's payload (size - 32 bytes), valid until the walk moves; shorter when
    // the file ends inside it (stop() is then cut_frame) or a read fails (read_error). Moves
    // past the frame.
    std::span<const unsigned char> read_payload();
    // After a bad header: goes on with the 32 bytes behind it.
    void skip_header();

    // From offset() on, finds the next frame start as s_skip_invalid_frame does, printing
    // its lines: true with offset() on it; false at the end of the file or on a read error
    // (stop() no_frame_start or read_error, offset() where the search ended).
    bool resynchronise();

    // Where the walk stands: the offset of the next header it reads (after next(), of the
    // current frame's header until the frame is skipped or read).
    off_t offset() const { return offset_; }
    // Starts again at `offset`, forgetting why the walk stopped.
    void seek(off_t offset);

    Stop stop() const { return stop_; }
    int error() const { return error_; }
    const Frame& frame() const { return frame_; }
    // Frame starts searched for so far.
    unsigned resynchronisations() const { return resyncs_; }

private:
    // Makes bytes [at, at + count) lie in the buffer as far as the file holds them: how many
    // do (less than count at the end of the file), or -1 on a read error.
    long long bring(off_t at, std::size_t count);
    const unsigned char* at(off_t offset) const { return buffer_.data() + (offset - buffer_start_); }
    bool fail(Stop stop, int error = 0);
    Stop end_reason();

    UniqueFd owned_;
    int fd_ = -1;
    Options options_;
    std::vector<unsigned char> buffer_;
    off_t buffer_start_ = 0;     // file offset of buffer_[0]
    std::size_t buffer_used_ = 0;
    off_t offset_ = 0;
    bool in_frame_ = false;      // next() handed out a frame that was not moved past yet
    bool skipped_ = false;       // offset_ is the end of a frame that was skipped
    Frame frame_;
    Stop stop_ = Stop::none;
    int error_ = 0;
    unsigned resyncs_ = 0;
};

}  // namespace dvr::recording
