// The flat layout's whole databases on tmpfs disks: the local rebuild over a directory of
// generated recordings and other files, the merge, the checks and the start-up check as tables
// of small databases, and the split back into bare-named local databases.
#include "storage/index/flat_rebuild.h"
#include "storage/index/flat_db.h"
#include "storage/index/index_rebuild.h"
#include "storage/index/search_db.h"

#include "system/ipc.h"
#include "system/record.h"
#include "tests/storage/index_records.hpp"
#include "tests/support/capabilities.hpp"
#include "tests/support/output.hpp"
#include "tests/support/recorder_records.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"
#include "tools/recgen/recgen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dvr {
namespace {

using testing::HasSubstr;

using Disks = test::IndexDisks;

// A flat record as a local database holds it: bare name, times, file size.
search_db_record flat(const std::string& name, std::int32_t start, std::int32_t end, std::uint32_t size = 1000)
{
    search_db_record r {};
    std::snprintf(reinterpret_cast<char*>(r.bytes + SEARCH_DB_RECORD_OFF_name), SEARCH_DB_RECORD_LEN_name, "%s",
                  name.c_str());
    r.bytes[SEARCH_DB_RECORD_OFF_in_use] = 1;
    rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_start, static_cast<std::uint32_t>(start));
    rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_end, static_cast<std::uint32_t>(end));
    rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_file_size, size);
    return r;
}

search_db_record named(search_db_record r, const std::string& name)
{
    std::memset(r.bytes + SEARCH_DB_RECORD_OFF_name, 0, SEARCH_DB_RECORD_LEN_name);
    std::memcpy(r.bytes + SEARCH_DB_RECORD_OFF_name, name.data(), name.size());
    return r;
}

void lay(const std::string& path, const std::vector<search_db_record>& records)
{
    world::write_file(path, test::bytes_of(records));
}

std::vector<search_db_record> records_in(const std::string& path)
{
    const std::string bytes = world::read_file(path);
    std::vector<search_db_record> out(bytes.size() / SEARCH_DB_RECORD_SIZE);
    for (std::size_t i = 0; i < out.size(); ++i)
        std::memcpy(out[i].bytes, bytes.data() + i * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE);
    return out;
}

recgen::Plan flat_plan()
{
    recgen::Plan p;
    p.disk = "/hdda";
    p.layout = recgen::Layout::flat;
    p.start = 1500000000;
    p.file_seconds = 6;
    p.video_mask = 0x105;
    p.audio_mask = 0x301;
    p.frame_rate = 5;
    p.i_interval = 5;
    p.audio_rate = 2;
    p.i_size = 2000;
    p.p_size = 500;
    p.audio_size = 100;
    p.fault_frame = 20;
    return p;
}

