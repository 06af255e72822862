// Building the index files again from the disks, on tmpfs disks: the master as a merge of the
// local indexes (invalid records, a torn last record, equal names on several disks, a disk
// without its local index), the two-channel board's sources, the backup disks' master, and a
// disk's local index from its date directories beside a linked one.
#include "storage/index/index_rebuild.h"
#include "storage/index/search_db.h"

#include "status/status_accessors.h"
#include "storage/backup/slots.h"
#include "system/ipc.h"
#include "system/machine_info.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.h"
#include "system/system_global.hpp"
#include "tests/storage/index_records.hpp"
#include "tests/storage/small_plan.hpp"
#include "tests/support/capabilities.hpp"
#include "tests/support/recorder_records.hpp"
#include "tests/support/output.hpp"
#include "tests/system/time_world.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"
#include "tools/recgen/recgen.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace dvr {
namespace {

using test::bytes_of;
using test::names_in;

struct Board : test::Recorder {
    Board() { test::use_zone("UTC0"); }
};

// 2017-06-07 00:00:00 UTC.
constexpr std::int32_t day = 1496793600;

// A valid local record of 2017-06-07 at hh:00.
search_db_record at(int hour, const char* flags = "nDn")
{
    char name[64];
    std::snprintf(name, sizeof name, "20170607/20170607_%02d0000_%s.ps", hour, flags);
    return test::index_record(name, day + hour * 3600, day + hour * 3600 + 60);
}

// A record whose times lie on another day than its name: not valid in the newer build.
search_db_record invalid(int hour)
{
    search_db_record r = at(hour, "xxx");
    rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_start, static_cast<std::uint32_t>(day - 86400));
    return r;
}

std::string disk_name(const char* disk, const search_db_record& r)
{
    return std::string(disk) + "/" + reinterpret_cast<const char*>(r.bytes + SEARCH_DB_RECORD_OFF_name);
}

TEST(MasterRebuild, MergesLocalIndexesByNameLeavingOutWhatCannotEnter)
{
    Board board;
    world::mount_tmpfs("/hdda");
    world::mount_tmpfs("/hddb");
    world::mount_tmpfs("/hddc");
    // Invalid records first, between and last; equal names on two disks; a torn last record;
    // /hddc without its local index.
    world::write_file("/hdda/search.ldb", bytes_of({invalid(1), at(2), invalid(3), at(5), at(7), invalid(9)}));
    world::write_file("/hddb/search.ldb", bytes_of({at(3), at(5), at(8)}) + std::string(50, 'x'));
    world::write_file("/hdda/search.ndb", "old");
    test::CaptureOutput out;
    master_db_rebuild();
    const std::string text = out.out();
    std::vector<std::string> expected {disk_name("/hdda", at(2)), disk_name("/hddb", at(3)),
                                       disk_name("/hdda", at(5)), disk_name("/hddb", at(5)),
                                       disk_name("/hdda", at(7)), disk_name("/hddb", at(8))};
#if !DVR_BOARD_NEWER
    // The older build has no validity test: every whole record enters by its name.
    expected = {disk_name("/hdda", invalid(1)), disk_name("/hdda", at(2)), disk_name("/hddb", at(3)),
                disk_name("/hdda", invalid(3)), disk_name("/hdda", at(5)), disk_name("/hddb", at(5)),
                disk_name("/hdda", at(7)), disk_name("/hddb", at(8)), disk_name("/hdda", invalid(9))};
#endif
    EXPECT_EQ(names_in("/hdda/search.ndb"), expected) << text;
    EXPECT_EQ(world::read_file("/hdda/search.ndb").size(), expected.size() * SEARCH_DB_RECORD_SIZE);
    EXPECT_NE(text.find("open ndb name = /hdda/search.ndb"), std::string::npos) << text;
    EXPECT_NE(text.find("/hddc/search.ldb file open error"), std::string::npos) << text;
    EXPECT_NE(text.find("close ldb file name = /hddb/search.ldb"), std::string::npos) << text;
    EXPECT_EQ(text.find("close ldb file name = /hddc/search.ldb"), std::string::npos) << text;
    EXPECT_NE(text.find("MASTER DB REBUILD END"), std::string::npos) << text;
    EXPECT_FALSE(test::exists("/hdda/.search.ndb.tmp"));
}

