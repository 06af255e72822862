// vm_guest: the test's own program inside the virtual machine (statically linked, so that it
// runs there as it is), and on the host against the emulated flash.
//
//   vm_guest scenarios DEVICE     MTD requests and their answers, one line each
//   vm_guest rtc-scenarios DEVICE RTC requests (/dev/rtc0) and their answers, one line each
//   vm_guest scsi-scenarios DEVICE
//                                 the SCSI layer's requests to a whole disk (/dev/sda) and
//                                 their answers, one line each
//   vm_guest ecc-layout DEVICE    the out-of-band bytes the kernel's ECC owns
//   vm_guest dirty DEVICE         zeros into the first and the last page of every good
//                                 block, so that a block left unerased shows
//   vm_guest upgrade WATCHDOG PERIOD DIR RESULTS [ARG...]
//                                 runs DIR/fwkeeper in DIR as a recorder would, its output
//                                 going to RESULTS/out and RESULTS/err, answers its GPIO
//                                 driver calls with the emulation (the guest has no such
//                                 driver) and plays the board's watchdog: the run ends
//                                 PERIOD seconds after it was armed
//   vm_guest time COMMAND...      runs a command and prints how long it took
//
// The scenarios go through the device seam, so the same program asks the kernel's driver
// (a character device) and the emulation (a description file), and the two transcripts
// are compared line by line.
#include "platform/device.hpp"
#include "platform/gpio_abi.hpp"
#include "tests/support/rtc_scenario.hpp"
#include "platform/mtd_abi.hpp"
#include "platform/scsi_abi.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace mtd = dvr::mtd;
using dvr::platform::dev_close;
using dvr::platform::dev_ioctl;
using dvr::platform::dev_lseek;
using dvr::platform::dev_open;
using dvr::platform::dev_write;

// The answer of a call as the transcript shows it: the value, or -1 and the error's name.
std::string answer(long long value, int error)
{
    if (value >= 0)
        return std::to_string(value);
    const char* name = strerrorname_np(error);
    return "-1 " + std::string(name ? name : std::to_string(error));
}

class Scenarios {
public:
    explicit Scenarios(const char* device) : device_(device) {}

    int run()
    {
        fd_ = dev_open(device_, O_RDWR);
        if (fd_ < 0) {
            std::fprintf(stderr, "vm_guest: cannot open %s: %s\n", device_, std::strerror(errno));
            return 2;
        }
        if (!geometry())
            return 2;
        bad_block_queries();
        erases();
        page_writes();
        writes_past_the_end();
        writes_without_erase();
        plain_writes();
        bad_block_marks();
        read_only_descriptor();
        dev_close(fd_);
        return 0;
    }

private:
    void say(const std::string& step, long long value)
    {
        int error = errno;
        std::printf("%-58s %s\n", step.c_str(), answer(value, error).c_str());
    }

    static std::string hex(std::uint64_t value)
    {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
        return text;
    }

    bool geometry()
    {
        errno = 0;
        int got = dev_ioctl(fd_, mtd::MEMGETINFO, &info_);
        if (got != 0) {
            say("MEMGETINFO", got);
            return false;
        }
        std::printf("MEMGETINFO type %u flags 0x%x size 0x%x erasesize 0x%x writesize %u "
                    "oobsize %u padding %llu\n",
                    info_.type, info_.flags, info_.size, info_.erasesize, info_.writesize,
                    info_.oobsize, static_cast<unsigned long long>(info_.padding));
        if (info_.writesize == 0 || info_.erasesize == 0 || info_.size < 8 * info_.erasesize) {
            std::fprintf(stderr, "vm_guest: %s is too small for the scenarios\n", device_);
            return false;
        }
        blocks_ = info_.size / info_.erasesize;
        return true;
    }

    std::uint32_t block(std::uint32_t n) const { return n * info_.erasesize; }
    std::uint32_t page(std::uint32_t n) const { return n * info_.writesize; }

    int query(std::int64_t offset)
    {
        errno = 0;
        return dev_ioctl(fd_, mtd::MEMGETBADBLOCK, &offset);
    }

