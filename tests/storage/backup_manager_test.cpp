// The USB backup-disk manager without real disks: the choice of the ACTIVE slot over tmpfs
// slots of chosen sizes, the purge and the start-up choice over the backup index files, and
// the unmounts.
#include "storage/backup.h"
#include "storage/disk.h"

#include "tests/storage/backup_slots.hpp"
#include "tests/storage/index_records.hpp"
#include "tests/support/capabilities.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dvr {
namespace {

using test::Manager;
using test::is_mount_point;
using test::mount_sized;
using test::unmount_all;

// ---- Unmounts and slot marks -------------------------------------------------------------------

TEST(BackupSlotOps, UnmountAndMarkError)
{
    Manager m;
    world::mount_tmpfs("/usbc");
    EXPECT_EQ(backup_usb_umount(2), 0);
    EXPECT_FALSE(is_mount_point("/usbc"));
    EXPECT_EQ(backup_usb_umount(2), 0);   // not a mount point
    EXPECT_EQ(backup_usb_umount(4), -1);

    Manager::set_slot(1, 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1");
    backup_mark_slot_error("/usbe");
    backup_mark_slot_error("/usbb/");
    EXPECT_EQ(Manager::status(1), BACKUP_STATUS_ACTIVE);
    backup_mark_slot_error("/usbb");
    EXPECT_EQ(Manager::status(1), BACKUP_STATUS_ERROR);
    EXPECT_EQ(Manager::mounted(1), 1);
}

#if DVR_BOARD_OLDER
TEST(BackupSlotOps, UnmountAllWithNoneOneOrAllSlotsMounted)
{
    Manager m;
    const char* dirs[] = {"/usba", "/usbb", "/usbc", "/usbd"};
    struct Case {
        std::vector<int> mounted;
    };
    const Case cases[] = {{{}}, {{2}}, {{0, 1, 2, 3}}};
    for (const Case& c : cases) {
        std::string want;
        for (int i : c.mounted) {
            world::mount_tmpfs(dirs[i]);
            want += std::string("umount usb-hdd device = ") + dirs[i] + "\n";
        }
        Manager::set_slot(0, 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1");
        const std::vector<unsigned char> before(m.config.bytes, m.config.bytes + sizeof m.config.bytes);
        test::CaptureOutput out;
        backup_usb_umount_all();
        EXPECT_EQ(out.out(), want);
        for (const char* dir : dirs)
            EXPECT_FALSE(is_mount_point(dir)) << dir;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), m.config.bytes));
    }
}
#endif

// ---- The choice of the ACTIVE slot ---------------------------------------------------------------

struct Sized {
    const char* size;   // tmpfs size, or nullptr: not mounted
    std::uint8_t enable, status;
};

const char* const dirs[] = {"/usba", "/usbb", "/usbc", "/usbd"};

void lay_out(const std::vector<Sized>& slots)
{
    for (int i = 0; i < 4; ++i) {
        unmount_all(dirs[i]);
        const Sized& s = slots[static_cast<std::size_t>(i)];
        if (s.size)
            mount_sized(dirs[i], s.size);
        Manager::set_slot(i, s.enable, s.size ? 1 : 0, s.status, s.size || s.enable ? "/dev/sdb1" : "");
    }
}

