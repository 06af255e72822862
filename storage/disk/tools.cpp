// Starting the outside tools of the disk operations.
#include "storage/disk/tools.hpp"

#include <fcntl.h>

namespace dvr::storage {

UniqueFd open_tool_log(const char* path, int access)
{
    return UniqueFd(::open(path, access | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
}

platform::Result<platform::Exit> run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                                          int output)
{
    std::vector<const char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(arg.c_str());
    args.push_back(nullptr);
    platform::Command command {.argv = args.data(), .input = input};
    if (output >= 0) {
        command.output = platform::Stream::descriptor;
        command.descriptor = output;
    }
    return platform::run(command);
}

platform::Result<platform::Exit> run_tool_logged(const std::vector<std::string>& argv, const char* log)
{
    // A log that cannot be made (a link in its place) is not written; the tool still runs.
    const UniqueFd fd = open_tool_log(log, O_WRONLY);
    if (fd)
        return run_tool(argv, std::nullopt, fd.get());
    const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null)
        return platform::last_error("open");
    return run_tool(argv, std::nullopt, null.get());
}

}  // namespace dvr::storage
