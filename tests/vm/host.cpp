// vm_host: the host's side of the upgrade on the kernel's NAND simulator (tests/vm/run).
//
//   vm_host lay-out BOARD FWKEEPER BENCH_FWKEEPER DIR
//                                        the package with FWKEEPER (normal and USB mode), the
//                                        same package with BENCH_FWKEEPER for the benchmark,
//                                        the installed version tables, the simulator's
//                                        partitions and the guest's plan in DIR
//   vm_host check BOARD RESULTS RUN      what one upgrade in the guest left (RESULTS/RUN):
//                                        its messages, the package directory, and the flash
//                                        as nanddump read it, against the package
//   vm_host emulate-scenario-partition RESULTS DIR
//                                        the emulated twin of the guest's scenario partition
//                                        in DIR, with the sub-page size the kernel reported
//   vm_host check-scenario-flash RESULTS DIR
//                                        the scenario partition as nanddump read it in the
//                                        guest, against its emulated twin after the same
//                                        scenarios
//   vm_host check-storage RESULTS DISK STICK
//                                        the partition tables each build's writers left on
//                                        the disk and the stick (the guest saved them per
//                                        build; the images hold the last build's) and the
//                                        stick's FAT boot sectors
//
// The partitions of each board live here only: the guest gets the simulator's parameters
// from the plan, and the checks read the dumps with the same table.
#include "tools/simrec/flash_check.hpp"
#include "tools/simrec/layout.hpp"
#include "tools/simrec/recorder.hpp"

#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace simrec = dvr::simrec;
namespace world = dvr::world;
using simrec::Board;

// A partition of the simulated chip, in erase blocks; bad blocks by their number in it, and
// blocks with a weak page (page `weak_page` of the block cannot be programmed): the first
// write there fails, and the writer marks the block bad.
struct VmPartition {
    int mtd;
    std::uint32_t blocks;
    std::vector<std::uint32_t> bad;
    std::vector<std::uint32_t> weak = {};
};

constexpr std::uint32_t weak_page = 10;

struct VmLayout {
    const simrec::Layout& board;
    // The chip's fourth ID byte sets the page, out-of-band and erase-block sizes: 2 KiB
    // pages and 64 out-of-band bytes with 128 KiB blocks (0x15) or 64 KiB blocks (0x05).
    const char* fourth_id_byte;
    std::vector<VmPartition> partitions;   // the rest of the 256 MiB chip follows the last
    int scenario_mtd;                      // -1: none
};

// The newer board's partitions are at least as large as their image regions; some have
// bad blocks: one early in UBOOT's (the image moves on by a block and still fits), the
// first block of RAMDISK's, two in a row in APPS's, and the last block of LOGO's, whose
// image then loses its last block's worth of pages. KERNEL's block 10 has a weak page: the
// normal run marks it bad and goes on in block 11, the USB run finds it bad. The scenario
// partition's block 3 has one for the scenarios' mark (guest.cpp). The older board's NOR
// partitions keep their sizes in 64 KiB blocks, without bad blocks (NOR has none).
const VmLayout& vm_layout(Board board)
{
    static const VmLayout newer {
        simrec::layout(Board::newer), "0x15",
        {{0, 9, {2}}, {1, 8, {}}, {2, 33, {}, {10}}, {3, 400, {0, 200}}, {4, 528, {100, 101, 527}},
         {5, 32, {31}}, {6, 8, {5}, {3}}},
        6};
    static const VmLayout older {
        simrec::layout(Board::older), "0x05",
        {{0, 8, {}}, {1, 8, {}}, {2, 54, {}}, {3, 128, {}}, {4, 132, {}}, {5, 131, {}},
         {6, 35, {}}, {7, 8, {}}},
        -1};
    return board == Board::newer ? newer : older;
}

const VmPartition& partition(const VmLayout& l, int mtd)
{
    for (const VmPartition& p : l.partitions)
        if (p.mtd == mtd)
            return p;
    throw std::logic_error("no partition mtd" + std::to_string(mtd));
}

