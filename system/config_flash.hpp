// The configuration block's verified write as the library's save needs it.
#pragma once

namespace dvr::flash {

struct ConfigWrite {
    int last_write;   // the result of the last write, as config_flash_write gives it
    bool verified;    // the block read back as written
};

ConfigWrite write_config(const void* image, int length);

}  // namespace dvr::flash
