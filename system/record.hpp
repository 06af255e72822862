// Typed access to the byte-packed records, generated from each record's field list
// (system/record.h).
//
// A record is a type that names one stored layout and its size. Its fields carry that type,
// and a view of its bytes knows it too, so a field can only be read or written through a
// view of its own record: a field of the board description applied to the configuration,
// or to a buffer of the wrong size, does not compile. The list itself is checked when it is
// declared: widths that do not fit their kind, fields out of order, overlapping or past the
// record's end do not compile either.
//
/* Declaring a record, e.g. a 129-byte log record of digit strings, a type byte and texts:

       #define LOG_DB_RECORD_FIELDS(F, R)     \
           F(R, log_date, 0, 1, 8, text)      \
           F(R, log_time, 8, 1, 6, text)      \
           F(R, log_type, 14, 1, 1, u8)       \
           F(R, log_name, 16, 1, 32, text)    \
           F(R, log_text, 49, 1, 79, text)
       DVR_RECORD(dvr::logdb, record, LOG_DB_RECORD_FIELDS, 129)

   and using it on bytes read from a file:

       std::array<unsigned char, logdb::record::size> slot;   // read whole, then
       rec::ConstView<logdb::record> r(slot);
       if (rec::get(r, logdb::log_type) == 10) ...
       rec::set(rec::View<logdb::record>(slot), logdb::log_date, "20240131");

   Arrays are COUNT > 1 (F(R, minute_masks, 52, 10, 2, u16): rec::get(r, minute_masks[m])),
   signed words are i16/i32, a tag is a text field. Numbers are little-endian; the kinds
   u16be, u32be and i32be are big-endian, for the layouts of recording files. An entry with fields of its own is kind
   `entry`: field NAME holds records of the type NAME_entry, declared before it with
   DVR_RECORD in the same namespace, and rec::at(view, NAME[i]) is a view of that entry.
   A record shared with C programs keeps its list in its C header (record.h); one that only
   C++ reads declares the list beside its code. */
#pragma once

#include "system/record.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace dvr::rec {

// ---- Views ------------------------------------------------------------------------------

template <class R>
class View {
public:
    static constexpr std::size_t size = R::size;

    explicit constexpr View(std::span<unsigned char, R::size> bytes) : p_(bytes.data()) {}

    constexpr std::span<unsigned char, R::size> bytes() const
    {
        return std::span<unsigned char, R::size>(p_, R::size);
    }
    constexpr unsigned char* data() const { return p_; }

private:
    unsigned char* p_;
};

template <class R>
class ConstView {
public:
    static constexpr std::size_t size = R::size;

    explicit constexpr ConstView(std::span<const unsigned char, R::size> bytes) : p_(bytes.data()) {}
    constexpr ConstView(View<R> v) : p_(v.data()) {}

    constexpr std::span<const unsigned char, R::size> bytes() const
    {
        return std::span<const unsigned char, R::size>(p_, R::size);
    }
    constexpr const unsigned char* data() const { return p_; }

private:
    const unsigned char* p_;
};

// A record that lies in memory the library does not own as an array of its size (the
// shared segment's areas).
template <class R>
View<R> view_at(unsigned char* p)
{
    return View<R>(std::span<unsigned char, R::size>(p, R::size));
}

// ---- Fields -----------------------------------------------------------------------------

// The order of a number's bytes: the library's own records are little-endian, the recording
// files it reads and writes big-endian.
enum class Order { little, big };

// A number of type T, unaligned, little-endian unless O says otherwise.
template <class R, class T, Order O = Order::little>
struct Number {
    using record = R;
    using value_type = T;
    std::size_t offset;
};
template <class R> using U8 = Number<R, std::uint8_t>;
template <class R> using U16 = Number<R, std::uint16_t>;
template <class R> using U32 = Number<R, std::uint32_t>;
template <class R> using U64 = Number<R, std::uint64_t>;
template <class R> using I16 = Number<R, std::int16_t>;
template <class R> using I32 = Number<R, std::int32_t>;
template <class R> using U16BE = Number<R, std::uint16_t, Order::big>;
template <class R> using U32BE = Number<R, std::uint32_t, Order::big>;
template <class R> using I32BE = Number<R, std::int32_t, Order::big>;

template <class R>
struct Text {
    using record = R;
    std::size_t offset;
    std::size_t width;
};

// Raw bytes: an address, a schedule, a payload.
template <class R>
struct Block {
    using record = R;
    std::size_t offset;
    std::size_t width;
};

// An entry whose fields are those of record E.
template <class R, class E>
struct Entry {
    using record = R;
    using entry = E;
    std::size_t offset;
};

// `count` equal fields one after another, e.g. a setting per channel.
template <class Field>
struct Array {
    using record = typename Field::record;
    Field first;
    std::size_t stride;
    std::size_t count;