std::string base_name(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// ---- keep list and record equality -----------------------------------------------------

TEST(FlatIndexRebuild, KeepListIsTheOneKeepSetOfTheDiskRoot)
{
    for (const char* kept : {".", "..", "lost+found", ".qmz_file_system", "search.ndb", "search.ldb",
                             "event_log.db", "debug.log", "debug.log.old", "gps_debug.log", "gps_debug.log.old",
                             "system_log.db", "backup.ldb", "A_search.ndb", "lunvex.exe", "save_user_log.txt",
                             "sysinfo.dat", "x.lt", "pos_event_log.db"})
        EXPECT_EQ(file_db_is_keep_name(kept), 1) << kept;
    for (const char* gone : std::initializer_list<const char*> {"notes.txt", "a.ps", "a.idx", "search.ldb.old", "", nullptr})
        EXPECT_EQ(file_db_is_keep_name(gone), 0) << (gone ? gone : "null");
}

TEST(FlatIndexRebuild, RecordEqualityComparesTheSummaryNotTheName)
{
    const search_db_record a = flat("20170607_120000.ps", 100, 200, 5000);
    EXPECT_EQ(file_db_record_equal(&a, &a), 1);
    EXPECT_EQ(file_db_record_equal(&a, nullptr), 0);
    search_db_record b = named(a, "/hdda/20170607_120000.ps");
    b.bytes[98] = 7;   // the position is not compared either
    EXPECT_EQ(file_db_record_equal(&a, &b), 1);
    for (int offset : {46, 47, 49, 50, 51, 72, 73, 74, 77, 78, 81, 94, 97}) {
        search_db_record c = a;
        c.bytes[offset] ^= 0x40;
        EXPECT_EQ(file_db_record_equal(&a, &c), 0) << offset;
    }
}

// ---- local rebuild -----------------------------------------------------------------------

TEST(FlatIndexRebuild, LocalRebuildOfADirectoryOfEveryKindOfName)
{
    Disks disks;
    recgen::Plan plan = flat_plan();
    plan.file_count = 2;
    const std::vector<recgen::Manifest> good = recgen::generate(plan);

    // A recording whose frames end at a bad header: kept, indexed up to there.
    recgen::Plan bad = flat_plan();
    bad.fault = recgen::Fault::bad_stream_id;
    bad.fault_frame = 12;
    const recgen::Manifest half =
        recgen::generate_file(bad, "/hdda/20170714_040000_nDn.ps", 1500004800);
    // One without any valid frame: deleted with its .idx.
    bad.fault_frame = 0;
    const recgen::Manifest none = recgen::generate_file(bad, "/hdda/20170714_050000_nDn.ps", 1500008400);
    // Orphans: reported, kept, not indexed.
    recgen::Plan orphan = flat_plan();
    orphan.write_idx = false;
    recgen::generate_file(orphan, "/hdda/20170714_060000_nDn.ps", 1500012000);
    world::write_file("/hdda/20170607_130000.idx", "idx");

    const std::vector<std::string> kept {"event_log.db",  "system_log.db", "backup.ldb", "A_search.ndb",
                                         "lunvex.exe",    "save_user_log.txt", "old.lt", "debug.log.old",
                                         ".qmz_file_system", "sysinfo.dat"};
    for (const std::string& k : kept)
        world::write_file("/hdda/" + k, "keep");
    world::write_file("/hdda/notes.txt", "stray");
    world::write_file("/tmp/outside.ps", "outside");
    ASSERT_EQ(::symlink("/tmp/outside.ps", "/hdda/link.ps"), 0);
    world::make_dirs("/hdda/subdir.ps");
    world::write_file("/hdda/subdir.ps/inner", "x");
    // An old, longer database is replaced whole.
    lay("/hdda/search.ldb", std::vector<search_db_record>(9, flat("19990101_000000.ps", 1, 2)));

    test::CaptureOutput out;
    ASSERT_EQ(file_db_rebuild_local("/hdda", "search.ldb"), 1);
    const std::string text = out.out();

    EXPECT_THAT(text, HasSubstr("rebuild Local-DB /hdda/search.ldb\n"));
    EXPECT_THAT(text, HasSubstr("\n/hdda/20170714_060000_nDn.idx does not has index file, remove !!\n"));
    EXPECT_THAT(text, HasSubstr("\n/hdda/20170607_130000.ps does not has PS file, remove !!\n"));
    EXPECT_THAT(text, HasSubstr("\n/hdda/notes.txt invalid file, remove !!\n"));
    EXPECT_THAT(text, HasSubstr("\n  /hdda/20170714_050000_nDn.ps: Invalid, remove !!\n"));
    EXPECT_THAT(text, HasSubstr("read dir value 0\nSorting ...\nRebuild in progress ....\n"));

    EXPECT_FALSE(test::exists("/hdda/notes.txt"));
    EXPECT_FALSE(test::exists("/hdda/link.ps"));
    EXPECT_EQ(world::read_file("/tmp/outside.ps"), "outside");
    EXPECT_TRUE(test::exists("/hdda/subdir.ps/inner"));
    EXPECT_FALSE(test::exists(none.path));
    EXPECT_FALSE(test::exists(none.idx_path));
    EXPECT_TRUE(test::exists("/hdda/20170714_060000_nDn.ps"));
    EXPECT_TRUE(test::exists("/hdda/20170607_130000.idx"));
    EXPECT_TRUE(test::exists(half.path));
    for (const std::string& k : kept)
        EXPECT_EQ(world::read_file("/hdda/" + k), "keep") << k;

    const std::vector<search_db_record> records = records_in("/hdda/search.ldb");
    ASSERT_EQ(world::read_file("/hdda/search.ldb").size(), 3 * SEARCH_DB_RECORD_SIZE);
    std::vector<recgen::Manifest> expected = good;
    expected.push_back(half);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const recgen::Manifest& m = expected[i];
        const search_db_record& r = records[i];
        SCOPED_TRACE(m.path);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes + 4)), base_name(m.path));
        EXPECT_EQ(rec_get_u32(r.bytes), 0u);
        EXPECT_EQ(r.bytes[47], 1);
        EXPECT_EQ(rec_get_u16(r.bytes + 50), static_cast<std::uint16_t>(m.video_mask));
        EXPECT_EQ(r.bytes[72], PS_STANDARD_NTSC);
        EXPECT_EQ(rec_get_u32(r.bytes + 74), static_cast<std::uint32_t>(m.start));
        EXPECT_EQ(rec_get_u32(r.bytes + 78), m.last_video_time);
        EXPECT_EQ(rec_get_u16(r.bytes + 86), m.audio_mask & 0xFF);
        EXPECT_EQ(r.bytes[88], 0);
        EXPECT_EQ(rec_get_u32(r.bytes + 90), static_cast<std::uint32_t>(m.data_end));
        EXPECT_EQ(rec_get_u32(r.bytes + 94), static_cast<std::uint32_t>(m.size));
        for (int b : {0, 1, 2, 3, 48, 52, 60, 71, 82, 85, 89, 98, 101, 107})
            EXPECT_EQ(r.bytes[b], 0) << b;
    }
}

