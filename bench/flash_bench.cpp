// How fast the newer board's whole package goes onto the emulated flash (erase and write of
// every image and its read-back, state files on tmpfs), against a plain pread/pwrite copy of
// the same bytes in the same page sizes, read back and compared the same way. The emulation
// should not be what an upgrade test waits for.
//
//   build/bench/flash_bench [rounds]
#include "upgrade/image_table.hpp"
#include "upgrade/upgrade.h"

#include "platform/device.hpp"
#include "platform/fd.hpp"
#include "tests/world/world.hpp"
#include "tools/simrec/flash_check.hpp"
#include "tools/simrec/layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace simrec = dvr::simrec;

constexpr const char* package_path = "/tmp/bench/flash.bin";

void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The package as the firmware build makes it, and an erased emulated partition per image.
void lay_out(const simrec::Layout& l)
{
    dvr::world::make_dirs("/tmp/bench/flash");
    dvr::world::make_dirs("/tmp/bench/plain");
    dvr::UniqueFd package(::open(package_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    check(bool(package), package_path);
    std::vector<unsigned char> region;
    for (const simrec::Region& r : l.regions) {
        region.resize(r.size);
        simrec::package_region(l, r, simrec::package_image_version, region);
        check(::pwrite(package.get(), region.data(), region.size(), static_cast<off_t>(r.offset)) ==
                  static_cast<ssize_t>(region.size()),
              package_path);
    }
    for (const simrec::Partition& p : l.partitions) {
        if (!p.image)
            continue;
        std::string name = "mtd" + std::to_string(p.mtd);
        dvr::world::write_file("/dev/" + name,
                               "device = mtd\ntype = nand\nsize = " + std::to_string(p.size) +
                                   "\nerasesize = " + std::to_string(l.erasesize) +
                                   "\nwritesize = " + std::to_string(l.writesize) +
                                   "\noobsize = " + std::to_string(l.oobsize) +
                                   "\ndata = /tmp/bench/flash/" + name + ".data\noob = /tmp/bench/flash/" +
                                   name + ".oob\n");
        // The copy's targets, the same sizes.
        for (const char* kind : {"data", "oob"}) {
            std::string path = "/tmp/bench/plain/" + name + "." + kind;
            dvr::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            off_t size = kind[0] == 'd' ? p.size : p.size / l.writesize * l.oobsize;
            check(fd && ::ftruncate(fd.get(), size) == 0, path);
        }
    }
}

double emulated_upgrade()
{
    std::fflush(stdout);
    dvr::UniqueFd saved(::dup(1));
    dvr::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(null.get(), 1);   // the writer's own lines
    auto start = Clock::now();
    for (int index = 0; index < UP_IMAGE_COUNT; ++index) {
        if (up_erase_image(index) != 0 || up_write_image(index) != 1) {
            std::fflush(stdout);
            ::dup2(saved.get(), 1);
            throw std::runtime_error(std::string("image ") + up_image_names[index] + " not written");
        }
    }
    auto end = Clock::now();
    std::fflush(stdout);
    ::dup2(saved.get(), 1);
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Page after page: read the page (and its out-of-band bytes where the package has them),
// write the page and out-of-band bytes to their files; then read every page back from the
// package and from its file and compare them, as the writer does.
double plain_copy(const simrec::Layout& l)
{
    dvr::UniqueFd package(::open(package_path, O_RDONLY | O_CLOEXEC));
    check(bool(package), package_path);
    std::vector<unsigned char> page(l.writesize), oob(l.oobsize, 0xFF), back(l.writesize);
    auto start = Clock::now();
    for (const simrec::Region& r : l.regions) {
        std::string name = "/tmp/bench/plain/mtd" + std::to_string(r.mtd);
        dvr::UniqueFd data(::open((name + ".data").c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
        dvr::UniqueFd spare(::open((name + ".oob").c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
        check(data && spare, name);
        const std::uint32_t unit = l.writesize + (r.oob ? l.oobsize : 0);
        off_t from = static_cast<off_t>(r.offset);
        for (std::uint32_t p = 0; std::uint64_t(p + 1) * unit <= r.size; ++p, from += unit) {
            check(::pread(package.get(), page.data(), page.size(), from) == ssize_t(page.size()) &&
                      (!r.oob || ::pread(package.get(), oob.data(), oob.size(),
                                         from + l.writesize) == ssize_t(oob.size())),
                  package_path);
            check(::pwrite(data.get(), page.data(), page.size(), off_t(p) * l.writesize) ==
                          ssize_t(page.size()) &&
                      ::pwrite(spare.get(), oob.data(), oob.size(), off_t(p) * l.oobsize) ==
                          ssize_t(oob.size()),
                  name);
        }
        from = static_cast<off_t>(r.offset);
        for (std::uint32_t p = 0; std::uint64_t(p + 1) * unit <= r.size; ++p, from += unit) {
            check(::pread(package.get(), page.data(), page.size(), from) == ssize_t(page.size()) &&
                      ::pread(data.get(), back.data(), back.size(), off_t(p) * l.writesize) ==
                          ssize_t(back.size()),
                  name);
            check(page == back, name + ": read back otherwise");
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int bench(int rounds)
{
    const simrec::Layout& l = simrec::layout(simrec::Board::newer);
    lay_out(l);
    std::memset(&up_global, 0, sizeof up_global);
    up_global.fb_fd = -1;
    up_open_mtd_nand(&up_global);
    up_global.package_fd = ::open(package_path, O_RDONLY | O_CLOEXEC);
    check(up_global.package_fd >= 0, package_path);

    double emulated = 1e300, plain = 1e300;
    for (int round = 0; round < rounds; ++round) {
        emulated = std::min(emulated, emulated_upgrade());
        plain = std::min(plain, plain_copy(l));
    }
    std::printf("flash bench: the newer package (%llu bytes) onto emulated NAND, state on tmpfs, "
                "best of %d\n",
                static_cast<unsigned long long>(l.package_size), rounds);
    std::printf("  erase, write and read-back of every image: %8.1f ms\n", emulated);
    std::printf("  plain pread/pwrite copy and read-back:     %8.1f ms\n", plain);
    std::printf("  ratio: %.2f (goal: at most 1.5)\n", emulated / plain);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1 || rounds > 100) {
        std::fputs("usage: flash_bench [rounds 1-100]\n", stderr);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fputs("flash_bench: runs in a world of its own and needs root\n", stderr);
        return 2;
    }
    dvr::world::Options world;
    return dvr::world::run(world, [&] {
        try {
            return bench(rounds);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "flash_bench: %s\n", e.what());
            return 1;
        }
    });
}
