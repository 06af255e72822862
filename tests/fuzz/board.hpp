// The board an input describes, for the parsers that consult the board description.
#pragma once

#include "system/machine_info.h"
#include "system/shared_segment.h"
#include "tests/fuzz/support.hpp"
#include "upgrade/upgrade.h"

#include <cstring>
#include <optional>
#include <string>

namespace dvr::fuzz {

// Reads `dvrinfo` (missing: no file) with the upgrade program's reader, which runs no
// command, into a cleared record that the library then points at.
inline const machine_info& use_board(const std::optional<std::string>& dvrinfo)
{
    lay_out("/root/application/dvrinfo", dvrinfo);
    static machine_info board;
    std::memset(board.bytes, 0, sizeof board.bytes);
    machine_info_pointer = &board;
    up_system_global_fill_machine_info();
    return board;
}

}  // namespace dvr::fuzz
