// The shared-status accessors: the plain ones generated from the field list of
// status/status_accessors.h, the special ones written out below it.
#include "status/status_accessors.h"

#include "system/record.hpp"
#include "system/shared_segment.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Each sub-record reaches up to the next one (the last to the end of the area), so no field
// can leave its sub-record's share.
DVR_RECORD(dvr::status, pos, SHARED_STATUS_POS_FIELDS, SHARED_STATUS_DISK_OFFSET - SHARED_STATUS_POS_OFFSET)
DVR_RECORD(dvr::status, disk, SHARED_STATUS_DISK_FIELDS, SHARED_STATUS_APP_OFFSET - SHARED_STATUS_DISK_OFFSET)
DVR_RECORD(dvr::status, app, SHARED_STATUS_APP_FIELDS, SHARED_STATUS_SIZE - SHARED_STATUS_APP_OFFSET)

namespace dvr::status {
namespace {

template <class R> constexpr std::size_t start_of = 0;
template <> constexpr std::size_t start_of<pos> = SHARED_STATUS_POS_OFFSET;
template <> constexpr std::size_t start_of<disk> = SHARED_STATUS_DISK_OFFSET;
template <> constexpr std::size_t start_of<app> = SHARED_STATUS_APP_OFFSET;

// Other threads of the process may be inside an accessor while the first call fills its
// sub-record's slot; relaxed atomics keep that a plain load and store on the boards.
template <class R> constinit std::atomic<unsigned char*> cached {};

// The sub-record, or null while the segment is not attached. Only an attached segment is
// kept: an address computed from a null pointer would stay wrong for the whole process.
template <class R>
unsigned char* sub_record()
{
    unsigned char* record = cached<R>.load(std::memory_order_relaxed);
    if (record)
        return record;
    if (!shared_status_pointer)
        return nullptr;
    record = shared_status_pointer->bytes + start_of<R>;
    cached<R>.store(record, std::memory_order_relaxed);
    return record;
}

// One field, or element i of an array; before the segment is attached, or for an index
// outside the array, a get reads 0 and a set writes nothing.
template <class T, class R>
T get(rec::Number<R, T> f)
{
    unsigned char* p = sub_record<R>();
    return p ? rec::get(rec::view_at<R>(p), f) : T {0};
}
template <class T, class R>
void set(rec::Number<R, T> f, std::type_identity_t<T> value)
{
    if (unsigned char* p = sub_record<R>())
        rec::set(rec::view_at<R>(p), f, value);
}
template <class T, class R>
T get(const rec::Array<rec::Number<R, T>>& a, int i)
{
    unsigned char* p = sub_record<R>();
    return p && i >= 0 ? rec::get(rec::view_at<R>(p), a, static_cast<std::size_t>(i)) : T {0};
}
template <class T, class R>
void set(const rec::Array<rec::Number<R, T>>& a, int i, std::type_identity_t<T> value)
{
    if (unsigned char* p = sub_record<R>(); p && i >= 0)
        rec::set(rec::view_at<R>(p), a, static_cast<std::size_t>(i), value);
}

// Read, combine, write back: not atomic towards other processes.
template <class T, class R, class Change>
void modify(rec::Number<R, T> f, Change change)
{
    if (unsigned char* p = sub_record<R>())
        rec::set(rec::view_at<R>(p), f, static_cast<T>(change(rec::get(rec::view_at<R>(p), f))));
}
template <class T, class R, class Change>
void modify(const rec::Array<rec::Number<R, T>>& a, int i, Change change)
{
    if (i >= 0 && static_cast<std::size_t>(i) < a.count)
        modify(a[static_cast<std::size_t>(i)], change);
}

constexpr std::uint32_t disk_2_reset_value = 12000;
constexpr std::uint8_t counter_wraps_at = 250;
template <class T>
constexpr int bits_of = static_cast<int>(sizeof(T) * 8);

}  // namespace
}  // namespace dvr::status

using namespace dvr::status;

// ---- generated ------------------------------------------------------------------------

#define STATUS_DEFINE_get(name, type)                                                    \
    extern "C" STATUS_VALUE_##type status_get_##name(void) { return get(name); }
#define STATUS_DEFINE_get_set(name, type)                                                \
    STATUS_DEFINE_get(name, type)                                                        \
    extern "C" void status_set_##name(STATUS_TYPE_##type value) { set(name, value); }
