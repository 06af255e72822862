// simrec: runs one upgrade on a simulated recorder and tells what happened.
#include "tools/simrec/recorder.hpp"

#include "tests/world/world.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void usage()
{
    std::fputs(
        "usage: simrec [options]\n"
        "  --board newer|older    board generation (default newer)\n"
        "  --usb                  USB mode: fwkeeper gets exactly one argument\n"
        "  --args N               give fwkeeper N arguments (1 is USB mode)\n"
        "  --same IMAGE[,IMAGE]   installed versions equal to the package's for these images\n"
        "  --no-device N          no /dev/mtdN\n"
        "  --no-package           no flash.bin in the package\n"
        "  --no-dvrinfo           no /root/application/dvrinfo\n"
        "  --state DIR            keep the flash contents in DIR between runs\n"
        "  --fwkeeper PATH        the fwkeeper to run (default: the build's)\n"
        "  --real-waits           do not shorten the program's fixed waits\n"
        "  --timeout SECONDS      give up after this long (default 60)\n"
        "  --signal N[@TEXT]      send signal N to fwkeeper once its output holds TEXT\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv)
{
    dvr::simrec::Options options;
    dvr::world::Options world;
    std::string state_dir;
    std::string fwkeeper;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--board") {
            std::string b = value();
            if (b != "newer" && b != "older") {
                usage();
                return 2;
            }
            options.board = b == "newer" ? dvr::simrec::Board::newer : dvr::simrec::Board::older;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--usb") {
            options.args = {"usb"};
        } else if (a == "--args") {
            options.args.clear();
            for (int n = std::atoi(value().c_str()), k = 1; k <= n; ++k)
                options.args.push_back("arg" + std::to_string(k));
        } else if (a == "--same") {
            std::stringstream list(value());
            std::string image;
            while (std::getline(list, image, ','))
                options.same_versions.insert(image);
        } else if (a == "--no-device") {
            options.missing_devices.insert(std::atoi(value().c_str()));
        } else if (a == "--no-package") {
            options.package = false;
        } else if (a == "--no-dvrinfo") {
            options.dvrinfo = false;
        } else if (a == "--state") {
            state_dir = value();
        } else if (a == "--fwkeeper") {
            fwkeeper = value();
        } else if (a == "--real-waits") {
            world.wait_scale = 1.0;
        } else if (a == "--signal") {
            std::string spec = value();
            std::size_t at = spec.find('@');
            options.signals.push_back({std::atoi(spec.substr(0, at).c_str()),
                                       at == std::string::npos ? "" : spec.substr(at + 1)});
        } else if (a == "--timeout") {
            options.timeout = std::chrono::seconds(std::atoi(value().c_str()));
        } else {
            usage();
            return 2;
        }
    }
    if (fwkeeper.empty())
        fwkeeper = options.board == dvr::simrec::Board::newer ? DVR_FWKEEPER_NEWER
                                                              : DVR_FWKEEPER_OLDER;
    char resolved[4096];
    if (!::realpath(fwkeeper.c_str(), resolved)) {
        std::perror(fwkeeper.c_str());
        return 2;
    }
    options.fwkeeper = resolved;
    world.binds.push_back({options.fwkeeper, "", false});
    if (!state_dir.empty()) {
        if (!::realpath(state_dir.c_str(), resolved)) {
            std::perror(state_dir.c_str());
            return 2;
        }
        world.binds.push_back({resolved, dvr::simrec::flash_state_dir, true});
        options.keep_flash = true;
    }
    if (geteuid() != 0) {
        std::fputs("simrec: the simulated recorder runs in a world of its own and needs root\n",
                   stderr);
        return 2;
    }

    return dvr::world::run(world, [&] {
        try {
            dvr::simrec::Recorder recorder(options);
            recorder.lay_out();
            dvr::simrec::Run run = recorder.run();
            std::cout << dvr::simrec::report(options, run) << std::flush;
            return run.watchdog_reset ? 0 : 1;
        } catch (const std::exception& e) {
            std::cerr << "simrec: " << e.what() << "\n";
            return 2;
        }
    });
}