// A local rebuild of /hdda that has read the recordings and waits for the index lock, which
// this thread holds until it calls file_db_unlock.
std::thread rebuild_waiting_for_the_lock(int& result)
{
    const int sem = file_db_lock() == 0 ? ::semget(0x507, 1, 0) : -1;
    if (sem < 0)
        throw std::runtime_error("the index lock cannot be taken");
    std::thread rebuild([&result] { result = file_db_rebuild_local("/hdda", "search.ldb"); });
    if (!world::wait_until([sem] { return ::semctl(sem, 0, GETNCNT) >= 1; })) {
        file_db_unlock();
        rebuild.join();
        throw std::runtime_error("the rebuild does not wait for the index lock");
    }
    return rebuild;
}

// Two recordings, search.ldb with the first one's record, and the local rebuild started and
// waiting for the index lock the test holds: what the test does before finish() happens
// while the rebuild reads the recordings.
struct RebuildUnderWay {
    Disks disks;
    std::vector<recgen::Manifest> made = two_recordings();
    std::string first = base_name(made[0].path);
    int result = -1;
    test::CaptureOutput out;
    std::thread rebuild;

    RebuildUnderWay()
    {
        lay("/hdda/search.ldb", {flat(first, 1, 2)});
        rebuild = rebuild_waiting_for_the_lock(result);
    }
    ~RebuildUnderWay()
    {
        if (rebuild.joinable())
            finish();
    }
    int finish()
    {
        const int unlocked = file_db_unlock();
        rebuild.join();
        out.out();
        return unlocked == 0 ? result : -2;
    }

    static std::vector<recgen::Manifest> two_recordings()
    {
        recgen::Plan plan = flat_plan();
        plan.file_count = 2;
        return recgen::generate(plan);
    }
};

TEST(FlatIndexRebuild, RecordsAppendedDuringTheRebuildAreInItsResultOnce)
{
    RebuildUnderWay r;
    const std::string& first = r.first;
    // The recorder appends: the first recording's record again, and a new one.
    const search_db_record again = flat(first, 1500000000, 1500000099, 4242);
    const search_db_record newer = flat("20170714_070000_nDn.ps", 1500015600, 1500015660);
    {
        const std::string old = world::read_file("/hdda/search.ldb");
        world::write_file("/hdda/search.ldb", old + test::bytes_of({again, newer}));
    }
    EXPECT_EQ(r.finish(), 1);
    EXPECT_EQ(test::names_in("/hdda/search.ldb"),
              (std::vector<std::string> {first, base_name(r.made[1].path), "20170714_070000_nDn.ps"}));
    EXPECT_EQ(file_db_record_equal(&records_in("/hdda/search.ldb")[0], &again), 1);
}

// A database of another name: its own temporary file, in the directory being walked, is no
// stray to remove, and the rebuild writes it.
TEST(FlatIndexRebuild, LocalRebuildIntoADatabaseOfAnotherName)
{
    Disks disks;
    recgen::Plan plan = flat_plan();
    plan.file_count = 1;
    const std::vector<recgen::Manifest> made = recgen::generate(plan);
    ASSERT_EQ(file_db_rebuild_local("/hdda", "other.ldb"), 1);
    const std::vector<search_db_record> records = records_in("/hdda/other.ldb");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].bytes + 4)), base_name(made[0].path));
    EXPECT_FALSE(test::exists("/hdda/.other.ldb.tmp"));
}

// Another rewrite replaced the database while the recordings were read (as a rename over it):
// the place of the appended records says nothing then. Kept: the record of a recording made
// meanwhile; left out: a record of no recording, and the recording deleted meanwhile.
TEST(FlatIndexRebuild, ADatabaseReplacedDuringTheRebuildLosesNoRecordOfARecording)
{
    RebuildUnderWay r;
    const std::string later = "20170714_070000_nDn.ps";
    world::write_file("/hdda/" + later, "recorded after the directory was read");
    ASSERT_EQ(::unlink(r.made[1].path.c_str()), 0);
    lay("/hdda/replacing", {flat(later, 1500015600, 1500015660), flat("20170714_060000_nDn.ps", 1500012000, 1500012060),
                            flat(r.first, 1, 2)});
    ASSERT_EQ(::rename("/hdda/replacing", "/hdda/search.ldb"), 0);
    EXPECT_EQ(r.finish(), 1);
    EXPECT_EQ(test::names_in("/hdda/search.ldb"), (std::vector<std::string> {r.first, later}));
}