TEST(MasterRebuild, ExcludedAndPairedDisks)
{
    Board board;
    for (const char* d : {"/hdda", "/hddb", "/hddc", "/hddd"}) {
        world::mount_tmpfs(d);
        world::write_file(std::string(d) + "/search.ldb", bytes_of({at(1)}));
    }
    rec::set(sg::view(Board::config), sg::disk_arrangement, 3);
    rec::set(mi::view(Board::info), mi::disk_exclusion[2], 1);
    test::CaptureOutput out;
    master_db_rebuild();
    // Paired: /hddb only without /hdda; /hddc excluded, so /hddd counts.
    EXPECT_EQ(names_in("/hdda/search.ndb"),
              (std::vector<std::string> {disk_name("/hdda", at(1)), disk_name("/hddd", at(1))}));
}

#if DVR_BOARD_NEWER
TEST(MasterRebuild, TwoChannelSources)
{
    const struct Case {
        std::uint32_t target;
        std::uint8_t mode;
        std::uint8_t log_choice;
        std::uint32_t exclude0;
        std::uint8_t slot1_status;
        std::vector<std::string> sources;
    } cases[] = {
        {0, 2, 0, 0, BACKUP_STATUS_NORMAL, {"/hdda"}},
        {0, 2, 0, 1, BACKUP_STATUS_NORMAL, {"/usba", "/usbb"}},
        {0, 0, 0, 1, BACKUP_STATUS_NORMAL, {}},
        {1, 2, 0, 0, BACKUP_STATUS_NORMAL, {"/hdda"}},
        {1, 2, 0, 1, BACKUP_STATUS_NORMAL, {"/usbb"}},
        {1, 2, 0, 1, BACKUP_STATUS_ERROR, {}},
        {1, 2, 1, 0, BACKUP_STATUS_NORMAL, {"/usba", "/usbb"}},
        {1, 9, 1, 0, BACKUP_STATUS_ERROR, {"/usba", "/usbc", "/usbd"}},
    };
    for (const Case& c : cases) {
        Board board;
        rec::set(mi::view(Board::info), mi::video_channels, 2);
        rec::set(mi::view(Board::info), mi::disk_exclusion[0], c.exclude0);
        rec::set(sg::view(Board::config), sg::log_dir_choice, c.log_choice);
        for (int i = 0; i < 4; ++i) {
            const auto slot = rec::at(sg::view(Board::config), sg::backup_hdd_slot[static_cast<std::size_t>(i)]);
            rec::set(slot, sg::backup_slot_enable, 1);
            rec::set(slot, sg::backup_slot_status, i == 1 ? c.slot1_status : BACKUP_STATUS_NORMAL);
        }
        status_set_usb_target(c.target);
        status_set_usb_target_mode(c.mode);
        {
            // Fresh disks for each case, mounted over the last case's.
            for (const char* d : {"/hdda", "/usba", "/usbb", "/usbc", "/usbd"}) {
                world::mount_tmpfs(d);
                world::write_file(std::string(d) + "/search.ldb", bytes_of({at(1)}));
            }
            test::CaptureOutput out;
            master_db_rebuild();
            const std::string master = search_db_master_path();
            std::vector<std::string> expected;
            for (const std::string& s : c.sources)
                expected.push_back(disk_name(s.c_str(), at(1)));
            if (c.sources.empty()) {
                EXPECT_NE(out.out().find("Master Hdd None"), std::string::npos) << out.out();
            } else if (master.empty()) {
                // The master's path follows the log directory, which takes /usbb only when its
                // slot is in error: with /usbb the one source there is no master to write.
                EXPECT_EQ(c.sources, std::vector<std::string> {"/usbb"});
                EXPECT_NE(out.out().find("ndb file open error"), std::string::npos) << out.out();
            } else if (!test::exists(master)) {
                ADD_FAILURE() << master << " not written: " << out.out();
            } else {
                EXPECT_EQ(names_in(master), expected)
                    << master << " case " << c.target << " " << int(c.mode) << " " << int(c.log_choice) << " " << c.exclude0;
                EXPECT_NE(out.out().find("CH2 MASTER DB REBUILD END"), std::string::npos);
            }
        }
    }
}

