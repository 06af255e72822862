// The operations on recording files against the generator's manifests: what each one counts,
// finds and writes is computed here from the manifest's frames by the rules of the operation,
// and the files they write are rebuilt here byte for byte from the source. Then the faults
// of the generator through every operation, the stop flag, progress, a full disk, a target
// that is the source, and a recording past 4 GiB.
#include "storage/recording/ps_operations.h"
#include "storage/recording/ps_operations.hpp"
#include "storage/recording/ps_file.h"

#include "storage/index/search_db_record.h"
#include "system/record.h"
#include "system/shared_segment.h"
#include "system/system_global.h"
#include "tests/storage/ps_bytes.hpp"
#include "tests/support/output.hpp"
#include "tests/system/time_world.hpp"
#include "tools/recgen/recgen.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace dvr {
namespace {

using recgen::FrameEntry;
using recgen::Manifest;
using recording::Stop;
using test::Bytes;

recgen::Plan small_plan()
{
    recgen::Plan p;
    p.disk = "/tmp/ops";
    p.start = 1700000000;
    p.file_seconds = 12;
    p.video_mask = 0x5;
    p.audio_mask = 0x5;
    p.frame_rate = 5;
    p.i_interval = 5;
    p.audio_rate = 2;
    p.i_size = 3000;
    p.p_size = 700;
    p.audio_size = 100;
    p.write_idx = false;
    p.fault_frame = 40;
    return p;
}

// The mkdir result is ignored, so an existing directory is fine. The default path is shared, so
// each call overwrites the source that the previous test generated.
Manifest make(const recgen::Plan& plan, const std::string& path = "/tmp/ops/src.ps")
{
    ::mkdir("/tmp/ops", 0755);
    return recgen::generate_file(plan, path, plan.start);
}

bool in(std::uint32_t mask, const FrameEntry& f)
{
    // The shift binds tighter than &, so this takes bit `channel` of the mask. For example, with
    // mask 0x5, channel 2 gives (5 >> 2) & 1 = 1 and channel 1 gives 0.
    return (mask >> f.channel & 1) != 0;
}

bool whole(const Manifest& m, const FrameEntry& f)
{
    // The offset is widened to 64 bits before the add, so a frame near the end of a file past 4
    // GiB cannot wrap around and look whole.
    return static_cast<std::uint64_t>(f.offset) + f.size <= m.size;
}

// The frames a cut takes, by its rules, and why it ends.
struct CutPlan {
    // The frames the cut writes, in file order.
    std::vector<FrameEntry> frames;
    std::vector<int> progress_after;   // indexes into frames after which progress is called
    // True when the byte budget, not the window or the end of the data, ended the walk.
    bool size_break = false;
};
// Walks the manifest in file order. Video is taken when its camera is in `video` and its time has
// reached `start`. Audio is taken only when its camera is in `audio` and some frame has already
// been taken. The walk ends at the first video frame past `end`, at the first frame cut short by
// the end of the file, or once the taken bytes reach the KiB budget.
CutPlan cut_plan(const Manifest& m, time_t start, time_t end, std::uint32_t video, std::uint32_t audio,
                 std::int64_t total_kib)
{
    CutPlan c;
    std::int64_t sum = 0, last = 0;
    bool video_copied = false;
    for (const FrameEntry& f : m.frames) {
        // Any video frame past the end stops the walk, including one from a camera outside the
        // mask, so the end is decided by time alone.
        if (f.video && f.time > end)
            break;
        // Audio cannot be the first frame taken, because video_copied is still false until a frame
        // has been taken. That first frame is therefore always video.
        const bool wanted = f.video ? in(video, f) && f.time >= start : in(audio, f) && video_copied;
        if (!wanted)
            continue;
        // A frame that runs past the end of the file ends the walk here, just as it ends the cut.
        if (!whole(m, f))
            break;
        c.frames.push_back(f);
        sum += f.size;
        // KiB are taken before the percentage, in integer steps. With total_kib 100, a sum of 6
        // KiB gives 6 > 0 + 4, which records a call and sets last to 6; the next call comes at 11
        // %. The total_kib > 0 guard keeps a zero budget from dividing by zero.
        if (total_kib > 0 && sum / 1024 * 100 / total_kib > last + 4) {
            last = sum / 1024 * 100 / total_kib;
            c.progress_after.push_back(static_cast<int>(c.frames.size()) - 1);
        }
        // This is checked after the frame is pushed, so the frame that reaches the budget is kept.
        // A budget of 0 is met by the very first frame (sum >= 0), so exactly one frame is taken.
        if (sum >= total_kib * 1024) {
            c.size_break = true;
            break;
        }
        video_copied = true;
    }
    return c;
}

// A target as a cut or copy must write it: `block`, then each frame's bytes from the source
// with its previous size set to the size of the frame written before it.
Bytes target_of(const Bytes& block, const Bytes& source, const std::vector<FrameEntry>& frames)
{
    Bytes out = block;
    std::uint32_t previous = 0;
    for (const FrameEntry& f : frames) {
        // The frame is copied whole from the source; only its previous-size field is rewritten
        // below.
        Bytes frame(source.begin() + f.offset, source.begin() + f.offset + f.size);
        // The header is built only so that set_size encodes `previous` at byte 21. Its three bytes
        // 21..23 are then copied over the same place in the frame.
        test::Header h(0, 0, 0);
        h.set_size(21, previous);
        std::copy(h.b.begin() + 21, h.b.begin() + 24, frame.begin() + 21);
        // The first frame written gets previous size 0, whatever it held in the source.
        previous = f.size;
        test::append(out, frame);
    }
    return out;
}

Bytes first_bytes(const Bytes& b, std::size_t n = PS_FRAME_DATA_START)
{
    // The length is clipped to the buffer, so a source shorter than the header yields all of its
    // bytes.
    return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

std::uint32_t field32(const unsigned char* record, int offset)
{
    // Reads the 32-bit field at a byte offset in the byte order that rec_get_u32 uses, which is
    // the same order the summaries and index records are written in.
    return rec_get_u32(record + offset);
}

// ---- progress, recorded ------------------------------------------------------------------

std::vector<std::string> calls;
// Each recorder appends one line to `calls`, so a test can compare the whole sequence of calls.
// Tests clear `calls` before each run.
void copy_progress(const char* source, int64_t total_kib)
{
    calls.push_back(std::string(source) + " " + std::to_string(total_kib));
}
void size_progress(int64_t file_kib, int64_t offset_kib)
{
    calls.push_back(std::to_string(file_kib) + " " + std::to_string(offset_kib));
}
void budget_progress(int64_t limit_kib)
{
    calls.push_back(std::to_string(limit_kib));
}
void info_progress(const char* path, int64_t size, int64_t offset)
{
    calls.push_back(std::string(path) + " " + std::to_string(size) + " " + std::to_string(offset));
}

// The result of one cut, the bytes of the file it left, and what it printed to stdout.
struct Cut {
    int result;
    Bytes target;
    std::string out;
};
// The target is removed first so that bytes left by an earlier run cannot be mistaken for this
// run's output.
Cut run_cut(const std::string& source, time_t start, time_t end, std::uint32_t video, std::uint32_t audio,
            std::int64_t total_kib, const int* stop = nullptr, mpeg4_copy_progress progress = nullptr)
{
    ::unlink("/tmp/ops/cut.ps");
    // Capture starts before the call, so the cut's first line is part of `out`.
    test::CaptureOutput output;
    const int result = mpeg4_file_cut(source.c_str(), "/tmp/ops/cut.ps", start, end, video, audio, total_kib, 0,
                                      stop, progress);
    return {result, test::file_bytes("/tmp/ops/cut.ps"), output.out()};
}

// ---- measures ------------------------------------------------------------------------------

TEST(RecordingOperations, PictureInfoIsTheManifestsSummary)
{
    // Each case pairs a generator setting with the size class and picture size the summary must
    // report.
    struct Case {
        const char* what;
        std::uint8_t standard, resolution;
        std::uint32_t video, audio;
        std::uint32_t size_class, width, height;
    } cases[] = {
        {"NTSC D1, two cameras with audio", PS_STANDARD_NTSC, PS_RESOLUTION_D1, 0x5, 0x5, 1, 720, 480},
        {"PAL half, video only", PS_STANDARD_PAL, PS_RESOLUTION_HALF, 0x8001, 0, 2, 720, 288},
        {"PAL CIF, one audio camera", PS_STANDARD_PAL, PS_RESOLUTION_CIF, 0x3, 0x2, 3, 360, 288},
        {"NTSC CIF", PS_STANDARD_NTSC, PS_RESOLUTION_CIF, 0x1, 0x1, 3, 360, 240},
    };
    // Each case regenerates src.ps, so the summary always reads the file just made.
    for (const Case& c : cases) {
        recgen::Plan plan = small_plan();
        plan.video_standard = c.standard;
        plan.resolution = c.resolution;
        plan.video_mask = c.video;
        plan.audio_mask = c.audio;
        const Manifest m = make(plan);
        mpeg4_file_summary s {};
        test::CaptureOutput output;
        // The function prints its first and last video times on one line.
        ASSERT_EQ(mpeg4_file_get_picture_info(m.path.c_str(), &s), 1) << c.what;
        EXPECT_EQ(output.out(), "start time " + std::to_string(m.first_video_time) + " end time " +
                                    std::to_string(m.last_video_time) + " \n")
            << c.what;
        // The summary layout checked here: byte 0 standard, byte 1 size class, then 32-bit fields
        // for width (2), height (6), first and last video time (10, 14), frame bytes (18), frame
        // count (22), video mask (26), audio mask (50), a 387 at 54, and data end (58). Bytes
        // 30..49 are zero.
        const unsigned char* b = s.bytes;
        EXPECT_EQ(b[0], c.standard) << c.what;
        EXPECT_EQ(b[1], c.size_class) << c.what;
        EXPECT_EQ(field32(b, 2), c.width) << c.what;
        EXPECT_EQ(field32(b, 6), c.height) << c.what;
        EXPECT_EQ(field32(b, 10), m.first_video_time) << c.what;
        EXPECT_EQ(field32(b, 14), m.last_video_time) << c.what;
        EXPECT_EQ(field32(b, 18), m.bytes) << c.what;
        EXPECT_EQ(field32(b, 22), m.frame_count) << c.what;
        // The case with mask 0x8001 shows that camera 15's bit survives next to camera 0's.
        EXPECT_EQ(field32(b, 26), c.video) << c.what;
        EXPECT_EQ(field32(b, 50), c.audio) << c.what;
        EXPECT_EQ(field32(b, 54), 387u) << c.what;
        EXPECT_EQ(field32(b, 58), m.data_end) << c.what;
        for (int k = 30; k < 50; ++k)
            EXPECT_EQ(b[k], 0) << c.what;
    }
    // Refused: no file, no buffer, fewer than 16 bytes.
    mpeg4_file_summary s {};
    // Refusals return 0: a missing file, a null summary buffer, and a file of 15 bytes, which is
    // one short of the minimum of 16.
    EXPECT_EQ(mpeg4_file_get_picture_info("/tmp/ops/none.ps", &s), 0);
    EXPECT_EQ(mpeg4_file_get_picture_info("/tmp/ops/src.ps", nullptr), 0);
    ASSERT_TRUE(test::write_bytes("/tmp/ops/tiny.ps", Bytes(15, 0)));
    EXPECT_EQ(mpeg4_file_get_picture_info("/tmp/ops/tiny.ps", &s), 0);
}

// The bytes of a window by the rules of mpeg4_file_get_info_from.
std::uint64_t window_bytes(const Manifest& m, int from, int length, std::uint32_t mask)
{
    // Frames count once the latest video time has reached first + from, and the walk stops once it
    // has passed first + length. Audio takes the position of the video frame before it. A value of
    // 0 in `first` means no video has been seen yet, which works because the generated times are
    // far from 0.
    std::int64_t first = 0, last = 0;
    std::uint64_t bytes = 0;
    for (const FrameEntry& f : m.frames) {
        if (f.video) {
            if (first == 0)
                first = last = f.time;
            else
                last = f.time;
        }
        // The break comes before the count, so the video frame that pushes `last` past the window
        // is not counted. With from 3 and length 4, video at first + 3 and first + 4 counts.
        if (length > 0 && last > first + length)
            break;
        // Frames ahead of any video are compared with first and last still 0, so they count when
        // `from` is 0 or negative. With from -5, every frame counts until length ends the walk.
        if (last >= first + from && in(mask, f))
            bytes += f.size;
    }
    return bytes;
}

TEST(RecordingOperations, InfoFromCountsTheWindowsFrames)
{
    // A PAL half-resolution file, so the fixed fields below have known values: class 2 and 720 by
    // 288.
    recgen::Plan plan = small_plan();
    plan.video_standard = PS_STANDARD_PAL;
    plan.resolution = PS_RESOLUTION_HALF;
    const Manifest m = make(plan);
    struct Case {
        int from, length;
        std::uint32_t mask;
    } cases[] = {{0, 0, 0xFFFF}, {0, 0, 0x1}, {3, 0, 0x4}, {3, 4, 0x5}, {0, 1, 0x1}, {11, 0, 0x5},
                 {20, 0, 0x5}, {-5, 2, 0x5}, {0, 0, 0}};
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.from) + "+" + std::to_string(c.length) + " mask " +
                                 std::to_string(c.mask);
        mpeg4_file_info info {};
        test::CaptureOutput output;
        // Every successful call prints the same single line, which is checked next.
        ASSERT_EQ(mpeg4_file_get_info_from(m.path.c_str(), c.from, c.length, c.mask, &info, nullptr), 1) << what;
        EXPECT_EQ(output.out(), "mpeg4_file_get_info_from:364\n") << what;
        EXPECT_EQ(info.bytes[0], PS_STANDARD_PAL) << what;
        EXPECT_EQ(info.bytes[1], 2) << what;
        EXPECT_EQ(field32(info.bytes, 2), 720u) << what;
        EXPECT_EQ(field32(info.bytes, 6), 288u) << what;
        // The window's `from` and `length` are written back as given rather than as times. The
        // cast back to int checks that a negative `from` round-trips.
        EXPECT_EQ(static_cast<int>(field32(info.bytes, 10)), c.from) << what;
        EXPECT_EQ(static_cast<int>(field32(info.bytes, 14)), c.length) << what;
        // The byte count must equal the model's for each mask, including mask 0, which selects
        // nothing.
        EXPECT_EQ(field32(info.bytes, 18), window_bytes(m, c.from, c.length, c.mask)) << what;
    }
    // Refused, each with its line.
    struct Refused {
        // A refused call prints one line of its own, which differs between a missing file and a
        // missing buffer.
        const char* path;
        bool buffer;
        const char* line;
    } refused[] = {{"/tmp/ops/none.ps", true, "mpeg4_file_get_info_from:310\n"},
                   {"/tmp/ops/src.ps", false, "mpeg4_file_get_info_from:316\n"}};
    for (const Refused& r : refused) {
        mpeg4_file_info info {};
        test::CaptureOutput output;
        EXPECT_EQ(mpeg4_file_get_info_from(r.path, 0, 0, 1, r.buffer ? &info : nullptr, nullptr), 0);
        EXPECT_EQ(output.out(), r.line);
    }
}

