// Whether an image has to be rewritten: the versions that the package's "up_table" and the
// installed one give for it, or (older boards, application image) the two "version" files.
#include "upgrade/upgrade.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "system/board_traits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// Tables are searched as strings: 1,024 bytes of text and the terminator.
constexpr std::size_t table_bytes = 1024;
constexpr std::string_view delimiters = " =\t\n\r";

// Reads what fits `out` (the caller has cleared it); false when the file cannot be opened or
// read, or is no regular file: such a table is a missing one, never an empty one, which would
// decide against the installed table's versions. Read only: a table on a write-protected
// stick is there all the same. Not blocking: a FIFO in a table's place would hold the open
// for good.
bool read_file(const char* path, std::span<char> out)
{
    dvr::platform::UniqueDevice fd(dvr::platform::dev_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return dvr::platform::read_all(fd.get(), out.data(), out.size(), dvr::platform::dev_read).error == 0;
}

struct TableValue {
    char text[UP_VERSION_FIELD] = {};
    int length = -1;  // whole length of the value, -1 when there is none
};

// False when the table cannot be opened.
bool table_value(const char* path, const char* key, TableValue& value)
{
    char table[table_bytes + 1] = {};
    if (!read_file(path, std::span(table).first(table_bytes)))
        return false;
    value.length = up_get_table_value(table, key, value.text);
    return true;
}

#if DVR_BOARD_OLDER
// The application image goes by two whole version files, compared as text.
int check_application_version()
{
    char package[table_bytes] = {};
    char installed[table_bytes] = {};
    if (!read_file("version", package) || !read_file("/root/application/version", installed)) {
        std::puts("not find version");
        return 1;
    }
    return std::strncmp(package, installed, sizeof package) != 0 ? 1 : 0;
}
#endif

}  // namespace

extern "C" int up_get_table_value(const char* table, const char* key, char* value)
{
    const char* match = std::strstr(table, key);
    if (!match)
        return -1;
    // The word that holds the match, then the next one: the value.
    std::string_view rest(match);
    std::size_t word = rest.find_first_not_of(delimiters);
    if (word == std::string_view::npos)
        return -1;
    std::size_t gap = rest.find_first_of(delimiters, word);
    std::size_t start = rest.find_first_not_of(delimiters, gap);
    if (gap == std::string_view::npos || start == std::string_view::npos)
        return -1;
    std::string_view found = rest.substr(start, rest.find_first_of(delimiters, start) - start);
    std::size_t kept = std::min(found.size(), std::size_t(UP_VERSION_FIELD - 1));
    std::memcpy(value, found.data(), kept);
    value[kept] = '\0';
    return int(found.size());
}

extern "C" int up_check_version(int index)
{
    const std::string_view name = up_image_names[index];
    const auto& always = dvr::board::traits.images_always_rewritten;
    if (std::find(always.begin(), always.end(), name) != always.end())
        return 1;
#if DVR_BOARD_OLDER
    if (name == "APPS")
        return check_application_version();
#endif
    TableValue fresh;
    if (!table_value("up_table", up_image_names[index], fresh)) {
        std::printf("not find %s\n", "up_table");
        return 0;
    }
    char installed_path[64];
    std::snprintf(installed_path, sizeof installed_path, "/root/application/%s", "up_table");
    TableValue installed;
    if (!table_value(installed_path, up_image_names[index], installed)) {
        std::printf("not find %s\n", installed_path);
        return 1;
    }
    // A version too long for its field cannot be compared whole: the image is rewritten
    // rather than perhaps taken for the same.
    if (fresh.length >= UP_VERSION_FIELD || installed.length >= UP_VERSION_FIELD)
        return 1;
    return std::strcmp(fresh.text, installed.text) != 0 ? 1 : 0;
}
