// The shared-status accessors: the plain ones generated from the field list of
// status/status_accessors.h, the special ones written out below it.
#include "status/status_accessors.h"

#include "system/shared_segment.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace dvr::status {
namespace {

enum class Sub { pos, disk, app };

constexpr std::size_t sub_count = 3;
constexpr std::size_t sub_start[sub_count] = {SHARED_STATUS_POS_OFFSET, SHARED_STATUS_DISK_OFFSET,
                                              SHARED_STATUS_APP_OFFSET};

// Other threads of the process may be inside an accessor while the first call fills its
// sub-record's slot; relaxed atomics keep that a plain load and store on the boards.
std::atomic<unsigned char*> cached[sub_count] {};

// The sub-record, or null while the segment is not attached. Only an attached segment is
// kept: an address computed from a null pointer would stay wrong for the whole process.
unsigned char* sub_record(Sub sub)
{
    auto index = static_cast<std::size_t>(sub);
    unsigned char* record = cached[index].load(std::memory_order_relaxed);
    if (record)
        return record;
    if (!shared_status_pointer)
        return nullptr;
    record = shared_status_pointer->bytes + sub_start[index];
    cached[index].store(record, std::memory_order_relaxed);
    return record;
}

// Byte by byte, least significant first: the fields are unaligned, and the same bytes are
// read by programs of either byte width.
template <class T>
T load(const unsigned char* p)
{
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        value = static_cast<T>((value << 8) | p[i]);
    return value;
}

template <class T>
void store(unsigned char* p, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<unsigned char>(value & 0xFF);
        value = static_cast<T>(value >> 8);
    }
}

// One field: Count elements of T from Offset of a sub-record. A scalar is one element.
template <Sub S, std::size_t Offset, class T, std::size_t Count>
struct Field {
    static constexpr std::size_t count = Count;
    static constexpr std::size_t width = sizeof(T) * Count;

    static unsigned char* at(std::size_t i)
    {
        unsigned char* record = sub_record(S);
        return record && i < Count ? record + Offset + sizeof(T) * i : nullptr;
    }
    static unsigned char* at(int i)
    {
        return i < 0 ? nullptr : at(static_cast<std::size_t>(i));
    }

    static T get(auto i)
    {
        const unsigned char* p = at(i);
        return p ? load<T>(p) : T {0};
    }
    static void set(auto i, T value)
    {
        if (unsigned char* p = at(i))
            store<T>(p, value);
    }
    // Read, combine, write back: not atomic towards other processes.
    template <class Change>
    static void modify(auto i, Change change)
    {
        if (unsigned char* p = at(i))
            store<T>(p, static_cast<T>(change(load<T>(p))));
    }

    static T get() requires(Count == 1) { return get(std::size_t {0}); }
    static void set(T value) requires(Count == 1) { set(std::size_t {0}, value); }
    template <class Change>
    static void modify(Change change) requires(Count == 1) { modify(std::size_t {0}, change); }
};

#define STATUS_FIELD_(name, sub, offset, type, count, kinds) \
    using name = Field<Sub::sub, offset, STATUS_TYPE_##type, count>;
namespace field {
SHARED_STATUS_FIELDS(STATUS_FIELD_)
}
#undef STATUS_FIELD_

// The list stays inside its sub-record's share of the area, in offset order, without
// overlaps; the sub-records follow each other inside shared_status.
struct Extent {
    Sub sub;
    std::size_t offset;
    std::size_t width;
};
#define STATUS_EXTENT_(name, sub, offset, type, count, kinds) Extent {Sub::sub, offset, field::name::width},
constexpr Extent layout[] = {SHARED_STATUS_FIELDS(STATUS_EXTENT_)};
#undef STATUS_EXTENT_

consteval bool well_formed()
{
    std::size_t end = 0;
    for (std::size_t i = 0; i < std::size(layout); ++i) {
        auto index = static_cast<std::size_t>(layout[i].sub);
        std::size_t limit = index + 1 < sub_count ? sub_start[index + 1] : SHARED_STATUS_SIZE;
        std::size_t start = sub_start[index] + layout[i].offset;
        if (i > 0 && layout[i].sub < layout[i - 1].sub)
            return false;
        if (start < end || start + layout[i].width > limit)
            return false;
        end = start + layout[i].width;
    }
    return true;
}
static_assert(well_formed(), "shared status fields overlap or leave their sub-record");

constexpr std::uint32_t disk_2_reset_value = 12000;
constexpr std::uint8_t counter_wraps_at = 250;
template <class T>
constexpr int bits_of = static_cast<int>(sizeof(T) * 8);

}  // namespace
}  // namespace dvr::status

using namespace dvr::status;

// ---- generated ------------------------------------------------------------------------

#define STATUS_DEFINE_get(name, type) \
    extern "C" STATUS_VALUE_##type status_get_##name(void) { return field::name::get(); }
#define STATUS_DEFINE_get_set(name, type)                                         \
    STATUS_DEFINE_get(name, type)                                                 \
    extern "C" void status_set_##name(STATUS_TYPE_##type value) { field::name::set(value); }
