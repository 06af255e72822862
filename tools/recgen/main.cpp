// recgen: recordings on a disk's directory, for benchmarks and by hand (tools/README.md).
#include "tools/recgen/recgen.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Printed whole by --help and -h; every usage error points to it through bad().
const char* const usage = R"(usage: recgen [OPTION]...
Writes recording files (.ps) with their index files (.idx) into a disk's directory, as a
recorder names them, and prints a manifest of each file.

Where and under which names:
  --disk DIR            the disk's directory (default /hdda)
  --flat                files in DIR itself, not in date directories YYYYMMDD
  --flags XYZ           the three letters before ".ps" (default nDn)
  --prefix SIX          six characters in front: the 28-character names
  --no-idx              no .idx files
When:
  --start TIME          start of the first file, UTC: "YYYY-MM-DD hh:mm:ss" or seconds
                        since 1970 (default 1500000000)
  --zone ZONE           time zone of the names (default UTC), e.g. Europe/Paris
  --seconds N           seconds per file (default 60)
  --bytes N             about N bytes per file instead (K, M, G: binary multiples)
  --count N             files one after another (default 1)
  --cross-midnight      files run past local midnight (by default one ends there)
What:
  --video MASK          video cameras, bit n for camera n (default 0x1)
  --audio MASK          audio cameras (default 0)
  --fps N               video frames per second per camera (default 25)
  --i-interval N        an I-frame every N video frames (default 25)
  --audio-rate N        audio frames per second per camera (default 8)
  --i-size N, --p-size N, --audio-size N
                        frame sizes with their 32-byte header (20000, 4000, 544)
  --audio-byte HEX      byte 28 of audio frames (default 0x11)
  --event FROM,LEN,BITS video frames of seconds FROM to FROM+LEN-1 of the run (counted
                        from --start) carry BITS in byte 19 (0x10, 0x20); repeatable
  --version N           info-block version 2 to 5 (default 5)
  --pal                 PAL (default NTSC)
  --resolution N        resolution code of every camera (default 0)
  --sparse              payloads are zeros, holes from 64 KiB on: files past 4 GiB
                        of large frames take next to no room
  --seed N              same seed, same bytes (default 1)
  --idx-kind K          an .idx entry of kind K behind every kind-2 entry
  --idx-partial N       N bytes (1 to 27) of one more .idx entry at the end
Faults (one per run, in the first file unless --fault-file):
  --fault NAME          size-below-32, size-above-limit, bad-stream-id,
                        video-picture-type-0, audio-picture-type-0, garbage, cut-frame,
                        cut-header, bad-version, short-file
  --fault-file N        the file of the run that gets it (from 0)
  --fault-frame N       the frame of the file where it is placed (default 5)
  --garbage N           bytes of garbage (default 1000)
Output:
  --manifest FILE       the manifests to FILE instead of standard output ("-")
  --quiet               no manifests

A day of recordings on a disk: 24 hourly files of 31 January 2024 in Paris time, in
/hdda/20240131/, four cameras at two frames a second with audio on two (1.9 GB):
  recgen --disk /hdda --start "2024-01-30 23:00:00" --zone Europe/Paris \
         --seconds 3600 --count 24 --video 0xF --audio 0x3 \
         --fps 2 --i-interval 2 --i-size 4K --p-size 1K --audio-rate 1 --quiet
(at the defaults, 25 frames a second, the same day is 40 GB)
The 1 GiB file of the recording-file benchmarks:
  recgen --disk /tmp/bench --flat --no-idx --bytes 1G --video 0xF --audio 0xF
)";

// Reports a usage error on standard error and ends the process with status 2, so usage errors exit
// 2 while failures during generation, caught in main, exit 1.
[[noreturn]] void bad(const std::string& what)
{
    std::fprintf(stderr, "recgen: %s\n(recgen --help tells the options)\n", what.c_str());
    std::exit(2);
}