TEST(AutoBackupMasterRebuild, MergesUsableSlotsIntoTheFirst)
{
    Board board;
    for (int i = 0; i < 4; ++i) {
        const auto slot = rec::at(sg::view(Board::config), sg::backup_hdd_slot[static_cast<std::size_t>(i)]);
        rec::set(slot, sg::backup_slot_enable, i == 0 ? 0 : 1);
        rec::set(slot, sg::backup_slot_status, i == 3 ? BACKUP_STATUS_ERROR : BACKUP_STATUS_NORMAL);
    }
    {
        test::CaptureOutput out;
        auto_backup_master_db_rebuild();
        EXPECT_NE(out.out().find("Master Hdd None"), std::string::npos) << out.out();
    }
    for (const char* d : {"/usba", "/usbb", "/usbc", "/usbd"}) {
        world::mount_tmpfs(d);
        world::write_file(std::string(d) + "/A_search.ndb", "old");
    }
    world::write_file("/usbb/search.ldb", bytes_of({at(2), invalid(3), at(4)}));
    // /usbc has no local index: made empty, the others merged.
    test::CaptureOutput out;
    auto_backup_master_db_rebuild();
    EXPECT_EQ(names_in("/usbb/A_search.ndb"),
              (std::vector<std::string> {disk_name("/usbb", at(2)), disk_name("/usbb", at(4))}));
    EXPECT_TRUE(test::exists("/usbc/search.ldb"));
    EXPECT_FALSE(test::exists("/usbc/A_search.ndb"));
    EXPECT_EQ(world::read_file("/usba/A_search.ndb"), "old");   // slot not enabled
    EXPECT_EQ(world::read_file("/usbd/A_search.ndb"), "old");   // slot in error
    EXPECT_NE(out.out().find("AUTO-BACKUP MASTER DB REBUILD END"), std::string::npos);
}
#endif

TEST(LocalIndexRebuild, DateDirectoriesAndRootFilesByNameNeverThroughALink)
{
    Board board;
    world::mount_tmpfs("/hdda");
    world::make_dirs("/tmp/outside");
    const auto recording = [](const std::string& path) {
        world::write_file(path, std::string(400, 'v'));
        world::write_file(path.substr(0, path.size() - 3) + ".idx", "");
    };
    world::make_dirs("/hdda/20170608");
    world::make_dirs("/hdda/20170607");
    recording("/hdda/20170608/20170608_010000_nDn.ps");
    recording("/hdda/20170607/20170607_020000_nDn.ps");
    recording("/hdda/20170607/20170607_010000_nDn.ps");
    recording("/hdda/20170606_010000_nDn.ps");
    recording("/tmp/outside/20170605_010000_nDn.ps");
    ASSERT_EQ(::symlink("/tmp/outside", "/hdda/20170605"), 0);
    world::write_file("/hdda/search.ldb", "old index");
    test::CaptureOutput out;
    EXPECT_EQ(rebuild_dir_all_local_db("/hdda"), 1);
    EXPECT_EQ(names_in("/hdda/search.ldb"),
              (std::vector<std::string> {"20170606_010000_nDn.ps", "20170607/20170607_010000_nDn.ps",
                                         "20170607/20170607_020000_nDn.ps", "20170608/20170608_010000_nDn.ps"}));
    EXPECT_NE(out.out().find("rebuild_dir_all_local_db: START"), std::string::npos);
    EXPECT_NE(out.out().find("20170607: CNT=2"), std::string::npos) << out.out();
    EXPECT_FALSE(test::exists("/hdda/temp_db"));
    EXPECT_EQ(world::read_file("/tmp/outside/20170605_010000_nDn.ps").size(), 400u);
}

