#include "tools/simrec/recorder.hpp"

#include "tools/simrec/flash_check.hpp"

#include "platform/emul/board.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"
#include "tools/screen/screen_png.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace dvr::simrec {
namespace {

using namespace std::chrono_literals;

// The recorder's own programs that an upgrade stops by name.
const char* const recorder_programs[] = {
    "brisolt", "harlip", "nano-X", "quarnelbistow", "vornakelstrimodane", "sulbretanix",
    "plomiskavent", "gruvelant", "zintorabel", "feskavort",
};

// Older boards: the shared-memory segments of the recorder's programs.
const int older_shm_keys[] = {0x201, 0x700, 0x206};

constexpr const char* boot_cmdline =
    "mem=192M console=ttyAMA0,115200 root=/dev/mtdblock3 rootfstype=yaffs2 version=1.07\n";

constexpr const char* old_version = installed_image_version;
constexpr const char* new_version = package_image_version;

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const void* data, std::size_t size, off_t at, const std::string& path)
{
    if (!platform::write_all_at(fd, data, size, at).whole)
        fail("pwrite " + path);
}

UniqueFd create_file(const std::string& path, mode_t mode = 0644)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        fail("open " + path);
    return fd;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string mtd_path(int mtd)
{
    return "/dev/mtd" + std::to_string(mtd);
}

// The versions in the package's table and in the installed one.
std::string package_version(std::string_view image)
{
    if (image == "UBOOT")
        return "2017.06-r2";
    if (image == "KERNEL")
        return "3.18.20-r7";
    if (image == "RAMDISK")
        return "1.4.2";
    return "2.7.0";
}

std::string installed_version(std::string_view image)
{
    if (image == "UBOOT")
        return "2016.11-r1";
    if (image == "KERNEL")
        return "3.18.20-r5";
    if (image == "RAMDISK")
        return "1.3.9";
    return "2.6.3";
}

// The version the installed table gives for an image.
std::string installed_version(const Options& options, std::string_view image)
{
    return options.same_versions.count(std::string(image)) ? package_version(image)
                                                           : installed_version(image);
}

// Older boards: the whole version files of the application image.
std::string package_version_file()
{
    return "V" + package_version("APPS") + " build 20161118\n";
}


// A splash picture: a frame and a band in the board's colours, stored with bit 15 inverted
// (a stored 0 shows opaque).
void splash_picture(std::span<unsigned char> out, bool usb)
{
    std::memcpy(out.data(), "SPLASH1920x1080", splash_header);
    const std::uint16_t background = usb ? 0x0140 : 0x0010;  // dark green / dark blue
    const std::uint16_t band = usb ? 0x03E0 : 0x4210;
    unsigned char* px = out.data() + splash_header;
    for (std::size_t y = 0; y < 1080; ++y)
        for (std::size_t x = 0; x < 1920; ++x) {
            bool frame = x < 8 || x >= 1912 || y < 8 || y >= 1072;
            bool in_band = y >= 300 && y < 460;
            std::uint16_t c = frame || in_band ? band : background;
            px[2 * (y * 1920 + x)] = static_cast<unsigned char>(c & 0xFF);
            px[2 * (y * 1920 + x) + 1] = static_cast<unsigned char>(c >> 8);  // bit 15 clear
        }
}

void set_raw(int fd)
{
    termios t {};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}

std::string gpio_state(const char* name)
{
    return std::string(gpio_state_dir) + "/" + name;
}

