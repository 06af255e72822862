// The forms of a record's name, and its files reached through the disk's resolver.
#include "storage/index/record_names.hpp"

#include "platform/disk_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

namespace dvr::index {
namespace {

constexpr std::array<std::string_view, 9> record_disks {
    "/hdda", "/hddb", "/hddc", "/hddd", "/hdde", "/usba", "/usbb", "/usbc", "/usbd",
};

}  // namespace

bool not_there(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV;
}

bool unlinked_or_absent(int unlink_result)
{
    return unlink_result == 0 || not_there(errno);
}

bool is_record_disk(std::string_view disk)
{
    for (std::string_view d : record_disks)
        if (d == disk)
            return true;
    return false;
}

bool is_record_name_form(std::string_view name)
{
    if (name.starts_with('/'))
        return RecordFiles::accept({}, name).has_value();
    return platform::is_recording_path(name);
}

RecordFiles::RecordFiles(std::string disk, std::string recording, std::string index)
    : disk_(std::move(disk)), recording_(std::move(recording)), index_(std::move(index))
{
}

std::optional<RecordFiles> RecordFiles::accept(std::string_view dir, std::string_view name)
{
    std::string whole;
    if (dir.empty()) {
        whole = name;
    } else {
        whole.reserve(dir.size() + 1 + name.size());
        whole.append(dir).append("/").append(name);
    }
    // "/hdda/...": the disk is the first component, exactly five characters.
    constexpr std::size_t disk_length = 5;
    if (whole.size() <= disk_length + 1 || whole[disk_length] != '/')
        return std::nullopt;
    const std::string_view disk = std::string_view(whole).substr(0, disk_length);
    const std::string_view relative = std::string_view(whole).substr(disk_length + 1);
    if (!is_record_disk(disk) || !platform::is_recording_path(relative))
        return std::nullopt;
    std::string index = platform::index_path_of(relative);
    if (index.empty())
        return std::nullopt;
    return RecordFiles(std::string(disk), std::string(relative), std::move(index));
}

UniqueFd RecordFiles::open_recording(int flags) const
{
    const platform::DiskTree tree(disk_.c_str());
    if (!tree)
        return {};
    return tree.open_file(recording_, flags);
}

UniqueFd RecordFiles::open_index(int flags) const
{
    const platform::DiskTree tree(disk_.c_str());
    if (!tree)
        return {};
    return tree.open_file(index_, flags);
}

bool RecordFiles::stat_recording(struct stat& st) const
{
    const platform::DiskTree tree(disk_.c_str());
    if (!tree)
        return false;
    const auto entry = tree.parent(recording_);
    if (!entry)
        return false;
    if (::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A link, a fifo or a device in a recording's place is not a recording.
    if (!S_ISREG(st.st_mode)) {
        errno = EBADFD;
        return false;
    }
    return true;
}

int RecordFiles::unlink_recording() const
{
    const platform::DiskTree tree(disk_.c_str());
    if (!tree)
        return -1;
    return tree.unlink(recording_);
}

int RecordFiles::unlink_index() const
{
    const platform::DiskTree tree(disk_.c_str());
    if (!tree)
        return -1;
    return tree.unlink(index_);
}

}  // namespace dvr::index
