// Recording files: the info block of each version byte for byte, its reading back, the frame
// header's parser, writers and payload checksum, and the names of the codes. Expected bytes
// are written from the format's tables here, never from the builders.
#include "storage/recording/ps_file.h"

#include "platform/clock.hpp"
#include "system/record.h"
#include "tests/storage/ps_bytes.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::Bytes;
using test::Header;
using test::hex_bytes;

// Writes each value as one byte from `at` onward, keeping only its low eight bits; nothing checks
// the size, so the caller keeps `at` plus the count within the buffer.
void put(Bytes& b, std::size_t at, std::initializer_list<unsigned> values)
{
    for (unsigned v : values)
        b[at++] = static_cast<unsigned char>(v);
}
// Copies only the characters and no terminator; the zero after a title comes from the buffer's
// earlier fill, e.g. "Cam 1" fills five bytes and the sixth stays whatever `want` held.
void put_text(Bytes& b, std::size_t at, const std::string& text)
{
    std::memcpy(b.data() + at, text.data(), text.size());
}

// The 26 bytes every version begins with, for version byte `v`.
void put_head(Bytes& b, unsigned version_byte)
{
    // Only byte 22 varies: the tests put 0xE2 to 0xE5 there and read it back as block[22]. The
    // head ends at index 25, so every version's own fields start at byte 26.
    put(b, 0, {0x00, 0x00, 0x01, 0xB4, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x86, 0xA3, 0xFA, 0xFF, 0xFF,
               0x00, 0x00, 0x01, 0xBC, 0x01, 0x0E, version_byte, 0xFF, 0x00, 0x08});
}

// A decoded record filled through the C constants, as a recorder's program fills one.
struct Info {
    // Value-initialised, so each field the helpers leave alone is zero; the version-4 read test
    // relies on this when it expects the version-5 tail to come back as zeros.
    ps_file_info info {};

    // Returns the same object so calls chain, as in sample_info.
    Info& u8(int offset, unsigned value)
    {
        info.bytes[offset] = static_cast<unsigned char>(value);
        return *this;
    }
    // Clears the camera's 16-byte slot before copying, so a shorter title leaves nothing of an
    // earlier one, and copies at most 16 characters, so a 16-letter title fills the slot with no
    // terminator.
    Info& title(int camera, const std::string& text)
    {
        std::memset(info.bytes + PS_FILE_INFO_OFF_title + 16 * camera, 0, 16);
        std::memcpy(info.bytes + PS_FILE_INFO_OFF_title + 16 * camera, text.data(), std::min<std::size_t>(text.size(), 16));
        return *this;
    }
    // One byte per camera, starting at the record's resolution offset.
    Info& resolution(int camera, unsigned code) { return u8(PS_FILE_INFO_OFF_resolution + camera, code); }
};

// Each field gets its own recognisable value, so a byte that lands in the wrong place shows in the
// hex comparison: resolutions cycle 0, 1, 2, titles run "Cam 1" to "Cam 16" and frame rates 1 to
// 16.
Info sample_info(int version)
{
    Info i;
    i.u8(PS_FILE_INFO_OFF_version, static_cast<unsigned>(version))
        .u8(PS_FILE_INFO_OFF_video_standard, 1)
        .u8(PS_FILE_INFO_OFF_video_codec, 0x85)
        .u8(PS_FILE_INFO_OFF_audio_codec, 0x94)
        .u8(PS_FILE_INFO_OFF_encoder, 0xA1);
    for (int c = 0; c < 16; ++c) {
        i.resolution(c, static_cast<unsigned>(c % 3));
        i.title(c, "Cam " + std::to_string(c + 1));
        i.u8(PS_FILE_INFO_OFF_frame_rate + c, static_cast<unsigned>(c + 1));
    }
    rec_set_u16(i.info.bytes + PS_FILE_INFO_OFF_ext_word, 0x1234);
    i.u8(PS_FILE_INFO_OFF_ext_flag, 7);
    // -18000 stored as an unsigned 32-bit value is 0xFFFFB9B0, which the version-5 block carries
    // as FF FF B9 B0 at bytes 323 to 326.
    rec_set_u32(i.info.bytes + PS_FILE_INFO_OFF_zone_offset, static_cast<std::uint32_t>(-18000));
    i.u8(PS_FILE_INFO_OFF_ext_byte1, 0x11).u8(PS_FILE_INFO_OFF_ext_byte2, 0x22);
    for (int k = 0; k < 40; ++k)
        i.u8(PS_FILE_INFO_OFF_ext_text + k, static_cast<unsigned>('A' + k));
    i.u8(PS_FILE_INFO_OFF_ext_byte3, 0x33).u8(PS_FILE_INFO_OFF_ext_byte4, 0x44);
    return i;
}

// The buffer is prefilled with 0xAA, so any byte the builder does not write stays 0xAA and shows
// up in the comparison; the whole PS_HEADER_BLOCK_MAX buffer is returned and the builder's length
// comes back through `length`.
Bytes built(const ps_file_info& info, int (*builder)(unsigned char*, const ps_file_info*), int& length)
{
    Bytes block(PS_HEADER_BLOCK_MAX, 0xAA);
    length = builder(block.data(), &info);
    return block;
}