bool is_bad(const VmPartition& p, std::uint32_t block)
{
    return std::find(p.bad.begin(), p.bad.end(), block) != p.bad.end();
}

bool is_weak(const VmPartition& p, std::uint32_t block)
{
    return std::find(p.weak.begin(), p.weak.end(), block) != p.weak.end();
}

// Package bytes per page of an image: the page, and its out-of-band bytes where the
// package carries them.
std::uint32_t unit_of(const simrec::Layout& l, const simrec::Region& r)
{
    return l.writesize + (r.oob ? l.oobsize : 0);
}

std::uint32_t pages_per_block(const simrec::Layout& l)
{
    return l.erasesize / l.writesize;
}

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string plan(const VmLayout& vm)
{
    const simrec::Layout& l = vm.board;
    const std::uint32_t pages_per_chip_block = pages_per_block(l);
    std::string parts, bad, weak;
    std::uint32_t first = 0;
    for (const VmPartition& p : vm.partitions) {
        parts += (parts.empty() ? "" : ",") + std::to_string(p.blocks);
        for (std::uint32_t b : p.bad)
            bad += (bad.empty() ? "" : ",") + std::to_string(first + b);
        // Every program of the page fails (none is allowed).
        for (std::uint32_t b : p.weak)
            weak += (weak.empty() ? "" : ",") +
                    std::to_string((first + b) * pages_per_chip_block + weak_page) + ":0";
        first += p.blocks;
    }
    std::ostringstream s;
    s << "nandsim='first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte="
      << vm.fourth_id_byte << " parts=" << parts << (bad.empty() ? "" : " badblocks=" + bad)
      << (weak.empty() ? "" : " weakpages=" + weak) << "'\n";
    s << "scenario_mtd=" << (vm.scenario_mtd >= 0 ? std::to_string(vm.scenario_mtd) : "") << "\n";
    // Per image partition, MTD:DUMP_OOB:SKIP:SIZE:PACKAGE_OOB:DATA: whether its dump carries
    // out-of-band bytes, where its image starts in the package and how many of its bytes the
    // kernel's tools write (the whole pages that fit into the good blocks), whether they
    // hold out-of-band bytes, and the data bytes of those pages (what is read back).
    s << "images='";
    for (const simrec::Region& r : l.regions) {
        const VmPartition& p = partition(vm, r.mtd);
        // The kernel's tools run after the normal run, which marked the weak blocks bad.
        const std::uint64_t good = std::uint64_t(p.blocks - p.bad.size() - p.weak.size()) * l.erasesize;
        const std::uint64_t unit = unit_of(l, r);
        const std::uint64_t pages = std::min<std::uint64_t>(r.size / unit, good / l.writesize);
        s << (&r == &l.regions.front() ? "" : " ") << r.mtd << ":" << (l.nand ? 1 : 0) << ":"
          << r.offset << ":" << pages * unit << ":" << (r.oob ? 1 : 0) << ":" << pages * l.writesize;
    }
    s << "'\n";
    return s.str();
}

