// Emulated MTD flash: a NAND or NOR partition whose contents live in state files, with the
// behaviour of the kernel's MTD character device and of the flash chip behind it.
//
// Description keys (platform/README.md):
//   device = mtd
//   type = nand | nor
//   size, erasesize        partition and erase-block size in bytes
//   writesize, oobsize     page and out-of-band size (NAND; NOR has 1 and 0)
//   subpagesize            NAND: the smallest write the chip takes (default: a page)
//   data, oob              state files; default: the description's path + ".data" / ".oob"
//   bad_blocks             NAND: blocks that are bad (offsets in the partition)
//   bad_block_query        answers | unsupported | fails
//   bad_block_query_fails_after
//                          bad-block queries after the first N of a process fail
//   erase_fails            blocks whose erase fails
//   write_fails            offsets whose every write fails
//   write_fails_once       offsets whose first write fails
//   stuck_zero             bytes whose bits an erase cannot set: 0x00 after every erase
//   open_fails_after       opens of the character device after the first N of a process fail
//   faults                 state file of the once-faults already used (default: + ".faults")
//   marked_bad             state file of the blocks marked bad (MEMSETBADBLOCK, NAND only;
//                          default: + ".bad")
//   reported_size, reported_erasesize, reported_writesize, reported_oobsize
//                          what MEMGETINFO answers instead of the partition's own sizes: a
//                          driver whose geometry a program cannot work with
//   power_cut              the power fails after this many changes of the flash by one process
//                          (on NAND the page it falls in is left unprogrammed)
//   trace                  plain reads, writes and syncs of both nodes are appended here
// A state file that does not exist yet is created as erased flash (all 0xFF).
//
// The partition's block device (family mtdblock) is the same flash seen as a disk:
//   device = mtdblock
//   mtd                    the partition's description (default: /dev/mtdblockN -> /dev/mtdN)
// A write to it rewrites each erase block it touches, as the kernel's mtdblock driver does.
#include "platform/emul/clock_state.hpp"
#include "platform/emul/emulated_device.hpp"
#include "platform/file_io.hpp"
#include "platform/mtd_abi.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dvr::emul {
namespace {

struct Geometry {
    bool nand = true;
    std::uint32_t size = 0;
    std::uint32_t erasesize = 0;
    std::uint32_t writesize = 0;
    std::uint32_t oobsize = 0;
    std::uint32_t subpagesize = 0;   // writes start and end on these (NOR: 1)
};

// What MEMGETINFO tells: the geometry, unless the description makes the driver say otherwise.
struct Reported {
    std::optional<std::uint32_t> size, erasesize, writesize, oobsize;
};

enum class Query { answers, unsupported, fails };

struct Faults {
    std::vector<std::uint32_t> bad_blocks;        // block starts
    std::vector<std::uint32_t> erase_fails;       // block starts
    std::vector<std::uint32_t> write_fails;       // offsets
    std::vector<std::uint32_t> write_fails_once;  // offsets
    std::vector<std::uint32_t> stuck_zero;        // offsets
    std::optional<std::uint32_t> open_fails_after;
    Query query = Query::answers;
    std::optional<std::uint32_t> query_fails_after;
    std::string state;                            // once-faults already used
    std::string marked;                           // blocks marked bad
    std::optional<std::uint64_t> power_cut;       // changes of the flash before the power fails
    std::string trace;                            // where calls are logged; empty: nowhere
};

// The changes one process made to a partition's flash (erased blocks, programmed bytes), for
// the power cut: counted from the process's first change, across its opens of either node.
std::uint64_t& changes_made(const struct stat& data)
{
    static std::mutex lock;
    static std::map<std::pair<dev_t, ino_t>, std::uint64_t> made;
    std::lock_guard guard(lock);
    return made[{data.st_dev, data.st_ino}];
}

// The bad-block queries one process asked of a partition, across its opens.
std::uint64_t& queries_asked(const struct stat& data)
{
    static std::mutex lock;
    static std::map<std::pair<dev_t, ino_t>, std::uint64_t> asked;
    std::lock_guard guard(lock);
    return asked[{data.st_dev, data.st_ino}];
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The blocks a marked-bad state file lists, one "0x<offset>" a line.
std::vector<std::uint32_t> read_marked(const std::string& path)
{
    std::vector<std::uint32_t> blocks;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[512];
    for (ssize_t got; fd && (got = ::read(fd.get(), buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        if (auto value = parse_size(std::string_view(text).substr(at, end - at));
            value && *value <= UINT32_MAX)
            blocks.push_back(static_cast<std::uint32_t>(*value));
        at = end + 1;
    }
    return blocks;
}

// What this process knows of a flash beyond its contents, shared by every open device of one
// data file, so that what one descriptor does is seen by another: which units (a NAND page,
// or 4 KiB of NOR) are erased, so that a unit known erased is programmed without reading it
// back first (which keeps a whole-partition rewrite as fast as a plain copy), and which
// blocks were marked bad, as the kernel keeps its bad-block table.
struct Shared {
    std::vector<bool> erased;
    std::vector<std::uint32_t> marked;   // block starts
};

std::shared_ptr<Shared> shared_state(const struct stat& data, std::size_t units,
                                     const std::string& marked_file)
{
    static std::mutex lock;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Shared>> registry;
    std::lock_guard guard(lock);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<Shared>& slot = registry[{data.st_dev, data.st_ino}];
    std::shared_ptr<Shared> shared = slot.lock();
    if (!shared || shared->erased.size() != units) {
        shared = std::make_shared<Shared>(Shared{std::vector<bool>(units, false), read_marked(marked_file)});
        slot = shared;
    }
    return shared;
}

// Opens of a partition's character device so far in this process, by description.
bool open_allowed(const std::string& description, std::optional<std::uint32_t> fails_after)
{
    static std::mutex lock;
    static std::map<std::string, std::uint64_t> opens;
    if (!fails_after)
        return true;
    std::lock_guard guard(lock);
    return ++opens[description] <= *fails_after;
}

// All of `count` bytes; a state file is as large as the flash, so running into its end is EIO.
bool whole(const platform::Transfer& transfer)
{
    if (!transfer.whole && transfer.error == 0)
        errno = EIO;
    return transfer.whole;
}

bool pread_all(int fd, unsigned char* buf, std::size_t count, off_t at)
{
    return whole(platform::read_all_at(fd, buf, count, at));
}

bool pwrite_all(int fd, const unsigned char* buf, std::size_t count, off_t at)
{
    return whole(platform::write_all_at(fd, buf, count, at));
}

int fail(int error)
{
    errno = error;
    return -1;
}

// The character device, or the block device that shows the same partition as a disk.
enum class Node { character, block };

class MtdDevice final : public EmulatedDevice {
public:
    MtdDevice(Node node, Geometry geometry, Reported reported, Faults faults, UniqueFd oob,
              bool writable, std::shared_ptr<Shared> shared, std::uint64_t& changes,
              std::uint64_t& queries)
        : node_(node), g_(geometry), reported_(reported), faults_(std::move(faults)),
          oob_(std::move(oob)),
          writable_(writable), unit_(g_.nand ? g_.writesize : nor_unit(g_.erasesize)),
          shared_(std::move(shared)), known_(&shared_->erased), changes_(changes),
          queries_(queries),
          erased_(std::max<std::size_t>(g_.erasesize, oob_bytes(g_.erasesize)), 0xFF)
    {
    }

    static std::uint32_t nor_unit(std::uint32_t erasesize)
    {
        return erasesize % 4096 == 0 ? 4096 : erasesize;
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        // The disk calls of a block device are not modelled; the flash calls are the
        // character device's.
        if (node_ == Node::block)
            return fail(ENOTTY);
        const bool known = request == mtd::MEMGETINFO || request == mtd::MEMGETBADBLOCK ||
                           request == mtd::MEMSETBADBLOCK || request == mtd::MEMERASE ||
                           request == mtd::MEMWRITE || request == mtd::MEMUNLOCK;
        if (known && !arg)
            return fail(EFAULT);
        switch (request) {
        case mtd::MEMGETINFO:
            return get_info(arg);
        case mtd::MEMGETBADBLOCK: {
            std::int64_t offset;
            std::memcpy(&offset, arg, sizeof offset);
            return bad_block_query(offset);
        }
        case mtd::MEMSETBADBLOCK: {
            std::int64_t offset;
            std::memcpy(&offset, arg, sizeof offset);
            return mark_bad(fd, offset);
        }
        case mtd::MEMERASE: {
            mtd::erase_info_user request_block;
            std::memcpy(&request_block, arg, sizeof request_block);
            return erase(fd, request_block);
        }
        case mtd::MEMWRITE: {
            mtd::mtd_write_req page_request;
            std::memcpy(&page_request, arg, sizeof page_request);
            return write_pages(fd, page_request);
        }
        case mtd::MEMUNLOCK: {
            mtd::erase_info_user range;
            std::memcpy(&range, arg, sizeof range);
            return unlock(range);
        }
        default:
            return fail(ENOTTY);
        }
    }

    ssize_t read(int fd, void* buf, std::size_t count) override
    {
        log("read", ::lseek(fd, 0, SEEK_CUR), count);
        return ::read(fd, buf, count);
    }

    // What was written is in the state files already; the sync is only seen in the trace.
    int sync(int fd) override
    {
        log("sync");
        return ::fsync(fd);
    }

    // A plain write programs the flash at the descriptor's position: NOR takes any range,
    // NAND only whole sub-pages (its out-of-band bytes stay as they are). The block device takes
    // any range and rewrites the blocks it touches.
    ssize_t write(int fd, const void* buf, std::size_t count) override
    {
        off_t position = ::lseek(fd, 0, SEEK_CUR);
        if (position < 0)
            return -1;
        log("write", position, count);
        if (!writable_)
            return fail(EBADF);
        if (static_cast<std::uint64_t>(position) >= g_.size)
            return fail(ENOSPC);
        count = std::min<std::uint64_t>(count, g_.size - static_cast<std::uint64_t>(position));
        if (count == 0)
            return 0;
        auto start = static_cast<std::uint32_t>(position);
        std::span<const unsigned char> data {static_cast<const unsigned char*>(buf), count};
        if (node_ == Node::block) {
            if (!rewrite(fd, start, data))
                return -1;
        } else {
            if (position % g_.subpagesize || count % g_.subpagesize)
                return fail(EINVAL);
            if (int error = refuse_write(start, count))
                return fail(error);
            if (!program(fd, start, data, {}))
                return -1;
        }
        if (::lseek(fd, position + static_cast<off_t>(count), SEEK_SET) < 0)
            return -1;
        return static_cast<ssize_t>(count);
    }

private:
    // One line per call: "block write 0x20000 64009", "block sync", "character read 0x0 64009".
    void log(const char* call, off_t at = -1, std::size_t count = 0) const
    {
        if (faults_.trace.empty())
            return;
        char line[96];
        const char* node = node_ == Node::block ? "block" : "character";
        int n = at < 0 ? std::snprintf(line, sizeof line, "%s %s\n", node, call)
                       : std::snprintf(line, sizeof line, "%s %s 0x%llx %zu\n", node, call,
                                       static_cast<unsigned long long>(at), count);
        UniqueFd fd(::open(faults_.trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (fd)
            (void)!::write(fd.get(), line, static_cast<std::size_t>(n));
    }

    // The power cut: of `wanted` changes, the ones that still happen. When they are fewer,
    // the caller makes them and then calls power_fails.
    std::uint64_t allowed(std::uint64_t wanted)
    {
        if (!faults_.power_cut)
            return wanted;
        const std::uint64_t left = *faults_.power_cut - std::min(*faults_.power_cut, changes_);
        const std::uint64_t made = std::min(wanted, left);
        changes_ += made;
        return made;
    }

    // Everything stops where it is, the writing process with it.
    [[noreturn]] static void power_fails()
    {
        ::raise(SIGKILL);
        std::abort();
    }

    std::size_t oob_bytes(std::uint64_t data_bytes) const
    {
        return g_.nand && g_.oobsize ? data_bytes / g_.writesize * g_.oobsize : 0;
    }

    int get_info(void* arg) const
    {
        mtd::mtd_info_user info {};
        info.type = g_.nand ? mtd::MTD_NANDFLASH : mtd::MTD_NORFLASH;
        info.flags = g_.nand ? mtd::MTD_WRITEABLE : mtd::MTD_WRITEABLE | mtd::MTD_BIT_WRITEABLE;
        info.size = reported_.size.value_or(g_.size);
        info.erasesize = reported_.erasesize.value_or(g_.erasesize);
        info.writesize = reported_.writesize.value_or(g_.writesize);
        info.oobsize = reported_.oobsize.value_or(g_.oobsize);
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }

    int bad_block_query(std::int64_t offset) const
    {
        if (faults_.query == Query::unsupported)
            return fail(EOPNOTSUPP);
        if (faults_.query == Query::fails)
            return fail(EIO);
        if (faults_.query_fails_after && ++queries_ > *faults_.query_fails_after)
            return fail(EIO);
        if (offset < 0 || offset >= g_.size)
            return fail(EINVAL);
        return is_bad(static_cast<std::uint32_t>(offset)) ? 1 : 0;
    }

    bool is_bad(std::uint32_t offset) const
    {
        const std::uint32_t block = offset - offset % g_.erasesize;
        return contains(faults_.bad_blocks, block) || contains(shared_->marked, block);
    }

    // As the kernel's NAND layer marks a block: a block bad already is left as it is; any
    // other is erased (a failed erase does not stop the mark), its first page's first
    // out-of-band byte is cleared as the bad-block marker, and the block goes into the table,
    // here the marked-bad state file. A write fault of that page fails the call, the block
    // marked all the same.
    int mark_bad(int fd, std::int64_t offset)
    {
        if (!writable_)
            return fail(EPERM);
        if (!g_.nand || faults_.query == Query::unsupported)
            return fail(EOPNOTSUPP);
        if (offset < 0 || offset >= g_.size)
            return fail(EINVAL);
        if (faults_.query == Query::fails)
            return fail(EIO);
        const auto block = static_cast<std::uint32_t>(offset - offset % g_.erasesize);
        if (is_bad(block))
            return 0;
        // The table first: a mark that cannot be kept changes nothing.
        char line[16];
        std::snprintf(line, sizeof line, "0x%x", block);
        if (!append_line(faults_.marked, line))
            return fail(EIO);
        shared_->marked.push_back(block);
        erase_whole_block(fd, block);
        int error = refuse_write(block, g_.writesize);
        if (!error && oob_) {
            const unsigned char marker[1] = {0};
            if (!combine(oob_.get(), oob_bytes(block), marker, false))
                error = errno;
            (*known_)[block / unit_] = false;
        }
        return error ? fail(error) : 0;
    }

    // Erasing sets a block to 0xFF, out-of-band bytes too; it stops at the first block that
    // is bad or fails, as the kernel's erase does.
    int erase(int fd, const mtd::erase_info_user& request)
    {
        if (!writable_)
            return fail(EPERM);
        if (request.start >= g_.size || request.length > g_.size - request.start)
            return fail(EINVAL);
        // Nothing to erase is done before the alignment is looked at.
        if (request.length == 0)
            return 0;
        if (request.start % g_.erasesize || request.length % g_.erasesize)
            return fail(EINVAL);
        for (std::uint32_t block = request.start; block < request.start + request.length;
             block += g_.erasesize)
            if (!erase_block(fd, block))
                return -1;
        return 0;
    }

    bool erase_block(int fd, std::uint32_t block)
    {
        if (is_bad(block) || contains(faults_.erase_fails, block)) {
            errno = EIO;
            return false;
        }
        return erase_whole_block(fd, block);
    }

    // The erase itself, which the mark of a bad block does whether the block is bad or not.
    bool erase_whole_block(int fd, std::uint32_t block)
    {
        if (contains(faults_.erase_fails, block)) {
            errno = EIO;
            return false;
        }
        if (allowed(1) == 0)
            power_fails();
        const std::size_t block_oob = oob_bytes(g_.erasesize);
        if (!pwrite_all(fd, erased_.data(), g_.erasesize, block))
            return false;
        if (block_oob &&
            !pwrite_all(oob_.get(), erased_.data(), block_oob, static_cast<off_t>(oob_bytes(block))))
            return false;
        std::fill_n(known_->begin() + block / unit_, g_.erasesize / unit_, true);
        // Worn-out cells keep their bits cleared, and the erase does not tell.
        const unsigned char stuck[1] = {0};
        for (std::uint32_t at : faults_.stuck_zero) {
            if (at - at % g_.erasesize != block)
                continue;
            if (!pwrite_all(fd, stuck, 1, at))
                return false;
            (*known_)[at / unit_] = false;
        }
        return true;
    }

    // Flash without lock bits: NOR chips take the request and have nothing to do, NAND
    // drivers lack the call.
    int unlock(const mtd::erase_info_user& range) const
    {
        if (!writable_)
            return fail(EPERM);
        if (g_.nand)
            return fail(EOPNOTSUPP);
        if (range.start >= g_.size || range.length > g_.size - range.start)
            return fail(EINVAL);
        return 0;
    }

    // The block device's write: each erase block the data touches is read, changed, erased
    // and programmed whole, so the bytes are replaced, not ANDed, and the rest of the block
    // keeps what it held. A block that fails after its erase is left erased, as on a board.
    bool rewrite(int fd, std::uint32_t start, std::span<const unsigned char> data)
    {
        const std::uint64_t end = std::uint64_t(start) + data.size();
        std::vector<unsigned char> contents(g_.erasesize);
        for (std::uint64_t block = start - start % g_.erasesize; block < end; block += g_.erasesize) {
            auto at = static_cast<std::uint32_t>(block);
            if (!pread_all(fd, contents.data(), contents.size(), at))
                return false;
            const std::uint64_t from = std::max<std::uint64_t>(start, block);
            const std::uint64_t to = std::min<std::uint64_t>(end, block + g_.erasesize);
            std::copy(data.begin() + static_cast<std::ptrdiff_t>(from - start),
                      data.begin() + static_cast<std::ptrdiff_t>(to - start),
                      contents.begin() + static_cast<std::ptrdiff_t>(from - block));
            if (!erase_block(fd, at))
                return false;
            if (int error = refuse_write(at, contents.size())) {
                errno = error;
                return false;
            }
            if (!program(fd, at, contents, {}))
                return false;
        }
        return true;
    }

    // The driver takes a request without a data buffer as one without data, and one
    // without an out-of-band buffer as one without out-of-band bytes. Out-of-band bytes
    // beyond those of the pages written are left out; without a data buffer, the
    // out-of-band bytes of one page are written, the page's that holds the start.
    int write_pages(int fd, const mtd::mtd_write_req& request)
    {
        if (!writable_)
            return fail(EPERM);
        if (!g_.nand)
            return fail(EOPNOTSUPP);   // NOR has no out-of-band area
        if (request.mode != mtd::MTD_OPS_PLACE_OOB)
            return fail(EOPNOTSUPP);   // only the placed page-and-out-of-band write is modelled
        // A 32-bit program's pointers travel in u64 fields; anything wider points nowhere.
        if (static_cast<std::uintptr_t>(request.usr_data) != request.usr_data ||
            static_cast<std::uintptr_t>(request.usr_oob) != request.usr_oob)
            return fail(EFAULT);
        auto data = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(request.usr_data));
        auto oob = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(request.usr_oob));
        const std::uint64_t len = data ? request.len & 0xFFFFFFFF : 0;
        std::uint64_t ooblen = oob ? request.ooblen & 0xFFFFFFFF : 0;
        if (request.start > g_.size || len > g_.size - request.start)
            return fail(EINVAL);
        // A data buffer of no bytes writes nothing, out-of-band bytes or not.
        if (len == 0 && (data || ooblen == 0))
            return 0;
        auto start = static_cast<std::uint32_t>(request.start);
        if (len == 0)
            return write_oob_only(start, {oob, static_cast<std::size_t>(ooblen)});
        if (start % g_.subpagesize || len % g_.subpagesize)
            return fail(EINVAL);
        ooblen = std::min<std::uint64_t>(ooblen, oob_bytes_of_pages(start, len));
        if (int error = refuse_write(start, len))
            return fail(error);
        return program(fd, start, {data, static_cast<std::size_t>(len)},
                       {oob, static_cast<std::size_t>(ooblen)})
                   ? 0
                   : -1;
    }

    int write_oob_only(std::uint32_t start, std::span<const unsigned char> oob)
    {
        if (start >= g_.size || oob.size() > g_.oobsize)
            return fail(EINVAL);
        const std::uint32_t page_start = start - start % g_.writesize;
        if (int error = refuse_write(page_start, g_.writesize))
            return fail(error);
        const std::size_t unit = page_start / unit_;
        bool ok = combine(oob_.get(), oob_bytes(page_start), oob, (*known_)[unit]);
        (*known_)[unit] = false;
        return ok ? 0 : -1;
    }

    // The error a write of [start, start + count) meets, or 0: the injected faults fail as
    // a failed program operation does. A bad block is programmed like any other: neither
    // the driver nor the chip asks about it.
    int refuse_write(std::uint32_t start, std::size_t count)
    {
        const std::uint64_t end = std::uint64_t(start) + count;
        auto inside = [&](std::uint32_t offset) { return offset >= start && offset < end; };
        for (std::uint32_t offset : faults_.write_fails)
            if (inside(offset))
                return EIO;
        for (std::uint32_t offset : faults_.write_fails_once)
            if (inside(offset) && use_once_fault(offset))
                return EIO;
        return 0;
    }

    // True the first time; the faults state file remembers it across processes.
    bool use_once_fault(std::uint32_t offset) const
    {
        char line[24];
        int n = std::snprintf(line, sizeof line, "0x%x\n", offset);
        UniqueFd fd(::open(faults_.state.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!fd)
            return false;
        std::string used;
        char buf[512];
        for (ssize_t got; (got = ::read(fd.get(), buf, sizeof buf)) > 0;)
            used.append(buf, static_cast<std::size_t>(got));
        if (("\n" + used).find("\n" + std::string(line, static_cast<std::size_t>(n))) !=
            std::string::npos)
            return false;
        return ::write(fd.get(), line, static_cast<std::size_t>(n)) == n;
    }

    // The out-of-band bytes of the pages that a write of [start, start + count) touches.
    std::size_t oob_bytes_of_pages(std::uint32_t start, std::uint64_t count) const
    {
        const std::uint64_t first = start / g_.writesize;
        const std::uint64_t end = (start + count + g_.writesize - 1) / g_.writesize;
        return static_cast<std::size_t>(end - first) * g_.oobsize;
    }

    // Programming only clears bits: what a unit holds afterwards is the AND of what it held
    // and what was written, unless the unit is known to be erased.
    bool program(int fd, std::uint32_t start, std::span<const unsigned char> data,
                 std::span<const unsigned char> oob)
    {
        const std::size_t first = start / unit_;
        const std::size_t last = (start + data.size() - 1) / unit_;
        const bool erased = std::all_of(known_->begin() + first, known_->begin() + last + 1,
                                        [](bool e) { return e; });
        // A power cut leaves the bytes before it programmed, in order, and no others. NAND
        // programs a page at a time: the page the cut falls in is left as it was (a page cut
        // mid-program reads back erased, or fails its ECC; the first is kept).
        if (const std::uint64_t made = allowed(data.size()); made < data.size()) {
            std::uint64_t kept = made;
            if (g_.nand) {
                const std::uint64_t page_start = (start + made) / g_.writesize * g_.writesize;
                kept = page_start > start ? page_start - start : 0;
            }
            combine(fd, start, data.first(static_cast<std::size_t>(kept)), erased);
            power_fails();
        }
        bool ok = combine(fd, start, data, erased);
        // Out-of-band bytes the request leaves out keep their value: 0xFF programs nothing.
        if (ok && !oob.empty()) {
            std::size_t size = oob_bytes_of_pages(start, data.size());
            if (oob.size() < size) {
                padded_oob_.assign(size, 0xFF);
                std::copy(oob.begin(), oob.end(), padded_oob_.begin());
                oob = padded_oob_;
            }
            ok = combine(oob_.get(), oob_bytes(start - start % g_.writesize), oob, erased);
        }
        // Partly programmed units are not erased any more, whatever happened.
        std::fill(known_->begin() + first, known_->begin() + last + 1, false);
        return ok;
    }

    bool combine(int fd, std::uint64_t at, std::span<const unsigned char> bytes, bool erased)
    {
        if (!erased) {
            scratch_.resize(bytes.size());
            if (!pread_all(fd, scratch_.data(), bytes.size(), static_cast<off_t>(at)))
                return false;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                scratch_[i] &= bytes[i];
            bytes = scratch_;
        }
        return pwrite_all(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    }

    Node node_;
    Geometry g_;
    Reported reported_;
    Faults faults_;
    UniqueFd oob_;
    bool writable_;
    std::uint32_t unit_;
    std::shared_ptr<Shared> shared_;
    std::vector<bool>* known_;   // shared_->erased
    std::uint64_t& changes_;     // this process's changes of the flash
    std::uint64_t& queries_;     // this process's bad-block queries
    std::vector<unsigned char> erased_;       // 0xFF for one block and its out-of-band bytes
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> padded_oob_;
};

bool read_geometry(const Description& d, Geometry& g, std::string& error)
{
    std::string bad = d.unknown_key({"type", "size", "erasesize", "writesize", "oobsize",
                                     "subpagesize", "data",
                                     "oob", "bad_blocks", "bad_block_query",
                                     "bad_block_query_fails_after", "erase_fails",
                                     "write_fails", "write_fails_once", "stuck_zero",
                                     "open_fails_after", "faults", "marked_bad",
                                     "reported_size", "reported_erasesize",
                                     "reported_writesize", "reported_oobsize", "power_cut",
                                     "trace"});
    if (!bad.empty()) {
        error = "unknown key '" + bad + "'";
        return false;
    }
    const std::string* type = d.find("type");
    if (!type || (*type != "nand" && *type != "nor")) {
        error = "type must be nand or nor";
        return false;
    }
    g.nand = *type == "nand";
    if (!read_u32(d, "size", g.size, error) || !read_u32(d, "erasesize", g.erasesize, error))
        return false;
    if (g.nand) {
        if (!read_u32(d, "writesize", g.writesize, error) ||
            !read_u32(d, "oobsize", g.oobsize, error))
            return false;
        g.subpagesize = g.writesize;
        if (!read_u32(d, "subpagesize", g.subpagesize, error, true))
            return false;
        if (g.subpagesize == 0 || g.writesize % g.subpagesize != 0) {
            error = "a page must be a whole number of sub-pages";
            return false;
        }
    } else {
        g.writesize = 1;
        g.oobsize = 0;
        g.subpagesize = 1;
        if (d.find("writesize") || d.find("oobsize") || d.find("subpagesize") || d.find("oob") ||
            d.find("bad_blocks")) {
            error = "NOR flash has no pages, out-of-band bytes or bad blocks";
            return false;
        }
    }
    if (g.size == 0 || g.erasesize == 0 || g.writesize == 0 || g.size % g.erasesize != 0 ||
        g.erasesize % g.writesize != 0) {
        error = "size must be a whole number of erase blocks and an erase block a whole "
                "number of pages";
        return false;
    }
    return true;
}

// A list of offsets in the partition, separated by commas or blanks; `block` rounds each
// down to the start of its erase block.
bool read_offsets(const Description& d, std::string_view key, const Geometry& g, bool block,
                  std::vector<std::uint32_t>& out, std::string& error)
{
    const std::string* text = d.find(key);
    if (!text)
        return true;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t skip = rest.find_first_not_of(", \t");
        if (skip == std::string_view::npos)
            break;
        rest.remove_prefix(skip);
        std::size_t end = std::min(rest.find_first_of(", \t"), rest.size());
        std::string_view item = rest.substr(0, end);
        rest.remove_prefix(end);
        auto value = parse_size(item);
        if (!value || *value >= g.size) {
            error = "bad offset for '" + std::string(key) + "': " + std::string(item) +
                    " (the partition has " + std::to_string(g.size) + " bytes)";
            return false;
        }
        auto offset = static_cast<std::uint32_t>(*value);
        out.push_back(block ? offset - offset % g.erasesize : offset);
    }
    return true;
}

bool read_reported(const Description& d, Reported& r, std::string& error)
{
    struct Key {
        const char* name;
        std::optional<std::uint32_t>& value;
    };
    for (Key key : {Key{"reported_size", r.size}, Key{"reported_erasesize", r.erasesize},
                    Key{"reported_writesize", r.writesize}, Key{"reported_oobsize", r.oobsize}}) {
        if (!d.find(key.name))
            continue;
        std::uint32_t value = 0;
        if (!read_u32(d, key.name, value, error))
            return false;
        key.value = value;
    }
    return true;
}

bool read_faults(const Description& d, const Geometry& g, Faults& f, std::string& error)
{
    if (!read_offsets(d, "bad_blocks", g, true, f.bad_blocks, error) ||
        !read_offsets(d, "erase_fails", g, true, f.erase_fails, error) ||
        !read_offsets(d, "write_fails", g, false, f.write_fails, error) ||
        !read_offsets(d, "write_fails_once", g, false, f.write_fails_once, error) ||
        !read_offsets(d, "stuck_zero", g, false, f.stuck_zero, error))
        return false;
    if (d.find("open_fails_after")) {
        std::uint32_t count = 0;
        if (!read_u32(d, "open_fails_after", count, error))
            return false;
        f.open_fails_after = count;
    }
    if (d.find("bad_block_query_fails_after")) {
        std::uint32_t count = 0;
        if (!read_u32(d, "bad_block_query_fails_after", count, error))
            return false;
        f.query_fails_after = count;
    }
    if (const std::string* query = d.find("bad_block_query")) {
        if (*query == "answers")
            f.query = Query::answers;
        else if (*query == "unsupported")
            f.query = Query::unsupported;
        else if (*query == "fails")
            f.query = Query::fails;
        else {
            error = "bad_block_query must be answers, unsupported or fails";
            return false;
        }
    }
    const std::string* state = d.find("faults");
    f.state = d.resolve(state ? *state : d.path + ".faults");
    const std::string* marked = d.find("marked_bad");
    f.marked = d.resolve(marked ? *marked : d.path + ".bad");
    if (const std::string* cut = d.find("power_cut")) {
        f.power_cut = parse_size(*cut);
        if (!f.power_cut) {
            error = "power_cut must be a number";
            return false;
        }
    }
    if (const std::string* trace = d.find("trace"))
        f.trace = d.resolve(*trace);
    return true;
}

// Opens a state file; creates it erased when it does not exist yet.
UniqueFd open_state(const std::string& path, off_t size, int flags, std::string& error)
{
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        UniqueFd created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (created) {
            std::vector<unsigned char> erased(std::min<off_t>(size, 1 << 20), 0xFF);
            off_t done = 0;
            while (done < size) {
                auto chunk = static_cast<std::size_t>(std::min<off_t>(size - done, erased.size()));
                ssize_t n = ::pwrite(created.get(), erased.data(), chunk, done);
                if (n <= 0) {
                    error = "cannot create " + path + ": " + std::strerror(errno);
                    ::unlink(path.c_str());
                    return {};
                }
                done += n;
            }
            fd = UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
        }
    }
    if (!fd) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size != size) {
        error = path + " holds " + std::to_string(st.st_size) + " bytes, not " +
                std::to_string(size);
        return {};
    }
    return fd;
}

OpenedDevice open_partition(const Description& d, int flags, Node node)
{
    Geometry g;
    Reported reported;
    Faults faults;
    std::string error;
    if (!read_geometry(d, g, error) || !read_reported(d, reported, error) ||
        !read_faults(d, g, faults, error)) {
        reject(d, error);
        return {};
    }
    // A partition whose driver let it go: the node is there, the device is not.
    if (node == Node::character && !open_allowed(d.path, faults.open_fails_after)) {
        errno = ENODEV;
        return {};
    }
    // The state files take the caller's access mode; creation is the emulation's business.
    int state_flags = flags & (O_ACCMODE | O_SYNC | O_DSYNC | O_NONBLOCK);
    const std::string* data_name = d.find("data");
    UniqueFd data = open_state(d.resolve(data_name ? *data_name : d.path + ".data"), g.size,
                               state_flags, error);
    if (!data) {
        reject(d, error);
        return {};
    }
    UniqueFd oob;
    if (g.nand && g.oobsize) {
        const std::string* oob_name = d.find("oob");
        off_t oob_size = static_cast<off_t>(g.size / g.writesize) * g.oobsize;
        oob = open_state(d.resolve(oob_name ? *oob_name : d.path + ".oob"), oob_size,
                         state_flags, error);
        if (!oob) {
            reject(d, error);
            return {};
        }
    }
    struct stat st {};
    if (::fstat(data.get(), &st) != 0)
        return {};
    const std::uint32_t unit = g.nand ? g.writesize : MtdDevice::nor_unit(g.erasesize);
    bool writable = (flags & O_ACCMODE) != O_RDONLY;
    const std::string marked = faults.marked;
    auto device = std::make_unique<MtdDevice>(node, g, reported, std::move(faults),
                                              std::move(oob), writable,
                                              shared_state(st, g.size / unit, marked),
                                              changes_made(st), queries_asked(st));
    return {std::move(data), std::move(device)};
}

// "/dev/mtdblock6" -> "/dev/mtd6".
std::string character_device_of(const std::string& block_path)
{
    std::string path = block_path;
    const std::size_t at = path.rfind("mtdblock");
    if (at != std::string::npos && path.find('/', at) == std::string::npos)
        path.erase(at + 3, 5);
    return path;
}

}  // namespace

OpenedDevice open_mtd(const Description& d, int flags)
{
    return open_partition(d, flags, Node::character);
}

OpenedDevice open_mtdblock(const Description& d, int flags)
{
    std::string bad = d.unknown_key({"mtd"});
    if (!bad.empty()) {
        reject(d, "unknown key '" + bad + "'");
        return {};
    }
    const std::string* named = d.find("mtd");
    const std::string path = named ? d.resolve(*named) : character_device_of(d.path);
    ProbeResult partition = probe(path.c_str());
    if (partition.kind == Probe::malformed) {
        reject(partition.description, partition.error);
        return {};
    }
    if (partition.kind != Probe::description || partition.description.family != "mtd") {
        reject(d, path + " is not an emulated MTD partition");
        return {};
    }
    return open_partition(partition.description, flags, Node::block);
}

}  // namespace dvr::emul