// A rebuild whose new index does not fit the disk leaves the old one as it was.
TEST(LocalIndexRebuild, MasterAndLocalRebuildsOntoAFullDiskKeepTheOldIndex)
{
    const struct Case {
        const char* what;
        const char* target;
        int (*rebuild)();
    } cases[] = {{"master_db_rebuild", "/hdda/search.ndb", [] { master_db_rebuild(); return 0; }},
                 {"rebuild_dir_all_local_db", "/hdda/search.ldb", [] { return rebuild_dir_all_local_db("/hdda"); }}};
    for (const Case& c : cases) {
        Board board;
        test::mount_small_disk("/hdda");
        world::make_dirs("/hdda/20170607");
        world::write_file("/hdda/20170607/20170607_010000_nDn.ps", std::string(400, 'v'));
        world::write_file("/hdda/20170607/20170607_010000_nDn.idx", "");
        std::vector<search_db_record> many;
        for (int i = 0; i < 100; ++i)
            many.push_back(at(i % 24));
        world::write_file("/hdda/search.ldb", bytes_of(many));
        world::write_file("/hdda/search.ndb", "old master");
        const std::string old = world::read_file(c.target);
        test::fill_disk("/hdda");
        test::CaptureOutput out;
        EXPECT_NE(c.rebuild(), 1) << c.what;
        EXPECT_EQ(world::read_file(c.target), old) << c.what << "\n" << out.out();
        for (const char* tmp : {"/hdda/.search.ndb.tmp", "/hdda/temp_db"})
            EXPECT_FALSE(test::exists(tmp)) << c.what << " " << tmp;
        ASSERT_EQ(::umount("/hdda"), 0);
    }
}

// A rebuild run with only `spare` descriptors free, for every count of them up to the whole run:
// a directory it cannot list, a date directory it cannot enter again in the catch-up or a local
// index it cannot open leaves the old index (the rebuild fails), or none where there was none,
// never one without their records.
TEST(LocalIndexRebuild, RunningOutOfDescriptorsKeepsTheOldIndex)
{
    const struct Case {
        const char* what;
        const char* target;
        int (*rebuild)();
        bool without_index = false;   // the local index removed before each run
    } cases[] = {{"rebuild_dir_all_local_db", "/hdda/search.ldb", [] { return rebuild_dir_all_local_db("/hdda"); }},
                 {"rebuild_dir_all_local_db without an index", "/hdda/search.ldb",
                  [] { return rebuild_dir_all_local_db("/hdda"); }, true},
                 {"master_db_rebuild", "/hdda/search.ndb", [] {
                      master_db_rebuild();
                      return 1;
                  }}};
    for (const Case& c : cases) {
        Board board;
        world::mount_tmpfs("/hdda");
        for (const char* name : {"20170607/20170607_010000_nDn.ps", "20170607/20170607_020000_nDn.ps",
                                 "20170608/20170608_010000_nDn.ps", "20170608_020000_nDn.ps"}) {
            const std::string path = std::string("/hdda/") + name;
            world::make_dirs(path.substr(0, path.rfind('/')));
            world::write_file(path, std::string(400, 'v'));
            world::write_file(path.substr(0, path.size() - 3) + ".idx", "");
        }
        {
            test::CaptureOutput quiet;
            ASSERT_EQ(rebuild_dir_all_local_db("/hdda"), 1);
            master_db_rebuild();
        }
        // The rebuild of what is there gives what is there: any other index is a shortened one.
        const std::string whole = world::read_file(c.target);
        ASSERT_GE(whole.size(), 3u * SEARCH_DB_RECORD_SIZE);
        int last = 0;
        for (int spare = 0; spare <= 12; ++spare) {
            if (c.without_index)
                ::unlink(c.target);
            last = test::run_with_spare_descriptors(spare, c.rebuild);
            SCOPED_TRACE(std::string(c.what) + ", spare descriptors " + std::to_string(spare));
            ASSERT_TRUE(last == 0 || last == 1) << last;
            if (c.without_index && last == 0) {
                EXPECT_FALSE(test::exists(c.target));
            } else {
                EXPECT_EQ(world::read_file(c.target), whole);
            }
            EXPECT_FALSE(test::exists("/hdda/temp_db") || test::exists("/hdda/.search.ndb.tmp"));
        }
        EXPECT_EQ(last, 1) << c.what << ": no run had descriptors enough";
        ASSERT_EQ(::umount("/hdda"), 0);
    }
}

