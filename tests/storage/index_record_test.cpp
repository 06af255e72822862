// The recording index record on tmpfs disks: both builders against the generator's
// manifests and against .idx files laid out by hand (one entry, a cut last entry, channels
// past 31, past midnight, a fifo and a link in the .idx's place), the flag letters and the
// name's time, the span a recording may have, the forms of a record's name and the deletion
// of short recordings through them, validity and merge order, sorted names and both
// searches, sizes and counts, the database paths of both generations and the lock.
#include "storage/index.h"

#include "platform/clock.hpp"
#include "status/status_accessors.h"
#include "storage/index/idx_reader.hpp"
#include "storage/index/record_names.hpp"
#include "storage/index/search_db.hpp"
#include "system/ipc.h"
#include "system/machine_info.h"
#include "system/shared_segment.h"
#include "system/system_global.h"
#include "tests/support/capabilities.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/emulator.hpp"
#include "tests/support/output.hpp"
#include "tests/support/recorder_records.hpp"
#include "tests/system/time_world.hpp"
#include "tests/world/world.hpp"
#include "tools/recgen/recgen.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dvr {
namespace {

using test::CaptureOutput;

constexpr std::array<const char*, 5> disks = {"/hdda", "/hddb", "/hddc", "/hddd", "/hdde"};

bool mounted(const char* dir)
{
    struct statfs mine {};
    struct statfs root {};
    return ::statfs(dir, &mine) == 0 && ::statfs("/", &root) == 0 && mine.f_blocks != root.f_blocks;
}

// Exactly the disks of `mask` (bit i: disks[i]) mounted.
void mount_disks(unsigned mask)
{
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const bool wanted = (mask >> i & 1u) != 0;
        if (wanted && !mounted(disks[i])) {
            world::mount_tmpfs(disks[i]);
        } else if (!wanted && mounted(disks[i])) {
            ASSERT_EQ(::umount2(disks[i], MNT_DETACH), 0) << disks[i];
        }
    }
}

// The board's records the index reads, zeroed, the first disk mounted and the zone set.
struct Board : test::Recorder {
    explicit Board(const char* zone = "UTC0")
    {
        mount_disks(1);
        test::use_zone(zone);
    }
    ~Board() { shared_status_pointer = nullptr; }
    static void exclude(int port, std::uint32_t value)
    {
        rec_set_u32(info.bytes + MACHINE_INFO_OFF_disk_exclusion + 4 * port, value);
    }
};

struct Entry {
    std::uint8_t channel;
    std::uint8_t kind;
    std::uint32_t word;
    std::int32_t time;
};

std::string idx_bytes(const std::vector<Entry>& entries)
{
    std::string out;
    for (const Entry& e : entries) {
        std::string b(IDX_ENTRY_SIZE, '\0');
        auto* p = reinterpret_cast<unsigned char*>(b.data());
        p[IDX_ENTRY_OFF_idx_channel] = e.channel;
        p[IDX_ENTRY_OFF_idx_kind] = e.kind;
        rec_set_u32(p + IDX_ENTRY_OFF_idx_word, e.word);
        rec_set_u32(p + IDX_ENTRY_OFF_idx_time, static_cast<std::uint32_t>(e.time));
        std::memset(p + 12, 0x5A, 16);   // bytes nobody reads
        out += b;
    }
    return out;
}

// A recording of `size` bytes and, unless `idx` is none, its .idx.
void lay_out(const std::string& ps, std::size_t size, const std::optional<std::string>& idx)
{
    world::make_dirs(ps.substr(0, ps.rfind('/')));
    world::write_file(ps, std::string(size, '\x80'));
    if (idx)
        world::write_file(ps.substr(0, ps.size() - 3) + ".idx", *idx);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What the record of a recording holds, read back field by field.
struct Fields {
    std::string tag;
    std::string name;
    unsigned in_use, p_flag, picture_size, w_flag, mark_flag;
    std::int32_t start, end;
    std::uint16_t video_mask, audio_mask;
    std::array<std::uint16_t, 10> minutes;
    std::uint32_t idx_word, file_size, position;
    bool operator==(const Fields&) const = default;
};

Fields fields(const search_db_record& record)
{
    const auto r = sdb::view(record);
    Fields f {};
    f.tag = std::string(rec::get(r, sdb::tag));
    f.name = std::string(rec::get(r, sdb::name));
    f.in_use = rec::get(r, sdb::in_use);
    f.p_flag = rec::get(r, sdb::p_flag);
    f.picture_size = rec::get(r, sdb::picture_size);
    f.w_flag = rec::get(r, sdb::w_flag);
    f.mark_flag = rec::get(r, sdb::mark_flag);
    f.start = rec::get(r, sdb::start);
    f.end = rec::get(r, sdb::end);
    f.video_mask = rec::get(r, sdb::video_mask);
    f.audio_mask = rec::get(r, sdb::audio_mask);
    for (std::size_t m = 0; m < 10; ++m)
        f.minutes[m] = rec::get(r, sdb::minute_masks[m]);
    f.idx_word = rec::get(r, sdb::idx_word);
    f.file_size = rec::get(r, sdb::file_size);
    f.position = rec::get(r, sdb::position);
    return f;
}

// The record a builder makes of a generated recording, from its manifest: the I-frames are
// the .idx entries; each one after the first counts in the local minute of the one before,
// as localtime_r gives it.
Fields expected(const recgen::Manifest& m, const std::string& flags)
{
    std::vector<recgen::FrameEntry> entries;
    for (const auto& f : m.frames)
        if (f.video && f.picture_type == 1)
            entries.push_back(f);
    Fields e {};
    e.tag = "V01";
    e.name = m.local_name;
    e.in_use = 1;
    e.p_flag = flags[0] == 'p';
    e.picture_size = flags[1] == 'F' ? 17 : flags[1] == 'H' ? 16 : 0;
    e.w_flag = flags[2] == 'w';
    e.start = static_cast<std::int32_t>(entries.front().time);
    e.end = static_cast<std::int32_t>(entries.back().time);
    if (static_cast<std::uint32_t>(e.end) <= static_cast<std::uint32_t>(e.start))
        e.end = e.start + 1;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto bit = static_cast<std::uint16_t>(1u << entries[i].channel);
        e.video_mask = static_cast<std::uint16_t>(e.video_mask | bit);
        const time_t before = entries[i - 1].time;
        std::tm local {};
        ::localtime_r(&before, &local);
        e.minutes[static_cast<std::size_t>(local.tm_min % 10)] |= bit;
    }
    e.idx_word = static_cast<std::uint32_t>(entries.back().offset);
    e.file_size = static_cast<std::uint32_t>(m.size);
    return e;
}

// The records search_db_add_ps_file appends to a file, read back.
struct Appended {
    int result;
    std::vector<search_db_record> records;
};

Appended add_ps_file(const char* dir, const std::string& name)
{
    FILE* out = std::tmpfile();
    Appended a {search_db_add_ps_file(out, dir, name.c_str()), {}};
    std::fflush(out);
    std::rewind(out);
    search_db_record r;
    while (std::fread(r.bytes, sizeof r.bytes, 1, out) == 1)
        a.records.push_back(r);
    EXPECT_EQ(std::ftell(out) % SEARCH_DB_RECORD_SIZE, 0) << "a partial record";
    std::fclose(out);
    return a;
}

// ---- Builders ------------------------------------------------------------------------------