    // i < count; rec::get and rec::set with an index check it.
    constexpr Field operator[](std::size_t i) const
    {
        Field f = first;
        f.offset += i * stride;
        return f;
    }
};

// ---- Declaring --------------------------------------------------------------------------

// Checked at compile time: a field list whose width does not fit its kind does not build.
template <class R, class T, Order O = Order::little>
consteval Number<R, T, O> make_number(std::size_t offset, std::size_t width)
{
    return width == sizeof(T) ? Number<R, T, O>{offset} : throw "a number field's width is its type's";
}
template <class R>
consteval Text<R> make_text(std::size_t offset, std::size_t width)
{
    return width > 0 ? Text<R>{offset, width} : throw "a text field needs a width";
}
template <class R>
consteval Block<R> make_block(std::size_t offset, std::size_t width)
{
    return width > 0 ? Block<R>{offset, width} : throw "a bytes field needs a width";
}
template <class R, class E>
consteval Entry<R, E> make_entry(std::size_t offset, std::size_t width)
{
    return width == E::size ? Entry<R, E>{offset} : throw "an entry is as wide as its record";
}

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

// ---- Reading and writing ----------------------------------------------------------------
// The view's parameter is not deduced: the field names the record, and a view of any other
// record does not convert to it.

template <class R> using ViewOf = std::type_identity_t<View<R>>;
template <class R> using ConstViewOf = std::type_identity_t<ConstView<R>>;

// Byte by byte, in the field's order: the fields are unaligned, and the same bytes are read
// by programs of either word size. Unrolled, the bytes become one load or store where the
// processor has one (GCC at -O2 otherwise keeps the loop, a tenth of an index check's time).
template <class R, class T, Order O>
constexpr T get(ConstViewOf<R> r, Number<R, T, O> f)
{
    using U = std::make_unsigned_t<T>;
    U value = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t at = O == Order::little ? sizeof(T) - 1 - i : i;
        value = static_cast<U>((value << 8) | r.data()[f.offset + at]);
    }
    return static_cast<T>(value);
}

template <class R, class T, Order O>
constexpr void set(ViewOf<R> r, Number<R, T, O> f, std::type_identity_t<T> v)
{
    auto value = static_cast<std::make_unsigned_t<T>>(v);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t at = O == Order::little ? i : sizeof(T) - 1 - i;
        r.data()[f.offset + at] = static_cast<unsigned char>(value & 0xFF);
        value = static_cast<decltype(value)>(value >> 8);
    }
}

// Entry i of an array of numbers; 0 for an index past the array.
template <class R, class T, Order O>
constexpr T get(ConstViewOf<R> r, const Array<Number<R, T, O>>& a, std::size_t i)
{
    return i < a.count ? get(r, a[i]) : T{0};
}
// Writes nothing for an index past the array.
template <class R, class T, Order O>
constexpr void set(ViewOf<R> r, const Array<Number<R, T, O>>& a, std::size_t i, std::type_identity_t<T> v)
{
    if (i < a.count)
        set(r, a[i], v);
}

// The text up to its terminator or the field's end.
template <class R>
std::string_view get(ConstViewOf<R> r, Text<R> f)
{
    const char* p = reinterpret_cast<const char*>(r.data() + f.offset);
    return {p, ::strnlen(p, f.width)};
}

// Bounded copy: at most the field's width, the rest zero-filled (a value as long as the
// field keeps no terminator).
template <class R>
void set(ViewOf<R> r, Text<R> f, std::string_view v)
{
    std::size_t n = v.size() < f.width ? v.size() : f.width;
    if (n > 0)   // an empty view may have no data at all, and memcpy takes no null
        std::memcpy(r.data() + f.offset, v.data(), n);
    std::memset(r.data() + f.offset + n, 0, f.width - n);
}

// Bounded copy that always keeps a terminator: at most width - 1 bytes, the rest zero.
template <class R>
void set_terminated(ViewOf<R> r, Text<R> f, std::string_view v)
{
    set(r, f, v.substr(0, f.width - 1));
}

template <class R>
void clear(ViewOf<R> r, Text<R> f)
{
    std::memset(r.data() + f.offset, 0, f.width);
}

// The bytes of a raw field, or of a text field to be filled by a call that writes bytes.
template <class R>
std::span<unsigned char> at(ViewOf<R> r, Block<R> f)
{
    return r.bytes().subspan(f.offset, f.width);
}
template <class R>
std::span<const unsigned char> at(ConstViewOf<R> r, Block<R> f)
{
    return r.bytes().subspan(f.offset, f.width);
}
template <class R>
std::span<unsigned char> at(ViewOf<R> r, Text<R> f)
{
    return r.bytes().subspan(f.offset, f.width);
}
template <class R>
std::span<const unsigned char> at(ConstViewOf<R> r, Text<R> f)
{
    return r.bytes().subspan(f.offset, f.width);
}

