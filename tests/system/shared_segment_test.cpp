// The shared segment between real processes: attach, the lock of the configuration record,
// the mounted-disk mask and the two notifications. The library runs in forked children
// (its identifiers are kept per process); what it did is looked at with the bare system
// calls, as another program of the recorder sees it.
#include "system/ipc.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::size_t other_build_size = DVR_BOARD_NEWER ? 99411 : 105307;

// Failures inside a child reach the test through its exit status.
int failures()
{
    return testing::Test::HasFailure() ? 1 : 0;
}

int segment_id()
{
    return ::shmget(IPC_KEY_SHARED_SEGMENT, 0, 0);
}

int lock_id()
{
    return ::semget(IPC_KEY_SYSTEM_GLOBAL, 0, 0);
}

int lock_value()
{
    return ::semctl(lock_id(), 0, GETVAL);
}

// The segment as another program maps it.
class Mapped {
public:
    Mapped() : base_(static_cast<unsigned char*>(::shmat(segment_id(), nullptr, 0))) {}
    ~Mapped()
    {
        if (ok())
            ::shmdt(base_);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    bool ok() const { return base_ != reinterpret_cast<unsigned char*>(-1); }
    unsigned char* operator[](std::size_t offset) const { return base_ + offset; }

private:
    unsigned char* base_;
};

class SharedSegment : public testing::Test {
protected:
    void SetUp() override
    {
        clean();
        world::make_dirs("/root/application");
        world::write_file(mi::dvrinfo_path, "model: NVR-0801\nvideo channel number: 8\n");
    }
    void TearDown() override { clean(); }
    static void clean()
    {
        ::shmctl(segment_id(), IPC_RMID, nullptr);
        ::semctl(lock_id(), 0, IPC_RMID);
        for (int i = 0; i < MSG_QUEUE_COUNT; ++i)
            ::msgctl(::msgget(IPC_KEY_MSG_QUEUE_FIRST + i, 0), IPC_RMID, nullptr);
    }
};

TEST_F(SharedSegment, TwoProcessesThatAttachShareOneSegment)
{
    test::ChildResult first = test::run_child([] {
        system_global* config = system_global_attach();
        if (config == nullptr)
            return 2;
        config->bytes[100] = 0x5A;
        shared_status_pointer->bytes[0] = 0x77;
        return 0;
    });
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("video channel number 8\n"), std::string::npos) << first.out;

    shmid_ds ds {};
    ASSERT_EQ(::shmctl(segment_id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, SHARED_SEGMENT_SIZE);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
    EXPECT_EQ(lock_value(), 1);
    {
        Mapped segment;
        ASSERT_TRUE(segment.ok());
        EXPECT_EQ(*segment[100], 0x5A);
        EXPECT_EQ(rec_get_u16(segment[SHARED_SEGMENT_MACHINE_INFO_OFFSET + MACHINE_INFO_OFF_video_channels]), 8);
        EXPECT_EQ(*segment[SHARED_SEGMENT_STATUS_OFFSET], 0x77);
    }

    // The board description is read once: a second program keeps what is in the segment.
    world::write_file(mi::dvrinfo_path, "model: NVR-1601\nvideo channel number: 16\n");
    test::ChildResult second = test::run_child([] {
        system_global* config = system_global_attach();
        if (config == nullptr)
            return 2;
        auto* base = static_cast<unsigned char*>(shared_segment_base);
        EXPECT_EQ(static_cast<void*>(config), shared_segment_base);
        EXPECT_EQ(static_cast<void*>(machine_info_pointer), base + SHARED_SEGMENT_MACHINE_INFO_OFFSET);
        EXPECT_EQ(static_cast<void*>(shared_status_pointer), base + SHARED_SEGMENT_STATUS_OFFSET);
        EXPECT_EQ(shared_segment_id, segment_id());
        EXPECT_EQ(system_global_sem_id, lock_id());
        EXPECT_EQ(config->bytes[100], 0x5A);
        EXPECT_EQ(shared_status_pointer->bytes[0], 0x77);
        EXPECT_EQ(rec::get(mi::view(*machine_info_pointer), mi::video_channels), 8);
        EXPECT_EQ(rec::get(mi::view(*machine_info_pointer), mi::model), "NVR-0801");
        // A second mapping of the same segment, the globals unchanged.
        auto* again = static_cast<unsigned char*>(shared_segment_reattach());
        EXPECT_NE(again, reinterpret_cast<unsigned char*>(-1));
        EXPECT_NE(again, base);
        EXPECT_EQ(shared_segment_base, base);
        again[200] = 0xC3;
        EXPECT_EQ(config->bytes[200], 0xC3);
        return failures();
    });
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.out, "");
}

