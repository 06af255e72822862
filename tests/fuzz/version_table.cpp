// The version check of the upgrade program, over one input cut into five files
// (support.hpp):
//   1. the image index, as a decimal number (taken modulo the number of images)
//   2. the package's "up_table"
//   3. the installed /root/application/up_table
//   4. the package's "version" (older boards: the application image)
//   5. the installed /root/application/version
// An empty file stands for a missing one. up_check_version decides with all of them, and
// up_get_table_value reads each table whole for the image's key.
// Beyond not crashing: the answer is 0 or 1; a value field stays terminated, and a table
// without the value leaves the field as it was.
#include "tests/fuzz/support.hpp"

#include "upgrade/upgrade.h"


#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

using dvr::fuzz::missing_when_empty;
using dvr::fuzz::require;

constexpr unsigned char pattern = 0x5A;

void read_table(const std::string& table, const char* key)
{
    // Exactly the field's size, so that the sanitizer sees a byte written past it.
    auto field = std::make_unique<char[]>(UP_VERSION_FIELD);
    std::memset(field.get(), pattern, UP_VERSION_FIELD);
    const int length = up_get_table_value(table.c_str(), key, field.get());
    if (length < 0) {
        for (int i = 0; i < UP_VERSION_FIELD; ++i)
            require(static_cast<unsigned char>(field[i]) == pattern, "a table without the value leaves the field");
        return;
    }
    require(dvr::fuzz::terminated(field.get(), UP_VERSION_FIELD), "the version value is terminated");
    require(std::strlen(field.get()) == std::min<std::size_t>(std::size_t(length), UP_VERSION_FIELD - 1),
            "the value field holds the value, cut to fit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The package's files lie in the working directory.
    dvr::fuzz::work_in("/tmp/package");

    const auto files = dvr::fuzz::cut(data, size, 5);
    const std::string number = dvr::fuzz::as_c_text(files[0].value_or(""));
    const int index = static_cast<int>(std::labs(std::strtol(number.c_str(), nullptr, 10) % UP_IMAGE_COUNT));
    const char* key = up_image_names[index];

    dvr::fuzz::lay_out("up_table", missing_when_empty(files[1]));
    dvr::fuzz::lay_out("/root/application/up_table", missing_when_empty(files[2]));
    dvr::fuzz::lay_out("version", missing_when_empty(files[3]));
    dvr::fuzz::lay_out("/root/application/version", missing_when_empty(files[4]));

    const int answer = up_check_version(index);
    require(answer == 0 || answer == 1, "the version check answers 0 or 1");

    for (const auto& table : {files[1], files[2]})
        if (table)
            read_table(dvr::fuzz::as_c_text(*table), key);
    return 0;
}
