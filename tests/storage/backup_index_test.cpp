// The backup disks' index files: search.ldb of each slot and the auto-backup master index,
// arrays of 108-byte records, read back byte for byte. The slot directories are tmpfs disks.
#include "storage/backup.h"
#include "storage/index.h"

#include "system/ipc.h"
#include "tests/storage/recorder_records.hpp"
#include "tests/world/wait.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::size_t size = SEARCH_DB_RECORD_SIZE;

// A record as the backup program hands it over: its name, start time and a filler byte in
// every other field, so that a byte moved or lost shows.
search_db_record make_record(const std::string& name, std::uint32_t start, unsigned char fill = 0x5A)
{
    search_db_record r;
    std::memset(r.bytes, fill, sizeof r.bytes);
    std::memcpy(r.bytes, "V01", 4);
    std::memset(r.bytes + SEARCH_DB_RECORD_OFF_name, 0, SEARCH_DB_RECORD_LEN_name);
    std::memcpy(r.bytes + SEARCH_DB_RECORD_OFF_name, name.data(), name.size());
    rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_start, start);
    return r;
}

std::string bytes(const search_db_record& r)
{
    return std::string(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes);
}

std::string file_of(const std::vector<search_db_record>& records, const std::string& tail = "")
{
    std::string text;
    for (const search_db_record& r : records)
        text += bytes(r);
    return text + tail;
}

std::string name_of(const std::string& file, std::size_t i)
{
    return file.substr(i * size + SEARCH_DB_RECORD_OFF_name).c_str();
}

bool exists(const char* path)
{
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

TEST(BackupIndexFiles, AppendPutsTheNameAndClearsTheMark)
{
    world::mount_tmpfs("/usba");
    search_db_record given = make_record("ANOTHER/NAME.ps", 1496855936);
    given.bytes[SEARCH_DB_RECORD_OFF_mark_flag] = 1;
    EXPECT_EQ(backup_ldb_append("/usba", "20170607/20170607_173856_pFw.ps", &given), 1);
    const std::string name42 = "20170607/" + std::string(30, 'x') + ".ps";
    ASSERT_EQ(name42.size(), 42u);
    EXPECT_EQ(backup_ldb_append("/usba", name42.c_str(), &given), 1);

    const std::string file = world::read_file("/usba/search.ldb");
    ASSERT_EQ(file.size(), 2 * size);
    search_db_record expected = given;
    expected.bytes[SEARCH_DB_RECORD_OFF_mark_flag] = 0;
    // The name and its terminator are copied; what the given name had behind them stays.
    std::memcpy(expected.bytes + SEARCH_DB_RECORD_OFF_name, "20170607/20170607_173856_pFw.ps", 32);
    EXPECT_EQ(file.substr(0, size), bytes(expected));
    EXPECT_EQ(name_of(file, 1), name42);
    EXPECT_EQ(file[size + SEARCH_DB_RECORD_OFF_mark_flag], 0);
    EXPECT_EQ(file[size + SEARCH_DB_RECORD_OFF_name + 42], 0);

    // 43 characters do not fit the field with its terminator.
    EXPECT_EQ(backup_ldb_append("/usba", (name42 + "s").c_str(), &given), 0);
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file);
    EXPECT_EQ(backup_ldb_append("/nowhere", "20170607/a.ps", &given), 0);
    EXPECT_EQ(backup_ldb_append("/usba", nullptr, &given), 0);

    // A torn append is cut before the next record goes on.
    world::write_file("/usba/search.ldb", file + std::string(50, 'T'));
    EXPECT_EQ(backup_ldb_append("/usba", "20170608/b.ps", &given), 1);
    const std::string mended = world::read_file("/usba/search.ldb");
    ASSERT_EQ(mended.size(), 3 * size);
    EXPECT_EQ(mended.substr(0, 2 * size), file);
    EXPECT_EQ(name_of(mended, 2), "20170608/b.ps");
}