TEST(IndexRecord, BuildersAgainstTheGeneratorsManifests)
{
    struct Row {
        const char* zone;
        time_t start;
        recgen::Layout layout;
        const char* flags;
        std::uint8_t extra_kind;
        int partial;
    };
    const Row rows[] = {
        {"UTC", 1500000000, recgen::Layout::dated, "pFw", 0, 0},
        {"Asia/Kathmandu", 1500000017, recgen::Layout::dated, "nHn", 0, 13},   // +05:45
        {"Asia/Kolkata", 1500000031, recgen::Layout::flat, "xDw", 3, 0},       // +05:30
        // Lord Howe takes its half hour of daylight saving at 15:30 UTC on 2017-09-30.
        {"Australia/Lord_Howe", 1506785300, recgen::Layout::dated, "pHn", 0, 27},
        // Paris's clocks go forward at 01:00 UTC on 2017-03-26.
        {"Europe/Paris", 1490489900, recgen::Layout::dated, "nFw", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.zone) + " " + row.flags);
        Board board(row.zone);
        recgen::Plan plan;
        plan.disk = "/hdda";
        plan.zone = row.zone;
        plan.start = row.start;
        plan.layout = row.layout;
        plan.flags = row.flags;
        plan.file_seconds = 170;
        plan.file_count = 2;
        plan.video_mask = 0x8005;
        plan.frame_rate = 2;
        plan.i_interval = 4;
        plan.audio_rate = 0;
        plan.i_size = 400;
        plan.p_size = 100;
        plan.idx_extra_kind = row.extra_kind;
        plan.idx_partial_bytes = row.partial;
        const std::vector<recgen::Manifest> made_files = recgen::generate(plan);
        test::use_zone(row.zone);
        for (const recgen::Manifest& m : made_files) {
            SCOPED_TRACE(m.local_name);
            const Fields want = expected(m, row.flags);
            EXPECT_EQ(ps_name_to_time(m.local_name.c_str()), m.start);

            search_db_record made;
            std::memset(made.bytes, 0xEE, sizeof made.bytes);
            EXPECT_EQ(search_db_make_record(&made, "/hdda", m.local_name.c_str()), 0);
            EXPECT_EQ(fields(made), want);
            const Appended added = add_ps_file("/hdda", m.local_name);
            EXPECT_EQ(added.result, 1);
            ASSERT_EQ(added.records.size(), 1u);
            EXPECT_EQ(0, std::memcmp(added.records[0].bytes, made.bytes, SEARCH_DB_RECORD_SIZE));
            // Every byte is the builder's: the reserved ones are zero.
            for (std::size_t at : {48, 49, 82, 83, 84, 85, 102, 107})
                EXPECT_EQ(made.bytes[at], 0) << at;
        }
        mount_disks(0);
    }
}

