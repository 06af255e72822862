// The recording generator that the storage tests take their files from: its manifests
// against a walker written here from the format's tables, its names and directories, its .idx
// entries, and the same bytes for the same seed.
#include "tools/recgen/recgen.hpp"

#include "storage/recording/ps_file.h"
#include "system/record.h"
#include "system/timekeeping.h"
#include "platform/process.hpp"
#include "board_build.h"
#include "tests/support/build_paths.hpp"
#include "tests/storage/ps_bytes.hpp"
#include "tests/storage/small_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::Bytes;

// What a walk from offset 387 that knows only the format's tables counts.
struct Counted {
    // frames and bytes add up every frame walked; end is the offset where the walk stopped, the
    // first byte with fewer than 32 bytes left behind it, or past the file if a last frame claims
    // more than is there.
    std::uint64_t frames = 0, bytes = 0, end = 0;
    // Indexed by the low four bits of the stream id, so the sixteen slots cover every channel a
    // header can name.
    std::array<recgen::CameraTally, 16> cameras {};
    // Each mask gets bit `channel` set for every channel seen. first_video is taken again as long
    // as it is still zero, last_video from each video frame in turn. The two marked counts count
    // video frames with bit 0x10 or 0x20 set in byte 19.
    std::uint32_t video_mask = 0, audio_mask = 0, first_video = 0, last_video = 0, marked_10 = 0, marked_20 = 0;
    bool chained = true;   // every previous-size field holds the size of the frame before
    bool starts = true;    // every frame begins with 00 00 01 and a stream id of 0xC0 or more
};

// Hops from header to header using each frame's own size at bytes 24–26. Stream ids with high
// nibble 0xE go to a camera's I-frame or other-video tally; any other id is counted as audio.
Counted count(const Bytes& file)
{
    Counted c;
    // Frames start here; the bytes before are the info block and zero padding, which the caller
    // checks separately.
    std::size_t at = PS_FRAME_DATA_START;
    std::uint32_t previous = 0;
    // A tail shorter than a header is not read, so end then differs from the file's size, which
    // the caller checks.
    while (at + 32 <= file.size()) {
        const unsigned char* h = file.data() + at;
        // Once false, starts stays false, so one bad frame anywhere fails the whole walk.
        c.starts = c.starts && h[0] == 0 && h[1] == 0 && h[2] == 1 && h[3] >= 0xC0;
        const std::uint32_t size = test::size22(h + 24);
        // The previous-size field at byte 21 must repeat the size just read; for the first frame
        // previous is 0, so it must hold zero.
        c.chained = c.chained && test::size22(h + 21) == previous;
        previous = size;
        // Stream id 0xE3 gives channel 3 and counts as video; 0xC1 gives channel 1 and lands in
        // the audio tally.
        const unsigned channel = h[3] & 0x0F;
        recgen::CameraTally& t = c.cameras[channel];
        if ((h[3] & 0xF0) == 0xE0) {
            // Low two bits of byte 27 equal to 1 mark an I-frame, the value Header's byte27
            // argument writes in hand-made frames.
            recgen::Tally& kind = (h[27] & 3) == 1 ? t.i_frames : t.other_video;
            ++kind.frames;
            kind.bytes += size;
            c.video_mask |= 1u << channel;
            // The frame's time, big-endian at bytes 28–31.
            const std::uint32_t time = test::be32(h + 28);
            if (c.first_video == 0)
                c.first_video = time;
            c.last_video = time;
            c.marked_10 += (h[19] & 0x10) ? 1 : 0;
            c.marked_20 += (h[19] & 0x20) ? 1 : 0;
        } else {
            ++t.audio.frames;
            t.audio.bytes += size;
            c.audio_mask |= 1u << channel;
        }
        ++c.frames;
        c.bytes += size;
        // A frame's size includes its 32-byte header, so this lands on the next header.
        at += size;
    }
    c.end = at;
    return c;
}

// Every test starts from the shared small plan in the dated layout, starting at 1500000000.
recgen::Plan plan_in(const std::string& disk)
{
    return test::small_plan(disk, recgen::Layout::dated, 1500000000);   // 2017-07-14 02:40:00 UTC
}

