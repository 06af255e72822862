// The board description inside the library: typed fields and the shared dvrinfo reader.
#pragma once

#include "system/machine_info.h"
#include "system/record.hpp"

DVR_RECORD(dvr::mi, record, MACHINE_INFO_FIELDS, MACHINE_INFO_SIZE)

namespace dvr::mi {

inline rec::View<record> view(machine_info& m) { return rec::View<record>(m.bytes); }
inline rec::ConstView<record> view(const machine_info& m) { return rec::ConstView<record>(m.bytes); }

inline constexpr const char* dvrinfo_path = "/root/application/dvrinfo";
inline constexpr std::uint32_t library_stamp_value = 0x01339F4B;

// The library's reader and the upgrade program's trimmed copy of it read dvrinfo the same
// way; these are the places where they part.
struct ReaderFlavour {
    const char* name;          // printed in the failure lines
    bool upgrade_program;      // the upgrade program's own reader
};

inline constexpr ReaderFlavour library_reader {"system_global_fill_machine_info", false};
inline constexpr ReaderFlavour upgrade_reader {"up_system_global_fill_machine_info", true};

// Fills *machine_info_pointer; the result as system_global_fill_machine_info gives it.
int read_board_description(const ReaderFlavour& flavour);

}  // namespace dvr::mi
