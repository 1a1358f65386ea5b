// The kit against the kernel: task order and delays on the named thread,
// weak references, the events, and the TCP socket's results (refusal,
// reset, end of stream) with a listening socket of the test's own, also
// above descriptor 1024; the QUIC connection's flow control against the
// repository's QUIC relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netkit/errors.h"
#include "netkit/event.h"
#include "netkit/quic_client.h"
#include "netkit/tcp_client_socket.h"
#include "netkit/thread.h"
#include "netkit/time.h"
#include "netkit/weak_ptr.h"
#include "peers/files.h"
#include "peers/ports.h"
#include "peers/quicserver.h"
#include "peers/tcpserve.h"
#include "peers/udprelay.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;

// Runs `body` on the thread and waits for what it returns.
template <typename Body>
auto RunOn(netkit::Thread& thread, Body body) -> decltype(body()) {
    std::promise<decltype(body())> done;
    auto future = done.get_future();
    thread.task_runner()->PostTask("test", [&] { done.set_value(body()); });
    return future.get();
}

// Which task ran in which order, on the loop's thread.
struct RunOrder {
    std::mutex lock;
    std::vector<std::string> names;
    void Note(std::string name) {
        std::lock_guard<std::mutex> guard(lock);
        names.push_back(std::move(name));
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> guard(lock);
        return names;
    }
};

// The names in `names` that start with `prefix`, in their order.
std::vector<std::string> Only(const std::vector<std::string>& names, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& name : names)
        if (name.rfind(prefix, 0) == 0)
            out.push_back(name);
    return out;
}

// On a clock of the test's own: time stands still until the test moves it,
// so what has run at each step does not depend on how busy the machine is.
TEST(NetkitThread, RunsImmediateTasksAtOnceAndDelayedOnesInDueOrderOnItsClock) {
    std::atomic<int64_t> clock_us{7000000};
    netkit::Thread thread("clocked", [&] { return clock_us.load(); });
    ASSERT_TRUE(thread.StartWithIOLoop());
    auto runner = thread.task_runner();
    RunOrder order;
    int64_t late_ran_at = -1;
    // Posted first, due last.
    runner->PostDelayedTask(
        "late",
        [&] {
            order.Note("late");
            late_ran_at = clock_us.load();
        },
        120);
    runner->PostDelayedTask(
        "early", [&] { order.Note("early"); }, 40);
    for (int i = 0; i < 3; ++i)
        runner->PostTask("now", [&, i] { order.Note("now" + std::to_string(i)); });
    // Moves the clock, then waits for a task posted after the move: what
    // the move made due runs before it.
    auto advance = [&](int64_t us) {
        clock_us += us;
        return RunOn(thread, [&] { return order.Get(); });
    };
    const std::vector<std::string> immediate{"now0", "now1", "now2"};
    EXPECT_EQ(advance(0), immediate);
    EXPECT_EQ(advance(39999), immediate) << "a delayed task ran before it was due";
    auto with_early = immediate;
    with_early.push_back("early");
    EXPECT_EQ(advance(1), with_early);
    EXPECT_EQ(advance(79999), with_early) << "a delayed task ran before it was due";
    auto with_late = with_early;
    with_late.push_back("late");
    EXPECT_EQ(advance(1), with_late);
    EXPECT_EQ(late_ran_at, 7000000 + 120000);

    // Two due at the same moment run in the order they were posted.
    runner->PostDelayedTask(
        "tie", [&] { order.Note("tie0"); }, 10);
    runner->PostDelayedTask(
        "tie", [&] { order.Note("tie1"); }, 10);
    EXPECT_EQ(Only(advance(10000), "tie"), (std::vector<std::string>{"tie0", "tie1"}));
}