// A date directory that cannot be entered while the rebuild catches up (its mode changed
// meanwhile, and the rebuild may not override it): its recordings cannot be looked for again,
// so the rebuild fails and the old index stays. Before, their records went as if the
// recordings were gone, and the rebuild said it succeeded.
TEST(LocalIndexRebuild, ADateDirectoryThatCannotBeEnteredInTheCatchUpKeepsTheOldIndex)
{
    Board board;
    world::mount_tmpfs("/hdda");
    for (const char* name : {"20170607/20170607_010000_nDn.ps", "20170607/20170607_020000_nDn.ps",
                             "20170608/20170608_010000_nDn.ps"}) {
        const std::string path = std::string("/hdda/") + name;
        world::make_dirs(path.substr(0, path.rfind('/')));
        world::write_file(path, std::string(400, 'v'));
        world::write_file(path.substr(0, path.size() - 3) + ".idx", "");
    }
    const std::string old = bytes_of({at(1), at(2)});
    world::write_file("/hdda/search.ldb", old);
    test::CaptureOutput out;
    // The index lock held here: the rebuild reads the recordings and waits for it to catch up.
    ASSERT_EQ(file_db_lock(), 0);
    const int sem = ::semget(IPC_KEY_INDEX_DB, 1, 0);
    ASSERT_GE(sem, 0);
    int result = -1;
    std::thread rebuild([&result] {
        // As a program that may not override a directory's mode (capabilities are a thread's).
        if (test::drop_mode_override())
            result = rebuild_dir_all_local_db("/hdda");
    });
    while (::semctl(sem, 0, GETNCNT) < 1)
        std::this_thread::yield();
    ASSERT_EQ(::chmod("/hdda/20170608", 0), 0);
    ASSERT_EQ(file_db_unlock(), 0);
    rebuild.join();
    const std::string text = out.out();
    EXPECT_EQ(result, 0) << text;
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), old);
    EXPECT_FALSE(test::exists("/hdda/temp_db"));
    // With the directory open again, the rebuild takes all three.
    ASSERT_EQ(::chmod("/hdda/20170608", 0755), 0);
    EXPECT_EQ(rebuild_dir_all_local_db("/hdda"), 1);
    EXPECT_EQ(names_in("/hdda/search.ldb"),
              (std::vector<std::string> {"20170607/20170607_010000_nDn.ps", "20170607/20170607_020000_nDn.ps",
                                         "20170608/20170608_010000_nDn.ps"}));
}

// ---- a directory's flat local index from its recordings ------------------------------------

recgen::Plan flat_plan()
{
    return test::small_plan("/hdda", recgen::Layout::flat, day + 3600);
}

struct FlatRecord {
    std::int32_t start;
    std::int32_t end;
    std::uint32_t size;
    std::uint32_t tag;
};

std::map<std::string, FlatRecord> flat_records(const std::string& path)
{
    std::map<std::string, FlatRecord> out;
    const std::string bytes = world::read_file(path);
    for (std::size_t at = 0; at + SEARCH_DB_RECORD_SIZE <= bytes.size(); at += SEARCH_DB_RECORD_SIZE) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        out[reinterpret_cast<const char*>(b + SEARCH_DB_RECORD_OFF_name)] =
            FlatRecord {static_cast<std::int32_t>(rec_get_u32(b + SEARCH_DB_RECORD_OFF_start)),
                        static_cast<std::int32_t>(rec_get_u32(b + SEARCH_DB_RECORD_OFF_end)),
                        rec_get_u32(b + SEARCH_DB_RECORD_OFF_file_size), rec_get_u32(b)};
    }
    return out;
}