TEST(BackupChoice, StatusesAndFreeSpaceGiveTheActiveSlot)
{
    Manager m;
    // 110 MiB free: room for 0 bytes (100 MiB) and for 10 MiB exactly; 99 MiB: none.
    constexpr std::uint8_t N = BACKUP_STATUS_NORMAL, A = BACKUP_STATUS_ACTIVE, F = BACKUP_STATUS_FULL,
                           E = BACKUP_STATUS_ERROR, U = BACKUP_STATUS_UNUSED;
    struct Case {
        const char* what;
        std::vector<Sized> slots;
        std::uint64_t bytes;
        int want;   // slot, -1 for none
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"the active slot with room stays", {{"110m", 1, N}, {"110m", 1, A}, {"110m", 1, N}, {nullptr, 0, U}}, 0, 1,
         {N, A, N, U}},
        {"a write of no bytes still needs 100 MiB", {{"99m", 1, A}, {"110m", 1, N}, {nullptr, 0, U}, {nullptr, 0, U}},
         0, 1, {F, A, U, U}},
        {"the need counts the bytes", {{"110m", 1, A}, {"120m", 1, N}, {nullptr, 0, U}, {nullptr, 0, U}},
         10 * 1024 * 1024 + 1024, 1, {F, A, U, U}},
        {"exactly enough", {{"110m", 1, A}, {"120m", 1, N}, {nullptr, 0, U}, {nullptr, 0, U}}, 10 * 1024 * 1024, 0,
         {A, N, U, U}},
        {"the slots after the full one come first", {{"110m", 1, N}, {"99m", 1, N}, {"99m", 1, A}, {"110m", 1, N}}, 0, 3,
         {N, N, F, A}},
        {"without an active slot the lowest with room", {{"99m", 1, N}, {"110m", 1, E}, {"110m", 0, N}, {"110m", 1, N}},
         0, 3, {N, E, N, A}},
        {"a full slot with room again", {{"99m", 1, A}, {"110m", 1, F}, {nullptr, 0, U}, {nullptr, 0, U}}, 0, 1,
         {F, A, U, U}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out(c.slots);
        const char* dir = backup_get_active_dir(c.bytes);
        if (c.want < 0)
            EXPECT_EQ(dir, nullptr);
        else
            EXPECT_STREQ(dir, dirs[c.want]);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Manager::status(i), c.statuses[static_cast<std::size_t>(i)]) << "slot " << i;
    }
    for (const char* d : dirs)
        unmount_all(d);
}

TEST(BackupChoice, NoSlotConfiguredOrNoRoomAnywhere)
{
    Manager m;
    EXPECT_EQ(backup_get_active_dir(0), nullptr);
    lay_out({{"99m", 1, BACKUP_STATUS_ACTIVE}, {"99m", 1, BACKUP_STATUS_NORMAL}, {nullptr, 0, 0}, {nullptr, 0, 0}});
    EXPECT_EQ(backup_get_active_dir(0), nullptr);
    EXPECT_EQ(Manager::status(0), BACKUP_STATUS_FULL);
    const std::string debug = Manager::debug();
#if DVR_BOARD_NEWER
    EXPECT_NE(debug.find("USB[0](/dev/sdb1): Active is Full, check new Master !!"), std::string::npos) << debug;
#else
    EXPECT_NE(debug.find("USB[1](/dev/sdb1) : Full, skip !!"), std::string::npos) << debug;
#endif
    EXPECT_NE(debug.find("USB-HDD[/dev/sdb1] : rebuild DB\n"), std::string::npos) << debug;
    for (const char* d : dirs)
        unmount_all(d);
}