TEST(IndexRecord, IdxFilesLaidOutByHand)
{
    Board board;
    const std::string dir = "/hdda/20170714/";
    const std::string name = "20170714/20170714_120000_nDn.ps";
    const std::int32_t t = 1500033600;   // 2017-07-14 12:00:00 UTC
    struct Row {
        const char* what;
        std::string idx;
        int result;
        std::int32_t first, last;
        std::uint32_t mask;
        std::array<std::uint16_t, 10> minutes;
        std::uint32_t word;
    };
    std::string partial = idx_bytes({{0, 2, 1, t}, {1, 2, 2, t + 61}});
    partial += std::string(20, '\x02');
    const Row rows[] = {
        {"one entry", idx_bytes({{3, 2, 7, t}}), 1, t, t, 0, {}, 7},
        {"nothing whole", std::string(27, '\x02'), 0, 0, 0, 0, {}, 0},
        {"empty", "", 0, 0, 0, 0, {}, 0},
        // The second entry counts in the minute of the first, which itself never counts.
        {"minute of the entry before",
         idx_bytes({{0, 2, 1, t + 9 * 60 + 59}, {1, 2, 2, t + 10 * 60}, {2, 2, 3, t + 10 * 60 + 1}}), 1,
         t + 599, t + 601, 0x6, {0x4, 0, 0, 0, 0, 0, 0, 0, 0, 0x2}, 3},
        {"a cut last entry is not the last", partial, 1, t, t + 61, 0x2, {0x2}, 2},
        {"other kinds count nothing", idx_bytes({{0, 2, 1, t}, {1, 1, 2, t + 5}, {2, 3, 9, t + 70}}), 1, t,
         t + 70, 0, {}, 9},
        // Channels 16 to 31 have a bit in the summary's word, none in the record's or the
        // minutes' 16 bits; past 31 none at all.
        {"channels past 15 and 31", idx_bytes({{0, 2, 1, t}, {40, 2, 2, t + 1}, {20, 2, 3, t + 2}, {15, 2, 4, t + 3}}),
         1, t, t + 3, (1u << 20) | 0x8000, {0x8000}, 4},
        {"past midnight", idx_bytes({{0, 2, 1, t + 43170}, {5, 2, 2, t + 43290}}), 1, t + 43170, t + 43290, 0x20,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        lay_out("/hdda/" + name, 1000, row.idx);
        idx_file_info summary;
        std::memset(summary.bytes, 0xAB, sizeof summary.bytes);
        ASSERT_EQ(idx_file_parsing(name.c_str(), &summary, "/hdda"), row.result);
        const auto s = idx::view(summary);
        if (row.result == 0) {
            for (unsigned char b : summary.bytes)
                ASSERT_EQ(b, 0xAB) << "a summary touched by a failed read";
            continue;
        }
        EXPECT_EQ(rec::get(s, idx::info_first_time), row.first);
        EXPECT_EQ(rec::get(s, idx::info_last_time), row.last);
        EXPECT_EQ(rec::get(s, idx::info_video_mask), row.mask);
        for (std::size_t m = 0; m < 10; ++m)
            EXPECT_EQ(rec::get(s, idx::info_minute_masks[m]), row.minutes[m]) << m;
        EXPECT_EQ(rec::get(s, idx::info_idx_word), row.word);
        // Name bytes and the rest are not the .idx reader's.
        EXPECT_EQ(summary.bytes[0], 0xAB);
        EXPECT_EQ(summary.bytes[62], 0xAB);

        search_db_record r;
        CaptureOutput out;
        search_db_make_record(&r, "/hdda", name.c_str());
        const Fields f = fields(r);
        EXPECT_EQ(f.video_mask, static_cast<std::uint16_t>(row.mask));
        EXPECT_EQ(f.start, row.first);
        EXPECT_EQ(f.end, row.last > row.first ? row.last : row.first + 1);
        EXPECT_EQ(out.out(), row.last > row.first ? "" : "<< IDX FILE LAST TIME ERROR\n");
    }

    // The builders without a usable .idx take the name's time, end one second later.
    for (const char* idx : {"", "short"}) {
        lay_out("/hdda/" + name, 1000, std::string(idx));
        search_db_record r;
        CaptureOutput out;
        EXPECT_EQ(search_db_make_record(&r, "/hdda", name.c_str()), 0);
        EXPECT_EQ(out.out(), "<< IDX FILE LAST TIME ERROR\n");
        EXPECT_EQ(fields(r).start, t);
        EXPECT_EQ(fields(r).end, t + 1);
        EXPECT_EQ(fields(r).video_mask, 0);
        const Appended a = add_ps_file("/hdda", name);
        ASSERT_EQ(a.records.size(), 1u);
        EXPECT_EQ(0, std::memcmp(a.records[0].bytes, r.bytes, SEARCH_DB_RECORD_SIZE));
    }
}

TEST(IndexRecord, AMissingFifoOrLinkInTheIdxsPlaceGivesNothingAtOnce)
{
    Board board;
    const std::string name = "20170714/20170714_120000_nDn.ps";
    lay_out("/hdda/" + name, 1000, std::nullopt);
    idx_file_info summary {};
    {
        CaptureOutput out;
        EXPECT_EQ(idx_file_parsing(name.c_str(), &summary, "/hdda"), 0);
        EXPECT_EQ(out.out(), "idx_file_parsing, file open error,  file name = /hdda/20170714/20170714_120000_nDn.idx\n");
    }
    world::write_file("/tmp/real.idx", idx_bytes({{0, 2, 1, 10}, {1, 2, 2, 20}}));
    const std::string idx = "/hdda/20170714/20170714_120000_nDn.idx";
    ASSERT_EQ(::symlink("/tmp/real.idx", idx.c_str()), 0);
    EXPECT_EQ(idx_file_parsing(name.c_str(), &summary, "/hdda"), 0);
    ASSERT_EQ(::unlink(idx.c_str()), 0);
    ASSERT_EQ(::mkfifo(idx.c_str(), 0644), 0);
    // A writer that never comes must not hold the reader.
    auto parsed = std::async(std::launch::async, [&] {
        idx_file_info s {};
        return idx_file_parsing(name.c_str(), &s, "/hdda");
    });
    ASSERT_EQ(parsed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(parsed.get(), 0);
    // No recording: nothing read, nothing said.
    CaptureOutput out;
    EXPECT_EQ(idx_file_parsing("20170714/20170714_130000_nDn.ps", &summary, "/hdda"), 0);
    EXPECT_EQ(idx_file_parsing(name.c_str(), nullptr, "/hdda"), 0);
    EXPECT_EQ(out.out(), "");
}

// A run of records over one disk (the boot check's new records) builds each record, answer
// and line as search_db_make_record does, whatever lies in a recording's or an .idx's place,
// across the days of a change of offset.
TEST(IndexRecord, ARunBuildsWhatMakeRecordBuilds)
{
    Board board("Europe/Paris");
    const std::int32_t t = 1500033600;
    // Each name once, in name order as a check adds them; each lays out its files.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
        {"20170326/20170326_013000_nDn.ps", [](const std::string& ps) { lay_out(ps, 500, ""); }},
        {"20170326/20170326_023000_nDn.ps", [](const std::string& ps) { lay_out(ps, 500, ""); }},   // skipped hour
        {"20170326/20170326_033000_nDn.ps", [](const std::string& ps) { lay_out(ps, 500, ""); }},
        {"20170714/20170714_120000_nDn.ps",
         [&](const std::string& ps) { lay_out(ps, 1000, idx_bytes({{0, 2, 1, t}, {3, 2, 2, t + 61}})); }},
        {"20170714/20170714_120100_nDn.ps", [](const std::string& ps) { lay_out(ps, 700, ""); }},
        {"20170714/20170714_120150_nDn.ps",   // more than one read of the .idx, a cut entry at its end
         [&](const std::string& ps) {
             std::vector<Entry> entries;
             for (int i = 0; i < 3000; ++i)
                 entries.push_back({static_cast<std::uint8_t>(i % 16), 2, static_cast<std::uint32_t>(i), t + 110 + i / 8});
             lay_out(ps, 700, idx_bytes(entries) + std::string(9, '\x01'));
         }},
        {"20170714/20170714_120200_nDn.ps", [](const std::string& ps) { lay_out(ps, 700, std::nullopt); }},
        {"20170714/20170714_120300_nDn.ps",
         [](const std::string& ps) {
             lay_out(ps, 700, std::nullopt);
             world::write_file("/tmp/real.idx", idx_bytes({{0, 2, 1, 10}, {1, 2, 2, 20}}));
             ASSERT_EQ(::symlink("/tmp/real.idx", (ps.substr(0, ps.size() - 3) + ".idx").c_str()), 0);
         }},
        {"20170714/20170714_120400_nDn.ps",
         [](const std::string& ps) {
             lay_out(ps, 700, std::nullopt);
             ASSERT_EQ(::mkfifo((ps.substr(0, ps.size() - 3) + ".idx").c_str(), 0644), 0);
         }},
        {"20170714/20170714_120500_nDn.ps", [](const std::string&) {}},   // no recording
        {"20170714/20170714_120600_nDn.ps",
         [](const std::string& ps) {
             world::write_file("/tmp/real.ps", std::string(900, 'r'));
             world::write_file(ps.substr(0, ps.size() - 3) + ".idx", "");
             ASSERT_EQ(::symlink("/tmp/real.ps", ps.c_str()), 0);
         }},
        {"20170714/20170714_120700_nDn.ps", [](const std::string& ps) { world::make_dirs(ps); }},
        // Files of another file system bound over a recording's or an .idx's name.
        {"20170714/20170714_120710_nDn.ps",
         [&](const std::string& ps) {
             lay_out(ps, 800, std::nullopt);
             world::write_file(ps.substr(0, ps.size() - 3) + ".idx", "");
             world::write_file("/tmp/bound.idx", idx_bytes({{0, 2, 1, t + 600}, {1, 2, 2, t + 660}}));
             ASSERT_EQ(::mount("/tmp/bound.idx", (ps.substr(0, ps.size() - 3) + ".idx").c_str(), nullptr, MS_BIND, nullptr), 0);
         }},
        {"20170714/20170714_120720_nDn.ps",
         [&](const std::string& ps) {
             lay_out(ps, 800, idx_bytes({{0, 2, 1, t + 720}, {1, 2, 2, t + 780}}));
             world::write_file("/tmp/bound.ps", std::string(1200, 'b'));
             ASSERT_EQ(::mount("/tmp/bound.ps", ps.c_str(), nullptr, MS_BIND, nullptr), 0);
         }},
        {"20170714/20170714_12x800_nDn.ps", [](const std::string& ps) { lay_out(ps, 600, ""); }},   // sscanf's
        {"20170714/../20170714_121000_nDn.ps", [](const std::string&) {}},                          // refused
        {"20170715/20170715_000000_nDn.ps", [](const std::string&) {}},   // no date directory
        {"20171029/20171029_023000_nDn.ps", [](const std::string& ps) { lay_out(ps, 500, ""); }},   // repeated hour
        {"20171029/20171029_233000_nDn.ps", [](const std::string& ps) { lay_out(ps, 500, ""); }},
        {"20171030/20171030_003000_nDn.ps", [](const std::string& ps) { lay_out(ps, 500, ""); }},
    };
    for (const auto& [name, make] : cases)
        make("/hdda/" + name);
    index::RecordRun run("/hdda");
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        search_db_record alone {}, in_run {};
        std::string said_alone, said_in_run;
        index::Added made_alone {}, made_in_run {};
        {
            CaptureOutput out;
            made_alone = index::make_record(alone, "/hdda", name.c_str());
            said_alone = out.out();
        }
        {
            CaptureOutput out;
            made_in_run = run.make_record(in_run, name.c_str());
            said_in_run = out.out();
        }
        EXPECT_EQ(made_in_run, made_alone);
        EXPECT_EQ(fields(in_run), fields(alone));
        EXPECT_EQ(0, std::memcmp(in_run.bytes, alone.bytes, sizeof alone.bytes));
        EXPECT_EQ(said_in_run, said_alone);
    }
    for (const char* bound : {"/hdda/20170714/20170714_120710_nDn.idx", "/hdda/20170714/20170714_120720_nDn.ps"})
        EXPECT_EQ(::umount2(bound, MNT_DETACH), 0) << bound;
}