    int erase(std::uint32_t start, std::uint32_t length)
    {
        mtd::erase_info_user request {start, length};
        errno = 0;
        return dev_ioctl(fd_, mtd::MEMERASE, &request);
    }

    // Page contents that tell pages and writes apart; out-of-band bytes keep the bad-block
    // marker bytes 0 and 1 at 0xFF.
    std::vector<unsigned char> pattern(std::size_t size, unsigned seed, bool spare) const
    {
        std::vector<unsigned char> bytes(size);
        std::uint32_t state = seed * 2654435761u + 12345;
        for (std::size_t i = 0; i < size; ++i) {
            state = state * 1103515245u + 12345;
            bytes[i] = static_cast<unsigned char>(state >> 16);
        }
        for (std::size_t i = 0; spare && i < 2 && i < size; ++i)
            bytes[i] = 0xFF;
        return bytes;
    }

    int write_pages(int fd, std::uint64_t start, std::uint64_t pages, std::uint64_t ooblen,
                    unsigned seed, bool with_data = true, bool with_oob = true)
    {
        std::vector<unsigned char> data = pattern(pages * info_.writesize, seed, false);
        std::vector<unsigned char> spare = pattern(ooblen, seed + 1000, true);
        mtd::mtd_write_req request {};
        request.start = start;
        request.len = data.size();
        request.ooblen = ooblen;
        request.usr_data = with_data ? reinterpret_cast<std::uintptr_t>(data.data()) : 0;
        request.usr_oob = with_oob ? reinterpret_cast<std::uintptr_t>(spare.data()) : 0;
        request.mode = mtd::MTD_OPS_PLACE_OOB;
        errno = 0;
        return dev_ioctl(fd, mtd::MEMWRITE, &request);
    }

    // A data buffer that holds no bytes, with out-of-band bytes.
    int write_no_bytes(std::uint64_t start)
    {
        std::vector<unsigned char> spare = pattern(info_.oobsize, 16, true);
        mtd::mtd_write_req request {};
        request.start = start;
        request.ooblen = spare.size();
        request.usr_data = reinterpret_cast<std::uintptr_t>(spare.data());
        request.usr_oob = reinterpret_cast<std::uintptr_t>(spare.data());
        request.mode = mtd::MTD_OPS_PLACE_OOB;
        errno = 0;
        return dev_ioctl(fd_, mtd::MEMWRITE, &request);
    }

    long long plain_write(off_t at, std::size_t count, unsigned seed)
    {
        std::vector<unsigned char> data = pattern(count, seed, false);
        errno = 0;
        if (dev_lseek(fd_, at, SEEK_SET) < 0)
            return -1;
        return dev_write(fd_, data.data(), count);
    }

    void bad_block_queries()
    {
        for (std::uint32_t n = 0; n < blocks_; ++n) {
            int answer_at_start = query(block(n));
            say("MEMGETBADBLOCK block " + std::to_string(n), answer_at_start);
            if (answer_at_start == 1 && bad_ == 0 && n > 0 && n < blocks_ - 2)
                bad_ = n;
            say("MEMGETBADBLOCK inside block " + std::to_string(n),
                query(block(n) + info_.erasesize / 2 + info_.writesize));
        }
        say("MEMGETBADBLOCK -1", query(-1));
        say("MEMGETBADBLOCK at the end", query(info_.size));
        say("MEMGETBADBLOCK past the end", query(std::int64_t(info_.size) + info_.erasesize));
        if (bad_ == 0)
            std::printf("no bad block between the first and the last two blocks\n");
    }

    void erases()
    {
        // Something in every good block first, so that what an erase left shows.
        for (std::uint32_t n = 0; n < blocks_; ++n)
            if (n != bad_)
                say("MEMWRITE first page of block " + std::to_string(n),
                    write_pages(fd_, block(n), 1, info_.oobsize, n));
        say("MEMERASE the whole partition", erase(0, info_.size));
        say("MEMERASE block 0", erase(0, info_.erasesize));
        if (bad_)
            say("MEMERASE the bad block", erase(block(bad_), info_.erasesize));
        say("MEMERASE from inside a block", erase(info_.writesize, info_.erasesize));
        say("MEMERASE of half a block", erase(block(1), info_.erasesize / 2));
        say("MEMERASE of no bytes", erase(block(1), 0));
        say("MEMERASE of no bytes inside a block", erase(block(1) + info_.writesize, 0));
        say("MEMERASE past the end", erase(block(blocks_ - 1), 2 * info_.erasesize));
        say("MEMERASE at the end", erase(info_.size, info_.erasesize));
        say("MEMERASE the last two blocks", erase(block(blocks_ - 2), 2 * info_.erasesize));
    }