TEST(BackupIndexFiles, UpdateOfTheLastRecordAndTheFirstRecord)
{
    world::mount_tmpfs("/usba");
    const search_db_record a = make_record("20170607/a.ps", 1), b = make_record("20170607/b.ps", 2),
                           c = make_record("20170607/c.ps", 3, 0x11);
    search_db_record out = make_record("", 0, 0);
    const search_db_record untouched = out;

    EXPECT_EQ(backup_ldb_update_last("/usba", &c), 0);   // the file must exist
    EXPECT_FALSE(exists("/usba/search.ldb"));
    EXPECT_EQ(backup_ldb_first_record("/usba", &out), 0);
    world::write_file("/usba/search.ldb", "");
    EXPECT_EQ(backup_ldb_first_record("/usba", &out), 0);
    EXPECT_EQ(backup_ldb_update_last("/usba", &c), 1);   // empty: written at the start
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file_of({c}));

    world::write_file("/usba/search.ldb", file_of({a, b}));
    EXPECT_EQ(backup_ldb_update_last("/usba", &c), 1);
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file_of({a, c}));
    EXPECT_EQ(backup_ldb_first_record("/usba", &out), 1);
    EXPECT_EQ(bytes(out), bytes(a));

    // A torn last record: the update would straddle two records.
    world::write_file("/usba/search.ldb", file_of({a, b}, "torn"));
    EXPECT_EQ(backup_ldb_update_last("/usba", &c), 0);
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file_of({a, b}, "torn"));
    // Less than one record is none.
    out = untouched;
    world::write_file("/usba/search.ldb", bytes(a).substr(0, size - 1));
    EXPECT_EQ(backup_ldb_first_record("/usba", &out), 0);
    EXPECT_EQ(bytes(out), bytes(untouched));
    // Links and fifos in the file's place are not followed or waited for.
    ::unlink("/usba/search.ldb");
    world::write_file("/tmp/elsewhere.ldb", file_of({a}));
    ASSERT_EQ(::symlink("/tmp/elsewhere.ldb", "/usba/search.ldb"), 0);
    EXPECT_EQ(backup_ldb_first_record("/usba", &out), 0);
    EXPECT_EQ(backup_ldb_update_last("/usba", &c), 0);
    EXPECT_EQ(backup_ldb_append("/usba", "20170607/c.ps", &c), 0);
    EXPECT_EQ(world::read_file("/tmp/elsewhere.ldb"), file_of({a}));
    ::unlink("/usba/search.ldb");
    ASSERT_EQ(::mkfifo("/usba/search.ldb", 0644), 0);
    EXPECT_EQ(backup_ldb_first_record("/usba", &out), 0);
    EXPECT_EQ(backup_ldb_mark_all("/usba"), 0);
}

TEST(BackupIndexFiles, RewritesRemoveExactNamesAndMarkEveryRecord)
{
    world::mount_tmpfs("/usba");
    const search_db_record a = make_record("20170607/a.ps", 1), b = make_record("20170607/b.ps", 2),
                           a_longer = make_record("20170607/a.ps.old", 3), a_again = make_record("20170607/a.ps", 4);
    world::write_file("/usba/search.ldb", file_of({a, b, a_longer, a_again}, "torn"));

    EXPECT_EQ(backup_ldb_remove_path("/usba", "20170607/none.ps"), 1);
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file_of({a, b, a_longer, a_again}));   // the torn tail is no record
    EXPECT_EQ(backup_ldb_remove_path("/usba", "20170607/a.ps"), 1);
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file_of({b, a_longer}));
    EXPECT_FALSE(exists("/usba/search.tdb"));

    EXPECT_EQ(backup_ldb_mark_all("/usba"), 1);
    search_db_record marked_b = b, marked_longer = a_longer;
    marked_b.bytes[SEARCH_DB_RECORD_OFF_mark_flag] = 1;
    marked_longer.bytes[SEARCH_DB_RECORD_OFF_mark_flag] = 1;
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file_of({marked_b, marked_longer}));
    EXPECT_FALSE(exists("/usba/search.tdb"));

    // A stale work file of a killed run neither stops a rewrite nor stays.
    world::write_file("/usba/search.tdb", "stale");
    EXPECT_EQ(backup_ldb_remove_path("/usba", "20170607/b.ps"), 1);
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file_of({marked_longer}));
    EXPECT_FALSE(exists("/usba/search.tdb"));

    // A name of 42 characters is read without the field's last byte, where other programs
    // may keep data.
    const std::string name42 = "20170607/" + std::string(30, 'x') + ".ps";
    search_db_record full = make_record(name42, 5);
    full.bytes[SEARCH_DB_RECORD_OFF_name + 42] = 'J';
    world::write_file("/usba/search.ldb", file_of({full, marked_longer}));
    EXPECT_EQ(backup_ldb_remove_path("/usba", name42.c_str()), 1);
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file_of({marked_longer}));

    // Without a search.ldb nothing is made.
    ::unlink("/usba/search.ldb");
    EXPECT_EQ(backup_ldb_remove_path("/usba", "20170607/b.ps"), 0);
    EXPECT_EQ(backup_ldb_mark_all("/usba"), 0);
    EXPECT_FALSE(exists("/usba/search.ldb"));
    EXPECT_FALSE(exists("/usba/search.tdb"));
}