TEST(FlatIndexRebuild, LocalRebuildOfADirectoryThatCannotBeOpenedFails)
{
    Disks disks;
    lay("/hdda/search.ldb", {flat("20170607_120000.ps", 1, 2)});
    test::CaptureOutput out;
    EXPECT_EQ(file_db_rebuild_local("/nowhere", "search.ldb"), 0);
    EXPECT_THAT(out.out(), HasSubstr("file /nowhere/search.ldb open fail\n"));
}

// ---- merge -------------------------------------------------------------------------------

TEST(FlatIndexRebuild, MergeOrdersByTheDateAndTimeAndPrefixesTheDisk)
{
    Disks disks({"/hdda", "/hddb"});
    // Equal first 15 characters across the sources: the earlier source first.
    lay("/hdda/search.ldb", {flat("20170607_120000_a.ps", 10, 20), flat("20170607_140000.ps", 30, 40)});
    lay("/hddb/search.ldb", {flat("20170607_120000_b.ps", 11, 21), flat("20170607_130000.ps", 25, 26)});
    const char* locals[] = {"/hddb/search.ldb", "/hdda/search.ldb"};
    test::CaptureOutput out;
    ASSERT_EQ(file_db_merge_db("/hdda/search.ndb", locals, 2), 1);
    const std::string text = out.out();
    EXPECT_EQ(test::names_in("/hdda/search.ndb"),
              (std::vector<std::string> {"/hddb/20170607_120000_b.ps", "/hdda/20170607_120000_a.ps",
                                         "/hddb/20170607_130000.ps", "/hdda/20170607_140000.ps"}));
    EXPECT_THAT(text, HasSubstr("Start of file_db_merge_db()\n"));
    EXPECT_THAT(text, HasSubstr("Open Master-DB(/hdda/search.ndb)\n"));
    EXPECT_THAT(text, HasSubstr("\nEnd of /hddb/search.ldb\n"));
    EXPECT_THAT(text, HasSubstr("End of file_db_merge_db(), record_cnt=4\n"));
    EXPECT_EQ(file_db_record_equal(&records_in("/hdda/search.ndb")[1], &records_in("/hdda/search.ldb")[0]), 1);
}

TEST(FlatIndexRebuild, AMergeThatFailsKeepsTheOldMaster)
{
    Disks disks({"/hdda"});
    lay("/hdda/search.ldb", {flat("20170607_120000.ps", 10, 20)});
    lay("/hdda/search.ndb", {flat("/hdda/old.ps", 1, 2)});
    const std::string old = world::read_file("/hdda/search.ndb");
    world::make_dirs("/hdda/a_directory_whose_name_is_long");
    lay("/hdda/a_directory_whose_name_is_long/x", {flat("20170607_120000.ps", 10, 20)});
    struct Case {
        const char* what;
        std::vector<const char*> locals;
    };
    for (const Case& c : std::vector<Case> {
             {"a missing file", {"/hdda/search.ldb", "/hdda/missing.ldb"}},
             {"a path of 32 characters", {"/hdda/a_directory_whose_name_is_long/x"}},
             {"six sources", {"/hdda/search.ldb", "/hdda/search.ldb", "/hdda/search.ldb", "/hdda/search.ldb",
                              "/hdda/search.ldb", "/hdda/search.ldb"}},
         }) {
        test::CaptureOutput out;
        EXPECT_EQ(file_db_merge_db("/hdda/search.ndb", c.locals.data(), static_cast<int>(c.locals.size())), 0)
            << c.what;
        EXPECT_THAT(out.out(), HasSubstr("Error end of file_db_merge_db() !!")) << c.what;
        EXPECT_EQ(world::read_file("/hdda/search.ndb"), old) << c.what;
    }
    ASSERT_EQ(std::strlen("/hdda/a_directory_whose_name_is_long/x") >= 32, true);
    // A path of 31 characters still merges.
    world::make_dirs("/hdda/abcdefghijklmnopqrstuvw");
    lay("/hdda/abcdefghijklmnopqrstuvw/x", {flat("20170607_120000.ps", 10, 20)});
    const char* fits[] = {"/hdda/abcdefghijklmnopqrstuvw/x"};
    ASSERT_EQ(std::strlen(fits[0]), 31u);
    test::CaptureOutput out;
    EXPECT_EQ(file_db_merge_db("/hdda/search.ndb", fits, 1), 1);
}

