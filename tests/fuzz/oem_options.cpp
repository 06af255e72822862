// The OEM option files, over one input cut into four files (support.hpp):
//   1. /root/application/dvrinfo: the board (channels, alarm outputs, hardware OEM tag) that
//      the options' setters consult, read by the upgrade program's reader
//   2. "./oem_data/default_config.dat", applied to a cleared configuration record by
//      oem_default_config_load and searched by oem_default_config_get
//   3. /root/application/oem_data/options.dat, loaded by oem_options_load into a table with
//      a row of each type
//   4. one line, split by oem_tokenize and read by parse_ip_quad
// Beyond not crashing: every text field of the record stays terminated; the one-option
// reader's result is terminated, or its buffer untouched; the options keep their types'
// values; the tokens are the line's words.
#include "tests/fuzz/board.hpp"
#include "tests/fuzz/support.hpp"

#include "system/oem_options.h"
#include "system/system_global.h"
#include "tests/world/world.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using dvr::fuzz::require;

constexpr std::string_view delimiters{" =\t\n\r"};

struct TextField {
    std::size_t offset;
    std::size_t count;
    std::size_t width;
};

// Every text field of the record, and the camera titles inside the camera entries.
std::vector<TextField> text_fields()
{
    std::vector<TextField> fields;
#define DVR_FUZZ_TEXT_(R, name, offset, count, width, kind) \
    if (std::string_view(#kind) == "text")                  \
        fields.push_back({offset, count, width});
    SYSTEM_GLOBAL_FIELDS(DVR_FUZZ_TEXT_, unused)
#undef DVR_FUZZ_TEXT_
    for (std::size_t camera = 0; camera < SYSTEM_GLOBAL_NUM_camera; ++camera)
        fields.push_back({SYSTEM_GLOBAL_OFF_camera + camera * SYSTEM_GLOBAL_LEN_camera + SYSTEM_GLOBAL_OFF_camera_title,
                          1, SYSTEM_GLOBAL_LEN_camera_title});
    return fields;
}

void apply_default_options()
{
    static const std::vector<TextField> fields = text_fields();
    static system_global record;
    std::memset(record.bytes, 0, sizeof record.bytes);
    oem_default_config_load(&record);
    for (const TextField& field : fields)
        for (std::size_t i = 0; i < field.count; ++i)
            require(dvr::fuzz::terminated(record.bytes + field.offset + i * field.width, field.width),
                    "a text field of the configuration is terminated");
}

void get_one_option(const char* name)
{
    constexpr unsigned char pattern = 0x5A;
    auto out = std::make_unique<char[]>(OEM_VALUE_SIZE);
    std::memset(out.get(), pattern, OEM_VALUE_SIZE);
    if (oem_default_config_get(name, out.get()) == 1) {
        require(dvr::fuzz::terminated(out.get(), OEM_VALUE_SIZE), "the option's value is terminated");
        return;
    }
    for (std::size_t i = 0; i < OEM_VALUE_SIZE; ++i)
        require(static_cast<unsigned char>(out[i]) == pattern, "an option not found leaves the buffer");
}

void load_options()
{
    int integer = -1;
    int boolean = -1;
    char* text = nullptr;
    int menu = -1;
    oem_opt_entry table[] = {
        {"OPT_AVI_NO_BACKUP", OEM_OPT_INTEGER, &integer},
        {"OPT_BOOLEAN", OEM_OPT_BOOLEAN, &boolean},
        {"OPT_TEXT", OEM_OPT_TEXT, &text},
        {"OPT_MENU_STYLE", OEM_OPT_MENU_STYLE, &menu},
        {nullptr, 0, nullptr},
    };
    {
        dvr::fuzz::KeptAllocations kept;
        oem_options_load(table);
    }
    require(integer >= -1, "an integer option holds digits only");
    require(boolean >= -1 && boolean <= 1, "a boolean option is 0 or 1");
    require(menu >= -1 && menu <= 9, "a menu style is 0 to 9");
    std::free(text);
}

void split(const std::string& line)
{
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    auto tokens = std::make_unique<char*[]>(OEM_MAX_TOKENS + 1);
    const int count = oem_tokenize(buffer.data(), tokens.get());
    require(count >= 0 && count <= OEM_MAX_TOKENS, "a line has at most nine tokens");
    require(tokens[count] == nullptr, "a null follows the last token");
    const char* end = buffer.data() + buffer.size();
    for (int i = 0; i < count; ++i) {
        require(tokens[i] >= buffer.data() && tokens[i] < end, "a token lies in the line");
        const std::string_view token(tokens[i]);
        require(!token.empty() && token.find_first_of(delimiters) == std::string_view::npos,
                "a token is a word without separators");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Where the recorder's programs run: "./oem_data" is the installed copy.
    dvr::world::make_dirs("/root/application/oem_data");
    dvr::fuzz::work_in("/root/application");

    const auto files = dvr::fuzz::cut(data, size, 4);
    dvr::fuzz::use_board(files[0]);

    dvr::fuzz::lay_out("oem_data/default_config.dat", files[1]);
    dvr::fuzz::lay_out("/root/application/oem_data/options.dat", files[2]);
    const std::string line = dvr::fuzz::as_c_text(files[3].value_or(""));

    apply_default_options();
    std::string name = line.substr(0, line.find_first_of(delimiters));
    get_one_option(name.empty() ? "DEFAULT_LANGUAGE" : name.c_str());
    load_options();
    split(line);
    auto address = std::make_unique<unsigned char[]>(4);
    parse_ip_quad(line.c_str(), address.get());
    return 0;
}