std::string base(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

TEST(LocalDbRebuild, RecordingsOfEveryKindStraysAndLinks)
{
    Board board;
    world::mount_tmpfs("/hdda");
    world::make_dirs("/tmp/outside");

    recgen::Plan p = flat_plan();
    const recgen::Manifest with_idx = recgen::generate_file(p, "/hdda/" + recgen::recording_name(p, day + 7200), day + 7200);
    const recgen::Manifest empty_idx = recgen::generate_file(p, "/hdda/" + recgen::recording_name(p, day + 3600), day + 3600);
    world::write_file(empty_idx.idx_path, "");
    // Only audio: a recording of video and audio with its video frames taken out.
    recgen::Plan both = flat_plan();
    both.audio_mask = 0x3;
    both.write_idx = false;
    const std::string audio_path = "/hdda/" + recgen::recording_name(both, day + 5400);
    const recgen::Manifest mixed = recgen::generate_file(both, audio_path, day + 5400);
    const std::string mixed_bytes = world::read_file(audio_path);
    std::string audio_bytes = mixed_bytes.substr(0, 387);
    std::vector<std::uint32_t> audio_times;
    for (const recgen::FrameEntry& f : mixed.frames)
        if (!f.video) {
            audio_bytes += mixed_bytes.substr(static_cast<std::size_t>(f.offset), f.size);
            audio_times.push_back(f.time);
        }
    ASSERT_GE(audio_times.size(), 2u);
    world::write_file(audio_path, audio_bytes);
    world::write_file(audio_path.substr(0, audio_path.size() - 3) + ".idx", "");
    recgen::Plan bad = flat_plan();
    bad.fault = recgen::Fault::bad_stream_id;
    bad.fault_frame = 0;
    bad.write_idx = false;
    const recgen::Manifest bad_first = recgen::generate_file(bad, "/hdda/" + recgen::recording_name(bad, day + 9000), day + 9000);
    world::write_file(bad_first.path.substr(0, bad_first.path.size() - 3) + ".idx", "");
    // No frame at all behind the info block: deleted with its .idx.
    const std::string frameless = "/hdda/20170607_030000_nDn.ps";
    world::write_file(frameless, world::read_file(with_idx.path).substr(0, 387) + std::string(500, '\0'));
    world::write_file("/hdda/20170607_030000_nDn.idx", "");
    // A recording without .idx and an .idx without recording; a stray file; a directory.
    world::write_file("/hdda/20170607_040000_nDn.ps", world::read_file(with_idx.path));
    world::write_file("/hdda/20170607_050000_nDn.idx", "");
    world::write_file("/hdda/stray.txt", "x");
    world::make_dirs("/hdda/somedir/inner");
    // A link as a recording, to a decoy outside the disk: kept, left out, the decoy untouched.
    world::write_file("/tmp/outside/decoy.ps", world::read_file(with_idx.path));
    ASSERT_EQ(::symlink("/tmp/outside/decoy.ps", "/hdda/20170607_060000_nDn.ps"), 0);
    world::write_file("/hdda/20170607_060000_nDn.idx", "");
    // A name too long for a record: kept, left out.
    const std::string long_name = "/hdda/long_long_long_long_20170607_070000_nDn.ps";
    world::write_file(long_name, world::read_file(with_idx.path));
    world::write_file(long_name.substr(0, long_name.size() - 3) + ".idx", "");
    world::write_file("/hdda/search.ldb", "old index");

    test::CaptureOutput out;
    ASSERT_EQ(rebuild_local_db("/hdda"), 1) << out.out();
    const std::string text = out.out();
    const auto records = flat_records("/hdda/search.ldb");
    // By start time.
    EXPECT_EQ(names_in("/hdda/search.ldb"),
              (std::vector<std::string> {base(empty_idx.path), base(audio_path), base(with_idx.path),
                                         base(bad_first.path)}))
        << text;
    ASSERT_EQ(records.size(), 4u) << text;
    for (const auto& [name, r] : records) {
        EXPECT_EQ(r.tag, 0u) << name;
        EXPECT_GT(r.end, r.start) << name;
    }
    // Without .idx entries the first and last frames' own times.
    const FlatRecord& e = records.at(base(empty_idx.path));
    EXPECT_EQ(e.start, static_cast<std::int32_t>(empty_idx.frames.front().time));
    EXPECT_EQ(e.end, static_cast<std::int32_t>(empty_idx.frames.back().time));
    EXPECT_EQ(e.size, empty_idx.size);
    const FlatRecord& a = records.at(base(audio_path));
    EXPECT_EQ(a.start, static_cast<std::int32_t>(audio_times.front()));
    EXPECT_EQ(a.end, static_cast<std::int32_t>(audio_times.back()));
    EXPECT_EQ(a.size, audio_bytes.size());
    // With them, the .idx times.
    const FlatRecord& w = records.at(base(with_idx.path));
    EXPECT_GE(w.start, static_cast<std::int32_t>(with_idx.start));
    EXPECT_LE(w.end, static_cast<std::int32_t>(with_idx.next_start));
    // A bad first header searched past: the frames behind it count.
    const FlatRecord& b = records.at(base(bad_first.path));
    ASSERT_FALSE(bad_first.frames_after_bad_header.empty());
    EXPECT_EQ(b.end, static_cast<std::int32_t>(bad_first.frames_after_bad_header.back().time));

    EXPECT_FALSE(test::exists(frameless));
    EXPECT_FALSE(test::exists("/hdda/20170607_030000_nDn.idx"));
    EXPECT_NE(text.find("del file [") , std::string::npos) << text;
    EXPECT_FALSE(test::exists("/hdda/20170607_040000_nDn.ps"));
    EXPECT_FALSE(test::exists("/hdda/20170607_050000_nDn.idx"));
    EXPECT_FALSE(test::exists("/hdda/stray.txt"));
    EXPECT_TRUE(test::exists("/hdda/somedir/inner"));
    EXPECT_TRUE(test::exists("/hdda/20170607_060000_nDn.ps"));
    EXPECT_EQ(world::read_file("/tmp/outside/decoy.ps"), world::read_file(with_idx.path));
    EXPECT_TRUE(test::exists(long_name));
    EXPECT_FALSE(test::exists("/hdda/search.tdb"));
    EXPECT_NE(text.find("rebuild_local_db(/hdda), DB=/hdda/search.ldb"), std::string::npos) << text;
    EXPECT_NE(text.find("sort file count = "), std::string::npos) << text;
}

TEST(LocalDbRebuild, KeepsTheOldIndexWhenTheDiskIsFull)
{
    Board board;
    test::mount_small_disk("/hdda");
    recgen::Plan p = flat_plan();
    p.file_count = 1;
    const recgen::Manifest m = recgen::generate_file(p, "/hdda/" + recgen::recording_name(p, day + 3600), day + 3600);
    const std::string old(SEARCH_DB_RECORD_SIZE, 'o');
    world::write_file("/hdda/search.ldb", old);
    test::fill_disk("/hdda");
    test::CaptureOutput out;
    EXPECT_EQ(rebuild_local_db("/hdda"), 0) << out.out();
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), old);
    EXPECT_TRUE(test::exists(m.path));
}

