#include "platform/disk_names.hpp"

#include <algorithm>
#include <initializer_list>

namespace dvr::platform {
namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A stem the recorder could have made: printable ASCII without "/", not starting with ".".
bool is_stem(std::string_view stem)
{
    return !stem.empty() && stem.front() != '.' &&
           std::all_of(stem.begin(), stem.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '/'; });
}

// The stem of `name` when it ends in one of `suffixes` and fits `limit`; empty otherwise.
std::string_view stem_of(std::string_view name, std::initializer_list<std::string_view> suffixes,
                         std::size_t limit)
{
    if (name.size() > limit)
        return {};
    for (std::string_view suffix : suffixes)
        if (name.ends_with(suffix))
            return name.substr(0, name.size() - suffix.size());
    return {};
}

}  // namespace

bool is_date_directory(std::string_view name)
{
    return name.size() == 8 && std::all_of(name.begin(), name.end(), is_digit) && name != "00000000";
}

bool is_recording_name(std::string_view name)
{
    return is_stem(stem_of(name, {".ps", ".lt"}, max_recording_path));
}

bool is_index_name(std::string_view name)
{
    // ".idx" is one character longer than ".ps" or ".lt".
    return is_stem(stem_of(name, {".idx"}, max_recording_path + 1));
}

bool is_recording_path(std::string_view path)
{
    if (path.size() > max_recording_path)
        return false;
    const auto slash = path.find('/');
    if (slash == std::string_view::npos)
        return is_recording_name(path);
    return is_date_directory(path.substr(0, slash)) && is_recording_name(path.substr(slash + 1));
}

std::string index_path_of(std::string_view recording)
{
    for (std::string_view suffix : {".ps", ".lt"})
        if (recording.ends_with(suffix))
            return std::string(recording.substr(0, recording.size() - suffix.size())) + ".idx";
    return {};
}

}  // namespace dvr::platform
