// The sixteen message queues between the recorder's programs.
#include "system/ipc.hpp"

#include "platform/clock.hpp"
#include "system/debug_log.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

static_assert(offsetof(queue_msg, text) == sizeof(long) &&
                  sizeof(queue_msg) == sizeof(long) + QUEUE_MSG_TEXT_SIZE,
              "a queue message is the kernel's long type word and then the 256 text bytes");

// The payloads of the library's own messages: msg_send_text's code, value and text, and
// the notifications' two words.
#define QUEUE_MSG_TEXT_PAYLOAD_FIELDS(F, R)     \
    F(R, text_code, 0, 1, 2, u16)               \
    F(R, text_value, 2, 1, 4, u32)              \
    F(R, text_text, 6, 1, 234, text)
#define QUEUE_MSG_NOTIFY_PAYLOAD_FIELDS(F, R)   \
    F(R, notify_one, 0, 1, 4, u32)              \
    F(R, notify_mask, 8, 1, 2, u16)
DVR_RECORD(dvr::qm, text_payload, QUEUE_MSG_TEXT_PAYLOAD_FIELDS, QUEUE_MSG_LEN_payload)
DVR_RECORD(dvr::qm, notify_payload, QUEUE_MSG_NOTIFY_PAYLOAD_FIELDS, QUEUE_MSG_LEN_payload)

namespace {

using namespace dvr;

constexpr int queue_mode = IPC_CREAT | 0644;

constexpr std::size_t text_max = qm::text_text.width;
constexpr std::uint32_t text_sender = 10;
constexpr std::uint32_t text_command = 17;
constexpr std::uint32_t text_argument = 240;
constexpr int text_queue = 8;

constexpr int notify_queue = 6;

// Identifiers of the queues, -1 until made. Zero is a valid identifier: the first queue
// made after boot gets it.
constinit std::array<int, MSG_QUEUE_COUNT> queue_ids = [] {
    std::array<int, MSG_QUEUE_COUNT> ids{};
    ids.fill(-1);
    return ids;
}();

bool valid_index(int index)
{
    return index >= 0 && index < MSG_QUEUE_COUNT;
}

// A message as it may arrive: one text byte more than a message has, so that a longer one,
// cut there (MSG_NOERROR), tells itself from one of exactly 256 bytes.
struct Arriving {
    long type;
    unsigned char text[QUEUE_MSG_TEXT_SIZE + 1];
};

// The next message of `type` (0: any) from a queue, as msgrcv(2) with MSG_NOERROR: a message
// longer than the buffer would otherwise stay at the head of its queue for good, failing
// every receive (E2BIG). The text bytes received, or -1.
ssize_t receive(int queue, Arriving& m, long type, int flags)
{
    return ::msgrcv(queue, &m, sizeof m.text, type, flags | MSG_NOERROR);
}

int queue_id(int index)
{
    if (queue_ids[index] < 0)
        msg_queue_init();
    return queue_ids[index];
}

// The number in front of a send failure tells a full queue (184) from any other error (187);
// the time is the UTC time of day.
void begin_send_report(int line)
{
    const timeval now = dvr::platform::current_time();
    const long of_day = static_cast<long>(now.tv_sec % 86400);
    std::printf("%s:<%04d>:%02d:%02d:%02d/%06ld:", "msg_send", line, static_cast<int>(of_day / 3600),
                static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60),
                static_cast<long>(now.tv_usec));
}

void end_send_report()
{
    std::printf("\n");
    std::fflush(stdout);
    ::fsync(STDOUT_FILENO);
}

int send_notification(std::uint32_t sender, std::uint32_t command, bool with_payload)
{
    queue_msg message = dvr::ipc::make_message(notify_queue, sender, command);
    if (with_payload) {
        const auto payload = rec::as<qm::notify_payload>(qm::view(message), qm::payload);
        rec::set(payload, qm::notify_one, 1);
        rec::set(payload, qm::notify_mask, 0xFFFF);
    }
    return msg_send(notify_queue, &message, 0);
}

}  // namespace

namespace dvr::ipc {

queue_msg make_message(int index, std::uint32_t sender, std::uint32_t command, std::uint32_t argument)
{
    queue_msg message{};
    message.type = index;
    const auto text = qm::view(message);
    rec::set(text, qm::sender, sender);
    rec::set(text, qm::command, command);
    rec::set(text, qm::argument, argument);
    return message;
}

}  // namespace dvr::ipc