// The emulated twin of the guest's scenario partition: the same geometry and bad blocks,
// and the sub-page size the kernel gave the simulated chip.
int emulate_scenario_partition(const std::string& results, const std::string& dir)
{
    const VmLayout& vm = vm_layout(Board::newer);
    const simrec::Layout& l = vm.board;
    const VmPartition& p = partition(vm, vm.scenario_mtd);
    const std::uint32_t subpage = static_cast<std::uint32_t>(
        std::stoul(world::read_file(results + "/subpagesize")));
    world::make_dirs(dir);
    std::string bad, weak;
    for (std::uint32_t b : p.bad)
        bad += (bad.empty() ? "" : ", ") + hex(std::uint64_t(b) * l.erasesize);
    for (std::uint32_t b : p.weak)
        weak += (weak.empty() ? "" : ", ") +
                hex(std::uint64_t(b) * l.erasesize + std::uint64_t(weak_page) * l.writesize);
    for (const char* state : {".data", ".oob", ".bad", ".faults"})
        ::unlink((dir + "/mtd" + std::to_string(p.mtd) + state).c_str());
    world::write_file(dir + "/mtd" + std::to_string(p.mtd),
                      "device = mtd\ntype = nand\nsize = " + std::to_string(p.blocks * l.erasesize) +
                          "\nerasesize = " + std::to_string(l.erasesize) +
                          "\nwritesize = " + std::to_string(l.writesize) +
                          "\nsubpagesize = " + std::to_string(subpage) +
                          "\noobsize = " + std::to_string(l.oobsize) +
                          (bad.empty() ? "" : "\nbad_blocks = " + bad) +
                          (weak.empty() ? "" : "\nwrite_fails = " + weak) + "\n");
    return 0;
}

int lay_out(Board board, const std::string& fwkeeper, const std::string& bench_fwkeeper,
            const std::string& dir)
{
    const VmLayout& vm = vm_layout(board);
    for (const simrec::Region& r : vm.board.regions) {
        const VmPartition& p = partition(vm, r.mtd);
        const std::uint64_t image_data = r.size / unit_of(vm.board, r) * vm.board.writesize;
        if (std::uint64_t(p.blocks) * vm.board.erasesize < image_data)
            throw std::logic_error(std::string(r.image) + ": partition smaller than its image");
    }
    simrec::Options options;
    options.board = board;
    options.fwkeeper = fwkeeper;
    world::make_dirs(dir);
    simrec::write_package(options, dir + "/package");
    // USB mode removes the package from its directory: it gets links of its own. The
    // benchmark's directory has its own program.
    for (const char* copy : {"usb", "bench"}) {
        world::make_dirs(dir + "/" + copy);
        for (const char* name : {"flash.bin", "up_table", "version", "fwkeeper"}) {
            std::string from = dir + "/package/" + name, to = dir + "/" + copy + "/" + name;
            ::unlink(to.c_str());
            if (std::string(copy) == "bench" && std::string(name) == "fwkeeper")
                world::write_file(to, world::read_file(bench_fwkeeper), 0755);
            else if (::access(from.c_str(), F_OK) == 0 && ::link(from.c_str(), to.c_str()) != 0)
                throw std::system_error(errno, std::generic_category(), "link " + to);
        }
    }
    const std::string app = dir + "/application";
    world::make_dirs(app);
    world::write_file(app + "/dvrinfo", simrec::Recorder::dvrinfo_text(board));
    world::write_file(app + "/k_version", "3.18.20\n");
    world::write_file(app + "/up_table", simrec::installed_up_table(options));
    if (board == Board::older)
        world::write_file(app + "/version", simrec::installed_version_file(options));
    world::write_file(dir + "/plan", plan(vm));
    return 0;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string read_or_empty(const std::string& path)
{
    try {
        return world::read_file(path);
    } catch (const std::system_error&) {
        return {};
    }
}

// The out-of-band positions that the kernel's ECC owns, as the guest read them ("ecc N...").
std::vector<std::uint32_t> ecc_positions(const std::string& results)
{
    std::vector<std::uint32_t> positions;
    std::istringstream in(world::read_file(results + "/ecc"));
    std::string word;
    in >> word;
    if (word != "ecc")
        throw std::runtime_error(results + "/ecc: no ECC layout");
    for (std::uint32_t at; in >> at;)
        positions.push_back(at);
    return positions;
}

// Reads a dump block after block: nanddump's output holds each page followed by its
// out-of-band bytes when it was asked for them.
class Dump {
public:
    Dump(const std::string& path, const simrec::Layout& l, bool with_oob)
        : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          page_(l.nand ? l.writesize : l.erasesize), oob_(with_oob ? l.oobsize : 0),
          data_(l.erasesize), spare_(std::size_t(l.erasesize / page_) * oob_),
          raw_(data_.size() + spare_.size())
    {
        if (!fd_)
            throw std::system_error(errno, std::generic_category(), "open " + path);
    }

    // False at the end of the dump.
    bool next_block()
    {
        const dvr::platform::Transfer read = dvr::platform::read_all(fd_.get(), raw_.data(), raw_.size());
        if (read.error != 0)
            throw std::system_error(read.error, std::generic_category(), "read " + path_);
        if (read.done == 0)
            return false;
        if (!read.whole)
            throw std::runtime_error(path_ + " ends inside an erase block");
        const std::size_t pages = data_.size() / page_;
        for (std::size_t i = 0; i < pages; ++i) {
            const unsigned char* at = raw_.data() + i * (page_ + oob_);
            std::memcpy(data_.data() + i * page_, at, page_);
            std::memcpy(spare_.data() + i * oob_, at + page_, oob_);
        }
        return true;
    }

    std::span<const unsigned char> data() const { return data_; }
    std::span<const unsigned char> spare() const { return spare_; }

private:
    std::string path_;
    dvr::UniqueFd fd_;
    std::size_t page_, oob_;
    std::vector<unsigned char> data_, spare_, raw_;
};

struct Report {
    bool ok = true;
    void fail(const std::string& what)
    {
        ok = false;
        std::cout << "  FAIL: " << what << "\n";
    }
};

// Each line of `expected` appears in `text`, in this order.
void expect_in_order(Report& report, const std::string& text,
                     const std::vector<std::string>& expected, const std::string& where)
{
    std::vector<std::string> lines = lines_of(text);
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            report.fail(where + " lacks \"" + line + "\" (in this place)");
            return;
        }
        ++at;
    }
}

