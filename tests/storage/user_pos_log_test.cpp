// The user-action log and its text file, and the POS log, on a tmpfs /hdda with the
// configuration and the status attached as the recorder's programs have them.
#include "storage/log.h"

#include "platform/clock.hpp"
#include "status/status_accessors.h"
#include "system/shared_segment.h"
#include "tests/support/recorder_records.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

struct Recorder : test::Recorder {
    Recorder()
    {
        world::mount_tmpfs("/hdda");
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        platform::set_current_time({1500474600, 0});   // Wednesday 2017-07-19 14:30 UTC
    }
    void name(int user, const char* text)
    {
        const std::size_t at = user <= 4 ? SYSTEM_GLOBAL_OFF_user_name + 10 * (user - 1)
                                         : SYSTEM_GLOBAL_OFF_extra_user_name + 10 * (user - 5);
        std::memcpy(config.bytes + at, text, std::strlen(text));
    }
    void saving(bool on)
    {
        status_set_save_user_log(on ? 1 : 0);
        config.bytes[SYSTEM_GLOBAL_OFF_user_log_mode] = 2;
        config.bytes[SYSTEM_GLOBAL_OFF_user_log_switch] = 1;
    }
};

// The user-action records of the system log, as texts.
std::vector<std::string> actions()
{
    std::vector<log_db_record> out(16);
    log_db_query q {};
    rec_set_u32(q.bytes + 4, 0x7FFFFFFF);
    rec_set_u32(q.bytes + 12, 1u << 15);
    const int n = system_log_get_list(&q, out.data(), 16);
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i)
        texts.emplace_back(reinterpret_cast<const char*>(out[static_cast<std::size_t>(i)].bytes + 49));
    return texts;
}

TEST(UserActionLog, LinesAndNames)
{
    Recorder r;
    r.name(2, "operator");
    r.name(5, "0123456789");   // ten bytes, no terminator in the field
    struct Case {
        int mode;
        int user;
        std::string text, line;
    };
    const std::string long_text(90, 'x');
    const Case cases[] = {
        {0, 0, "LOGIN", "ADMIN : LOGIN"},
        {0, 2, "PLAYBACK", "operator : PLAYBACK"},
        {0, 5, "SETUP", "0123456789 : SETUP"},
        {0, 21, "SETUP", " : SETUP"},
        {1, 2, "as it is", "as it is"},
        {1, 0, long_text, long_text.substr(0, 77)},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        Recorder::config.bytes[SYSTEM_GLOBAL_OFF_acting_user] = static_cast<unsigned char>(c.user);
        user_action_log(c.mode, c.text.c_str());
        expected.push_back(c.line);
    }
    EXPECT_EQ(actions(), expected);
    EXPECT_NE(::access(SAVE_USER_LOG_PATH, F_OK), 0);
}

TEST(UserActionLog, TheScheduleChoosesTheHoursOfTheTextFile)
{
    Recorder r;
    r.saving(true);
    user_action_log(1, "not this hour");
    Recorder::config.bytes[SYSTEM_GLOBAL_OFF_ftp_schedule + 24 * 3 + 14] = 1;
    user_action_log(1, "Wednesday 14:30");
    r.saving(false);
    user_action_log(1, "saving is off");
    EXPECT_EQ(world::read_file(SAVE_USER_LOG_PATH), "Wednesday 14:30\r\n");
    EXPECT_EQ(status_get_user_log_pending(), 1u);
    EXPECT_EQ(actions().size(), 3u);
}

TEST(SaveUserLog, ReadAllPastItsMaximumKeepsTheRest)
{
    Recorder r;
    std::vector<char> out(SAVE_USER_LOG_ENTRY_SIZE * SAVE_USER_LOG_MAX_LINES);
    EXPECT_EQ(save_user_log_read_all(out.data()), 0);   // no file: nothing changes
    EXPECT_EQ(status_get_user_log_pending(), 0u);
    std::string text;
    for (int i = 0; i < SAVE_USER_LOG_MAX_LINES + 3; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    world::write_file(SAVE_USER_LOG_PATH, text);
    save_user_log_append((std::string(100, 'L') + "\r\n").c_str());
    EXPECT_EQ(status_get_user_log_pending(), 1u);
    ASSERT_EQ(save_user_log_read_all(out.data()), SAVE_USER_LOG_MAX_LINES);
    EXPECT_STREQ(out.data(), "line 0\r\n");
    EXPECT_STREQ(out.data() + SAVE_USER_LOG_ENTRY_SIZE * (SAVE_USER_LOG_MAX_LINES - 1), "line 1023\r\n");
    EXPECT_EQ(world::read_file(SAVE_USER_LOG_PATH),
              "line 1024\r\nline 1025\r\nline 1026\r\n" + std::string(100, 'L') + "\r\n");
    EXPECT_EQ(status_get_user_log_pending(), 1u);
    ASSERT_EQ(save_user_log_read_all(out.data()), 4);
    EXPECT_EQ(std::string(out.data() + 3 * SAVE_USER_LOG_ENTRY_SIZE), std::string(79, 'L'));
    EXPECT_NE(::access(SAVE_USER_LOG_PATH, F_OK), 0);
    EXPECT_EQ(status_get_user_log_pending(), 0u);
}

std::string pos_header(int channel, int line_end, std::uint32_t length, const char* date, const char* time)
{
    std::string h(POS_LOG_HEADER_SIZE, '\0');
    h[0] = static_cast<char>(channel);
    h[4] = static_cast<char>(line_end);
    for (int i = 0; i < 4; ++i)
        h[6 + static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i) & 0xFF);
    h.replace(10, 8, date);
    h.replace(18, 6, time);
    return h;
}