TEST(FlatIndexRebuild, AMergeOntoAFullDiskKeepsTheOldMaster)
{
    Disks disks({"/hdda"});
    test::mount_small_disk("/hddb");
    std::vector<search_db_record> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(flat("2017060" + std::to_string(i % 10) + "_120000.ps", i, i + 1));
    lay("/hdda/search.ldb", many);
    lay("/hddb/search.ndb", {flat("/hdda/old.ps", 1, 2)});
    const std::string old = world::read_file("/hddb/search.ndb");
    const char* locals[] = {"/hdda/search.ldb"};
    test::CaptureOutput out;
    EXPECT_EQ(file_db_merge_db("/hddb/search.ndb", locals, 1), 0);
    EXPECT_THAT(out.out(), HasSubstr("Error write to /hddb/search.ndb\n"));
    EXPECT_EQ(world::read_file("/hddb/search.ndb"), old);
    EXPECT_FALSE(test::exists("/hddb/.search.ndb.tmp"));
}

// A local rebuild run with only `spare` descriptors free: a recording it cannot open, or cannot
// look for again in the catch-up, for want of one is kept on the disk, and the index is the old
// one (the rebuild fails) or the whole new one, never one without the recordings it could not
// look at. With an old index and with none: the catch-up's open of the old index fails too when
// there is one, which hid a catch-up that took recordings it could not look at for gone.
TEST(FlatIndexRebuild, RecordingsThatCannotBeOpenedForWantOfDescriptorsAreKept)
{
    const struct Case {
        const char* what;
        int (*rebuild)(const char*);
    } cases[] = {{"file_db_rebuild_local", [](const char* dir) { return file_db_rebuild_local(dir, "search.ldb"); }},
                 {"rebuild_local_db", rebuild_local_db}};
    const std::optional<std::string> olds[] = {test::bytes_of({flat("19990101_000000.ps", 1, 2)}), std::nullopt};
    for (const Case& c : cases) {
        for (const std::optional<std::string>& old : olds) {
            Disks disks;
            recgen::Plan plan = flat_plan();
            plan.file_count = 3;
            const std::vector<recgen::Manifest> made = recgen::generate(plan);
            std::vector<std::string> names, contents;
            for (const recgen::Manifest& m : made) {
                names.push_back(base_name(m.path));
                contents.push_back(world::read_file(m.path) + world::read_file(m.idx_path));
            }
            bool whole_run = false;
            for (int spare = 0; spare <= 12; ++spare) {
                if (old)
                    world::write_file("/hdda/search.ldb", *old);
                else
                    ::unlink("/hdda/search.ldb");
                const int result = test::run_with_spare_descriptors(spare, [&] { return c.rebuild("/hdda"); });
                SCOPED_TRACE(std::string(c.what) + (old ? ", old index" : ", no index") + ", spare descriptors " +
                             std::to_string(spare));
                ASSERT_TRUE(result == 0 || result == 1) << result;
                for (std::size_t i = 0; i < made.size(); ++i) {
                    ASSERT_TRUE(test::exists(made[i].path));
                    EXPECT_EQ(world::read_file(made[i].path) + world::read_file(made[i].idx_path), contents[i]);
                }
                if (result == 0) {
                    if (old) {
                        EXPECT_EQ(world::read_file("/hdda/search.ldb"), *old);
                    } else {
                        EXPECT_FALSE(test::exists("/hdda/search.ldb"));
                    }
                    continue;
                }
                ASSERT_EQ(world::read_file("/hdda/search.ldb").size() % SEARCH_DB_RECORD_SIZE, 0u);
                EXPECT_EQ(test::names_in("/hdda/search.ldb"), names);
                whole_run = true;
            }
            EXPECT_TRUE(whole_run) << c.what << ": no run had descriptors enough";
        }
    }
}

TEST(FlatIndexRebuild, ALocalRebuildOrASplitOntoAFullDiskKeepsTheOldFiles)
{
    Disks disks({"/hdda"});
    test::mount_small_disk("/hddb");
    recgen::Plan plan = flat_plan();
    plan.disk = "/hddb";
    plan.file_count = 1;
    plan.file_seconds = 2;
    const std::vector<recgen::Manifest> made = recgen::generate(plan);
    ASSERT_EQ(made.size(), 1u);
    const std::string old_a = test::bytes_of({flat("19990101_000000.ps", 1, 2)});
    const std::string old_b = test::bytes_of({flat("19990101_010000.ps", 3, 4)});
    world::write_file("/hdda/search.ldb", old_a);
    world::write_file("/hddb/search.ldb", old_b);
    test::fill_disk("/hddb");
    test::CaptureOutput out;
    EXPECT_EQ(file_db_rebuild_local("/hddb", "search.ldb"), 0);
    EXPECT_EQ(world::read_file("/hddb/search.ldb"), old_b);
    EXPECT_TRUE(test::exists(made[0].path));

    // The split's files are renamed over the old ones only when every one was written whole.
    std::vector<search_db_record> master;
    for (int i = 0; i < 200; ++i)
        master.push_back(flat("/hddb/2017060" + std::to_string(i % 10) + "_12" + std::to_string(1000 + i) + ".ps", i, i + 1));
    master.push_back(flat("/hdda/20170607_100000.ps", 100, 110));
    lay("/hdda/search.ndb", master);
    const char* dirs[] = {"/hdda", "/hddb"};
    file_db_master_to_partial_db("/hdda/search.ndb", dirs, 2);
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), old_a) << out.out();
    EXPECT_EQ(world::read_file("/hddb/search.ldb"), old_b);
    for (const char* tmp : {"/hdda/.search.ldb.tmp", "/hddb/.search.ldb.tmp"})
        EXPECT_FALSE(test::exists(tmp)) << tmp;
}