double monotonic_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// When the emulated watchdog's count started (monotonic clock), while it is armed.
std::optional<double> watchdog_started()
{
    std::string text;
    try {
        text = world::read_file(gpio_state("watchdog"));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::size_t at = text.find("since = ");
    if (text.find("armed = 1") == std::string::npos || at == std::string::npos)
        return std::nullopt;
    return std::strtod(text.c_str() + at + 8, nullptr);
}

bool restart_noted()
{
    try {
        return world::read_file(restart_state).find("since = ") != std::string::npos;
    } catch (const std::system_error&) {
        return false;
    }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> register_writes()
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::string text;
    try {
        text = world::read_file(gpio_state("registers"));
    } catch (const std::system_error&) {
        return writes;
    }
    std::istringstream lines(text);
    std::uint32_t offset = 0, value = 0;
    while (lines >> offset >> value)
        writes.emplace_back(offset, value);
    return writes;
}

// A process with a terminating signal pending is on its way out, however busy the machine.
bool dying(pid_t pid)
{
    std::string status;
    try {
        status = world::read_file("/proc/" + std::to_string(pid) + "/status");
    } catch (const std::system_error&) {
        return false;
    }
    const unsigned long long fatal = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGKILL - 1));
    for (const char* key : {"\nSigPnd:", "\nShdPnd:"}) {
        std::size_t at = status.find(key);
        if (at != std::string::npos &&
            std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 16) & fatal)
            return true;
    }
    return false;
}

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool moment_due(const Options& options, const Run& run)
{
    return !options.moment_text.empty() && !run.moment_seen &&
           (run.out.find(options.moment_text) != std::string::npos ||
            run.err.find(options.moment_text) != std::string::npos);
}

// Holds the program still while the screen is saved. Returns the program's process number
// when it ended meanwhile (its status in `status`), else 0.
pid_t hold_for_moment(pid_t pid, int& status, const Options& options, Run& run)
{
    run.moment_seen = true;
    ::kill(pid, SIGSTOP);
    int held = 0;
    pid_t got = ::waitpid(pid, &held, WUNTRACED);
    run.moment_saved = screen::save_png(screen_device, options.moment_png, run.screen_error);
    if (got == pid && WIFSTOPPED(held)) {
        ::kill(pid, SIGCONT);
        return 0;
    }
    status = held;
    return got;
}

}  // namespace

struct Recorder::Daemon {
    std::string name;
    pid_t pid;
    bool gc_thread;
};

Recorder::Recorder(Options options) : options_(std::move(options)) {}

Recorder::~Recorder()
{
    for (const Daemon& d : daemons_) {
        ::kill(d.pid, SIGKILL);
        ::waitpid(d.pid, nullptr, 0);
    }
}

std::string package_dir(const Options& options)
{
    // A USB upgrade runs from the memory stick; a normal one from a downloaded copy.
    return options.args.size() == 1 ? "/usba/update" : "/tmp/update";
}

std::string Recorder::package_dir() const
{
    return simrec::package_dir(options_);
}

std::string Recorder::dvrinfo_text(Board board)
{
    if (board == Board::newer)
        return "model: NVR-1652\n"
               "vendor: OEM_UXA\n"
               "cpu: HI3521A\n"
               "muxer: MX21\n"
               "decoder: VDX616\n"
               "encoder: ENC21\n"
               "video chip: VGA21\n"
               "video decoder: VDX616\n"
               "video encoder: NONE\n"
               "video output: PAL\n"
               "flash: NAND\n"
               "ram size: 0x20000000\n"
               "flash size: 0x8000000\n"
               "flash kernel start: 0x100000\n"
               "flash app start: 0x3700000\n"
               "video channel number: 16\n"
               "total frame number: 400\n"
               "audio channel number: 4\n"
               "sensor port number: 16\n"
               "alarm port number: 4\n"
               "spot channel number: 1\n"
               "enc frame: 400\n"
               "dec frame: 240\n"
               "encoder chip count: 1\n"
               "network frame: 200\n"
               "jpeg frame: 16\n"
               "hdd port: 2\n"
               "audio chip: AUX32\n"
               "audio encoder: G711\n"
               "hd_sd_type: HD\n"
               "hw oem: UXA\n"
               "rtc: HIRTC\n";
    return "model: DVR-0841\n"
           "vendor: OEM_UXA\n"
           "cpu: HI3520D\n"
           "muxer: MX20\n"
           "decoder: VDX208\n"
           "encoder: ENC20\n"
           "video chip: VGA20\n"
           "video decoder: VDX208\n"
           "video encoder: NONE\n"
           "video output: NTSC\n"
           "flash: NOR\n"
           "ram size: 0x10000000\n"
           "flash size: 0x2000000\n"
           "flash kernel start: 0x80000\n"
           "flash app start: 0x1420000\n"
           "video channel number: 8\n"
           "total frame number: 240\n"
           "audio channel number: 4\n"
           "sensor port number: 8\n"
           "alarm port number: 1\n"
           "spot channel number: 1\n"
           "hdd port: 1\n"
           "hw oem: UXA\n"
           "rtc: XRTC8\n";
}

