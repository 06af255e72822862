// The frame walk over recordings of every kind the generator makes, faults included: the
// frames it meets, why it stops and what it prints; the search for a frame start against a
// byte-at-a-time search written here; the frame scan of the two oldest info-block versions.
#include "storage/recording/frame_reader.hpp"
#include "storage/recording/ps_file.h"

#include "system/record.h"
#include "tests/storage/ps_bytes.hpp"
#include "tests/support/output.hpp"
#include "tools/recgen/recgen.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace dvr {
namespace {

using recording::Frame;
using recording::FrameReader;
using recording::Stop;
using test::Bytes;
using test::Header;

// ---- the search for a frame start --------------------------------------------------------

// The search as the format describes it: a byte at a time into a window of the last four
// bytes read, until they are 00 00 01 and a byte of 0xC0 or more; the start is 4 bytes back.
// A start needs four bytes read by this search.
struct Searched {
    // Set only when four bytes read by the search end in a start; a start that begins before
    // `from` does not count.
    bool found;
    // On success this is the start's first byte; on failure it is the end of the file, or `from`
    // when `from` lies past the end.
    off_t offset;       // where the descriptor is left
    // The exact text the library prints, compared character for character, so any change to its
    // wording shows up here.
    std::string lines;
};
// The reference model. Each byte read is shifted into a 32-bit window that holds only the last
// four bytes, and a counter of bytes read makes sure the window's zeroed start can never pass for
// the 00 00 of a start. Without the counter, bytes 00 01 C0 right at `from` would give window
// 0x000001C0 after three reads and be reported at from - 1.
Searched search_by_bytes(const Bytes& file, off_t from, const std::string& name)
{
    // The search's opening lines are three blank lines, then the name and the position it starts
    // from. The name is the same path that the library is given.
    Searched s {false, from, "\n\n\ns_skip_invalid_frame(): file=" + name + ", pos=" + std::to_string(from) + "\n"};
    std::uint32_t window = 0;
    int read = 0;
    // If `from` is at or past the end, nothing is read and the search fails with no window at all.
    for (off_t p = from; p < static_cast<off_t>(file.size()); ++p) {
        window = window << 8 | file[static_cast<std::size_t>(p)];
        // The top three bytes must be exactly 00 00 01. For example, 00 00 00 01 E1 matches only
        // once the 00 before 01 has shifted out, at the E1.
        if (++read >= 4 && (window >> 8) == 0x000001 && (window & 0xFF) >= 0xC0) {
            s.found = true;
            // The loop stands on the start's last byte. A start written at 300..303 is found with
            // p = 303, and the offset becomes 303 + 1 - 4 = 300.
            s.offset = p + 1 - 4;
            // "Fraem" is matched as the library prints it; correcting the spelling here alone
            // would fail every case that finds a start.
            s.lines += "Get Fraem body: OK, file=" + name + ", pos=" + std::to_string(s.offset) + "\n";
            return s;
        }
    }
    // A failed search leaves the descriptor where reading stopped. For a 1000-byte file searched
    // from 2000, that is still 2000, because nothing was read.
    s.offset = std::max<off_t>(from, static_cast<off_t>(file.size()));
    s.lines += "Check frame start-marker: Error read file(" + name + ")\n";
    return s;
}

// Runs the library's search on a real descriptor that has first been seeked to `from`. The result
// is return value 1 for a find, and lseek(fd, 0, SEEK_CUR) for where the search left the
// descriptor. Its printed lines are captured for the comparison.
Searched search_by_library(const std::string& path, off_t from)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ::lseek(fd, from, SEEK_SET);
    test::CaptureOutput output;
    const int found = s_skip_invalid_frame(fd, path.c_str());
    // The position is read before close, and the captured text is taken while the CaptureOutput is
    // still alive.
    Searched s {found == 1, ::lseek(fd, 0, SEEK_CUR), output.out()};
    ::close(fd);
    return s;
}

void expect_same_search(const Bytes& file, off_t from, const std::string& what)
{
    // One fixed path for both searches, so that the file name in their printed lines is the same.
    const std::string path = "/tmp/search.ps";
    ASSERT_TRUE(test::write_bytes(path, file));
    const Searched want = search_by_bytes(file, from, path);
    const Searched got = search_by_library(path, from);
    EXPECT_EQ(got.found, want.found) << what;
    EXPECT_EQ(got.offset, want.offset) << what;
    EXPECT_EQ(got.lines, want.lines) << what;
}

// Seeded, so a given seed always gives the same file. Because no byte is 00 or 01, the only starts
// are the ones a case patches in.
Bytes noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes b(size);
    for (auto& byte : b)
        byte = static_cast<unsigned char>(0x80 | (random() & 0x3F));   // 0x80..0xBF: never a start
    return b;
}

