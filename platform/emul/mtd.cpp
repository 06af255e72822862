// Emulated MTD flash: a NAND or NOR partition whose contents live in state files.
//
// Description keys (platform/README.md):
//   device = mtd
//   type = nand | nor
//   size, erasesize        partition and erase-block size in bytes
//   writesize, oobsize     page and out-of-band size (NAND; NOR has 1 and 0)
//   data, oob              state files; default: the description's path + ".data" / ".oob"
// A state file that does not exist yet is created as erased flash (all 0xFF).
#include "platform/emul/emulated_device.hpp"
#include "platform/mtd_abi.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
};

class MtdDevice final : public EmulatedDevice {
public:
    MtdDevice(Geometry geometry, UniqueFd oob) : geometry_(geometry), oob_(std::move(oob)) {}

    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request == mtd::MEMGETINFO) {
            mtd::mtd_info_user info {};
            info.type = geometry_.nand ? mtd::MTD_NANDFLASH : mtd::MTD_NORFLASH;
            info.flags = geometry_.nand ? mtd::MTD_WRITEABLE
                                        : mtd::MTD_WRITEABLE | mtd::MTD_BIT_WRITEABLE;
            info.size = geometry_.size;
            info.erasesize = geometry_.erasesize;
            info.writesize = geometry_.writesize;
            info.oobsize = geometry_.oobsize;
            std::memcpy(arg, &info, sizeof info);
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }

private:
    Geometry geometry_;
    UniqueFd oob_;
};

bool read_geometry(const Description& d, Geometry& g, std::string& error)
{
    std::string bad = d.unknown_key({"type", "size", "erasesize", "writesize", "oobsize",
                                     "data", "oob"});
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
    } else {
        g.writesize = 1;
        g.oobsize = 0;
        if (d.find("writesize") || d.find("oobsize") || d.find("oob")) {
            error = "NOR flash has no pages or out-of-band bytes";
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

}  // namespace

OpenedDevice open_mtd(const Description& d, int flags)
{
    Geometry g;
    std::string error;
    if (!read_geometry(d, g, error)) {
        reject(d, error);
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
    return {std::move(data), std::make_unique<MtdDevice>(g, std::move(oob))};
}

}  // namespace dvr::emul