// The lines the flash steps print on standard error; the other lines there come from the
// shell commands that stop the recorder, which the guest does not have.
std::vector<std::string> flash_errors(const std::string& err)
{
    static const char* const marks[] = {"Bad block", "MTD", "File I/O", "writepage", "ioctl(",
                                        "not written", "MEMGETINFO", "failed write", "differs",
                                        "read back"};
    std::vector<std::string> found;
    for (const std::string& line : lines_of(err))
        for (const char* mark : marks)
            if (line.find(mark) != std::string::npos) {
                found.push_back(line);
                break;
            }
    return found;
}

std::string printed(const char* format, std::uint64_t value)
{
    char text[96];
    const auto v = static_cast<unsigned>(value);
    std::snprintf(text, sizeof text, format, v, v);
    return text;
}

int check(Board board, const std::string& all_results, const std::string& run)
{
    const VmLayout& vm = vm_layout(board);
    const simrec::Layout& l = vm.board;
    const std::string results = all_results + "/" + run;
    const bool usb = run == "usb";
    Report report;
    std::cout << "== " << simrec::board_name(board) << " board, " << (usb ? "USB" : "normal")
              << " mode, on the kernel's NAND simulator\n";

    const std::string outcome = read_or_empty(results + "/run");
    if (outcome.find("watchdog armed after") == std::string::npos)
        report.fail("fwkeeper did not arm the watchdog: " + outcome);

    // Messages: every image taken as "Diff", erased with its bad blocks skipped, written.
    const std::string out = read_or_empty(results + "/out");
    std::vector<std::string> expected_out, expected_err;
    std::vector<const simrec::Region*> loop;
    for (const simrec::Region& r : l.regions)
        loop.push_back(&r);
    if (board == Board::older)   // the RAM disk comes last
        std::stable_partition(loop.begin(), loop.end(), [](const simrec::Region* r) {
            return std::strcmp(r->image, "RAMDISK") != 0;
        });
    // A block with a weak page is good until the normal run marks it; the USB run finds it bad.
    auto bad_at_start = [usb](const VmPartition& p, std::uint32_t b) {
        return is_bad(p, b) || (usb && is_weak(p, b));
    };
    for (const simrec::Region* r : loop) {
        const VmPartition& p = partition(vm, r->mtd);
        expected_out.push_back(std::string(r->image) + "  Diff");
        expected_out.push_back(printed("Erase size = %x", r->size));
        for (std::uint32_t b = 0; b < p.blocks; ++b)
            if (bad_at_start(p, b))
                expected_out.push_back(
                    printed("Skipping bad block at 0x%08x", std::uint64_t(b) * l.erasesize));
        expected_out.push_back(printed("Write size = %x", r->size));
        // The write asks about each block it reaches until the image's last page is down; a
        // weak block's program fails, and the block is marked bad and left to the next.
        std::uint64_t pages = r->size / unit_of(l, *r);
        for (std::uint32_t b = 0; b < p.blocks && pages; ++b) {
            const std::uint64_t start = std::uint64_t(b) * l.erasesize;
            if (bad_at_start(p, b)) {
                expected_err.push_back(printed("Bad block at %x block(s) from %x will be skipped", start));
            } else if (is_weak(p, b)) {
                expected_out.push_back(" --- writepage error");
                expected_out.push_back(printed("Marking block at %08x bad", start));
                char line[80];
                std::snprintf(line, sizeof line, "Erasing failed write from 0x%06llx to 0x%06llx",
                              static_cast<unsigned long long>(start),
                              static_cast<unsigned long long>(start + l.erasesize - 1));
                expected_err.push_back(line);
            } else {
                pages -= std::min<std::uint64_t>(pages, pages_per_block(l));
            }
        }
    }
    expected_out.push_back("upgrade complete");
    expect_in_order(report, out, expected_out, "standard output");
    const std::vector<std::string> errors = flash_errors(read_or_empty(results + "/err"));
    if (errors != expected_err) {
        std::string text;
        for (const std::string& e : errors)
            text += "\n    " + e;
        report.fail("the flash steps' messages on standard error were:" +
                    (text.empty() ? std::string(" none") : text));
    }

    // The package directory: USB mode removes the package and the program, nothing else.
    std::vector<std::string> left = lines_of(read_or_empty(results + "/left"));
    std::vector<std::string> expected_left;
    if (!usb)
        expected_left = {"flash.bin", "fwkeeper", "up_table"};
    if (board == Board::older)
        expected_left.push_back("version");
    std::sort(expected_left.begin(), expected_left.end());
    std::sort(left.begin(), left.end());
    if (left != expected_left)
        report.fail("the package directory holds: " + read_or_empty(results + "/left"));

    // The flash, as nanddump read it: bad blocks are not in the dump.
    const std::vector<std::uint32_t> ecc =
        l.nand ? ecc_positions(all_results) : std::vector<std::uint32_t> {};
    for (const simrec::Region& r : l.regions) {
        const VmPartition& p = partition(vm, r.mtd);
        simrec::ImageComparison comparison(l, r, ecc);
        Dump dump(results + "/mtd" + std::to_string(r.mtd) + ".dump", l, l.nand);
        std::uint32_t good = 0;
        bool short_dump = false;
        for (std::uint32_t b = 0; b < p.blocks; ++b) {
            if (is_bad(p, b) || is_weak(p, b))
                continue;
            if (!dump.next_block()) {
                short_dump = true;
                break;
            }
            comparison.good_block(b * l.erasesize, dump.data(), dump.spare());
            ++good;
        }
        const bool long_dump = !short_dump && dump.next_block();
        simrec::ImageCheck c = comparison.result();
        char line[160];
        std::snprintf(line, sizeof line, "  %-8s /dev/mtd%d  %u good blocks of %u: ", r.image, r.mtd,
                      good, p.blocks);
        std::cout << line;
        if (short_dump || long_dump) {
            std::cout << "\n";
            report.fail(std::string(r.image) + ": the dump does not hold the partition's " +
                        std::to_string(p.blocks - p.bad.size() - p.weak.size()) + " good blocks");
        } else if (c.matches_package) {
            std::cout << "as the package has it";
            if (c.pages_cut)
                std::cout << " (its last " << c.pages_cut << " pages found no good block)";
            std::cout << "\n";
        } else if (c.data_pages_cut) {
            std::cout << "\n";
            report.fail(std::string(r.image) + ": its last " + std::to_string(c.data_pages_cut) +
                        " pages of data found no good block");
        } else {
            std::cout << "\n";
            report.fail(std::string(r.image) + ": first difference at " + hex(c.first_difference) +
                        (c.difference_in_oob ? " (out-of-band bytes of that page)" : ""));
        }
    }
    if (!report.ok) {
        std::cout << "-- fwkeeper's standard output --\n" << out;
        std::cout << "-- standard error --\n" << read_or_empty(results + "/err");
    }
    return report.ok ? 0 : 1;
}