TEST(RecordingFrameStart, CasesOfTheSearch)
{
    // Patches at 17 + buffer - 4 through 17 + buffer put a start wholly inside the first read,
    // then across its end at each split, then wholly in the second read.
    constexpr std::size_t buffer = 64 << 10;   // the search's reads
    struct Case {
        const char* what;
        std::size_t size;
        off_t from;
        // Each pair holds a file offset and the bytes written there over the noise, in order.
        std::vector<std::pair<std::size_t, std::vector<unsigned>>> patches;
    } cases[] = {
        {"a start right where it begins", 1000, 100, {{100, {0, 0, 1, 0xE0}}}},
        {"the lowest start byte", 1000, 100, {{300, {0, 0, 1, 0xC0}}}},
        {"BF is no start", 1000, 100, {{300, {0, 0, 1, 0xBF}}, {500, {0, 0, 1, 0xC3}}}},
        {"three zeros", 1000, 100, {{300, {0, 0, 0, 1, 0xE1}}}},
        {"one zero", 1000, 100, {{300, {0x80, 0, 1, 0xE1}}, {700, {0, 0, 1, 0xFF}}}},
        {"a start half before the search", 1000, 102, {{100, {0, 0, 1, 0xE0}}, {800, {0, 0, 1, 0xE0}}}},
        {"a start the search has not read four bytes of", 1000, 99, {{100, {0, 0, 1, 0xE0}}}},
        {"none", 5000, 0, {}},
        {"the file ends in 00 00 01", 1000, 10, {{997, {0, 0, 1}}}},
        {"the file ends in a start", 1000, 10, {{996, {0, 0, 1, 0xC4}}}},
        {"nothing left", 1000, 1000, {}},
        {"from past the end", 1000, 2000, {}},
        {"an empty file", 0, 0, {}},
        {"across the first read's end, 0", 3 * buffer, 17, {{17 + buffer - 4, {0, 0, 1, 0xE0}}}},
        {"across the first read's end, 1", 3 * buffer, 17, {{17 + buffer - 3, {0, 0, 1, 0xE0}}}},
        {"across the first read's end, 2", 3 * buffer, 17, {{17 + buffer - 2, {0, 0, 1, 0xE0}}}},
        {"across the first read's end, 3", 3 * buffer, 17, {{17 + buffer - 1, {0, 0, 1, 0xE0}}}},
        {"across the first read's end, 4", 3 * buffer, 17, {{17 + buffer, {0, 0, 1, 0xE0}}}},
        {"a near miss across it", 3 * buffer, 0, {{buffer - 2, {0, 0, 1, 0xB0}}, {2 * buffer + 5, {0, 0, 1, 0xD0}}}},
        {"far on", 5 * buffer + 11, 3, {{5 * buffer + 3, {0, 0, 1, 0xE7}}}},
    };
    // Every case uses noise with seed 1, so cases differ only by size, their patches and `from`.
    for (const Case& c : cases) {
        Bytes file = noise(c.size, 1);
        for (const auto& [at, values] : c.patches)
            for (std::size_t k = 0; k < values.size(); ++k)
                file[at + k] = static_cast<unsigned char>(values[k]);
        expect_same_search(file, c.from, c.what);
    }
}

TEST(RecordingFrameStart, RandomFilesFindWhatAByteAtATimeSearchFinds)
{
    // Bytes drawn so that zeros, ones and start bytes are common and whole starts rare, over
    // sizes that cross the search's reads.
    std::mt19937 random(21);
    // Sizes run from 1 byte to 200 KiB, so many files span several of the search's 64 KiB reads.
    for (int round = 0; round < 60; ++round) {
        const std::size_t size = 1 + random() % (200 << 10);
        // Kept low so that 00 00 01 sequences, and whole starts, stay rare.
        const unsigned ones = 1 + random() % 1000;   // per million
        Bytes file(size);
        for (auto& byte : file) {
            const unsigned r = random() % 1000000;
            // r is in parts per million. With ones = 500: below 300000 gives 00, the next 500 give
            // 01, up to 600000 gives a start byte C0..FF, and anything else gives a byte below C0.
            byte = r < 300000 ? 0x00 : r < 300000 + ones ? 0x01 : r < 600000 ? 0xC0 + random() % 0x40 : random() % 0xC0;
        }
        // `from` may be `size` or `size + 1`, so searches from the end and from past it are
        // checked too.
        const off_t from = static_cast<off_t>(random() % (size + 2));
        expect_same_search(file, from, "round " + std::to_string(round));
    }
}