TEST(RecordingGenerator, ManifestsAreWhatAWalkCounts)
{
    // A capture-less lambda converts to this function pointer, which lets the cases sit in a plain
    // array.
    struct Case {
        const char* what;
        void (*change)(recgen::Plan&);
    } cases[] = {
        {"one camera", [](recgen::Plan&) {}},
        {"four cameras, two with audio, marks", [](recgen::Plan& p) {
             // Video on cameras 0, 1, 8, 9 and 15; audio on cameras 0 and 8.
             p.video_mask = 0x8303;
             p.audio_mask = 0x0101;
             // Two overlapping events, one per mark bit, so the walk's byte-19 counts have
             // something to find for both.
             p.events = {{p.start + 1, p.start + 2, 0x10}, {p.start, p.start + 3, 0x20}};
             p.info_version = 4;
         }},
        {"version 2, PAL", [](recgen::Plan& p) {
             p.info_version = 2;
             p.video_standard = PS_STANDARD_PAL;
             p.resolution = 1;
         }},
        {"holes", [](recgen::Plan& p) {
             // Audio on camera 0 only.
             p.sparse = true;
             p.audio_mask = 0x1;
         }},
        {"by size", [](recgen::Plan& p) {
             // A nonzero file_bytes sends the check below to the size bound instead of the
             // per-second schedule.
             p.file_bytes = 20000;
             p.audio_mask = 0x2;
         }},
        {"every frame an I-frame", [](recgen::Plan& p) { p.i_interval = 1; }},
    };
    // Each case writes the same /tmp/count/x.ps; mkdir's failure when the directory already exists
    // is ignored.
    for (const Case& c : cases) {
        recgen::Plan plan = plan_in("/tmp/count");
        c.change(plan);
        ::mkdir("/tmp/count", 0755);
        const recgen::Manifest m = recgen::generate_file(plan, "/tmp/count/x.ps", plan.start);
        const Bytes file = test::file_bytes("/tmp/count/x.ps");
        const Counted n = count(file);
        // The walk reads only bytes, so each manifest field checked against it must agree with
        // what was actually written.
        EXPECT_EQ(m.size, file.size()) << c.what;
        EXPECT_EQ(n.end, file.size()) << c.what << ": the last frame ends the file";
        EXPECT_TRUE(n.starts) << c.what;
        EXPECT_TRUE(n.chained) << c.what;
        EXPECT_EQ(m.frame_count, n.frames) << c.what;
        EXPECT_EQ(m.frames.size(), n.frames) << c.what;
        EXPECT_EQ(m.bytes, n.bytes) << c.what;
        // Frames are packed back to back from PS_FRAME_DATA_START, so the data ends that many
        // bytes past it.
        EXPECT_EQ(m.data_end, PS_FRAME_DATA_START + n.bytes) << c.what;
        EXPECT_EQ(m.video_mask, n.video_mask) << c.what;
        EXPECT_EQ(m.audio_mask, n.audio_mask) << c.what;
        EXPECT_EQ(m.first_video_time, n.first_video) << c.what;
        EXPECT_EQ(m.last_video_time, n.last_video) << c.what;
        EXPECT_EQ(m.marked_0x10, n.marked_10) << c.what;
        EXPECT_EQ(m.marked_0x20, n.marked_20) << c.what;
        for (int k = 0; k < 16; ++k) {
            const auto& a = m.cameras[k];
            const auto& b = n.cameras[k];
            EXPECT_EQ(a.i_frames.frames, b.i_frames.frames) << c.what << " camera " << k;
            EXPECT_EQ(a.i_frames.bytes, b.i_frames.bytes) << c.what << " camera " << k;
            EXPECT_EQ(a.other_video.frames, b.other_video.frames) << c.what << " camera " << k;
            EXPECT_EQ(a.other_video.bytes, b.other_video.bytes) << c.what << " camera " << k;
            EXPECT_EQ(a.audio.frames, b.audio.frames) << c.what << " camera " << k;
            EXPECT_EQ(a.audio.bytes, b.audio.bytes) << c.what << " camera " << k;
        }
        // A plan of 60 seconds with two cameras at 25 frames and one audio camera at 8 would give
        // 60 × (2×25 + 1×8) = 3480 frames.
        if (plan.file_bytes == 0) {
            // The schedule: per second, frame_rate video frames per camera, audio_rate audio
            // frames per audio camera.
            const unsigned cameras = static_cast<unsigned>(__builtin_popcount(plan.video_mask));
            const unsigned audio = static_cast<unsigned>(__builtin_popcount(plan.audio_mask));
            EXPECT_EQ(n.frames, static_cast<std::uint64_t>(plan.file_seconds) *
                                    (cameras * static_cast<unsigned>(plan.frame_rate) +
                                     audio * static_cast<unsigned>(plan.audio_rate)))
                << c.what;
            // Times run in whole seconds from start, so the last video second is start +
            // file_seconds − 1.
            EXPECT_EQ(m.last_video_time, plan.start + plan.file_seconds - 1) << c.what;
        } else {
            // A size-bound file may run past file_bytes, but by less than one i_size.
            EXPECT_GE(m.size, plan.file_bytes) << c.what;
            EXPECT_LT(m.size, plan.file_bytes + plan.i_size) << c.what;
        }

        // The info block carries its checksum and reads back as planned.
        Bytes block(file.begin(), file.begin() + (plan.info_version == 5 ? 387 : 292));
        // The checksum sits big-endian at bytes 4–7 and is recomputed with that field zeroed; the
        // block is 387 bytes for version 5 and 292 for the others.
        const std::uint32_t stored = test::be32(block.data() + 4);
        block[4] = block[5] = block[6] = block[7] = 0;
        EXPECT_EQ(ps_header_checksum(block.data(), static_cast<int>(block.size())), stored) << c.what;
        // An ASSERT here ends the whole test at the first nonzero byte, skipping the remaining
        // cases.
        for (std::size_t k = block.size(); k < PS_FRAME_DATA_START; ++k)
            ASSERT_EQ(file[k], 0) << c.what << ": zeros up to the frames";
        ps_file_info info {};
        // Expected to return 0 for version 4 or later or when any audio is planned, and -2
        // otherwise.
        EXPECT_EQ(ps_file_read_info(&info, "/tmp/count/x.ps"), plan.info_version >= 4 || plan.audio_mask ? 0 : -2)
            << c.what;
        // Even on -2, the version and video standard bytes are expected to be filled in from the
        // file.
        EXPECT_EQ(info.bytes[PS_FILE_INFO_OFF_version], plan.info_version) << c.what;
        EXPECT_EQ(info.bytes[PS_FILE_INFO_OFF_video_standard], plan.video_standard) << c.what;
    }
}

