// Processes that write the same files at once: appenders add records while rewriters
// replace the files under the same locks. Released together at one barrier; the test then
// reads the files (every appended record there exactly once, whole records only). A
// deadlock ends the run after 120 s: every writer is killed and the calling process ends
// with status 1 and a line that says so. See tests/README.md.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dvr::test {

struct Writer {
    enum class Role { appender, rewriter };
    std::string name;
    Role role;
    // An appender's step runs for rounds 0 to rounds - 1. A rewriter's runs for rounds
    // 0, 1, ... while an appender is still at work, and at least `rounds` times.
    std::function<void(int round)> step;
    int rounds = 1;
};

struct WriterResult {
    std::string name;
    int status;   // the process's exit status: 0 when every step returned, 1 when one threw
    int rounds;   // steps it finished
};

// Runs each writer in a process of its own (in this world), all released at once, and waits
// for every one of them. With `pace` > 0 an appender starts its round r only once every
// rewriter still running has finished r / pace rounds: the rewrites then fall between the
// appends however the processes are scheduled (a short run of appends may otherwise be over
// before a rewriter first gets a processor).
std::vector<WriterResult> run_writers(const std::vector<Writer>& writers, int pace = 0);

}  // namespace dvr::test