// A pipe and descriptor -1 give no file to read. Both return 0 and print the failure line, with
// position 0 and, for a null name, "(null)".
TEST(RecordingFrameStart, ADescriptorWithoutAFileToRead)
{
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    test::CaptureOutput output;
    EXPECT_EQ(s_skip_invalid_frame(pipe_ends[0], "pipe"), 0);
    EXPECT_EQ(s_skip_invalid_frame(-1, nullptr), 0);
    EXPECT_EQ(output.out(),
              "\n\n\ns_skip_invalid_frame(): file=pipe, pos=0\nCheck frame start-marker: Error read file(pipe)\n"
              "\n\n\ns_skip_invalid_frame(): file=(null), pos=0\nCheck frame start-marker: Error read file((null))\n");
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// ---- walks over generated recordings -----------------------------------------------------

recgen::Plan small_plan()
{
    // A short recording kept small for speed. Video mask 0x5 gives cameras 0 and 2, with one audio
    // channel, five frames a second and an I-frame every fifth frame. No index is written, and
    // fault_frame chooses which frame a planned fault replaces.
    recgen::Plan p;
    p.disk = "/tmp/rec";
    p.start = 1700000000;
    p.file_seconds = 4;
    p.video_mask = 0x5;
    p.audio_mask = 0x1;
    p.frame_rate = 5;
    p.i_interval = 5;
    p.audio_rate = 2;
    p.i_size = 3000;
    p.p_size = 700;
    p.audio_size = 100;
    p.write_idx = false;
    p.fault_frame = 7;
    return p;
}

// Everything a walk reports, so that one call can be checked against a manifest.
struct Walked {
    std::vector<recgen::FrameEntry> frames;
    Stop stop;
    off_t offset;
    // How many times the walk searched for a frame start; it must equal the generator's count.
    unsigned resyncs;
    std::string out;
};

// Puts a Frame into the manifest's FrameEntry form, so that same_frames can compare the two field
// by field. Channel, picture type and marks are narrowed to single bytes there.
recgen::FrameEntry entry_of(const Frame& f)
{
    return {f.offset, f.size(), static_cast<std::uint8_t>(f.channel()), f.video(),
            static_cast<std::uint8_t>(f.picture_type()), f.time(), static_cast<std::uint8_t>(f.event_marks())};
}

// Steps with next() and moves past each payload with skip() without reading it, until next()
// returns null. The reason for stopping, the position and the resync count are read only after
// that. Everything the walk prints is captured.
Walked walk(FrameReader& reader)
{
    Walked w;
    test::CaptureOutput output;
    while (const Frame* f = reader.next()) {
        w.frames.push_back(entry_of(*f));
        reader.skip();
    }
    w.stop = reader.stop();
    w.offset = reader.offset();
    w.resyncs = reader.resynchronisations();
    w.out = output.out();
    return w;
}

// Resynchronisation is on unless a test turns it off to see what the parser does without the
// search.
Walked walk(const std::string& path, bool resynchronise = true)
{
    // The name given here is what the reader's messages print as the file.
    FrameReader reader(path.c_str(), {.name = path.c_str(), .resynchronise = resynchronise});
    EXPECT_TRUE(reader) << path;
    return walk(reader);
}

::testing::AssertionResult same_frames(const std::vector<recgen::FrameEntry>& got,
                                       const std::vector<recgen::FrameEntry>& want)
{
    // Sizes are compared first, so the loop below never indexes past either vector.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " frames, not " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& g = got[i];
        const auto& w = want[i];
        // The first frame that differs in any field ends the check, and its index and both offsets
        // and sizes are reported.
        if (g.offset != w.offset || g.size != w.size || g.channel != w.channel || g.video != w.video ||
            g.picture_type != w.picture_type || g.time != w.time || g.marks != w.marks)
            return ::testing::AssertionFailure() << "frame " << i << " at " << g.offset << " (want " << w.offset
                                                 << ", size " << g.size << "/" << w.size << ")";
    }
    return ::testing::AssertionSuccess();
}

// The debug line's text, without its time stamp.
std::string without_stamps(const std::string& out)
{
    // Removes a leading "[…] : " prefix from each line. For example, "[x] : File(a)\n" becomes
    // "File(a)\n". Lines without a prefix, and a last line with no newline, are kept whole.
    std::string text;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        // Only lines that begin with '[' are cut, at their first "] : ".
        if (line.rfind("[", 0) == 0 && line.find("] : ") != std::string::npos)
            line = line.substr(line.find("] : ") + 4);
        text += line;
        at = end;
    }
    return text;
}