// What a builder answered, the record it made and what it said (the debug log's time stamps
// left out: the two builders speak a moment apart).
struct Built {
    index::Added made = index::Added::record;
    search_db_record record {};
    std::string said;
};

std::string without_stamps(const std::string& text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (line.starts_with("[")) {
            if (const std::size_t stamp = line.find("] : "); stamp != std::string::npos)
                line.erase(0, stamp + 4);
        }
        out += line;
        at = end;
    }
    return out;
}

Built build_alone(const std::string& name)
{
    Built b;
    CaptureOutput out;
    b.made = index::make_record(b.record, "/hdda", name.c_str());
    b.said = without_stamps(out.out());
    return b;
}

Built build_in_run(const std::string& name)
{
    Built b;
    index::RecordRun run("/hdda");
    CaptureOutput out;
    b.made = run.make_record(b.record, name.c_str());
    b.said = without_stamps(out.out());
    return b;
}

// A builder's answer from a child whose calls on the recording's files fail as a disk fails
// them (tests/support/crash_points.hpp), passed back through a file.
Built build_failing(Built (*build)(const std::string&), const std::string& name,
                    const std::function<int(const test::crash::Call&)>& error_of, std::vector<std::string>& failed)
{
    const char* answer = "/tmp/built";
    ::unlink(answer);
    const test::crash::FailingRun run = test::crash::run_failing(
        [&] {
            const Built b = build(name);
            std::string bytes(1, static_cast<char>(b.made));
            bytes.append(reinterpret_cast<const char*>(b.record.bytes), sizeof b.record.bytes);
            world::write_file(answer, bytes + b.said);
        },
        error_of);
    failed = run.failed;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    const std::string bytes = world::read_file(answer);
    Built b;
    if (bytes.size() < 1 + sizeof b.record.bytes) {
        ADD_FAILURE() << "no answer from the failing run";
        return b;
    }
    b.made = static_cast<index::Added>(bytes[0]);
    std::memcpy(b.record.bytes, bytes.data() + 1, sizeof b.record.bytes);
    b.said = bytes.substr(1 + sizeof b.record.bytes);
    return b;
}

// A recording or .idx that is there but cannot be looked at, opened or read fails the record
// in a run as in make_record, with the same record (the name's times, as the C caller takes
// it) and the same lines: a run (the boot check's added records) builds no record from a
// part of what it read. The kernel refuses a program that may not override a file's mode;
// an I/O error is made as a disk makes it. The run looks at a recording with one stat, which
// tells its size: a recording that the program may not open but may look at is indexed in a
// run, while make_record, which takes the size from the recording's open, fails it.
TEST(IndexRecord, ARunFailsWhereMakeRecordCannotRead)
{
    Board board;
    const std::int32_t t = 1500033600;
    const std::string idx = idx_bytes({{0, 2, 1, t}, {3, 2, 2, t + 61}});
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const std::string& ps)> arrange;   // as root, before the builders run
        int error;   // for a case of the failing run: the errno of each look or read of `failing`
        std::string failing;
        const char* call;
        index::Added alone, in_run;
    };
    const std::vector<Case> cases = {
        {"an .idx the program may not open", "20170714/20170714_120000_nDn.ps",
         [](const std::string& ps) { ASSERT_EQ(::chmod((ps.substr(0, ps.size() - 3) + ".idx").c_str(), 0), 0); }, 0, "",
         "", index::Added::failed, index::Added::failed},
        {"a date directory the program may list but not enter", "20170715/20170715_120000_nDn.ps",
         [](const std::string& ps) { ASSERT_EQ(::chmod(ps.substr(0, ps.rfind('/')).c_str(), 0644), 0); }, 0, "", "",
         index::Added::failed, index::Added::failed},
        {"a date directory the program may not open", "20170716/20170716_120000_nDn.ps",
         [](const std::string& ps) { ASSERT_EQ(::chmod(ps.substr(0, ps.rfind('/')).c_str(), 0), 0); }, 0, "", "",
         index::Added::failed, index::Added::failed},
        {"a recording the program may look at but not open", "20170717/20170717_120000_nDn.ps",
         [](const std::string& ps) { ASSERT_EQ(::chmod(ps.c_str(), 0), 0); }, 0, "", "", index::Added::failed,
         index::Added::record},
        {"an .idx whose read fails", "20170718/20170718_120000_nDn.ps", nullptr, EIO,
         "/hdda/20170718/20170718_120000_nDn.idx", "read", index::Added::failed, index::Added::failed},
        {"a recording whose look fails", "20170719/20170719_120000_nDn.ps", nullptr, EIO,
         "/hdda/20170719/20170719_120000_nDn.ps", "newfstatat", index::Added::failed, index::Added::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ps = "/hdda/" + c.name;
        lay_out(ps, 700, idx);
        if (c.arrange)
            c.arrange(ps);
        Built alone, in_run;
        if (c.error == 0) {
            // Capabilities are a thread's own.
            std::thread([&] {
                ASSERT_TRUE(test::drop_mode_override());
                alone = build_alone(c.name);
                in_run = build_in_run(c.name);
            }).join();
        } else if (!test::ptrace_works) {
            EXPECT_EQ(test::crash::ptrace_error(), ENOSYS);
            continue;
        } else {
            const auto error_of = [&](const test::crash::Call& call) {
                return call.name == c.call && (call.path == c.failing || call.fd_path == c.failing) ? c.error : 0;
            };
            std::vector<std::string> failed_alone, failed_in_run;
            alone = build_failing(build_alone, c.name, error_of, failed_alone);
            in_run = build_failing(build_in_run, c.name, error_of, failed_in_run);
            EXPECT_FALSE(failed_alone.empty());
            EXPECT_FALSE(failed_in_run.empty());
        }
        EXPECT_EQ(alone.made, c.alone);
        EXPECT_EQ(in_run.made, c.in_run);
        if (c.in_run == index::Added::failed) {
            EXPECT_NE(alone.said.find(" cannot be read: "), std::string::npos) << alone.said;
            EXPECT_EQ(fields(in_run.record), fields(alone.record));
            EXPECT_EQ(0, std::memcmp(in_run.record.bytes, alone.record.bytes, sizeof alone.record.bytes));
            EXPECT_EQ(in_run.said, alone.said);
            // The name's times and no masks: nothing of the .idx.
            EXPECT_EQ(fields(alone.record).end, fields(alone.record).start + 1);
            EXPECT_EQ(fields(alone.record).video_mask, 0);
        } else {
            // Its size and its .idx's times and masks, as make_record builds them of a
            // recording it may open; make_record's has no size.
            EXPECT_EQ(fields(alone.record).file_size, 0u);
            EXPECT_EQ(fields(in_run.record).file_size, 700u);
            EXPECT_EQ(fields(in_run.record).start, t);
            EXPECT_EQ(fields(in_run.record).end, t + 61);
            EXPECT_EQ(in_run.said, "");
        }
    }
}

