// simrec: runs one upgrade on a simulated recorder and tells what happened.
#include "tools/simrec/recorder.hpp"

#include "tests/world/world.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

namespace {

void usage();

// "N:VALUE" of the flash fault options: the mtd number and the value.
std::pair<int, std::string> mtd_and_value(const std::string& text)
{
    std::size_t colon = text.find(':');
    char* end = nullptr;
    long mtd = std::strtol(text.c_str(), &end, 10);
    if (colon == std::string::npos || end != text.c_str() + colon || mtd < 0 || mtd > 7 ||
        colon + 1 == text.size()) {
        usage();
        std::exit(2);
    }
    return {static_cast<int>(mtd), text.substr(colon + 1)};
}

std::uint32_t offset_value(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || errno != 0 || value > UINT32_MAX) {
        usage();
        std::exit(2);
    }
    return static_cast<std::uint32_t>(value);
}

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
        "  --bad-block N:OFFSET   /dev/mtdN has a bad block there\n"
        "  --erase-fails N:OFFSET the erase of that block of /dev/mtdN fails\n"
        "  --write-fails N:OFFSET every write of /dev/mtdN there fails\n"
        "  --write-fails-once N:OFFSET  only the first write there fails\n"
        "  --bad-block-query N:unsupported|fails  /dev/mtdN cannot tell bad blocks\n"
        "  --plain-device N       /dev/mtdN is a plain file, no flash\n"
        "  --unreadable-package   flash.bin is a directory: it opens and cannot be read\n"
        "  --up-table directory|unreadable\n"
        "                         the package's up_table is a directory, or cannot be read\n"
        "  --no-gpio              no /dev/higpio: the watchdog cannot be armed\n"
        "  --package-bytes N      flash.bin cut to N bytes\n"
        "  --package-read-error OFFSET[:PASSES]\n"
        "                         reads of flash.bin that reach OFFSET fail once PASSES\n"
        "                         of them went through (default 0)\n"
        "  --mtd-line N:LINE      one more line in /dev/mtdN's description, e.g.\n"
        "                         2:reported_erasesize=0\n"
        "  --state DIR            keep the flash contents in DIR between runs\n"
        "  --fwkeeper PATH        the fwkeeper to run (default: the build's)\n"
        "  --real-waits           do not shorten the program's fixed waits\n"
        "  --timeout SECONDS      give up after this long (default 60)\n"
        "  --signal N[@TEXT]      send signal N to fwkeeper once its output holds TEXT\n"
        "  --screen FILE.png      save what the screen shows at the end of the run\n"
        "  --screen-at TEXT FILE.png\n"
        "                         save what the screen shows when TEXT first appears on\n"
        "                         fwkeeper's output\n",
        stderr);
}

// The simulator writes pictures from inside its world: the picture's host directory is made
// reachable there, below /run/simrec/host. Returns the picture's path in the world, empty
// when the directory is not there.
std::string picture_in_world(const std::string& path, dvr::world::Options& world)
{
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    char resolved[4096];
    if (name.empty() || !::realpath(dir.c_str(), resolved)) {
        std::perror(path.c_str());
        return {};
    }
    std::string target = std::string("/run/simrec/host") + resolved;
    world.binds.push_back({resolved, target, true});
    return target + "/" + name;
}

}  // namespace

int main(int argc, char** argv)
{
    dvr::simrec::Options options;
    // The demo shows the board's own reset, whatever waits it shortens.
    options.hardware_watchdog = true;
    dvr::world::Options world;
    std::string state_dir;
    std::string fwkeeper;
    std::string screen_png, moment_png;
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
        } else if (a == "--bad-block" || a == "--erase-fails" || a == "--write-fails" ||
                   a == "--write-fails-once") {
            auto [mtd, text] = mtd_and_value(value());
            dvr::simrec::FlashFaults& f = options.flash_faults[mtd];
            auto& list = a == "--bad-block"     ? f.bad_blocks
                         : a == "--erase-fails" ? f.erase_fails
                         : a == "--write-fails" ? f.write_fails
                                                : f.write_fails_once;
            list.push_back(offset_value(text));
        } else if (a == "--bad-block-query") {
            auto [mtd, text] = mtd_and_value(value());
            if (text != "unsupported" && text != "fails") {
                usage();
                return 2;
            }
            options.flash_faults[mtd].bad_block_query = text;
        } else if (a == "--plain-device") {
            options.plain_devices.insert(std::atoi(value().c_str()));
        } else if (a == "--unreadable-package") {
            options.package_unreadable = true;
        } else if (a == "--up-table") {
            std::string kind = value();
            if (kind != "directory" && kind != "unreadable") {
                usage();
                return 2;
            }
            options.package_table = kind == "directory" ? dvr::simrec::PackageTable::directory
                                                        : dvr::simrec::PackageTable::unreadable;
        } else if (a == "--no-gpio") {
            options.gpio = false;
        } else if (a == "--package-bytes") {
            options.package_bytes = offset_value(value());
        } else if (a == "--package-read-error") {
            std::string text = value();
            std::size_t colon = text.find(':');
            options.package_read_fault = dvr::simrec::PackageReadFault{
                offset_value(text.substr(0, colon)),
                colon == std::string::npos ? 0u : offset_value(text.substr(colon + 1))};
        } else if (a == "--mtd-line") {
            auto [mtd, text] = mtd_and_value(value());
            options.flash_faults[mtd].description.push_back(text);
        } else if (a == "--state") {
            state_dir = value();
        } else if (a == "--fwkeeper") {
            fwkeeper = value();
        } else if (a == "--real-waits") {
            world.wait_scale = 1.0;
        } else if (a == "--signal") {
            std::string signal_at = value();
            std::size_t at = signal_at.find('@');
            options.signals.push_back({std::atoi(signal_at.substr(0, at).c_str()),
                                       at == std::string::npos ? "" : signal_at.substr(at + 1)});
        } else if (a == "--timeout") {
            options.timeout = std::chrono::seconds(std::atoi(value().c_str()));
        } else if (a == "--screen") {
            screen_png = value();
        } else if (a == "--screen-at") {
            options.moment_text = value();
            moment_png = value();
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
    for (auto [host, in_world] : {std::pair{&screen_png, &options.screen_png},
                                  std::pair{&moment_png, &options.moment_png}}) {
        if (host->empty())
            continue;
        *in_world = picture_in_world(*host, world);
        if (in_world->empty())
            return 2;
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
            return run.watchdog_reset || run.restarted ? 0 : 1;
        } catch (const std::exception& e) {
            std::cerr << "simrec: " << e.what() << "\n";
            return 2;
        }
    });
}
