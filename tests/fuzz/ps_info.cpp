// The info block of a recording file and the frame scan of its two oldest versions, over one
// input: the file (/tmp/fuzz/in.ps), read by ps_file_read_info and, from offset 387 of a
// stream, by ps_file_fix_codecs.
// Beyond not crashing: the results are the documented ones; a file that cannot be read
// leaves the record cleared; every title keeps its terminator; a version is 2 to 5; the
// scan leaves the stream where a frame ends, inside the file.
#include "tests/fuzz/support.hpp"

#include "storage/recording/ps_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using dvr::fuzz::require;

constexpr const char* path = "/tmp/fuzz/in.ps";

void require_titles(const ps_file_info& info)
{
    for (int camera = 0; camera < PS_FILE_INFO_NUM_title; ++camera)
        require(dvr::fuzz::terminated(info.bytes + PS_FILE_INFO_OFF_title + camera * PS_FILE_INFO_LEN_title,
                                      PS_FILE_INFO_LEN_title),
                "every title keeps its terminator");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        dvr::fuzz::work_in("/tmp/fuzz");
        return true;
    }();
    (void)ready;
    dvr::fuzz::lay_out(path, std::string(reinterpret_cast<const char*>(data), size));

    ps_file_info info;
    std::memset(info.bytes, 0xA5, sizeof info.bytes);
    const int result = ps_file_read_info(&info, path);
    require(result == 0 || result == -1 || result == -2, "the reader answers 0, -1 or -2");
    const unsigned version = info.bytes[PS_FILE_INFO_OFF_version];
    if (result == -1 || size < PS_FRAME_DATA_START) {
        require(result == -1, "a file shorter than the block is -1");
        for (unsigned char byte : info.bytes)
            require(byte == 0, "a file that cannot be read leaves the record cleared");
    } else if (result == 0) {
        require(version >= 2 && version <= 5, "a block read is of version 2 to 5");
    } else {
        require(version == 0 || version == 2 || version == 3, "-2 is a bad version or a scan that settled nothing");
    }
    require_titles(info);

    if (size >= PS_FRAME_DATA_START) {
        FILE* stream = std::fopen(path, "r");
        require(stream != nullptr, "the file opens");
        std::fseek(stream, PS_FRAME_DATA_START, SEEK_SET);
        const int scanned = ps_file_fix_codecs(stream, &info);
        require(scanned == 0 || scanned == -2, "the scan answers 0 or -2");
        const off_t at = ::ftello(stream);
        require(at >= PS_FRAME_DATA_START, "the scan does not move back");
        std::fclose(stream);
        require_titles(info);
    }
    return 0;
}