// Runs the checks inside world::run with an empty setup and returns 1 if the current test has
// recorded any failure by then, so the caller sees the outcome as world::run's result.
int in_world(const std::function<void()>& checks)
{
    return world::run({}, [&] {
        checks();
        return testing::Test::HasFailure() ? 1 : 0;
    });
}

// ---- checksum ---------------------------------------------------------------------------

TEST(RecordingChecksum, WordsXoredAndTheTailAsOneNumber)
{
    // Big-endian 32-bit words are XORed and a tail of one to three bytes counts as one
    // right-aligned number, e.g. "abc" gives 0x00616263. A length of zero or below gives 0
    // whatever the data. "abcdabcd" cancels to 0. In the last case 0x80000001 ^ 0x00000001 leaves
    // 0x80000000, which shows the first byte is the most significant.
    struct Case {
        const char* data;
        int length;
        std::uint32_t sum;
    } cases[] = {
        {"", 0, 0},
        {"abcd", 0, 0},
        {"abcd", -4, 0},
        {"a", 1, 0x61},
        {"abc", 3, 0x00616263},
        {"abcd", 4, 0x61626364},
        {"abcdefg", 7, 0x61626364 ^ 0x00656667},
        {"abcdabcd", 8, 0},
        {"\x80\x00\x00\x01\x00\x00\x00\x01", 8, 0x80000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ps_header_checksum(c.data, c.length), c.sum) << c.data << " " << c.length;
}

// ---- picture sizes ----------------------------------------------------------------------

TEST(RecordingPictureSize, TheTableInSixteenPixelUnits)
{
    // Sizes in 16-pixel units. Standard 1 with code 0 is 45 by 36, i.e. 720 by 576 pixels. Code 1
    // halves the height, and code 2 halves the width as well: 22 is 45 / 2 rounded down.
    struct Case {
        int standard, resolution;
        unsigned width, height;
    } cases[] = {
        {0, 0, 45, 30}, {1, 0, 45, 36}, {0, 1, 45, 15}, {1, 1, 45, 18}, {0, 2, 22, 15}, {1, 2, 22, 18},
    };
    for (const Case& c : cases) {
        unsigned char w = 0, h = 0;
        EXPECT_EQ(ps_picture_size_mb(c.standard, c.resolution, &w, &h), 1);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
    // Codes outside 0 to 2 return 0 and must not touch the outputs; the preset 7 and 9 would show
    // any write.
    for (int code : {-1, 3, 0xFF}) {
        unsigned char w = 7, h = 9;
        EXPECT_EQ(ps_picture_size_mb(1, code, &w, &h), 0);
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
    }
}

// ---- info blocks, byte for byte ----------------------------------------------------------

TEST(RecordingInfoBlock, Version5ByteForByte)
{
    const Info in = sample_info(5);
    int length = 0;
    const Bytes block = built(in.info, ps_header_build, length);
    EXPECT_EQ(length, 387);

    // Zero-filled to the end of the block, so the version-5 builder must clear everything past its
    // 387 bytes, unlike the older versions below, whose tests keep 0xAA past 292.
    Bytes want(PS_HEADER_BLOCK_MAX, 0);
    put_head(want, 0xE5);
    // Video codec, audio codec, encoder and standard, in that order, from sample_info's 0x85,
    // 0x94, 0xA1 and 1.
    put(want, 26, {0x85, 0x94, 0xA1, 0x01});
    // Resolutions at 30 to 45, titles in 16-byte slots from 48, frame rates at 307 to 322.
    for (int c = 0; c < 16; ++c) {
        want[30 + c] = static_cast<unsigned char>(c % 3);
        put_text(want, 48 + 16 * c, "Cam " + std::to_string(c + 1));
        want[307 + c] = static_cast<unsigned char>(c + 1);
    }
    // A fixed pair that the builder writes itself; no field of sample_info holds it, and it also
    // appears at 34 in versions 2 to 4.
    put(want, 46, {0x10, 0x00});
    // ext_word 0x1234 as 12 34, then ext_flag 7 at 306.
    put(want, 304, {0x12, 0x34, 0x07});
    // The zone offset's four bytes, then the two extra bytes 0x11 and 0x22 at 327 and 328.
    put(want, 323, {0xFF, 0xFF, 0xB9, 0xB0, 0x11, 0x22});
    for (int k = 0; k < 40; ++k)
        want[329 + k] = static_cast<unsigned char>('A' + k);
    // The data ends at byte 370, so the last 16 bytes of the 387 stay zero.
    put(want, 369, {0x33, 0x44});
    EXPECT_EQ(hex_bytes(block), hex_bytes(want));
}

// Two bits per camera and four cameras per byte. Cameras 1 to 4 with codes 0, 1, 2, 3 give 0 |
// 1<<2 | 2<<4 | 3<<6 = 0xE4. Cameras 13 to 16 with 2, 0, 0, 6 give 2 | (6 & 3)<<6 = 0x82. Titles
// are cut to 15 letters in 16-byte slots, so each slot ends in a zero.
TEST(RecordingInfoBlock, Version4PacksTwoBitsPerCameraAndCutsTitlesTo15)
{
    Info in = sample_info(4);
    const unsigned codes[16] = {0, 1, 2, 3, 3, 0, 0, 0, 1, 1, 1, 1, 2, 0, 0, 6};
    for (int c = 0; c < 16; ++c)
        in.resolution(c, codes[c]);
    in.title(0, "Sixteen letters!");   // 16 characters, no terminator in the record
    int length = 0;
    const Bytes block = built(in.info, ps_header_build, length);
    EXPECT_EQ(length, 292);

    // Version 4 writes nothing past its 292 bytes, so the 0xAA fill must survive there.
    Bytes want(PS_HEADER_BLOCK_MAX, 0xAA);
    std::fill(want.begin(), want.begin() + 292, 0);
    put_head(want, 0xE4);
    put(want, 26, {0x85, 0x94, 0xA1, 0x01});
    // Camera 4k+j+1 in bits 2j, 2j+1 of byte 30+k; code 6 keeps its low two bits.
    put(want, 30, {0xE4, 0x03, 0x55, 0x82});
    put(want, 34, {0x10, 0x00});
    put_text(want, 36, "Sixteen letters");
    for (int c = 1; c < 16; ++c)
        put_text(want, 36 + 16 * c, "Cam " + std::to_string(c + 1));
    EXPECT_EQ(hex_bytes(block), hex_bytes(want)) << "bytes past 292 are not the builder's";
}

// Sixteen 16-byte entries from byte 36: video codec, width, height, audio codec, then a title of
// at most 12 letters. The standard is PAL from sample_info. Code 1 gives 45 by 18, and 0xFF keeps
// that. Code 2 gives 22 by 18, and 7 keeps it. Code 0 gives 45 by 36.
TEST(RecordingInfoBlock, Version3EntriesWithPictureSizesAndTwelveLetterTitles)
{
    Info in = sample_info(3);
    // PAL; a camera whose code has no size keeps the pair of the one before it.
    const unsigned codes[16] = {1, 0xFF, 2, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int c = 0; c < 16; ++c)
        in.resolution(c, codes[c]);
    in.title(2, "A long camera name");
    int length = 0;
    const Bytes block = built(in.info, ps_header_build_v3, length);
    EXPECT_EQ(length, 292);

    Bytes want(PS_HEADER_BLOCK_MAX, 0xAA);
    std::fill(want.begin(), want.begin() + 292, 0);
    put_head(want, 0xE3);
    // In this version bytes 26 to 33 are all 0xFF rather than the codec bytes of versions 4 and 5.
    put(want, 26, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00});
    const unsigned sizes[16][2] = {{45, 18}, {45, 18}, {22, 18}, {22, 18}, {45, 36}, {45, 36}, {45, 36}, {45, 36},
                                   {45, 36}, {45, 36}, {45, 36}, {45, 36}, {45, 36}, {45, 36}, {45, 36}, {45, 18}};
    for (int c = 0; c < 16; ++c) {
        put(want, 36 + 16 * c, {0x85, sizes[c][0], sizes[c][1], 0x94});
        put_text(want, 40 + 16 * c, c == 2 ? "A long camer" : "Cam " + std::to_string(c + 1));
    }
    EXPECT_EQ(hex_bytes(block), hex_bytes(want));
}

// Sixteen 8-byte video entries from 36 and sixteen audio entries from 164, ending at 292, with no
// titles. Camera 0's code 0xFF has no earlier camera to borrow from, so its size is 0 by 0. Under
// NTSC, code 2 gives 22 by 15 and 0xFF keeps it.
TEST(RecordingInfoBlock, Version2StreamEntriesAndTheFirstCameraWithoutASize)
{
    Info in = sample_info(2);
    in.u8(PS_FILE_INFO_OFF_video_standard, 0);
    const unsigned codes[16] = {0xFF, 2, 0xFF, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (int c = 0; c < 16; ++c)
        in.resolution(c, codes[c]);
    int length = 0;
    const Bytes block = built(in.info, ps_header_build_v2, length);
    EXPECT_EQ(length, 292);

    Bytes want(PS_HEADER_BLOCK_MAX, 0xAA);
    std::fill(want.begin(), want.begin() + 292, 0);
    put_head(want, 0xE2);
    put(want, 26, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00});
    const unsigned sizes[16][2] = {{0, 0},   {22, 15}, {22, 15}, {45, 30}, {45, 15}, {45, 15}, {45, 15}, {45, 15},
                                   {45, 15}, {45, 15}, {45, 15}, {45, 15}, {45, 15}, {45, 15}, {45, 15}, {45, 15}};
    for (unsigned c = 0; c < 16; ++c) {
        // 0xE0 + c and 0xC0 + c carry the camera in the low four bits, the same form the frame
        // parser takes a channel from (0xE7 gives channel 7).
        put(want, 36 + 8 * c, {0x85, 0xE0 + c, 0x00, 0x04, sizes[c][0], sizes[c][1], 0xFF, 0xFF});
        put(want, 164 + 8 * c, {0x94, 0xC0 + c, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
    }
    EXPECT_EQ(hex_bytes(block), hex_bytes(want));
}

// The record's version byte is not the file's: 0xE5 here is not 5, so it too falls back to version
// 2. Byte 22 is the version byte, byte 36 the first video entry's codec and byte 37 camera 0's
// stream id.
TEST(RecordingInfoBlock, AnyOtherVersionBuildsVersion2)
{
    for (unsigned version : {0u, 1u, 2u, 6u, 7u, 0xE5u}) {
        Info in = sample_info(0);
        in.u8(PS_FILE_INFO_OFF_version, version);
        int length = 0;
        const Bytes block = built(in.info, ps_header_build, length);
        EXPECT_EQ(length, 292) << version;
        EXPECT_EQ(block[22], 0xE2) << version;
        EXPECT_EQ(block[36], 0x85) << version;
        EXPECT_EQ(block[37], 0xE0) << version;
    }
}

// A null stream still returns the length the block would have: 387 for version 5 and 292 for the
// others.
TEST(RecordingInfoBlock, WriteStoresTheChecksumAndFlushes)
{
    for (int version : {2, 3, 4, 5}) {
        const Info in = sample_info(version);
        EXPECT_EQ(ps_header_write(nullptr, &in.info), version == 5 ? 387 : 292);

        // The file is read back through a second stream while `out` is still open, so only a flush
        // inside ps_header_write puts the bytes there.
        FILE* out = std::fopen("/tmp/block", "w");
        ASSERT_NE(out, nullptr);
        const int length = ps_header_write(out, &in.info);
        // Flushed: the bytes are in the file before the stream is closed.
        Bytes file(length > 0 ? static_cast<std::size_t>(length) : 0);
        FILE* back = std::fopen("/tmp/block", "r");
        ASSERT_EQ(std::fread(file.data(), 1, file.size(), back), file.size());
        std::fclose(back);
        std::fclose(out);

        // The expected block has bytes 4 to 7 zeroed before summing, so the checksum covers the
        // block with its own field empty, and the sum is then stored most significant byte first.
        int built_length = 0;
        Bytes want = built(in.info, ps_header_build, built_length);
        want.resize(static_cast<std::size_t>(built_length));
        EXPECT_EQ(length, built_length);
        put(want, 4, {0, 0, 0, 0});
        const std::uint32_t sum = ps_header_checksum(want.data(), built_length);
        put(want, 4, {sum >> 24, (sum >> 16) & 0xFF, (sum >> 8) & 0xFF, sum & 0xFF});
        EXPECT_EQ(hex_bytes(file), hex_bytes(want)) << version;
        // Bytes 4 to 7 of the head start as 44 00 04 00; a sum equal to that would let a block
        // written without its checksum pass.
        EXPECT_NE(sum, 0x44000400u);
    }
}

// /dev/full opens, but every write to it fails for lack of space, and ps_header_write must then
// return -1 rather than a count.
TEST(RecordingInfoBlock, AWriteThatFailsIsNotALength)
{
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    const Info in = sample_info(5);
    EXPECT_EQ(ps_header_write(full, &in.info), -1);
    std::fclose(full);
}

// ---- reading blocks back -----------------------------------------------------------------

void write_block(const char* path, const Bytes& block, std::size_t length)
{
    // An ASSERT in a void helper returns only from the helper, so a failed write is recorded and
    // the calling test goes on.
    ASSERT_TRUE(test::write_bytes(path, Bytes(block.begin(), block.begin() + static_cast<long>(length))));
}

// `back` is prefilled with 0x5A, so every byte of the record must be written by the reader for the
// whole record to match.
TEST(RecordingInfoRead, Version5ComesBackWhole)
{
    const Info in = sample_info(5);
    FILE* out = std::fopen("/tmp/v5.ps", "w");
    ps_header_write(out, &in.info);
    std::fclose(out);

    ps_file_info back;
    std::memset(back.bytes, 0x5A, sizeof back.bytes);
    EXPECT_EQ(ps_file_read_info(&back, "/tmp/v5.ps"), 0);
    EXPECT_EQ(hex_bytes(back.bytes, sizeof back.bytes), hex_bytes(in.info.bytes, sizeof in.info.bytes));
}

// Only codes 0 to 3 are used, because the packing keeps two bits and a code such as 6 would come
// back as 2.
TEST(RecordingInfoRead, Version4UnpacksResolutionsAndTitlesOf15)
{
    Info in = sample_info(4);
    const unsigned codes[16] = {0, 1, 2, 3, 3, 0, 0, 0, 1, 1, 1, 1, 2, 0, 0, 2};
    for (int c = 0; c < 16; ++c)
        in.resolution(c, codes[c]);
    in.title(4, "Sixteen letters!");
    int length = 0;
    Bytes block = built(in.info, ps_header_build, length);
    // The bytes past the builder's length become zeros, so the file does not carry the 0xAA
    // markers; the whole block is then written.
    std::fill(block.begin() + length, block.end(), 0);
    write_block("/tmp/v4.ps", block, block.size());

    ps_file_info back {};
    ASSERT_EQ(ps_file_read_info(&back, "/tmp/v4.ps"), 0);
    EXPECT_EQ(back.bytes[PS_FILE_INFO_OFF_version], 4);
    // The standard and the three codec and encoder bytes sit next to each other in the record.
    EXPECT_EQ(hex_bytes(back.bytes + PS_FILE_INFO_OFF_video_standard, 4), "01 85 94 A1 ");
    for (int c = 0; c < 16; ++c)
        EXPECT_EQ(back.bytes[PS_FILE_INFO_OFF_resolution + c], codes[c]) << c;
    EXPECT_STREQ(reinterpret_cast<const char*>(back.bytes + PS_FILE_INFO_OFF_title + 4 * 16), "Sixteen letters");
    EXPECT_STREQ(reinterpret_cast<const char*>(back.bytes + PS_FILE_INFO_OFF_title + 15 * 16), "Cam 16");
    // Nothing of version 5 is made up.
    for (std::size_t k = PS_FILE_INFO_OFF_ext_word; k < PS_FILE_INFO_SIZE; ++k)
        EXPECT_EQ(back.bytes[k], 0) << k;
}

// With no frame after the block, the reader takes the standard from camera 0's height: a multiple
// of 18 means 1, otherwise 0. In the third case code 0xFF has no size, so the height is 0, and 0
// counts as a multiple of 18. In these cases the encoder comes back 0xA0 exactly when the standard
// is 1, and the video codec is always 0x84.
TEST(RecordingInfoRead, Version3And2TellTheStandardByTheFirstHeightBeforeAnyFrame)
{
    struct Case {
        int version;
        unsigned standard, resolution;
        unsigned audio, want_standard, want_encoder;
    } cases[] = {
        {3, 1, 1, 0x91, 1, 0xA0},   // height 18
        {3, 0, 0, 0x94, 0, 0xA1},   // height 30
        {3, 0, 0xFF, 0x91, 1, 0xA0},   // height 0 reads as a multiple of 18
        {2, 1, 2, 0x91, 1, 0xA0},
        {2, 0, 1, 0x90, 0, 0xA1},   // height 15
    };
    for (const Case& c : cases) {
        Info in = sample_info(c.version);
        in.u8(PS_FILE_INFO_OFF_video_standard, c.standard).u8(PS_FILE_INFO_OFF_audio_codec, c.audio);
        in.resolution(0, c.resolution);
        in.title(1, "Thirteen char");
        int length = 0;
        Bytes block = built(in.info, ps_header_build, length);
        std::fill(block.begin() + length, block.end(), 0);
        write_block("/tmp/old.ps", block, block.size());

        ps_file_info back {};
        // No frame settles anything: the scan's -2, and what the block told.
        EXPECT_EQ(ps_file_read_info(&back, "/tmp/old.ps"), -2) << c.version;
        EXPECT_EQ(back.bytes[PS_FILE_INFO_OFF_version], c.version);
        EXPECT_EQ(back.bytes[PS_FILE_INFO_OFF_video_standard], c.want_standard) << c.version << " " << c.resolution;
        EXPECT_EQ(back.bytes[PS_FILE_INFO_OFF_video_codec], 0x84);
        EXPECT_EQ(back.bytes[PS_FILE_INFO_OFF_audio_codec], c.audio);
        EXPECT_EQ(back.bytes[PS_FILE_INFO_OFF_encoder], c.want_encoder);
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(back.bytes[PS_FILE_INFO_OFF_resolution + k], 0xFF);
        const char* second = reinterpret_cast<const char*>(back.bytes + PS_FILE_INFO_OFF_title + 16);
        // Version 3 keeps 12 letters of the title; version 2 has no titles, so the reader makes up
        // "CAM02" for camera 2.
        EXPECT_STREQ(second, c.version == 3 ? "Thirteen cha" : "CAM02");
    }
}

// 386 bytes is one short of a version-5 block. 0x25 reads like 0xE5 while 0xE1, 0xE6 and 0xFF are
// refused, so the high four bits of byte 22 do not decide here.
TEST(RecordingInfoRead, ShortFilesVersionsAndWhatIsNoRegularFile)
{
    const Info in = sample_info(5);
    int length = 0;
    Bytes block = built(in.info, ps_header_build, length);
    struct Case {
        const char* what;
        std::size_t size;
        int version_byte;   // -1: as built
        int result;
    } cases[] = {
        {"386 bytes", 386, -1, -1},   {"387 bytes", 387, -1, 0},  {"empty", 0, -1, -1},
        {"version 6", 387, 0xE6, -2}, {"version 1", 387, 0xE1, -2}, {"version 0x25", 387, 0x25, 0},
        {"version 0xFF", 387, 0xFF, -2},
    };
    for (const Case& c : cases) {
        Bytes b = block;
        if (c.version_byte >= 0)
            b[22] = static_cast<unsigned char>(c.version_byte);
        write_block("/tmp/x.ps", b, c.size);
        ps_file_info back;
        std::memset(back.bytes, 0x5A, sizeof back.bytes);
        EXPECT_EQ(ps_file_read_info(&back, "/tmp/x.ps"), c.result) << c.what;
        // On any failure the record is cleared to zero; the 0x5A prefill shows if anything was
        // partly decoded.
        if (c.result != 0) {
            for (unsigned char byte : back.bytes)
                ASSERT_EQ(byte, 0) << c.what << ": cleared, and nothing decoded";
        }
    }

    // Only the regular file is read. A link to that same file, a fifo, a directory, a missing path
    // and a null path all give -1.
    write_block("/tmp/real.ps", block, block.size());
    ASSERT_EQ(::symlink("/tmp/real.ps", "/tmp/link.ps"), 0);
    ASSERT_EQ(::mkfifo("/tmp/fifo.ps", 0644), 0);
    ps_file_info back {};
    EXPECT_EQ(ps_file_read_info(&back, "/tmp/real.ps"), 0);
    EXPECT_EQ(ps_file_read_info(&back, "/tmp/link.ps"), -1) << "a link is not followed";
    EXPECT_EQ(ps_file_read_info(&back, "/tmp/fifo.ps"), -1) << "and a fifo is not waited on";
    EXPECT_EQ(ps_file_read_info(&back, "/tmp"), -1);
    EXPECT_EQ(ps_file_read_info(&back, "/tmp/missing.ps"), -1);
    EXPECT_EQ(ps_file_read_info(&back, nullptr), -1);
}

// ---- frame headers -----------------------------------------------------------------------

std::uint32_t u32_at(const ps_frame_info& f, int offset)
{
    return rec_get_u32(f.bytes + offset);
}

// Captures what the parser prints and returns the text after the first "] : ", or all of it when
// there is none. The default name and position 4096 are what the expected messages quote.
std::string parse_message(const Header& h, ps_frame_info& frame, int& result, const char* name = "/hdda/x.ps",
                          off_t position = 4096)
{
    test::CaptureOutput output;
    result = ps_frame_header_parse(h.b.data(), &frame, name, position);
    const std::string out = output.out();
    const auto colon = out.find("] : ");
    return colon == std::string::npos ? out : out.substr(colon + 4);
}

// The third argument is byte 27: picture type 1, the 0x04 bit read as pal 1, and 2<<3 read as
// resolution 2. Stamps at 9 and 14 become pts and dts, the size at 21 becomes the previous size,
// and the word at 28 becomes the time. The channel 7 comes from 0xE7's low four bits.
TEST(RecordingFrameHeader, AVideoHeaderParsedFieldByField)
{
    Header h(0xE7, 0x12345, 0x01 | 0x04 | (2 << 3));
    h.set_stamp(9, 0xDEADBEEF);
    h.set_stamp(14, 0x01234567);
    h.set_size(21, 0x3FFFFF);
    h.set_u32(28, 1700000000);
    ps_frame_info frame;
    std::memset(frame.bytes, 0x5A, sizeof frame.bytes);
    int result = 0;
    EXPECT_EQ(parse_message(h, frame, result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(frame.bytes[PS_FRAME_INFO_OFF_channel], 7);
    EXPECT_EQ(frame.bytes[1], 0);
    EXPECT_EQ(rec_get_u16(frame.bytes + PS_FRAME_INFO_OFF_stream_type), PS_STREAM_VIDEO);
    EXPECT_EQ(rec_get_u16(frame.bytes + PS_FRAME_INFO_OFF_picture_type), 1);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_cur_size), 0x12345u);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_prev_size), 0x3FFFFFu);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_time), 1700000000u);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_pts_value), 0xDEADBEEFu);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_dts_value), 0x01234567u);
    EXPECT_EQ(frame.bytes[PS_FRAME_INFO_OFF_resolution], 2);
    EXPECT_EQ(frame.bytes[PS_FRAME_INFO_OFF_pal], 1);
    EXPECT_EQ(hex_bytes(frame.bytes + 26, 4), "5A 5A 5A 5A ") << "bytes 26..29 are left as they were";
}