// The same on the real clock, checking only what holds however late the
// threads get to run: immediate tasks in posting order, each delayed task
// no earlier than its delay after it was posted, and two delayed tasks whose
// due times follow their posting order in that order. Which of the
// immediate and delayed tasks went first depends on the scheduler, so it is
// checked above, on a clock of the test's own.
TEST(NetkitThread, RunsTasksInOrderDelayedOnesWhenDueAndNamesItself) {
    netkit::Thread thread("quic_network");
    ASSERT_TRUE(thread.StartWithIOLoop());
    RunOrder order;
    auto runner = thread.task_runner();
    const int64_t early_posted = netkit::NowMillis();
    std::atomic<int64_t> early_ran{-1};
    runner->PostDelayedTask(
        "early",
        [&] {
            order.Note("early");
            early_ran = netkit::NowMillis();
        },
        40);
    const int64_t late_posted = netkit::NowMillis();
    std::promise<int64_t> late;
    runner->PostDelayedTask(
        "late",
        [&] {
            order.Note("late");
            late.set_value(netkit::NowMillis());
        },
        120);
    for (int i = 0; i < 3; ++i)
        runner->PostTask("now", [&, i] { order.Note("now" + std::to_string(i)); });
    const int64_t late_ran = late.get_future().get();
    // Behind every task posted before it.
    const auto names = RunOn(thread, [&] { return order.Get(); });
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(Only(names, "now"), (std::vector<std::string>{"now0", "now1", "now2"}));
    std::vector<std::string> delayed;
    for (const auto& name : names)
        if (name == "early" || name == "late")
            delayed.push_back(name);
    EXPECT_EQ(delayed, (std::vector<std::string>{"early", "late"}));
    EXPECT_GE(early_ran.load() - early_posted, 40);
    EXPECT_GE(late_ran - late_posted, 120);

    std::string name = RunOn(thread, [] {
        char text[32] = {};
        pthread_getname_np(pthread_self(), text, sizeof(text));
        return std::string(text);
    });
    EXPECT_EQ(name, "quic_network");
    EXPECT_TRUE(RunOn(thread, [&] { return runner->RunsTasksOnCurrentThread(); }));
    EXPECT_FALSE(runner->RunsTasksOnCurrentThread());

    thread.Stop();
    EXPECT_FALSE(runner->PostTask("after stop", [] {}));
}

TEST(NetkitThread, StopRunsQueuedTasksAndDropsDelayedOnes) {
    std::atomic<int> immediate{0}, delayed{0};
    {
        netkit::Thread thread("stopper");
        ASSERT_TRUE(thread.StartWithIOLoop());
        auto runner = thread.task_runner();
        runner->PostTask("block", [] { std::this_thread::sleep_for(50ms); });
        for (int i = 0; i < 5; ++i)
            runner->PostTask("count", [&] { ++immediate; });
        runner->PostDelayedTask(
            "never", [&] { ++delayed; }, 10000);
    }
    EXPECT_EQ(immediate.load(), 5);
    EXPECT_EQ(delayed.load(), 0);
}

struct Target {
    int calls = 0;
    netkit::WeakPtrFactory<Target> weak{this};
};

TEST(NetkitWeakPtr, TaskOfAGoneObjectDoesNothing) {
    auto target = std::make_unique<Target>();
    netkit::WeakPtr<Target> weak = target->weak.GetWeakPtr();
    if (auto* t = weak.get())
        ++t->calls;
    EXPECT_EQ(target->calls, 1);
    target.reset();
    EXPECT_EQ(weak.get(), nullptr);
}

TEST(NetkitEvent, SignalLetsOneWaitThroughAndKeepsItForALateWaiter) {
    netkit::AutoResetEvent event;
    EXPECT_FALSE(event.TimedWait(0));
    event.Signal();
    EXPECT_TRUE(event.TimedWait(0));
    EXPECT_FALSE(event.TimedWait(30));
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        event.Signal();
    });
    EXPECT_TRUE(event.TimedWait(5000));
    signaller.join();
    event.Signal();
    event.Reset();
    EXPECT_FALSE(event.TimedWait(0));
}

// A listening socket on 127.0.0.1 that the test accepts from by hand.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(fd, 8);
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    int Accept() { return accept(fd, nullptr, nullptr); }
};

// Connects a socket on the thread; the connect result.
int ConnectOn(netkit::Thread& thread, std::unique_ptr<netkit::TcpClientSocket>& socket,
              uint16_t port) {
    std::promise<int> done;
    thread.task_runner()->PostTask("connect", [&] {
        netkit::IPEndPoint endpoint;
        netkit::IPEndPoint::FromString("127.0.0.1", port, &endpoint);
        socket.reset(new netkit::TcpClientSocket({endpoint}, nullptr));
        int r = socket->Connect([&](int result) { done.set_value(result); });
        if (r != netkit::ERR_IO_PENDING)
            done.set_value(r);
    });
    return done.get_future().get();
}