// The time at which a budget is used up, by the rules of mpeg4_file_time_at_size.
std::uint32_t budget_time(const Manifest& m, std::int64_t base, int offset, std::uint32_t mask, std::int64_t limit)
{
    // The sum starts at the header bytes, clipped to the file size. The do-while examines at least
    // one frame even when the limit is 0, so a limit of 0 returns the time of the first selected
    // frame.
    std::int64_t sum = std::min<std::int64_t>(PS_FRAME_DATA_START, static_cast<std::int64_t>(m.size));
    std::uint32_t result = 0;
    std::size_t i = 0;
    do {
        if (i == m.frames.size())
            break;
        const FrameEntry& f = m.frames[i++];
        // Frames outside the mask advance the walk but neither add bytes nor move `result`.
        if (in(mask, f)) {
            // With no base given, the first selected frame's time becomes the base.
            if (base == 0)
                base = f.time;
            result = f.time;
            // A selected frame before base + offset still sets `result`, but its bytes are not
            // spent. With offset 100 on a 12-second file nothing is spent, so the last selected
            // time comes back.
            if (result >= base + offset)
                sum += std::min<std::int64_t>(f.size, static_cast<std::int64_t>(m.size) - f.offset);
        }
    } while (sum < limit);
    return result;
}

TEST(RecordingOperations, TimeAtSizeIsWhereTheBudgetRunsOut)
{
    recgen::Plan plan = small_plan();
    // The file is named as the recorder names it, so ps_path_to_time can read the start time from
    // the path.
    const Manifest m = make(plan, "/tmp/ops/" + recgen::recording_name(plan, plan.start).substr(0));
    // This guards the fallback below: a base of 0 must be able to come from the name.
    ASSERT_GT(ps_path_to_time(m.path.c_str()), 0) << m.path;
    struct Case {
        int offset;
        std::uint32_t mask;
        std::int64_t limit;
        time_t base;
    } cases[] = {{0, 0x5, 10000, plan.start},   {0, 0x5, 1LL << 40, plan.start}, {4, 0x1, 20000, plan.start},
                 {4, 0x4, 20000, 0},            {0, 0x5, 0, plan.start},         {0, 0x5, 388, plan.start},
                 {100, 0x5, 50000, plan.start}, {2, 0x2, 50000, plan.start},     {0, 0x1, 1 << 20, 1}};
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.offset) + " " + std::to_string(c.mask) + " " +
                                 std::to_string(c.limit);
        // A case base of 0 tells the function to use the time in the file name, so the model is
        // given that time instead. A base of 1 puts every frame past base + offset.
        const std::int64_t base = c.base != 0 ? c.base : ps_path_to_time(m.path.c_str());
        EXPECT_EQ(mpeg4_file_time_at_size(m.path.c_str(), c.offset, 0, c.mask, c.limit, c.base, nullptr),
                  budget_time(m, base, c.offset, c.mask, c.limit))
            << what;
    }
    // Without a time in the name or given, the first selected frame sets the base.
    ASSERT_EQ(::link(m.path.c_str(), "/tmp/ops/noname.ps"), 0);
    {
        // A name without a time produces output, which this capture swallows.
        test::CaptureOutput quiet;
        // A hard link under a name with no time: the function cannot get a base from the name, so
        // the model's base 0 makes the first selected frame the base.
        EXPECT_EQ(mpeg4_file_time_at_size("/tmp/ops/noname.ps", 3, 0, 0x1, 30000, 0, nullptr),
                  budget_time(m, 0, 3, 0x1, 30000));
    }
    // A missing file gives 0.
    EXPECT_EQ(mpeg4_file_time_at_size("/tmp/ops/none.ps", 0, 0, 1, 1000, 1, nullptr), 0);
}