#define STATUS_DEFINE_set_bits_(name, type)                                              \
    extern "C" void status_set_##name##_bits(STATUS_TYPE_##type mask)                    \
    {                                                                                    \
        modify(name, [mask](STATUS_TYPE_##type v) { return v | mask; });                 \
    }
#define STATUS_DEFINE_flags(name, type)                                                  \
    STATUS_DEFINE_get(name, type)                                                        \
    STATUS_DEFINE_set_bits_(name, type)                                                  \
    extern "C" void status_clear_##name##_bits(STATUS_TYPE_##type mask)                  \
    {                                                                                    \
        modify(name, [mask](STATUS_TYPE_##type v) { return v & ~mask; });                \
    }
#define STATUS_DEFINE_flags_clear_all(name, type)                                        \
    STATUS_DEFINE_get(name, type)                                                        \
    STATUS_DEFINE_set_bits_(name, type)                                                  \
    extern "C" void status_clear_##name##_bits(void) { set(name, 0); }
#define STATUS_DEFINE_bit_numbers(name, type)                                            \
    STATUS_DEFINE_get(name, type)                                                        \
    extern "C" void status_set_##name##_bits(int n)                                      \
    {                                                                                    \
        if (n >= 0 && n < bits_of<STATUS_TYPE_##type>)                                   \
            modify(name, [n](STATUS_TYPE_##type v) { return v | (1u << n); });           \
    }                                                                                    \
    extern "C" void status_clear_##name##_bits(int n)                                    \
    {                                                                                    \
        if (n >= 0 && n < bits_of<STATUS_TYPE_##type>)                                   \
            modify(name, [n](STATUS_TYPE_##type v) { return v & ~(1u << n); });          \
    }
#define STATUS_DEFINE_elements(name, type)                                               \
    extern "C" STATUS_VALUE_##type status_get_##name(int i) { return get(name, i); }     \
    extern "C" void status_set_##name(int i, STATUS_TYPE_##type value) { set(name, i, value); }
#define STATUS_DEFINE_counters(name, type)                                               \
    extern "C" STATUS_VALUE_##type status_get_##name(int i) { return get(name, i); }     \
    extern "C" void status_inc_##name(int i)                                             \
    {                                                                                    \
        modify(name, i, [](STATUS_TYPE_##type v) {                                       \
            return v < counter_wraps_at ? v + 1 : 1;                                     \
        });                                                                              \
    }
#define STATUS_DEFINE_bytes_set_copy(name, type)                                         \
    extern "C" void status_set_##name(int i, STATUS_TYPE_##type value) { set(name, i, value); } \
    extern "C" void status_get_##name(unsigned char* out)                                \
    {                                                                                    \
        for (std::size_t i = 0; i < name.count; ++i)                                     \
            out[i] = get(name, static_cast<int>(i));                                     \
    }
#define STATUS_DEFINE_by_hand(name, type)
#define STATUS_DEFINE_(R, name, offset, count, width, type, kinds) STATUS_DEFINE_##kinds(name, type)

SHARED_STATUS_FIELDS(STATUS_DEFINE_, R)

// ---- by hand --------------------------------------------------------------------------

extern "C" int status_set_disk_1(std::uint8_t value)
{
    if (!sub_record<disk>())
        return 0;
    set(disk_1, value == 0 ? std::uint8_t {1} : std::uint8_t {0});
    return 1;
}

extern "C" std::uint32_t status_reset_disk_2(void)
{
    if (!sub_record<disk>())
        return 0;
    set(disk_2, disk_2_reset_value);
    return disk_2_reset_value;
}

extern "C" std::uint32_t status_get_app_block(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c,
                                              std::uint32_t* d, std::uint32_t* e)
{
    *a = get(app_124);
    *b = get(app_128);
    *c = get(app_132);
    *d = get(app_136);
    *e = get(app_140);
    return get(app_76);
}

extern "C" void status_set_app_block(std::uint32_t mask, std::uint32_t a, std::uint32_t b,
                                     std::uint32_t c, std::uint32_t d, std::uint32_t e)
{
    status_set_app_76_bits(mask);
    set(app_124, a);
    set(app_128, b);
    set(app_132, c);
    set(app_136, d);
    set(app_140, e);
}

extern "C" std::uint32_t status_get_pos_value(std::uint32_t* out)
{
    std::uint32_t value = get(pos_58);
    if (value != 0)
        *out = get(pos_54);
    return value;
}

extern "C" int status_get_pos_62_set(void)
{
    return get(pos_62) != 0 ? 1 : 0;
}

extern "C" std::uint32_t status_get_pos_by_type(int type)
{
    switch (type) {
    case 1:
        return get(pos_62);
    case 2:
        return get(pos_66);
    case 4:
        return get(pos_70);
    case 8:
        return get(pos_74);
    case 16:
        return get(pos_82);
    default:
        return 0;
    }
}