    void page_writes()
    {
        const std::uint32_t oob = info_.oobsize;
        say("MEMWRITE page 0 with its out-of-band bytes", write_pages(fd_, 0, 1, oob, 1));
        say("MEMWRITE pages 2 and 3 with theirs", write_pages(fd_, page(2), 2, 2 * oob, 2));
        say("MEMWRITE page 4 with 10 out-of-band bytes", write_pages(fd_, page(4), 1, 10, 3));
        say("MEMWRITE page 5 without out-of-band bytes",
            write_pages(fd_, page(5), 1, 0, 4, true, false));
        say("MEMWRITE page 6, ooblen without a buffer",
            write_pages(fd_, page(6), 1, oob, 5, true, false));
        say("MEMWRITE page 7 with one more out-of-band byte",
            write_pages(fd_, page(7), 1, oob + 1, 6));
        say("MEMWRITE pages 8 and 9, out-of-band bytes of one",
            write_pages(fd_, page(8), 2, oob, 7));
        say("MEMWRITE page 10, out-of-band bytes of two pages",
            write_pages(fd_, page(10), 1, 2 * oob, 8));
        say("MEMWRITE page 12, no data, out-of-band bytes",
            write_pages(fd_, page(12), 1, oob, 9, false, true));
        say("MEMWRITE page 15, no data, out-of-band bytes of two pages",
            write_pages(fd_, page(15), 1, 2 * oob, 14, false, true));
        say("MEMWRITE inside page 16, no data, 8 out-of-band bytes",
            write_pages(fd_, page(16) + 512, 1, 8, 15, false, true));
        say("MEMWRITE from inside a page", write_pages(fd_, page(13) + 512, 1, oob, 10));
        say("MEMWRITE of no pages", write_pages(fd_, page(14), 0, 0, 11));
        say("MEMWRITE page 17, no data bytes, out-of-band bytes", write_no_bytes(page(17)));
        say("MEMWRITE the second block, whole",
            write_pages(fd_, block(1), info_.erasesize / info_.writesize,
                                                            info_.erasesize / info_.writesize * oob, 12));
        if (bad_)
            say("MEMWRITE into the bad block", write_pages(fd_, block(bad_) + page(1), 1, oob, 13));
    }

    void writes_past_the_end()
    {
        const std::uint32_t oob = info_.oobsize;
        say("MEMWRITE the last page and one past the end",
            write_pages(fd_, info_.size - info_.writesize, 2, 2 * oob, 20));
        say("MEMWRITE at the end", write_pages(fd_, info_.size, 1, oob, 21));
        say("MEMWRITE the last page, out-of-band bytes of two pages",
            write_pages(fd_, info_.size - info_.writesize, 1, 2 * oob, 25));
        say("MEMWRITE of no pages at the end", write_pages(fd_, info_.size, 0, 0, 22));
        say("write of two pages from the last page", plain_write(info_.size - info_.writesize,
                                                                 2 * info_.writesize, 23));
        say("write at the end", plain_write(info_.size, info_.writesize, 24));
    }

    void writes_without_erase()
    {
        const std::uint32_t oob = info_.oobsize;
        say("MEMWRITE page 0 again, without an erase", write_pages(fd_, 0, 1, oob, 30));
        say("MEMWRITE page 4 again, without an erase", write_pages(fd_, page(4), 1, oob, 31));
        say("write over pages 2 and 3, without an erase",
            plain_write(page(2), 2 * info_.writesize, 32));
    }

    void plain_writes()
    {
        say("write of a page into an erased block",
            plain_write(block(blocks_ - 2), info_.writesize, 40));
        say("write of half a page",
            plain_write(block(blocks_ - 2) + page(1), info_.writesize / 2, 41));
        say("write from inside a page",
            plain_write(block(blocks_ - 2) + page(2) + 512, info_.writesize, 42));
    }

