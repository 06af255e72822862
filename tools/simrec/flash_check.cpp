/*
 * Checks the emulated flash partitions after a simulated run. flash_digests hashes each image
 * partition's state files before the run. check_flash then walks each partition erase block by
 * erase block, hashes it again, and passes every block that is not bad to an ImageComparison; that
 * object regenerates the expected package pages and records the first mismatch. Each verdict
 * combines three things: the program's own "Diff"/"Same" line for the image, whether the contents
 * match the package, and whether the digest is unchanged. report_flash turns those verdicts into
 * report lines.
 */
#include "tools/simrec/flash_check.hpp"

#include "platform/fd.hpp"
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <system_error>

namespace dvr::simrec {
namespace {

// The unit in which a partition is written: a NAND page, or 4 KiB of NOR.
struct Pages {
    std::uint32_t page;
    std::uint32_t oob;       // out-of-band bytes per page on the flash
    // Pages per erase block, for example 128 KiB / 2048 = 64 on the newer board.
    std::uint32_t per_block;
};

// NOR has no out-of-band bytes, so oob is 0 and a 64 KiB erase block holds 16 units of 4 KiB.
Pages pages_of(const Layout& l)
{
    std::uint32_t page = l.nand ? l.writesize : 4096;
    return {page, l.nand ? l.oobsize : 0, l.erasesize / page};
}

const Partition* partition_of(const Layout& l, int mtd)
{
    for (const Partition& p : l.partitions)
        if (p.mtd == mtd)
            return &p;
    return nullptr;
}

bool read_at(int fd, std::span<unsigned char> out, off_t at)
{
    return platform::read_all_at(fd, out.data(), out.size(), at).whole;
}

// Calls `block` with each erase block's data and out-of-band bytes, in partition order.
// False when the partition has no state files.
bool each_block(const Layout& l, const Partition& part,
                const std::function<void(std::uint32_t, std::span<const unsigned char>,
                                         std::span<const unsigned char>)>& block)
{
    const Pages p = pages_of(l);
    // Both state files are opened before any read, so a missing file gives false instead of an
    // exception; only a failed read after that throws.
    UniqueFd data(::open(flash_state_path(part.mtd, "data").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd oob;
    if (l.nand)
        oob = UniqueFd(::open(flash_state_path(part.mtd, "oob").c_str(), O_RDONLY | O_CLOEXEC));
    if (!data || (l.nand && !oob))
        return false;
    // The out-of-band bytes live in their own file at page index times oob size: with 2048-byte
    // pages and 64 oob bytes, the block at 0x20000 reads its oob from 64 * 64 = 4096.
    std::vector<unsigned char> data_buf(l.erasesize), oob_buf(std::size_t(p.per_block) * p.oob);
    for (std::uint32_t start = 0; start < part.size; start += l.erasesize) {
        // EIO is reported whenever errno is 0.
        if (!read_at(data.get(), data_buf, start) ||
            (oob && !read_at(oob.get(), oob_buf, off_t(start / p.page) * p.oob)))
            throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                    "read " + flash_state_path(part.mtd, "data"));
        block(start, data_buf, oob_buf);
    }
    return true;
}

// FNV-1a over 8-byte words: enough to tell a changed partition from an unchanged one.
void mix(std::uint64_t& h, std::span<const unsigned char> bytes)
{
    // Words are loaded in host byte order and multiplied by the 64-bit FNV prime; a tail shorter
    // than 8 bytes is mixed in one byte at a time.
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        h = (h ^ w) * 0x100000001b3ULL;
    }
    for (; i < bytes.size(); ++i)
        h = (h ^ bytes[i]) * 0x100000001b3ULL;
}

// The blocks a program marked bad (MEMSETBADBLOCK), as the emulation lists them.
std::vector<std::uint32_t> marked_bad(int mtd)
{
    std::vector<std::uint32_t> blocks;
    // A missing file reads as no lines, so no blocks count as marked. Each line is parsed with
    // base 0, so "0x40000" and "262144" name the same offset.
    std::ifstream lines(flash_state_path(mtd, "bad"));
    for (std::string line; std::getline(lines, line);)
        blocks.push_back(static_cast<std::uint32_t>(std::stoul(line, nullptr, 0)));
    return blocks;
}

bool bad_block(const FlashFaults* faults, const std::vector<std::uint32_t>& marked,
               std::uint32_t start, std::uint32_t erasesize)
{
    // Two offsets count as the same block when they fall in the same erase block; with 128 KiB
    // blocks, a mark at 0x21000 rules out the block that starts at 0x20000.
    auto in_block = [&](std::uint32_t at) { return at / erasesize == start / erasesize; };
    return std::any_of(marked.begin(), marked.end(), in_block) ||
           (faults && std::any_of(faults->bad_blocks.begin(), faults->bad_blocks.end(), in_block));
}

// "Diff", "Same" or "" for an image, from the program's image lines.
std::string said_about(const std::string& out, const std::string& image)
{
    // A line only matches at the very start of the output or right after a newline, so "XAPPS
    // Same" does not count for APPS. "Diff" is looked for first, so an image with both lines reads
    // as "Diff".
    for (const char* word : {"Diff", "Same"}) {
        std::string line = image + "  " + word + "\n";
        if (out.rfind(line, 0) == 0 || out.find("\n" + line) != std::string::npos)
            return word;
    }
    return {};
}

ImageCheck check_image(const Layout& l, const Region& r, const Partition& part,
                       const FlashFaults* faults, std::uint64_t& digest)
{
    ImageComparison comparison(l, r);
    // Seeded as flash_digests seeds it, so an untouched partition gives the same value before and
    // after the run.
    digest = 0xcbf29ce484222325ULL;
    const std::vector<std::uint32_t> marked = marked_bad(part.mtd);
    bool readable = each_block(l, part, [&](std::uint32_t start, std::span<const unsigned char> data,
                                            std::span<const unsigned char> oob_bytes) {
        mix(digest, data);
        mix(digest, oob_bytes);
        // Bad blocks still go into the digest but are kept out of the comparison, which then
        // expects the next image page in the next good block.
        if (!bad_block(faults, marked, start, l.erasesize))
            comparison.good_block(start, data, oob_bytes);
    });
    ImageCheck c = comparison.result();
    // With no state files nothing was compared. A digest of 0 also keeps check_flash from ever
    // treating this partition as unchanged.
    if (!readable) {
        c.matches_package = false;
        digest = 0;
    }
    return c;
}

}  // namespace

// image_pages_ counts the whole units (page plus oob when the region has it) in the region, at
// least 1. data_pages_ leaves out one erase block of them: for the newer RAMDISK, 0x3200000 /
// (2048 + 64) = 24824 units, less 64, gives 24760 data pages.
ImageComparison::ImageComparison(const Layout& l, const Region& r,
                                 std::vector<std::uint32_t> ignored_oob)
    : layout_(l), region_(r), ignored_oob_(std::move(ignored_oob))
{
    const Pages p = pages_of(l);
    const std::uint32_t unit = p.page + (r.oob ? p.oob : 0);
    image_pages_ = r.size >= unit ? r.size / unit : 1;
    data_pages_ = image_units(l, r);
    check_.image = r.image;
    check_.mtd = r.mtd;
    check_.matches_package = true;
    page_.resize(p.page);
    oob_.resize(p.oob);
}

void ImageComparison::compare(std::span<const unsigned char> seen,
                              std::span<const unsigned char> want, std::uint64_t at, bool in_oob)
{
    // Once a mismatch is found nothing more is recorded, so first_difference keeps the earliest
    // one in partition order.
    if (!check_.matches_package)
        return;
    if (in_oob && !ignored_oob_.empty()) {
        // Bytes owned by someone else (the kernel's ECC) are taken as they are.
        expected_oob_.assign(want.begin(), want.end());
        // Positions past the end of either span are left as the package has them.
        for (std::uint32_t i : ignored_oob_)
            if (i < expected_oob_.size() && i < seen.size())
                expected_oob_[i] = seen[i];
        want = expected_oob_;
    }
    if (seen.size() <= want.size() && std::memcmp(seen.data(), want.data(), seen.size()) == 0)
        return;
    auto diff = std::mismatch(seen.begin(), seen.end(), want.begin());
    if (diff.first == seen.end())
        return;
    check_.matches_package = false;
    // A data difference is placed at its exact byte, so a mismatch 5 bytes into the page at 0x800
    // gives 0x805. An oob difference gives the page's data offset with difference_in_oob set.
    check_.first_difference = at + (in_oob ? 0 : std::uint64_t(diff.first - seen.begin()));
    check_.difference_in_oob = in_oob;
}

void ImageComparison::good_block(std::uint32_t start, std::span<const unsigned char> data,
                                 std::span<const unsigned char> oob)
{
    const Pages p = pages_of(layout_);
    // next_ carries over between calls, so a bad block the caller skipped moves every later image
    // page into the following good block.
    for (std::uint32_t i = 0; i < p.per_block; ++i, ++next_) {
        // Units past the data pages (the padding erase block and the rest of the partition) are
        // expected erased. A region without oob in the package expects its oob bytes erased too.
        if (next_ < data_pages_) {
            image_page(region_.image, package_image_version, next_, page_);
            if (region_.oob)
                image_oob(region_.image, package_image_version, next_, oob_);
            else
                std::fill(oob_.begin(), oob_.end(), 0xFF);
        } else {
            std::fill(page_.begin(), page_.end(), 0xFF);
            std::fill(oob_.begin(), oob_.end(), 0xFF);
        }
        const std::uint64_t at = start + std::uint64_t(i) * p.page;
        compare(data.subspan(std::size_t(i) * p.page, p.page), page_, at, false);
        if (p.oob)
            compare(oob.subspan(std::size_t(i) * p.oob, p.oob), oob_, at, true);
    }
}

ImageCheck ImageComparison::result() const
{
    ImageCheck c = check_;
    // pages_cut counts region units never reached because the good blocks ran out. Only missing
    // data pages make the image wrong, since the other units are expected blank anyway.
    c.pages_cut = next_ < image_pages_ ? image_pages_ - next_ : 0;
    c.data_pages_cut = next_ < data_pages_ ? data_pages_ - next_ : 0;
    if (c.data_pages_cut)
        c.matches_package = false;
    return c;
}

std::string flash_state_path(int mtd, const char* what)
{
    // For example, mtd 3 with "oob" gives flash_state_dir followed by "/mtd3.oob".
    return std::string(flash_state_dir) + "/mtd" + std::to_string(mtd) + "." + what;
}

std::string fault_description(int mtd, const FlashFaults& faults)
{
    std::ostringstream d;
    // Each non-empty list becomes one line; bad_blocks holding 0x20000 and 0x40000 gives
    // "bad_blocks = 0x20000, 0x40000".
    auto list = [&d](const char* key, const std::vector<std::uint32_t>& offsets) {
        if (offsets.empty())
            return;
        d << key << " =";
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%x", offsets[i]);
            d << (i ? ", " : " ") << text;
        }
        d << "\n";
    };
    list("bad_blocks", faults.bad_blocks);
    list("erase_fails", faults.erase_fails);
    list("write_fails", faults.write_fails);
    list("write_fails_once", faults.write_fails_once);
    if (!faults.bad_block_query.empty())
        d << "bad_block_query = " << faults.bad_block_query << "\n";
    for (const std::string& line : faults.description)
        d << line << "\n";
    d << "faults = " << flash_state_path(mtd, "faults") << "\n";
    d << "marked_bad = " << flash_state_path(mtd, "bad") << "\n";
    return d.str();
}