extern "C" int msg_queue_init(void)
{
    for (int i = 0; i < MSG_QUEUE_COUNT; ++i) {
        const key_t key = IPC_KEY_MSG_QUEUE_FIRST + i;
        queue_ids[i] = ::msgget(key, queue_mode);
        if (queue_ids[i] < 0) {
            std::perror("msgget");
            std::printf("Error create msg queue, key=%x \n", static_cast<unsigned>(key));
        }
    }
    return 1;
}

extern "C" int msg_send(int index, const queue_msg* message, int flags)
{
    (void)flags;   // a sender is never blocked, whatever it asks for
    if (!valid_index(index))
        return -1;
    if (::msgsnd(queue_id(index), message, QUEUE_MSG_TEXT_SIZE, IPC_NOWAIT) == 0)
        return 1;
    const int error = errno;
    if (error == EAGAIN) {
        begin_send_report(184);
        std::printf("msg_queue full, Sender %d Thread %d may be blocked\n",
                    static_cast<int>(rec::get(qm::view(*message), qm::sender)), index);
        end_send_report();
        return 0;
    }
    begin_send_report(187);
    std::printf("msg_queue error, error code = %d\n", error);
    end_send_report();
    return -1;
}

extern "C" int msg_recv(int index, queue_msg* buffer, int flags)
{
    if (!valid_index(index))
        return -1;
    // Every message of the recorder's programs is 256 bytes. Another is dropped, and the
    // receive goes on to the next: handed out, a short one would carry the previous
    // message's bytes behind its own.
    for (;;) {
        Arriving m;
        const ssize_t received = receive(queue_id(index), m, index, flags);
        if (received < 0)
            return -1;
        if (received == QUEUE_MSG_TEXT_SIZE) {
            buffer->type = m.type;
            std::memcpy(buffer->text, m.text, QUEUE_MSG_TEXT_SIZE);
            return QUEUE_MSG_TEXT_SIZE;
        }
        if (received > QUEUE_MSG_TEXT_SIZE)
            debug_log_write("msg_recv: a message of more than %d bytes on queue %d dropped\n", QUEUE_MSG_TEXT_SIZE,
                            index);
        else
            debug_log_write("msg_recv: a message of %d bytes on queue %d dropped\n", static_cast<int>(received),
                            index);
    }
}

extern "C" int msg_recv_nowait(int index, queue_msg* buffer)
{
    return msg_recv(index, buffer, IPC_NOWAIT) > 0 ? 1 : 0;
}

extern "C" int msg_flush(int index)
{
    if (!valid_index(index))
        return -1;
    msg_queue_init();
    // Index 0 stands for all queues: queue 0 is never flushed alone.
    const int last = index == 0 ? MSG_QUEUE_COUNT - 1 : index;
    int result = -1;
    for (int i = index; i <= last; ++i) {
        if (queue_ids[i] < 0)
            continue;
        Arriving scratch;
        do
            result = static_cast<int>(receive(queue_ids[i], scratch, 0, IPC_NOWAIT));
        while (result > 0);
    }
    return result;
}

extern "C" int msg_queue_remove_all(void)
{
    int result = -1;
    for (int id : queue_ids)
        result = ::msgctl(id, IPC_RMID, nullptr);
    return result;
}

extern "C" int msg_send_text(uint32_t value, uint16_t code, const char* text)
{
    queue_msg message = dvr::ipc::make_message(text_queue, text_sender, text_command, text_argument);
    const auto payload = rec::as<qm::text_payload>(qm::view(message), qm::payload);
    rec::set(payload, qm::text_code, code);
    rec::set(payload, qm::text_value, value);
    if (text != nullptr)
        rec::set(payload, qm::text_text, std::string_view(text, ::strnlen(text, text_max)));
    return msg_send(text_queue, &message, 0);
}

extern "C" int msg_send_cmd8_q6(uint32_t sender)
{
    return send_notification(sender, 8, true);
}

extern "C" int msg_send_cmd9_q6(uint32_t sender)
{
    return send_notification(sender, 9, true);
}

extern "C" int msg_send_cmd14_q6(uint32_t sender)
{
    return send_notification(sender, 14, false);
}

extern "C" int msg_send_cmd18_q6(uint32_t sender)
{
    return send_notification(sender, 18, false);
}

extern "C" int msg_send_cmd19_q6(uint32_t sender)
{
    return send_notification(sender, 19, false);
}

extern "C" int msg_send_cmd14_q5(void)
{
    queue_msg message = dvr::ipc::make_message(5, 1, 14);
    (void)msg_send(5, &message, 0);
    return 1;
}

extern "C" int msg_send_cmd14_q8(void)
{
    queue_msg message = dvr::ipc::make_message(8, 0, 14);
    (void)msg_send(8, &message, 0);
    return 1;
}