// Every generator fault is checked against info-block versions 5 and 3. The reader's frames, stop
// and resyncs must match the manifest, and its printed lines must match the table once PATH,
// OFFSET and NEXT are filled in.
TEST(RecordingFrameWalk, EveryFaultOfTheGeneratorMeetsItsManifest)
{
    using recgen::Fault;
    struct Case {
        Fault fault;
        Stop stop;
        const char* message;   // printed, with PATH and OFFSET (the manifest's fault offset)
    } cases[] = {
        {Fault::none, Stop::end_of_data, ""},
        {Fault::size_below_minimum, Stop::bad_header, "File(PATH, pos=OFFSET) corrupted, Invalid cur size=16\n"},
        {Fault::size_above_limit, Stop::bad_header, "File(PATH, pos=OFFSET) corrupted, Invalid cur size=1571841\n"},
        {Fault::bad_stream_id, Stop::bad_header, "File(PATH, pos=OFFSET) corrupted, Invalid data type=d0\n"},
        {Fault::video_picture_type_0, Stop::bad_header, "File(PATH, pos=OFFSET) corrupted, Invalid PIC type=0\n"},
        {Fault::audio_picture_type_0, Stop::bad_header, "File(PATH, pos=OFFSET) corrupted, Invalid PIC type=0\n"},
        {Fault::garbage, Stop::end_of_data, "\n\n\ns_skip_invalid_frame(): file=PATH, pos=OFFSET+4\nGet Fraem body: OK, "
                                            "file=PATH, pos=NEXT\n"},
        {Fault::cut_frame, Stop::cut_frame, ""},
        {Fault::cut_header, Stop::cut_header, ""},
        {Fault::bad_version, Stop::end_of_data, ""},
        {Fault::short_file, Stop::end_of_data, ""},
    };
    // The walk must not depend on the info block's version.
    for (int version : {5, 3}) {
        for (const Case& c : cases) {
            recgen::Plan plan = small_plan();
            plan.info_version = version;
            plan.fault = c.fault;
            const std::string path = "/tmp/walk.ps";
            // The manifest holds the frames a reader must find, why it must stop, where the fault
            // lies and how many resyncs it causes.
            const recgen::Manifest m = recgen::generate_file(plan, path, plan.start);
            const std::string what = std::string(recgen::fault_name(c.fault)) + " v" + std::to_string(version);
            EXPECT_EQ(m.stop, c.stop) << what;

            const Walked w = walk(path);
            EXPECT_TRUE(same_frames(w.frames, m.frames)) << what;
            EXPECT_EQ(w.stop, c.stop) << what;
            EXPECT_EQ(w.resyncs, m.resynchronisations) << what;

            std::string message = c.message;
            // Replaces every occurrence of the key, searching again from the start each time.
            auto replace = [&](const std::string& key, const std::string& value) {
                for (auto at = message.find(key); at != std::string::npos; at = message.find(key))
                    message.replace(at, key.size(), value);
            };
            replace("PATH", path);
            // "OFFSET+4" must be filled in before "OFFSET". Otherwise, with a fault at 391, the
            // line would read "391+4" instead of "395".
            replace("OFFSET+4", std::to_string(m.fault_offset + 4));
            replace("OFFSET", std::to_string(m.fault_offset));
            replace("NEXT", std::to_string(m.fault_offset + static_cast<off_t>(plan.garbage_bytes)));
            EXPECT_EQ(without_stamps(w.out), message) << what;
            // The reader stays on the bad header rather than past it, which is what lets
            // skip_header step over exactly that header.
            if (c.stop == Stop::bad_header) {
                EXPECT_EQ(w.offset, m.fault_offset) << what << ": the walk stands on the bad header";
                EXPECT_FALSE(m.frames_after_bad_header.empty()) << what;
            }
        }
    }
}

// After a bad-header stop, skip_header moves 32 bytes past the header, and the walk then goes on
// to the frames the manifest lists behind it.
TEST(RecordingFrameWalk, GoingOnAfterABadHeaderFindsTheFramesBehindIt)
{
    for (auto fault : {recgen::Fault::size_below_minimum, recgen::Fault::size_above_limit,
                       recgen::Fault::bad_stream_id, recgen::Fault::audio_picture_type_0}) {
        recgen::Plan plan = small_plan();
        plan.fault = fault;
        const recgen::Manifest m = recgen::generate_file(plan, "/tmp/bad.ps", plan.start);
        FrameReader reader("/tmp/bad.ps", {.name = "/tmp/bad.ps"});
        // Captures and discards the bad-header message, which is already checked by the test
        // above.
        test::CaptureOutput quiet;
        while (reader.next())
            reader.skip();
        ASSERT_EQ(reader.stop(), Stop::bad_header) << recgen::fault_name(fault);
        reader.skip_header();
        EXPECT_EQ(reader.offset(), m.fault_offset + 32);
        const Walked after = walk(reader);
        EXPECT_TRUE(same_frames(after.frames, m.frames_after_bad_header)) << recgen::fault_name(fault);
        EXPECT_EQ(after.stop, Stop::end_of_data);
    }
}

