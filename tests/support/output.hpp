// Seeing what code prints and how it exits, as a user at the console would.
#pragma once

#include <functional>
#include <string>

namespace dvr::test {

// Standard output and error of a call in this process.
class CaptureOutput {
public:
    CaptureOutput();
    ~CaptureOutput();
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;

    // Stops capturing (once) and returns what was written.
    std::string out();
    std::string err();

private:
    void stop();
    int saved_[2];
    int files_[2];
    bool stopped_ = false;
    std::string text_[2];
};

struct ChildResult {
    int status;   // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `body` in a forked child (for code that ends the process); the child exits 0 when
// `body` returns.
ChildResult run_in_child(const std::function<void()>& body);

// The same for a body whose result is the child's exit status.
ChildResult run_child(const std::function<int()>& body);

// Runs `body` in a forked child that has only `spare` descriptors free, its standard output
// going to /dev/null: its result (the child's exit status), 128 + N when signal N ended it.
int run_with_spare_descriptors(int spare, const std::function<int()>& body);

}  // namespace dvr::test