// ---- checks ------------------------------------------------------------------------------

TEST(FlatIndexRebuild, ConsistencyAndOrderChecksAsATable)
{
    Disks disks({"/hdda", "/hddb"});
    const search_db_record a1 = flat("20170607_100000.ps", 100, 110);
    const search_db_record a2 = flat("20170607_120000.ps", 300, 310);
    const search_db_record b1 = flat("20170607_110000.ps", 200, 210);
    auto m = [](const search_db_record& r, const char* disk) {
        return named(r, std::string(disk) + "/" + std::string(reinterpret_cast<const char*>(r.bytes + 4)));
    };
    lay("/hdda/search.ldb", {a1, a2});
    lay("/hddb/search.ldb", {b1});
    const char* locals[] = {"/hdda/search.ldb", "/hddb/search.ldb"};
    search_db_record other_last = m(a2, "/hdda");
    rec_set_u32(other_last.bytes + 94, 9);
    struct Case {
        const char* what;
        std::vector<search_db_record> master;
        std::string tail;   // bytes behind the records
        int result;
        const char* says;
    };
    for (const Case& c : std::vector<Case> {
             {"consistent", {m(a1, "/hdda"), m(b1, "/hddb"), m(a2, "/hdda")}, "", 1, "check db file and time result 1"},
             {"a torn tail is no record", {m(a1, "/hdda"), m(b1, "/hddb"), m(a2, "/hdda")}, "xyz", 1, ""},
             {"size", {m(a1, "/hdda"), m(a2, "/hdda")}, "", 0,
              " Size sum of local-db(324) and master-db(216) are not same !! \n"},
             {"first named on the wrong disk", {m(a1, "/hddb"), m(b1, "/hddb"), m(a2, "/hdda")}, "", 0,
              " compare first contents /hdda/20170607_100000.ps 20170607_100000.ps\n"},
             {"last differs", {m(a1, "/hdda"), m(b1, "/hddb"), other_last}, "", 0, ""},
             {"order", {m(a1, "/hdda"), m(a2, "/hdda"), m(b1, "/hddb")}, "", 0, "prev time = "},
         }) {
        world::write_file("/hdda/search.ndb", test::bytes_of(c.master) + c.tail);
        test::CaptureOutput out;
        EXPECT_EQ(file_db_check_consistency(locals, "/hdda/search.ndb", 2), c.result) << c.what;
        EXPECT_THAT(out.out(), HasSubstr(c.says)) << c.what;
    }
    const char* missing[] = {"/hdda/search.ldb", "/hddc/search.ldb"};
    test::CaptureOutput out;
    EXPECT_EQ(file_db_check_consistency(missing, "/hdda/search.ndb", 2), -1);
    EXPECT_EQ(file_db_check_consistency(locals, "/hdda/none.ndb", 2), -1);
    EXPECT_THAT(out.out(), HasSubstr("Error open /hddc/search.ldb\n"));
}

// The order check of a master read in blocks: a start that goes back is found wherever it
// lies, at the seam of two blocks or in the last record, and only a whole master passes.
TEST(FlatIndexRebuild, OrderCheckOfALargeMaster)
{
    Disks disks({"/hdda"});
    constexpr int count = 5000;
    std::vector<search_db_record> records;
    for (int k = 0; k < count; ++k)
        records.push_back(flat("20170607_" + std::to_string(100000 + k) + ".ps", 1000 + k, 1000 + k + 1));
    struct Case {
        const char* what;
        int back;    // the record whose start goes back behind its predecessor's, -1 none
        std::string tail;
        int result;
    };
    for (const Case& c : std::vector<Case> {
             {"in order", -1, "", 1},
             {"a torn tail is no record", -1, "xyz", 1},
             {"first record of a later block", 1137, "", 0},
             {"last record of a block", 1136, "", 0},
             {"the last record", count - 1, "", 0},
             {"the second record", 1, "", 0},
         }) {
        std::vector<search_db_record> master = records;
        if (c.back >= 0)
            rec_set_u32(master[static_cast<std::size_t>(c.back)].bytes + SEARCH_DB_RECORD_OFF_start, 999);
        world::write_file("/hdda/search.ndb", test::bytes_of(master) + c.tail);
        const int fd = ::open("/hdda/search.ndb", O_RDONLY);
        test::CaptureOutput out;
        EXPECT_EQ(file_db_check_order(fd), c.result) << c.what;
        ::close(fd);
        if (c.back >= 0) {
            EXPECT_THAT(out.out(), HasSubstr("(999)  prev time = ")) << c.what;
        }
        EXPECT_THAT(out.out(), HasSubstr("check db file and time result " + std::to_string(c.result))) << c.what;
    }
}