TEST(IndexRecord, FlagLetters)
{
    struct Row {
        const char* name;
        unsigned p, code, width, height, w;
    };
    const Row rows[] = {
        {"20170714_024000_pFw.ps", 1, 17, 1920, 1080, 1},
        {"/hdda/20170714/20170714_024000_nHn.ps", 0, 16, 1280, 720, 0},
        {"20170714_024000_xDx.ps", 0, 0, 720, 480, 0},
        {"20170714_024000_pfW.ps", 1, 0, 720, 480, 0},   // letters are case-sensitive
        {"20170714_024000_Hpw.lt", 0, 0, 720, 480, 1},   // ".lt" counts the same places
        {"pFw.ps", 1, 17, 1920, 1080, 1},
        {"Fw.ps", 0, 0, 720, 480, 0},                    // too short: no flags, nothing read before it
        {"", 0, 0, 720, 480, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        idx_file_info s;
        std::memset(s.bytes, 0xEE, sizeof s.bytes);
        rec_set_u32(s.bytes + IDX_FILE_INFO_OFF_info_flag_word, 0x100);
        ps_name_decode_flags(row.name, &s);
        const auto v = idx::view(s);
        EXPECT_EQ(rec::get(v, idx::info_p_flag), row.p);
        EXPECT_EQ(rec::get(v, idx::info_picture_size), row.code);
        EXPECT_EQ(rec::get(v, idx::info_width), row.width);
        EXPECT_EQ(rec::get(v, idx::info_height), row.height);
        EXPECT_EQ(rec::get(v, idx::info_flag_word), 0x100u | row.w);
        EXPECT_EQ(s.bytes[10], 0xEE);
    }
}

TEST(IndexRecord, NameTimeIsTheLocalTimeOfTheDateItself)
{
    Board board("Europe/Paris");
    struct Row {
        const char* name;
        time_t want;
    };
    const Row rows[] = {
        {"20170714_024000_nDn.ps", 1499992800},                  // summer: +02:00
        {"/hdda/20170114/20170114_024000_nDn.ps", 1484358000},   // winter: +01:00
        {"20171029_023000_nDn.ps", 1509237000},                  // repeated hour: the earlier
        {"20170326_023000_nDn.ps", 1490491800},                  // skipped hour: 03:30
        // Fields that are not plain digits, as sscanf reads them.
        {"20170714_0240-1_nDn.ps", 1499992799},   // second -1
        {"20170714_02x000_nDn.ps", -1},           // no minute
        {"170326_0230", -1},
        {"abc.ps", -1},
        {"/hdda/20170714/", -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ps_name_to_time(row.name), row.want) << row.name;
    // Whatever was converted before, and whatever the season of today.
    platform::set_current_time(timeval {1483228800, 0});
    EXPECT_EQ(ps_name_to_time("20171029_023000_nDn.ps"), 1509237000);
    EXPECT_EQ(ps_name_to_time("20170714_024000_nDn.ps"), 1499992800);
    EXPECT_EQ(ps_name_to_time(nullptr), -1);
}

// The minute a .idx entry counts in, read once per minute of UTC, against localtime_r of
// every second around every change of offset of a year, in zones of half and quarter hours
// and one whose offset had seconds.
TEST(IndexRecord, LocalMinuteOfEveryEntryEqualsLocaltime)
{
    struct Row {
        const char* zone;
        time_t from, to;
        std::size_t changes;
        bool offset_with_seconds;
    };
    const Row rows[] = {
        {"Europe/Paris", 1483228800, 1514764800, 2, false},
        {"Australia/Lord_Howe", 1483228800, 1514764800, 2, false},   // half an hour of DST
        {"America/St_Johns", 1483228800, 1514764800, 2, false},      // -03:30
        {"Australia/Adelaide", 1483228800, 1514764800, 2, false},    // +09:30
        {"Asia/Kathmandu", 1483228800, 1514764800, 0, false},        // +05:45
        {"Europe/Dublin", -2208988800, -2208988800 + 86400, 0, true},   // 1900: -00:25:21
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        test::use_zone(row.zone);
        std::vector<time_t> around {row.from};
        long offset = 0;
        for (time_t t = row.from; t < row.to; t += 613) {
            std::tm local {};
            ::localtime_r(&t, &local);
            if (t != row.from && local.tm_gmtoff != offset)
                around.push_back(t);
            offset = local.tm_gmtoff;
        }
        ASSERT_EQ(around.size(), 1 + row.changes);
        EXPECT_EQ(offset % 60 != 0, row.offset_with_seconds) << offset;
        index::MinuteClock clock;
        for (time_t centre : around)
            for (time_t t = centre - 7200; t < centre + 7200; t += 7) {
                std::tm local {};
                ::localtime_r(&t, &local);
                ASSERT_EQ(clock.minute(t), local.tm_min) << t;
            }
    }
}

TEST(IndexRecord, TheSpanARecordingMayHave)
{
    Board board;
    const std::string name = "20170714/20170714_120000_nDn.ps";
    const std::int32_t named = 1500033600;
    const std::int32_t t = named + 7;
    struct Row {
        int minutes;
        std::int32_t first;
        std::int32_t span;
        bool kept;
    };
    std::vector<Row> rows;
    if (DVR_BOARD_NEWER) {
        rows = {{5, t, 300, true}, {5, t, 301, false}, {0, t, 300, true}, {0, t, 301, false},
                {1, t, 60, true},  {1, t, 61, false},  {0, 0, 30, false}};
    } else {
        rows = {{5, t, 600, true}, {5, t, 601, false}, {0, 0, 30, false}};
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.minutes) + " min, " + std::to_string(row.span) + " s");
#if DVR_BOARD_NEWER
        status_set_rec_file_minutes(static_cast<std::uint8_t>(row.minutes));
#endif
        lay_out("/hdda/" + name, 388, idx_bytes({{0, 2, 1, row.first}, {0, 2, 2, row.first + row.span}}));
        CaptureOutput out;
        const Appended a = add_ps_file("/hdda", name);
        EXPECT_EQ(out.out(), "");
        ASSERT_EQ(a.result, 1);
        ASSERT_EQ(a.records.size(), 1u);
        const Fields f = fields(a.records[0]);
        EXPECT_EQ(f.start, row.kept ? row.first : named);
        EXPECT_EQ(f.end, row.kept ? row.first + row.span : named + 1);
        EXPECT_EQ(f.file_size, 388u);
    }
}

// ---- Record-name forms and what is deleted by them -------------------------------------------

