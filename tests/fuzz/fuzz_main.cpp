// The main of every harness in the fuzzing build: libFuzzer's driver, run inside a test world
// so that the parsers read and write the recorder's paths (/root/application, /tmp, /dev ...)
// of the world and nothing of the host. The host sees only what libFuzzer writes: the corpus
// and artifact directories named on the command line, bound writable at their own paths.
//
// Arguments are libFuzzer's. Relative paths are made absolute (the world starts in "/"), and
// the artifacts go where libFuzzer would put them by default, the directory it was started
// in, unless -artifact_prefix or -exact_artifact_path says otherwise.
#include "tests/world/world.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*callback)(const std::uint8_t* data, std::size_t size));

namespace {

// libFuzzer's options that name a file or a directory prefix to write.
constexpr const char* written_paths[] = {"-artifact_prefix=", "-exact_artifact_path=",
                                         "-merge_control_file=", "-features_dir="};
// ... and those that name a file to read.
constexpr const char* read_paths[] = {"-dict="};

std::string absolute(const std::string& cwd, const std::string& path)
{
    return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv)
{
    // libFuzzer starts itself again for some jobs (-merge=1 does): that copy is already in
    // the world.
    if (dvr::world::inside())
        return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);

    if (::geteuid() != 0) {
        std::fprintf(stderr, "The fuzzers run in a test world (namespaces and mounts): run them as root.\n");
        const char* ci = std::getenv("CI");
        return ci != nullptr && std::strcmp(ci, "true") == 0 ? 1 : 77;
    }

    char cwd_buffer[PATH_MAX];
    char self_buffer[PATH_MAX];
    if (::getcwd(cwd_buffer, sizeof cwd_buffer) == nullptr || ::realpath("/proc/self/exe", self_buffer) == nullptr) {
        std::perror("fuzz: cannot tell where it runs");
        return 1;
    }
    const std::string cwd = cwd_buffer;
    const std::string self = self_buffer;

    dvr::world::Options options;
    // libFuzzer's own second start (above) needs the program.
    options.binds.push_back({self, "", false});
    std::vector<std::string> args{self};
    bool artifacts_named = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg[0] != '-') {
            // A corpus directory (the first one receives new inputs) or an input to run.
            arg = absolute(cwd, arg);
            if (exists(arg))
                options.binds.push_back({arg, "", is_directory(arg)});
        } else {
            for (const char* option : written_paths) {
                if (!starts_with(arg, option))
                    continue;
                const std::string path = absolute(cwd, arg.substr(std::strlen(option)));
                arg = option + path;
                artifacts_named |= option == written_paths[0] || option == written_paths[1];
                if (is_directory(directory_of(path)))
                    options.binds.push_back({directory_of(path), "", true});
            }
            for (const char* option : read_paths) {
                if (!starts_with(arg, option))
                    continue;
                const std::string path = absolute(cwd, arg.substr(std::strlen(option)));
                arg = option + path;
                if (exists(path))
                    options.binds.push_back({path, "", false});
            }
        }
        args.push_back(arg);
    }
    if (!artifacts_named) {
        args.push_back("-artifact_prefix=" + cwd + "/");
        options.binds.push_back({cwd, "", true});
    }

    try {
        return dvr::world::run(options, [&] {
            std::vector<char*> pointers;
            for (std::string& arg : args)
                pointers.push_back(arg.data());
            pointers.push_back(nullptr);
            int count = static_cast<int>(args.size());
            char** vector = pointers.data();
            return LLVMFuzzerRunDriver(&count, &vector, LLVMFuzzerTestOneInput);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test world: %s\n", e.what());
        return 125;
    }
}