TEST(RecordingOperations, SizeIsWhatTheCutWrites)
{
    recgen::Plan plan = small_plan();
    const Manifest m = make(plan);
    const time_t s = plan.start;
    struct Case {
        time_t start, end;
        std::uint32_t video, audio;
    } cases[] = {{s, s + 100, 0xFFFF, 0xFFFF}, {s + 3, s + 6, 0x5, 0x5}, {s + 3, s + 6, 0x1, 0x4},
                 {s + 2, s + 2, 0x4, 0x1},     {s + 50, s + 60, 0x5, 0x5}, {s + 5, s + 9, 0x2, 0x5},
                 {s, s + 4, 0, 0x5},           {s + 4, s + 3, 0x5, 0x5}};
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.start - s) + ".." + std::to_string(c.end - s) + " " +
                                 std::to_string(c.video) + "/" + std::to_string(c.audio);
        // A budget of 1 << 30 KiB keeps the size limit out of these cases, so only the window and
        // the masks decide what is written.
        const Cut cut = run_cut(m.path, c.start, c.end, c.video, c.audio, 1 << 30);
        ASSERT_EQ(cut.result, 1) << what;
        // The cases include a window past the 12-second file, an end before the start, camera 1
        // (which has no frames), and a video mask of 0. In each of these no video is taken, so no
        // audio follows and the target is the header alone.
        const CutPlan want = cut_plan(m, c.start, c.end, c.video, c.audio, 1 << 30);
        const Bytes source = test::file_bytes(m.path);
        EXPECT_EQ(cut.target, target_of(first_bytes(source), source, want.frames)) << what;
        test::CaptureOutput quiet;
        // The size must equal the byte count of the file the same cut wrote.
        EXPECT_EQ(mpeg4_file_size(m.path.c_str(), c.start, c.end, c.video, c.audio, nullptr, nullptr),
                  static_cast<std::int64_t>(cut.target.size()))
            << what;
    }
    test::CaptureOutput output;
    // A missing source gives 0 and prints nothing.
    EXPECT_EQ(mpeg4_file_size("/tmp/ops/none.ps", s, s + 1, 1, 1, nullptr, nullptr), 0);
    EXPECT_EQ(output.out(), "");
}

// ---- cut and copy ------------------------------------------------------------------------

