// Recording-file bytes as the tests write and read them by hand, from the format's tables and
// independently of the library: frame headers field by field, hex dumps, files.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dvr::test {

using Bytes = std::vector<unsigned char>;

// Named apart from the configuration tests' hex(), which formats otherwise: one test program
// links both, and two inline functions of one name would be one.
inline std::string hex_bytes(const unsigned char* p, std::size_t n)
{
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X ", p[i]);
        out += two;
    }
    return out;
}
inline std::string hex_bytes(const Bytes& b)
{
    return hex_bytes(b.data(), b.size());
}

inline std::uint32_t be32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A 22-bit size as the format packs it (markers in bit 7 of the first byte and bit 3 of the
// second).
inline std::uint32_t size22(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0] & 0x7F) << 15 | static_cast<std::uint32_t>(p[1] & 0xF0) << 7 |
           static_cast<std::uint32_t>(p[1] & 0x07) << 8 | p[2];
}

// A frame header written field by field.
struct Header {
    std::array<unsigned char, 32> b {};

    Header(unsigned stream_id, std::uint32_t size, unsigned byte27)
    {
        b[2] = 0x01;
        b[3] = static_cast<unsigned char>(stream_id);
        set_size(24, size);
        b[27] = static_cast<unsigned char>(byte27);
    }
    void set_size(int at, std::uint32_t size)
    {
        b[at] = static_cast<unsigned char>(0x80 | (size >> 15));
        b[at + 1] = static_cast<unsigned char>(((size >> 11) & 0x0F) << 4 | 0x08 | ((size >> 8) & 7));
        b[at + 2] = static_cast<unsigned char>(size & 0xFF);
    }
    void set_u32(int at, std::uint32_t v)
    {
        for (int k = 0; k < 4; ++k)
            b[at + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
    }
    void set_stamp(int at, std::uint32_t v)
    {
        b[at] = static_cast<unsigned char>(0x21 | ((v >> 29) & 0x06));
        b[at + 1] = static_cast<unsigned char>(v >> 22);
        b[at + 2] = static_cast<unsigned char>(((v >> 14) & 0xFE) | 1);
        b[at + 3] = static_cast<unsigned char>(v >> 7);
        b[at + 4] = static_cast<unsigned char>(((v << 1) & 0xFE) | 1);
    }

    // A whole frame: this header and `size - 32` payload bytes of `fill`.
    Bytes frame(std::uint32_t size, unsigned char fill = 0x80) const
    {
        Bytes out(b.begin(), b.end());
        out.resize(size, fill);
        return out;
    }
};

inline void append(Bytes& to, const Bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

inline Bytes file_bytes(const std::string& path)
{
    Bytes out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            out.insert(out.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return out;
}

inline bool write_bytes(const std::string& path, const Bytes& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // An empty file has no data to point at.
    const bool whole = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && whole;
}

}  // namespace dvr::test
