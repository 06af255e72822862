// Misuses of the records that must not compile, one per CASE; CASE 0 is the same code used
// rightly and must compile. Run by wrong_record.cmake.
#include "system/machine_info.hpp"
#include "system/system_global.hpp"

#include <array>

#define SAMPLE_IDX_ENTRY_FIELDS(F, R)    \
    F(R, idx_channel, 0, 1, 1, u8)       \
    F(R, idx_time, 8, 1, 4, i32)
DVR_RECORD(dvr::sample, idx_entry, SAMPLE_IDX_ENTRY_FIELDS, 28)

#if CASE == 5
#define BAD_FIELDS(F, R) F(R, bad_word, 0, 1, 4, u16)
DVR_RECORD(dvr::sample, bad_width, BAD_FIELDS, 8)
#elif CASE == 6
#define BAD_FIELDS(F, R) F(R, bad_first, 0, 1, 4, u32) F(R, bad_second, 2, 1, 2, u16)
DVR_RECORD(dvr::sample, bad_overlap, BAD_FIELDS, 8)
#elif CASE == 7
#define BAD_FIELDS(F, R) F(R, bad_last, 6, 1, 4, u32)
DVR_RECORD(dvr::sample, bad_overrun, BAD_FIELDS, 8)
#endif

using namespace dvr;

unsigned use(machine_info& info, system_global& config, std::array<unsigned char, 28>& entry)
{
    const auto mi_view = mi::view(info);
    const auto sg_view = sg::view(config);
    const auto slot = rec::at(sg_view, sg::backup_hdd_slot[0]);
    unsigned sum = 0;
#if CASE == 1
    sum += rec::get(sg_view, mi::video_channels);                  // another record's field
#elif CASE == 2
    rec::set(mi_view, sg::web_port, 80);
#elif CASE == 3
    sum += rec::get(rec::View<sample::idx_entry>(entry), sg::backup_slot_status);   // same size
#elif CASE == 4
    std::array<unsigned char, 597> short_bytes {};
    sum += rec::get(rec::View<mi::record>(short_bytes), mi::video_channels);   // wrong size
#else
    sum += rec::get(mi_view, mi::video_channels);
    rec::set(sg_view, sg::web_port, 80);
    sum += static_cast<unsigned>(rec::get(rec::View<sample::idx_entry>(entry), sample::idx_time));
#endif
    sum += rec::get(slot, sg::backup_slot_status);
    return sum;
}
