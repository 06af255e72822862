// Typed access to the byte-packed records, generated from each record's field list.
#pragma once

#include "system/record.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace dvr::rec {

using Bytes = std::span<unsigned char>;
using ConstBytes = std::span<const unsigned char>;

struct U8 {
    std::size_t offset;
};
struct U16 {
    std::size_t offset;
};
struct U32 {
    std::size_t offset;
};
struct Text {
    std::size_t offset;
    std::size_t width;
};
struct U32Array {
    std::size_t offset;
    std::size_t count;
};
// Raw bytes: an address, a schedule, or an entry of a table with a field list of its own.
struct Block {
    std::size_t offset;
    std::size_t width;
};

// `count` equal fields one after another, e.g. a setting per channel.
template <class Field>
struct Array {
    Field first;
    std::size_t stride;
    std::size_t count;

    // i < count.
    constexpr Field operator[](std::size_t i) const
    {
        Field f = first;
        f.offset += i * stride;
        return f;
    }
};

// Checked at compile time: a field list whose width does not fit its kind does not build.
consteval U8 make_u8(std::size_t offset, std::size_t width)
{
    return width == 1 ? U8{offset} : throw "u8 field must be 1 byte wide";
}
consteval U16 make_u16(std::size_t offset, std::size_t width)
{
    return width == 2 ? U16{offset} : throw "u16 field must be 2 bytes wide";
}
consteval U32 make_u32(std::size_t offset, std::size_t width)
{
    return width == 4 ? U32{offset} : throw "u32 field must be 4 bytes wide";
}
consteval Text make_text(std::size_t offset, std::size_t width)
{
    return width > 0 ? Text{offset, width} : throw "text field needs a width";
}
consteval U32Array make_u32_array(std::size_t offset, std::size_t width)
{
    return width % 4 == 0 ? U32Array{offset, width / 4} : throw "u32 array width";
}
consteval Block make_bytes(std::size_t offset, std::size_t width)
{
    return width > 0 ? Block{offset, width} : throw "bytes field needs a width";
}

// A field of a table-form list (NAME, OFFSET, COUNT, WIDTH, KIND): one field, or an array
// of COUNT fields of WIDTH bytes each.
template <std::size_t Count, class Field>
consteval auto repeat(Field f, std::size_t width)
{
    static_assert(Count > 0, "a field needs at least one entry");
    if constexpr (Count == 1)
        return f;
    else
        return Array<Field>{f, width, Count};
}

struct Extent {
    std::size_t offset;
    std::size_t width;
};

// Fields lie inside the record, in offset order, without overlapping.
template <std::size_t N>
consteval bool well_formed(const Extent (&fields)[N], std::size_t record_size)
{
    std::size_t end = 0;
    for (const Extent& f : fields) {
        if (f.offset < end || f.width == 0 || f.offset + f.width > record_size)
            return false;
        end = f.offset + f.width;
    }
    return true;
}

inline std::uint8_t get(ConstBytes r, U8 f) { return r[f.offset]; }
inline std::uint16_t get(ConstBytes r, U16 f) { return rec_get_u16(&r[f.offset]); }
inline std::uint32_t get(ConstBytes r, U32 f) { return rec_get_u32(&r[f.offset]); }
inline std::uint32_t get(ConstBytes r, U32Array f, std::size_t i)
{
    return i < f.count ? rec_get_u32(&r[f.offset + 4 * i]) : 0;
}
// The text up to its terminator or the field's end.
inline std::string_view get(ConstBytes r, Text f)
{
    const char* p = reinterpret_cast<const char*>(&r[f.offset]);
    return {p, ::strnlen(p, f.width)};
}

inline void set(Bytes r, U8 f, std::uint8_t v) { r[f.offset] = v; }
inline void set(Bytes r, U16 f, std::uint16_t v) { rec_set_u16(&r[f.offset], v); }
inline void set(Bytes r, U32 f, std::uint32_t v) { rec_set_u32(&r[f.offset], v); }
inline void set(Bytes r, U32Array f, std::size_t i, std::uint32_t v)
{
    if (i < f.count)
        rec_set_u32(&r[f.offset + 4 * i], v);
}
// Bounded copy: at most the field's width, the rest zero-filled (a value as long as the
// field keeps no terminator).
inline void set(Bytes r, Text f, std::string_view v)
{
    std::size_t n = v.size() < f.width ? v.size() : f.width;
    if (n > 0)   // an empty view may have no data at all, and memcpy takes no null
        std::memcpy(&r[f.offset], v.data(), n);
    std::memset(&r[f.offset + n], 0, f.width - n);
}
inline void clear(Bytes r, Text f) { std::memset(&r[f.offset], 0, f.width); }
// Bounded copy that always keeps a terminator: at most width - 1 bytes, the rest zero.
inline void set_terminated(Bytes r, Text f, std::string_view v)
{
    set(r, f, v.substr(0, f.width - 1));
}

inline Bytes at(Bytes r, Block f) { return r.subspan(f.offset, f.width); }
inline ConstBytes at(ConstBytes r, Block f) { return r.subspan(f.offset, f.width); }
inline void fill(Bytes r, Block f, std::uint8_t v) { std::memset(&r[f.offset], v, f.width); }
// Every entry of an array.
inline void fill(Bytes r, const Array<U8>& a, std::uint8_t v)
{
    for (std::size_t i = 0; i < a.count; ++i)
        set(r, a[i], v);
}
inline void fill(Bytes r, const Array<Block>& a, std::uint8_t v)
{
    for (std::size_t i = 0; i < a.count; ++i)
        fill(r, a[i], v);
}

}  // namespace dvr::rec

// Turns a record's field list into typed constants and a layout check, e.g.
//   DVR_RECORD_FIELDS(machine_info_fields, MACHINE_INFO_FIELDS, MACHINE_INFO_SIZE)
#define DVR_REC_FIELD_(name, offset, width, kind) \
    inline constexpr auto name = ::dvr::rec::make_##kind(offset, width);
#define DVR_REC_EXTENT_(name, offset, width, kind) ::dvr::rec::Extent{offset, width},
#define DVR_RECORD_FIELDS(ns, LIST, size)                                              \
    namespace ns {                                                                     \
    LIST(DVR_REC_FIELD_)                                                               \
    inline constexpr ::dvr::rec::Extent layout_[] = {LIST(DVR_REC_EXTENT_)};           \
    static_assert(::dvr::rec::well_formed(layout_, size), #LIST " overlaps or overruns"); \
    }

// The same for a table-form list, NAME, OFFSET, COUNT, WIDTH, KIND, whose arrays are typed
// as rec::Array; several lists may share one namespace (a record and its entries), e.g.
//   DVR_RECORD_TABLE(dvr::sg, SYSTEM_GLOBAL_FIELDS, SYSTEM_GLOBAL_SIZE)
#define DVR_REC_TABLE_FIELD_(name, offset, count, width, kind) \
    inline constexpr auto name = ::dvr::rec::repeat<count>(::dvr::rec::make_##kind(offset, width), width);
#define DVR_REC_TABLE_EXTENT_(name, offset, count, width, kind) \
    ::dvr::rec::Extent{offset, (count) * (width)},
#define DVR_RECORD_TABLE(ns, LIST, size)                                                   \
    namespace ns {                                                                         \
    LIST(DVR_REC_TABLE_FIELD_)                                                             \
    inline constexpr ::dvr::rec::Extent layout_##LIST[] = {LIST(DVR_REC_TABLE_EXTENT_)};   \
    static_assert(::dvr::rec::well_formed(layout_##LIST, size), #LIST " overlaps or overruns"); \
    }