std::vector<unsigned char> pos_query(std::int32_t from, std::int32_t to, std::uint32_t channels, const char* text)
{
    std::vector<unsigned char> q(14 + (text ? std::strlen(text) : 0));
    rec_set_u32(q.data(), static_cast<std::uint32_t>(from));
    rec_set_u32(q.data() + 4, static_cast<std::uint32_t>(to));
    rec_set_u32(q.data() + 8, channels);
    q[12] = text ? 1 : 0;
    if (text)
        std::memcpy(q.data() + 13, text, std::strlen(text));
    return q;
}

TEST(PosLog, WriteSearchAndRead)
{
    Recorder r;
    Recorder::config.bytes[SYSTEM_GLOBAL_OFF_pos_channel + 3] = 5;
    Recorder::config.bytes[SYSTEM_GLOBAL_OFF_pos_line_end + 3] = 2;
    EXPECT_EQ(pos_log_write(0, 16, "till", "x", 1), -1);
    EXPECT_EQ(pos_log_write(0, -1, "till", "x", 1), -1);
    EXPECT_EQ(pos_log_write(0, 3, "till", "x", -1), -1);
    const std::string receipt = "COFFEE 2.50\n" + std::string(120, 'W') + "\nTOTAL 2.50";
    ASSERT_EQ(pos_log_write(7, 3, "till 3", receipt.data(), static_cast<int>(receipt.size())), 1);
    const std::string file = world::read_file("/hdda/pos_event_log.db");
    ASSERT_EQ(file.size(), POS_LOG_HEADER_SIZE + receipt.size());
    EXPECT_EQ(file.substr(0, 6), std::string("\x05\x07\0\0\x02\x03", 6));
    EXPECT_EQ(file.substr(10, 14), "20170719143000");
    EXPECT_EQ(file.substr(24, 7), std::string("till 3") + '\0');

    struct Case {
        const char* name;
        std::vector<unsigned char> query;
        int count;
    };
    const std::int32_t at = 1500474600;
    const Case cases[] = {
        {"the channel", pos_query(at, at, 1u << 5, nullptr), 1},
        {"another channel", pos_query(at, at, 1u << 4, nullptr), 0},
        {"after the record", pos_query(at + 1, at + 100, 1u << 5, nullptr), 0},
        {"its text", pos_query(0, at, 1u << 5, "TOTAL 2.50"), 1},
        {"another text", pos_query(0, at, 1u << 5, "TEA"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> out(POS_LOG_RESULT_SIZE * 2);
        EXPECT_EQ(pos_log_search(c.query.data(), out.data(), 2), c.count);
        if (c.count == 1) {
            EXPECT_EQ(rec_get_u32(out.data() + 18), 0u);
            EXPECT_EQ(rec_get_u32(out.data() + 22), receipt.size());
            EXPECT_EQ(out[15], 5);
            EXPECT_EQ(out[17], 2);
        }
    }
    std::vector<char> lines(POS_LOG_LINE_SIZE * 4);
    ASSERT_EQ(pos_log_read_record(4, 0, lines.data()), 2);   // the last line has no line end
    EXPECT_STREQ(lines.data(), "COFFEE 2.50");
    EXPECT_EQ(std::string(lines.data() + POS_LOG_LINE_SIZE), std::string(99, 'W'));
    EXPECT_EQ(pos_log_read_record(0, 0, lines.data()), 0);
}

TEST(PosLog, MalformedRecords)
{
    Recorder r;
    const std::string good = pos_header(1, 0, 4, "20170719", "100000") + "A\r\nB";
    struct Case {
        const char* name;
        std::string file;
        int found;
        int lines_at_0;
    };
    const Case cases[] = {
        {"length past the end", good + pos_header(1, 0, 1000, "20170719", "110000") + "short", 1, 1},
        {"huge length", pos_header(1, 0, 0xFFFFFFFF, "20170719", "100000") + "x", 0, -1},
        {"no separator", pos_header(1, 0, 3, "20170719", "100000") + "ABC", 1, 0},
        {"line-end byte 9 reads as CR LF", pos_header(1, 9, 6, "20170719", "100000") + "AB\r\nC\n", 1, 1},
        {"a header cut short", good + "0123", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world::write_file("/hdda/pos_event_log.db", c.file);
        std::vector<unsigned char> out(POS_LOG_RESULT_SIZE * 4);
        const auto all = pos_query(0, 0x7FFFFFFF, 0xFFFFFFFF, nullptr);
        EXPECT_EQ(pos_log_search(all.data(), out.data(), 4), c.found);
        std::vector<char> lines(POS_LOG_LINE_SIZE * 4);
        EXPECT_EQ(pos_log_read_record(4, 0, lines.data()), c.lines_at_0);
    }
}

TEST(PosLog, NoDiskNoFile)
{
    Recorder r;
    ASSERT_EQ(::umount("/hdda"), 0);
    EXPECT_EQ(pos_log_write(0, 0, nullptr, "nowhere", 7), -1);
    EXPECT_NE(::access("/hdda/pos_event_log.db", F_OK), 0);
    world::mount_tmpfs("/hddb");
    ASSERT_EQ(pos_log_write(0, 0, nullptr, "on b", 4), 1);
    EXPECT_EQ(::access("/hddb/pos_event_log.db", F_OK), 0);
}

}  // namespace
}  // namespace dvr