// Two runs with one seed must match byte for byte; another seed must change the content but not
// the length or layout.
TEST(RecordingGenerator, TheSameSeedMakesTheSameBytes)
{
    recgen::Plan plan = plan_in("/tmp/one");
    plan.audio_mask = 0x1;
    ::mkdir("/tmp/one", 0755);
    recgen::generate_file(plan, "/tmp/one/a.ps", plan.start);
    recgen::generate_file(plan, "/tmp/one/b.ps", plan.start);
    plan.seed = 2;
    recgen::generate_file(plan, "/tmp/one/c.ps", plan.start);
    const Bytes a = test::file_bytes("/tmp/one/a.ps");
    const Bytes c = test::file_bytes("/tmp/one/c.ps");
    EXPECT_EQ(a, test::file_bytes("/tmp/one/b.ps"));
    ASSERT_EQ(a.size(), c.size());
    EXPECT_NE(a, c);
    // This span covers the info block, its padding and the first frame's 00 00 01 start code.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + PS_FRAME_DATA_START + 3, c.begin())) << "the same layout";
}

// Names come from plan.start, 1500000000, read in each case's zone.
TEST(RecordingGenerator, NamesAndDirectoriesInTheZonesLocalTime)
{
    struct Case {
        const char* zone;
        recgen::Layout layout;
        const char* prefix;
        const char* flags;
        const char* local_name;
    } cases[] = {
        {"UTC", recgen::Layout::dated, "", "nDn", "20170714/20170714_024000_nDn.ps"},
        {"Europe/Paris", recgen::Layout::dated, "", "pFw", "20170714/20170714_044000_pFw.ps"},
        {"America/New_York", recgen::Layout::dated, "", "nHn", "20170713/20170713_224000_nHn.ps"},
        {"Asia/Seoul", recgen::Layout::flat, "", "nDn", "20170714_114000_nDn.ps"},
        {"UTC", recgen::Layout::dated, "CH01__", "nDn", "20170714/CH01__20170714_024000_nDn.ps"},
    };
    for (const Case& c : cases) {
        recgen::Plan plan = plan_in("/hdda");
        plan.zone = c.zone;
        plan.layout = c.layout;
        plan.prefix = c.prefix;
        plan.flags = c.flags;
        const std::vector<recgen::Manifest> ms = recgen::generate(plan);
        ASSERT_EQ(ms.size(), 1u);
        // 02:40:00 UTC is 04:40:00 in Paris, 22:40:00 the day before in New York and 11:40:00 in
        // Seoul; flags close the name before ".ps", and prefix goes in front of the date.
        EXPECT_EQ(ms[0].local_name, c.local_name);
        EXPECT_EQ(ms[0].path, std::string("/hdda/") + c.local_name);
        // Drops the three characters ".ps" and appends ".idx".
        EXPECT_EQ(ms[0].idx_path, ms[0].path.substr(0, ms[0].path.size() - 3) + ".idx");
        struct stat st {};
        EXPECT_EQ(::stat(ms[0].idx_path.c_str(), &st), 0) << c.local_name;
        // The library reads the time back from the name, in the same zone.
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        // The TZ change is undone right after, so later cases and tests run in the default zone.
        EXPECT_EQ(time_file_name_2_time_t(ms[0].path.c_str()), plan.start) << c.local_name;
        ::unsetenv("TZ");
        ::tzset();
    }
}