TEST(FlatIndexRebuild, FirstLastCheckOnTheMountedDisks)
{
    Disks disks({"/hdda", "/hddb"});
    const search_db_record a1 = flat("20170607_100000.ps", 100, 110);
    const search_db_record b1 = flat("20170607_110000.ps", 200, 210);
    lay("/hdda/search.ldb", {a1});
    lay("/hddb/search.ldb", {b1});
    struct Case {
        const char* what;
        std::vector<search_db_record> master;
        int result;
        const char* says;
    };
    for (const Case& c : std::vector<Case> {
             {"ordered", {named(a1, "/hdda/20170607_100000.ps"), named(b1, "/hddb/20170607_110000.ps")}, 1,
              "compare last contents /hddb/20170607_110000.ps /hddb/20170607_110000.ps\n"},
             {"wrong disk", {named(a1, "/hdda/20170607_100000.ps"), named(b1, "/hdda/20170607_110000.ps")}, 0,
              "last file check error"},
             {"no last", {named(b1, "/hddb/20170607_110000.ps"), named(a1, "/hdda/x.ps")}, 0,
              "last file check error"},
         }) {
        lay("/hdda/search.ndb", c.master);
        test::CaptureOutput out;
        EXPECT_EQ(first_last_file_check(), c.result) << c.what;
        EXPECT_THAT(out.out(), HasSubstr(c.says)) << c.what;
    }
    ::unlink("/hddb/search.ldb");
    test::CaptureOutput out;
    EXPECT_EQ(first_last_file_check(), 0);
    EXPECT_THAT(out.out(), HasSubstr("fun = first_last_file_check  /hddb/search.ldb open error\n"));
}

// ---- start-up check and split ------------------------------------------------------------

TEST(FlatIndexRebuild, StartupCheckOneRowPerPath)
{
    const search_db_record a1 = flat("20170607_100000.ps", 100, 110);
    const search_db_record a2 = flat("20170607_120000.ps", 300, 310);
    const search_db_record b1 = flat("20170607_110000.ps", 200, 210);
    const std::vector<search_db_record> merged {named(a1, "/hdda/20170607_100000.ps"),
                                                named(b1, "/hddb/20170607_110000.ps"),
                                                named(a2, "/hdda/20170607_120000.ps")};
    struct Case {
        const char* what;
        bool locals;
        std::optional<std::vector<search_db_record>> master;
        int result;
        const char* says;
    };
    for (const Case& c : std::vector<Case> {
             {"no locals", false, std::nullopt, 0, ""},
             {"no master", true, std::nullopt, 0, "master /hdda/search.ndb  not exist create it\n"},
             {"consistent", true, merged, 1, "local last and master last file same "},
             {"mended by the merge", true, std::vector<search_db_record> {merged[0]}, 0, "OK, db rebuild success"},
         }) {
        EXPECT_EQ(0, world::run({}, [&] {
                      Disks disks({"/hdda", "/hddb"});
                      if (c.locals) {
                          lay("/hdda/search.ldb", {a1, a2});
                          lay("/hddb/search.ldb", {b1});
                      }
                      if (c.master)
                          lay("/hdda/search.ndb", *c.master);
                      test::CaptureOutput out;
                      EXPECT_EQ(file_db_startup_check(), c.result) << c.what;
                      EXPECT_THAT(out.out(), HasSubstr(c.says)) << c.what;
                      if (c.locals) {
                          EXPECT_EQ(world::read_file("/hdda/search.ndb"), test::bytes_of(merged)) << c.what;
                      } else {
                          EXPECT_FALSE(test::exists("/hdda/search.ndb"));
                      }
                      return testing::Test::HasFailure() ? 1 : 0;
                  })) << c.what;
    }
}

