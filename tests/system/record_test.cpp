// Stored records: what a field list writes, byte for byte, and what it refuses to compile.
// The library's own records are checked through their users' tests; here are the forms the
// storage records take (digit strings and texts of a log record, the masks, signed times and
// tag of an index record, a 28-byte entry beside another 28-byte record), declared the one
// way, so that a layout that does not fit the way shows before those records are written.
#include "system/ipc.hpp"
#include "system/machine_info.hpp"
#include "system/record.hpp"
#include "system/system_global.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#define SAMPLE_LOG_FIELDS(F, R)                  \
    F(R, log_date, 0, 1, 8, text)                \
    F(R, log_time, 8, 1, 6, text)                \
    F(R, log_type, 14, 1, 1, u8)                 \
    F(R, log_name, 16, 1, 32, text)              \
    F(R, log_text, 49, 1, 79, text)
DVR_RECORD(dvr::sample, log_record, SAMPLE_LOG_FIELDS, 129)

#define SAMPLE_INDEX_FIELDS(F, R)                \
    F(R, ix_tag, 0, 1, 4, text)                  \
    F(R, ix_name, 4, 1, 43, text)                \
    F(R, ix_one, 47, 1, 1, u8)                   \
    F(R, ix_video_mask, 50, 1, 2, u16)           \
    F(R, ix_minute_masks, 52, 10, 2, u16)        \
    F(R, ix_start, 74, 1, 4, i32)                \
    F(R, ix_end, 78, 1, 4, i32)                  \
    F(R, ix_audio_mask, 86, 1, 2, i16)           \
    F(R, ix_size, 94, 1, 4, u32)
DVR_RECORD(dvr::sample, index_record, SAMPLE_INDEX_FIELDS, 108)

#define SAMPLE_IDX_ENTRY_FIELDS(F, R)            \
    F(R, idx_channel, 0, 1, 1, u8)               \
    F(R, idx_time, 8, 1, 4, i32)
DVR_RECORD(dvr::sample, idx_entry, SAMPLE_IDX_ENTRY_FIELDS, 28)

// A recording file's header: its numbers are big-endian.
#define SAMPLE_FRAME_FIELDS(F, R)                \
    F(R, fr_id, 3, 1, 1, u8)                     \
    F(R, fr_length, 4, 1, 2, u16be)              \
    F(R, fr_zone, 8, 1, 4, i32be)                \
    F(R, fr_time, 28, 1, 4, u32be)
DVR_RECORD(dvr::sample, frame_header, SAMPLE_FRAME_FIELDS, 32)