// Paris 23:59:00 with two-minute files at one frame a second: by default the first file stops at
// 23:59:59 (1706655599) and the second starts at midnight; with cross_midnight the first runs all
// 120 seconds to 1706655659 and the second starts at 00:01:00.
TEST(RecordingGenerator, AFileEndsAtLocalMidnightUnlessToldOtherwise)
{
    for (bool cross : {false, true}) {
        // Separate directories keep the two runs from writing over each other's files.
        recgen::Plan plan = plan_in(cross ? "/tmp/cross" : "/tmp/split");
        ::mkdir(plan.disk.c_str(), 0755);
        plan.zone = "Europe/Paris";
        plan.start = 1706655540;   // 2024-01-30 23:59:00 in Paris
        plan.file_seconds = 120;
        plan.frame_rate = 1;
        plan.i_interval = 1;
        plan.audio_rate = 0;
        plan.file_count = 2;
        plan.cross_midnight = cross;
        const std::vector<recgen::Manifest> ms = recgen::generate(plan);
        ASSERT_EQ(ms.size(), 2u);
        EXPECT_EQ(ms[0].local_name, "20240130/20240130_235900_nDn.ps");
        EXPECT_EQ(ms[0].last_video_time, cross ? 1706655659u : 1706655599u);
        EXPECT_EQ(ms[1].local_name, cross ? "20240131/20240131_000100_nDn.ps" : "20240131/20240131_000000_nDn.ps");
        EXPECT_EQ(ms[1].first_video_time, cross ? 1706655660u : 1706655600u);
    }
}