// Both sides ran the same scenarios from erased flash: the guest's partition as nanddump
// read it (raw, every block) against the emulation's state files. The blocks the simulator
// was loaded with as bad are left out (it marked them in its own way); those the scenarios
// marked are compared.
int check_scenario_flash(const std::string& results, const std::string& dir)
{
    const VmLayout& vm = vm_layout(Board::newer);
    const simrec::Layout& l = vm.board;
    const VmPartition& p = partition(vm, vm.scenario_mtd);
    const std::vector<std::uint32_t> ecc = ecc_positions(results);
    const std::string emulated = dir + "/mtd" + std::to_string(p.mtd);
    const std::string data = world::read_file(emulated + ".data");
    const std::string oob = world::read_file(emulated + ".oob");
    Dump dump(results + "/scenario.dump", l, true);
    const std::uint32_t pages = pages_per_block(l);
    int differences = 0;
    for (std::uint32_t b = 0; b < p.blocks; ++b) {
        if (!dump.next_block()) {
            std::cout << "  FAIL: the scenario partition's dump ends at block " << b << "\n";
            return 1;
        }
        if (is_bad(p, b))
            continue;
        for (std::uint32_t i = 0; i < pages; ++i) {
            const std::uint64_t page = std::uint64_t(b) * pages + i;
            auto kernel_data = dump.data().subspan(std::size_t(i) * l.writesize, l.writesize);
            auto kernel_oob = dump.spare().subspan(std::size_t(i) * l.oobsize, l.oobsize);
            std::string_view emul_data(data.data() + page * l.writesize, l.writesize);
            std::string_view emul_oob(oob.data() + page * l.oobsize, l.oobsize);
            bool same = std::equal(kernel_data.begin(), kernel_data.end(), emul_data.begin(),
                                   [](unsigned char a, char c) { return a == static_cast<unsigned char>(c); });
            std::string oob_differs;
            for (std::uint32_t at = 0; at < l.oobsize; ++at)
                if (std::find(ecc.begin(), ecc.end(), at) == ecc.end() &&
                    kernel_oob[at] != static_cast<unsigned char>(emul_oob[at]))
                    oob_differs += " " + std::to_string(at);
            if ((!same || !oob_differs.empty()) && differences++ < 10)
                std::cout << "  FAIL: page " << page << " (block " << b << "): "
                          << (same ? "" : "data differs; ")
                          << (oob_differs.empty() ? "" : "out-of-band bytes differ at" + oob_differs)
                          << "\n";
        }
    }
    std::cout << "  scenario partition: " << (differences ? std::to_string(differences) + " pages differ"
                                                          : "the same bytes on both")
              << " (out-of-band bytes the ECC owns left out)\n";
    return differences ? 1 : 0;
}

