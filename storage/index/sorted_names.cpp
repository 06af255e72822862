// Sorted name lists of a local database and the searches in them.
#include "storage/index/search_db.h"

#include "platform/disk_tree.hpp"
#include "storage/index/db_lock.hpp"
#include "storage/index/record_stream.hpp"
#include "system/debug_log.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// strcmp that reads no further than a record's name field holds.
int compare_names(const char* a, const char* b)
{
    return std::strncmp(a, b, SEARCH_DB_NAME_MAX);
}

}  // namespace

extern "C" {

int h_strcmp_names(const void* a, const void* b)
{
    return compare_names(static_cast<const char*>(a), static_cast<const char*>(b));
}

char** search_db_sorted_names(int n, const char* dir)
{
    if (n < 1 || !dir)
        return nullptr;
    const auto count = static_cast<std::size_t>(n);
    auto* slots = static_cast<char*>(std::calloc(count, SEARCH_DB_NAME_SLOT));
    auto** names = static_cast<char**>(std::calloc(count, sizeof(char*)));
    if (!slots || !names) {
        std::free(slots);
        std::free(names);
        return nullptr;
    }
    char path[64];
    const int length = std::snprintf(path, sizeof path, "%s/search.ldb", dir);
    const bool whole_path = length > 0 && length < static_cast<int>(sizeof path);
    std::size_t read = 0;
    {
        dvr::ipc::ResourceGuard held(dvr::index::db_lock);
        // A directory too long for the path opens nothing rather than a shortened name.
        const dvr::UniqueFd fd =
            whole_path ? dvr::platform::open_regular_at(AT_FDCWD, path, O_RDONLY) : dvr::UniqueFd {};
        if (!fd) {
            debug_log_write("Error open %s\n", path);
            std::free(slots);
            std::free(names);
            return nullptr;
        }
        // A name list of a part of the file would drop the records of the rest as vanished:
        // a read that fails gives no list, as a file that cannot be opened.
        dvr::index::RecordStream records(fd.get(), 0, 256);
        while (read < count) {
            const dvr::platform::Result<const search_db_record*> r = records.next();
            if (!r) {
                debug_log_write("Error read %s\n", path);
                std::free(slots);
                std::free(names);
                return nullptr;
            }
            if (*r == nullptr)
                break;
            const auto* name = reinterpret_cast<const char*>((*r)->bytes + SEARCH_DB_RECORD_OFF_name);
            // The slot's terminator stays: names are taken as at most 42 characters.
            std::memcpy(slots + read * SEARCH_DB_NAME_SLOT, name, ::strnlen(name, SEARCH_DB_NAME_MAX));
            ++read;
        }
        if (read < count)
            std::printf("** db file count = %d, db size parsing count = %d **\n", static_cast<int>(read), n);
    }
    // A disk's index is kept in name order (the check's merges write it so, and the recorder
    // appends its recordings in the order of their names): sorted again only when it is not.
    // Slots of equal names are equal bytes, so no order of them differs from another.
    bool in_order = true;
    for (std::size_t i = 1; i < count && in_order; ++i)
        in_order = compare_names(slots + (i - 1) * SEARCH_DB_NAME_SLOT, slots + i * SEARCH_DB_NAME_SLOT) <= 0;
    if (!in_order)
        std::qsort(slots, count, SEARCH_DB_NAME_SLOT, h_strcmp_names);
    for (std::size_t i = 0; i < count; ++i)
        names[i] = slots + i * SEARCH_DB_NAME_SLOT;
    return names;
}

int search_db_sorted_has_name(int n, const char* name, char* const* names)
{
    if (n < 1 || !name || !names)
        return 0;
    int low = 0;
    int high = n - 1;
    int c = compare_names(name, names[low]);
    if (c <= 0)
        return c == 0;
    c = compare_names(name, names[high]);
    if (c >= 0)
        return c == 0;
    // names[low] < name < names[high] from here on.
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        c = compare_names(name, names[middle]);
        if (c == 0)
            return 1;
        if (c < 0)
            high = middle;
        else
            low = middle;
    }
    return 0;
}

int search_db_sorted_find_name(int n, const char* name, char* const* names)
{
    if (n < 1 || !name || !names)
        return 0;
    int low = 0;
    int high = n;
    int middle = n / 2;
    for (;;) {
        const int c = compare_names(name, names[middle]);
        if (c == 0)
            return 1;
        if (c > 0)
            low = middle;
        else
            high = middle;
        const int next = low + (high - low) / 2;
        if (next == middle)
            return 0;
        middle = next;
    }
}

}  // extern "C"