// Parses an unsigned count. strtoull with base 0 takes decimal, 0x hex and leading-0 octal, and
// one trailing K, M or G multiplies by 1024, 1024² or 1024³, so "4K" is 4096 and "0x11" is 17. An
// empty value, any other trailing text, a range error or a leading minus ends the run through
// bad().
unsigned long long number(const std::string& option, const char* text)
{
    char* end = nullptr;
    // errno is cleared first so that an ERANGE seen below comes from this call alone.
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    unsigned long long scale = 1;
    // A suffix counts only as the very last character: in "4KB" end stops on 'K' with more behind
    // it, the suffix is not taken, and the check below refuses the text.
    if (end != text && *end != '\0' && end[1] == '\0') {
        switch (*end) {
        case 'K':
            scale = 1ULL << 10;
            break;
        case 'M':
            scale = 1ULL << 20;
            break;
        case 'G':
            scale = 1ULL << 30;
            break;
        default:
            // Scale 0 marks an unknown suffix letter for the check below.
            scale = 0;
        }
        ++end;
    }
    // A leading minus is refused by hand because strtoull accepts it and negates the value.
    if (end == text || *end != '\0' || errno != 0 || scale == 0 || text[0] == '-')
        bad(option + ": not a number: " + text);
    return value * scale;
}