#define STATUS_DEFINE_set_bits_(name, type)                                              \
    extern "C" void status_set_##name##_bits(STATUS_TYPE_##type mask)                    \
    {                                                                                    \
        field::name::modify([mask](STATUS_TYPE_##type v) { return v | mask; });          \
    }
#define STATUS_DEFINE_flags(name, type)                                                  \
    STATUS_DEFINE_get(name, type)                                                        \
    STATUS_DEFINE_set_bits_(name, type)                                                  \
    extern "C" void status_clear_##name##_bits(STATUS_TYPE_##type mask)                  \
    {                                                                                    \
        field::name::modify([mask](STATUS_TYPE_##type v) { return v & ~mask; });         \
    }
#define STATUS_DEFINE_flags_clear_all(name, type) \
    STATUS_DEFINE_get(name, type)                 \
    STATUS_DEFINE_set_bits_(name, type)           \
    extern "C" void status_clear_##name##_bits(void) { field::name::set(0); }
#define STATUS_DEFINE_bit_numbers(name, type)                                            \
    STATUS_DEFINE_get(name, type)                                                        \
    extern "C" void status_set_##name##_bits(int n)                                      \
    {                                                                                    \
        if (n >= 0 && n < bits_of<STATUS_TYPE_##type>)                                   \
            field::name::modify([n](STATUS_TYPE_##type v) { return v | (1u << n); });    \
    }                                                                                    \
    extern "C" void status_clear_##name##_bits(int n)                                    \
    {                                                                                    \
        if (n >= 0 && n < bits_of<STATUS_TYPE_##type>)                                   \
            field::name::modify([n](STATUS_TYPE_##type v) { return v & ~(1u << n); });   \
    }
#define STATUS_DEFINE_elements(name, type)                                               \
    extern "C" STATUS_VALUE_##type status_get_##name(int i) { return field::name::get(i); } \
    extern "C" void status_set_##name(int i, STATUS_TYPE_##type value) { field::name::set(i, value); }
#define STATUS_DEFINE_counters(name, type)                                               \
    extern "C" STATUS_VALUE_##type status_get_##name(int i) { return field::name::get(i); } \
    extern "C" void status_inc_##name(int i)                                             \
    {                                                                                    \
        field::name::modify(i, [](STATUS_TYPE_##type v) {                                \
            return v < counter_wraps_at ? v + 1 : 1;                                     \
        });                                                                              \
    }
#define STATUS_DEFINE_bytes_set_copy(name, type)                                         \
    extern "C" void status_set_##name(int i, STATUS_TYPE_##type value) { field::name::set(i, value); } \
    extern "C" void status_get_##name(unsigned char* out)                                \
    {                                                                                    \
        for (std::size_t i = 0; i < field::name::count; ++i)                             \
            out[i] = field::name::get(i);                                                \
    }
#define STATUS_DEFINE_by_hand(name, type)
#define STATUS_DEFINE_(name, sub, offset, type, count, kinds) STATUS_DEFINE_##kinds(name, type)

SHARED_STATUS_FIELDS(STATUS_DEFINE_)

// ---- by hand --------------------------------------------------------------------------

extern "C" int status_set_disk_1(std::uint8_t value)
{
    if (!sub_record(Sub::disk))
        return 0;
    field::disk_1::set(value == 0 ? std::uint8_t {1} : std::uint8_t {0});
    return 1;
}

extern "C" std::uint32_t status_reset_disk_2(void)
{
    if (!sub_record(Sub::disk))
        return 0;
    field::disk_2::set(disk_2_reset_value);
    return disk_2_reset_value;
}

extern "C" std::uint32_t status_get_app_block(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c,
                                              std::uint32_t* d, std::uint32_t* e)
{
    *a = field::app_124::get();
    *b = field::app_128::get();
    *c = field::app_132::get();
    *d = field::app_136::get();
    *e = field::app_140::get();
    return field::app_76::get();
}

extern "C" void status_set_app_block(std::uint32_t mask, std::uint32_t a, std::uint32_t b,
                                     std::uint32_t c, std::uint32_t d, std::uint32_t e)
{
    status_set_app_76_bits(mask);
    field::app_124::set(a);
    field::app_128::set(b);
    field::app_132::set(c);
    field::app_136::set(d);
    field::app_140::set(e);
}

extern "C" std::uint32_t status_get_pos_value(std::uint32_t* out)
{
    std::uint32_t value = field::pos_58::get();
    if (value != 0)
        *out = field::pos_54::get();
    return value;
}

extern "C" int status_get_pos_62_set(void)
{
    return field::pos_62::get() != 0 ? 1 : 0;
}

extern "C" std::uint32_t status_get_pos_by_type(int type)
{
    switch (type) {
    case 1:
        return field::pos_62::get();
    case 2:
        return field::pos_66::get();
    case 4:
        return field::pos_70::get();
    case 8:
        return field::pos_74::get();
    case 16:
        return field::pos_82::get();
    default:
        return 0;
    }
}