FlashDigests flash_digests(const Options& options)
{
    const Layout& l = layout(options.board);
    FlashDigests digests;
    for (const Region& r : l.regions) {
        const Partition* part = partition_of(l, r.mtd);
        std::uint64_t digest = 0xcbf29ce484222325ULL;
        // A region without a partition, or a partition without state files, records 0, which
        // check_flash never counts as unchanged.
        bool readable = part && each_block(l, *part, [&](std::uint32_t, auto data, auto oob) {
            mix(digest, data);
            mix(digest, oob);
        });
        digests[r.mtd] = readable ? digest : 0;
    }
    return digests;
}

std::vector<ImageCheck> check_flash(const Options& options, const FlashDigests& before,
                                    const std::string& out)
{
    const Layout& l = layout(options.board);
    std::vector<ImageCheck> checks;
    for (const Region& r : l.regions) {
        const Partition* part = partition_of(l, r.mtd);
        // A region whose device is missing from the run gets no check and no line in the report.
        if (!part || options.missing_devices.count(r.mtd))
            continue;
        auto f = options.flash_faults.find(r.mtd);
        std::uint64_t digest = 0;
        ImageCheck c = check_image(l, r, *part,
                                   f == options.flash_faults.end() ? nullptr : &f->second, digest);
        c.said = said_about(out, r.image);
        auto was = before.find(r.mtd);
        // Unchanged needs a digest from before that is equal and non-zero, so a partition
        // unreadable before or after never counts as untouched.
        const bool unchanged = was != before.end() && was->second == digest && digest != 0;
        using V = ImageCheck::Verdict;
        // Tested in this order: "Same" needs an unchanged partition, and "Diff" needs the package
        // contents. Any other unchanged partition counts as left alone, which includes "Diff" on
        // an unchanged partition. Everything else is wrong, for example "Same" with a changed
        // digest.
        if (c.said == "Same" && unchanged)
            c.verdict = V::same;
        else if (c.said == "Diff" && c.matches_package)
            c.verdict = V::written;
        else if (unchanged)
            c.verdict = V::untouched;
        else
            c.verdict = V::wrong;
        checks.push_back(std::move(c));
    }
    return checks;
}