// A rebuild reads recordings without the lock; held elsewhere, it waits at the lock with its
// records built while the recorder appends to the index: those records are in the result,
// one of a name it wrote in place of its own.
TEST(LocalDbRebuild, RecordsAppendedWhileItWaitsForTheLockEnterOnce)
{
    const struct Case {
        const char* name;
        int (*rebuild)(const char*);
    } cases[] = {{"rebuild_local_db", rebuild_local_db}, {"rebuild_dir_all_local_db", rebuild_dir_all_local_db}};
    for (const Case& c : cases) {
        Board board;
        world::mount_tmpfs("/hdda");
        recgen::Plan p = flat_plan();
        const recgen::Manifest m = recgen::generate_file(p, "/hdda/" + recgen::recording_name(p, day + 3600), day + 3600);
        const std::string name = base(m.path);
        world::write_file("/hdda/search.ldb", bytes_of({test::index_record("20170606_010000_nDn.ps", 1, 2)}));

        ASSERT_EQ(file_db_lock(), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open("/dev/null", O_WRONLY);
            ::dup2(fd, STDOUT_FILENO);
            ::_exit(c.rebuild("/hdda") == 1 ? 0 : 1);
        }
        const int sem = ::semget(IPC_KEY_INDEX_DB, 1, 0);
        ASSERT_GE(sem, 0);
        ASSERT_TRUE(world::wait_until([sem] { return ::semctl(sem, 0, GETNCNT) == 1; })) << c.name;
        {
            const int fd = ::open("/hdda/search.ldb", O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            const std::string appended =
                bytes_of({test::index_record("20170607_090000_nDn.ps", day + 9 * 3600, day + 9 * 3600 + 60),
                          test::index_record(name, day + 3600, day + 3601)});
            ASSERT_EQ(::write(fd, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
            ::close(fd);
        }
        ASSERT_EQ(file_db_unlock(), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_EQ(names_in("/hdda/search.ldb"), (std::vector<std::string> {name, "20170607_090000_nDn.ps"})) << c.name;
        const auto records = flat_records("/hdda/search.ldb");
        ASSERT_EQ(records.count(name), 1u);
        EXPECT_EQ(records.at(name).end, day + 3601) << c.name;
    }
}

}  // namespace
}  // namespace dvr