#if DVR_BOARD_OLDER
// The older build makes room on a disk by deleting its marked recordings, oldest first.
TEST(BackupChoice, MarkedRecordingsAreDeletedOldestFirst)
{
    Manager m;
    auto recording = [](const std::string& path) {
        world::make_dirs(path.substr(0, path.rfind('/')));
        world::write_file(path, std::string(4 << 20, 'x'));
        world::write_file(path.substr(0, path.size() - 3) + ".idx", "idx");
    };
    auto marked = [](const std::string& name, std::int32_t start, bool mark) {
        search_db_record r = test::index_record(name, start, start + 60);
        r.bytes[SEARCH_DB_RECORD_OFF_mark_flag] = mark ? 1 : 0;
        return r;
    };
    // 98 MiB free on the active disk: short of the 100 MiB a write needs; one deletion of 4 MiB
    // is enough.
    lay_out({{"110m", 1, BACKUP_STATUS_ACTIVE}, {"110m", 1, BACKUP_STATUS_NORMAL}, {nullptr, 0, 0}, {nullptr, 0, 0}});
    Manager::set_slot(1, 1, 1, BACKUP_STATUS_NORMAL, "/dev/sdc1");
    for (const char* r : {"/usba/20240101/r1.ps", "/usba/20240101/r2.ps", "/usba/20240102/r3.ps"})
        recording(r);
    world::write_file("/usba/search.ldb", test::bytes_of({marked("20240101/r1.ps", 300, true),
                                                          marked("20240101/r2.ps", 100, true),
                                                          marked("20240102/r3.ps", 50, false)}));
    EXPECT_STREQ(backup_get_active_dir(0), "/usba");
    EXPECT_NE(Manager::debug().find("USB-Active[/dev/sdb1] : OK after delete marked file !!\n"), std::string::npos);
    EXPECT_NE(Manager::debug().find("remove backup /usba/20240101/r2.ps\n"), std::string::npos);
    EXPECT_FALSE(test::exists("/usba/20240101/r2.ps"));
    EXPECT_FALSE(test::exists("/usba/20240101/r2.idx"));
    EXPECT_TRUE(test::exists("/usba/20240101/r1.ps"));
    EXPECT_TRUE(test::exists("/usba/20240102/r3.ps"));
    EXPECT_EQ(test::names_in("/usba/search.ldb"), (std::vector<std::string> {"20240101/r1.ps", "20240102/r3.ps"}));
    EXPECT_EQ(Manager::status(0), BACKUP_STATUS_ACTIVE);

    // Deleting r1, the one marked recording left, does not free 108 MiB there: the next disk
    // has all its records marked and deleted until it has.
    for (const char* r : {"/usbb/20240101/s1.ps", "/usbb/20240101/s2.ps", "/usbb/20240101/s3.ps"})
        recording(r);
    world::write_file("/usbb/search.ldb", test::bytes_of({marked("20240101/s1.ps", 10, false),
                                                          marked("20240101/s2.ps", 20, false),
                                                          marked("20240101/s3.ps", 30, false)}));
    EXPECT_STREQ(backup_get_active_dir(8 << 20), "/usbb");
    EXPECT_EQ(Manager::status(0), BACKUP_STATUS_FULL);
    EXPECT_EQ(Manager::status(1), BACKUP_STATUS_ACTIVE);
    EXPECT_NE(Manager::debug().find("USB[1](/dev/sdc1) : New Active !!\n"), std::string::npos);
    EXPECT_EQ(Manager::logged("USB-HDD: Active changed /dev/sdb1 => /dev/sdc1"), 1);
    // 108 MiB needed, 98 free: all three go, oldest first.
    EXPECT_LT(Manager::debug().find("remove backup /usbb/20240101/s1.ps"), Manager::debug().find("remove backup /usbb/20240101/s3.ps"));
    EXPECT_FALSE(test::exists("/usbb/20240101"));
    EXPECT_TRUE(test::names_in("/usbb/search.ldb").empty());
    EXPECT_FALSE(test::exists("/usba/20240101/r1.ps"));
    EXPECT_TRUE(test::exists("/usba/20240102/r3.ps"));
    for (const char* d : dirs)
        unmount_all(d);
}
#endif

#if DVR_BOARD_NEWER
// ---- The purge ----------------------------------------------------------------------------------

std::string data_of(std::size_t kib) { return std::string(kib * 1024, 'x'); }

void recording(const std::string& path, std::size_t kib)
{
    world::make_dirs(path.substr(0, path.rfind('/')));
    world::write_file(path, data_of(kib));
    world::write_file(path.substr(0, path.size() - 3) + ".idx", "idx");
}

search_db_record named(const std::string& name, std::int32_t start = 1000)
{
    return test::index_record(name, start, start + 60);
}

void write_index(const std::string& path, const std::vector<search_db_record>& records)
{
    world::write_file(path, test::bytes_of(records));
}