void report_flash(std::ostream& r, const std::vector<ImageCheck>& images)
{
    r << "\n-- flash after the run --\n";
    for (const ImageCheck& c : images) {
        char head[48];
        std::snprintf(head, sizeof head, "  %-8s /dev/mtd%d  ", c.image.c_str(), c.mtd);
        r << head;
        switch (c.verdict) {
        case ImageCheck::Verdict::written:
            r << "written";
            if (c.pages_cut)
                r << " (its last " << c.pages_cut << " pages found no good block)";
            break;
        case ImageCheck::Verdict::same:
            r << "skipped as \"Same\"";
            break;
        case ImageCheck::Verdict::untouched:
            // A line here can only have been "Diff", because "Same" on an unchanged partition
            // gives the same verdict instead.
            r << "left as it was" << (c.said.empty() ? " (not handled)" : " (taken as \"Diff\")");
            break;
        case ImageCheck::Verdict::wrong:
            // Matching contents with a wrong verdict means the partition changed to the package
            // while the program said "Same" or nothing.
            if (c.matches_package) {
                r << "wrong: rewritten although " << (c.said.empty() ? "not handled" : "\"Same\"");
            } else if (c.data_pages_cut) {
                r << "wrong: its last " << c.data_pages_cut
                  << " pages of data found no good block";
            } else {
                char at[64];
                std::snprintf(at, sizeof at, "wrong: first difference at 0x%08llx",
                              static_cast<unsigned long long>(c.first_difference));
                r << at << (c.difference_in_oob ? " (out-of-band bytes of that page)" : "");
            }
            break;
        }
        r << "\n";
    }
}

}  // namespace dvr::simrec
