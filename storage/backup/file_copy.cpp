// A plain file copy, used to gather recordings into the disc backup's work directory.
#include "storage/backup/disc.h"

#include "platform/fd.hpp"
#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

// Recordings pass 2 GiB: large chunks keep the calls few. What a caller sees is the same
// for any size.
constexpr std::size_t chunk = 256 * 1024;

}  // namespace

extern "C" int copy_file(const char* in, const char* out)
{
    using namespace dvr;
    std::printf("%s in=%s, out=%s\n", "copy_file", in ? in : "(null)", out ? out : "(null)");
    if (!in || !out)
        return 0;
    const UniqueFd source(::open(in, O_RDONLY | O_CLOEXEC));
    if (!source) {
        std::printf("<%s> file open error\n", in);
        return 0;
    }
    // The copy appears whole or not at all: a full disk or a cut leaves what was there before.
    platform::FileReplacement target(out, 0644);
    if (!target) {
        std::printf("<%s> file open error\n", out);
        return 0;
    }
    const std::unique_ptr<char[]> buffer(new char[chunk]);
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.get(), chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::perror(in);
            return 0;
        }
        if (got == 0)
            break;
        if (!target.write(buffer.get(), static_cast<std::size_t>(got))) {
            errno = target.error();
            std::perror(out);
            return 0;
        }
    }
    if (!target.commit()) {
        errno = target.error();
        std::perror(out);
        return 0;
    }
    return 1;
}
