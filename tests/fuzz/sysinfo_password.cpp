// The password line of a backup's sysinfo.dat (newer boards): the whole input is the file.
// Beyond not crashing: the password text is terminated inside the caller's 64 bytes.
#include "tests/fuzz/support.hpp"

#include "system/password.h"
#include "tests/world/world.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* backup_dir = "/hdda/backup";
constexpr std::size_t password_size = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::world::make_dirs(backup_dir);
    dvr::world::write_file(std::string(backup_dir) + "/sysinfo.dat",
                           std::string(reinterpret_cast<const char*>(data), size));

    // Exactly the caller's size, so that the sanitizer sees a byte written past it.
    auto password = std::make_unique<char[]>(password_size);
    std::memset(password.get(), 'X', password_size);
    sysinfo_read_password(backup_dir, password.get());
    dvr::fuzz::require(dvr::fuzz::terminated(password.get(), password_size),
                       "the password text is terminated");
    return 0;
}