TEST(BackupPurge, OnlyGoodRecordingsAreDeletedAndBothIndexesStayWhole)
{
    Manager m;
    mount_sized("/usba", "110m");
    mount_sized("/usbb", "100m");
    Manager::set_slot(0, 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1");
    Manager::set_slot(1, 1, 1, BACKUP_STATUS_NORMAL, "/dev/sdc1");
    // What must survive: recordings elsewhere and behind a link.
    recording("/hdda/20240101/h.ps", 4);
    recording("/hdda/20240103/s.ps", 4);
    ASSERT_EQ(::symlink("/hdda/20240103", "/usba/20240103"), 0);
    const std::string no_nul = "/usba/20240104/" + std::string(24, 'n') + ".ps";   // 42 characters
    ASSERT_EQ(no_nul.size(), 42u);
    recording(no_nul, 4);
    recording("/usba/20240101/a1.ps", 1024);
    recording("/usba/20240102/a2.ps", 1024);
    recording("/usba/20240102/a3.ps", 1024);
    recording("/usbb/20240101/b1.ps", 1024);
    recording("/usbb/20240101/b2.ps", 1024);

    search_db_record unterminated = named(no_nul);
    unterminated.bytes[4 + 42] = 'x';
    const std::vector<search_db_record> hostile = {
        named("/usba/20240101/../../hdda/20240101/h.ps"), named("/hdda/20240101/h.ps"), named("/usba/20240103/s.ps"),
        named("/usbe/20240101/e.ps"), unterminated, named("/usba/h.ps"),
    };
    std::vector<search_db_record> master = hostile;
    for (const char* n : {"/usba/20240101/a1.ps", "/usbb/20240101/b1.ps", "/usba/20240102/a2.ps", "/usba/20240102/a3.ps"})
        master.push_back(named(n));
    write_index("/usba/A_search.ndb", master);
    write_index("/usba/search.ldb", {named("20240101/a1.ps"), named("20240102/a2.ps"), named("20240102/a3.ps")});
    write_index("/usbb/search.ldb", {named("20240101/b1.ps"), named("20240101/b2.ps")});

    // The need is reached on /usba after its second deletion, not on the smaller /usbb.
    const std::uint64_t need = disk_free_kbytes("/usba") + 1536;
    test::CaptureOutput out;
    EXPECT_EQ(backup_purge_oldest(need), 0);
    const std::string printed = out.out();
    EXPECT_NE(printed.find("return_dir_index = 0\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("REMOVE DIR = /usba/20240101\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("total delete cnt = 3, [USB-1] del cnt=2\n"), std::string::npos) << printed;

    for (const char* gone : {"/usba/20240101", "/usba/20240102/a2.ps", "/usba/20240102/a2.idx", "/usbb/20240101/b1.ps",
                             "/usbb/20240101/b1.idx"})
        EXPECT_FALSE(test::exists(gone)) << gone;
    for (const std::string& kept : {std::string("/hdda/20240101/h.ps"), std::string("/hdda/20240103/s.ps"), no_nul,
                                    std::string("/usba/20240102/a3.ps"), std::string("/usbb/20240101/b2.ps")})
        EXPECT_TRUE(test::exists(kept)) << kept;

    std::vector<search_db_record> master_after = hostile;
    master_after.push_back(named("/usba/20240102/a3.ps"));
    EXPECT_EQ(world::read_file("/usba/A_search.ndb"), test::bytes_of(master_after));
    EXPECT_EQ(test::names_in("/usba/search.ldb"), std::vector<std::string>{"20240102/a3.ps"});
    EXPECT_EQ(test::names_in("/usbb/search.ldb"), std::vector<std::string>{"20240101/b2.ps"});
    EXPECT_FALSE(test::exists("/usba/search.tdb"));
    unmount_all("/usba");
    unmount_all("/usbb");
}

TEST(BackupPurge, StopsAtAThousandNames)
{
    Manager m;
    world::mount_tmpfs("/usba");
    Manager::set_slot(0, 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1");
    std::vector<search_db_record> master, local;
    for (int i = 0; i < 1003; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "20240101/f%04d.ps", i);
        world::make_dirs("/usba/20240101");
        world::write_file(std::string("/usba/") + name, "");
        master.push_back(named(std::string("/usba/") + name));
        local.push_back(named(name));
    }
    write_index("/usba/A_search.ndb", master);
    write_index("/usba/search.ldb", local);
    {
        test::CaptureOutput out;
        EXPECT_EQ(backup_purge_oldest(UINT64_MAX), 0);
    }
    EXPECT_EQ(world::read_file("/usba/A_search.ndb"), test::bytes_of({master.begin() + 1000, master.end()}));
    EXPECT_EQ(world::read_file("/usba/search.ldb"), test::bytes_of({local.begin() + 1000, local.end()}));
    EXPECT_TRUE(test::exists("/usba/20240101/f1000.ps"));
    EXPECT_FALSE(test::exists("/usba/20240101/f0999.ps"));
    unmount_all("/usba");
}

// A date directory goes with the deletion of its last recording, whichever records come in
// between; one that still holds a recording the index does not name stays, and one with
// nothing but other files is told removed but keeps them (rmdir only).
TEST(BackupPurge, ADateDirectoryGoesWithItsLastRecording)
{
    Manager m;
    world::mount_tmpfs("/usba");
    Manager::set_slot(0, 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1");
    for (const char* r : {"/usba/20240101/a1.ps", "/usba/20240101/a2.ps", "/usba/20240102/b1.ps", "/usba/20240102/b9.ps",
                          "/usba/20240103/c1.ps", "/usba/20240104/d2.ps"})
        recording(r, 1);
    world::write_file("/usba/20240103/notes.txt", "kept");
    // d1's recording is gone already; its record still counts as deleted.
    const std::vector<std::string> order = {"20240101/a1.ps", "20240102/b1.ps", "20240101/a2.ps",
                                            "20240103/c1.ps", "20240104/d1.ps", "20240104/d2.ps"};
    std::vector<search_db_record> master, local;
    for (const std::string& n : order) {
        master.push_back(named("/usba/" + n));
        local.push_back(named(n));
    }
    write_index("/usba/A_search.ndb", master);
    write_index("/usba/search.ldb", local);
    test::CaptureOutput out;
    EXPECT_EQ(backup_purge_oldest(UINT64_MAX), 0);
    std::string told;
    std::istringstream lines(out.out());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("REMOVE DIR") || line == "search ps file")
            told += line + "\n";
    EXPECT_EQ(told, "search ps file\n"
                    "search ps file\n"
                    "REMOVE DIR = /usba/20240101\n"
                    "REMOVE DIR = /usba/20240103\n"
                    "search ps file\n"
                    "REMOVE DIR = /usba/20240104\n");
    EXPECT_FALSE(test::exists("/usba/20240101"));
    EXPECT_FALSE(test::exists("/usba/20240104"));
    EXPECT_TRUE(test::exists("/usba/20240102/b9.ps"));
    EXPECT_FALSE(test::exists("/usba/20240102/b1.ps"));
    EXPECT_EQ(world::read_file("/usba/20240103/notes.txt"), "kept");
    EXPECT_TRUE(test::names_in("/usba/search.ldb").empty());
    EXPECT_EQ(world::read_file("/usba/A_search.ndb"), "");
    unmount_all("/usba");
}

TEST(BackupPurge, NothingToPurge)
{
    Manager m;
    EXPECT_EQ(backup_purge_oldest(1), -1);   // no active slot
    world::mount_tmpfs("/usba");
    Manager::set_slot(0, 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1");
    EXPECT_EQ(backup_purge_oldest(1), -1);   // no index
    world::write_file("/usba/A_search.ndb", std::string(100, 'x'));   // no whole record
    EXPECT_EQ(backup_purge_oldest(1), -1);
    unmount_all("/usba");
}

TEST(BackupActiveInit, TheLastAutoBackupRecordNamesTheSlot)
{
    Manager m;
    world::mount_tmpfs("/usba");
    struct Case {
        std::string file;
        int active;   // -1: none
    };
    const Case cases[] = {
        {test::bytes_of({named("/usba/20240101/a.ps"), named("/usbc/20240101/c.ps")}), 2},
        {test::bytes_of({named("/usbc/20240101/c.ps"), named("/usbb/20240101/b.ps")}) + "short", 1},
        {test::bytes_of({named("/usbe/20240101/e.ps")}), -1},
        {std::string(107, 'x'), -1},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i)
            Manager::set_slot(i, 1, 1, BACKUP_STATUS_NORMAL, "/dev/sdb1");
        world::write_file("/usba/A_search.ndb", c.file);
        test::CaptureOutput out;
        backup_active_init();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Manager::status(i), i == c.active ? BACKUP_STATUS_ACTIVE : BACKUP_STATUS_NORMAL) << i;
        EXPECT_EQ(out.out(), c.active < 0 ? "" : "INIT USB-HDD ACTIVE INDEX = " + std::to_string(c.active) + "\n");
    }
    unmount_all("/usba");
}
#endif

TEST(BackupOldestSlot, TheEarliestFirstRecordWins)
{
    Manager m;
    auto local = [](const char* dir, const std::string& bytes) { world::write_file(std::string(dir) + "/search.ldb", bytes); };
    char dir[8] = {};
    char name[64] = {};
    EXPECT_EQ(backup_oldest_slot(dir, name), -1);
    local("/usba", test::bytes_of({test::index_record("20240101/a.ps", 300, 400)}));
    local("/usbb", test::bytes_of({test::index_record("20240101/b.ps", 200, 400), test::index_record("20240101/x.ps", 1, 2)}));
    local("/usbc", test::bytes_of({test::index_record("20240101/c.ps", 200, 400)}));
    local("/usbd", std::string(100, '\0'));   // no whole record
    EXPECT_EQ(backup_oldest_slot(dir, name), 1);
    EXPECT_STREQ(dir, "/usbb");
    EXPECT_STREQ(name, "20240101/b.ps");

    // A slot whose index cannot be read (for a program that may not override its mode) may hold
    // the oldest backup: no slot is named, where the others' oldest would have gone first.
    ASSERT_EQ(::chmod("/usbc/search.ldb", 0), 0);
    const test::ChildResult child = test::run_child([] {
        char d[8] = {};
        char n[64] = {};
        return test::drop_mode_override() ? backup_oldest_slot(d, n) + 1 : 100;
    });
    EXPECT_EQ(child.status, 0);
}

}  // namespace
}  // namespace dvr