void Recorder::write_flash()
{
    const Layout& l = layout(options_.board);
    world::make_dirs(flash_state_dir);
    const std::uint32_t page = l.nand ? l.writesize : 4096;
    std::vector<unsigned char> buf(1 << 20);
    std::vector<unsigned char> oob_buf;

    for (const Partition& part : l.partitions) {
        std::string dev = mtd_path(part.mtd);
        ::unlink(dev.c_str());
        if (options_.missing_devices.count(part.mtd))
            continue;
        std::ostringstream d;
        d << "device = mtd\ntype = " << (l.nand ? "nand" : "nor") << "\nsize = " << part.size
          << "\nerasesize = " << l.erasesize << "\n";
        if (l.nand)
            d << "writesize = " << l.writesize << "\noobsize = " << l.oobsize << "\n";
        d << "data = " << flash_state_path(part.mtd, "data") << "\n";
        if (l.nand)
            d << "oob = " << flash_state_path(part.mtd, "oob") << "\n";
        write_device_node(part.mtd, d.str());

        std::string data_path = flash_state_path(part.mtd, "data");
        if (options_.keep_flash && exists(data_path))
            continue;
        ::unlink(flash_state_path(part.mtd, "faults").c_str());
        ::unlink(flash_state_path(part.mtd, "bad").c_str());
        // The old firmware in its partition (erased flash in the others).
        const Region* region = nullptr;
        for (const Region& r : l.regions)
            if (r.mtd == part.mtd)
                region = &r;
        UniqueFd data = create_file(data_path);
        UniqueFd oob = l.nand ? create_file(flash_state_path(part.mtd, "oob")) : UniqueFd();
        oob_buf.assign(static_cast<std::size_t>(part.size / page) * l.oobsize, 0xFF);
        for (std::uint32_t at = 0; at < part.size; at += static_cast<std::uint32_t>(buf.size())) {
            std::size_t n = std::min<std::size_t>(buf.size(), part.size - at);
            if (region) {
                for (std::size_t off = 0; off < n; off += page) {
                    std::uint32_t p = static_cast<std::uint32_t>((at + off) / page);
                    image_page(region->image, old_version, p, std::span(buf).subspan(off, page));
                    if (region->oob)
                        image_oob(region->image, old_version, p,
                                  std::span(oob_buf).subspan(std::size_t(p) * l.oobsize, l.oobsize));
                }
            } else {
                std::fill(buf.begin(), buf.end(), 0xFF);
            }
            write_all(data.get(), buf.data(), n, at, data_path);
        }
        if (oob)
            write_all(oob.get(), oob_buf.data(), oob_buf.size(), 0, flash_state_path(part.mtd, "oob"));
    }
}

// The description of a partition with its faults, or a plain file where the options want
// a node that is no flash at all.
void Recorder::write_device_node(int mtd, const std::string& description)
{
    std::string dev = mtd_path(mtd);
    if (options_.plain_devices.count(mtd)) {
        world::write_file(dev, "not a flash partition\n");
        return;
    }
    auto faults = options_.flash_faults.find(mtd);
    world::write_file(dev, description + fault_description(mtd, faults == options_.flash_faults.end()
                                                                    ? FlashFaults{}
                                                                    : faults->second));
}

void write_package(const Options& options, const std::string& dir)
{
    const Layout& l = layout(options.board);
    world::make_dirs(dir);
    for (const std::string& name : list_dir(dir))
        if (::unlink((dir + "/" + name).c_str()) != 0)
            ::rmdir((dir + "/" + name).c_str());

    if (options.package && options.package_unreadable) {
        // Opens for reading, and every read fails (EISDIR).
        world::make_dirs(dir + "/flash.bin");
    } else if (options.package) {
        std::string path = dir + "/flash.bin";
        UniqueFd fd = create_file(path);
        std::vector<unsigned char> buf;
        for (const Region& r : l.regions) {
            buf.resize(r.size);
            package_region(l, r, new_version, buf);
            write_all(fd.get(), buf.data(), buf.size(), static_cast<off_t>(r.offset), path);
        }
        if (l.splash_normal) {
            buf.assign(splash_header + splash_pixels, 0);
            splash_picture(buf, false);
            write_all(fd.get(), buf.data(), buf.size(), static_cast<off_t>(l.splash_normal), path);
            splash_picture(buf, true);
            write_all(fd.get(), buf.data(), buf.size(), static_cast<off_t>(l.splash_usb), path);
        }
        if (::ftruncate(fd.get(), static_cast<off_t>(options.package_bytes.value_or(l.package_size))) != 0)
            fail("ftruncate " + path);
    }

    std::string table;
    for (const Region& r : l.regions)
        table += std::string(r.image) + " = " + package_version(r.image) + "\n";
    if (options.package_table == PackageTable::directory)
        world::make_dirs(dir + "/up_table");
    else
        world::write_file(dir + "/up_table", table);
    if (options.board == Board::older)
        world::write_file(dir + "/version", package_version_file());

    std::string program = world::read_file(options.fwkeeper);
    world::write_file(dir + "/fwkeeper", program, 0755);
}

