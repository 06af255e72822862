// The replay main of every harness, in every build: each input of the corpus directories
// (or the files) named on the command line is run once, in a test world of its own, under a
// time limit. A harness's findings end the run with the input's name on standard error; the
// run fails too when it found no input at all. The paths are bound read-only at /.fuzz/N in
// the world, where they cover no place of the world's.
#include "tests/world/world.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tests/world/sanitizers.hpp"

#if defined(DVR_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The fuzzers' -timeout: an input that takes longer hangs.
constexpr unsigned time_limit_seconds = 10;

const char* current_input = "";

void on_alarm(int)
{
    const char* parts[] = {"replay: ", current_input, ": no answer within the time limit\n"};
    for (const char* part : parts) {
        ssize_t n = ::write(STDERR_FILENO, part, std::strlen(part));
        (void)n;
    }
    ::_exit(1);
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A host path named on the command line and where the world sees it.
struct Place {
    std::string host;
    std::string world;
};

// The regular files of a directory, by name; a file stands for itself.
std::vector<std::string> inputs_of(const std::string& path)
{
    if (!is_directory(path))
        return {path};
    std::vector<std::string> files;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string file = path + "/" + entry->d_name;
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files.push_back(entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool read_input(const std::string& path, std::vector<std::uint8_t>& data)
{
    data.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::uint8_t buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

int replay(const std::vector<Place>& places)
{
    struct sigaction alarm_action {};
    alarm_action.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &alarm_action, nullptr);

    std::size_t count = 0;
    std::vector<std::uint8_t> data;
    for (const Place& place : places) {
        const bool directory = is_directory(place.world);
        for (const std::string& name : inputs_of(place.world)) {
            const std::string input = directory ? place.world + "/" + name : place.world;
            const std::string shown = directory ? place.host + "/" + name : place.host;
            if (!read_input(input, data)) {
                std::fprintf(stderr, "replay: cannot read %s\n", shown.c_str());
                return 1;
            }
            std::fprintf(stderr, "replay: %s\n", shown.c_str());
            current_input = shown.c_str();
            ::alarm(time_limit_seconds);
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ::alarm(0);
            current_input = "";
            ++count;
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "replay: %zu inputs\n", count);
    int status = count > 0 ? 0 : 1;
#if defined(DVR_ADDRESS_SANITIZER)
    // The world's worker leaves with _exit, which skips the leak check made at exit.
    if (__lsan_do_recoverable_leak_check() != 0)
        status = 1;
#endif
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY_OR_INPUT...\n", argv[0]);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The harnesses run in a test world (namespaces and mounts): run them as root.\n");
        const char* ci = std::getenv("CI");
        return ci != nullptr && std::strcmp(ci, "true") == 0 ? 1 : 77;
    }

    dvr::world::Options options;
    std::vector<Place> places;
    for (int i = 1; i < argc; ++i) {
        char resolved[PATH_MAX];
        if (::realpath(argv[i], resolved) == nullptr) {
            std::fprintf(stderr, "replay: %s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
        places.push_back({resolved, "/.fuzz/" + std::to_string(i)});
        options.binds.push_back({places.back().host, places.back().world, false});
    }
    try {
        return dvr::world::run(options, [&] { return replay(places); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test world: %s\n", e.what());
        return 125;
    }
}