    int mark(std::int64_t offset)
    {
        errno = 0;
        return dev_ioctl(fd_, mtd::MEMSETBADBLOCK, &offset);
    }

    // Page 10 of block 3 cannot be programmed (the host makes it a weak page of the simulator
    // and a write fault of the emulation): the block is then marked bad, as the upgrade marks
    // one. The raw dump shows what the mark leaves in a block, also in one that held data.
    void bad_block_marks()
    {
        constexpr std::uint32_t weak_block = 3, weak_page = 10;
        const std::uint32_t oob = info_.oobsize;
        say("MEMWRITE a page that cannot be programmed",
            write_pages(fd_, block(weak_block) + page(weak_page), 1, oob, 60));
        say("MEMSETBADBLOCK its block", mark(block(weak_block)));
        say("MEMGETBADBLOCK its block", query(block(weak_block)));
        say("MEMGETBADBLOCK inside its block", query(block(weak_block) + page(weak_page)));
        say("MEMERASE its block", erase(block(weak_block), info_.erasesize));
        say("MEMWRITE into it", write_pages(fd_, block(weak_block) + page(1), 1, oob, 61));
        say("MEMSETBADBLOCK its block again", mark(block(weak_block)));
        say("MEMWRITE the first page of block 4", write_pages(fd_, block(4), 1, oob, 62));
        say("MEMSETBADBLOCK block 4, which holds data", mark(block(4)));
        say("MEMGETBADBLOCK block 4", query(block(4)));
        if (bad_)
            say("MEMSETBADBLOCK the bad block", mark(block(bad_)));
        say("MEMSETBADBLOCK -1", mark(-1));
        say("MEMSETBADBLOCK at the end", mark(info_.size));
        say("MEMSETBADBLOCK past the end", mark(std::int64_t(info_.size) + info_.erasesize));
    }

    void read_only_descriptor()
    {
        int fd = dev_open(device_, O_RDONLY);
        if (fd < 0) {
            say("open read-only", fd);
            return;
        }
        mtd::erase_info_user request {0, info_.erasesize};
        errno = 0;
        say("MEMERASE through a read-only descriptor", dev_ioctl(fd, mtd::MEMERASE, &request));
        say("MEMWRITE through a read-only descriptor",
            write_pages(fd, page(20), 1, info_.oobsize, 50));
        std::int64_t offset = 0;
        errno = 0;
        say("MEMGETBADBLOCK through a read-only descriptor",
            dev_ioctl(fd, mtd::MEMGETBADBLOCK, &offset));
        offset = 0;
        errno = 0;
        say("MEMSETBADBLOCK through a read-only descriptor",
            dev_ioctl(fd, mtd::MEMSETBADBLOCK, &offset));
        dev_close(fd);
    }

    const char* device_;
    int fd_ = -1;
    mtd::mtd_info_user info_ {};
    std::uint32_t blocks_ = 0;
    std::uint32_t bad_ = 0;   // the first bad block that is neither the first nor among the last two
};

// The kernel's own (truncated) account of its out-of-band layout.
struct EccLayoutUser {
    std::uint32_t eccbytes;
    std::uint32_t eccpos[64];
    std::uint32_t oobavail;
    struct {
        std::uint32_t offset;
        std::uint32_t length;
    } oobfree[8];
};
static_assert(sizeof(EccLayoutUser) == 328);
constexpr unsigned long ECCGETLAYOUT = mtd::ioc(mtd::ioc_read, 'M', 17, sizeof(EccLayoutUser));