// On a full disk the rewrite fails: search.ldb stays whole and search.tdb goes.
TEST(BackupIndexFiles, ARewriteOutOfSpaceKeepsTheIndex)
{
    world::make_dirs("/usba");
    ASSERT_EQ(::mount("none", "/usba", "tmpfs", 0, "size=1536k"), 0);
    std::vector<search_db_record> records;
    for (std::uint32_t i = 0; i < 10000; ++i)
        records.push_back(make_record("20170607/" + std::to_string(i) + ".ps", i));
    const std::string file = file_of(records);
    world::write_file("/usba/search.ldb", file);
    EXPECT_EQ(backup_ldb_mark_all("/usba"), 0);
    EXPECT_EQ(backup_ldb_remove_path("/usba", "20170607/0.ps"), 0);
    EXPECT_EQ(world::read_file("/usba/search.ldb"), file);
    EXPECT_FALSE(exists("/usba/search.tdb"));
}

#if DVR_BOARD_NEWER
TEST(BackupIndexFiles, TheMasterIndexOfTheActiveSlot)
{
    test::RecorderRecords recorder;
    const search_db_record a = make_record("/usbb/20170607/a.ps", 1), b = make_record("/usbb/20170607/b.ps", 2),
                           c = make_record("/usbb/20170607/c.ps", 3);
    EXPECT_EQ(backup_ndb_write(&a, 0), 0);   // no slot
    unsigned char* slot1 = recorder.config.bytes + SYSTEM_GLOBAL_OFF_backup_hdd_slot + SYSTEM_GLOBAL_LEN_backup_hdd_slot;
    slot1[0] = 1;
    slot1[2] = BACKUP_STATUS_NORMAL;
    EXPECT_EQ(backup_ndb_write(&a, 0), 0);   // not mounted
    world::mount_tmpfs("/usbb");
    EXPECT_EQ(backup_ndb_write(&a, 0), 0);   // no A_search.ndb: only the rebuild makes it
    EXPECT_FALSE(exists("/usbb/A_search.ndb"));

    world::write_file("/usbb/A_search.ndb", "");
    EXPECT_EQ(backup_ndb_write(&a, 1), 1);   // empty: at the start
    EXPECT_EQ(backup_ndb_write(&b, 0), 1);
    EXPECT_EQ(backup_ndb_write(&c, 1), 1);
    EXPECT_EQ(world::read_file("/usbb/A_search.ndb"), file_of({a, c}));
    world::write_file("/usbb/A_search.ndb", file_of({a}, "torn"));
    EXPECT_EQ(backup_ndb_write(&c, 1), 0);
    EXPECT_EQ(world::read_file("/usbb/A_search.ndb"), file_of({a}, "torn"));
    EXPECT_EQ(backup_ndb_write(&c, 2), 1);
    EXPECT_EQ(world::read_file("/usbb/A_search.ndb"), file_of({a, c}));

    slot1[2] = BACKUP_STATUS_ERROR;
    EXPECT_EQ(backup_ndb_write(&b, 0), 0);
    EXPECT_EQ(world::read_file("/usbb/A_search.ndb"), file_of({a, c}));
}
#endif

// The value of a semaphore and how many processes wait on it.
struct SemaphoreState {
    int value;
    int waiting;
};
SemaphoreState semaphore(key_t key)
{
    const int id = ::semget(key, 1, 0);
    if (id < 0)
        return {-1, -1};
    return {::semctl(id, 0, GETVAL), ::semctl(id, 0, GETNCNT)};
}

// Waits until a process waits on the semaphore.
bool someone_waits(key_t key)
{
    return world::wait_until([key] { return semaphore(key).waiting > 0; });
}

// Another process's append waits for the index lock, then for the backup-index lock, and
// writes only once it has both.
TEST(BackupIndexFiles, AnotherProcessWaitsForBothLocksInOrder)
{
    world::mount_tmpfs("/usba");
    const search_db_record a = make_record("", 1);
    ASSERT_EQ(file_db_lock(), 0);
    ASSERT_EQ(backup_db_lock(), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(backup_ldb_append("/usba", "20170607/a.ps", &a) == 1 ? 0 : 1);

    ASSERT_TRUE(someone_waits(IPC_KEY_INDEX_DB));
    EXPECT_EQ(semaphore(IPC_KEY_BACKUP_DB).waiting, 0);
    EXPECT_EQ(file_db_unlock(), 0);
    ASSERT_TRUE(someone_waits(IPC_KEY_BACKUP_DB));
    EXPECT_FALSE(exists("/usba/search.ldb"));
    EXPECT_EQ(backup_db_unlock(), 0);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(name_of(world::read_file("/usba/search.ldb"), 0), "20170607/a.ps");
    EXPECT_EQ(semaphore(IPC_KEY_INDEX_DB).value, 1);
    EXPECT_EQ(semaphore(IPC_KEY_BACKUP_DB).value, 1);
}

}  // namespace
}  // namespace dvr
