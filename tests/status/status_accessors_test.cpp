// The shared-status accessors, seen as another program of the recorder sees the area: the
// bytes of a shared_status record. Offsets and widths below are the layout the recorder's
// programs were built with, written out here on their own rather than taken from the
// library's field list.
//
// A process keeps the sub-records' addresses from its first call, so each test runs in a
// process of its own with a record of its own.
#include "status/status_accessors.h"
#include "system/shared_segment.h"

#include "tests/support/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace dvr {
namespace {

constexpr std::size_t pos = 6284;
constexpr std::size_t disk = 11504;
constexpr std::size_t app = 34472;

// A record filled with one byte value, so that any stray write shows.
struct Record {
    std::unique_ptr<shared_status> status = std::make_unique<shared_status>();
    explicit Record(unsigned char fill = 0)
    {
        std::fill(std::begin(status->bytes), std::end(status->bytes), fill);
    }
    unsigned char* at(std::size_t offset) { return status->bytes + offset; }
    std::vector<unsigned char> bytes() const { return {std::begin(status->bytes), std::end(status->bytes)}; }
    void attach() { shared_status_pointer = status.get(); }
};

void put_le(unsigned char* p, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_le(const unsigned char* p, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t {p[i]} << (8 * i);
    return value;
}

// High bits in every byte: a value that is sign-extended or read too wide shows.
constexpr std::uint64_t pattern = 0xF8E7D6C5B4A39281;

std::uint64_t truncated(std::uint64_t value, std::size_t width)
{
    return width == 8 ? value : value & ((std::uint64_t {1} << (8 * width)) - 1);
}

void in_own_process(const std::function<void()>& body)
{
    test::ChildResult r = test::run_in_child([&] {
        body();
        if (testing::Test::HasFailure()) {
            std::fflush(stdout);
            ::_exit(1);
        }
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

template <class R, class A>
A argument_of(R (*)(A));

template <auto Get>
std::uint64_t read_with() { return Get(); }
template <auto Set>
void write_with(std::uint64_t v) { Set(static_cast<decltype(argument_of(Set))>(v)); }

template <class R, class A>
A element_argument_of(R (*)(int, A));

template <auto Get>
std::uint64_t read_element_with(int i) { return Get(i); }
template <auto Set>
void write_element_with(int i, std::uint64_t v)
{
    Set(i, static_cast<decltype(element_argument_of(Set))>(v));
}

// ---- plain fields -----------------------------------------------------------------------

struct Plain {
    const char* name;
    std::size_t offset;   // in shared_status
    std::size_t width;
    std::uint64_t (*get)();
    void (*set)(std::uint64_t);   // nullptr: no plain setter
};

#define GET_SET(name, sub, offset, width) \
    Plain { #name, sub + offset, width, read_with<status_get_##name>, write_with<status_set_##name> }
#define GET(name, sub, offset, width) \
    Plain { #name, sub + offset, width, read_with<status_get_##name>, nullptr }

const Plain plain_fields[] = {
    GET(pos_0, pos, 0, 4),
    GET(disk_0, disk, 0, 1),
    GET_SET(disk_2, disk, 2, 4),
    GET_SET(backup_partition, disk, 6, 1),
    GET_SET(app_0, app, 0, 4), GET_SET(app_4, app, 4, 4), GET_SET(app_8, app, 8, 4),
    GET_SET(app_12, app, 12, 4), GET_SET(app_16, app, 16, 4), GET_SET(app_20, app, 20, 4),
    GET_SET(app_24, app, 24, 4), GET_SET(app_28, app, 28, 4), GET_SET(app_32, app, 32, 4),
    GET_SET(app_36, app, 36, 4), GET_SET(app_40, app, 40, 4), GET_SET(app_44, app, 44, 4),
    GET_SET(app_48, app, 48, 4), GET_SET(app_52, app, 52, 4), GET_SET(app_56, app, 56, 4),
    GET_SET(app_60, app, 60, 4), GET_SET(app_64, app, 64, 4), GET_SET(app_68, app, 68, 4),
    GET_SET(app_72, app, 72, 4),
    GET(app_76, app, 76, 4),
    GET(app_80, app, 80, 4),
    GET(app_104, app, 104, 4),
    GET_SET(internal_usb, app, 108, 4),
    GET_SET(app_112, app, 112, 8),
    GET_SET(app_120, app, 120, 2), GET_SET(app_122, app, 122, 2),
    GET_SET(app_148, app, 148, 4), GET_SET(app_156, app, 156, 4), GET_SET(app_160, app, 160, 4),
    GET_SET(save_user_log, app, 164, 4),
    GET_SET(user_log_pending, app, 168, 4),
    GET_SET(app_172, app, 172, 4), GET_SET(app_176, app, 176, 4), GET_SET(app_180, app, 180, 4),
    GET_SET(app_184, app, 184, 4), GET_SET(app_188, app, 188, 4), GET_SET(app_192, app, 192, 4),
    GET_SET(app_196, app, 196, 4),
    GET(app_200, app, 200, 2),
    GET_SET(app_202, app, 202, 1), GET_SET(app_203, app, 203, 1),
    GET_SET(app_204, app, 204, 4), GET_SET(app_208, app, 208, 4),
    GET_SET(app_212, app, 212, 1),
    GET_SET(app_213, app, 213, 4), GET_SET(app_217, app, 217, 4), GET_SET(app_221, app, 221, 4),
    GET_SET(app_225, app, 225, 4),
    GET_SET(usb_target, app, 249, 4),
    GET_SET(app_253, app, 253, 1),
#if DVR_BOARD_NEWER
    GET_SET(app_254, app, 254, 1),
    GET_SET(app_255, app, 255, 4),
    GET_SET(usb_target_mode, app, 259, 1),
    GET_SET(app_260, app, 260, 1), GET_SET(app_261, app, 261, 1), GET_SET(app_262, app, 262, 1),
    GET_SET(app_263, app, 263, 1),
    GET_SET(app_280, app, 280, 2),
    GET_SET(rec_file_minutes, app, 282, 1),
    GET_SET(app_283, app, 283, 1), GET_SET(app_284, app, 284, 1),
#else
    GET_SET(app_254, app, 254, 4),   // the older layout's last field
#endif
};

TEST(StatusAccessors, EachPlainFieldIsReadFromItsOwnBytesLittleEndian)
{
    in_own_process([] {
        Record record(0xA5);
        record.attach();
        for (const Plain& f : plain_fields) {
            SCOPED_TRACE(f.name);
            put_le(record.at(f.offset), pattern, f.width);
            EXPECT_EQ(f.get(), truncated(pattern, f.width));
            put_le(record.at(f.offset), 0, f.width);
            EXPECT_EQ(f.get(), 0u);
            std::fill_n(record.at(f.offset), f.width, 0xA5);
        }
    });
}

TEST(StatusAccessors, EachPlainSetterWritesItsFieldsBytesAndNoOtherByte)
{
    in_own_process([] {
        Record record(0x5A);
        record.attach();
        for (const Plain& f : plain_fields) {
            if (!f.set)
                continue;
            SCOPED_TRACE(f.name);
            std::vector<unsigned char> expected = record.bytes();
            put_le(&expected[f.offset], pattern, f.width);
            f.set(pattern);
            EXPECT_EQ(record.bytes(), expected);
            EXPECT_EQ(f.get(), truncated(pattern, f.width));
            std::fill_n(record.at(f.offset), f.width, 0x5A);
        }
    });
}

// ---- element fields ---------------------------------------------------------------------

struct Elements {
    const char* name;
    std::size_t offset;
    int count;
    std::size_t width;                               // of one element
    std::uint64_t (*get)(int);                       // nullptr: no element getter
    void (*set)(int, std::uint64_t);                 // nullptr: no element setter
};

const Elements element_fields[] = {
    {"app_84", app + 84, 5, 4, read_element_with<status_get_app_84>, write_element_with<status_set_app_84>},
    {"app_233", app + 233, 16, 1, read_element_with<status_get_app_233>, nullptr},
#if DVR_BOARD_NEWER
    {"app_264", app + 264, 16, 1, nullptr, write_element_with<status_set_app_264>},
#endif
};

TEST(StatusAccessors, ElementsAreReachedByIndexAndAnIndexOutsideTheFieldReachesNothing)
{
    in_own_process([] {
        Record record(0x3C);
        record.attach();
        for (const Elements& f : element_fields) {
            SCOPED_TRACE(f.name);
            for (int i = 0; i < f.count; ++i) {
                SCOPED_TRACE(i);
                unsigned char* p = record.at(f.offset + f.width * static_cast<std::size_t>(i));
                std::vector<unsigned char> expected = record.bytes();
                put_le(&expected[f.offset + f.width * static_cast<std::size_t>(i)], pattern, f.width);
                if (f.set) {
                    f.set(i, pattern);
                    EXPECT_EQ(record.bytes(), expected);
                } else {
                    put_le(p, pattern, f.width);
                }
                if (f.get) {
                    EXPECT_EQ(f.get(i), truncated(pattern, f.width));
                }
                std::fill_n(p, f.width, 0x3C);
            }
            // The fields around an element field keep their bytes.
            std::vector<unsigned char> before = record.bytes();
            for (int i : {-1, f.count, f.count + 1, 1 << 30}) {
                SCOPED_TRACE(i);
                if (f.set)
                    f.set(i, pattern);
                if (f.get) {
                    EXPECT_EQ(f.get(i), 0u);
                }
            }
            EXPECT_EQ(record.bytes(), before);
        }
    });
}

TEST(StatusAccessors, CountersGoUpToTwoHundredFiftyAndThenStartAgainAtOne)
{
    in_own_process([] {
        Record record;
        record.attach();
        struct Case {
            unsigned char before, after;
        };
        for (Case c : {Case {0, 1}, {1, 2}, {249, 250}, {250, 1}, {255, 1}}) {
            SCOPED_TRACE(int {c.before});
            *record.at(app + 233 + 3) = c.before;
            status_inc_app_233(3);
            EXPECT_EQ(*record.at(app + 233 + 3), c.after);
            EXPECT_EQ(status_get_app_233(3), c.after);
        }
        *record.at(app + 233 + 15) = 7;
        status_inc_app_233(15);
        EXPECT_EQ(*record.at(app + 233 + 15), 8);
        std::vector<unsigned char> before = record.bytes();
        status_inc_app_233(16);   // would be the first byte of the USB target word
        status_inc_app_233(-1);
        EXPECT_EQ(record.bytes(), before);
    });
}

#if DVR_BOARD_NEWER
TEST(StatusAccessors, TheSixteenBytesAtApp264AreCopiedWhole)
{
    in_own_process([] {
        Record record(0x77);
        record.attach();
        for (int i = 0; i < 16; ++i)
            status_set_app_264(i, static_cast<std::uint8_t>(0xF0 + i));
        unsigned char out[18];
        std::fill(std::begin(out), std::end(out), 0xEE);
        status_get_app_264(out);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(out[i], 0xF0 + i) << i;
        EXPECT_EQ(out[16], 0xEE);   // the caller's buffer is 16 bytes
        EXPECT_EQ(*record.at(app + 280), 0x77);
    });
}
#endif

// ---- flag words -------------------------------------------------------------------------

TEST(StatusAccessors, FlagWordsSetAndClearTheBitsOfAMask)
{
    struct Flags {
        const char* name;
        std::size_t offset;
        void (*set_bits)(std::uint32_t);
        void (*clear_bits)(std::uint32_t);
    };
    const Flags words[] = {
        {"app_76", app + 76, status_set_app_76_bits, status_clear_app_76_bits},
        {"app_104", app + 104, status_set_app_104_bits, status_clear_app_104_bits},
    };
    in_own_process([&] {
        Record record(0x11);
        record.attach();
        for (const Flags& f : words) {
            SCOPED_TRACE(f.name);
            std::vector<unsigned char> expected = record.bytes();
            put_le(record.at(f.offset), 0x0F0F0F0F, 4);
            f.set_bits(0xF0000001);
            put_le(&expected[f.offset], 0xFF0F0F0F, 4);
            EXPECT_EQ(record.bytes(), expected);
            f.clear_bits(0x8F000003);
            put_le(&expected[f.offset], 0x700F0F0C, 4);
            EXPECT_EQ(record.bytes(), expected);
            std::fill_n(record.at(f.offset), 4, 0x11);
        }
        // The word at 80 sets bits by a mask and is cleared whole.
        put_le(record.at(app + 80), 0x00000100, 4);
        status_set_app_80_bits(0x80000001);
        EXPECT_EQ(get_le(record.at(app + 80), 4), 0x80000101u);
        status_clear_app_80_bits();
        EXPECT_EQ(get_le(record.at(app + 80), 4), 0u);
        EXPECT_EQ(*record.at(app + 84), 0x11);
    });
}

TEST(StatusAccessors, BitNumbersOfTheWordAt200)
{
    in_own_process([] {
        Record record(0x22);
        record.attach();
        put_le(record.at(app + 200), 0x1234, 2);
        status_set_app_200_bits(3);
        EXPECT_EQ(get_le(record.at(app + 200), 2), 0x123Cu);
        status_clear_app_200_bits(3);
        EXPECT_EQ(status_get_app_200(), 0x1234u);
        status_set_app_200_bits(15);
        EXPECT_EQ(status_get_app_200(), 0x9234u);
        status_clear_app_200_bits(2);
        EXPECT_EQ(status_get_app_200(), 0x9230u);
        std::vector<unsigned char> before = record.bytes();
        for (int n : {16, 20, 31, 32, -1}) {
            status_set_app_200_bits(n);
            status_clear_app_200_bits(n);
        }
        EXPECT_EQ(record.bytes(), before);
    });
}

TEST(StatusAccessors, TheBlockSetsFlagsAndFiveWordsTogether)
{
    in_own_process([] {
        Record record(0x33);
        record.attach();
        put_le(record.at(app + 76), 0x00000010, 4);
        std::vector<unsigned char> expected = record.bytes();
        status_set_app_block(0x80000001, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0xFFFFFFFE);
        put_le(&expected[app + 76], 0x80000011, 4);
        const std::uint32_t words[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0xFFFFFFFE};
        for (std::size_t i = 0; i < 5; ++i)
            put_le(&expected[app + 124 + 4 * i], words[i], 4);
        EXPECT_EQ(record.bytes(), expected);   // the gap at 144..147 included

        std::uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
        EXPECT_EQ(status_get_app_block(&a, &b, &c, &d, &e), 0x80000011u);
        EXPECT_EQ((std::array {a, b, c, d, e}), (std::array<std::uint32_t, 5> {0x11111111, 0x22222222,
                                                  0x33333333, 0x44444444, 0xFFFFFFFE}));
    });
}

// ---- disk specials ----------------------------------------------------------------------

TEST(StatusAccessors, DiskByteOneStoresTheInverseOfItsArgument)
{
    in_own_process([] {
        Record record(0x44);
        record.attach();
        std::vector<unsigned char> expected = record.bytes();
        EXPECT_EQ(status_set_disk_1(5), 1);
        expected[disk + 1] = 0;
        EXPECT_EQ(record.bytes(), expected);
        EXPECT_EQ(status_set_disk_1(0), 1);
        expected[disk + 1] = 1;
        EXPECT_EQ(record.bytes(), expected);
        EXPECT_EQ(status_set_disk_1(0xFF), 1);
        EXPECT_EQ(*record.at(disk + 1), 0);
    });
}

TEST(StatusAccessors, ResetOfDiskWordTwoStoresTwelveThousand)
{
    in_own_process([] {
        Record record(0x55);
        record.attach();
        std::vector<unsigned char> expected = record.bytes();
        EXPECT_EQ(status_reset_disk_2(), 12000u);
        const unsigned char bytes[] = {0xE0, 0x2E, 0x00, 0x00};
        std::copy(std::begin(bytes), std::end(bytes), &expected[disk + 2]);
        EXPECT_EQ(record.bytes(), expected);
        EXPECT_EQ(status_get_disk_2(), 12000u);
    });
}

// ---- point of sale ----------------------------------------------------------------------

TEST(StatusAccessors, PointOfSaleWordsByType)
{
    in_own_process([] {
        Record record(0x66);
        record.attach();
        const std::size_t word_of_type[][2] = {{1, 62}, {2, 66}, {4, 70}, {8, 74}, {16, 82}};
        for (auto [type, offset] : word_of_type)
            put_le(record.at(pos + offset), 0xA0000000 + type, 4);
        for (auto [type, offset] : word_of_type)
            EXPECT_EQ(status_get_pos_by_type(static_cast<int>(type)), 0xA0000000 + type) << type;
        for (int type : {0, 3, 5, 32, -1})
            EXPECT_EQ(status_get_pos_by_type(type), 0u) << type;

        EXPECT_EQ(status_get_pos_62_set(), 1);
        put_le(record.at(pos + 62), 0x01000000, 4);
        EXPECT_EQ(status_get_pos_62_set(), 1);   // a set high byte alone counts
        put_le(record.at(pos + 62), 0, 4);
        EXPECT_EQ(status_get_pos_62_set(), 0);
    });
}

TEST(StatusAccessors, PointOfSaleValueGivesItsSecondWordOnlyWhenTheFirstIsSet)
{
    in_own_process([] {
        Record record;
        record.attach();
        put_le(record.at(pos + 54), 0xCAFEF00D, 4);
        std::uint32_t out = 7;
        EXPECT_EQ(status_get_pos_value(&out), 0u);
        EXPECT_EQ(out, 7u);
        put_le(record.at(pos + 58), 0x80000004, 4);
        EXPECT_EQ(status_get_pos_value(&out), 0x80000004u);
        EXPECT_EQ(out, 0xCAFEF00Du);
    });
}

// ---- attaching ----------------------------------------------------------------------------

TEST(StatusAccessors, BeforeTheSegmentIsAttachedNothingIsReadWrittenOrKept)
{
    in_own_process([] {
        shared_status_pointer = nullptr;
        EXPECT_EQ(status_get_pos_0(), 0u);
        EXPECT_EQ(status_get_disk_2(), 0u);
        EXPECT_EQ(status_get_app_112(), 0u);
        status_set_app_0(1);
        status_inc_app_233(0);
        EXPECT_EQ(status_set_disk_1(0), 0);
        EXPECT_EQ(status_reset_disk_2(), 0u);
        std::uint32_t words[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(status_get_app_block(&words[0], &words[1], &words[2], &words[3], &words[4]), 0u);
        EXPECT_EQ((std::array {words[0], words[1], words[2], words[3], words[4]}),
                  (std::array<std::uint32_t, 5> {}));

        // Attached later, the same process reaches the segment.
        Record record;
        put_le(record.at(pos), 0x01020304, 4);
        put_le(record.at(disk + 2), 0x0A0B0C0D, 4);
        put_le(record.at(app + 112), 0x1122334455667788, 8);
        record.attach();
        EXPECT_EQ(status_get_pos_0(), 0x01020304u);
        EXPECT_EQ(status_get_disk_2(), 0x0A0B0C0Du);
        EXPECT_EQ(status_get_app_112(), 0x1122334455667788u);
        status_set_app_0(0xDEADBEEF);
        EXPECT_EQ(get_le(record.at(app), 4), 0xDEADBEEFu);
    });
}

TEST(StatusAccessors, TheFirstCallKeepsTheAddressForTheLifeOfTheProcess)
{
    in_own_process([] {
        Record first;
        Record second;
        first.attach();
        EXPECT_EQ(status_get_pos_0(), 0u);
        EXPECT_EQ(status_get_disk_0(), 0u);
        EXPECT_EQ(status_get_app_0(), 0u);
        second.attach();
        status_set_app_4(0x12345678);
        status_set_backup_partition(1);
        put_le(second.at(pos), 0xFFFFFFFF, 4);
        EXPECT_EQ(get_le(first.at(app + 4), 4), 0x12345678u);
        EXPECT_EQ(*first.at(disk + 6), 1);
        EXPECT_EQ(status_get_pos_0(), 0u);
        EXPECT_EQ(second.bytes(), std::vector<unsigned char>([] {
                      std::vector<unsigned char> v(SHARED_STATUS_SIZE, 0);
                      put_le(&v[pos], 0xFFFFFFFF, 4);
                      return v;
                  }()));
    });
}

}  // namespace
}  // namespace dvr
