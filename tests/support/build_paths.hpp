// Where this checkout and its build lie, and the programs of the build that tests start: the
// build writes them into one small file of each test program (tests/CMakeLists.txt,
// dvr_build_paths), so that the other files compile the same wherever the checkout lies and
// the compiler cache serves them to a checkout in another folder. A program defines only the
// ones it uses.
#pragma once

namespace dvr::test::build {

extern const char* const source_dir;   // the checkout's top
extern const char* const fwkeeper;     // this board's emulated fwkeeper
extern const char* const tzset;        // this board's emulated zone helper
extern const char* const recgen;       // the recording generator's command line

}  // namespace dvr::test::build