TEST(IndexRecord, RecordNameForms)
{
    struct Row {
        const char* dir;
        const char* name;
        const char* disk;   // null: refused
        const char* recording;
        const char* idx;
    };
    const std::string long_name = std::string(40, 'a') + ".ps";   // 43 characters
    const Row rows[] = {
        {"/hdda", "20170714/20170714_024000_nDn.ps", "/hdda", "20170714/20170714_024000_nDn.ps",
         "20170714/20170714_024000_nDn.idx"},
        {"/hdde", "20170714_024000.lt", "/hdde", "20170714_024000.lt", "20170714_024000.idx"},
        {"", "/usbd/20170714/a.ps", "/usbd", "20170714/a.ps", "20170714/a.idx"},
        {"/usba", "a.ps", "/usba", "a.ps", "a.idx"},
        {"/hddb/20170714", "a.ps", "/hddb", "20170714/a.ps", "20170714/a.idx"},
        {"/hddf", "a.ps", nullptr, nullptr, nullptr},
        {"/usbe", "a.ps", nullptr, nullptr, nullptr},
        {"/tmp", "a.ps", nullptr, nullptr, nullptr},
        {"", "/tmp/a.ps", nullptr, nullptr, nullptr},
        {"", "20170714/a.ps", nullptr, nullptr, nullptr},
        {"/hdda", "../etc/a.ps", nullptr, nullptr, nullptr},
        {"/hdda", "20170714/../a.ps", nullptr, nullptr, nullptr},
        {"/hdda", "/20170714/a.ps", nullptr, nullptr, nullptr},
        {"/hdda/", "a.ps", nullptr, nullptr, nullptr},
        {"/hdda", "20170714//a.ps", nullptr, nullptr, nullptr},
        {"/hdda", "20170714/sub/a.ps", nullptr, nullptr, nullptr},
        {"/hdda", "2017071/a.ps", nullptr, nullptr, nullptr},
        {"/hdda", "20170714/a.idx", nullptr, nullptr, nullptr},
        {"/hdda", "20170714/.ps", nullptr, nullptr, nullptr},
        {"/hdda", "20170714/.a.ps", nullptr, nullptr, nullptr},
        {"/hdda", "20170714/", nullptr, nullptr, nullptr},
        {"/hdda", long_name.c_str(), nullptr, nullptr, nullptr},
        {"/hdda/..", "hdda/a.ps", nullptr, nullptr, nullptr},
    };
    // Local records' names have the forms without their disk.
    for (const char* local : {"20170714/20170714_024000_nDn.ps", "20170714_024000.lt", "a.ps"})
        EXPECT_TRUE(index::is_record_name_form(local)) << local;
    for (const char* other : {"", "20170714/", "../a.ps", "20170714/../a.ps", "2017071/a.ps", "a.idx", "/tmp/a.ps",
                              "/hdda", "/hdda/", "/hdda//a.ps", "20170714/a/b.ps"})
        EXPECT_FALSE(index::is_record_name_form(other)) << other;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.dir) + " | " + row.name);
        const auto files = index::RecordFiles::accept(row.dir, row.name);
        ASSERT_EQ(files.has_value(), row.disk != nullptr);
        if (row.dir[0] == '\0' && row.name[0] == '/') {
            EXPECT_EQ(index::is_record_name_form(row.name), files.has_value());
        }
        if (!files)
            continue;
        EXPECT_EQ(files->disk(), row.disk);
        EXPECT_EQ(files->recording(), row.recording);
        EXPECT_EQ(files->index(), row.idx);
        EXPECT_EQ(files->index_path(), std::string(row.disk) + "/" + row.idx);
    }
}

TEST(IndexRecord, ShortRecordingsAreDeletedOnlyBeneathTheirDisk)
{
    Board board;
    const std::string day = "/hdda/20170714/";
    // 387 bytes cannot hold an info block: it goes, with its .idx; 388 is indexed.
    lay_out(day + "a_nDn.ps", 387, idx_bytes({{0, 2, 1, 5}}));
    lay_out(day + "b_nDn.ps", 388, idx_bytes({{0, 2, 1, 5}}));
    {
        CaptureOutput out;
        const Appended a = add_ps_file("/hdda", "20170714/a_nDn.ps");
        EXPECT_EQ(a.result, 0);
        EXPECT_TRUE(a.records.empty());
        EXPECT_EQ(out.out(), "delete file = /hdda/20170714/a_nDn.idx\n");
    }
    EXPECT_FALSE(exists(day + "a_nDn.ps"));
    EXPECT_FALSE(exists(day + "a_nDn.idx"));
    EXPECT_EQ(add_ps_file("/hdda", "20170714/b_nDn.ps").records.size(), 1u);

    // Names that lead elsewhere delete nothing and append nothing.
    lay_out("/tmp/victim/x_nDn.ps", 10, idx_bytes({{0, 2, 1, 5}}));
    world::make_dirs("/tmp/victim/20170715");
    lay_out("/tmp/victim/20170715/y_nDn.ps", 10, idx_bytes({{0, 2, 1, 5}}));
    ASSERT_EQ(::symlink("/tmp/victim/20170715", "/hdda/20170715"), 0);
    ASSERT_EQ(::symlink("/tmp/victim/x_nDn.ps", (day + "z_nDn.ps").c_str()), 0);
    struct Row {
        const char* dir;
        const char* name;
    };
    const Row unsafe[] = {
        {"/hdda", "../tmp/victim/x_nDn.ps"},
        {"", "/tmp/victim/x_nDn.ps"},
        {"/tmp/victim", "x_nDn.ps"},
        {"/hdda", "20170715/y_nDn.ps"},   // a linked date directory
        {"/hdda", "20170714/z_nDn.ps"},   // a linked recording
        {"/hdda", "20170714/gone_nDn.ps"},
    };
    for (const Row& row : unsafe) {
        SCOPED_TRACE(row.name);
        CaptureOutput out;
        const Appended a = add_ps_file(row.dir, row.name);
        EXPECT_EQ(a.result, 0);
        EXPECT_TRUE(a.records.empty());
        // A name of another form is dropped with a debug line; one that cannot be reached
        // on its disk is no recording.
        const bool refused = !index::RecordFiles::accept(row.dir, row.name);
        EXPECT_EQ(out.out().find("name refused") != std::string::npos, refused) << out.out();
    }
    for (const char* kept : {"/tmp/victim/x_nDn.ps", "/tmp/victim/x_nDn.idx", "/tmp/victim/20170715/y_nDn.ps",
                             "/tmp/victim/20170715/y_nDn.idx", "/hdda/20170714/z_nDn.ps"})
        EXPECT_TRUE(exists(kept)) << kept;
}

TEST(IndexRecord, FailuresAreNotSuccesses)
{
    Board board;
    // A recording that cannot be opened: size 0, times from the name, -1.
    search_db_record r;
    {
        CaptureOutput out;
        EXPECT_EQ(search_db_make_record(&r, "/hdda", "20170714/20170714_120000_nDn.ps"), -1);
    }
    EXPECT_EQ(fields(r).file_size, 0u);
    EXPECT_EQ(fields(r).start, 1500033600);
    EXPECT_EQ(fields(r).end, 1500033601);
    EXPECT_EQ(fields(r).name, "20170714/20170714_120000_nDn.ps");

    // An append that fails is no record.
    lay_out("/hdda/20170714/20170714_120000_nDn.ps", 400, idx_bytes({{0, 2, 1, 5}}));
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(search_db_add_ps_file(full, "/hdda", "20170714/20170714_120000_nDn.ps"), 0);
    std::fclose(full);
}

// ---- Validity, merge order, sorting ----------------------------------------------------------

search_db_record make(const std::string& name, std::int32_t start, std::int32_t end)
{
    search_db_record r {};
    const auto v = sdb::view(r);
    rec::set(v, sdb::tag, "V01");
    rec::set(v, sdb::name, name);
    rec::set(v, sdb::start, start);
    rec::set(v, sdb::end, end);
    return r;
}

