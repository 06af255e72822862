// usb_memory_oem_file_check over a stick's "oem_config" directory. The input is cut into up
// to nine pieces: the first holds the board (its first byte odd: an OEM tag "UXA"), each
// other one is a file of the directory, its first line the name (a name that cannot be made
// is passed over) and the rest the content. Beyond not crashing: the result is 0 to 3; with
// bit 0 (and not the address result) the name buffer holds, terminated inside its 64 bytes, a
// ".cfg" name whose file begins with the record's bytes; without it the record is untouched.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/usb.h"
#include "system/machine_info.h"
#include "tests/world/world.hpp"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

using dvr::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_usba();
    const auto pieces = dvr::fuzz::cut(data, size, 9);
    const bool uxa = pieces[0] && !pieces[0]->empty() && ((*pieces[0])[0] & 1);
    std::strcpy(reinterpret_cast<char*>(dvr::test::Recorder::info.bytes + MACHINE_INFO_OFF_hw_oem), uxa ? "UXA" : "");

    std::filesystem::remove_all("/usba/oem_config");
    dvr::world::make_dirs("/usba/oem_config");
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (!pieces[i])
            break;
        const std::size_t end = pieces[i]->find('\n');
        const std::string name = dvr::fuzz::as_c_text(pieces[i]->substr(0, end));
        if (name.empty() || name == "." || name == ".." || name.size() > 255 || name.find('/') != std::string::npos)
            continue;
        dvr::world::write_file("/usba/oem_config/" + name, end == std::string::npos ? "" : pieces[i]->substr(end + 1));
    }

    auto name = std::make_unique<char[]>(USB_OEM_NAME_SIZE);
    std::memset(name.get(), 0, USB_OEM_NAME_SIZE);
    auto record = std::make_unique<system_global>();
    std::memset(record->bytes, 0xA5, sizeof record->bytes);
    const int result = usb_memory_oem_file_check("/usba", name.get(), record.get());
    require(result >= 0 && result <= 3, "a result outside 0 to 3");
    const bool address = DVR_BOARD_NEWER && result == USB_OEM_NEW_ADDRESS && !std::strstr(name.get(), ".cfg");
    if ((result & USB_OEM_CONFIG) && !address) {
        require(dvr::fuzz::terminated(name.get(), USB_OEM_NAME_SIZE), "a name without its terminator");
        const std::string config = name.get();
        require(config.size() > 4 && config.compare(config.size() - 4, 4, ".cfg") == 0, "an image of another name");
        const std::string file = dvr::world::read_file("/usba/oem_config/" + config);
        require(file.size() >= sizeof record->bytes &&
                    std::memcmp(file.data(), record->bytes, sizeof record->bytes) == 0,
                "the record is not the file's beginning");
    } else {
        for (unsigned char b : record->bytes)
            require(b == 0xA5, "a record changed without an image read");
    }
    return 0;
}