// Reads --start as a UTC calendar time when the text is exactly six numbers in that layout, else
// as plain seconds through number(). The trailing %c makes sscanf return 7 when anything follows
// the seconds, so a time with a "Z" after it is not taken as a calendar time and then fails as a
// number. timegm reads the fields as UTC whatever TZ holds.
time_t utc_time(const char* text)
{
    int y, mo, d, h, mi, s;
    char tail;
    if (std::sscanf(text, "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6) {
        std::tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return ::timegm(&tm);
    }
    return static_cast<time_t>(number("--start", text));
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace dvr::recgen;
    // Plan supplies the defaults; options only overwrite its fields, so a repeated option keeps
    // its last value.
    Plan plan;
    std::string manifest_path = "-";
    bool quiet = false;
    // Events stay raw numbers until all options are read, because their seconds count from
    // --start, which may come after them.
    std::vector<std::tuple<unsigned long long, unsigned long long, unsigned long long>> events;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next argument as this option's value and steps i past it, so the loop does not
        // read it as an option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                bad(option + " needs a value");
            return argv[++i];
        };
        // Prints and exits 0 at once, but options before it have already been checked and may have
        // ended the run.
        if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (option == "--disk") {
            plan.disk = value();
        } else if (option == "--flat") {
            plan.layout = Layout::flat;
        } else if (option == "--flags") {
            plan.flags = value();
        } else if (option == "--prefix") {
            plan.prefix = value();
        } else if (option == "--no-idx") {
            plan.write_idx = false;
        } else if (option == "--start") {
            plan.start = utc_time(value());
        } else if (option == "--zone") {
            plan.zone = value();
        } else if (option == "--seconds") {
            plan.file_seconds = static_cast<int>(number(option, value()));
        } else if (option == "--bytes") {
            plan.file_bytes = number(option, value());
        } else if (option == "--count") {
            plan.file_count = static_cast<int>(number(option, value()));
        } else if (option == "--cross-midnight") {
            plan.cross_midnight = true;
        } else if (option == "--video") {
            plan.video_mask = static_cast<std::uint32_t>(number(option, value()));
        } else if (option == "--audio") {
            plan.audio_mask = static_cast<std::uint32_t>(number(option, value()));
        } else if (option == "--fps") {
            plan.frame_rate = static_cast<int>(number(option, value()));
        } else if (option == "--i-interval") {
            plan.i_interval = static_cast<int>(number(option, value()));
        } else if (option == "--audio-rate") {
            plan.audio_rate = static_cast<int>(number(option, value()));
        } else if (option == "--i-size") {
            plan.i_size = static_cast<std::uint32_t>(number(option, value()));
        } else if (option == "--p-size") {
            plan.p_size = static_cast<std::uint32_t>(number(option, value()));
        } else if (option == "--audio-size") {
            plan.audio_size = static_cast<std::uint32_t>(number(option, value()));
        } else if (option == "--audio-byte") {
            plan.audio_byte28 = static_cast<std::uint8_t>(number(option, value()));
        } else if (option == "--event") {
            // Splits FROM,LEN,BITS at the first two commas; the third part runs to the end, so
            // "10,5,0x10,x" fails in number() on "0x10,x". Each part goes through number(), so hex
            // and K suffixes work here too.
            const std::string text = value();
            const auto first = text.find(',');
            const auto second = first == std::string::npos ? first : text.find(',', first + 1);
            if (second == std::string::npos)
                bad("--event FROM,LEN,BITS: " + text);
            events.emplace_back(number(option, text.substr(0, first).c_str()),
                                number(option, text.substr(first + 1, second - first - 1).c_str()),
                                number(option, text.substr(second + 1).c_str()));
        } else if (option == "--version") {
            plan.info_version = static_cast<int>(number(option, value()));
        } else if (option == "--pal") {
            plan.video_standard = PS_STANDARD_PAL;
        } else if (option == "--resolution") {
            plan.resolution = static_cast<std::uint8_t>(number(option, value()));
        } else if (option == "--sparse") {
            plan.sparse = true;
        } else if (option == "--seed") {
            plan.seed = number(option, value());
        } else if (option == "--idx-kind") {
            plan.idx_extra_kind = static_cast<std::uint8_t>(number(option, value()));
        } else if (option == "--idx-partial") {
            plan.idx_partial_bytes = static_cast<int>(number(option, value()));
        } else if (option == "--fault") {
            const char* name = value();
            // A name that fault_from_name does not know ends the run; a later --fault replaces an
            // earlier one.
            if (!fault_from_name(name, plan.fault))
                bad(std::string("no fault ") + name);
        } else if (option == "--fault-file") {
            plan.fault_file = static_cast<int>(number(option, value()));
        } else if (option == "--fault-frame") {
            plan.fault_frame = number(option, value());
        } else if (option == "--garbage") {
            plan.garbage_bytes = number(option, value());
        } else if (option == "--manifest") {
            manifest_path = value();
        } else if (option == "--quiet") {
            quiet = true;
        } else {
            bad("unknown option " + option);
        }
    }
    // Windows are half-open, from start+FROM up to start+FROM+LEN: with --start 1500000000 and
    // --event 10,5,0x10, video frames stamped 1500000010 to 1500000014 carry 0x10.
    for (const auto& [from, length, bits] : events)
        plan.events.push_back({plan.start + static_cast<time_t>(from), plan.start + static_cast<time_t>(from + length),
                               static_cast<std::uint8_t>(bits)});

    try {
        // All files are written before any manifest is output, so a failure midway leaves the
        // earlier files on disk and prints no manifest at all.
        const std::vector<Manifest> manifests = generate(plan);
        // --quiet skips the manifests entirely, even when --manifest names a file.
        if (quiet)
            return 0;
        std::string text;
        // Each to_text ends in a newline, so this added one leaves a blank line between manifests.
        for (const Manifest& m : manifests)
            text += to_text(m) + "\n";
        if (manifest_path == "-") {
            std::fputs(text.c_str(), stdout);
        } else {
            // An existing manifest file is truncated and replaced.
            std::ofstream out(manifest_path);
            out << text;
            // Flushing before the check reports a write error here rather than losing it in the
            // destructor.
            if (!out.flush())
                throw std::runtime_error("cannot write " + manifest_path);
        }
    } catch (const std::exception& e) {
        // The library names itself in the plans it refuses.
        const std::string what = e.what();
        // Errors from generate and from the manifest write end the run with status 1; the prefix
        // is added only when the message lacks it, so it appears once.
        std::fprintf(stderr, "%s%s\n", what.starts_with("recgen: ") ? "" : "recgen: ", what.c_str());
        return 1;
    }
    return 0;
}
