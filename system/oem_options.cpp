// OEM option files: the line reader and tokenizer shared by the default-option parser, the
// one-option reader, the installed copy's reader and the options.dat loader.
#include "system/oem_options.hpp"

#include "platform/fd.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* default_config_path = "./oem_data/default_config.dat";
constexpr const char* installed_config_path = "/root/application/oem_data/default_config.dat";
constexpr const char* options_path = "/root/application/oem_data/options.dat";

constexpr std::string_view delimiters {" =\t\n\r"};

// The lines of an option file that are not comments, in pieces of at most 1,023
// characters, each split into tokens. Line numbers count every piece, comments too.
class OptionFile {
public:
    explicit OptionFile(const char* path) : file_(std::fopen(path, "re")) {}

    bool is_open() const { return static_cast<bool>(file_); }

    bool next()
    {
        while (std::fgets(buffer_.data(), static_cast<int>(buffer_.size()), file_.get())) {
            ++number_;
            if (buffer_[0] == '#')
                continue;
            raw_ = buffer_.data();
            count_ = oem_tokenize(buffer_.data(), tokens_.data());
            return true;
        }
        return false;
    }

    int number() const { return number_; }
    // The line as it was read, with its newline.
    const char* raw() const { return raw_.c_str(); }
    bool has_value() const { return count_ >= 2; }
    const char* name() const { return tokens_[0]; }
    const char* value() const { return tokens_[1]; }

private:
    dvr::UniqueFile file_;
    std::array<char, 1024> buffer_ {};
    std::array<char*, OEM_MAX_TOKENS + 1> tokens_ {};
    std::string raw_;
    int count_ = 0;
    int number_ = 0;
};

// The messages of lines that cannot be used; `kind` is "option" or "config".
void report_short_line(const char* path, const OptionFile& file, const char* kind)
{
    std::printf("%s[Line=%d]: invalid OEM %s data: \"%s\"\n", path, file.number(), kind, file.raw());
}

void report_invalid_value(const char* path, const OptionFile& file)
{
    std::printf("%s[Line=%d]: Invalid OEM option data value \"%s\": \"%s\"\n", path, file.number(),
                file.value(), file.raw());
}

// The first row of a table ended by a null name that has the name.
template <class Row>
Row* find(Row* table, const char* name)
{
    for (Row* row = table; row->name; ++row)
        if (std::strcmp(row->name, name) == 0)
            return row;
    return nullptr;
}

bool all_digits(std::string_view text)
{
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "MENU_STYLE_2" .. "MENU_STYLE_10": 1 .. 9; anything else 0.
int menu_style(std::string_view value)
{
    for (int style = 2; style <= 10; ++style)
        if (value == "MENU_STYLE_" + std::to_string(style))
            return style - 1;
    return 0;
}

}  // namespace

int dvr::oem::number(const char* value)
{
    return static_cast<int>(std::clamp<long>(std::strtol(value, nullptr, 10), INT_MIN, INT_MAX));
}

int oem_opt_avi_no_backup = -1;
oem_opt_entry oem_opt_table[] = {
    {"OPT_AVI_NO_BACKUP", OEM_OPT_INTEGER, &oem_opt_avi_no_backup},
    {nullptr, 0, nullptr},
};

extern "C" int oem_tokenize(char* line, char** tokens)
{
    int count = 0;
    char* p = line;
    while (count < OEM_MAX_TOKENS) {
        while (*p && delimiters.find(*p) != std::string_view::npos)
            ++p;
        if (!*p)
            break;
        tokens[count++] = p;
        while (*p && delimiters.find(*p) == std::string_view::npos)
            ++p;
        if (*p)
            *p++ = '\0';
    }
    tokens[count] = nullptr;
    return count;
}

extern "C" void oem_default_config_load(system_global* record)
{
    const char* path = default_config_path;
    OptionFile file(path);
    if (!file.is_open()) {
        std::printf("Error open OEM default file(%s) !!\n", path);
        return;
    }
    // The table is searched as a C caller would: up to its null row.
    const oem_option* table = dvr::oem::default_options().data();
    while (file.next()) {
        if (!file.has_value()) {
            report_short_line(path, file, "option");
            continue;
        }
        const oem_option* row = find(table, file.name());
        if (!row)
            std::printf("%s[Line=%d]: Unknown OEM option name \"%s\": \"%s\"\n", path, file.number(),
                        file.name(), file.raw());
        else if (row->setter(record, file.value()) < 0)
            report_invalid_value(path, file);
    }
}

extern "C" int oem_default_config_get(const char* name, char* out)
{
    const char* path = default_config_path;
    OptionFile file(path);
    if (!file.is_open()) {
        std::printf("Error open OEM default file(%s) !!\n", path);
        return 0;
    }
    while (file.next()) {
        if (file.has_value() && std::strcmp(file.name(), name) == 0) {
            // A value lies inside one line piece, so it always fits OEM_VALUE_SIZE.
            std::snprintf(out, OEM_VALUE_SIZE, "%s", file.value());
            return 1;
        }
    }
    return 0;
}

extern "C" void oem_default_config_read(const oem_config_entry* table)
{
    const char* path = installed_config_path;
    OptionFile file(path);
    if (!file.is_open()) {
        std::printf("Error open OEM config file(%s) !!\n", path);
        return;
    }
    while (file.next()) {
        if (!file.has_value()) {
            report_short_line(path, file, "config");
            continue;
        }
        const oem_config_entry* row = find(table, file.name());
        if (row && row->handler(file.value(), row->word) < 0)
            report_invalid_value(path, file);
    }
}

extern "C" void oem_options_load(oem_opt_entry* table)
{
    const char* path = options_path;
    OptionFile file(path);
    if (!file.is_open()) {
        std::printf("Error open OEM option file(%s) !!\n", path);
        return;
    }
    while (file.next()) {
        if (!file.has_value()) {
            report_short_line(path, file, "option");
            continue;
        }
        oem_opt_entry* row = find(table, file.name());
        if (!row)
            continue;
        const std::string_view value = file.value();
        switch (row->type) {
        case OEM_OPT_INTEGER:
            if (all_digits(value))
                *static_cast<int*>(row->value) = dvr::oem::number(file.value());
            else
                report_invalid_value(path, file);
            break;
        case OEM_OPT_BOOLEAN:
            *static_cast<int*>(row->value) = value == "ON" || value == "TRUE";
            break;
        case OEM_OPT_TEXT:
            // A C caller owns the copy (malloc'd); an earlier copy may still be in use.
            *static_cast<char**>(row->value) = ::strdup(file.value());
            break;
        case OEM_OPT_MENU_STYLE: {
            int style = menu_style(value);
            *static_cast<int*>(row->value) = style;
            std::printf("MENU_STYLE: \"%s\"=%d\n", file.value(), style);
            break;
        }
        default:
            break;
        }
    }
}

extern "C" void parse_ip_quad(const char* text, unsigned char* out)
{
    const char* p = text;
    for (int octet = 0; octet < 4; ++octet) {
        char digits[4] = {};
        for (int n = 0; n < 3 && *p && *p != '.'; ++n)
            digits[n] = *p++;
        // The character after the number (its dot); the end of the text is not passed.
        if (*p)
            ++p;
        int value = std::atoi(digits);
        out[octet] = value >= 256 ? 0 : static_cast<unsigned char>(value);
    }
}