int WriteOn(netkit::Thread& thread, netkit::TcpClientSocket* socket, const std::string& bytes) {
    std::promise<int> done;
    thread.task_runner()->PostTask("write", [&] {
        auto buffer = std::make_shared<netkit::IOBuffer>(bytes.size());
        memcpy(buffer->data(), bytes.data(), bytes.size());
        int r = socket->Write(buffer, static_cast<int>(bytes.size()),
                              [&](int result) { done.set_value(result); });
        if (r != netkit::ERR_IO_PENDING)
            done.set_value(r);
    });
    return done.get_future().get();
}

std::string ReadOn(netkit::Thread& thread, netkit::TcpClientSocket* socket, int* result) {
    std::promise<std::string> done;
    auto buffer = std::make_shared<netkit::IOBuffer>(64);
    thread.task_runner()->PostTask("read", [&] {
        auto finish = [&, buffer](int r) {
            *result = r;
            done.set_value(r > 0 ? std::string(buffer->data(), r) : std::string());
        };
        int r = socket->Read(buffer, 64, finish);
        if (r != netkit::ERR_IO_PENDING)
            finish(r);
    });
    return done.get_future().get();
}

TEST(NetkitTcpSocket, ExchangesBytesAndSeesTheEndOfTheStream) {
    netkit::Thread thread("tcp");
    ASSERT_TRUE(thread.StartWithIOLoop());
    Listener listener;
    std::unique_ptr<netkit::TcpClientSocket> socket;
    ASSERT_EQ(ConnectOn(thread, socket, listener.port), netkit::OK);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(WriteOn(thread, socket.get(), "hello"), 5);
    char got[8] = {};
    ASSERT_EQ(recv(peer, got, sizeof(got), 0), 5);
    EXPECT_STREQ(got, "hello");
    // The read is pending until the peer writes.
    std::thread writer([peer] {
        std::this_thread::sleep_for(30ms);
        send(peer, "back", 4, 0);
    });
    int result = 0;
    EXPECT_EQ(ReadOn(thread, socket.get(), &result), "back");
    EXPECT_EQ(result, 4);
    writer.join();
    close(peer);
    ReadOn(thread, socket.get(), &result);
    EXPECT_EQ(result, 0);
    RunOn(thread, [&] {
        socket.reset();
        return 0;
    });
}

TEST(NetkitTcpSocket, RefusalAndResetHaveTheirFixedCodes) {
    netkit::Thread thread("tcp");
    ASSERT_TRUE(thread.StartWithIOLoop());
    std::unique_ptr<netkit::TcpClientSocket> socket;
    EXPECT_EQ(ConnectOn(thread, socket, peers::FreeTcpPort()), netkit::ERR_CONNECTION_REFUSED);

    Listener listener;
    ASSERT_EQ(ConnectOn(thread, socket, listener.port), netkit::OK);
    int peer = listener.Accept();
    struct linger reset = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(peer);
    std::this_thread::sleep_for(50ms);
    int result = WriteOn(thread, socket.get(), "after reset");
    if (result > 0)  // the kernel may take one write before it reports the reset
        result = WriteOn(thread, socket.get(), "after reset");
    EXPECT_EQ(result, netkit::ERR_CONNECTION_RESET);
    RunOn(thread, [&] {
        socket.reset();
        return 0;
    });
}

TEST(NetkitTcpSocket, WorksOnDescriptorsAbove1024) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> filler;
    for (int i = 0; i < 1100; ++i) {
        int fd = dup(0);
        if (fd < 0)
            break;
        filler.push_back(fd);
    }
    ASSERT_FALSE(filler.empty());
    if (filler.back() < 1024)
        GTEST_SKIP() << "could not open descriptors past 1024";
    netkit::Thread thread("tcp");
    ASSERT_TRUE(thread.StartWithIOLoop());
    Listener listener;
    std::unique_ptr<netkit::TcpClientSocket> socket;
    ASSERT_EQ(ConnectOn(thread, socket, listener.port), netkit::OK);
    int peer = listener.Accept();
    EXPECT_GT(peer, 1024);
    std::thread writer([peer] {
        std::this_thread::sleep_for(30ms);
        send(peer, "high", 4, 0);
    });
    int result = 0;
    EXPECT_EQ(ReadOn(thread, socket.get(), &result), "high");
    writer.join();
    close(peer);
    RunOn(thread, [&] {
        socket.reset();
        return 0;
    });
    for (int fd : filler)
        close(fd);
}

