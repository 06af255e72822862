// Configuration images built on an emulated board, and the bytes a test expects in them.
#pragma once

#include "system/gpio.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.h"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace dvr::test {

using ByteList = std::vector<std::uint8_t>;

inline ByteList rep(std::size_t count, std::uint8_t value) { return ByteList(count, value); }
inline ByteList u16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
inline ByteList u32(std::uint32_t v)
{
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
// A text field: the text, then zeros to its width.
inline ByteList text(std::size_t width, std::string_view s)
{
    ByteList b(width, 0);
    for (std::size_t i = 0; i < s.size() && i < width; ++i)
        b[i] = static_cast<std::uint8_t>(s[i]);
    return b;
}
// One byte per channel: `present` for the first n, `absent` for the rest of the sixteen.
inline ByteList per_channel(unsigned n, std::uint8_t present, std::uint8_t absent = 0)
{
    ByteList b(16, absent);
    for (unsigned i = 0; i < n && i < 16; ++i)
        b[i] = present;
    return b;
}
inline ByteList concat(std::initializer_list<ByteList> parts)
{
    ByteList all;
    for (const ByteList& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The board an image is built on. Without a hardware OEM tag the video standard comes from
// the jumper (GPIO group 0 bit 7, low for PAL); a "UXA" board reads it from a configuration
// that no test attaches, so NTSC.
struct TestBoard {
    bool described = true;   // false: no board description at all
    unsigned channels = 16;
    unsigned audio_channels = 4;
    unsigned alarm_outputs = 0;
    const char* encoder = "ENC7";
    const char* hw_oem = "";
    bool pal = false;
};

// The option file is found from the working directory: each test has its own.
inline void enter_work_dir(const std::string& dir)
{
    world::make_dirs(dir + "/oem_data");
    if (::chdir(dir.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "chdir " + dir);
}

class InWorkDir : public testing::Test {
protected:
    void SetUp() override { enter_work_dir("/tmp/config-image"); }
    void TearDown() override
    {
        ::unlink("oem_data/default_config.dat");
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir /";
    }
};

inline std::string detect_line(bool pal)
{
    return pal ? "\n** [PAL] DETECT **\n\n" : "\n** [NTSC] DETECT **\n\n";
}

struct Built {
    ByteList image;
    std::string out;
};

inline Built build_defaults(const TestBoard& b, int channels, int variant)
{
    static machine_info info;
    info = {};
    const auto mi_bytes = mi::view(info);
    rec::set(mi_bytes, mi::video_channels, static_cast<std::uint16_t>(b.channels));
    rec::set(mi_bytes, mi::audio_channels, static_cast<std::uint16_t>(b.audio_channels));
    rec::set(mi_bytes, mi::alarm_ports, static_cast<std::uint16_t>(b.alarm_outputs));
    rec::set(mi_bytes, mi::encoder, b.encoder);
    rec::set(mi_bytes, mi::hw_oem, b.hw_oem);
    machine_info_pointer = b.described ? &info : nullptr;
    system_global_pointer = nullptr;

    gpio_close();
    world::write_file("/dev/higpio", "device = gpio\n");
    world::write_file("/dev/higpio.inputs", b.pal ? "level 0.7 0\n" : "");
    auto record = std::make_unique<system_global>();
    std::string out;
    {
        CaptureOutput capture;
        system_global_set_default(record.get(), channels, variant);
        out = capture.out();
    }
    gpio_close();
    machine_info_pointer = nullptr;
    return {ByteList(record->bytes, record->bytes + SYSTEM_GLOBAL_SIZE), out};
}

inline std::string hex(const std::uint8_t* p, std::size_t n)
{
    std::ostringstream s;
    for (std::size_t i = 0; i < n && i < 24; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s << (i ? " " : "") << b;
    }
    if (n > 24)
        s << " ...";
    return s.str();
}

// The runs of bytes in which two images differ, one line each (at most `max` lines).
inline std::string differences(const ByteList& expected, const ByteList& got, std::size_t max = 10)
{
    std::ostringstream s;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < expected.size() && lines < max;) {
        if (expected[i] == got[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < expected.size() && expected[end] != got[end])
            ++end;
        s << "offset " << i << ": expected " << hex(&expected[i], end - i) << ", got "
          << hex(&got[i], end - i) << "\n";
        ++lines;
        i = end;
    }
    return s.str();
}

}  // namespace dvr::test