namespace dvr {
namespace {

using sample::index_record;
using sample::log_record;

// ---- what does not compile --------------------------------------------------------------

template <class V, class F>
concept readable = requires(V v, F f) { rec::get(v, f); };
template <class V, class F>
concept writable = requires(V v, F f) { rec::set(v, f, {}); };
template <class V, class F>
concept reachable = requires(V v, F f) { rec::at(v, f); };

using MiView = rec::View<mi::record>;
using SgView = rec::View<sg::record>;
using SlotView = rec::View<sg::backup_hdd_slot_entry>;
using EntryView = rec::View<sample::idx_entry>;

// A field through a view of its own record: the controls of the refusals below.
static_assert(readable<MiView, decltype(mi::video_channels)>);
static_assert(readable<rec::ConstView<mi::record>, decltype(mi::model)>);
static_assert(writable<SgView, decltype(sg::web_port)>);
static_assert(reachable<SgView, decltype(sg::camera[0])>);
static_assert(readable<SlotView, decltype(sg::backup_slot_status)>);
static_assert(readable<EntryView, decltype(sample::idx_time)>);

// A field through a view of another record, whatever the sizes.
static_assert(!readable<SgView, decltype(mi::video_channels)>);
static_assert(!readable<MiView, decltype(sg::web_port)>);
static_assert(!writable<MiView, decltype(sg::web_port)>);
static_assert(!writable<rec::ConstView<sg::record>, decltype(sg::web_port)>);
static_assert(!reachable<MiView, decltype(sg::camera[0])>);
static_assert(!readable<rec::View<sg::camera_entry>, decltype(sg::ptz_preset_name)>);
static_assert(!readable<SlotView, decltype(sample::idx_time)>);   // both 28 bytes
static_assert(!readable<EntryView, decltype(sg::backup_slot_status)>);
static_assert(!readable<rec::View<qm::record>, decltype(mi::library_stamp)>);

// A view is made only from bytes of its record's size.
static_assert(std::is_constructible_v<MiView, std::array<unsigned char, 598>&>);
static_assert(!std::is_constructible_v<MiView, std::array<unsigned char, 597>&>);
static_assert(!std::is_constructible_v<MiView, std::array<unsigned char, 599>&>);
static_assert(!std::is_constructible_v<EntryView, SlotView>);

// Sizes, at compile time, and the same on every target.
static_assert(mi::record::size == 598 && qm::record::size == 256);
static_assert(sg::record::size == (DVR_BOARD_NEWER ? 63993 : 58097));
static_assert(sg::camera_entry::size == 34 && sg::ptz_entry::size == 2316 && sg::ptz_preset_entry::size == 36);
static_assert(log_record::size == 129 && index_record::size == 108 && sample::idx_entry::size == 28);

// A list is checked where it is declared: in order, inside the record, no overlap.
constexpr rec::Extent in_order[] = {{0, 4}, {4, 2}, {8, 4}};
constexpr rec::Extent overlapping[] = {{0, 4}, {3, 2}};
constexpr rec::Extent out_of_order[] = {{8, 4}, {0, 4}};
constexpr rec::Extent past_the_end[] = {{0, 4}, {10, 4}};
static_assert(rec::well_formed(in_order, 12));
static_assert(!rec::well_formed(in_order, 11));
static_assert(!rec::well_formed(overlapping, 12));
static_assert(!rec::well_formed(out_of_order, 12));
static_assert(!rec::well_formed(past_the_end, 12));

// ---- what is stored ----------------------------------------------------------------------

template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes, std::size_t from, std::size_t count)
{
    std::string out;
    char two[3];
    for (std::size_t i = from; i < from + count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

TEST(Records, ALogRecordHoldsItsDigitsAndTextsWhereTheListPutsThem)
{
    std::array<unsigned char, log_record::size> slot;
    slot.fill(0xEE);
    const rec::View<log_record> r(slot);
    rec::set(r, sample::log_date, "20240131");
    rec::set(r, sample::log_time, "235959");
    rec::set(r, sample::log_type, 10);
    rec::set(r, sample::log_name, std::string(40, 'n'));       // cut to 32, no terminator
    rec::set_terminated(r, sample::log_text, std::string(90, 't'));   // 78 and a terminator

    EXPECT_EQ(std::string(slot.begin(), slot.begin() + 14), "20240131235959");
    EXPECT_EQ(slot[14], 10);
    EXPECT_EQ(slot[15], 0xEE);   // not in the list: untouched
    EXPECT_EQ(std::string(slot.begin() + 16, slot.begin() + 48), std::string(32, 'n'));
    EXPECT_EQ(slot[48], 0xEE);
    EXPECT_EQ(std::string(slot.begin() + 49, slot.begin() + 127), std::string(78, 't'));
    EXPECT_EQ(slot[127], 0);
    EXPECT_EQ(slot[128], 0xEE);

    const rec::ConstView<log_record> read(slot);
    EXPECT_EQ(rec::get(read, sample::log_date), "20240131");   // a full field has no terminator
    EXPECT_EQ(rec::get(read, sample::log_name), std::string(32, 'n'));
    EXPECT_EQ(rec::get(read, sample::log_text).size(), 78u);
}

TEST(Records, AnIndexRecordStoresItsWordsLittleEndianAndUnaligned)
{
    std::array<unsigned char, index_record::size> bytes {};
    const rec::View<index_record> r(bytes);
    rec::set(r, sample::ix_tag, std::string_view("V01", 4));   // the tag and its NUL
    rec::set(r, sample::ix_name, "20240131/20240131_235959_0FHw.ps");
    rec::set(r, sample::ix_one, 1);
    rec::set(r, sample::ix_video_mask, 0x8001);
    rec::set(r, sample::ix_minute_masks[0], 0x0102);
    rec::set(r, sample::ix_minute_masks[9], 0xFFFE);
    rec::set(r, sample::ix_start, -2);
    rec::set(r, sample::ix_end, 0x7FFFFFFF);
    rec::set(r, sample::ix_audio_mask, -1);
    rec::set(r, sample::ix_size, 0xA1B2C3D4);

    struct Case {
        std::size_t offset;
        std::size_t width;
        const char* bytes;
    };
    const Case cases[] = {
        {0, 4, "56303100"},      {47, 1, "01"},       {50, 2, "0180"},     {52, 2, "0201"},
        {54, 16, "00000000000000000000000000000000"}, {70, 2, "FEFF"},     {74, 4, "FEFFFFFF"},
        {78, 4, "FFFFFF7F"},     {82, 4, "00000000"}, {86, 2, "FFFF"},     {94, 4, "D4C3B2A1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(bytes, c.offset, c.width), c.bytes) << "at " << c.offset;

    const rec::ConstView<index_record> read(bytes);
    EXPECT_EQ(rec::get(read, sample::ix_tag), "V01");
    EXPECT_EQ(rec::get(read, sample::ix_start), -2);
    EXPECT_EQ(rec::get(read, sample::ix_end), 0x7FFFFFFF);
    EXPECT_EQ(rec::get(read, sample::ix_audio_mask), -1);
    EXPECT_EQ(rec::get(read, sample::ix_minute_masks[9]), 0xFFFE);
    EXPECT_EQ(rec::get(read, sample::ix_size), 0xA1B2C3D4u);
}

TEST(Records, BigEndianWordsOfARecordingFile)
{
    std::array<unsigned char, sample::frame_header::size> bytes;
    bytes.fill(0x5A);
    const rec::View<sample::frame_header> r(bytes);
    rec::set(r, sample::fr_id, 0xE3);
    rec::set(r, sample::fr_length, 0x010E);
    rec::set(r, sample::fr_zone, -18000);
    rec::set(r, sample::fr_time, 0xA1B2C3D4);
    EXPECT_EQ(hex(bytes, 0, 12), "5A5A5AE3010E5A5AFFFFB9B0");
    EXPECT_EQ(hex(bytes, 28, 4), "A1B2C3D4");

    const rec::ConstView<sample::frame_header> read(bytes);
    EXPECT_EQ(rec::get(read, sample::fr_length), 0x010E);
    EXPECT_EQ(rec::get(read, sample::fr_zone), -18000);
    EXPECT_EQ(rec::get(read, sample::fr_time), 0xA1B2C3D4u);
}

TEST(Records, AnIndexPastTheArrayReadsZeroAndWritesNothing)
{
    std::array<unsigned char, index_record::size> bytes;
    bytes.fill(0x5A);
    const rec::View<index_record> r(bytes);
    rec::set(r, sample::ix_minute_masks, 10, 0x1111);
    rec::set(r, sample::ix_minute_masks, 9, 0x2222);
    EXPECT_EQ(rec::get(r, sample::ix_minute_masks, 10), 0);
    EXPECT_EQ(rec::get(r, sample::ix_minute_masks, 9), 0x2222);
    EXPECT_EQ(hex(bytes, 68, 8), "5A5A22225A5A5A5A");   // entry 9, then the start time untouched
}

TEST(Records, AnEntryIsAViewOfItsOwnRecordInsideTheOuterOne)
{
    auto record = std::make_unique<system_global>();
    std::fill(std::begin(record->bytes), std::end(record->bytes), 0);
    const auto r = sg::view(*record);
    rec::set_terminated(rec::at(rec::at(r, sg::ptz[2]), sg::ptz_preset[5]), sg::ptz_preset_name, "PTZ06");
    rec::set(rec::at(r, sg::backup_hdd_slot[3]), sg::backup_slot_status, 4);

    // ptz 2 at 7581 + 2 * 2316, preset 5 at 5 * 36 inside it; slot 3 at 862 + 3 * 28, byte 2.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->bytes + 7581 + 2 * 2316 + 5 * 36)), "PTZ06");
    EXPECT_EQ(record->bytes[862 + 3 * 28 + 2], 4);
    EXPECT_EQ(rec::get(rec::at(rec::ConstView<sg::record>(r), sg::backup_hdd_slot[3]), sg::backup_slot_status), 4);
}

}  // namespace
}  // namespace dvr