// A local database that cannot be looked at (its disk's root not searchable, for a program
// that may not override its mode) is no missing one: the check changes nothing. Taken for
// missing, the master was merged again without its records.
TEST(FlatIndexRebuild, StartupCheckOfADatabaseThatCannotBeLookedAtChangesNothing)
{
    EXPECT_EQ(0, world::run({}, [&] {
        Disks disks({"/hdda", "/hddb"});
        const search_db_record a1 = flat("20170607_100000.ps", 100, 110);
        const search_db_record b1 = flat("20170607_110000.ps", 200, 210);
        lay("/hdda/search.ldb", {a1});
        lay("/hddb/search.ldb", {b1});
        // Short of /hddb's record: a check that saw both databases would merge it again.
        const std::string master = test::bytes_of({named(a1, "/hdda/20170607_100000.ps")});
        world::write_file("/hdda/search.ndb", master);
        EXPECT_EQ(::chmod("/hddb", 0), 0);
        EXPECT_TRUE(test::drop_mode_override());
        test::CaptureOutput out;
        EXPECT_EQ(file_db_startup_check(), 0);
        EXPECT_THAT(out.out(), HasSubstr("/hddb/search.ldb cannot be looked at (Permission denied)\n"));
        EXPECT_EQ(world::read_file("/hdda/search.ndb"), master);
        EXPECT_EQ(::chmod("/hddb", 0755), 0);
        EXPECT_EQ(world::read_file("/hddb/search.ldb"), test::bytes_of({b1}));
        return testing::Test::HasFailure() ? 1 : 0;
    }));
}

TEST(FlatIndexRebuild, StartupCheckSplitsAMasterThatTheMergeCannotMend)
{
    Disks disks({"/hdda", "/hddb"});
    // Local databases out of start order: every merge of them is out of order too.
    const search_db_record a1 = flat("20170607_100000.ps", 500, 510);
    const search_db_record a2 = flat("20170607_120000.ps", 300, 310);
    const search_db_record b1 = flat("20170607_110000.ps", 200, 210);
    lay("/hdda/search.ldb", {a1, a2});
    lay("/hddb/search.ldb", {b1});
    world::write_file("/hddb/20170607_110000.ps", "");
    lay("/hdda/search.ndb", {named(a1, "/hdda/20170607_100000.ps")});

    test::CaptureOutput out;
    EXPECT_EQ(file_db_startup_check(), 0);
    const std::string text = out.out();
    EXPECT_THAT(text, HasSubstr("rebuild master db\n"));
    EXPECT_THAT(text, HasSubstr("db has invalid data\n"));
    EXPECT_THAT(text, HasSubstr("patial local db\n"));
    // The split holds the master's records under their bare names.
    const std::vector<search_db_record> master = records_in("/hdda/search.ndb");
    std::vector<search_db_record> expected_a, expected_b;
    for (const search_db_record& r : master) {
        const std::string name(reinterpret_cast<const char*>(r.bytes + 4));
        (name.rfind("/hdda/", 0) == 0 ? expected_a : expected_b).push_back(named(r, name.substr(6)));
    }
    EXPECT_EQ(world::read_file("/hdda/search.ldb"), test::bytes_of(expected_a));
    EXPECT_EQ(world::read_file("/hddb/search.ldb"), test::bytes_of(expected_b));
    EXPECT_EQ(test::names_in("/hddb/search.ldb"), std::vector<std::string> {"20170607_110000.ps"});
}

TEST(FlatIndexRebuild, SplitByDiskOrByTheFileItHolds)
{
    Disks disks({"/hdda", "/hddb"});
    world::write_file("/hddb/20170607_130000.ps", "");
    lay("/hdda/search.ndb", {flat("/hdda/20170607_100000.ps", 100, 110), flat("/hddb/20170607_110000.ps", 200, 210),
                             flat("/usba/20170607_130000.ps", 300, 310), flat("/hddc/20170607_140000.ps", 400, 410),
                             flat("/usba/20170607_150000.ps", 500, 510)});
    const char* dirs[] = {"/hdda", "/hddb", "/hddc"};
    test::CaptureOutput out;
    EXPECT_EQ(file_db_master_to_partial_db("/hdda/search.ndb", dirs, 3), 0);
    const std::string text = out.out();
    EXPECT_EQ(test::names_in("/hdda/search.ldb"), std::vector<std::string> {"20170607_100000.ps"});
    EXPECT_EQ(test::names_in("/hddb/search.ldb"),
              (std::vector<std::string> {"20170607_110000.ps", "20170607_130000.ps"}));
    EXPECT_FALSE(test::exists("/hddc/search.ldb"));
    EXPECT_THAT(text, HasSubstr("skip /hddc/20170607_140000.ps"));
    EXPECT_THAT(text, HasSubstr("skip /usba/20170607_150000.ps"));
}

}  // namespace
}  // namespace dvr