TEST(RecordingGenerator, AnIdxEntryPerIFrameAtItsOwnOffset)
{
    recgen::Plan plan = plan_in("/tmp/idx");
    ::mkdir("/tmp/idx", 0755);
    // Cameras 1 and 2.
    plan.video_mask = 0x6;
    plan.idx_extra_kind = 7;
    plan.idx_partial_bytes = 13;
    const recgen::Manifest m = recgen::generate_file(plan, "/tmp/idx/x.ps", plan.start);
    const Bytes idx = test::file_bytes("/tmp/idx/x.idx");
    const Bytes file = test::file_bytes("/tmp/idx/x.ps");
    const std::uint32_t i_frames = m.cameras[1].i_frames.frames + m.cameras[2].i_frames.frames;
    ASSERT_GT(i_frames, 2u);
    // Each I-frame gets two 28-byte entries, the second of the extra kind, and 13 loose bytes
    // follow; 10 I-frames would give 20 entries and 573 bytes.
    EXPECT_EQ(m.idx_entries, 2 * i_frames);
    ASSERT_EQ(idx.size(), 28u * 2 * i_frames + 13);
    // Steps over entry pairs; the bound e + 28 <= size leaves the trailing 13 bytes out of the
    // loop.
    for (std::size_t e = 0; e + 28 <= idx.size(); e += 56) {
        const unsigned char* entry = idx.data() + e;
        // Byte 1 holds the kind, 2 for an I-frame's own entry; byte 0 is the camera, repeated in
        // the extra entry.
        EXPECT_EQ(entry[1], 2);
        EXPECT_EQ(entry[28 + 1], 7) << "the extra kind behind it";
        EXPECT_EQ(entry[28], entry[0]);
        // Offset at byte 4 and time at byte 8; the offset must land on that camera's I-frame
        // header, carrying the same time.
        const std::uint32_t offset = rec_get_u32(entry + 4);
        const auto time = static_cast<std::int32_t>(rec_get_u32(entry + 8));
        ASSERT_LT(offset + 32, file.size());
        const unsigned char* h = file.data() + offset;
        // Comparing hex text makes a mismatch show the four bytes in the failure message.
        EXPECT_EQ(test::hex_bytes(h, 4), test::hex_bytes(std::vector<unsigned char>{0, 0, 1, static_cast<unsigned char>(0xE0 + entry[0])}));
        EXPECT_EQ(h[27] & 3, 1) << "an I-frame";
        EXPECT_EQ(static_cast<std::int32_t>(test::be32(h + 28)), time);
    }
}

