// The disk's serial number, as hdparm tells it.
#include "storage/disk/identify.h"

#include "platform/process.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// What the serial number is read from: the "Serial" lines of hdparm's answer, at most this
// much of them, as the recorder's programs always took it.
constexpr std::size_t serial_text_most = 256;
constexpr std::size_t serial_room = 256;

// The lines of `output` that hold "Serial", each with its line end, as grep hands them on.
std::string serial_lines(std::string_view output)
{
    std::string lines;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end == std::string_view::npos ? output.size() : end + 1);
        if (line.find("Serial") != std::string_view::npos) {
            lines += line;
            if (line.back() != '\n')
                lines += '\n';
        }
        output.remove_prefix(line.size());
    }
    return lines;
}

}  // namespace

extern "C" int disk_get_serial(const char* device, char* serial)
{
    using namespace dvr::platform;
    // The device's name reaches hdparm as one argument: no shell reads it.
    const char* const argv[] = {"hdparm", "-i", device, nullptr};
    const Result<Exit> ran = run({.argv = argv, .output = Stream::capture});
    std::printf("cmd=hdparm -i %s\n", device);
    if (!ran) {
        std::puts("fopen error");
        return 0;
    }
    std::string text = serial_lines(ran->output);
    if (text.size() > serial_text_most)
        text.resize(serial_text_most);
    const std::size_t at = text.find("SerialNo=");
    if (at == std::string::npos) {
        std::puts("none serial");
        return 0;
    }
    std::string_view number = std::string_view(text).substr(at + std::strlen("SerialNo="));
    if (!number.empty() && number.back() == '\n')
        number.remove_suffix(1);
    // Leading blanks go, unless there is nothing else.
    const std::size_t first = number.find_first_not_of(' ');
    if (first != std::string_view::npos)
        number.remove_prefix(first);
    number = number.substr(0, serial_room - 1);
    std::printf("cmd=<%s><%.*s>\n", text.c_str(), static_cast<int>(number.size()), number.data());
    std::memcpy(serial, number.data(), number.size());
    serial[number.size()] = '\0';
    return 1;
}