#if DVR_BOARD_NEWER
TEST(IndexRecord, Validity)
{
    Board board;
    const std::int32_t t = 1500033600;   // 2017-07-14 12:00 UTC
    const std::string d = "20170714/";
    struct Row {
        std::string name;
        std::int32_t start, end;
        int valid;
        const char* said;
    };
    const Row rows[] = {
        {d + "20170714_120000_nDn.ps", t, t + 60, 0, ""},
        {d + "20170714_235800_nDn.ps", t + 43080, t + 43320, 1, "file day = 14, 14, 15\n"},
        {d + "20160714_120000_nDn.ps", t, t + 60, 1, "file year = 2016\n"},
        {d + "20170614_120000_nDn.ps", t, t + 60, 1, "file month = 6\n"},
        {"20170714_120000_nDn.ps", t, t + 60, 1, ""},   // no directory
        {d + "2017071", t, t + 60, 1, ""},               // fewer than eight after the "/"
        {d + "20170714", t, t + 60, 0, ""},
        // The date is read after the last "/".
        {d + "x/20170714_120000_nDn.ps", t, t + 60, 0, ""},
        {d + "20170714_120000_nDn.ps/", t, t + 60, 1, ""},
        // The number before the "/" and the date's fields are read as strtol and atoi read them.
        {" " + d + "20170714_120000_nDn.ps", t, t + 60, 0, ""},
        {d + "2017+714_120000_nDn.ps", t, t + 60, 0, ""},
        {d + "2017 7 1_120000_nDn.ps", t, t + 60, 1, "file day = 1, 14, 14\n"},
        {"0/20170714_x.ps", t, t + 60, 1, ""},
        {"abc/20170714_x.ps", t, t + 60, 1, ""},
        {d + "22220714" + std::string(24, 'x'), t, t + 60, 1, "file year = 2222\n"},   // 41 characters
        {d + "20170714" + std::string(24, 'x'), t, t + 60, 0, ""},  // 41 characters
        {d + "20170714" + std::string(25, 'x'), t, t + 60, 1, ""},  // 42: too long
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const search_db_record r = make(row.name, row.start, row.end);
        CaptureOutput out;
        EXPECT_EQ(search_db_record_is_valid(&r), row.valid);
        EXPECT_EQ(out.out(), row.said);
    }
    // A name field without a terminator (other programs' data in byte 46) is read as 42
    // characters, never past the field.
    search_db_record full = make("", t, t + 60);
    std::memset(full.bytes + SEARCH_DB_RECORD_OFF_name, '1', SEARCH_DB_RECORD_LEN_name);
    full.bytes[SEARCH_DB_RECORD_OFF_in_use] = '1';
    EXPECT_EQ(search_db_record_is_valid(&full), 1);
}

TEST(IndexRecord, PickFirstName)
{
    Board board;
    const std::int32_t t = 1500033600;
    auto slots = [&](std::initializer_list<std::tuple<int, int, const char*>> list) {
        std::array<search_db_merge_slot, SEARCH_DB_MERGE_SLOTS> s {};
        std::size_t i = 0;
        for (const auto& [state, last_read, name] : list) {
            s[i].state = static_cast<std::uint32_t>(state);
            s[i].last_read = last_read;
            s[i].record = make(name, t, t + 60);
            ++i;
        }
        return s;
    };
    const char* a = "20170714/20170714_110000_nDn.ps";
    const char* b = "20170714/20170714_120000_nDn.ps";
    const char* bad = "20170713/20170713_110000_nDn.ps";
    struct Row {
        std::array<search_db_merge_slot, SEARCH_DB_MERGE_SLOTS> slots;
        int want;
    };
    const Row rows[] = {
        {slots({}), -1},
        {slots({{1, 0, a}, {0, 108, a}, {2, 108, a}}), -1},
        {slots({{1, 108, bad}}), -2},
        {slots({{1, 108, b}, {1, 108, a}}), 1},
        {slots({{0, 0, a}, {1, 108, b}, {1, 108, b}}), 1},
        {slots({{1, 108, bad}, {1, 0, a}, {1, 108, a}, {1, 108, b}, {1, 108, a}}), 2},
        {slots({{1, 108, b}, {1, 108, b}, {1, 108, b}, {1, 108, b}, {1, 108, a}}), 4},
    };
    CaptureOutput out;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(search_db_pick_first_name(rows[i].slots.data()), rows[i].want) << "row " << i;
}

TEST(IndexRecord, StartComparisonIsSigned)
{
    std::vector<search_db_work_entry> entries(4);
    const std::int32_t starts[] = {5, -3, 1500033600, 5};
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].start = starts[i];
    EXPECT_EQ(search_db_cmp_start(&entries[0], &entries[3]), 0);
    EXPECT_EQ(search_db_cmp_start(&entries[0], &entries[1]), 1);
    EXPECT_EQ(search_db_cmp_start(&entries[1], &entries[2]), -1);
    std::qsort(entries.data(), entries.size(), sizeof entries[0], search_db_cmp_start);
    EXPECT_EQ(entries[0].start, -3);
    EXPECT_EQ(entries[3].start, 1500033600);
}
#endif

TEST(IndexRecord, SortedNamesAndBothSearches)
{
    Board board;
    const std::string n42 = "20170714/" + std::string(33, 'z');
    std::string db;
    for (const std::string& name : {std::string("20170714/b.ps"), std::string("20170714/c.ps"), n42,
                                    std::string("20170713/a.ps")}) {
        search_db_record r = make(name, 1, 2);
        if (name.size() == 42)
            r.bytes[SEARCH_DB_RECORD_OFF_name + 42] = 'X';   // byte 46: not the name's
        db.append(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
    }
    world::write_file("/hdda/search.ldb", db + std::string(50, '\0'));

    char** names = search_db_sorted_names(4, "/hdda");
    ASSERT_NE(names, nullptr);
    const std::vector<std::string> sorted = {"20170713/a.ps", "20170714/b.ps", "20170714/c.ps", n42};
    for (std::size_t i = 0; i < sorted.size(); ++i)
        EXPECT_EQ(names[i], sorted[i]) << i;
    EXPECT_EQ(names[0] + (SEARCH_DB_NAME_SLOT * 3), names[3]);
    for (const std::string& name : sorted) {
        EXPECT_EQ(search_db_sorted_has_name(4, name.c_str(), names), 1) << name;
        EXPECT_EQ(search_db_sorted_find_name(4, name.c_str(), names), 1) << name;
    }
    std::free(names[0]);
    std::free(names);

    {
        CaptureOutput out;
        names = search_db_sorted_names(6, "/hdda");
        EXPECT_EQ(out.out(), "** db file count = 4, db size parsing count = 6 **\n");
    }
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "");
    EXPECT_STREQ(names[1], "");
    EXPECT_STREQ(names[2], "20170713/a.ps");
    std::free(names[0]);
    std::free(names);

    {
        CaptureOutput out;
        EXPECT_EQ(search_db_sorted_names(3, "/hddb"), nullptr);
        EXPECT_NE(out.out().find("Error open /hddb/search.ldb\n"), std::string::npos);
    }
    EXPECT_EQ(search_db_sorted_names(0, "/hdda"), nullptr);
    // The semaphore is given back on every way out.
    const int id = ::semget(IPC_KEY_INDEX_DB, 0, 0);
    ASSERT_GE(id, 0);
    EXPECT_EQ(::semctl(id, 0, GETVAL), 1);

    // Searches over tables of names, both with the same answers.
    struct Row {
        std::vector<std::string> names;
        std::vector<std::pair<std::string, int>> asked;
    };
    const std::string x42(42, 'x');
    const Row rows[] = {
        {{}, {{"a", 0}}},
        {{"b"}, {{"a", 0}, {"b", 1}, {"c", 0}}},
        {{"a", "c"}, {{"", 0}, {"a", 1}, {"b", 0}, {"c", 1}, {"d", 0}}},
        {{"a", "c", "e"}, {{"b", 0}, {"c", 1}, {"d", 0}, {"e", 1}}},
        {{"b", "d", "f", "h", "j", "l", "n"},
         {{"a", 0}, {"b", 1}, {"c", 0}, {"d", 1}, {"e", 0}, {"f", 1}, {"g", 0}, {"h", 1}, {"i", 0}, {"j", 1},
          {"k", 0}, {"l", 1}, {"m", 0}, {"n", 1}, {"o", 0}}},
        // Compared as 42 characters at most: a longer name is the one it begins with.
        {{"a", x42}, {{x42, 1}, {x42 + "tail", 1}, {std::string(41, 'x'), 0}}},
    };
    for (const Row& row : rows) {
        std::vector<char*> array;
        for (const std::string& n : row.names)
            array.push_back(const_cast<char*>(n.c_str()));
        const int n = static_cast<int>(array.size());
        for (const auto& [name, want] : row.asked) {
            SCOPED_TRACE("n " + std::to_string(n) + ", " + name);
            EXPECT_EQ(search_db_sorted_has_name(n, name.c_str(), array.data()), want);
            EXPECT_EQ(search_db_sorted_find_name(n, name.c_str(), array.data()), want);
        }
    }
    EXPECT_EQ(search_db_sorted_has_name(-1, "a", nullptr), 0);
    EXPECT_EQ(search_db_sorted_find_name(0, "a", nullptr), 0);
}

