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

#include "tests/world/sanitizers.hpp"
#include "tests/world/world.hpp"

#if defined(DVR_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>

extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

// Sends the sanitizers' reports to a copy of `fd`. The build links their runtime into each
// program (one runtime for both sanitizers), where its calls are not exported to dlsym.
void send_sanitizer_reports_to(int fd)
{
    if (__sanitizer_set_report_fd == nullptr)
        return;
    if (const int copy = ::dup(fd); copy >= 0)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(copy)));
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
#if defined(DVR_ADDRESS_SANITIZER)
            // The sanitizers report on the test's own standard error, also while a test
            // captures it: a finding is never swallowed. (A forked child reports on its own
            // standard error again.)
            send_sanitizer_reports_to(STDERR_FILENO);
#endif
            testing::InitGoogleTest(&argc, argv);
            int status = RUN_ALL_TESTS();
#if defined(DVR_ADDRESS_SANITIZER)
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