void Recorder::write_package()
{
    simrec::write_package(options_, package_dir());
}

std::string installed_up_table(const Options& options)
{
    std::string table;
    for (const Region& r : layout(options.board).regions)
        table += std::string(r.image) + " = " + installed_version(options, r.image) + "\n";
    return table;
}

std::string installed_version_file(const Options& options)
{
    return options.same_versions.count("APPS") ? package_version_file()
                                               : "V" + installed_version("APPS") + " build 20160512\n";
}

void Recorder::write_application()
{
    const std::string app = application_dir;
    world::make_dirs(app + "/oem_data/logo");
    if (options_.dvrinfo)
        world::write_file(app + "/dvrinfo", dvrinfo_text(options_.board));
    else
        ::unlink((app + "/dvrinfo").c_str());
    world::write_file(app + "/k_version", "3.18.20\n");

    world::write_file(app + "/up_table", installed_up_table(options_));
    if (options_.board == Board::older) {
        world::write_file(app + "/version", installed_version_file(options_));
    } else {
        std::vector<unsigned char> pic(splash_header + splash_pixels);
        splash_picture(pic, false);
        world::write_file(app + "/oem_data/logo/up.bmp",
                          std::string_view(reinterpret_cast<char*>(pic.data()), pic.size()));
        splash_picture(pic, true);
        world::write_file(app + "/oem_data/logo/usb_up.bmp",
                          std::string_view(reinterpret_cast<char*>(pic.data()), pic.size()));
    }
    for (const char* name : recorder_programs) {
        std::string link = app + "/" + name;
        ::unlink(link.c_str());
        if (::symlink("/usr/bin/sleep", link.c_str()) != 0)
            fail("symlink " + link);
    }

    static bool cmdline_bound = false;
    if (!cmdline_bound) {
        world::bind_proc_fixture("/proc/cmdline", boot_cmdline);
        cmdline_bound = true;
    }
    if (options_.board == Board::newer) {
        world::make_dirs("/sys/module/yaffs/parameters");
        world::write_file(yaffs_gc_control, "1\n");
    } else {
        for (int key : older_shm_keys)
            if (::shmget(key, 4096, IPC_CREAT | 0644) < 0)
                fail("shmget");
    }
}

// The board's GPIO driver, emulated; its pins and watchdog start as after power-on.
void Recorder::write_gpio()
{
    world::make_dirs(gpio_state_dir);
    for (const char* name : {"pins", "inputs", "registers", "watchdog"})
        ::unlink(gpio_state(name).c_str());
    if (!options_.gpio) {
        ::unlink("/dev/higpio");
        return;
    }
    world::write_file("/dev/higpio", "device = gpio\n"
                                     "pins = " + gpio_state("pins") + "\n"
                                     "inputs = " + gpio_state("inputs") + "\n"
                                     "registers = " + gpio_state("registers") + "\n"
                                     "watchdog = " + gpio_state("watchdog") + "\n");
}

