// Starting the outside tools of the disk operations.
#include "storage/disk/tools.hpp"

#include "platform/replace_file.hpp"

#include <sys/stat.h>

namespace dvr::storage {

bool tool_log_is_link(const char* path)
{
    struct stat st {};
    // lstat looks at the link itself rather than its target; a missing path gives false.
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// The argument vector a Command takes, ended by nullptr; it points into `argv`.
std::vector<const char*> arguments(const std::vector<std::string>& argv)
{
    // The pointers refer to the caller's strings, which outlive the run because argv is held by
    // reference for the whole call.
    std::vector<const char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(arg.c_str());
    args.push_back(nullptr);
    return args;
}

}  // namespace

platform::Result<platform::Exit> run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input,
                                          int output)
{
    const std::vector<const char*> args = arguments(argv);
    platform::Command command {.argv = args.data(), .input = input};
    // A negative output leaves the command's default standard output.
    if (output >= 0) {
        command.output = platform::Stream::descriptor;
        command.descriptor = output;
    }
    return platform::run(command);
}

platform::Result<platform::Exit> run_tool_logged(const std::vector<std::string>& argv, const char* log)
{
    const std::vector<const char*> args = arguments(argv);
    platform::Result<platform::Exit> done =
        platform::run(platform::Command {.argv = args.data(), .output = platform::Stream::capture});
    // The log is written only when the tool ran and no link stands in its place. A failed commit
    // is ignored, and the captured output is returned either way.
    if (done && !tool_log_is_link(log)) {
        platform::FileReplacement written(log, 0644);
        written.write(done->output);
        (void)written.commit();
    }
    return done;
}

}  // namespace dvr::storage
