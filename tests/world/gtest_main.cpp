// The main of every test binary: the tests run inside a world of their own, which sees the
// source and build trees read-only and nothing else of the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "tests/world/world.hpp"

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
            testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test world: %s\n", e.what());
        return 125;
    }
}
