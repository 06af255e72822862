// Findings made in a world of its own, brought back to the test: a row's mounts, files and
// semaphores stay in that world.
#pragma once

#include "tests/world/world.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dvr::test {

// The lines `body` returns; a body that throws or a world that cannot be built gives a line
// that says so.
inline std::vector<std::string> findings_in_own_world(const std::function<std::vector<std::string>()>& body)
{
    const int memory = ::memfd_create("findings", MFD_CLOEXEC);
    if (memory < 0)
        throw std::runtime_error("memfd_create");
    const int status = world::run({}, [&] {
        std::string text;
        for (const std::string& line : body())
            text += line + "\n";
        return ::pwrite(memory, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    std::string text(static_cast<std::size_t>(::lseek(memory, 0, SEEK_END)), '\0');
    const bool read = ::pread(memory, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    ::close(memory);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (status != 0 || !read)
        lines.push_back("the world ended with status " + std::to_string(status));
    return lines;
}

}  // namespace dvr::test