TEST(RecordingOperations, CutEdgeCases)
{
    recgen::Plan plan = small_plan();
    const Manifest m = make(plan);
    const Bytes source = test::file_bytes(m.path);
    const time_t s = plan.start;
    // The start time appears in the cut's first line in lowercase hex, without a prefix.
    const std::string head = "mpeg4_file_cut(): file=/tmp/ops/src.ps, s=" + [](time_t t) {
        char x[16];
        std::snprintf(x, sizeof x, "%x", static_cast<unsigned>(t));
        return std::string(x);
    }(s);

    // A window after the last video frame: the header alone.
    Cut late = run_cut(m.path, s + 100, s + 200, 0x5, 0x5, 1 << 20);
    // A window with nothing in it still succeeds and writes the header. The walk ends by reaching
    // the end of the file.
    EXPECT_EQ(late.result, 1);
    EXPECT_EQ(late.target, first_bytes(source));
    EXPECT_NE(late.out.find("read frame header fail ,maybe end of file \n"), std::string::npos);

    // Audio before the first copied video frame stays out; after it, all of the mask's.
    Cut window = run_cut(m.path, s + 3, s + 5, 0x4, 0x1, 1 << 20);
    // Video from camera 2 and audio from camera 0, in a two-second window.
    const CutPlan want = cut_plan(m, s + 3, s + 5, 0x4, 0x1, 1 << 20);
    ASSERT_EQ(window.result, 1);
    EXPECT_EQ(window.target, target_of(first_bytes(source), source, want.frames));
    // Together these checks show the rule actually bites on this file: the first frame taken is
    // video, audio is taken after it, and camera 0 has audio in front of the window's first video
    // frame that the cut leaves out.
    ASSERT_FALSE(want.frames.empty());
    EXPECT_TRUE(want.frames.front().video);
    EXPECT_TRUE(std::any_of(want.frames.begin(), want.frames.end(), [](const FrameEntry& f) { return !f.video; }));
    const auto skipped_audio = std::find_if(m.frames.begin(), m.frames.end(), [&](const FrameEntry& f) {
        return !f.video && in(0x1, f) && f.offset < want.frames.front().offset &&
               std::any_of(m.frames.begin(), m.frames.end(), [&](const FrameEntry& v) {
                   return v.video && v.time >= s + 3 && v.offset > f.offset;
               });
    });
    EXPECT_NE(skipped_audio, m.frames.end()) << "the recording has audio in front of the window to leave out";

    // A video frame after the end ends the cut, whichever camera it is.
    EXPECT_NE(run_cut(m.path, s, s + 2, 0x1, 0, 1 << 20).out.find("backup end\n"), std::string::npos);
    // Camera 1 has no frames, yet the walk still ends with "backup end" at the first video past
    // the window, because the end applies to every camera.
    Cut other = run_cut(m.path, s, s + 2, 0x2, 0, 1 << 20);
    EXPECT_EQ(other.target, first_bytes(source));
    EXPECT_NE(other.out.find("backup end\n"), std::string::npos);

    // Size limits: 1 KiB stops at the frame that reaches it; 0 after the first frame.
    for (int total : {1, 0, 5}) {
        // Budgets of 1, 0 and 5 KiB each stop at the frame that reaches them. ASSERT_TRUE on
        // size_break confirms that this file reaches each one.
        Cut limited = run_cut(m.path, s, s + 100, 0x5, 0x5, total);
        const CutPlan p = cut_plan(m, s, s + 100, 0x5, 0x5, total);
        ASSERT_TRUE(p.size_break);
        EXPECT_EQ(limited.result, 1) << total;
        EXPECT_EQ(limited.target, target_of(first_bytes(source), source, p.frames)) << total;
        std::int64_t sum = 0;
        for (const FrameEntry& f : p.frames)
            sum += f.size;
        // The message gives the sum of the taken frames in whole KiB (the header is not included)
        // and the budget as given.
        EXPECT_NE(limited.out.find(" size break sum = " + std::to_string(sum / 1024) + ", tot = " +
                                   std::to_string(total) + "\n"),
                  std::string::npos)
            << total << ": " << limited.out;
    }
    // A budget of 0 takes exactly one frame.
    EXPECT_EQ(cut_plan(m, s, s + 100, 0x5, 0x5, 0).frames.size(), 1u);
    // A total past 2 GiB is no limit for this file (its bytes counted in 64 bits).
    Cut big = run_cut(m.path, s, s + 100, 0x5, 0x5, (2LL << 20) + 1);
    // Just over 2 GiB expressed in KiB: summed in 64 bits this is still far more than the file, so
    // the result matches the cut with the 1 << 30 budget.
    EXPECT_EQ(big.target, target_of(first_bytes(source), source, cut_plan(m, s, s + 100, 0x5, 0x5, 1 << 30).frames));
    EXPECT_EQ(big.out.find("size break"), std::string::npos);

    // Its first line, and refusals before anything is opened.
    EXPECT_EQ(run_cut(m.path, s, s + 1, 1, 1, 1).out.rfind(head, 0), 0u);
    // One capture covers all five refusals. Only the three cut calls print, and a null path prints
    // as "(null)" with both times 0.
    test::CaptureOutput output;
    EXPECT_EQ(mpeg4_file_cut(nullptr, "/tmp/ops/x.ps", 0, 0, 1, 1, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(mpeg4_file_cut(m.path.c_str(), nullptr, 0, 0, 1, 1, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(mpeg4_file_cut("/tmp/ops/none.ps", "/tmp/ops/x.ps", 0, 0, 1, 1, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(mpeg4_file_copy(nullptr, "/tmp/ops/x.ps", 0, 0, 0, nullptr), 0);
    EXPECT_EQ(mpeg4_file_copy(m.path.c_str(), nullptr, 0, 0, 0, nullptr), 0);
    // No refused call creates the target.
    EXPECT_NE(::access("/tmp/ops/x.ps", F_OK), 0);
    EXPECT_EQ(output.out(), "mpeg4_file_cut(): file=(null), s=0, e=0\n"
                            "mpeg4_file_cut(): file=/tmp/ops/src.ps, s=0, e=0\n"
                            "mpeg4_file_cut(): file=/tmp/ops/none.ps, s=0, e=0\n");
}

TEST(RecordingOperations, CopyOfACleanFileIsTheSourceByteForByte)
{
    // Each info-block version is copied unchanged, with the target equal to the source byte for
    // byte.
    for (int version : {5, 4, 3, 2}) {
        recgen::Plan plan = small_plan();
        plan.info_version = version;
        const Manifest m = make(plan);
        ::unlink("/tmp/ops/copy.ps");
        test::CaptureOutput output;
        ASSERT_EQ(mpeg4_file_copy(m.path.c_str(), "/tmp/ops/copy.ps", 0, 0, 0, nullptr), 1) << version;
        EXPECT_EQ(test::file_bytes("/tmp/ops/copy.ps"), test::file_bytes(m.path)) << version;
        const std::string out = output.out();
        // A copy ends through the size-break message, with both the sum and the total equal to the
        // source size in KiB.
        EXPECT_EQ(out, " size break sum = " + std::to_string(m.size / 1024) + ", tot = " + std::to_string(m.size / 1024) +
                           "\n")
            << version;
        struct stat st {};
        ASSERT_EQ(::stat("/tmp/ops/copy.ps", &st), 0);
        // The mask 07777 drops the file-type bits, leaving the permission bits, which must be
        // exactly 0644.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // Over an existing file: emptied first.
    ASSERT_TRUE(test::write_bytes("/tmp/ops/copy.ps", Bytes(1 << 20, 0x55)));
    // The existing target is 1 MiB of 0x55, longer than the source. Equality shows it was
    // truncated before writing, not just overwritten at the start.
    test::CaptureOutput quiet;
    ASSERT_EQ(mpeg4_file_copy("/tmp/ops/src.ps", "/tmp/ops/copy.ps", 0, 0, 0, nullptr), 1);
    EXPECT_EQ(test::file_bytes("/tmp/ops/copy.ps"), test::file_bytes("/tmp/ops/src.ps"));
}

TEST(RecordingOperations, FreshInfoBlocksWhenTheSourcesCannotBeRead)
{
    test::install_zone_helper();
    recgen::Plan plan = small_plan();
    // The bad_version fault makes the source's own block unusable, so each operation writes a
    // fresh one: the cut from the configuration, and the copy from fixed values.
    plan.fault = recgen::Fault::bad_version;
    const Manifest m = make(plan);
    const Bytes source = test::file_bytes(m.path);

    // The cut's block comes from the configuration.
    static system_global config {};
    // The configuration holds camera titles 34 bytes apart. The block holds them 16 bytes apart,
    // starting at byte 48.
    auto* g = config.bytes;
    g[SYSTEM_GLOBAL_OFF_video_standard_copy] = 1;
    for (int i = 0; i < 16; ++i) {
        g[SYSTEM_GLOBAL_OFF_main_resolution_copy + i] = static_cast<unsigned char>(i % 3);
        g[SYSTEM_GLOBAL_OFF_main_frame_rate_copy + i] = static_cast<unsigned char>(10 + i);
        const std::string title = "Door " + std::to_string(i + 1);
        std::copy(title.begin(), title.end(), g + SYSTEM_GLOBAL_OFF_camera + 34 * i);
    }
    // A 16-byte title with no terminator reaches the block as its first 15 letters, followed by 0.
    std::memcpy(g + SYSTEM_GLOBAL_OFF_camera + 34 * 3, "ABCDEFGHIJKLMNOP", 16);   // no terminator
    g[SYSTEM_GLOBAL_OFF_ext_flag] = 7;
    rec_set_u32(g + SYSTEM_GLOBAL_OFF_time_zone, 63);   // Asia/Seoul, +9:00
    // The pointer is set only around the cut and cleared straight after, so no other operation or
    // test reads this configuration.
    system_global_pointer = &config;
    const time_t s = plan.start;
    const Cut cut = run_cut(m.path, s, s + 100, 0x5, 0x5, 1 << 20);
    system_global_pointer = nullptr;
    ASSERT_EQ(cut.result, 1);
    // The block must be present in full before its bytes are compared.
    ASSERT_GE(cut.target.size(), 387u);

    Bytes want(387, 0);
    const unsigned char head[26] = {0, 0, 1, 0xB4, 0x44, 0, 4, 0, 4, 1, 1, 0x86, 0xA3, 0xFA, 0xFF, 0xFF,
                                    0, 0, 1, 0xBC, 0x01, 0x0E, 0xE5, 0xFF, 0, 8};
    std::copy(head, head + 26, want.begin());
    want[26] = 0x85;
    want[27] = 0x97;
    want[28] = 0xA6;
    want[29] = 1;
    // From the configuration: resolutions land at 30 + i, frame rates at 307 + i, and titles at 48
    // + 16·i.
    for (int i = 0; i < 16; ++i) {
        want[30 + i] = static_cast<unsigned char>(i % 3);
        want[307 + i] = static_cast<unsigned char>(10 + i);
        const std::string title = i == 3 ? "ABCDEFGHIJKLMNO" : "Door " + std::to_string(i + 1);
        std::copy(title.begin(), title.end(), want.begin() + 48 + 16 * i);
    }
    want[46] = 0x10;
    want[304] = want[305] = 0xFF;
    want[306] = 7;
    const unsigned char seoul[4] = {0x00, 0x00, 0x7E, 0x90};
    std::copy(seoul, seoul + 4, want.begin() + 323);
    // Comparing hex strings makes a mismatch show as readable bytes.
    EXPECT_EQ(test::hex_bytes(first_bytes(cut.target)), test::hex_bytes(want));
    // Behind the fresh block, the frames are written as for any cut, with their previous sizes
    // rewritten.
    EXPECT_EQ(cut.target, target_of(want, source, cut_plan(m, s, s + 100, 0x5, 0x5, 1 << 20).frames));

    // The copy's is a version-4 block of MPEG4 cameras CAM01 to CAM16 and zeros.
    ::unlink("/tmp/ops/copy.ps");
    test::CaptureOutput quiet;
    ASSERT_EQ(mpeg4_file_copy(m.path.c_str(), "/tmp/ops/copy.ps", 0, 0, 0, nullptr), 1);
    const Bytes copy = test::file_bytes("/tmp/ops/copy.ps");
    // The copy's block shares the first 26 bytes with the cut's, apart from the bytes set below.
    Bytes v4(387, 0);
    std::copy(head, head + 26, v4.begin());
    v4[22] = 0xE4;
    v4[26] = 0x84;
    v4[27] = 0x91;
    v4[28] = 0xA0;
    v4[29] = 0;
    v4[30] = v4[31] = v4[32] = v4[33] = 0xAA;
    v4[34] = 0x10;
    for (int i = 0; i < 16; ++i) {
        // Titles are numbered with two digits, CAM01 to CAM16, at 36 + 16·i.
        const std::string title = std::string(i < 9 ? "CAM0" : "CAM") + std::to_string(i + 1);
        std::copy(title.begin(), title.end(), v4.begin() + 36 + 16 * i);
    }
    EXPECT_EQ(test::hex_bytes(first_bytes(copy)), test::hex_bytes(v4));
    // The copy keeps every frame in the manifest behind its block.
    EXPECT_EQ(copy, target_of(v4, source, m.frames));
}

// ---- faults ------------------------------------------------------------------------------

TEST(RecordingOperations, EveryFaultThroughEveryOperation)
{
    // Runs each fault value from 0 through short_file against every operation on the same file.
    for (int i = 0; i <= static_cast<int>(recgen::Fault::short_file); ++i) {
        const auto fault = static_cast<recgen::Fault>(i);
        const std::string what = recgen::fault_name(fault);
        recgen::Plan plan = small_plan();
        plan.fault = fault;
        const Manifest m = make(plan);
        const Bytes source = test::file_bytes(m.path);
        // Only a bad header makes the public summary and info calls refuse.
        const bool bad_header = m.stop == Stop::bad_header;
        std::uint64_t bytes = 0;
        std::uint32_t last_time = 0;
        for (const FrameEntry& f : m.frames) {
            bytes += f.size;
            last_time = f.time;
        }
        test::CaptureOutput quiet;

        // The summary tells why its walk ended and what it read before.
        const recording::PictureSummary s = recording::picture_summary(m.path.c_str());
        EXPECT_TRUE(s.opened) << what;
        EXPECT_EQ(s.stop, m.stop) << what;
        EXPECT_EQ(field32(s.summary.bytes, 22), m.frames.size()) << what;
        EXPECT_EQ(field32(s.summary.bytes, 18), bytes) << what;
        mpeg4_file_summary summary {};
        EXPECT_EQ(mpeg4_file_get_picture_info(m.path.c_str(), &summary), bad_header ? 0 : 1) << what;

        mpeg4_file_info info {};
        EXPECT_EQ(mpeg4_file_get_info_from(m.path.c_str(), 0, 0, 0xFFFF, &info, nullptr), bad_header ? 0 : 1)
            << what;
        if (!bad_header) {
            EXPECT_EQ(field32(info.bytes, 18), bytes) << what;
        }

        // The size counts the header, clipped to the file size, plus every frame in the manifest.
        // No window or mask excludes any frame here.
        EXPECT_EQ(mpeg4_file_size(m.path.c_str(), 0, INT_MAX, 0xFFFF, 0xFFFF, nullptr, nullptr),
                  static_cast<std::int64_t>(std::min<std::uint64_t>(m.size, 387) + bytes))
            << what;
        // A 1 TiB budget with base 1 never runs out, so the last frame's time comes back.
        EXPECT_EQ(mpeg4_file_time_at_size(m.path.c_str(), 0, 0, 0xFFFF, 1LL << 40, 1, nullptr), last_time) << what;

        // Cut and copy: whole frames only, the run's result 1.
        std::vector<FrameEntry> frames;
        // Only frames that end inside the file can be written.
        for (const FrameEntry& f : m.frames)
            if (whole(m, f))
                frames.push_back(f);
        // The source's own block is expected only when the file holds a full header and its
        // version is readable. Otherwise the block is empty and the byte comparisons below are
        // skipped.
        const Bytes block = m.size >= 387 && fault != recgen::Fault::bad_version ? first_bytes(source) : Bytes();
        const Cut cut = run_cut(m.path, 0, INT_MAX, 0xFFFF, 0xFFFF, 1 << 30);
        const CutPlan cp = cut_plan(m, 0, INT_MAX, 0xFFFF, 0xFFFF, 1 << 30);
        EXPECT_EQ(cut.result, 1) << what;
        // The cut writes a full 387-byte block even when the source is shorter, so the expected
        // length starts there.
        std::uint64_t cut_bytes = 387;
        for (const FrameEntry& f : cp.frames)
            cut_bytes += f.size;
        EXPECT_EQ(cut.target.size(), cut_bytes) << what;
        if (!block.empty()) {
            EXPECT_EQ(cut.target, target_of(block, source, cp.frames)) << what;
        }

        ::unlink("/tmp/ops/copy.ps");
        // The copy succeeds for every fault.
        EXPECT_EQ(mpeg4_file_copy(m.path.c_str(), "/tmp/ops/copy.ps", 0, 0, 0, nullptr), 1) << what;
        const Bytes copy = test::file_bytes("/tmp/ops/copy.ps");
        // A copy goes on behind a bad header; random payload bytes behind a bad video
        // header may hold a frame start, so only the frames are checked there.
        std::vector<FrameEntry> copied = frames;
        // The copy carries on past a bad header, so the frames the generator placed after it are
        // also expected.
        copied.insert(copied.end(), m.frames_after_bad_header.begin(), m.frames_after_bad_header.end());
        if (!block.empty() && fault != recgen::Fault::video_picture_type_0) {
            EXPECT_EQ(copy, target_of(block, source, copied)) << what;
        }
        // Walking the copy must reach the end of the data without resynchronising, which shows
        // that only whole, well-formed frames were written.
        recording::FrameReader walk("/tmp/ops/copy.ps", {.name = "copy"});
        while (walk.next())
            walk.skip();
        EXPECT_EQ(walk.stop(), Stop::end_of_data) << what << ": whole frames only";
        EXPECT_EQ(walk.resynchronisations(), 0u) << what;
    }
}

TEST(RecordingOperations, ATargetOnAFullDiskIsNoFinishedBackup)
{
    recgen::Plan plan = small_plan();
    const Manifest m = make(plan);
    // The source must be larger than the 64 KiB filesystem, so that a full copy cannot fit.
    ASSERT_GT(m.size, 64u << 10);
    // A 64 KiB tmpfs on /mnt provides a disk that fills up during the copy.
    ASSERT_EQ(::mount("none", "/mnt", "tmpfs", 0, "size=64k"), 0);
    test::CaptureOutput quiet;
    // A write that runs out of space makes both operations return 0.
    EXPECT_EQ(mpeg4_file_copy(m.path.c_str(), "/mnt/copy.ps", 0, 0, 0, nullptr), 0);
    EXPECT_EQ(mpeg4_file_cut(m.path.c_str(), "/mnt/cut.ps", 0, INT_MAX, 0xFFFF, 0xFFFF, 1 << 20, 0, nullptr,
                             nullptr),
              0);
    // The partial target stays; a cut that fits is finished.
    EXPECT_EQ(::access("/mnt/copy.ps", F_OK), 0);
    ::unlink("/mnt/copy.ps");
    ::unlink("/mnt/cut.ps");
    // Two seconds of camera 0 fits on the small disk, so this cut returns 1.
    EXPECT_EQ(mpeg4_file_cut(m.path.c_str(), "/mnt/cut.ps", plan.start, plan.start + 2, 0x1, 0, 1 << 20, 0, nullptr,
                             nullptr),
              1);
    ::umount2("/mnt", MNT_DETACH);
}

TEST(RecordingOperations, TheTargetIsNeverTheSource)
{
    recgen::Plan plan = small_plan();
    const Manifest m = make(plan);
    const Bytes source = test::file_bytes(m.path);
    // A hard link is a second name for the same file as the source.
    ASSERT_EQ(::link(m.path.c_str(), "/tmp/ops/same.ps"), 0);
    ASSERT_EQ(::symlink("/tmp/elsewhere.ps", "/tmp/ops/link.ps"), 0);
    test::CaptureOutput output;
    // Both the source's own path and its hard link are refused as targets by copy and by cut.
    for (const char* target : {"/tmp/ops/src.ps", "/tmp/ops/same.ps"}) {
        EXPECT_EQ(mpeg4_file_copy(m.path.c_str(), target, 0, 0, 0, nullptr), 0) << target;
        EXPECT_EQ(mpeg4_file_cut(m.path.c_str(), target, 0, INT_MAX, 1, 1, 1 << 20, 0, nullptr, nullptr), 0) << target;
    }
    // Nor is a link followed out of the directory.
    EXPECT_EQ(mpeg4_file_copy(m.path.c_str(), "/tmp/ops/link.ps", 0, 0, 0, nullptr), 0);
    // The copy through the symbolic link must create nothing at the path it points to.
    EXPECT_NE(::access("/tmp/elsewhere.ps", F_OK), 0);
    // The source is unchanged after every refused attempt.
    EXPECT_EQ(test::file_bytes(m.path), source);
    // The refusal through the hard link prints its "open output file" line.
    EXPECT_NE(output.out().find(" open output file /tmp/ops/same.ps  fail\n"), std::string::npos);
}

// ---- stop flag and progress ----------------------------------------------------------------

int stop_flag = 0;
// Set once the cut has made its first progress call.
std::atomic<bool> progressed {false};
// Records the call, then blocks the cut's thread until the other thread has set the flag. The stop
// is therefore seen at a fixed point, before the next frame. The 30-second deadline keeps a broken
// test from hanging.
void progress_then_wait_for_stop(const char* source, int64_t total_kib)
{
    copy_progress(source, total_kib);
    progressed = true;
    // The cut's thread waits here until the other thread has set the flag.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Relaxed atomic builtins are used because the flag is a plain int, handed to the cut as const
    // int*.
    while (__atomic_load_n(&stop_flag, __ATOMIC_RELAXED) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

TEST(RecordingOperations, AStopFlagSetByAnotherThreadEndsTheCutBeforeTheNextFrame)
{
    recgen::Plan plan = small_plan();
    const Manifest m = make(plan);
    const Bytes source = test::file_bytes(m.path);
    // A total equal to the file size in KiB makes progress fire partway through, not only at the
    // end.
    const std::int64_t total = static_cast<std::int64_t>(m.size / 1024);
    calls.clear();
    std::thread setter([] {
        while (!progressed)
            std::this_thread::yield();
        __atomic_store_n(&stop_flag, 1, __ATOMIC_RELAXED);
    });
    // The cut runs on this thread while `setter` waits for the first progress call.
    const Cut cut = run_cut(m.path, 0, INT_MAX, 0xFFFF, 0xFFFF, total, &stop_flag, progress_then_wait_for_stop);
    setter.join();
    EXPECT_EQ(cut.result, 1);
    EXPECT_NE(cut.out.find("check stop, fun=mpeg4_file_cut\n"), std::string::npos);
    // Exactly one progress call was made, so the stop came before the second one.
    EXPECT_EQ(calls.size(), 1u);
    CutPlan p = cut_plan(m, 0, INT_MAX, 0xFFFF, 0xFFFF, total);
    ASSERT_FALSE(p.progress_after.empty());
    // The expected target is the frames up to and including the frame after which progress was
    // called.
    p.frames.resize(static_cast<std::size_t>(p.progress_after.front()) + 1);
    EXPECT_EQ(cut.target, target_of(first_bytes(source), source, p.frames));

    // The size count stops at once; a null flag never stops.
    test::CaptureOutput output;
    // With the flag still 1, the size count stops at once and returns only the header's 387 bytes.
    EXPECT_EQ(mpeg4_file_size(m.path.c_str(), 0, INT_MAX, 0xFFFF, 0xFFFF, &stop_flag, nullptr), 387);
    EXPECT_EQ(output.out(), "check stop, fun=mpeg4_file_size\n");
    // The flag is global, so it is reset for the tests that follow.
    stop_flag = 0;
}

TEST(RecordingOperations, ProgressCallsAtTheirSteps)
{
    recgen::Plan plan = small_plan();
    // A 40-second file gives enough frames for the percentage steps to be checked in bulk.
    plan.file_seconds = 40;
    const Manifest m = make(plan);
    const std::string path = m.path;
    const std::int64_t size = static_cast<std::int64_t>(m.size);
    test::CaptureOutput quiet;

    // Cut: each time the part of the total copied grew by more than 4 %.
    const std::int64_t total = size / 1024 / 2;
    calls.clear();
    run_cut(path, 0, INT_MAX, 0x5, 0x5, total, nullptr, copy_progress);
    const CutPlan p = cut_plan(m, 0, INT_MAX, 0x5, 0x5, total);
    EXPECT_EQ(calls, std::vector<std::string>(p.progress_after.size(), path + " " + std::to_string(total)));
    EXPECT_GE(calls.size(), 10u);
    calls.clear();
    // A total of 0 also takes only one frame, as modelled above.
    run_cut(path, 0, INT_MAX, 0x5, 0x5, 0, nullptr, copy_progress);
    EXPECT_TRUE(calls.empty()) << "a total of 0 switches progress off";

    // Copy: the same with the source's size, from the 387 header bytes on.
    std::vector<std::string> want;
    // The copy's sum starts with the header bytes, and its percentage is taken of the source size
    // in KiB.
    std::int64_t sum = 387, last = 0;
    for (const FrameEntry& f : m.frames) {
        sum += f.size;
        if (sum / 1024 * 100 / (size / 1024) > last + 4) {
            last = sum / 1024 * 100 / (size / 1024);
            want.push_back(path + " " + std::to_string(size / 1024));
        }
    }
    calls.clear();
    ::unlink("/tmp/ops/copy.ps");
    mpeg4_file_copy(path.c_str(), "/tmp/ops/copy.ps", 0, 0, 0, copy_progress);
    EXPECT_EQ(calls, want);

    // Size: with the file's size and the offset reached, in KiB.
    want.clear();
    last = 0;
    for (const FrameEntry& f : m.frames) {
        // The size count reports the end offset of each frame read, not a sum of frame sizes.
        const std::int64_t at = f.offset + f.size;
        if (at / 1024 * 100 / (size / 1024) > last + 4) {
            last = at / 1024 * 100 / (size / 1024);
            want.push_back(std::to_string(size / 1024) + " " + std::to_string(at / 1024));
        }
    }
    calls.clear();
    mpeg4_file_size(path.c_str(), 0, INT_MAX, 0x5, 0x5, nullptr, size_progress);
    EXPECT_EQ(calls, want);

    // Info: whenever the part read is a multiple of 5 %, again and again while it stays there.
    want.clear();
    for (const FrameEntry& f : m.frames) {
        const std::int64_t at = f.offset + f.size;
        // No "grew by more than" step here: every frame whose end lands on a multiple of 5 % is
        // reported, including 0 %, so neighbouring frames repeat the same step.
        if (at / 1024 * 100 / (size / 1024) % 5 == 0)
            want.push_back(path + " " + std::to_string(size) + " " + std::to_string(at));
    }
    calls.clear();
    mpeg4_file_info info {};
    mpeg4_file_get_info_from(path.c_str(), 0, 0, 0x5, &info, info_progress);
    EXPECT_EQ(calls, want);
    EXPECT_GT(calls.size(), 20u);

    // Budget: the limit in KiB each time the offset reached grew by more than 4 % of it.
    const std::int64_t limit = size / 2;
    want.clear();
    last = 0;
    sum = 387;
    for (const FrameEntry& f : m.frames) {
        sum += f.size;
        const std::int64_t at = f.offset + f.size;
        if (at / 1024 * 100 / (limit / 1024) > last + 4) {
            last = at / 1024 * 100 / (limit / 1024);
            want.push_back(std::to_string(limit / 1024));
        }
        // The frame that reaches the limit has its progress recorded before the walk stops.
        if (sum >= limit)
            break;
    }
    calls.clear();
    mpeg4_file_time_at_size(path.c_str(), 0, 0, 0xFFFF, limit, 1, budget_progress);
    EXPECT_EQ(calls, want);
}

// ---- estimate and name -------------------------------------------------------------------

TEST(RecordingOperations, SizeEstimateFromAnIndexRecord)
{
    // The record fields set below are: video mask at byte 50, audio mask at 86, start and end at
    // 74 and 78, and file size at 94.
    struct Case {
        const char* what;
        std::uint16_t video, audio;
        std::int32_t start, end;
        std::uint32_t file_size;
        time_t from, to;
        std::uint32_t mask;
        int want;
    } cases[] = {
        {"whole record, all cameras", 0x3, 0x1, 1000, 1100, 10000000, 0, 5000, 0xFFFFFFFF, 10000000},
        {"one video camera of two, no audio", 0x3, 0x1, 1000, 1100, 10000000, 0, 5000, 0x2, 4795200},
        {"the audio camera only", 0x3, 0x1, 1000, 1100, 10000000, 0, 5000, 0x1, 409600 + 4795200},
        {"half the time", 0x3, 0x1, 1000, 1100, 10000000, 1050, 5000, 0xFFFF, 5000000},
        {"a third of the time", 0x3, 0x0, 1000, 1300, 10000000, 1000, 1100, 0xFFFF, 3333333},
        {"no overlap: negative", 0x1, 0x0, 1000, 1100, 1000000, 1200, 1300, 0xFFFF, -1000000},
        {"end at start", 0x1, 0x1, 1000, 1000, 1000000, 0, 5000, 0xFFFF, 0},
        {"end before start", 0x1, 0x1, 1000, 900, 1000000, 0, 5000, 0xFFFF, 0},
        {"no video camera", 0x0, 0x1, 1000, 1100, 1000000, 0, 5000, 0xFFFF, 409600},
        {"audio camera 15, a negative 16-bit mask", 0x1, 0x8000, 1000, 1100, 1000000, 0, 5000, 0xFFFF, 1000000},
        {"two days of 16 cameras saturate", 0xFFFF, 0xFFFF, 0, 172800, 4000000000u, 0, 172800, 0xFFFF, INT_MAX},
        {"far outside saturates low", 0xFFFF, 0xFFFF, 0, 172800, 4000000000u, 2000000000, 2100000000, 0xFFFF,
         INT_MIN},
    };
    for (const Case& c : cases) {
        search_db_record r {};
        // The cases fit an audio share of 4096 bytes a second per audio camera (409600 over 100
        // s), with the rest split evenly between the video cameras. For example, (10000000 −
        // 409600) / 2 = 4795200 for one video camera of two.
        rec_set_u16(r.bytes + 50, c.video);
        rec_set_u16(r.bytes + 86, c.audio);
        rec_set_u32(r.bytes + 74, static_cast<std::uint32_t>(c.start));
        rec_set_u32(r.bytes + 78, static_cast<std::uint32_t>(c.end));
        rec_set_u32(r.bytes + 94, c.file_size);
        // The window scales the result by overlap / duration: 1050..1100 of 1000..1100 halves it,
        // and 100 of 300 seconds gives 3333333, rounded down. A window wholly outside gives a
        // negative overlap, and a record whose end is not after its start gives 0.
        EXPECT_EQ(search_db_record_size_estimate(&r, c.from, c.to, c.mask), c.want) << c.what;
    }
}

TEST(RecordingOperations, PathToTimeTakesTheDatesOwnDaylightSaving)
{
    // Berlin is UTC+2 in summer and UTC+1 in winter, so 17:38:56 local time is 15:38:56 or
    // 16:38:56 UTC. Each date uses its own offset.
    test::use_zone("Europe/Berlin");
    std::tm summer = test::make_tm(2017, 6, 7, 15, 38, 56);   // UTC of 17:38:56 summer time
    std::tm winter = test::make_tm(2017, 1, 7, 16, 38, 56);
    struct Case {
        const char* path;
        time_t want;
        bool error_line;
    } cases[] = {
        {"/hdda/20170607/20170607_173856_nDn.ps", ::timegm(&summer), false},
        {"/20170607_173856.ps", ::timegm(&summer), false},
        {"/hdda/20170107-173856", ::timegm(&winter), false},
        {"20170607_173856.ps", 0, true},
        {"/hdda/20170607_17385", 0, true},
        {"/hdda/", 0, true},
        {nullptr, 0, true},
    };
    for (const Case& c : cases) {
        test::CaptureOutput output;
        // The path must begin with '/' and hold a full date and time. A relative path, a time cut
        // short, a bare directory and null all give 0.
        EXPECT_EQ(ps_path_to_time(c.path), c.want) << (c.path ? c.path : "null");
        // Each failure writes one line beginning "time : " to stderr, and each success writes
        // none.
        EXPECT_EQ(output.err().rfind("time : ", 0) == 0, c.error_line) << (c.path ? c.path : "null");
    }
    // The zone is restored so later tests see UTC.
    test::use_zone("UTC");
}

// ---- past 4 GiB --------------------------------------------------------------------------

TEST(RecordingOperations, ARecordingPast4GiBSumsIn64Bits)
{
    recgen::Plan plan = small_plan();
    plan.sparse = true;
    plan.file_bytes = (9ULL << 30) / 2;   // 4.5 GiB of holes
    plan.video_mask = 0x3;
    plan.audio_mask = 0;
    plan.i_interval = 2;
    plan.i_size = PS_FRAME_SIZE_MAX;
    plan.p_size = 1000000;
    plan.frame_rate = 25;
    const Manifest m = make(plan);
    ASSERT_GT(m.size, 1ULL << 32);
    test::CaptureOutput quiet;

    mpeg4_file_summary s {};
    ASSERT_EQ(mpeg4_file_get_picture_info(m.path.c_str(), &s), 1);
    // The summary's 32-bit fields hold the low 32 bits of totals that exceed 4 GiB, so the
    // expected values are cast to match.
    EXPECT_EQ(field32(s.bytes, 18), static_cast<std::uint32_t>(m.bytes));
    EXPECT_EQ(field32(s.bytes, 22), m.frame_count);
    EXPECT_EQ(field32(s.bytes, 58), static_cast<std::uint32_t>(m.data_end));
    // The size comes back as the full 64-bit data end.
    EXPECT_EQ(mpeg4_file_size(m.path.c_str(), 0, INT_MAX, 0xFFFF, 0xFFFF, nullptr, nullptr),
              static_cast<std::int64_t>(m.data_end));
    // The limit is itself beyond 32 bits, so the budget's sum must be kept in 64 bits to reach it.
    const std::int64_t limit = (17LL << 30) / 4;   // 4.25 GiB
    EXPECT_EQ(mpeg4_file_time_at_size(m.path.c_str(), 0, 0, 0xFFFF, limit, 1, nullptr),
              budget_time(m, 1, 0, 0xFFFF, limit));
    mpeg4_file_info info {};
    ASSERT_EQ(mpeg4_file_get_info_from(m.path.c_str(), 0, 0, 0x1, &info, nullptr), 1);
    // The window's byte count likewise holds the low 32 bits of the 64-bit total for camera 0.
    EXPECT_EQ(field32(info.bytes, 18), static_cast<std::uint32_t>(window_bytes(m, 0, 0, 0x1)));
}

}  // namespace
}  // namespace dvr