// The older build's segment is smaller than the newer build's records: the newer build
// cannot use it. A larger one holds the records of either build.
TEST_F(SharedSegment, AnExistingSegmentTooSmallForTheRecordsIsNotAttached)
{
    struct Case {
        std::size_t size;
        bool attaches;
    };
    const Case cases[] = {
        {other_build_size, other_build_size > SHARED_SEGMENT_SIZE},
        {SHARED_SEGMENT_SIZE, true},
        {SHARED_SEGMENT_SIZE + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        clean();
        ASSERT_GE(::shmget(IPC_KEY_SHARED_SEGMENT, c.size, IPC_CREAT | 0644), 0);
        test::ChildResult child = test::run_child([&] {
            system_global* config = system_global_attach();
            EXPECT_EQ(config != nullptr, c.attaches);
            EXPECT_EQ(system_global_pointer, config);
            EXPECT_EQ(shared_segment_base != nullptr, c.attaches);
            EXPECT_EQ(machine_info_pointer != nullptr, c.attaches);
            EXPECT_EQ(shared_status_pointer != nullptr, c.attaches);
            EXPECT_EQ(shared_segment_id >= 0, c.attaches);
            // The lock is there either way.
            EXPECT_EQ(system_global_sem_id, lock_id());
            return failures();
        });
        EXPECT_EQ(child.status, 0) << child.out << child.err;
    }
}

TEST_F(SharedSegment, TheLockOfTheRecordIsHeldAcrossProcesses)
{
    test::ChildResult holder = test::run_child([] {
        // Before any attach the lock is that of key 0x502, made on first use.
        EXPECT_EQ(system_global_sem_id, -1);
        EXPECT_EQ(system_global_lock(), 0);
        EXPECT_EQ(system_global_sem_id, lock_id());
        EXPECT_EQ(lock_value(), 0);
        test::ChildResult other = test::run_child([] { return system_global_try_lock() == -1 ? 0 : 1; });
        EXPECT_EQ(other.status, 0) << "a second program took the held lock";
        EXPECT_EQ(system_global_unlock(), 0);
        EXPECT_EQ(lock_value(), 1);
        // A program that dies holding the lock gives it back.
        other = test::run_child([] { return system_global_try_lock(); });
        EXPECT_EQ(other.status, 0);
        EXPECT_EQ(lock_value(), 1);
        return failures();
    });
    EXPECT_EQ(holder.status, 0) << holder.out << holder.err;
}

TEST_F(SharedSegment, TheDiskMaskGainsTheBitsOfMountedRecordingDisks)
{
    struct Case {
        std::vector<const char*> mounted;
        std::uint32_t before;
        std::uint32_t after;
    };
    const Case cases[] = {
        {{}, 0x2, 0x2},   // nothing is cleared
        {{"/hddb", "/hdde"}, 0x0, 0x204},
        {{"/hdda", "/hddc", "/hddd"}, 0x200, 0x262},
        {{"/hdda", "/hddb", "/hddc", "/hddd", "/hdde"}, 0x80000001, 0x80000267},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask before 0x" << std::hex << c.before);
        // Mounts change the world: each case has one of its own.
        int status = world::run({}, [&] {
            for (const char* disk : c.mounted)
                world::mount_tmpfs(disk);
            system_global record {};
            std::memset(record.bytes, 0xEE, sizeof record.bytes);
            rec_set_u32(record.bytes + 839, c.before);
            system_global expected = record;
            rec_set_u32(expected.bytes + 839, c.after);
            system_global_pointer = &record;
            system_global_update_disk_mask();
            EXPECT_EQ(rec_get_u32(record.bytes + 839), c.after);
            EXPECT_EQ(std::memcmp(record.bytes, expected.bytes, sizeof record.bytes), 0);
            return failures();
        });
        EXPECT_EQ(status, 0);
    }
}

struct Received {
    long type = 0;
    std::uint32_t sender = 0;
    std::uint32_t command = 0;
    bool rest_zero = false;
};

// The first message of queue `index`, taken off it as a receiving program would.
Received receive(int index)
{
    queue_msg message {};
    Received r;
    if (::msgrcv(::msgget(IPC_KEY_MSG_QUEUE_FIRST + index, 0), &message, QUEUE_MSG_TEXT_SIZE, 0,
                 IPC_NOWAIT) != QUEUE_MSG_TEXT_SIZE)
        return r;
    r.type = message.type;
    r.sender = rec_get_u32(message.text + QUEUE_MSG_OFF_sender);
    r.command = rec_get_u32(message.text + QUEUE_MSG_OFF_command);
    r.rest_zero = std::all_of(message.text + QUEUE_MSG_OFF_argument, message.text + QUEUE_MSG_TEXT_SIZE,
                              [](unsigned char b) { return b == 0; });
    return r;
}

TEST_F(SharedSegment, NotificationsCarryCommand14)
{
    test::ChildResult sent = test::run_child([] { return msg_send_cmd14_q5() + 2 * msg_send_cmd14_q8(); });
    EXPECT_EQ(sent.status, 3) << sent.out;
    struct Case {
        int queue;
        std::uint32_t sender;
    };
    for (Case c : {Case{5, 1}, Case{8, 0}}) {
        SCOPED_TRACE(c.queue);
        Received r = receive(c.queue);
        EXPECT_EQ(r.type, c.queue);
        EXPECT_EQ(r.sender, c.sender);
        EXPECT_EQ(r.command, 14u);
        EXPECT_TRUE(r.rest_zero);
    }

    // A full queue drops the message; the notification still answers 1.
    int queue = ::msgget(IPC_KEY_MSG_QUEUE_FIRST + 5, 0);
    queue_msg filler {};
    filler.type = 5;
    while (::msgsnd(queue, &filler, QUEUE_MSG_TEXT_SIZE, IPC_NOWAIT) == 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    sent = test::run_child([] { return msg_send_cmd14_q5(); });
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.out.find("msg_queue full, Sender 1 Thread 5 may be blocked\n"), std::string::npos)
        << sent.out;
}

}  // namespace
}  // namespace dvr