// The framebuffer layers: the display's, the one that HI3531 boards show the picture on
// (it compresses), and the cursor layer. Each run starts with a dark screen.
void Recorder::write_screen()
{
    struct Layer {
        const char* name;
        const char* settings;
    };
    const Layer layers[] = {
        {"fb0", "memory = 8100K\nxres = 1920\nyres = 1080\n"},
        {"fb1", "memory = 8100K\nxres = 1920\nyres = 1080\ncompression = yes\n"},
        {"fb2", "xres = 128\nyres = 128\n"},
    };
    world::make_dirs(screen_state_dir);
    for (const Layer& layer : layers) {
        const std::string state = std::string(screen_state_dir) + "/" + layer.name;
        ::unlink((state + ".pixels").c_str());
        ::unlink((state + ".state").c_str());
        world::write_file(std::string("/dev/") + layer.name,
                          std::string("device = fb\n") + layer.settings + "pixels = " + state +
                              ".pixels\nstate = " + state + ".state\n");
    }
}

// The board settings the world wrote, with the read fault of the package's flash.bin or
// up_table when there is one (the board has one such setting).
void Recorder::write_board_settings()
{
    const char* path = "/dev/emulation";
    std::istringstream lines(world::read_file(path));
    std::string settings;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("read_fails", 0) != 0)
            settings += line + "\n";
    const std::optional<PackageReadFault>& f = options_.package_read_fault;
    const bool table = options_.package_table == PackageTable::unreadable;
    if (f && table)
        throw std::logic_error("simrec: one file of the package can be unreadable, not two");
    if (f)
        settings += "read_fails = " + package_dir() + "/flash.bin " + std::to_string(f->offset) +
                    " " + std::to_string(f->passes) + "\n";
    if (table)
        settings += "read_fails = " + package_dir() + "/up_table 0\n";
    world::write_file(path, settings);
}

void Recorder::lay_out()
{
    write_flash();
    write_package();
    write_application();
    write_gpio();
    write_screen();
    write_board_settings();
}