// The QUIC connection against the repository's QUIC relay
// (peers::QuicRelay) in front of a TCP server that sends more than the
// stream window: the peer gets credit back only as the reader consumes.
// Counts what arrives and never consumes on its own.
class Collector : public netkit::QuicClientDelegate, public netkit::QuicStreamDelegate {
public:
    void OnHandshakeDone(int result) override { handshake = result; }
    void OnStreamData(const char*, size_t length) override { received += length; }
    void OnWritten() override {}
    void OnStreamClosed() override {}
    void OnClosed(uint64_t, int) override {}
    std::atomic<int> handshake{1};
    std::atomic<size_t> received{0};
};

// Waits until `done`, for as long as bytes keep arriving: tens of
// megabytes through a sanitized build on a busy machine take as long as
// they take, so only a stall (no byte for 30 s) fails.
template <typename Done>
bool ArrivesUntil(const std::atomic<size_t>& received, Done done) {
    while (!done()) {
        size_t seen = received.load();
        if (!peers::WaitUntil([&] { return done() || received.load() != seen; }, 30s))
            return false;
    }
    return true;
}

TEST(NetkitQuic, PeerSendsNoMoreThanTheStreamWindowUntilTheReaderConsumes) {
    constexpr size_t kTotal = 24000000;  // more than the stream window
    peers::TempDir dir;
    peers::TcpServe sender("send", {"--bytes", std::to_string(kTotal)});
    ASSERT_TRUE(sender.ok());
    peers::QuicRelay relay(dir.File("relay"), "quic.pavok.test", sender.port());
    ASSERT_TRUE(relay.ok()) << relay.log();
    netkit::Thread thread("quic_test");
    ASSERT_TRUE(thread.StartWithIOLoop());

    netkit::QuicClientConfig config;
    config.server_name = "quic.pavok.test";
    config.alpn = "pavok-rtmp";
    config.ca_file = relay.ca_file();
    Collector collector;
    std::unique_ptr<netkit::QuicClientConnection> connection;
    int started = RunOn(thread, [&] {
        connection = std::make_unique<netkit::QuicClientConnection>(thread.task_runner(), config,
                                                                    &collector);
        netkit::IPEndPoint peer;
        netkit::IPEndPoint::FromString("127.0.0.1", relay.port(), &peer);
        return connection->Connect(peer);
    });
    ASSERT_EQ(started, netkit::ERR_IO_PENDING);
    ASSERT_TRUE(peers::WaitUntil([&] { return collector.handshake.load() != 1; }, 10s));
    ASSERT_EQ(collector.handshake.load(), 0);
    // The relay dials the sender when the stream carries its first byte.
    int64_t stream = -1;
    ASSERT_EQ(RunOn(thread,
                    [&] {
                        stream = connection->OpenStream(&collector);
                        return connection->Write(stream, "x", 1);
                    }),
              1);

    const size_t window = config.stream_window;
    ASSERT_TRUE(ArrivesUntil(collector.received, [&] {
        return collector.received.load() + 65536 >= window;
    })) << collector.received.load();
    // Give a sender that ignored flow control the chance to show it.
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(collector.received.load(), window);

    size_t consumed = collector.received.load();
    RunOn(thread, [&] {
        connection->Consumed(stream, consumed);
        return 0;
    });
    EXPECT_TRUE(ArrivesUntil(collector.received, [&] {
        return collector.received.load() == kTotal;
    })) << collector.received.load();
    RunOn(thread, [&] {
        connection.reset();
        return 0;
    });
}