// The requests the storage code asks of a SCSI disk, and the ones it must not rely on, as
// the sd driver answers them to a disk none of whose partitions is in use.
int scsi_scenarios(const char* device)
{
    namespace scsi = dvr::scsi;
    auto say = [](const std::string& step, long long value) {
        const int error = errno;
        std::printf("%-44s %s\n", step.c_str(), answer(value, error).c_str());
    };
    errno = 0;
    const int fd = dev_open(device, O_RDONLY | O_CLOEXEC);
    say("open read-only", fd < 0 ? fd : 0);
    if (fd < 0)
        return 2;
    scsi::scsi_idlun id {};
    errno = 0;
    say("SCSI_IOCTL_GET_IDLUN", dev_ioctl(fd, scsi::SCSI_IOCTL_GET_IDLUN, &id));
    std::printf("  host %u channel %u id %u lun %u unique id %u\n", id.dev_id >> 24, scsi::channel_of(id.dev_id),
                id.dev_id & 0xFF, (id.dev_id >> 8) & 0xFF, id.host_unique_id);
    errno = 0;
    say("SCSI_IOCTL_GET_IDLUN without a record", dev_ioctl(fd, scsi::SCSI_IOCTL_GET_IDLUN, nullptr));
    // A buffer larger than the answer, filled, shows how many bytes came and that no
    // terminator follows them.
    char bus[32];
    std::memset(bus, '#', sizeof bus);
    errno = 0;
    say("SCSI_IOCTL_GET_PCI", dev_ioctl(fd, scsi::SCSI_IOCTL_GET_PCI, bus));
    std::printf("  bus \"%.*s\"\n", static_cast<int>(sizeof bus), bus);
    errno = 0;
    say("SCSI_IOCTL_GET_PCI without a buffer", dev_ioctl(fd, scsi::SCSI_IOCTL_GET_PCI, nullptr));
    errno = 0;
    say("BLKRRPART, nothing mounted", dev_ioctl(fd, BLKRRPART, nullptr));
    dev_close(fd);
    return 0;
}

int ecc_layout(const char* device)
{
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    EccLayoutUser layout {};
    if (fd < 0 || ::ioctl(fd, ECCGETLAYOUT, &layout) != 0) {
        std::fprintf(stderr, "vm_guest: ECCGETLAYOUT of %s: %s\n", device, std::strerror(errno));
        return 2;
    }
    ::close(fd);
    std::printf("ecc");
    for (std::uint32_t i = 0; i < layout.eccbytes && i < 64; ++i)
        std::printf(" %u", layout.eccpos[i]);
    std::printf("\nfree");
    for (const auto& f : layout.oobfree)
        if (f.length)
            std::printf(" %u+%u", f.offset, f.length);
    std::printf("\n");
    return 0;
}

int dirty(const char* device)
{
    int fd = dev_open(device, O_RDWR);
    mtd::mtd_info_user info {};
    if (fd < 0 || dev_ioctl(fd, mtd::MEMGETINFO, &info) != 0 || info.writesize == 0) {
        std::fprintf(stderr, "vm_guest: %s: %s\n", device, std::strerror(errno));
        return 2;
    }
    std::vector<unsigned char> zeros(info.writesize, 0);
    for (std::uint32_t start = 0; start < info.size; start += info.erasesize) {
        std::int64_t offset = start;
        if (dev_ioctl(fd, mtd::MEMGETBADBLOCK, &offset) != 0)
            continue;
        for (std::uint32_t at : {start, start + info.erasesize - info.writesize}) {
            mtd::mtd_write_req request {};
            request.start = at;
            request.len = info.writesize;
            request.usr_data = reinterpret_cast<std::uintptr_t>(zeros.data());
            request.mode = mtd::MTD_OPS_PLACE_OOB;
            if (dev_ioctl(fd, mtd::MEMWRITE, &request) != 0) {
                std::fprintf(stderr, "vm_guest: %s at 0x%x: %s\n", device, at, std::strerror(errno));
                return 1;
            }
        }
    }
    dev_close(fd);
    return 0;
}

double now()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A child that becomes another program through `become`, which returns only when that
// failed (the child then ends with 127).
template <typename Become>
pid_t spawn(Become become)
{
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        become();
        ::_exit(127);
    }
    return pid;
}

// The guest has no GPIO driver: its /dev/higpio is a description of the emulated one. The
// board variant of fwkeeper, which holds no emulation, opens it as the plain file it is, and
// its driver calls would fail there. They are caught on their way into the kernel (seccomp's
// user notification) and answered by the emulation on this side, so that the program runs as
// it ships, on the kernel's flash, and the watchdog it arms is seen. Any other ioctl, and a
// GPIO request on another file, goes to the kernel as it is.
// One byte and one descriptor, as a unix socket passes it on.
struct DescriptorMessage {
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 'L';
    iovec data {&byte, 1};
    msghdr message {};

