// Sorted name lists of a local database and the searches in them.
#include "storage/index/search_db.h"

#include "platform/disk_tree.hpp"
#include "system/debug_log.h"
#include "system/ipc.hpp"

#include <unistd.h>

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
    (void)dir;
    (void)n;
    return nullptr;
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