// ---- Storage ---------------------------------------------------------------------------------

struct TableEntry {
    unsigned boot, type;
    std::uint64_t first, count;
    std::uint64_t end() const { return first + count; }
};

std::uint32_t u32_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

std::vector<TableEntry> table_of(const std::string& sector)
{
    std::vector<TableEntry> entries;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t at = 446 + 16 * i;
        if (sector[at + 4])
            entries.push_back({static_cast<unsigned char>(sector[at]), static_cast<unsigned char>(sector[at + 4]),
                               u32_at(sector, at + 8), u32_at(sector, at + 12)});
    }
    return entries;
}

// The writers' layouts, as the library documents them: partitions from sector 2048, a
// tail of 1,048,568 sectors in the last 512 MiB before `boundary` (the disk's end, or the
// backup partition's start), the partition before it up to that 512 MiB, each on 8-sector
// bounds.
std::string layout_faults(const std::vector<TableEntry>& e, std::uint64_t total, bool usb, bool backup)
{
    constexpr std::uint64_t tail = 0x100000, tail_count = 1048568, backup_sectors = 0x1500000;
    const std::uint64_t boundary = total - (backup ? backup_sectors : 0);
    const std::size_t expected = backup ? 3 : 2;
    if (e.size() != expected)
        return std::to_string(e.size()) + " entries, not " + std::to_string(expected);
    std::string faults;
    auto want = [&](bool ok, const std::string& what) {
        if (!ok)
            faults += (faults.empty() ? "" : "; ") + what;
    };
    want(e[0].boot == 0x80 && e[0].type == (usb ? 0x0Cu : 0x83u), "entry 1's flag or type");
    want(e[0].first == 2048, "entry 1 does not start at 2048");
    want(e[0].end() <= boundary - tail && e[0].end() + 8 > boundary - tail, "entry 1 does not end 512 MiB before its bound");
    want(e[1].boot == (usb ? 0x80u : 0u) && e[1].type == (usb ? 0x0Cu : 0x82u), "entry 2's flag or type");
    want(e[1].count == tail_count && e[1].first >= e[0].end() && e[1].end() <= boundary && e[1].end() + 8 >= boundary,
         "entry 2 is not the 1,048,568 sectors at its bound");
    if (backup)
        want(e[2].boot == 0x80 && e[2].type == 0x83 && e[2].first >= e[1].end() && e[2].first + 8 > boundary &&
                 e[2].first <= boundary + 8 &&
                 e[2].count == 22020088 && e[2].end() <= total,
             "entry 3 is not the backup partition at the end");
    return faults;
}