    DescriptorMessage()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

class GpioStandIn {
public:
    // In the child, before it becomes fwkeeper: the filter, whose listener is sent over
    // `channel`. False when the kernel does not take it.
    static bool install(int channel)
    {
        using dvr::gpio::GPIO_READ_BIT;
        using dvr::gpio::GPIO_SET_DIR;
        using dvr::gpio::GPIO_WRITE_BIT;
        using dvr::gpio::GPIO_WRITE_REG;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            // The request's low 32 bits (the argument words are little-endian here).
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(GPIO_SET_DIR), 4, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(GPIO_READ_BIT), 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(GPIO_WRITE_BIT), 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(GPIO_WRITE_REG), 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        };
        sock_fprog program {static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return false;
        long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        if (listener < 0)
            return false;
        const int fd = static_cast<int>(listener);
        DescriptorMessage m;
        cmsghdr* header = CMSG_FIRSTHDR(&m.message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        const bool sent = ::sendmsg(channel, &m.message, 0) == 1;
        ::close(fd);
        return sent;
    }

    // The parent's side: the listener as the child sent it, -1 when it did not.
    static int receive(int channel)
    {
        DescriptorMessage m;
        if (::recvmsg(channel, &m.message, MSG_CMSG_CLOEXEC) != 1)
            return -1;
        cmsghdr* header = CMSG_FIRSTHDR(&m.message);
        if (!header || header->cmsg_type != SCM_RIGHTS)
            return -1;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        return fd;
    }

    explicit GpioStandIn(int listener) : listener_(listener)
    {
        seccomp_notif_sizes sizes {};
        if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
            request_.resize(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
            answer_.resize(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
        }
    }
    ~GpioStandIn()
    {
        if (device_ >= 0)
            dev_close(device_);
        ::close(listener_);
    }
    GpioStandIn(const GpioStandIn&) = delete;
    GpioStandIn& operator=(const GpioStandIn&) = delete;

    // Answers the driver calls that wait, for up to `ms` milliseconds.
    void serve(int ms)
    {
        pollfd ready {listener_, POLLIN, 0};
        if (request_.empty() || ::poll(&ready, 1, ms) <= 0)
            return;
        if (!(ready.revents & POLLIN)) {
            // The program and its children are gone: nothing more will come.
            timespec pause {0, static_cast<long>(ms) * 1'000'000};
            ::nanosleep(&pause, nullptr);
            return;
        }
        auto* call = reinterpret_cast<seccomp_notif*>(request_.data());
        std::fill(request_.begin(), request_.end(), 0);
        if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, call) != 0)
            return;   // the caller is gone
        auto* reply = reinterpret_cast<seccomp_notif_resp*>(answer_.data());
        std::fill(answer_.begin(), answer_.end(), 0);
        reply->id = call->id;
        answer(*call, *reply);
        ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, reply);
    }

private:
#if defined(__x86_64__)
    static constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    static constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    static constexpr std::uint32_t native_arch = AUDIT_ARCH_ARM;
#else
    static constexpr std::uint32_t native_arch = AUDIT_ARCH_I386;
#endif

    void answer(const seccomp_notif& call, seccomp_notif_resp& reply)
    {
        const auto pid = static_cast<pid_t>(call.pid);
        const unsigned long request = static_cast<std::uint32_t>(call.data.args[1]);
        char link[64], target[64] = {};
        std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(pid),
                      static_cast<unsigned long long>(call.data.args[0]));
        if (::readlink(link, target, sizeof target - 1) < 0 || std::strcmp(target, gpio_device) != 0) {
            reply.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            return;
        }
        dvr::gpio::gpio_data data {};
        iovec local {&data, sizeof data};
        iovec remote {reinterpret_cast<void*>(static_cast<std::uintptr_t>(call.data.args[2])), sizeof data};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof data)) {
            reply.error = -EFAULT;
            return;
        }
        if (device_ < 0)
            device_ = dev_open(gpio_device, O_RDWR);
        const int result = dev_ioctl(device_, request, &data);
        if (result < 0) {
            reply.error = -errno;
            return;
        }
        if (request == dvr::gpio::GPIO_READ_BIT &&
            ::process_vm_writev(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof data)) {
            reply.error = -EFAULT;
            return;
        }
        reply.val = result;
    }

    static constexpr const char* gpio_device = "/dev/higpio";
    int listener_;
    int device_ = -1;
    std::vector<unsigned char> request_, answer_;
};