// Audio takes its time from a plain word at bytes 9 to 12. Byte 28 is changed so that reading the
// video time field would give a different value.
TEST(RecordingFrameHeader, AnAudioFrameTakesItsTimeFromBytes9To12)
{
    Header h(0xC3, 544, 0x02);
    h.set_u32(9, 0x5F5E1000);
    h.b[28] = 0x11;
    ps_frame_info frame {};
    int result = 0;
    parse_message(h, frame, result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(frame.bytes[PS_FRAME_INFO_OFF_channel], 3);
    EXPECT_EQ(rec_get_u16(frame.bytes + PS_FRAME_INFO_OFF_stream_type), PS_STREAM_AUDIO);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_time), 0x5F5E1000u);
}

// The current size must be from 32 to 0x17FC00 (1571840); the message gives the size in decimal,
// e.g. 0x17FC01 is 1571841. A picture type of 0 in byte 27's low bits is refused, as with 0xF8.
// Only stream ids 0xCx and 0xEx are accepted, and the message shows id & 0xF0 in hex without a
// prefix.
TEST(RecordingFrameHeader, LimitsAndTheirMessages)
{
    struct Case {
        unsigned stream_id;
        std::uint32_t size;
        unsigned byte27;
        int result;
        const char* message;
    } cases[] = {
        {0xE0, 0x17FC00, 1, 1, ""},
        {0xE0, 0x17FC01, 1, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid cur size=1571841\n"},
        {0xE0, 0x3FFFFF, 1, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid cur size=4194303\n"},
        {0xE0, 32, 1, 1, ""},
        // Below the header's own size a walk would step back onto the same header.
        {0xE0, 31, 1, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid cur size=31\n"},
        {0xC0, 0, 1, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid cur size=0\n"},
        {0xC5, 544, 0, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid PIC type=0\n"},
        {0xE5, 544, 0xF8, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid PIC type=0\n"},
        {0xE5, 544, 3, 1, ""},
        {0xC5, 544, 2, 1, ""},
        {0xD5, 544, 1, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid data type=d0\n"},
        {0xB4, 544, 1, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid data type=b0\n"},
        {0x00, 544, 1, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid data type=0\n"},
        {0xF0, 544, 1, 0, "File(/hdda/x.ps, pos=4096) corrupted, Invalid data type=f0\n"},
    };
    for (const Case& c : cases) {
        Header h(c.stream_id, c.size, c.byte27);
        ps_frame_info frame {};
        int result = -1;
        EXPECT_EQ(parse_message(h, frame, result), c.message) << std::hex << c.stream_id << " " << c.size;
        EXPECT_EQ(result, c.result) << std::hex << c.stream_id << " " << c.size;
    }
}

// The checks run in order: stream id, then size, then picture type, then the other fields. Each
// record shows how far a refused header got: fields before the failed check are written and later
// ones keep the 0x5A fill.
TEST(RecordingFrameHeader, WhatARefusedHeaderLeavesInTheRecord)
{
    ps_frame_info frame;
    int result = 0;

    // A bad stream id: nothing written.
    std::memset(frame.bytes, 0x5A, sizeof frame.bytes);
    parse_message(Header(0xA1, 544, 1), frame, result);
    for (unsigned char byte : frame.bytes)
        EXPECT_EQ(byte, 0x5A);

    // A bad size: the fields before its test, and no picture type or time.
    std::memset(frame.bytes, 0x5A, sizeof frame.bytes);
    parse_message(Header(0xE2, 0x17FC01, 1), frame, result);
    EXPECT_EQ(frame.bytes[PS_FRAME_INFO_OFF_channel], 2);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_cur_size), 0x17FC01u);
    EXPECT_EQ(rec_get_u16(frame.bytes + PS_FRAME_INFO_OFF_picture_type), 0x5A5A);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_time), 0x5A5A5A5Au);

    // A bad picture type: that too, but no time.
    std::memset(frame.bytes, 0x5A, sizeof frame.bytes);
    // 0x04 has picture type 0, so the header is refused before the pal bit is stored.
    parse_message(Header(0xE2, 100, 0x04), frame, result);
    EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_cur_size), 100u);
    EXPECT_EQ(rec_get_u16(frame.bytes + PS_FRAME_INFO_OFF_picture_type), 0);
    EXPECT_EQ(frame.bytes[PS_FRAME_INFO_OFF_pal], 0x5A);
}

// The expected text prints a null name as "(null)". 0x123456789 is 4886718345, printed in decimal
// without being cut to 32 bits.
TEST(RecordingFrameHeader, MessagesWithoutAFileName)
{
    ps_frame_info frame {};
    int result = 0;
    EXPECT_EQ(parse_message(Header(0x31, 544, 1), frame, result, nullptr, 0),
              "File((null), pos=0) corrupted, Invalid data type=30\n");
    // Offsets past 4 GiB are told whole.
    EXPECT_EQ(parse_message(Header(0x31, 544, 1), frame, result, "f", 0x123456789LL),
              "File(f, pos=4886718345) corrupted, Invalid data type=30\n");
}

// ps_frame_set_prev_size writes the previous size into bytes 21 to 23 in its marked form and then
// sets `size` to this frame's own size, 0x4E20. Called once per frame, it chains each frame to the
// one before. Each triple must parse back to the same previous size.
TEST(RecordingFrameHeader, PreviousSizesChainedWithTheirMarkers)
{
    struct Case {
        std::uint32_t previous;
        const char* bytes;
    } cases[] = {
        {0x3FFFFF, "FF FF FF "},
        {0, "80 08 00 "},
        {0x12345, "82 4B 45 "},
        {0x17FC00, "AF FC 00 "},
    };
    for (const Case& c : cases) {
        Header h(0xE0, 0x4E20, 1);
        std::uint32_t size = c.previous;
        ps_frame_set_prev_size(h.b.data(), &size);
        EXPECT_EQ(hex_bytes(h.b.data() + 21, 3), c.bytes) << std::hex << c.previous;
        EXPECT_EQ(size, 0x4E20u) << "the next frame's previous size is this one's";
        ps_frame_info frame {};
        int result = 0;
        parse_message(h, frame, result);
        EXPECT_EQ(u32_at(frame, PS_FRAME_INFO_OFF_prev_size), c.previous);
    }
}

// The world clock is set to 0x5A0B0C0D, and each call must write it big-endian at bytes 28 to 31.
// With bit and pair both -1, 0xE3 becomes 0x1F, its bits 5 to 7 still cleared.
TEST(RecordingFrameHeader, FlagsAndTheBoardsTime)
{
    EXPECT_EQ(0, in_world([] {
        ASSERT_EQ(platform::set_current_time({0x5A0B0C0D, 0}), 0);
        struct Case {
            unsigned before;
            int bit, pair;
            unsigned after;
        } cases[] = {
            {0xFF, 3, 6, 0x1B},   // picture type kept, pair 2, bit 1, bits 5-7 cleared
            {0x02, 0, 1, 0x06},
            {0x01, 2, 4, 0x01},
            {0xE3, -1, -1, 0x1F},
        };
        for (const Case& c : cases) {
            Header h(0xE0, 100, c.before);
            ps_frame_set_flags_time(h.b.data(), c.bit, c.pair);
            EXPECT_EQ(h.b[27], c.after) << std::hex << c.before;
            EXPECT_EQ(hex_bytes(h.b.data() + 28, 4), "5A 0B 0C 0D ");
        }
    }));
}

// The frame is a 32-byte header plus 7 payload bytes, and the stamp at 9 holds the payload
// checksum from the checksum test. A match gives 0. Flipping one bit of the payload at byte 35
// gives 1.
TEST(RecordingFrameHeader, PayloadChecksumAgainstTheStamp)
{
    Bytes frame(32 + 7);
    Header h(0xE0, static_cast<std::uint32_t>(frame.size()), 1);
    const char payload[] = "abcdefg";
    std::memcpy(frame.data() + 32, payload, 7);
    h.set_stamp(9, 0x61626364 ^ 0x00656667);
    std::memcpy(frame.data(), h.b.data(), 32);
    EXPECT_EQ(ps_frame_check_payload(frame.data(), static_cast<int>(frame.size())), 0);
    frame[35] ^= 1;
    EXPECT_EQ(ps_frame_check_payload(frame.data(), static_cast<int>(frame.size())), 1);

    // No payload: the checksum of nothing is 0.
    Header empty(0xE0, 32, 1);
    empty.set_stamp(9, 0);
    EXPECT_EQ(ps_frame_check_payload(empty.b.data(), 32), 0);
    empty.set_stamp(9, 1);
    EXPECT_EQ(ps_frame_check_payload(empty.b.data(), 32), 1);
    // Less than a header holds no stamp to compare.
    EXPECT_EQ(ps_frame_check_payload(empty.b.data(), 31), 1);
    EXPECT_EQ(ps_frame_check_payload(empty.b.data(), -5), 1);
}

// ---- names -------------------------------------------------------------------------------

TEST(RecordingNames, EveryCodeAndTheOnesBeside)
{
    struct Case {
        const char* (*lookup)(int);
        int code;
        const char* name;
    } cases[] = {
        {ps_name_of_standard, 0, "NTSC"},       {ps_name_of_standard, 1, "PAL"},
        {ps_name_of_standard, 2, "UNKNOWN"},    {ps_name_of_standard, -1, "UNKNOWN"},
        {ps_name_of_resolution, 0, "D1"},       {ps_name_of_resolution, 1, "HALF"},
        {ps_name_of_resolution, 2, "CIF"},      {ps_name_of_resolution, 3, "UNKNOWN"},
        {ps_name_of_resolution, 0xFF, "UNKNOWN"},
        {ps_name_of_codec, 0x7F, "UNKNOWN"},    {ps_name_of_codec, 0x80, "MJPEG"},
        {ps_name_of_codec, 0x81, "MPEG1"},      {ps_name_of_codec, 0x82, "MPEG2"},
        {ps_name_of_codec, 0x83, "H263"},       {ps_name_of_codec, 0x84, "MPEG4"},
        {ps_name_of_codec, 0x85, "H264"},       {ps_name_of_codec, 0x86, "UNKNOWN"},
        {ps_name_of_codec, 0x8F, "UNKNOWN"},    {ps_name_of_codec, 0x90, "ULAW_PCML"},
        {ps_name_of_codec, 0x91, "IMA_ADPCM"},  {ps_name_of_codec, 0x92, "MP2"},
        {ps_name_of_codec, 0x93, "MP3"},        {ps_name_of_codec, 0x94, "G723_ADPCM"},
        {ps_name_of_codec, 0x95, "UNKNOWN"},    {ps_name_of_codec, 0x97, "UNKNOWN"},
        {ps_name_of_codec, -0x80, "UNKNOWN"},   {ps_name_of_encoder, 0xA0, "QV7358"},
        {ps_name_of_encoder, 0xA1, "SOLO6010"}, {ps_name_of_encoder, 0xA6, "UNKNOWN"},
        {ps_name_of_encoder, 0x9F, "UNKNOWN"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.lookup(c.code), c.name) << std::hex << c.code;
}

}  // namespace
}  // namespace dvr