// Over a path that loses every tenth datagram in each direction, the
// connection counts the packets it declared lost and the packets it sent
// with a PING frame. The relay (a QUIC server) reads the PINGs it received
// from its own event log; the lossy path cannot read packets and only
// counts the datagrams it dropped. So what is checked: every PING the relay
// received was counted as sent, and every one counted beyond those was in
// a datagram the path dropped. Losses: at least those ngtcp2 itself counts
// for the stream's packets.
TEST(NetkitQuic, CountsPingsSentAndPacketsDeclaredLostOverALossyPath) {
    constexpr size_t kUpload = 1500000;
    peers::TempDir dir;
    peers::TcpServe sink("discard");
    ASSERT_TRUE(sink.ok());
    peers::QuicRelay relay(dir.File("relay"), "quic.pavok.test", sink.port());
    ASSERT_TRUE(relay.ok()) << relay.log();
    peers::DelayingUdpRelay path(relay.port(), 0ms, 0);
    ASSERT_TRUE(path.ok());
    netkit::Thread thread("quic_test");
    ASSERT_TRUE(thread.StartWithIOLoop());

    netkit::QuicClientConfig config;
    config.server_name = "quic.pavok.test";
    config.alpn = "pavok-rtmp";
    config.ca_file = relay.ca_file();
    // Keep-alives a test can wait for.
    config.keep_alive_ms = 100;
    Collector collector;
    std::unique_ptr<netkit::QuicClientConnection> connection;
    int started = RunOn(thread, [&] {
        connection = std::make_unique<netkit::QuicClientConnection>(thread.task_runner(), config,
                                                                    &collector);
        netkit::IPEndPoint peer;
        netkit::IPEndPoint::FromString("127.0.0.1", path.port(), &peer);
        return connection->Connect(peer);
    });
    ASSERT_EQ(started, netkit::ERR_IO_PENDING);
    ASSERT_TRUE(peers::WaitUntil([&] { return collector.handshake.load() != 1; }, 10s));
    ASSERT_EQ(collector.handshake.load(), 0);

    path.SetDropOneIn(10);
    std::string bytes(kUpload, 'u');
    int64_t stream = -1;
    ASSERT_EQ(RunOn(thread,
                    [&] {
                        stream = connection->OpenStream(&collector);
                        return connection->Write(stream, bytes.data(), bytes.size());
                    }),
              static_cast<int>(kUpload));
    // Everything acknowledged, then keep-alives on an idle connection.
    auto figures = [&] { return RunOn(thread, [&] { return connection->figures(); }); };
    ASSERT_TRUE(peers::WaitUntil([&] { return figures().bytes_in_flight == 0; }, 60s));
    const int pings_before_idle = figures().pings_sent;
    ASSERT_TRUE(
        peers::WaitUntil([&] { return figures().pings_sent >= pings_before_idle + 3; }, 30s))
        << figures().pings_sent;

    // The close must reach the relay: it then has read every earlier
    // datagram the path passed on.
    path.SetDropOneIn(0);
    netkit::QuicFigures sent;
    size_t stream_losses = 0;
    RunOn(thread, [&] {
        stream_losses = connection->StreamLossCount(stream);
        sent = connection->figures();
        connection->Close(0, "done", true);
        return 0;
    });
    ASSERT_TRUE(relay.WaitForLog("ended, pings received", 10s)) << relay.log();
    std::vector<int> received = relay.PingsReceived();
    ASSERT_EQ(received.size(), 1u);
    printf(
        "lossy path: pings sent %d, pings the relay received %d, packets lost %d (stream %zu), "
        "datagrams dropped %d to the relay and %d back, packets sent %d\n",
        sent.pings_sent, received[0], sent.lost_packets, stream_losses, path.dropped_to_target(),
        path.dropped_to_client(), sent.packets_written);
    EXPECT_GE(sent.pings_sent, received[0]);
    EXPECT_LE(sent.pings_sent, received[0] + path.dropped_to_target());
    EXPECT_GT(received[0], 0);
    EXPECT_GT(stream_losses, 0u);
    EXPECT_GE(static_cast<size_t>(sent.lost_packets), stream_losses);
    // No more lost than the path dropped on the way there (a packet the
    // relay's acknowledgement never reported in time may be declared lost
    // spuriously, but never more than were sent).
    EXPECT_LE(sent.lost_packets, sent.packets_written);
    RunOn(thread, [&] {
        connection.reset();
        return 0;
    });
}

}  // namespace
