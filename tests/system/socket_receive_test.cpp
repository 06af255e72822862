// Socket receives with a deadline, against a peer on the loopback interface of the test's
// world that sends all, part or nothing of the data, urgent data, or closes or resets the
// connection.
#include "system/network.h"

#include "platform/clock.hpp"
#include "tests/support/output.hpp"
#include "tests/world/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace dvr {
namespace {

// A TCP connection over the loopback interface: the receiver's end and the peer's.
class Connection {
public:
    Connection()
    {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (::bind(listener, any, length) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, any, &length) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        receiver_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(receiver_, any, length) != 0)
            throw std::runtime_error("cannot connect");
        peer_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~Connection()
    {
        ::close(receiver_);
        if (peer_ >= 0)
            ::close(peer_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int receiver() const { return receiver_; }

    void send(const std::string& data, int flags = 0) { ::send(peer_, data.data(), data.size(), flags); }
    void close()
    {
        ::close(peer_);
        peer_ = -1;
    }
    // A close that discards the connection: the receiver sees it reset.
    void reset()
    {
        linger discard {1, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
        close();
    }

private:
    int receiver_ = -1;
    int peer_ = -1;
};

struct Received {
    int result;
    std::string data;   // the buffer's bytes that changed from '.'
    std::string out;
    std::string err;
};

using Receive = int (*)(int, void*, int, int);

Received receive(Receive call, int fd, int size, int seconds)
{
    std::string buffer(16, '.');
    test::CaptureOutput capture;
    int result = call(fd, buffer.data(), size, seconds);
    std::string out = capture.out();
    return {result, buffer.substr(0, buffer.find('.')), out, capture.err()};
}

struct PeerCase {
    const char* what;
    std::function<void(Connection&)> peer;
    Receive call;
    int size;
    int seconds;
    int result;
    std::string data;
    std::string out;   // %d: the receiver's descriptor
    std::string err;
};

std::string with_fd(std::string text, int fd)
{
    for (std::size_t at; (at = text.find("%d")) != std::string::npos;)
        text.replace(at, 2, std::to_string(fd));
    return text;
}

TEST(SocketReceive, AgainstAPeer)
{
    auto sends = [](std::string data) { return [data](Connection& c) { c.send(data); }; };
    const PeerCase cases[] = {
        {"all of it", sends("abcdefgh"), h_sock_rcv_n, 8, 5, 8, "abcdefgh", "", ""},
        {"in two pieces",
         [](Connection& c) {
             c.send("abcd");
             c.send("efgh");
         },
         h_sock_rcv_n, 8, 5, 8, "abcdefgh", "", ""},
        // The bytes that came stay in the buffer; their count is not told.
        {"half, then nothing", sends("abcd"), h_sock_rcv_n, 8, 1, 0, "abcd", "", ""},
        {"half, then the peer closes",
         [](Connection& c) {
             c.send("abcd");
             c.close();
         },
         h_sock_rcv_n, 8, 5, -1, "abcd", "h_sock_rcv_n(): FD SET but no data, fd(%d) !!\n", ""},
        {"a reset", [](Connection& c) { c.reset(); }, h_sock_rcv_n, 8, 5, -1, "", "sock_fd=%d\n",
         "h_sock_rcv_n(): FD SET but read error : Connection reset by peer\n"},
        {"urgent data", [](Connection& c) { c.send("!", MSG_OOB); }, h_sock_rcv_n, 8, 5, -1, "",
         "h_sock_rcv_n(): ERROR, sock_fd=%d\n", ""},
        // A deadline that has passed takes what is there.
        {"no time, the data there", sends("abcdefgh"), h_sock_rcv_n, 8, 0, 8, "abcdefgh", "", ""},
        {"a past deadline, the data there", sends("abcdefgh"), h_sock_rcv_n, 8, -5, 8, "abcdefgh", "", ""},
        {"no time, no data", sends(""), h_sock_rcv_n, 8, 0, 0, "", "", ""},
        {"nothing to receive", sends("abcdefgh"), h_sock_rcv_n, 0, 5, 0, "", "", ""},

        {"what there is", sends("abcd"), h_sock_rcv, 8, 5, 4, "abcd", "", ""},
        {"at most the length", sends("abcdefgh"), h_sock_rcv, 6, 5, 6, "abcdef", "", ""},
        {"nothing", sends(""), h_sock_rcv, 8, 1, 0, "", "", ""},
        {"the peer closes", [](Connection& c) { c.close(); }, h_sock_rcv, 8, 5, -1, "",
         "h_sock_rcv(): FD SET but no data, fd(%d) !!\n", ""},
        {"urgent data", [](Connection& c) { c.send("!", MSG_OOB); }, h_sock_rcv, 8, 5, -1, "",
         "h_sock_rcv(): ERROR, sock_fd=%d\n", ""},
        {"a reset", [](Connection& c) { c.reset(); }, h_sock_rcv, 8, 5, -1, "", "sock_fd=%d\n",
         "h_sock_rcv(): FD SET but read error : Connection reset by peer\n"},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(std::string(c.call == h_sock_rcv ? "h_sock_rcv: " : "h_sock_rcv_n: ") + c.what);
        Connection connection;
        c.peer(connection);
        const Received r = receive(c.call, connection.receiver(), c.size, c.seconds);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.out, with_fd(c.out, connection.receiver()));
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(SocketReceive, DescriptorsItCannotUse)
{
    // High enough that no descriptor the calls open takes its number.
    constexpr int closed = 999;
    ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
    struct BadCase {
        Receive call;
        int fd;
        std::string out;
        std::string err;
    };
    const BadCase cases[] = {
        {h_sock_rcv_n, -1, "h_sock_rcv_n(): invalid socket fd(-1) !!\n", ""},
        {h_sock_rcv, -3, "h_sock_rcv(): invalid socket fd(-3) !!\n", ""},
        {h_sock_rcv_n, closed, "sock_fd=%d\n", "h_sock_rcv_n(): select : Bad file descriptor\n"},
        {h_sock_rcv, closed, "sock_fd=%d\n", "h_sock_rcv(): select : Bad file descriptor\n"},
    };
    for (const BadCase& c : cases) {
        const Received r = receive(c.call, c.fd, 8, 1);
        EXPECT_EQ(r.result, -1) << c.fd;
        EXPECT_EQ(r.out, with_fd(c.out, c.fd));
        EXPECT_EQ(r.err, c.err);
    }
}

// A busy program's descriptors pass the 1,024 that select could watch.
TEST(SocketReceive, HighNumberedDescriptor)
{
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit raised = limit;
    raised.rlim_cur = raised.rlim_max = std::max<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        Connection connection;
        constexpr int high = 3000;
        ASSERT_EQ(::dup2(connection.receiver(), high), high);
        connection.send("abcdefgh");
        EXPECT_EQ(receive(h_sock_rcv_n, high, 8, 5).data, "abcdefgh");
        connection.send("ijkl");
        EXPECT_EQ(receive(h_sock_rcv, high, 8, 5).data, "ijkl");
        EXPECT_EQ(receive(h_sock_rcv, high, 8, 0).result, 0);
        ::close(high);
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::atomic<bool> alarmed {false};
void on_alarm(int)
{
    alarmed = true;
}

// Runs `call` in this thread and `then` in another once this thread sleeps in the call (in
// its receive's wait). The other thread takes no lock of this process's while it watches
// (process_state allocates nothing), so that the sleep it sees is the wait, not a lock.
template <typename Call>
auto once_waiting(const std::function<void()>& then, Call call)
{
    const pid_t receiver = ::gettid();
    std::atomic<bool> calling {false};
    std::thread other([&] {
        world::wait_until([&] { return calling.load(); });
        world::wait_until([receiver] { return world::process_state(receiver) == 'S'; });
        then();
    });
    calling = true;
    auto result = call();
    other.join();
    return result;
}

// A signal during the wait: the single receive gives up, the n-byte one waits on for the
// rest.
TEST(SocketReceive, InterruptedWait)
{
    struct sigaction action {};
    action.sa_handler = on_alarm;   // no SA_RESTART
    struct sigaction previous {};
    ::sigaction(SIGALRM, &action, &previous);
    const pthread_t receiving = ::pthread_self();
    for (Receive call : {h_sock_rcv, h_sock_rcv_n}) {
        const bool single = call == h_sock_rcv;
        const std::string name = single ? "h_sock_rcv" : "h_sock_rcv_n";
        Connection connection;
        alarmed = false;
        const Received r = once_waiting(
            [&] {
                ::pthread_kill(receiving, SIGALRM);
                // Once the handler ran, the wait it interrupted has ended.
                if (!single && world::wait_until([] { return alarmed.load(); }))
                    connection.send("abcdefgh");
            },
            [&] { return receive(call, connection.receiver(), 8, 30); });
        EXPECT_EQ(r.result, single ? -1 : 8) << name;
        EXPECT_EQ(r.data, single ? "" : "abcdefgh") << name;
        EXPECT_EQ(r.out, with_fd("sock_fd=%d\n", connection.receiver())) << name;
        EXPECT_EQ(r.err, name + "(): EINTR : Interrupted system call\n");
    }
    ::sigaction(SIGALRM, &previous, nullptr);
}

// The time of day set forward or back during the wait (NTP, the time set by hand): the
// receive still ends at its deadline, neither cut short when part of the data comes after
// the step nor stretched until the rest comes, late.
TEST(SocketReceive, AStepOfTheTimeOfDayDoesNotMoveTheDeadline)
{
    struct Case {
        Receive call;
        long long step;      // seconds
        const char* early;   // sent after the step
        std::string data;
    };
    const Case cases[] = {
        {h_sock_rcv_n, 3600, "abcd", "abcd"},
        {h_sock_rcv_n, -3600, "abcd", "abcd"},
        {h_sock_rcv, -3600, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call == h_sock_rcv ? "h_sock_rcv" : "h_sock_rcv_n") + ", step " +
                     std::to_string(c.step));
        Connection connection;
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::chrono::duration<double> took {};
        // The step comes while the receive waits, the early data after it.
        const Received r = once_waiting(
            [&] {
                timeval now = platform::current_time();
                now.tv_sec += static_cast<time_t>(c.step);
                platform::set_current_time(now);
                connection.send(c.early);
                std::unique_lock lock(mutex);
                if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return done; }))
                    connection.send("too late");
            },
            [&] {
                const auto start = std::chrono::steady_clock::now();
                const Received received = receive(c.call, connection.receiver(), 8, 2);
                took = std::chrono::steady_clock::now() - start;
                {
                    std::lock_guard lock(mutex);
                    done = true;
                }
                changed.notify_one();
                return received;
            });
        ::unlink("/dev/emulation.clock");
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.data, c.data);
        EXPECT_GE(took.count(), 2.0);
        EXPECT_LT(took.count(), 4.5);
    }
}

TEST(SocketReceive, TimeLeftUntilADeadline)
{
    const timeval now = platform::current_time();
    struct Case {
        long long seconds;   // from now
        long microseconds;
        long long least, most;   // of the time left, in whole seconds
    };
    for (const Case& c : {Case {100, 0, 98, 100}, Case {0, 0, 0, 0}, Case {-100, 0, 0, 0}, Case {-1, 999999, 0, 0}}) {
        timeval deadline = now;
        deadline.tv_sec += static_cast<time_t>(c.seconds);
        deadline.tv_usec = c.microseconds;
        timeval left {-7, -7};
        timeval_remaining(&deadline, &left);
        EXPECT_GE(left.tv_sec, c.least) << c.seconds;
        EXPECT_LE(left.tv_sec, c.most) << c.seconds;
        EXPECT_GE(left.tv_usec, 0) << c.seconds;
        EXPECT_LT(left.tv_usec, 1000000) << c.seconds;
        if (c.seconds <= 0) {
            EXPECT_EQ(left.tv_usec, 0) << "a deadline that has passed leaves nothing";
        }
    }
}

}  // namespace
}  // namespace dvr