void Recorder::start_daemons()
{
    auto spawn = [this](const std::string& name, const std::string& path, bool gc_thread) {
        // The program must carry its own name before fwkeeper looks for it: the parent
        // waits until its exec is done. (A close-on-exec pipe is not enough: the kernel
        // closes it before it renames the process.) Under qemu-user the child has by then
        // also started the emulator's own thread, which takes a process number: the next
        // number chosen below stays free for the next program.
        pid_t pid = ::fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            ::execl(path.c_str(), path.c_str(), "100000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!world::wait_exec(pid, path.substr(path.rfind('/') + 1)))
            fail("exec " + path);
        daemons_.push_back({name, pid, gc_thread});
    };
    for (const char* name : recorder_programs)
        spawn(name, std::string(application_dir) + "/" + name, false);

    if (options_.board == Board::older) {
        // The jffs2 garbage collectors stand in for kernel threads with three-digit process
        // numbers, which is what the upgrade's "ps | grep | cut" lookup reads on a board.
        world::make_dirs("/run/kthreads");
        for (int mtd = 3; mtd <= 6; ++mtd) {
            std::string name = "jffs2_gcd_mtd" + std::to_string(mtd);
            std::string link = "/run/kthreads/" + name;
            ::unlink(link.c_str());
            if (::symlink("/usr/bin/sleep", link.c_str()) != 0)
                fail("symlink " + link);
            // Without it the numbers are small and the lookup finds none: that is reported.
            UniqueFd last(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
            std::string pid_before = std::to_string(100 + 11 * mtd);
            if (last && ::write(last.get(), pid_before.data(), pid_before.size()) < 0)
                last.reset();
            spawn(name, link, true);
        }
    }
}

void Recorder::collect_daemons(Run& run)
{
    for (const Daemon& d : daemons_) {
        int status = 0;
        pid_t got = ::waitpid(d.pid, &status, WNOHANG);
        if (got == 0 && dying(d.pid))
            got = ::waitpid(d.pid, &status, 0);
        bool gone = got == d.pid;
        if (!gone) {
            ::kill(d.pid, SIGKILL);
            ::waitpid(d.pid, nullptr, 0);
        }
        if (d.gc_thread) {
            if (gone)
                run.gc_threads_killed.push_back(d.name);
        } else {
            (gone ? run.stopped : run.left_running).push_back(d.name);
        }
    }
    daemons_.clear();
}

Run Recorder::run()
{
    Run result;
    world::clear_recorded_commands();
    // Each run starts from a board just switched on: its watchdog is not running.
    for (const char* name : {"registers", "watchdog"})
        ::unlink(gpio_state(name).c_str());
    ::unlink(restart_state);
    if (options_.board == Board::newer)
        result.gc_control_before = world::read_file(yaffs_gc_control);
    const FlashDigests flash_before = flash_digests(options_);
    start_daemons();

    int out_master = -1, out_slave = -1, err_master = -1, err_slave = -1;
    if (::openpty(&out_master, &out_slave, nullptr, nullptr, nullptr) != 0 ||
        ::openpty(&err_master, &err_slave, nullptr, nullptr, nullptr) != 0)
        fail("openpty");
    UniqueFd out_m(out_master), out_s(out_slave), err_m(err_master), err_s(err_slave);
    set_raw(out_slave);
    set_raw(err_slave);

    std::vector<std::string> argv_text = {"./fwkeeper"};
    argv_text.insert(argv_text.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string dir = package_dir();
    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out_slave, 1);
        ::dup2(err_slave, 2);
        for (int fd : {null, out_master, out_slave, err_master, err_slave})
            ::close(fd);
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    out_s.reset();
    err_s.reset();

    auto read_from = [&result](int fd, bool error) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        std::string text(buf, static_cast<std::size_t>(n));
        (error ? result.err : result.out) += text;
        if (!result.transcript.empty() && result.transcript.back().error == error)
            result.transcript.back().text += text;
        else
            result.transcript.push_back({error, text});
        return true;
    };
    // What the terminals hold, until `timeout_ms` pass without a byte or both end: a
    // terminal's master ends (EIO) once every process that had its other side open is gone
    // and the last of what they wrote has been read.
    auto drain = [&](int timeout_ms) {
        bool open[2] = {true, true};
        while (open[0] || open[1]) {
            pollfd fds[2] = {{open[0] ? out_m.get() : -1, POLLIN, 0}, {open[1] ? err_m.get() : -1, POLLIN, 0}};
            if (::poll(fds, 2, timeout_ms) <= 0)
                return;
            for (int i = 0; i < 2; ++i)
                if (open[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    open[i] = read_from(fds[i].fd, i == 1);
        }
    };
    // The rest of the output once the program and its processes are gone, however long a
    // busy machine takes to pass it on: read to the end, not for a while.
    const int to_the_end = static_cast<int>(std::chrono::milliseconds(world::wait_guard).count());

    // The board's reset ends the program and everything it started: the process group.
    auto end_program = [&] {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    std::vector<bool> sent(options_.signals.size(), false);
    std::size_t events_done = 0;
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    const double scale = options_.hardware_watchdog ? 1.0 : emul::wait_scale();
    const double period = std::chrono::duration<double>(watchdog_period).count() * scale;
    result.watchdog_period = std::chrono::milliseconds(static_cast<long long>(period * 1000));
    std::optional<double> failed_at;   // when it said "upgrade failed"
    for (;;) {
        drain(10);
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (!sent[i] && result.out.find(options_.signals[i].after) != std::string::npos) {
                ::kill(pid, options_.signals[i].signo);
                sent[i] = true;
                result.signals_sent.push_back(options_.signals[i].signo);
            }
        while (events_done < options_.events.size() &&
               result.out.find(options_.events[events_done].after) != std::string::npos)
            options_.events[events_done++].act();
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == 0 && moment_due(options_, result))
            got = hold_for_moment(pid, status, options_, result);
        if (got == pid) {
            drain(to_the_end);
            if (WIFEXITED(status)) {
                result.exited = true;
                result.exit_status = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                result.signal = WTERMSIG(status);
            }
            break;
        }
        // A restart the kernel was asked for is at once.
        if (restart_noted()) {
            end_program();
            drain(to_the_end);
            result.restarted = true;
            break;
        }
        // The watchdog's time is measured on the monotonic clock from the moment the
        // emulated driver started its count, as the hardware's counter would.
        if (std::optional<double> started = watchdog_started();
            started && monotonic_seconds() - *started >= period) {
            double after = monotonic_seconds() - *started;
            end_program();
            drain(to_the_end);
            result.watchdog_reset = true;
            result.reset_after = std::chrono::milliseconds(static_cast<long long>(after * 1000));
            break;
        }
        // A failed upgrade leaves the board to a technician: the program neither reboots nor
        // ends. A watchdog period after it said so, the board is taken as waiting.
        if (!failed_at && result.out.find("upgrade failed\n") != std::string::npos)
            failed_at = monotonic_seconds();
        if (failed_at && monotonic_seconds() - *failed_at >= period && !watchdog_started()) {
            end_program();
            drain(to_the_end);
            result.waiting = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            end_program();
            drain(to_the_end);
            break;
        }
    }

    result.commands = world::recorded_commands();
    result.register_writes = register_writes();
    collect_daemons(result);
    result.screen = emul::read_screen(screen_device, result.screen_error);
    if (result.screen && !options_.screen_png.empty())
        result.screen_saved =
            screen::write_png(*result.screen, options_.screen_png, result.screen_error);
    result.package_left = list_dir(dir);
    if (options_.board == Board::newer)
        result.gc_control_after = world::read_file(yaffs_gc_control);
    else
        for (int key : older_shm_keys)
            if (::shmget(key, 0, 0) < 0 && errno == ENOENT)
                result.shm_keys_removed.push_back(key);
    result.images = check_flash(options_, flash_before, result.out);
    return result;
}

namespace {

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string screen_report(const Options& options, const Run& run)
{
    std::ostringstream r;
    r << "\n-- screen (" << screen_device << ") --\n";
    if (!run.screen) {
        r << "  cannot be read: " << run.screen_error << "\n";
        return r.str();
    }
    const emul::Screen& s = *run.screen;
    if (s.shown)
        r << "  shown: " << s.xres << " x " << s.yres << " visible, display buffer "
          << s.xres_virtual << " x " << s.yres_virtual << "\n";
    else
        r << "  nothing shown (the layer was never switched on)\n";
    if (!options.moment_text.empty()) {
        r << "  when \"" << options.moment_text << "\" appeared: ";
        if (!run.moment_seen)
            r << "it never did, nothing saved\n";
        else if (run.moment_saved)
            r << "saved to " << options.moment_png << "\n";
        else
            r << "not saved: " << run.screen_error << "\n";
    }
    if (!options.screen_png.empty()) {
        if (run.screen_saved)
            r << "  at the end: saved to " << options.screen_png << "\n";
        else
            r << "  at the end: not saved: " << run.screen_error << "\n";
    }
    return r.str();
}

// The injected faults of a partition, as its description gives them.
void report_faults(std::ostream& r, const Options& options, int mtd)
{
    auto faults = options.flash_faults.find(mtd);
    if (faults == options.flash_faults.end() || options.plain_devices.count(mtd))
        return;
    std::istringstream lines(fault_description(mtd, faults->second));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("faults =", 0) != 0 && line.rfind("marked_bad =", 0) != 0)
            r << "      " << line << "\n";
}

}  // namespace

std::string report(const Options& options, const Run& run)
{
    std::ostringstream r;
    const bool usb = options.args.size() == 1;
    r << "== simulated recorder: " << board_name(options.board) << " board, "
      << (usb ? "USB mode" : "normal mode") << " (" << options.args.size()
      << (options.args.size() == 1 ? " argument" : " arguments") << ") ==\n";
    const Layout& l = layout(options.board);
    if (l.nand)
        r << "flash: NAND, " << l.writesize << "-byte pages with " << l.oobsize
          << " out-of-band bytes, " << l.erasesize / 1024 << " KiB erase blocks\n";
    else
        r << "flash: NOR, " << l.erasesize / 1024 << " KiB erase blocks\n";
    for (const Partition& p : l.partitions) {
        r << "  /dev/mtd" << p.mtd << "  " << p.size / 1024 << " KiB";
        if (options.missing_devices.count(p.mtd))
            r << "  (no device node)";
        else if (options.plain_devices.count(p.mtd))
            r << "  (the node is a plain file, no flash)";
        else if (p.image)
            r << "  " << p.image;
        r << "\n";
        report_faults(r, options, p.mtd);
    }
    r << "package: " << package_dir(options) << " with "
      << (!options.package              ? ""
          : options.package_unreadable ? "flash.bin (a directory: it cannot be read), "
                                       : "flash.bin (" +
                                             std::to_string(options.package_bytes.value_or(l.package_size)) +
                                             " bytes), ")
      << (options.package_table == PackageTable::directory    ? "up_table (a directory), "
          : options.package_table == PackageTable::unreadable ? "up_table (it cannot be read), "
                                                              : "up_table, ")
      << (options.board == Board::older ? "version, " : "") << "fwkeeper\n";
    if (!options.gpio)
        r << "no /dev/higpio: the watchdog cannot be armed\n";
    if (const std::optional<PackageReadFault>& f = options.package_read_fault) {
        char at[32];
        std::snprintf(at, sizeof at, "0x%llx", static_cast<unsigned long long>(f->offset));
        r << "  flash.bin cannot be read at " << at << " after " << f->passes
          << (f->passes == 1 ? " read" : " reads") << " of it\n";
    }
    r << "\n-- versions: package / installed, and fwkeeper's decision --\n";
    for (const Region& region : l.regions) {
        const std::string image = region.image;
        std::string versions = "always rewritten";
        if (options.board == Board::older && image == "APPS")
            versions = "version files: " + trimmed(package_version_file()) + " / " +
                       trimmed(installed_version_file(options));
        else if (std::find(l.versioned.begin(), l.versioned.end(), image) != l.versioned.end())
            versions = package_version(image) + " / " + installed_version(options, image);
        std::string said = "-";
        for (const ImageCheck& c : run.images)
            if (c.image == image && !c.said.empty())
                said = c.said;
        char line[160];
        std::snprintf(line, sizeof line, "  %-8s %-60s %s\n", image.c_str(), versions.c_str(),
                      said.c_str());
        r << line;
    }
    r << "\n-- fwkeeper's output (standard error marked \"!\") --\n";
    for (const Output& o : run.transcript) {
        std::istringstream lines(o.text);
        std::string line;
        while (std::getline(lines, line))
            r << (o.error ? "! " : "  ") << line << "\n";
    }
    r << "\n-- shell commands it ran --\n";
    for (const std::string& c : run.commands)
        r << "  " << c << "\n";
    r << "\n-- what happened --\n";
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& x : v)
            s += (s.empty() ? "" : " ") + x;
        return s.empty() ? std::string("none") : s;
    };
    r << "  recorder programs stopped: " << join(run.stopped) << "\n";
    r << "  recorder programs left running: " << join(run.left_running) << "\n";
    if (options.board == Board::newer) {
        r << "  yaffs garbage collection control: " << trimmed(run.gc_control_before) << " -> "
          << trimmed(run.gc_control_after) << "\n";
    } else {
        r << "  jffs2 garbage collectors killed: " << join(run.gc_threads_killed) << "\n";
        std::vector<std::string> keys;
        for (int k : run.shm_keys_removed) {
            char t[16];
            std::snprintf(t, sizeof t, "0x%x", k);
            keys.emplace_back(t);
        }
        r << "  shared-memory segments removed: " << join(keys) << "\n";
    }
    r << "  package directory now holds: " << join(run.package_left) << "\n";
    if (!run.signals_sent.empty()) {
        std::vector<std::string> names;
        for (int signo : run.signals_sent)
            names.emplace_back(sigabbrev_np(signo) ? std::string("SIG") + sigabbrev_np(signo)
                                                   : std::to_string(signo));
        r << "  signals sent to fwkeeper: " << join(names) << "\n";
    }
    std::vector<std::string> writes;
    for (auto [offset, value] : run.register_writes)
        writes.push_back("(" + std::to_string(offset) + ", " + std::to_string(value) + ")");
    r << "  watchdog register writes (offset, value): " << join(writes) << "\n";
    r << "  fwkeeper: ";
    if (run.restarted) {
        r << "restarted the board itself (reboot(2)): the board was reset at once\n";
    } else if (run.watchdog_reset) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(run.reset_after.count()) / 1000);
        r << "board reset by watchdog " << seconds << " s after it was armed\n";
    } else if (run.waiting) {
        r << "said \"upgrade failed\" and waits, the watchdog not armed (ended by the simulator)\n";
    } else if (run.exited) {
        r << "exited with status " << run.exit_status << "\n";
    } else if (run.timed_out) {
        r << "the watchdog did not reset the board within " << options.timeout.count()
          << " ms (killed)\n";
    } else {
        r << "killed by signal " << run.signal << "\n";
    }
    report_flash(r, run.images);
    r << screen_report(options, run);
    return r.str();
}

}  // namespace dvr::simrec
