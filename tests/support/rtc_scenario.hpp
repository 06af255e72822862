// Requests to the platform's RTC (/dev/rtc0) and how the device answers them, as a transcript
// of lines: run against the emulated device on the host and against the kernel's CMOS clock in
// a virtual machine, the two transcripts must be equal.
#pragma once

#include <string>
#include <vector>

namespace dvr::test {

// Runs the scenario on the device at `path` through the device seam. It sets the device's
// clock and gives it back its time (plus the time the run took) at the end.
std::vector<std::string> rtc_scenario(const char* path);

// The transcript of a device that answers as the kernel's CMOS clock does.
std::vector<std::string> rtc_scenario_expected();

}  // namespace dvr::test