// ---- Files, counts, paths, lock ------------------------------------------------------------

TEST(IndexRecord, SizesAndCountsPast4GiB)
{
    Board board;
    {
        const int fd = ::open("/hdda/search.ldb", O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, (off_t {1} << 32) + 3 * 108), 0);
        ::close(fd);
    }
    EXPECT_EQ(db_file_size("/hdda/search.ldb"), 324u);
    EXPECT_EQ(db_file_size("/hdda/none"), 0u);
    const int count = static_cast<int>(((std::int64_t {1} << 32) + 324) / 108);
#if DVR_BOARD_NEWER
    EXPECT_EQ(search_db_local_count("/hdda"), count);
    EXPECT_EQ(search_db_local_count("/hddb"), 0);
#else
    EXPECT_EQ(search_db_local_count(1), count);
    EXPECT_EQ(search_db_local_count(2), 0);
    EXPECT_EQ(search_db_local_count(0), 0);
#endif
    EXPECT_EQ(search_db_master_count(), 0);
    world::write_file("/hdda/search.ndb", std::string(108 * 2 + 50, '\0'));
    EXPECT_EQ(search_db_master_count(), 2);
    world::write_file("/hdda/search.ndb", "");
    EXPECT_EQ(search_db_master_count(), 0);
}

TEST(IndexRecord, LocalPaths)
{
    Board board;
    mount_disks(0b10101);
    const char* want[] = {"", "/hdda/search.ldb", "", "/hddc/search.ldb", "", "/hdde/search.ldb", ""};
    for (int i = 0; i <= 6; ++i)
        EXPECT_STREQ(search_db_local_path(i), want[i]) << i;
    EXPECT_STREQ(search_db_local_path(-1), "");
}

TEST(IndexRecord, MasterPathOfEachGeneration)
{
    struct Row {
        const char* what;
        std::uint16_t channels;
        unsigned mounted;
        std::uint32_t exclude_a, exclude_b;
        std::uint32_t target;
        std::uint8_t mode, choice;
        std::uint8_t enable0, status0, enable1, status1;
        const char* newer;
        const char* older;
    };
    const Row rows[] = {
        {"no disk", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", ""},
        {"first disk", 4, 0b11, 0, 0, 0, 0, 0, 0, 0, 0, 0, "/hdda/search.ndb", "/hdda/search.ndb"},
        {"first excluded", 4, 0b11, 1, 0, 0, 0, 0, 0, 0, 0, 0, "/hddb/search.ndb", "/hddb/search.ndb"},
        {"exclusion word 2 is not 1", 4, 0b11, 2, 0, 0, 0, 0, 0, 0, 0, 0, "/hdda/search.ndb", "/hdda/search.ndb"},
        {"both excluded", 4, 0b111, 1, 1, 0, 0, 0, 0, 0, 0, 0, "/hddc/search.ndb", "/hddc/search.ndb"},
        {"last only", 4, 0b10000, 0, 0, 0, 0, 0, 0, 0, 0, 0, "/hdde/search.ndb", "/hdde/search.ndb"},
        // Two cameras: the first disk unless excluded, mounted or not; then the USB disks.
        {"two: hdda unmounted", 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "/hdda/search.ndb", ""},
        {"two: slot 0", 2, 0b1, 1, 0, 0, 0, 0, 1, 1, 1, 1, "/usba/A_search.ndb", ""},
        {"two: slot 0 in error", 2, 0b10, 1, 0, 0, 0, 0, 1, 3, 1, 0, "/usbb/A_search.ndb", "/hddb/search.ndb"},
        {"two: slot 1 off", 2, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, "", ""},
        {"two, target, mode 2", 2, 0, 0, 0, 1, 2, 0, 1, 1, 1, 1, "/hdda/search.ndb", ""},
        // Kept as the recorders have it: the second USB disk is taken when it is in error.
        {"two, target, mode 2, slot 1 in error", 2, 0, 1, 0, 1, 2, 0, 1, 1, 0, 3, "/usbb/A_search.ndb", ""},
        {"two, target, mode 2, slot 1 fine", 2, 0, 1, 0, 1, 2, 0, 1, 1, 1, 1, "", ""},
        {"two, target, mode 1", 2, 0b1, 0, 0, 1, 1, 0, 1, 1, 1, 1, "/usba/A_search.ndb", "/hdda/search.ndb"},
        {"two, target, mode 2, choice 1", 2, 0, 0, 0, 1, 2, 1, 0, 0, 1, 0, "/usbb/A_search.ndb", ""},
        {"two, target, nothing usable", 2, 0b1, 0, 0, 1, 0, 0, 0, 0, 1, 3, "", "/hdda/search.ndb"},
    };
    Board board;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        mount_disks(row.mounted);
        board.channels(row.channels);
        Board::exclude(0, row.exclude_a);
        Board::exclude(1, row.exclude_b);
        Board::exclude(2, 0);
#if DVR_BOARD_NEWER
        status_set_usb_target(row.target);
        status_set_usb_target_mode(row.mode);
#endif
        Board::config.bytes[SYSTEM_GLOBAL_OFF_log_dir_choice] = row.choice;
        board.slot(0, row.enable0, row.status0);
        board.slot(1, row.enable1, row.status1);
        const char* path = search_db_master_path();
        EXPECT_STREQ(path, DVR_BOARD_NEWER ? row.newer : row.older);
        // One buffer, refilled.
        EXPECT_EQ(path, search_db_master_path());
    }
    // Without a board description: the first mounted disk.
    machine_info_pointer = nullptr;
    mount_disks(0b100);
    EXPECT_STREQ(search_db_master_path(), "/hddc/search.ndb");
}

TEST(IndexRecord, LockIsSemaphore0x507AndReentrant)
{
    EXPECT_EQ(file_db_unlock(), 0);   // never made: nothing to give back
    ASSERT_EQ(file_db_lock(), 0);
    const int id = ::semget(IPC_KEY_INDEX_DB, 0, 0);
    ASSERT_GE(id, 0);
    EXPECT_EQ(::semctl(id, 0, GETVAL), 0);
    ASSERT_EQ(file_db_lock(), 0);   // the same thread again: no wait
    EXPECT_EQ(file_db_unlock(), 0);
    EXPECT_EQ(::semctl(id, 0, GETVAL), 0);
    EXPECT_EQ(file_db_unlock(), 0);
    EXPECT_EQ(::semctl(id, 0, GETVAL), 1);
}

}  // namespace
}  // namespace dvr