// The search begins four bytes past the fault. With 3 garbage bytes, the next frame starts at
// fault + 3, so its first byte is behind the search and it is never found, as in the "start half
// before the search" case. With 4 or more bytes it is found.
TEST(RecordingFrameWalk, GarbageShorterThanFourBytesHidesTheFrameBehindIt)
{
    recgen::Plan clean = small_plan();
    // The frame count of the same plan without a fault, as the baseline.
    const std::size_t frames = recgen::generate_file(clean, "/tmp/clean.ps", clean.start).frames.size();
    for (std::size_t garbage : {1u, 3u, 4u, 5u}) {
        recgen::Plan plan = small_plan();
        plan.fault = recgen::Fault::garbage;
        plan.garbage_bytes = garbage;
        const recgen::Manifest m = recgen::generate_file(plan, "/tmp/garbage.ps", plan.start);
        const Walked w = walk("/tmp/garbage.ps");
        EXPECT_TRUE(same_frames(w.frames, m.frames)) << garbage;
        EXPECT_EQ(w.stop, Stop::end_of_data);
        // Hidden means one frame fewer than clean, and also no manifest entry at fault + garbage.
        const bool hidden = garbage < 4;
        EXPECT_EQ(w.frames.size(), frames - (hidden ? 1 : 0)) << garbage;
        EXPECT_EQ(std::count_if(m.frames.begin(), m.frames.end(),
                                [&](const recgen::FrameEntry& f) { return f.offset == m.fault_offset + static_cast<off_t>(garbage); }),
                  hidden ? 0 : 1)
            << garbage;
    }
}

// Appends the first `count` bytes of a frame, or of noise, after a clean recording. From 1 to 31
// bytes is a cut header whatever they contain. A complete 32-byte header with no payload is a cut
// frame and still counts as a frame. 40 bytes of noise hold no start.
TEST(RecordingFrameWalk, BytesBehindTheLastFrame)
{
    recgen::Plan plan = small_plan();
    const recgen::Manifest m = recgen::generate_file(plan, "/tmp/clean.ps", plan.start);
    const Bytes clean = test::file_bytes("/tmp/clean.ps");
    Header h(0xE0, 700, 2);
    struct Case {
        std::size_t count;
        bool header;   // the beginning of a header, else noise
        Stop stop;
    } cases[] = {
        {0, true, Stop::end_of_data}, {1, true, Stop::cut_header},   {16, true, Stop::cut_header},
        {31, true, Stop::cut_header}, {31, false, Stop::cut_header}, {32, true, Stop::cut_frame},
        {40, false, Stop::no_frame_start},
    };
    for (const Case& c : cases) {
        Bytes file = clean;
        // frame(700) gives a header and its payload, of which only the first `count` bytes are
        // used.
        const Bytes tail = c.header ? h.frame(700) : noise(c.count, 3);
        file.insert(file.end(), tail.begin(), tail.begin() + static_cast<long>(c.count));
        ASSERT_TRUE(test::write_bytes("/tmp/tail.ps", file));
        const Walked w = walk("/tmp/tail.ps");
        EXPECT_EQ(w.stop, c.stop) << c.count << (c.header ? " of a header" : " of noise");
        EXPECT_EQ(w.frames.size(), m.frames.size() + (c.stop == Stop::cut_frame ? 1 : 0)) << c.count;
    }
}

// Inserts 40 bytes of 0x80 before frame 3. Without the search, the parser reads 0x80 as the data
// type and stops on a bad header at that offset. With the search, no frame is lost, because 0x80
// can never form a start.
TEST(RecordingFrameWalk, WithoutTheSearchANonStartGoesToTheParser)
{
    recgen::Plan plan = small_plan();
    const recgen::Manifest m = recgen::generate_file(plan, "/tmp/clean.ps", plan.start);
    Bytes file = test::file_bytes("/tmp/clean.ps");
    // Frames 0 to 2 lie before the junk and still parse.
    const off_t at = m.frames[3].offset;
    const Bytes junk(40, 0x80);
    file.insert(file.begin() + at, junk.begin(), junk.end());
    ASSERT_TRUE(test::write_bytes("/tmp/junk.ps", file));

    const Walked plain = walk("/tmp/junk.ps", false);
    EXPECT_EQ(plain.frames.size(), 3u);
    EXPECT_EQ(plain.stop, Stop::bad_header);
    EXPECT_EQ(without_stamps(plain.out), "File(/tmp/junk.ps, pos=" + std::to_string(at) +
                                             ") corrupted, Invalid data type=80\n");
    const Walked searching = walk("/tmp/junk.ps", true);
    EXPECT_EQ(searching.frames.size(), m.frames.size());
    EXPECT_EQ(searching.stop, Stop::end_of_data);
}

