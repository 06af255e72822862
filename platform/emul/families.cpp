/*
 * Sends an opened description to the open function of its family, matching the family name
 * exactly. Also gives the shared error path used when a description cannot be used.
 */
#include "platform/emul/emulated_device.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

namespace dvr::emul {

void reject(const Description& description, std::string_view what)
{
    // The path is printed as stored, and what is printed with an explicit length because a
    // string_view need not be NUL-terminated.
    std::fprintf(stderr, "emulated device %s: %.*s\n", description.path.c_str(),
                 static_cast<int>(what.size()), what.data());
    // errno is set after fprintf, because the print itself may change errno.
    errno = EINVAL;
}

OpenedDevice open_device(const Description& description, int flags)
{
    if (description.family == "mtd")
        return open_mtd(description, flags);
    if (description.family == "mtdblock")
        return open_mtdblock(description, flags);
    if (description.family == "fb")
        return open_fb(description, flags);
    if (description.family == "gpio")
        return open_gpio(description, flags);
    if (description.family == "scsi")
        return open_scsi(description, flags);
    if (description.family == "i2c")
        return open_i2c(description, flags);
    if (description.family == "hi_rtc")
        return open_hi_rtc(description, flags);
    if (description.family == "rtc")
        return open_rtc(description, flags);
    // A board description is a known family but cannot be opened. It fails with ENODEV and prints
    // nothing.
    if (description.family == "board") {
        // The board settings are read by the platform itself; nothing opens them as a device.
        errno = ENODEV;
        return {};
    }
    // An unrecognised family goes through reject, so callers see EINVAL and a message on standard
    // error.
    reject(description, "unknown device family '" + description.family + "'");
    return {};
}

}  // namespace dvr::emul
