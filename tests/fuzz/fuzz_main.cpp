// The fuzzing main of every harness in the sanitizers' build: libFuzzer's driver, run inside
// a test world so that the parsers read and write the recorder's paths (/root/application,
// /tmp, /dev ...) of the world and nothing of the host.
//
// Arguments are libFuzzer's. The host paths they name (corpus directories, inputs, the
// artifact directory, a dictionary) are bound into the world at /.fuzz/N, never at their own
// paths, which could cover a place of the world that the parsers write (a corpus under
// /root/application, say), and the arguments are rewritten to match; each binding is
// printed. Artifacts go where libFuzzer would put them by default, the directory it was
// started in, unless -artifact_prefix or -exact_artifact_path says otherwise.
#include "tests/world/world.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*callback)(const std::uint8_t* data, std::size_t size));

namespace {

// libFuzzer's options that name a file, or a prefix of files, to write or read.
constexpr const char* path_options[] = {"-artifact_prefix=", "-exact_artifact_path=", "-merge_control_file=",
                                        "-features_dir=", "-dict="};

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Host paths and where the world sees them.
class Places {
public:
    Places(std::string cwd, dvr::world::Options& options) : cwd_(std::move(cwd)), options_(options) {}

    std::string absolute(const std::string& path) const
    {
        return path.empty() || path[0] == '/' ? path : cwd_ + "/" + path;
    }

    // The world's path of an existing host file or directory, bound writable.
    std::string place(const std::string& host)
    {
        auto [it, added] = places_.try_emplace(host, "/.fuzz/" + std::to_string(places_.size()));
        if (added) {
            options_.binds.push_back({host, it->second, true});
            std::fprintf(stderr, "fuzz: %s is %s in the world\n", it->second.c_str(), host.c_str());
        }
        return it->second;
    }

    // The same for a path whose directory exists (a prefix of files, or a file to be).
    std::string place_in_directory(const std::string& host)
    {
        const std::size_t slash = host.rfind('/');
        return place(slash == 0 ? "/" : host.substr(0, slash)) + host.substr(slash);
    }

private:
    std::string cwd_;
    dvr::world::Options& options_;
    std::map<std::string, std::string> places_;
};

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

    char cwd[PATH_MAX];
    char self[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr || ::realpath("/proc/self/exe", self) == nullptr) {
        std::perror("fuzz: cannot tell where it runs");
        return 1;
    }

    dvr::world::Options options;
    Places places(cwd, options);
    // libFuzzer's own second start (above) runs the program by this name; read-only, it
    // covers nothing the parsers write.
    options.binds.push_back({self, "", false});
    std::vector<std::string> args{self};
    bool artifacts_named = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!arg.empty() && arg[0] != '-') {
            // A corpus directory (the first one receives new inputs) or an input to run.
            const std::string path = places.absolute(arg);
            if (exists(path))
                arg = places.place(path);
        }
        for (const char* option : path_options) {
            if (!starts_with(arg, option))
                continue;
            const std::string path = places.absolute(arg.substr(std::strlen(option)));
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos || !exists(slash == 0 ? "/" : path.substr(0, slash))) {
                std::fprintf(stderr, "fuzz: %s: its directory does not exist\n", argv[i]);
                return 1;
            }
            arg = option + places.place_in_directory(path);
            artifacts_named |= std::strcmp(option, "-artifact_prefix=") == 0 ||
                               std::strcmp(option, "-exact_artifact_path=") == 0;
        }
        args.push_back(arg);
    }
    if (!artifacts_named)
        args.push_back("-artifact_prefix=" + places.place(cwd) + "/");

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