bool watchdog_armed(const char* path)
{
    char text[256] = {};
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return got > 0 && std::strstr(text, "armed = 1");
}

// fwkeeper as the recorder starts it: "./fwkeeper" in the package's directory. The board's
// reset ends it and everything it started, `period` seconds after the watchdog was armed
// (the board's 2 s; 0 where only the time until then counts). A run that neither arms the
// watchdog nor ends is given up after a while, as a board that never resets.
int upgrade(const char* watchdog, double period, const char* dir, const std::string& results,
            char** args)
{
    constexpr double give_up = 120;
    ::unlink(watchdog);
    int out = ::open((results + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open((results + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
        std::fprintf(stderr, "vm_guest: cannot write into %s: %s\n", results.c_str(),
                     std::strerror(errno));
        return 2;
    }
    std::vector<char*> argv {const_cast<char*>("./fwkeeper")};
    for (char** a = args; *a; ++a)
        argv.push_back(*a);
    argv.push_back(nullptr);
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return 2;
    const double start = now();
    pid_t pid = spawn([&] {
        ::setpgid(0, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!GpioStandIn::install(channel[1])) {
            std::fprintf(stderr, "vm_guest: no seccomp listener: %s\n", std::strerror(errno));
            return;
        }
        if (::chdir(dir) == 0)
            ::execv(argv[0], argv.data());
    });
    if (pid < 0)
        return 2;
    ::setpgid(pid, pid);
    ::close(out);
    ::close(err);
    ::close(channel[1]);
    const int listener = GpioStandIn::receive(channel[0]);
    ::close(channel[0]);
    if (listener < 0) {
        std::fprintf(stderr, "vm_guest: the GPIO stand-in did not start\n");
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 2;
    }
    GpioStandIn gpio(listener);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status))
                std::fprintf(stderr, "fwkeeper ended with status %d, the watchdog not armed\n",
                             WEXITSTATUS(status));
            else
                std::fprintf(stderr, "fwkeeper killed by signal %d, the watchdog not armed\n",
                             WTERMSIG(status));
            return 1;
        }
        if (watchdog_armed(watchdog) || now() - start > give_up) {
            const double armed = now() - start;
            const double reset = now() + period;
            while (now() < reset)
                gpio.serve(5);
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            if (armed > give_up) {
                std::fprintf(stderr, "fwkeeper neither armed the watchdog nor ended in %.0f s\n",
                             give_up);
                return 1;
            }
            std::printf("watchdog armed after %.3f s\n", armed);
            return 0;
        }
        gpio.serve(5);
    }
}

int timed(char** command)
{
    const double start = now();
    pid_t pid = spawn([&] { ::execvp(command[0], command); });
    if (pid < 0)
        return 2;
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("took %.3f s\n", now() - start);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int usage()
{
    std::fputs("usage: vm_guest scenarios DEVICE | rtc-scenarios DEVICE | scsi-scenarios DEVICE | "
               "ecc-layout DEVICE | dirty DEVICE | "
               "upgrade WATCHDOG PERIOD DIR RESULTS [ARG...] | time COMMAND...\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    if (command == "scenarios" && argc == 3)
        return Scenarios(argv[2]).run();
    if (command == "rtc-scenarios" && argc == 3) {
        for (const std::string& line : dvr::test::rtc_scenario(argv[2]))
            std::printf("%s\n", line.c_str());
        return 0;
    }
    if (command == "scsi-scenarios" && argc == 3)
        return scsi_scenarios(argv[2]);
    if (command == "ecc-layout" && argc == 3)
        return ecc_layout(argv[2]);
    if (command == "dirty" && argc == 3)
        return dirty(argv[2]);
    if (command == "upgrade" && argc >= 6)
        return upgrade(argv[2], std::atof(argv[3]), argv[4], argv[5], argv + 6);
    if (command == "time")
        return timed(argv + 2);
    return usage();
}
