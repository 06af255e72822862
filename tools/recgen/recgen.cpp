// The recording generator. Frames follow a fixed schedule (per second, per frame slot: the
// video cameras in order, then the audio cameras in their slots); payloads come from a
// generator seeded per file and never hold a frame start (their bytes are 0x80 or more, or
// holes), so that a search for the next frame lands where the manifest says.
#include "tools/recgen/recgen.hpp"

#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "storage/recording/ps_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

// A .idx entry as the recorder writes one per I-frame. Bytes 4..7 are the I-frame's own
// offset in the file here: what the recorder's programs put there is theirs to say, and the
// tests take this choice.
#define RECGEN_IDX_ENTRY_FIELDS(F, R)     \
    F(R, idx_channel, 0, 1, 1, u8)        \
    F(R, idx_kind, 1, 1, 1, u8)           \
    F(R, idx_offset, 4, 1, 4, u32)        \
    F(R, idx_time, 8, 1, 4, i32)
// Declares idx_entry, a 28-byte record in dvr::recgen; generate_file zero-fills each entry, so
// bytes outside its four fields are zero.
DVR_RECORD(dvr::recgen, idx_entry, RECGEN_IDX_ENTRY_FIELDS, 28)

namespace dvr::recgen {
namespace {

using recording::Stop;

// Frames start at PS_FRAME_DATA_START; block_of pads the info block to this size and tally counts
// data_end from it.
constexpr std::size_t frame_area = PS_FRAME_DATA_START;
// Kind of the .idx entry written for each I-frame; --idx-kind adds a copy with another kind right
// after it.
constexpr std::uint8_t idx_kind_i_frame = 2;
// Length the short-file fault cuts a file to; its manifest then lists no frames.
constexpr off_t short_file_size = 386;
// The cut-header fault keeps this many of the last frame's 32 header bytes.
constexpr std::size_t cut_header_bytes = 20;

// Throws std::system_error carrying errno at the moment of the call, or the error given, with
// "call path" as its message.
[[noreturn]] void fail(const char* call, const std::string& path, int error = errno)
{
    throw std::system_error(error, std::generic_category(), std::string(call) + " " + path);
}

// Local time of the plan's zone for the names: TZ is set for the scope.
class InZone {
public:
    // Any zone but UTC must name a regular file under /usr/share/zoneinfo, and ".." is refused so
    // the name cannot leave that directory. The old TZ is saved for the destructor, and tzset
    // makes localtime_r and mktime follow the new TZ at once.
    explicit InZone(const std::string& zone)
    {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
        if (zone != "UTC") {
            struct stat st {};
            if (zone.empty() || zone.find("..") != std::string::npos ||
                ::stat(("/usr/share/zoneinfo/" + zone).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                throw std::invalid_argument("recgen: no time zone \"" + zone + "\"");
        }
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    // Puts TZ back as it was, unset if it was unset, so code outside the scope sees its own zone
    // again.
    ~InZone()
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Not copyable: two copies would each restore TZ.
    InZone(const InZone&) = delete;
    InZone& operator=(const InZone&) = delete;

    // Local time of t in whatever zone TZ holds, so the static helpers follow the plan's zone only
    // while an InZone is alive.
    static std::tm local(time_t t)
    {
        std::tm tm {};
        ::localtime_r(&t, &tm);
        return tm;
    }
    // The next local midnight after t.
    static time_t midnight_after(time_t t)
    {
        // Adds one to the day and zeroes the time; mktime normalises an overflowed day into the
        // next month, and tm_isdst -1 lets it pick the offset in force then. In a UTC+1 zone, a
        // start at 23:00 UTC is 00:00 local, and the result is the following local 00:00, 86400 s
        // later.
        std::tm tm = local(t);
        tm.tm_mday += 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }

private:
    // Empty when TZ was unset, which the destructor restores differently from a set value.
    std::optional<std::string> saved_;
};

std::string date_text(const std::tm& tm)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// Builds prefix + YYYYMMDD + "_" + hhmmss + "_" + flags + ".ps" from local time: a start at
// 02:40:00 local with flags nDn and no prefix gives a 22-character name ending "_024000_nDn.ps",
// 28 characters with a six-character prefix.
std::string name_at(const Plan& plan, time_t start)
{
    const std::tm tm = InZone::local(start);
    char time_part[40];
    std::snprintf(time_part, sizeof time_part, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return plan.prefix + date_text(tm) + "_" + time_part + "_" + plan.flags + ".ps";
}

// xorshift64*: fast, and the same numbers on every target.
class Random {
public:
    // The seed goes through a multiply-add so that neighbouring seeds start far apart; a zero
    // state is replaced by 1 because xorshift would stay at zero.
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL)
    {
        if (state_ == 0)
            state_ = 1;
    }
    std::uint64_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    // Bytes of 0x80 or more: no zero, so no frame start among them.
    void fill(unsigned char* p, std::size_t n)
    {
        // Every byte gets its top bit set, so none is 0x00 or 0x01 and no 00 00 01 start code can
        // form in payloads, garbage or the random header bytes. A tail shorter than 8 bytes takes
        // the first n bytes of one more word in memory order.
        while (n >= 8) {
            const std::uint64_t word = next() | 0x8080808080808080ULL;
            std::memcpy(p, &word, 8);
            p += 8;
            n -= 8;
        }
        if (n > 0) {
            const std::uint64_t word = next() | 0x8080808080808080ULL;
            std::memcpy(p, &word, n);
        }
    }

private:
    std::uint64_t state_;
};

// The file being written: bytes gathered into large writes at their offsets, holes skipped.
class Output {
public:
    // Creates or truncates the file and refuses to follow a symbolic link at path. The 8 MiB
    // buffer is reserved once so extend can compare requests against its capacity.
    explicit Output(const std::string& path) : path_(path)
    {
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd_)
            fail("open", path);
        buffer_.reserve(capacity);
    }

    // Offset the next byte lands at: bytes already written or skipped, plus those waiting in the
    // buffer.
    off_t offset() const { return start_ + static_cast<off_t>(buffer_.size()); }

    // Room for `n` more bytes at the end, to be filled in place.
    unsigned char* extend(std::size_t n)
    {
        // Flushes when the request does not fit; a request larger than the whole capacity then
        // grows the vector past it. The returned pointer holds only until the next extend, put,
        // hole or flush.
        if (buffer_.size() + n > buffer_.capacity())
            flush();
        const std::size_t at = buffer_.size();
        buffer_.resize(at + n);
        return buffer_.data() + at;
    }
    void put(const void* data, std::size_t n) { std::memcpy(extend(n), data, n); }
    // `n` zero bytes, left unwritten where that spares whole blocks. A shorter stretch shares
    // its blocks with the headers around it and would save nothing but cost a write per frame.
    void hole(std::size_t n)
    {
        // Only stretches of 64 KiB or more advance start_ without writing; the default 20000-byte
        // I-frames still get their zeros written, so only large frames make a file sparse.
        if (n < written_hole_min) {
            std::memset(extend(n), 0, n);
            return;
        }
        flush();
        start_ += static_cast<off_t>(n);
    }

    void flush()
    {
        if (buffer_.empty())
            return;
        // The write goes to start_ by offset, so skipped holes need no seek.
        const platform::Transfer t = platform::write_all_at(fd_.get(), buffer_.data(), buffer_.size(), start_);
        if (!t.whole)
            fail("write", path_, t.error);
        start_ += static_cast<off_t>(buffer_.size());
        buffer_.clear();
    }
    // Flushes and makes the file `size` bytes long (a hole at the end included, or cut short).
    void finish(off_t size)
    {
        flush();
        // Lengthens the file when it ends in a hole and shortens it for the cut and short-file
        // faults.
        if (::ftruncate(fd_.get(), size) != 0)
            fail("ftruncate", path_);
        // release() hands the descriptor over, so it is closed once here and a close error is
        // reported.
        if (::close(fd_.release()) != 0)
            fail("close", path_);
    }

private:
    static constexpr std::size_t capacity = 8 << 20;
    static constexpr std::size_t written_hole_min = 64 << 10;
    std::string path_;
    UniqueFd fd_;
    std::vector<unsigned char> buffer_;
    off_t start_ = 0;
};

// A 5-byte time stamp holding `value` (bit 32 of the 33 left 0), marker bits set.
void put_stamp(unsigned char* p, std::uint32_t value)
{
    // Splits the stamp into bits 32..30, 29..15 and 14..0, each followed by a marker bit 1, with
    // 0x2 in the top four bits of the first byte: 90000 gives 21 00 05 BF 21.
    p[0] = static_cast<unsigned char>(0x21 | ((value >> 29) & 0x06));
    p[1] = static_cast<unsigned char>(value >> 22);
    p[2] = static_cast<unsigned char>(((value >> 14) & 0xFE) | 1);
    p[3] = static_cast<unsigned char>(value >> 7);
    p[4] = static_cast<unsigned char>(((value << 1) & 0xFE) | 1);
}

void put_be32(unsigned char* p, std::uint32_t value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// One frame the schedule wants. time is the whole second shared by every frame of that second;
// picture_type is 1 for I-frames, 2 for other video and 1 for audio.
struct PlannedFrame {
    std::uint8_t channel;
    bool video;
    std::uint8_t picture_type;
    time_t time;
    std::uint32_t size;
};

// The frames of one file in order, second by second.
class Schedule {
public:
    Schedule(const Plan& plan, time_t start) : plan_(plan), start_(start) {}

    // The frame after the last, in second `second()` of the file.
    PlannedFrame next()
    {
        while (pending_.empty())
            fill_slot();
        PlannedFrame f = pending_.front();
        pending_.erase(pending_.begin());
        return f;
    }
    // The second of the file that the next frame belongs to.
    long second()
    {
        // Peeks without taking the frame, so the loop in generate_file can stop before writing a
        // frame of a second it must not reach.
        while (pending_.empty())
            fill_slot();
        return static_cast<long>(pending_.front().time - start_);
    }

private:
    void fill_slot()
    {
        // Each slot queues one frame per video camera, lowest camera number first, then maybe one
        // per audio camera; the second advances after frame_rate slots. Schedule and its counters
        // are made per file, so each camera's first frame in a file is an I-frame.
        const time_t t = start_ + second_;
        for (int c = 0; c < 16; ++c) {
            if ((plan_.video_mask >> c & 1) == 0)
                continue;
            // With the default interval 25 at 25 fps, every camera's first frame of each second is
            // an I-frame.
            const bool i_frame = video_frames_[c]++ % plan_.i_interval == 0;
            pending_.push_back({static_cast<std::uint8_t>(c), true, static_cast<std::uint8_t>(i_frame ? 1 : 2), t,
                                i_frame ? plan_.i_size : plan_.p_size});
        }
        // Audio in `audio_rate` of the `frame_rate` slots of a second, spread over it.
        if (plan_.audio_rate > 0 && (slot_ * plan_.audio_rate) % plan_.frame_rate < plan_.audio_rate) {
            // (slot × audio_rate) mod frame_rate is below audio_rate in exactly audio_rate of the
            // frame_rate slots: at 25 fps and rate 8, these are slots 0, 4, 7, 10, 13, 16, 19 and
            // 22.
            for (int c = 0; c < 16; ++c)
                if (plan_.audio_mask >> c & 1)
                    pending_.push_back({static_cast<std::uint8_t>(c), false, 1, t, plan_.audio_size});
        }
        if (++slot_ == plan_.frame_rate) {
            slot_ = 0;
            ++second_;
        }
    }

    const Plan& plan_;
    time_t start_;
    long second_ = 0;
    int slot_ = 0;
    // Frames queued so far per camera, across seconds, for the I-frame cadence.
    std::array<long, 16> video_frames_ {};
    std::vector<PlannedFrame> pending_;
};

// Faults that spoil one frame's header in place; the walk stops there, so the manifest splits its
// frames around that header.
bool bad_header_fault(Fault f)
{
    return f == Fault::size_below_minimum || f == Fault::size_above_limit || f == Fault::bad_stream_id ||
           f == Fault::video_picture_type_0 || f == Fault::audio_picture_type_0;
}

// Throws std::invalid_argument with a "recgen: " message that main prints unchanged. Only cameras
// 0 to 15 count; the schedule ignores higher mask bits.
void check(const Plan& plan)
{
    auto refuse = [](const char* what) { throw std::invalid_argument(std::string("recgen: ") + what); };
    if ((plan.video_mask & 0xFFFF) == 0)
        refuse("no video camera (the video mask names cameras 0 to 15)");
    if (plan.frame_rate < 1 || plan.i_interval < 1 || plan.audio_rate < 0 || plan.audio_rate > plan.frame_rate)
        refuse("frame rate and I-frame interval from 1, audio rate from 0 to the frame rate");
    for (std::uint32_t size : {plan.i_size, plan.p_size, plan.audio_size})
        if (size < 36 || size > PS_FRAME_SIZE_MAX)
            refuse("frame sizes from 36 to 0x17FC00 bytes");
    if (plan.flags.size() != 3 || (!plan.prefix.empty() && plan.prefix.size() != 6))
        refuse("three flag letters, and a prefix of six characters or none");
    if (plan.file_seconds < 1 || plan.file_count < 0)
        refuse("files of at least a second");
    if (plan.idx_partial_bytes < 0 || plan.idx_partial_bytes > 27)
        refuse("a partial .idx entry of 0 to 27 bytes");
    if (plan.info_version < 2 || plan.info_version > 5)
        refuse("info versions 2 to 5");
}

// Every one of the 16 cameras gets the plan's resolution and a title from "Camera 1" to "Camera
// 16", and a non-zero frame rate only if its video bit is set. zone_offset is tm_gmtoff at start,
// so this needs the InZone of generate_file: 3600 in a UTC+1 zone.
ps_file_info info_of(const Plan& plan, time_t start)
{
    using namespace dvr::recording;
    ps_file_info info {};
    auto v = view(info);
    rec::set(v, psinfo::version, static_cast<std::uint8_t>(plan.info_version));
    rec::set(v, psinfo::video_standard, plan.video_standard);
    rec::set(v, psinfo::video_codec, plan.video_codec);
    rec::set(v, psinfo::audio_codec, plan.audio_codec);
    rec::set(v, psinfo::encoder, plan.encoder);
    for (int c = 0; c < 16; ++c) {
        rec::set(v, psinfo::resolution[c], plan.resolution);
        rec::set(v, psinfo::title[c], "Camera " + std::to_string(c + 1));
        rec::set(v, psinfo::frame_rate[c], static_cast<std::uint8_t>(plan.video_mask >> c & 1 ? plan.frame_rate : 0));
    }
    rec::set(v, psinfo::ext_word, 0xFFFF);
    rec::set(v, psinfo::zone_offset, static_cast<std::int32_t>(InZone::local(start).tm_gmtoff));
    return info;
}

// The info block as the recorder writes it: the library's block with its checksum, and zeros
// up to the frame area.
std::vector<unsigned char> block_of(const Plan& plan, time_t start)
{
    const ps_file_info info = info_of(plan, start);
    char* data = nullptr;
    std::size_t size = 0;
    // ps_header_write writes to a FILE*, so it writes into a memory stream; data and size are
    // final after fclose.
    FILE* stream = ::open_memstream(&data, &size);
    if (stream == nullptr)
        fail("open_memstream", "info block");
    const int length = ps_header_write(stream, &info);
    std::fclose(stream);
    // A block longer than the frame area is cut to it; a shorter one is padded with zeros.
    std::vector<unsigned char> block(frame_area, 0);
    if (length > 0)
        std::memcpy(block.data(), data, std::min<std::size_t>(size, frame_area));
    std::free(data);
    if (length <= 0)
        throw std::runtime_error("recgen: ps_header_write failed");
    // Overwrites byte 22 after the block is written; generate_file passes the fault only for the
    // faulty file.
    if (plan.fault == Fault::bad_version)
        block[22] = 0xE6;
    return block;
}

// Sums the manifest's frames into per-camera and whole-file counts, picture type 1 as I-frames and
// any other video as other video. A first_video_time of 0 is taken as not yet set. data_end adds
// whole frame sizes to the frame area, so it leaves out garbage and ignores cuts.
void tally(Manifest& m)
{
    for (const FrameEntry& f : m.frames) {
        CameraTally& c = m.cameras[f.channel];
        Tally& t = !f.video ? c.audio : f.picture_type == 1 ? c.i_frames : c.other_video;
        ++t.frames;
        t.bytes += f.size;
        ++m.frame_count;
        m.bytes += f.size;
        if (f.video) {
            m.video_mask |= 1u << f.channel;
            if (m.first_video_time == 0)
                m.first_video_time = f.time;
            m.last_video_time = f.time;
            m.marked_0x10 += (f.marks & 0x10) ? 1 : 0;
            m.marked_0x20 += (f.marks & 0x20) ? 1 : 0;
        } else {
            m.audio_mask |= 1u << f.channel;
        }
    }
    m.data_end = frame_area + m.bytes;
}

}  // namespace

const char* fault_name(Fault fault)
{
    switch (fault) {
    case Fault::none:
        return "none";
    case Fault::size_below_minimum:
        return "size-below-32";
    case Fault::size_above_limit:
        return "size-above-limit";
    case Fault::bad_stream_id:
        return "bad-stream-id";
    case Fault::video_picture_type_0:
        return "video-picture-type-0";
    case Fault::audio_picture_type_0:
        return "audio-picture-type-0";
    case Fault::garbage:
        return "garbage";
    case Fault::cut_frame:
        return "cut-frame";
    case Fault::cut_header:
        return "cut-header";
    case Fault::bad_version:
        return "bad-version";
    case Fault::short_file:
        return "short-file";
    }
    return "?";
}

// A name matches when it equals fault_name of one of the values 0 to short_file; fault is left
// untouched when none matches.
bool fault_from_name(const std::string& name, Fault& fault)
{
    for (int i = 0; i <= static_cast<int>(Fault::short_file); ++i) {
        if (name == fault_name(static_cast<Fault>(i))) {
            fault = static_cast<Fault>(i);
            return true;
        }
    }
    return false;
}

// Opens the plan's zone for this call only, since name_at reads local time.
std::string recording_name(const Plan& plan, time_t start)
{
    InZone zone(plan.zone);
    return name_at(plan, start);
}

Manifest generate_file(const Plan& plan, const std::string& path, time_t start, int index)
{
    // Checked here as well because generate_file can be called directly, not only through
    // generate.
    check(plan);
    InZone zone(plan.zone);
    // Only file number fault_file of the run gets the fault; every other file is written without
    // one.
    const bool faulty = index == plan.fault_file && plan.fault != Fault::none;
    const Fault fault = faulty ? plan.fault : Fault::none;

    // A size-limited file has no limit in seconds; either kind stops at the next local midnight
    // unless cross_midnight is set, so a 3600-second file starting at 23:30 local runs 1800
    // seconds.
    long seconds = plan.file_bytes > 0 ? std::numeric_limits<long>::max() : plan.file_seconds;
    if (!plan.cross_midnight)
        seconds = std::min<long>(seconds, static_cast<long>(InZone::midnight_after(start) - start));

    Manifest m;
    m.path = path;
    m.start = start;
    m.info_version = plan.info_version;
    Output out(path);
    Plan block_plan = plan;
    block_plan.fault = fault;
    const std::vector<unsigned char> block = block_of(block_plan, start);
    out.put(block.data(), block.size());

    // XOR with index<<32 gives each file of a run its own bytes, while the same seed and plan give
    // the same files.
    Random random(plan.seed ^ (static_cast<std::uint64_t>(index) << 32));
    Schedule schedule(plan, start);
    std::vector<FrameEntry> written;   // every frame with a header that parses
    std::vector<unsigned char> idx;
    std::uint32_t previous = 0;
    std::size_t frame_number = 0;
    bool fault_placed = false;
    // Offset of the header a bad-header fault spoiled, -1 while there is none; bad_header_index is
    // how many parsed frames precede it.
    off_t bad_header_at = -1;
    std::size_t bad_header_index = 0;
    off_t garbage_at = -1;
    // Second of the last frame written, -1 if none, used for next_start.
    long last_second = -1;

    // The byte limit is checked before each frame, so a file passes --bytes by up to one frame
    // plus any garbage.
    while (schedule.second() < seconds && (plan.file_bytes == 0 || static_cast<std::uint64_t>(out.offset()) < plan.file_bytes)) {
        const PlannedFrame planned = schedule.next();
        const std::size_t number = frame_number++;
        last_second = static_cast<long>(planned.time - start);

        // A fault at a frame of a kind: the first one of that kind from the fault frame on.
        bool here = false;
        // number counts frames of every kind, so video-picture-type-0 with --fault-frame 5 lands
        // on the first video frame numbered 5 or later. Faults applied after the loop leave here
        // false.
        if (fault != Fault::none && !fault_placed && number >= plan.fault_frame) {
            if (fault == Fault::video_picture_type_0)
                here = planned.video;
            else if (fault == Fault::audio_picture_type_0)
                here = !planned.video;
            else
                here = bad_header_fault(fault) || fault == Fault::garbage;
            fault_placed = here;
        }
        if (here && fault == Fault::garbage) {
            // Garbage goes in front of the frame, which then starts right after it.
            garbage_at = out.offset();
            std::vector<unsigned char> garbage(plan.garbage_bytes);
            random.fill(garbage.data(), garbage.size());
            out.put(garbage.data(), garbage.size());
        }

        const off_t offset = out.offset();
        const std::uint32_t payload = planned.size - PS_FRAME_HEADER_SIZE;
        unsigned char h[PS_FRAME_HEADER_SIZE] = {};
        // h[0] and h[1] stay zero, so the header opens with 00 00 01; byte 3 is 0xE0 plus the
        // camera for video, 0xC0 plus it for audio.
        h[2] = 0x01;
        h[3] = static_cast<unsigned char>((planned.video ? 0xE0 : 0xC0) + planned.channel);
        random.fill(h + 4, 5);
        const auto t32 = static_cast<std::uint32_t>(planned.time);
        // 90000 ticks per second: the stamp is the frame's whole second on that clock.
        put_stamp(h + 14, t32 * 90000u);
        std::uint8_t marks = 0;
        if (planned.video) {
            for (const EventWindow& w : plan.events)
                if (planned.time >= w.from && planned.time < w.to)
                    marks |= w.marks;
            // Marks are the OR of every event window holding this second.
            h[19] = marks;
            // Packs picture type, 4 for PAL and the low five resolution bits from bit 3: a PAL
            // I-frame at resolution 2 gets 1 | 4 | 16 = 0x15.
            h[27] = static_cast<unsigned char>(planned.picture_type | (plan.video_standard == PS_STANDARD_PAL ? 4 : 0) |
                                               (plan.resolution & 0x1F) << 3);
            put_be32(h + 28, t32);
        } else {
            // Audio keeps its second in bytes 9 to 12 instead, then 0xFF, 1 in byte 27 and the
            // --audio-byte value in byte 28.
            put_be32(h + 9, t32);
            h[13] = 0xFF;
            h[27] = 0x01;
            h[28] = plan.audio_byte28;
        }
        // Set before the fault switch below, which may overwrite these size bytes.
        recording::put_size22(std::span<unsigned char>(h + 24, 3), planned.size);
        ps_frame_set_prev_size(h, &previous);

        if (here) {
            switch (fault) {
            case Fault::size_below_minimum:
                recording::put_size22(std::span<unsigned char>(h + 24, 3), 16);
                break;
            case Fault::size_above_limit:
                recording::put_size22(std::span<unsigned char>(h + 24, 3), PS_FRAME_SIZE_MAX + 1);
                break;
            case Fault::bad_stream_id:
                h[3] = static_cast<unsigned char>(0xD0 + planned.channel);
                break;
            case Fault::video_picture_type_0:
            case Fault::audio_picture_type_0:
                // Clears the two low bits, the picture type, keeping the PAL and resolution bits.
                h[27] &= 0xFC;
                break;
            default:
                break;
            }
            if (bad_header_fault(fault)) {
                // The spoiled frame is kept out of written below, though its payload and any .idx
                // entry are still written.
                bad_header_at = offset;
                bad_header_index = written.size();
            }
        }

        // Header and payload in place; a video frame's header carries its payload's checksum.
        if (plan.sparse) {
            if (planned.video)
                put_stamp(h + 9, 0);   // the checksum of zeros
            // The payload becomes zeros in the buffer under 64 KiB, or a hole from 64 KiB on.
            out.put(h, sizeof h);
            out.hole(payload);
        } else {
            // Room for the whole frame first: the payload is drawn in place, its checksum goes
            // into header bytes 9 to 13, and only then is the header copied in front of it.
            unsigned char* p = out.extend(PS_FRAME_HEADER_SIZE + payload);
            random.fill(p + PS_FRAME_HEADER_SIZE, payload);
            if (planned.video)
                put_stamp(h + 9, ps_header_checksum(p + PS_FRAME_HEADER_SIZE, static_cast<int>(payload)));
            std::memcpy(p, h, sizeof h);
        }

        // One .idx entry per I-frame, pointing at its header, which comes after any garbage.
        if (planned.video && planned.picture_type == 1) {
            std::array<unsigned char, idx_entry::size> e {};
            rec::View<idx_entry> v(e);
            rec::set(v, idx_channel, planned.channel);
            rec::set(v, idx_kind, idx_kind_i_frame);
            rec::set(v, idx_offset, static_cast<std::uint32_t>(offset));
            rec::set(v, idx_time, static_cast<std::int32_t>(planned.time));
            idx.insert(idx.end(), e.begin(), e.end());
            // The extra entry is the same entry with only its kind changed.
            if (plan.idx_extra_kind != 0) {
                rec::set(v, idx_kind, plan.idx_extra_kind);
                idx.insert(idx.end(), e.begin(), e.end());
            }
        }
        if (offset != bad_header_at)
            written.push_back({offset, planned.size, planned.channel, planned.video, planned.picture_type, t32, marks});
    }

    // Files of a size end within a second; the next one begins with the second after.
    m.next_start = start + std::max(schedule.second(), last_second + 1);
    off_t size = out.offset();
    if (fault == Fault::cut_frame && !written.empty()) {
        const FrameEntry& last = written.back();
        // Keeps the header and half the payload of the last frame, which stays in the manifest:
        // for a 4000-byte P-frame, 32 + 1984 bytes.
        size = last.offset + static_cast<off_t>(PS_FRAME_HEADER_SIZE + (last.size - PS_FRAME_HEADER_SIZE) / 2);
        m.fault_offset = size;
    } else if (fault == Fault::cut_header && !written.empty()) {
        // Ends the file 20 bytes into the last header and drops that frame from the manifest.
        size = written.back().offset + static_cast<off_t>(cut_header_bytes);
        m.fault_offset = written.back().offset;
        written.pop_back();
    } else if (fault == Fault::short_file) {
        size = short_file_size;
        m.fault_offset = size;
        written.clear();
    }
    out.finish(size);
    m.size = static_cast<std::uint64_t>(size);

    // What a walk meets: the frames before a bad header, or all of them, less the one that a
    // search starting 4 bytes into garbage shorter than that runs past.
    if (bad_header_at >= 0) {
        m.stop = Stop::bad_header;
        m.fault_offset = bad_header_at;
        m.frames.assign(written.begin(), written.begin() + static_cast<long>(bad_header_index));
        // Going on 32 bytes behind it: a frame start there is read at once; else the search
        // begins 4 bytes further on.
        const off_t behind = bad_header_at + static_cast<off_t>(PS_FRAME_HEADER_SIZE);
        // A spoiled header at 1000 gives behind 1032: a frame at 1032 counts, one at 1033 to 1035
        // does not, and one from 1036 on does.
        for (std::size_t i = bad_header_index; i < written.size(); ++i)
            if (written[i].offset == behind || written[i].offset >= behind + 4)
                m.frames_after_bad_header.push_back(written[i]);
    } else {
        m.frames = written;
        if (garbage_at >= 0) {
            m.fault_offset = garbage_at;
            // Only a frame starting 1 to 3 bytes past garbage_at is dropped, which happens with
            // --garbage 1, 2 or 3; with --garbage 0 the frame sits at garbage_at itself and stays.
            m.resynchronisations = 1;
            m.frames.erase(std::remove_if(m.frames.begin(), m.frames.end(),
                                          [&](const FrameEntry& f) {
                                              return f.offset > garbage_at && f.offset < garbage_at + 4;
                                          }),
                           m.frames.end());
        }
        // Every other case ends in end_of_data, short-file and bad-version included.
        m.stop = fault == Fault::cut_frame    ? Stop::cut_frame
                 : fault == Fault::cut_header ? Stop::cut_header
                                              : Stop::end_of_data;
    }
    tally(m);

    if (plan.write_idx) {
        // Counted before the partial bytes are added, so only whole 28-byte entries count.
        m.idx_entries = static_cast<std::uint32_t>(idx.size() / idx_entry::size);
        if (plan.idx_partial_bytes > 0)
            idx.insert(idx.end(), static_cast<std::size_t>(plan.idx_partial_bytes), 0x02);
        // Swaps the last three characters, the ".ps" of names from name_at, for ".idx"; the file
        // is written even with no entries.
        m.idx_path = path.substr(0, path.size() - 3) + ".idx";
        Output idx_out(m.idx_path);
        idx_out.put(idx.data(), idx.size());
        idx_out.finish(static_cast<off_t>(idx.size()));
    }
    return m;
}

std::vector<Manifest> generate(const Plan& plan)
{
    // Writes file_count files one after another, each starting at the previous file's next_start,
    // and returns their manifests in that order. mkdir makes one level only and accepts an
    // existing directory; the disk directory is made even when file_count is 0.
    check(plan);
    std::vector<Manifest> manifests;
    auto make_dir = [](const std::string& dir) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir", dir);
    };
    make_dir(plan.disk);
    time_t start = plan.start;
    for (int i = 0; i < plan.file_count; ++i) {
        std::string dir = plan.disk;
        std::string name;
        {
            // The zone is open only while naming, since generate_file opens its own; the date
            // directory follows the local date of the file's start.
            InZone zone(plan.zone);
            name = name_at(plan, start);
            if (plan.layout == Layout::dated)
                dir += "/" + date_text(InZone::local(start));
        }
        make_dir(dir);
        Manifest m = generate_file(plan, dir + "/" + name, start, i);
        // local_name is the path under the disk: the date directory and name when dated, the bare
        // name when flat.
        m.local_name = plan.layout == Layout::dated ? dir.substr(plan.disk.size() + 1) + "/" + name : name;
        start = m.next_start;
        manifests.push_back(std::move(m));
    }
    return manifests;
}

// Writes one "key = value" per line. The idx lines appear only when an .idx was written,
// local_name only when generate set it, fault_offset only when it is not negative, and a camera
// line only for a camera with frames. Masks print in hex without leading zeros, so cameras 0 to 3
// give 0xF.
std::string to_text(const Manifest& m)
{
    std::ostringstream out;
    out << "path = " << m.path << "\n";
    if (!m.idx_path.empty())
        out << "idx = " << m.idx_path << "\nidx_entries = " << m.idx_entries << "\n";
    if (!m.local_name.empty())
        out << "local_name = " << m.local_name << "\n";
    out << "start = " << m.start << "\nsize = " << m.size << "\ninfo_version = " << m.info_version
        << "\nframes = " << m.frame_count << "\nbytes = " << m.bytes << "\ndata_end = " << m.data_end
        << "\nfirst_video_time = " << m.first_video_time << "\nlast_video_time = " << m.last_video_time;
    char masks[64];
    std::snprintf(masks, sizeof masks, "\nvideo_mask = 0x%X\naudio_mask = 0x%X\n", m.video_mask, m.audio_mask);
    out << masks << "marked_0x10 = " << m.marked_0x10 << "\nmarked_0x20 = " << m.marked_0x20
        << "\nwalk_stop = " << recording::stop_name(m.stop) << "\n";
    if (m.fault_offset >= 0)
        out << "fault_offset = " << m.fault_offset << "\n";
    for (int c = 0; c < 16; ++c) {
        const CameraTally& t = m.cameras[c];
        if (t.i_frames.frames + t.other_video.frames + t.audio.frames == 0)
            continue;
        out << "camera " << c << " = i " << t.i_frames.frames << " " << t.i_frames.bytes << ", p "
            << t.other_video.frames << " " << t.other_video.bytes << ", audio " << t.audio.frames << " "
            << t.audio.bytes << "\n";
    }
    return out.str();
}

}  // namespace dvr::recgen
