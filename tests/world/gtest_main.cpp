// The main of every test binary: the tests run inside a world of their own, which sees the
// source and build trees read-only and nothing else of the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tests/world/world.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <set>
#include <vector>

extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

// Sends the sanitizers' reports to a copy of `fd`. The build links their runtime into each
// program, where its calls are not exported: the program's own is called. Linked as shared
// libraries instead, AddressSanitizer and UndefinedBehaviorSanitizer each have a report file
// of their own, so every loaded library that has one gets a copy of its own (one closes its
// file before the other has written).
void send_sanitizer_reports_to(int fd)
{
    std::set<void*> done;
    if (__sanitizer_set_report_fd != nullptr) {
        done.insert(reinterpret_cast<void*>(&__sanitizer_set_report_fd));
        if (const int copy = ::dup(fd); copy >= 0)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(copy)));
    }
    std::vector<std::string> names{""};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    for (const std::string& name : names) {
        void* handle = ::dlopen(name.empty() ? nullptr : name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr)
            continue;
        void* set = ::dlsym(handle, "__sanitizer_set_report_fd");
        if (set != nullptr && done.insert(set).second) {
            if (const int copy = ::dup(fd); copy >= 0)
                reinterpret_cast<void (*)(void*)>(set)(reinterpret_cast<void*>(static_cast<std::intptr_t>(copy)));
        }
        ::dlclose(handle);
    }
}

}  // namespace
#endif

int main(int argc, char** argv) {
    // ctest's discovery only lists the tests: no namespaces, no root needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) {
            testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }

    if (::geteuid() != 0) {
        std::fprintf(stderr, "The test world needs root (namespaces and mounts): run the tests as root.\n");
        const char* ci = std::getenv("CI");
        // 77 is ctest's skip code; in CI a skipped suite must not pass for a green one.
        return ci != nullptr && std::strcmp(ci, "true") == 0 ? 1 : 77;
    }

    dvr::world::Options options;
    options.binds = {
        {DVR_SOURCE_DIR, "", false},
        {DVR_BINARY_DIR, "", false},
    };
    try {
        return dvr::world::run(options, [&] {
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizers report on the test's own standard error, also while a test
            // captures it: a finding is never swallowed. (A forked child reports on its own
            // standard error again.)
            send_sanitizer_reports_to(STDERR_FILENO);
#endif
            testing::InitGoogleTest(&argc, argv);
            int status = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
            // The worker leaves with _exit, which skips the leak check made at exit.
            if (__lsan_do_recoverable_leak_check() != 0)
                status = 1;
#endif
            return status;
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test world: %s\n", e.what());
        return 125;
    }
}