TEST(RecordingFrameWalk, PayloadsReadWithTheirChecksums)
{
    recgen::Plan plan = small_plan();
    plan.fault = recgen::Fault::cut_frame;
    const recgen::Manifest m = recgen::generate_file(plan, "/tmp/payload.ps", plan.start);
    const Bytes file = test::file_bytes("/tmp/payload.ps");
    // A 4096-byte buffer for the reads of headers and payloads.
    FrameReader reader("/tmp/payload.ps", {.name = "/tmp/payload.ps", .buffer = 4096});
    std::size_t count = 0;
    while (const Frame* f = reader.next()) {
        const Frame frame = *f;
        const auto payload = reader.read_payload();
        // The header bytes and the payload put back together must equal the file's own bytes at
        // the frame's offset.
        Bytes whole(frame.header.begin(), frame.header.end());
        whole.insert(whole.end(), payload.begin(), payload.end());
        const bool last = count + 1 == m.frames.size();
        // The last frame is cut, so its bytes run only to the end of the file: m.size minus its
        // offset, not its stated size.
        ASSERT_EQ(whole.size(), last ? m.size - static_cast<std::uint64_t>(frame.offset) : frame.size()) << count;
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), file.begin() + frame.offset)) << count;
        if (!last) {
            EXPECT_EQ(ps_frame_check_payload(whole.data(), static_cast<int>(whole.size())), frame.video() ? 0 : 1)
                << count << (frame.video() ? " video" : " audio: its time in the stamp's bytes");
        }
        ++count;
    }
    EXPECT_EQ(count, m.frames.size());
    // After the cut frame, the reader stands at the end of the file.
    EXPECT_EQ(reader.stop(), Stop::cut_frame);
    EXPECT_EQ(static_cast<std::uint64_t>(reader.offset()), m.size);
}

// A symlink is refused with ELOOP and a missing file with ENOENT. An unopened reader yields no
// frame and stops with read_error. A directory given as a descriptor fails only on its first read,
// with EISDIR.
TEST(RecordingFrameWalk, WhatCannotBeOpenedOrRead)
{
    ASSERT_EQ(::symlink("/tmp/clean.ps", "/tmp/link.ps"), 0);
    FrameReader link("/tmp/link.ps", {});
    EXPECT_FALSE(link);
    EXPECT_EQ(link.error(), ELOOP);
    FrameReader missing("/tmp/missing.ps", {});
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_EQ(missing.next(), nullptr);
    EXPECT_EQ(missing.stop(), Stop::read_error);

    const int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);
    FrameReader reader(dir, {}, 0);
    EXPECT_EQ(reader.next(), nullptr);
    EXPECT_EQ(reader.stop(), Stop::read_error);
    EXPECT_EQ(reader.error(), EISDIR);
    ::close(dir);
}

TEST(RecordingFrameWalk, OffsetsPastFourGibibytes)
{
    // One camera, with every frame at or near the largest frame size, fills 4 GiB + 16 MiB with
    // few frames. The file is sparse and crosses midnight.
    recgen::Plan plan = small_plan();
    plan.video_mask = 0x1;
    plan.audio_mask = 0x1;
    plan.frame_rate = 2;
    plan.i_interval = 2;
    plan.audio_rate = 1;
    plan.i_size = PS_FRAME_SIZE_MAX;
    plan.p_size = PS_FRAME_SIZE_MAX - 1000;
    plan.file_bytes = (4ULL << 30) + (16 << 20);
    plan.cross_midnight = true;
    plan.sparse = true;
    const recgen::Manifest m = recgen::generate_file(plan, "/tmp/big.ps", plan.start);
    ASSERT_GT(m.size, 4ULL << 30);
    struct stat st {};
    ASSERT_EQ(::stat("/tmp/big.ps", &st), 0);
    // st_blocks counts 512-byte units. Under 64 MiB allocated shows that only the headers were
    // written.
    EXPECT_LT(st.st_blocks * 512, 64 << 20) << "the payloads are holes";

    const Walked w = walk("/tmp/big.ps");
    EXPECT_TRUE(same_frames(w.frames, m.frames));
    EXPECT_EQ(w.stop, Stop::end_of_data);
    // A frame offset past 4 GiB only comes back right if offsets are kept in 64 bits all the way.
    EXPECT_GT(w.frames.back().offset, static_cast<off_t>(4ULL << 30));
    EXPECT_EQ(static_cast<std::uint64_t>(w.offset), m.size);
}

// ---- the frame scan of versions 2 and 3 ---------------------------------------------------

struct Scanned {
    int result;
    ps_file_info info;
};

// A zeroed info block, with the scan's messages captured and discarded.
Scanned read_info(const std::string& path)
{
    Scanned s {};
    test::CaptureOutput quiet;
    s.result = ps_file_read_info(&s.info, path.c_str());
    return s;
}