// The clusters of a FAT32 boot sector's volume: what follows its reserved sectors and FATs.
std::uint64_t fat32_clusters(const std::string& sector)
{
    const unsigned per_cluster = static_cast<unsigned char>(sector[13]);
    const std::uint64_t reserved = u32_at(sector, 14) & 0xFFFF, fats = static_cast<unsigned char>(sector[16]);
    const std::uint64_t total = u32_at(sector, 32), fat = u32_at(sector, 36);
    const std::uint64_t overhead = reserved + fats * fat;
    return per_cluster && total > overhead ? (total - overhead) / per_cluster : 0;
}

// A FAT32 volume of 512-byte sectors with FAT32's minimum of 65,525 clusters, of the largest
// cluster up to 32 KiB that keeps it: twice the cluster (with FATs half as long) would leave
// fewer.
std::string fat32_faults(const std::string& sector)
{
    constexpr std::uint64_t minimum = 65525;
    if (sector.size() != 512 || sector.compare(82, 8, "FAT32   ") != 0 || u32_at(sector, 11) % 65536 != 512)
        return "not FAT32 with 512-byte sectors";
    const std::uint64_t per_cluster = static_cast<unsigned char>(sector[13]), clusters = fat32_clusters(sector);
    if (clusters < minimum)
        return std::to_string(clusters) + " clusters, fewer than 65,525";
    const std::uint64_t fats = static_cast<unsigned char>(sector[16]), fat = u32_at(sector, 36);
    if (per_cluster < 64 && (clusters * per_cluster + fats * fat / 2) / (2 * per_cluster) >= minimum)
        return "clusters of " + std::to_string(per_cluster) + " sectors where twice as many would still give 65,525";
    return "";
}