// Each change on its own must make generate throw invalid_argument; a normal return gives false,
// and any other exception escapes and fails the test.
TEST(RecordingGenerator, PlansThatCannotBeMade)
{
    auto refused = [](void (*change)(recgen::Plan&)) {
        recgen::Plan plan = plan_in("/tmp/refused");
        change(plan);
        try {
            recgen::generate(plan);
        } catch (const std::invalid_argument&) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(refused([](recgen::Plan& p) { p.video_mask = 0x10000; }));
    EXPECT_TRUE(refused([](recgen::Plan& p) { p.zone = "Mars/Olympus"; }));
    // A zone naming a path outside the zone names must be refused too.
    EXPECT_TRUE(refused([](recgen::Plan& p) { p.zone = "../../etc/passwd"; }));
    EXPECT_TRUE(refused([](recgen::Plan& p) { p.i_size = PS_FRAME_SIZE_MAX + 1; }));
    EXPECT_TRUE(refused([](recgen::Plan& p) { p.audio_size = 35; }));
    EXPECT_TRUE(refused([](recgen::Plan& p) { p.flags = "ab"; }));
    EXPECT_TRUE(refused([](recgen::Plan& p) { p.info_version = 6; }));
    EXPECT_TRUE(refused([](recgen::Plan& p) { p.audio_rate = 7; }));
}

#if DVR_BOARD_NEWER
// ---- the command line ----------------------------------------------------------------------

platform::Exit recgen_run(std::vector<std::string> args)
{
    // argv[0] becomes the built recgen binary; args is not changed after this, so the c_str
    // pointers stay valid, and argv ends in a null.
    args.insert(args.begin(), test::build::recgen);
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Output and errors are both captured, and a run longer than two minutes is not waited for.
    const platform::Result<platform::Exit> done = platform::run({.argv = argv.data(),
                                                       .output = platform::Stream::capture,
                                                       .errors = platform::Stream::capture,
                                                       .timeout = std::chrono::minutes(2)});
    EXPECT_TRUE(done.ok()) << args[0];
    // A failed run returns a default Exit, so the caller's exited check fails rather than reading
    // a missing value.
    return done.ok() ? done.value() : platform::Exit {};
}

// The arguments of the first example that --help shows from `first` on: its lines up to
// the first one that does not end in a backslash, "quoted words" as one.
std::vector<std::string> example(const std::string& help, const std::string& first)
{
    // Takes the text after `first`, joins its continued lines, then splits it into words.
    std::vector<std::string> args;
    std::size_t at = help.find(first);
    EXPECT_NE(at, std::string::npos) << first;
    if (at == std::string::npos)
        return args;
    std::string text;
    // A line ending in a backslash loses it and continues; "--disk /hdda \" then "--quiet" join as
    // "--disk /hdda  --quiet ".
    for (at += first.size();;) {
        const std::size_t end = help.find('\n', at);
        std::string line = help.substr(at, end - at);
        const bool more = !line.empty() && line.back() == '\\';
        text += (more ? line.substr(0, line.size() - 1) : line) + " ";
        if (!more || end == std::string::npos)
            break;
        at = end + 1;
    }
    std::istringstream words(text);
    std::string word, quoted;
    while (words >> word) {
        // Words from one opening with a quote are joined with single spaces until one ends in a
        // quote, then both quotes are stripped; "\"a" and "b\"" give a b. Requiring more than one
        // character stops a lone quote from closing itself.
        if (!quoted.empty() || word.front() == '"') {
            quoted += (quoted.empty() ? "" : " ") + word;
            if (quoted.size() > 1 && quoted.back() == '"') {
                args.push_back(quoted.substr(1, quoted.size() - 2));
                quoted.clear();
            }
            continue;
        }
        args.push_back(word);
    }
    return args;
}

TEST(RecordingGeneratorCommand, TheDayOfRecordingsThatHelpShows)
{
    const platform::Exit help = recgen_run({"--help"});
    ASSERT_TRUE(help.exited(0)) << help.output;
    // Every fault from 1 through short_file must be named somewhere in the help text.
    for (int f = 1; f <= static_cast<int>(recgen::Fault::short_file); ++f)
        EXPECT_NE(help.output.find(recgen::fault_name(static_cast<recgen::Fault>(f))), std::string::npos)
            << recgen::fault_name(static_cast<recgen::Fault>(f));

    // The day as shown, with frames of 40 bytes so that it fits the test's memory, onto the
    // world's /hdda.
    std::vector<std::string> day = example(help.output, "\n  recgen ");
    // The example must begin with --disk /hdda, the world's recording disk.
    ASSERT_GE(day.size(), 10u);
    EXPECT_EQ(day[0], "--disk");
    EXPECT_EQ(day[1], "/hdda");
    // Frame sizes of 40 bytes for every kind are appended after the example's own arguments.
    for (const char* size : {"--i-size", "--p-size", "--audio-size"}) {
        day.push_back(size);
        day.push_back("40");
    }
    const platform::Exit made = recgen_run(day);
    ASSERT_TRUE(made.exited(0)) << made.output;
    // A successful run prints nothing.
    EXPECT_EQ(made.output, "") << "--quiet";
    for (int hour = 0; hour < 24; ++hour) {
        char name[64];
        // One file an hour, 00 through 23, on 2024-01-31 in the dated layout.
        std::snprintf(name, sizeof name, "/hdda/20240131/20240131_%02d0000_nDn", hour);
        const Bytes ps = test::file_bytes(std::string(name) + ".ps");
        const Bytes idx = test::file_bytes(std::string(name) + ".idx");
        // Four cameras at two frames a second, audio on two once a second, for an hour.
        const Counted n = count(ps);
        // 3600 seconds × (4 cameras × 2 + 2 audio) = 36000 frames.
        EXPECT_EQ(n.frames, 3600u * (4 * 2 + 2)) << name;
        EXPECT_EQ(n.end, ps.size()) << name;
        EXPECT_EQ(n.video_mask, 0xFu) << name;
        EXPECT_EQ(n.audio_mask, 0x3u) << name;
        // 1706655600 is one minute after 23:59:00 Paris time on 2024-01-30, so midnight there;
        // each hour's file starts 3600 seconds later.
        EXPECT_EQ(n.first_video, 1706655600u + 3600u * static_cast<unsigned>(hour)) << name;
        EXPECT_EQ(n.last_video, n.first_video + 3599) << name;
        // 4 cameras × 3600 I-frames × 28 bytes = 403200 bytes.
        EXPECT_EQ(idx.size(), 28u * 3600 * 4) << name << ": an entry per I-frame, one a second per camera";
    }
    struct stat st {};
    // No next day's directory may be made.
    EXPECT_NE(::stat("/hdda/20240201", &st), 0) << "the day ends at midnight";
}

TEST(RecordingGeneratorCommand, ManifestsAndRefusals)
{
    // Scratch goes on the world's own recording disk, never below /tmp: the world binds the
    // checkout at its host path, which may be a path there.
    // What the command prints is the library's manifest of the same plan.
    const platform::Exit made =
        recgen_run({"--disk", "/hdda/cli", "--flat", "--no-idx", "--bytes", "64K", "--count", "2", "--video", "0x5",
                    "--audio", "0x4", "--fault", "garbage", "--fault-file", "1", "--seed", "9"});
    ASSERT_TRUE(made.exited(0)) << made.output;
    // The same plan built in the library, written to /hdda/lib so the two runs don't collide.
    recgen::Plan plan;
    plan.disk = "/hdda/lib";
    plan.layout = recgen::Layout::flat;
    plan.write_idx = false;
    plan.file_bytes = 64 << 10;
    plan.file_count = 2;
    plan.video_mask = 0x5;
    plan.audio_mask = 0x4;
    plan.fault = recgen::Fault::garbage;
    plan.fault_file = 1;
    plan.seed = 9;
    std::string want;
    for (const recgen::Manifest& m : recgen::generate(plan))
        want += recgen::to_text(m) + "\n";
    std::string got = made.output;
    // Both prefixes are 10 characters, so replacing them makes the command's paths read as the
    // library's.
    for (std::size_t at; (at = got.find("/hdda/cli/")) != std::string::npos;)
        got.replace(at, 10, "/hdda/lib/");
    EXPECT_EQ(got, want);
    EXPECT_NE(got.find("walk_stop = end of data"), std::string::npos);
    EXPECT_NE(got.find("fault_offset = "), std::string::npos);
    // Same plan and seed through the command and the library must give the same bytes.
    EXPECT_EQ(test::file_bytes("/hdda/cli/20170714_024000_nDn.ps"), test::file_bytes("/hdda/lib/20170714_024000_nDn.ps"));

    // A disk's directory that is not there yet is made, with the day's directory in it.
    const platform::Exit fresh = recgen_run({"--disk", "/hdda/fresh", "--seconds", "1", "--quiet"});
    EXPECT_TRUE(fresh.exited(0)) << fresh.output;
    struct stat st {};
    EXPECT_EQ(::stat("/hdda/fresh/20170714/20170714_024000_nDn.ps", &st), 0);
    EXPECT_EQ(::stat("/hdda/fresh/20170714/20170714_024000_nDn.idx", &st), 0);

    struct Case {
        // Status 2 is expected for bad arguments, 1 for failures while running.
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--frobnicate"}, 2, "recgen: unknown option --frobnicate"},
        {{"--fault", "everything"}, 2, "recgen: no fault everything"},
        {{"--count", "-1"}, 2, "recgen: --count: not a number: -1"},
        {{"--bytes", "12X"}, 2, "recgen: --bytes: not a number: 12X"},
        {{"--seconds"}, 2, "recgen: --seconds needs a value"},
        {{"--disk", "/hdda/r", "--zone", "Mars/Olympus"}, 1, "recgen: no time zone \"Mars/Olympus\""},
        {{"--disk", "/nowhere/at/all"}, 1, "recgen: mkdir /nowhere/at/all: No such file or directory"},
    };
    for (const Case& c : cases) {
        const platform::Exit refused = recgen_run(c.args);
        EXPECT_TRUE(refused.exited(c.status)) << c.says << ": " << refused.output;
        // Only the first line of output is compared with the expected message.
        EXPECT_EQ(refused.output.substr(0, refused.output.find('\n')), c.says);
    }
}
#endif

}  // namespace
}  // namespace dvr