// The first audio frame's byte 28 settles the audio codec and the encoder. In the table, 0x11
// gives 0x91/0xA0 and 0x12 gives 0x94/0xA1. With 0x13, the plan's codec 0x90 is left unchanged and
// the scan still returns 0. With no audio frame the result is -2.
TEST(RecordingInfoScan, CodecsStandardAndResolutionsFromTheFrames)
{
    struct Case {
        int version;
        std::uint32_t audio_mask;
        std::uint8_t byte28;
        int result;
        unsigned audio_codec, encoder;
    } cases[] = {
        {3, 0x1, 0x11, 0, 0x91, 0xA0}, {3, 0x4, 0x12, 0, 0x94, 0xA1}, {2, 0x1, 0x12, 0, 0x94, 0xA1},
        // An audio frame of another kind settles nothing but is the first.
        {3, 0x1, 0x13, 0, 0x90, 0xA1},
        // No audio frame: nothing settled.
        {3, 0x0, 0x11, -2, 0x90, 0xA1}, {2, 0x0, 0x11, -2, 0x90, 0xA1},
    };
    for (const Case& c : cases) {
        recgen::Plan plan = small_plan();
        plan.info_version = c.version;
        plan.audio_mask = c.audio_mask;
        plan.audio_byte28 = c.byte28;
        plan.audio_codec = 0x90;
        plan.video_standard = PS_STANDARD_PAL;
        plan.resolution = 2;
        recgen::generate_file(plan, "/tmp/old.ps", plan.start);
        // The block says NTSC (its first height 15): the frames say PAL.
        Bytes file = test::file_bytes("/tmp/old.ps");
        // The byte changed sits at 38 in a version-3 block and at 41 in a version-2 block.
        file[c.version == 3 ? 38 : 41] = 15;
        ASSERT_TRUE(test::write_bytes("/tmp/old.ps", file));

        const Scanned s = read_info("/tmp/old.ps");
        const std::string what = "v" + std::to_string(c.version) + " audio byte " + std::to_string(c.byte28);
        EXPECT_EQ(s.result, c.result) << what;
        EXPECT_EQ(s.info.bytes[PS_FILE_INFO_OFF_audio_codec], c.audio_codec) << what;
        EXPECT_EQ(s.info.bytes[PS_FILE_INFO_OFF_encoder], c.encoder) << what;
        // The standard read from the frames replaces the value in the altered block.
        EXPECT_EQ(s.info.bytes[PS_FILE_INFO_OFF_video_standard], 1) << what;
        // With mask 0x5, cameras 0 and 2 get resolution 2 and the other fourteen get 0xFF.
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(s.info.bytes[PS_FILE_INFO_OFF_resolution + k], (plan.video_mask >> k & 1) ? 2 : 0xFF) << k;
    }
}

// A version-3 file of hand-made frames: `i_frames` I-frames of camera 0, an audio frame, and
// one more I-frame.
void write_scan_file(const std::string& path, int i_frames)
{
    // A real version-3 file is generated only for its info block. It is then cut at the data start
    // and given hand-made frames of known sizes.
    recgen::Plan plan = small_plan();
    plan.info_version = 3;
    recgen::generate_file(plan, path, plan.start);
    Bytes file = test::file_bytes(path);
    file.resize(PS_FRAME_DATA_START);
    for (int i = 0; i < i_frames; ++i)
        test::append(file, Header(0xE0, 100, 1).frame(100));
    Header audio(0xC0, 60, 1);
    // The value that, as in the codec table above, gives codec 0x91.
    audio.b[28] = 0x11;
    test::append(file, audio.frame(60));
    test::append(file, Header(0xE0, 100, 1).frame(100));
    ASSERT_TRUE(test::write_bytes(path, file));
}

TEST(RecordingInfoScan, AHundredIFramesAtMost)
{
    // With 99 I-frames, the audio frame is reached and read.
    write_scan_file("/tmp/99.ps", 99);
    EXPECT_EQ(read_info("/tmp/99.ps").result, 0) << "the 100th I-frame still counts";
    write_scan_file("/tmp/100.ps", 100);
    const Scanned s = read_info("/tmp/100.ps");
    EXPECT_EQ(s.result, -2) << "the scan ends after 100 I-frames";
    // 0xA1 is the encoder that a scan which never reads an audio frame leaves, as in the no-audio
    // cases.
    EXPECT_EQ(s.info.bytes[PS_FILE_INFO_OFF_encoder], 0xA1) << "the audio frame behind them is not read";
}