std::uint64_t file_size(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + path);
    return static_cast<std::uint64_t>(st.st_size);
}

std::string first_bytes(const std::string& path, std::size_t count)
{
    dvr::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes(count, '\0');
    if (!fd || !dvr::platform::read_all(fd.get(), bytes.data(), count).whole)
        throw std::runtime_error("cannot read " + std::to_string(count) + " bytes of " + path);
    return bytes;
}

int check_storage(const std::string& results, const std::string& disk, const std::string& stick)
{
    Report report;
    const std::uint64_t disk_total = file_size(disk) / 512, stick_total = file_size(stick) / 512;
    struct Table {
        const char* file;
        const char* what;
        std::uint64_t total;
        bool usb, backup;
    };
    const Table tables[] = {{"master-backup.mbr", "recording disk with backup", disk_total, false, true},
                            {"master.mbr", "recording disk", disk_total, false, false},
                            {"stick.mbr", "stick", stick_total, true, false}};
    for (const char* board : {"newer", "older"}) {
        const std::string dir = results + "/" + board + "/";
        for (const Table& t : tables) {
            const std::string sector = read_or_empty(dir + t.file);
            if (sector.size() != 512) {
                report.fail(std::string(board) + " build: no " + t.what + " table saved");
                continue;
            }
            std::string faults = layout_faults(table_of(sector), t.total, t.usb, t.backup);
            if (sector.compare(510, 2, "\x55\xAA") != 0)
                faults += "; no signature";
            if (!t.usb && sector.find_first_not_of('\0') < 446)
                faults += "; bytes before the table changed";
            if (faults.empty())
                std::cout << "  " << board << " build, " << t.what << ": " << table_of(sector).size()
                          << " entries as the writer lays them out\n";
            else
                report.fail(std::string(board) + " build, " + t.what + ": " + faults);
        }
        for (const char* boot : {"stick1.boot", "stick2.boot"}) {
            const std::string sector = read_or_empty(dir + boot);
            const std::string fault = fat32_faults(sector);
            if (fault.empty())
                std::cout << "  " << board << " build, " << boot << ": FAT32, 512-byte sectors, " << fat32_clusters(sector)
                          << " clusters of " << unsigned(static_cast<unsigned char>(sector[13])) << " sectors\n";
            else
                report.fail(std::string(board) + " build, " + boot + ": " + fault);
        }
    }
    // The images themselves hold what the last build's writers left.
    if (first_bytes(disk, 512) != read_or_empty(results + "/older/master.mbr"))
        report.fail("the disk image's first sector is not the one the guest saved last");
    if (first_bytes(stick, 512) != read_or_empty(results + "/older/stick.mbr"))
        report.fail("the stick image's first sector is not the one the guest saved last");
    return report.ok ? 0 : 1;
}

Board board_of(const std::string& name)
{
    if (name == "newer")
        return Board::newer;
    if (name == "older")
        return Board::older;
    throw std::invalid_argument("board must be newer or older: " + name);
}

int usage()
{
    std::fputs("usage: vm_host lay-out BOARD FWKEEPER BENCH_FWKEEPER DIR | check BOARD RESULTS RUN | "
               "emulate-scenario-partition RESULTS DIR | check-scenario-flash RESULTS DIR | "
               "check-storage RESULTS DISK STICK\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 5 && args[0] == "lay-out")
            return lay_out(board_of(args[1]), args[2], args[3], args[4]);
        if (args.size() == 4 && args[0] == "check")
            return check(board_of(args[1]), args[2], args[3]);
        if (args.size() == 3 && args[0] == "emulate-scenario-partition")
            return emulate_scenario_partition(args[1], args[2]);
        if (args.size() == 3 && args[0] == "check-scenario-flash")
            return check_scenario_flash(args[1], args[2]);
        if (args.size() == 4 && args[0] == "check-storage")
            return check_storage(args[1], args[2], args[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vm_host: %s\n", e.what());
        return 2;
    }
    return usage();
}