// An entry, as a view of its own record.
template <class R, class E>
View<E> at(ViewOf<R> r, Entry<R, E> f)
{
    return view_at<E>(r.data() + f.offset);
}
template <class R, class E>
ConstView<E> at(ConstViewOf<R> r, Entry<R, E> f)
{
    return ConstView<E>(r.bytes().subspan(f.offset).template first<E::size>());
}

// A raw field read as a record of its own: a payload whose layout depends on what the
// message is. The record must fit the field.
template <class E, class R>
View<E> as(ViewOf<R> r, Block<R> f)
{
    return View<E>(at(r, f).template first<E::size>());
}
template <class E, class R>
ConstView<E> as(ConstViewOf<R> r, Block<R> f)
{
    return ConstView<E>(at(r, f).template first<E::size>());
}

template <class R>
void fill(ViewOf<R> r, Block<R> f, std::uint8_t v)
{
    std::memset(r.data() + f.offset, v, f.width);
}
// Every entry of an array.
template <class R>
void fill(ViewOf<R> r, const Array<U8<R>>& a, std::uint8_t v)
{
    for (std::size_t i = 0; i < a.count; ++i)
        set(r, a[i], v);
}
template <class R>
void fill(ViewOf<R> r, const Array<Block<R>>& a, std::uint8_t v)
{
    for (std::size_t i = 0; i < a.count; ++i)
        fill(r, a[i], v);
}

}  // namespace dvr::rec

// Turns a field list into a record type and typed constants in namespace ns, with the
// list's layout checked against the record's size, e.g.
//   DVR_RECORD(dvr::mi, record, MACHINE_INFO_FIELDS, MACHINE_INFO_SIZE)
// makes dvr::mi::record (size 598) and dvr::mi::model, a rec::Text<dvr::mi::record>.
// Columns after KIND are the list's own (the status accessors' kinds) and are left alone.
#define DVR_REC_MAKE_u8(R, name, offset, width) ::dvr::rec::make_number<R, std::uint8_t>(offset, width)
#define DVR_REC_MAKE_u16(R, name, offset, width) ::dvr::rec::make_number<R, std::uint16_t>(offset, width)
#define DVR_REC_MAKE_u32(R, name, offset, width) ::dvr::rec::make_number<R, std::uint32_t>(offset, width)
#define DVR_REC_MAKE_u64(R, name, offset, width) ::dvr::rec::make_number<R, std::uint64_t>(offset, width)
#define DVR_REC_MAKE_i16(R, name, offset, width) ::dvr::rec::make_number<R, std::int16_t>(offset, width)
#define DVR_REC_MAKE_i32(R, name, offset, width) ::dvr::rec::make_number<R, std::int32_t>(offset, width)
#define DVR_REC_MAKE_u16be(R, name, offset, width) \
    ::dvr::rec::make_number<R, std::uint16_t, ::dvr::rec::Order::big>(offset, width)
#define DVR_REC_MAKE_u32be(R, name, offset, width) \
    ::dvr::rec::make_number<R, std::uint32_t, ::dvr::rec::Order::big>(offset, width)
#define DVR_REC_MAKE_i32be(R, name, offset, width) \
    ::dvr::rec::make_number<R, std::int32_t, ::dvr::rec::Order::big>(offset, width)
#define DVR_REC_MAKE_text(R, name, offset, width) ::dvr::rec::make_text<R>(offset, width)
#define DVR_REC_MAKE_bytes(R, name, offset, width) ::dvr::rec::make_block<R>(offset, width)
#define DVR_REC_MAKE_entry(R, name, offset, width) ::dvr::rec::make_entry<R, name##_entry>(offset, width)
#define DVR_REC_FIELD_(R, name, offset, count, width, kind, ...) \
    inline constexpr auto name = ::dvr::rec::repeat<count>(DVR_REC_MAKE_##kind(R, name, offset, width), width);
#define DVR_REC_EXTENT_(R, name, offset, count, width, kind, ...) ::dvr::rec::Extent{offset, (count) * (width)},
#define DVR_RECORD(ns, record_type, LIST, record_size)                                       \
    namespace ns {                                                                           \
    struct record_type {                                                                     \
        static constexpr std::size_t size = record_size;                                     \
    };                                                                                       \
    LIST(DVR_REC_FIELD_, record_type)                                                        \
    inline constexpr ::dvr::rec::Extent layout_of_##record_type[] = {LIST(DVR_REC_EXTENT_, record_type)}; \
    static_assert(::dvr::rec::well_formed(layout_of_##record_type, record_type::size),       \
                  #LIST " overlaps or overruns its record");                                 \
    }