TEST(RecordingInfoScan, SearchesPastGarbageAndEndsAtABadHeader)
{
    recgen::Plan plan = small_plan();
    plan.info_version = 3;
    plan.fault_frame = 0;
    plan.fault = recgen::Fault::garbage;
    recgen::generate_file(plan, "/tmp/scan.ps", plan.start);
    test::CaptureOutput output;
    ps_file_info info {};
    EXPECT_EQ(ps_file_read_info(&info, "/tmp/scan.ps"), 0);
    const std::string out = output.out();
    // The scan passes no file name, so its search prints "(null)" as the file.
    EXPECT_NE(out.find("s_skip_invalid_frame(): file=(null), pos=391\n"), std::string::npos) << out;

    // A bad header before the audio frame: the scan ends there, nothing settled, no message
    // names a file or a place.
    plan.fault = recgen::Fault::bad_stream_id;
    recgen::generate_file(plan, "/tmp/scan.ps", plan.start);
    test::CaptureOutput output2;
    EXPECT_EQ(ps_file_read_info(&info, "/tmp/scan.ps"), -2);
    EXPECT_EQ(without_stamps(output2.out()), "File((null), pos=0) corrupted, Invalid data type=d0\n");
}

TEST(RecordingInfoScan, EveryFaultOfTheGeneratorGivesAResult)
{
    // The small plan's frames: I-frames of cameras 0 and 2 open each second, the first audio
    // frame is the third; every fault sits in the first second, after the audio frame and
    // before any camera's second I-frame, so a scan that ends at it has settled the audio
    // codec but seen no camera twice.
    using recgen::Fault;
    struct Case {
        Fault fault;
        int result;
        const char* message;   // the scan's lines, without their time stamps
    } cases[] = {
        {Fault::none, 0, ""},
        {Fault::size_below_minimum, -2, "File((null), pos=0) corrupted, Invalid cur size=16\n"},
        {Fault::size_above_limit, -2, "File((null), pos=0) corrupted, Invalid cur size=1571841\n"},
        {Fault::bad_stream_id, -2, "File((null), pos=0) corrupted, Invalid data type=d0\n"},
        {Fault::video_picture_type_0, -2, "File((null), pos=0) corrupted, Invalid PIC type=0\n"},
        {Fault::audio_picture_type_0, -2, "File((null), pos=0) corrupted, Invalid PIC type=0\n"},
        {Fault::garbage, 0, "\n\n\ns_skip_invalid_frame(): file=(null), pos=OFFSET+4\nGet Fraem body: OK, file=(null), pos=NEXT\n"},
        {Fault::cut_frame, 0, ""},
        {Fault::cut_header, 0, ""},
        {Fault::bad_version, -2, ""},
        {Fault::short_file, -1, ""},
    };
    for (int version : {2, 3}) {
        for (const Case& c : cases) {
            recgen::Plan plan = small_plan();
            plan.info_version = version;
            plan.fault = c.fault;
            const recgen::Manifest m = recgen::generate_file(plan, "/tmp/faulty.ps", plan.start);
            const std::string what = std::string(recgen::fault_name(c.fault)) + " v" + std::to_string(version);
            test::CaptureOutput output;
            ps_file_info info {};
            EXPECT_EQ(ps_file_read_info(&info, "/tmp/faulty.ps"), c.result) << what;
            std::string message = c.message;
            // Only the first occurrence of each key is replaced; each key appears at most once in
            // a message.
            for (auto [key, value] : {std::pair<std::string, off_t> {"OFFSET+4", m.fault_offset + 4},
                                      {"NEXT", m.fault_offset + static_cast<off_t>(plan.garbage_bytes)}})
                if (const auto at = message.find(key); at != std::string::npos)
                    message.replace(at, key.size(), std::to_string(value));
            EXPECT_EQ(without_stamps(output.out()), message) << what;
            // A short file, whose result is -1, and a bad version leave no version or codec to
            // check.
            if (c.result != -1 && c.fault != Fault::bad_version) {
                EXPECT_EQ(info.bytes[PS_FILE_INFO_OFF_version], version) << what;
                EXPECT_EQ(info.bytes[PS_FILE_INFO_OFF_audio_codec], PS_CODEC_IMA_ADPCM) << what;
            }
        }
    }
}

// The stream has buffered beyond the info block before the scan begins.
TEST(RecordingInfoScan, FromAStreamLeftBehindWhatItRead)
{
    write_scan_file("/tmp/stream.ps", 3);
    FILE* stream = std::fopen("/tmp/stream.ps", "r");
    ASSERT_NE(stream, nullptr);
    char block[PS_FRAME_DATA_START];
    ASSERT_EQ(std::fread(block, 1, sizeof block, stream), sizeof block);   // the stream buffers ahead
    ps_file_info info {};
    EXPECT_EQ(ps_file_fix_codecs(stream, &info), 0);
    EXPECT_EQ(info.bytes[PS_FILE_INFO_OFF_audio_codec], 0x91);
    // The stream ends after three I-frames, the audio frame and one more I-frame, 4 × 100 + 60
    // bytes past the data start. This holds even though the codec was already settled at the audio
    // frame.
    EXPECT_EQ(::ftello(stream), PS_FRAME_DATA_START + 4 * 100 + 60) << "at the end of the file";
    std::fclose(stream);
}

}  // namespace
}  // namespace dvr
