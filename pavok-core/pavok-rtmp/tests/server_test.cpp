// The server with a client of our own: commands and their answers,
// connections side by side until one publishes and one publisher at a time,
// the caps on pending connections, stop and idle time-outs, where it
// listens, and the caps of its media queues.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "peers/crowd.h"
#include "peers/netns.h"
#include "server_support.hpp"

namespace {

using namespace std::chrono_literals;

bool connect_and_greet(TestClient& c, const std::string& app = "live") {
    CommandReply reply;
    return c.handshake() && c.send_connect(app) && c.read_reply(&reply) &&
           reply.method == "_result" && reply.code == "NetConnection.Connect.Success";
}

TEST(RtmpServer, AnswersConnectCreateStreamAndGetStreamLength) {
    ServerUnderTest server;
    ASSERT_TRUE(server.started());
    // stream ids go on across connections
    for (int n = 1; n <= 3; n++) {
        TestClient c(server.port());
        ASSERT_TRUE(c.handshake()) << n;
        ASSERT_TRUE(c.send_connect("live", 3));
        CommandReply reply;
        ASSERT_TRUE(c.read_reply(&reply));
        EXPECT_EQ(reply.method, "_result");
        EXPECT_EQ(reply.txn, 1);
        EXPECT_EQ(reply.level, "status");
        EXPECT_EQ(reply.code, "NetConnection.Connect.Success");
        EXPECT_EQ(reply.object_encoding, 3);  // the client's own
        EXPECT_EQ(reply.stream_id, 0);

        ASSERT_TRUE(c.send_command("createStream", 2));
        ASSERT_TRUE(c.read_reply(&reply));
        EXPECT_EQ(reply.method, "_result");
        EXPECT_EQ(reply.txn, 2);
        EXPECT_EQ(reply.number, n);
        EXPECT_EQ(reply.stream_id, 0);

        ASSERT_TRUE(c.send_command("getStreamLength", 3));
        ASSERT_TRUE(c.read_reply(&reply));
        EXPECT_EQ(reply.txn, 3);
        EXPECT_EQ(reply.number, 10);
    }
}

// NetStream statuses come on the message stream of the command they answer
// (strict publishers wait for them there), results on stream 0, also when
// the two alternate on the one chunk stream the replies use.
TEST(RtmpServer, StatusesComeOnTheStreamOfTheirCommand) {
    ServerUnderTest server;
    const struct {
        const char* method;
        int stream;  // the command's message stream
        const char* code;
    } table[] = {
        {"publish", 1, "NetStream.Publish.Start"},
        {"publish", 7, "NetStream.Publish.Start"},
        {"play", 1, "NetStream.Play.Failed"},
        {"play", 300, "NetStream.Play.Failed"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.method) + " on " + std::to_string(row.stream));
        TestClient c(server.port());
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.send_connect("live"));
        CommandReply reply;
        ASSERT_TRUE(c.read_reply(&reply));
        EXPECT_EQ(reply.stream_id, 0);
        ASSERT_TRUE(c.send_command("createStream", 2));
        ASSERT_TRUE(c.read_reply(&reply));
        EXPECT_EQ(reply.stream_id, 0);

        std::string name = "phone";
        ASSERT_TRUE(c.send_command(row.method, 3, &name, row.stream));
        ASSERT_TRUE(c.read_reply(&reply));
        EXPECT_EQ(reply.method, "onStatus");
        EXPECT_EQ(reply.code, row.code);
        EXPECT_EQ(reply.stream_id, row.stream);
        if (std::string(row.method) == "play") {
            EXPECT_TRUE(c.closed_by_server(3s));
            continue;
        }
        // a result after the status goes back to stream 0
        ASSERT_TRUE(c.send_command("getStreamLength", 4, &name, row.stream));
        ASSERT_TRUE(c.read_reply(&reply));
        EXPECT_EQ(reply.txn, 4);
        EXPECT_EQ(reply.number, 10);
        EXPECT_EQ(reply.stream_id, 0);
    }
}

TEST(RtmpServer, PlayIsRefusedAndStartsNothing) {
    // a dump program on the search path that would leave a mark
    peers::TempDir dir;
    std::string mark = dir.File("started");
    std::ofstream(dir.File("rtmpdump")) << "#!/bin/sh\ntouch '" << mark << "'\n";
    chmod(dir.File("rtmpdump").c_str(), 0755);
    std::string path = dir.path() + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    LogCapture log;
    ServerUnderTest server;
    for (std::string stream : {"mp4:clip.mp4?x=1", ""}) {
        TestClient c(server.port());
        ASSERT_TRUE(connect_and_greet(c));
        ASSERT_TRUE(c.send_command("play", 2, &stream));
        CommandReply reply;
        ASSERT_TRUE(c.read_reply(&reply)) << stream;
        EXPECT_EQ(reply.method, "onStatus");
        EXPECT_EQ(reply.level, "error");
        EXPECT_EQ(reply.code, "NetStream.Play.Failed");
        EXPECT_TRUE(c.closed_by_server(3s)) << stream;
    }
    std::this_thread::sleep_for(300ms);
    struct stat st;
    EXPECT_NE(stat(mark.c_str(), &st), 0) << "a program was started";
    EXPECT_TRUE(log.contains("play of <mp4:clip.mp4?x=1> refused"));
}

bool publish(TestClient& c, double txn) {
    std::string stream = "phone";
    CommandReply reply;
    return c.send_command("publish", txn, &stream, 1) && c.read_reply(&reply) &&
           reply.code == "NetStream.Publish.Start";
}

// While a connection publishes, the next one waits in the listening
// socket's backlog.
TEST(RtmpServer, SecondClientWaitsWhileOnePublishes) {
    LogCapture log;
    ServerUnderTest server;
    auto first = std::make_unique<TestClient>(server.port());
    ASSERT_TRUE(connect_and_greet(*first));
    ASSERT_TRUE(publish(*first, 2));

    TestClient second(server.port());
    ASSERT_TRUE(second.tcp_connected());  // in the backlog
    auto handshake = std::async(std::launch::async, [&] { return second.handshake(); });
    EXPECT_EQ(handshake.wait_for(2500ms), std::future_status::timeout)
        << "the second client was served while the first one published";
    EXPECT_TRUE(log.contains("socket reverse block because already connect"));

    first.reset();  // the first client leaves
    ASSERT_EQ(handshake.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(handshake.get());
    CommandReply reply;
    ASSERT_TRUE(second.send_connect("live"));
    ASSERT_TRUE(second.read_reply(&reply));
    EXPECT_EQ(reply.code, "NetConnection.Connect.Success");
}

// Before publishing, connections are served side by side: one that holds
// its connection after "connect" delays no other. Of two that publish, the
// second waits for the first to end.
TEST(RtmpServer, ConnectionsAreServedSideBySideUntilOnePublishes) {
    ServerUnderTest server;
    TestClient first(server.port());
    ASSERT_TRUE(connect_and_greet(first));
    TestClient second(server.port());
    ASSERT_TRUE(connect_and_greet(second)) << "served only after the first";
    ASSERT_TRUE(second.send_command("createStream", 2));
    CommandReply reply;
    ASSERT_TRUE(second.read_reply(&reply));
    EXPECT_EQ(reply.number, 1);

    ASSERT_TRUE(publish(first, 3));
    std::string stream = "phone";
    ASSERT_TRUE(second.send_command("publish", 3, &stream, 1));
    auto answered = std::async(std::launch::async, [&] {
        CommandReply r;
        return second.read_reply(&r, 20s) && r.code == "NetStream.Publish.Start";
    });
    EXPECT_EQ(answered.wait_for(1500ms), std::future_status::timeout)
        << "two connections published at once";
    // the first publisher stays served meanwhile
    ASSERT_TRUE(first.send_command("getStreamLength", 4));
    ASSERT_TRUE(first.read_reply(&reply));
    EXPECT_EQ(reply.number, 10);

    RTMP_Close(first.rtmp());  // the first publisher leaves
    shutdown(first.fd(), SHUT_RDWR);
    EXPECT_TRUE(answered.get()) << "the second did not take the turn";
}

// A client's hello (C0 and a C1), sent whole.
bool send_hello(TestClient& c) {
    const std::string hello = std::string(1, '\x03') + std::string(1536, 'h');
    return send(c.fd(), hello.data(), hello.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(hello.size());
}

// A client's hello sent whole, and the server's answer to it (S0) read
// back: the server has seen it.
bool send_hello_and_see_it_answered(TestClient& c) {
    if (!send_hello(c))
        return false;
    pollfd p = {c.fd(), POLLIN, 0};
    char s0 = 0;
    return poll(&p, 1, 10000) == 1 && recv(c.fd(), &s0, 1, 0) == 1 && s0 == 3;
}

// One idle client from the address given (TestClient connects from
// 127.0.0.1).
std::unique_ptr<peers::ClientCrowd> idle_from(int port, const char* address) {
    peers::CrowdOptions one;
    one.idle = 1;
    one.addresses = {address};
    auto c = std::make_unique<peers::ClientCrowd>(port, one);
    EXPECT_EQ(c->WaitConnected(5s), 1);
    return c;
}

int connection_threads() {
    auto names = peers::ThreadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), "rtmp_conn"));
}

// At its caps (here 3 pending connections from one address, 4 in all) a
// new connection is taken up and the least promising pending one dropped:
// of those alike, the one that moved on longest ago, and one in its
// handshake (its hello here) after one without its hello. A connection
// that sent "connect" is never dropped. No deadline ends any of them here.
TEST(RtmpServer, ANewConnectionBeyondTheCapsDropsTheLeastPromisingPendingOne) {
    rtmp_server_settings s = test_settings();
    s.max_pending = 4;
    s.max_pending_per_address = 3;
    s.handshake_timeout_ms = 120000;
    s.first_command_timeout_ms = 120000;
    LogCapture log;
    ServerUnderTest server(&s);
    ASSERT_TRUE(server.started());
    auto still_open = [](TestClient& c) { return !c.closed_by_server(200ms); };

    // from 127.0.0.1: one that talks, then two that send nothing
    TestClient talker(server.port());
    ASSERT_TRUE(connect_and_greet(talker));
    TestClient first(server.port());
    TestClient second(server.port());
    ASSERT_TRUE(peers::WaitUntil([&] { return connection_threads() == 3; }, 10s));

    // a fourth from 127.0.0.1: of the two alike, the one taken up first
    // goes
    TestClient third(server.port());
    EXPECT_TRUE(first.closed_by_server(10s));
    EXPECT_TRUE(log.contains(
        "dropped a connection from 127.0.0.1 that had not begun to publish (too many from that "
        "address)"));
    EXPECT_TRUE(still_open(second));

    // the second sends its hello whole: now the third, taken up later but
    // with nothing sent, is behind it. 127.0.0.1 holds three, 127.0.0.2
    // one: four in all. One from 127.0.0.3 drops the third (of the two
    // without a hello, the one taken up first).
    ASSERT_TRUE(send_hello_and_see_it_answered(second));
    auto other = idle_from(server.port(), "127.0.0.2");
    ASSERT_TRUE(peers::WaitUntil([&] { return connection_threads() == 4; }, 10s));
    auto newcomer = idle_from(server.port(), "127.0.0.3");
    EXPECT_TRUE(third.closed_by_server(10s));
    EXPECT_TRUE(log.contains("(too many in all)"));
    EXPECT_TRUE(still_open(second));
    EXPECT_FALSE(other->ClosedByServer(0));
    EXPECT_FALSE(newcomer->ClosedByServer(0));

    // one more from 127.0.0.4: of the two alike from addresses holding
    // one each, 127.0.0.2's, taken up first, goes; the second, further
    // along, stays
    auto last = idle_from(server.port(), "127.0.0.4");
    EXPECT_TRUE(peers::WaitUntil([&] { return other->ClosedByServer(0); }, 10s));
    EXPECT_FALSE(newcomer->ClosedByServer(0));
    EXPECT_FALSE(last->ClosedByServer(0));
    EXPECT_TRUE(still_open(second));
    EXPECT_TRUE(peers::WaitUntil([&] { return connection_threads() == 4; }, 10s));

    // the talker was never dropped: it goes on and publishes
    ASSERT_TRUE(talker.send_command("createStream", 2));
    CommandReply reply;
    ASSERT_TRUE(talker.read_reply(&reply));
    EXPECT_TRUE(publish(talker, 3));
}

// A connection that sent "connect" holds its place against a newcomer only
// on its way to "publish": a newcomer at the caps waits (unanswered) until
// one of them has gone a few seconds without "publish", then takes its
// place. Of those that stopped, the one whose last step forward came
// longest ago goes first: "createStream" after "connect" is a step,
// another message is not. One that sent "publish" never goes.
TEST(RtmpServer, ConnectionsThatSentConnectHoldTheirPlaceOnlyOnTheirWayToPublish) {
    rtmp_server_settings s = test_settings();
    s.max_pending = 4;
    s.max_pending_per_address = 3;
    s.first_command_timeout_ms = 120000;
    LogCapture log;
    ServerUnderTest server(&s);
    ASSERT_TRUE(server.started());

    // three from 127.0.0.1 that sent "connect"; the last also
    // "createStream", and then the second talks (a command that is not its
    // next one)
    std::vector<std::unique_ptr<TestClient>> talkers;
    for (int i = 0; i < 3; i++) {
        talkers.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_TRUE(connect_and_greet(*talkers.back())) << i;
    }
    CommandReply reply;
    ASSERT_TRUE(talkers[2]->send_command("createStream", 2));
    ASSERT_TRUE(talkers[2]->read_reply(&reply));
    ASSERT_TRUE(talkers[1]->send_command("getStreamLength", 2));
    ASSERT_TRUE(talkers[1]->read_reply(&reply));

    // a fourth from 127.0.0.1 waits, then takes the first one's place
    TestClient fourth(server.port());
    auto answered = std::async(std::launch::async, [&] { return connect_and_greet(fourth); });
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return log.contains("a connection from 127.0.0.1 waits for a place"); }, 10s));
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(answered.get());
    EXPECT_TRUE(talkers[0]->closed_by_server(10s));
    EXPECT_TRUE(log.contains(
        "dropped a connection from 127.0.0.1 that had not begun to publish (too many from that "
        "address)"));

    // the next one takes the second's: its message did not count
    TestClient fifth(server.port());
    EXPECT_TRUE(fifth.handshake());
    EXPECT_TRUE(talkers[1]->closed_by_server(10s));

    // the third, whose "createStream" came last, is still served
    std::string stream = "phone";
    ASSERT_TRUE(talkers[2]->send_command("publish", 3, &stream, 1));
    ASSERT_TRUE(talkers[2]->read_reply(&reply));
    EXPECT_EQ(reply.code, "NetStream.Publish.Start");
}

int lines_with(const LogCapture& log, const char* text) {
    const auto entries = log.entries();
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.text.find(text) != std::string::npos;
    }));
}

// How long a connection that sent "connect" holds its place against those
// waiting: the server's own rule.
constexpr auto kPlaceHeldAfterConnect = 4s;

// One round of the test below; `shown` false when a busy machine made it
// outlast the places held after "connect" before it could show the order.
void newcomer_after_a_freed_place(const rtmp_server_settings& s, bool* shown) {
    *shown = false;
    LogCapture log;
    ServerUnderTest server(&s);
    ASSERT_TRUE(server.started());
    const auto before_connect = std::chrono::steady_clock::now();
    auto outlasted = [&] {
        return std::chrono::steady_clock::now() - before_connect >= kPlaceHeldAfterConnect;
    };
    auto leaving = std::make_unique<TestClient>(server.port());
    TestClient staying(server.port());
    ASSERT_TRUE(connect_and_greet(*leaving));
    ASSERT_TRUE(connect_and_greet(staying));
    TestClient waiting(server.port());
    ASSERT_TRUE(send_hello(waiting));
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return lines_with(log, "waits for a place") == 1 || outlasted(); }, 10s));

    leaving.reset();
    ASSERT_TRUE(peers::WaitUntil([&] { return log.contains("processed request"); }, 10s, 1ms));
    TestClient newcomer(server.port());
    ASSERT_TRUE(send_hello(newcomer));

    // whichever is answered (or closed) first: the one waiting at once,
    // the newcomer not before a place held on its way to publish frees
    pollfd answers[] = {{waiting.fd(), POLLIN, 0}, {newcomer.fd(), POLLIN, 0}};
    ASSERT_GT(poll(answers, 2, 10000), 0);
    if (outlasted())
        return;
    ASSERT_FALSE(answers[1].revents & POLLIN)
        << "the newcomer was answered or closed before the connection that waited";
    ASSERT_TRUE(answers[0].revents & POLLIN);
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return lines_with(log, "waits for a place") == 2 || outlasted(); }, 10s))
        << "the newcomer did not wait";
    *shown = true;

    // the place the other one leaves is the newcomer's
    RTMP_Close(staying.rtmp());
    shutdown(staying.fd(), SHUT_RDWR);
    pollfd answer = {newcomer.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&answer, 1, 10000), 1);
}

// Two places, both held by connections on their way to publish, and one
// connection waiting for a place. One of the two leaves, and a newcomer
// connects right after its thread ended, before the accepting thread's
// next look at the line (it looks every 100 ms): the place is the waiting
// one's, whose hello is answered first, and the newcomer joins the back of
// the line, to be answered once the next place frees. The order holds
// however the threads run; each round gives a newcomer put first a fresh
// chance to show.
TEST(RtmpServer, AFreedPlaceGoesToTheConnectionWaitingLongestNotToANewcomer) {
    rtmp_server_settings s = test_settings();
    s.max_pending = 2;
    s.max_pending_per_address = 2;
    int shown = 0;
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool round_shown = false;
        ASSERT_NO_FATAL_FAILURE(newcomer_after_a_freed_place(s, &round_shown));
        shown += round_shown;
    }
    EXPECT_GT(shown, 0) << "every round outlasted the places held after \"connect\"";
}

// Two hundred connections from one address that send nothing: the server
// holds as many as its cap from one address, each on a thread, and the
// threads and descriptors are given back when they leave.
TEST(RtmpServer, ACrowdFromOneAddressHoldsNoMoreThanItsCap) {
    rtmp_server_settings s = test_settings();
    s.handshake_timeout_ms = 120000;
    LogCapture log;
    const int descriptors_before = peers::OpenDescriptorCount();
    {
        ServerUnderTest server(&s);
        ASSERT_TRUE(server.started());
        // Idle, the server holds its listening socket alone. Its reverse
        // thread tries 127.0.0.1:1937 from the start, every 200 ms, on a
        // socket of its own for a moment each time: a single look may count
        // that one too (it did on a busy machine), so the test waits for a
        // look without it.
        const int descriptors_idle = descriptors_before + 1;
        ASSERT_TRUE(
            peers::WaitUntil([&] { return peers::OpenDescriptorCount() == descriptors_idle; }, 10s))
            << peers::OpenDescriptorCount() << " against " << descriptors_idle;
        const peers::CrowdOptions options = peers::RtmpDawdlers(200);
        peers::ClientCrowd crowd(server.port(), options);
        ASSERT_EQ(crowd.size(), 200u);
        const int held = RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS;
        // Each one the server took up beyond the cap dropped one. (The
        // kernel may lose a few of the crowd's connects in the listen
        // backlog; the server meets those later or never.) A thread for
        // each connection held, and for each dropped one while it winds
        // down: never more than its slots (the pending ones, a publisher,
        // as many winding down as pending).
        int most_threads = 0;
        int accepted = 0;
        EXPECT_TRUE(peers::WaitUntil(
            [&] {
                most_threads = std::max(most_threads, connection_threads());
                accepted = accepted_connections(log);
                return accepted >= 100 && crowd.ClosedByServer() == accepted - held &&
                       connection_threads() == held;
            },
            60s))
            << accepted << " accepted, " << crowd.ClosedByServer() << " closed, "
            << connection_threads() << " threads";
        EXPECT_LE(most_threads, 2 * RTMPSVR_DEFAULT_MAX_PENDING + 1);
        // the server's own: two descriptors for each connection held (the
        // socket and the RTMP record's), beside the crowd's sockets (a
        // dropped one's thread may still be closing its own)
        int expected = 0;
        EXPECT_TRUE(peers::WaitUntil(
            [&] {
                expected = descriptors_idle + crowd.Sockets() + 2 * held;
                return peers::OpenDescriptorCount() == expected;
            },
            30s))
            << peers::OpenDescriptorCount() << " against " << expected << " (" << crowd.Sockets()
            << " the crowd's)";

        crowd.Close();
        EXPECT_TRUE(peers::WaitUntil([&] { return connection_threads() == 0; }, 30s));
        EXPECT_TRUE(
            peers::WaitUntil([&] { return peers::OpenDescriptorCount() == descriptors_idle; }, 30s))
            << peers::OpenDescriptorCount() << " against " << descriptors_idle;
    }
    EXPECT_EQ(peers::OpenDescriptorCount(), descriptors_before);
}

TEST(RtmpServer, StopDuringServingReturnsPromptly) {
    auto server = std::make_unique<ServerUnderTest>();
    TestClient c(server->port());
    ASSERT_TRUE(connect_and_greet(c));
    std::string stream = "phone";
    ASSERT_TRUE(c.send_command("publish", 3, &stream));
    CommandReply reply;
    ASSERT_TRUE(c.read_reply(&reply));
    EXPECT_EQ(reply.code, "NetStream.Publish.Start");

    auto t0 = std::chrono::steady_clock::now();
    server.reset();  // stopSvr
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(c.closed_by_server(1s));
}

TEST(RtmpServer, SilentConnectionsAreClosed) {
    rtmp_server_settings s = test_settings();
    s.idle_timeout_ms = 500;
    LogCapture log;
    ServerUnderTest server(&s);
    {
        // after the handshake
        TestClient c(server.port());
        ASSERT_TRUE(connect_and_greet(c));
        EXPECT_TRUE(c.closed_by_server(3s));
        EXPECT_TRUE(log.contains("nothing received for 500 ms, closing the connection"));
    }
    {
        // before sending anything: dropped after the first-data wait
        TestClient c(server.port());
        ASSERT_TRUE(c.tcp_connected());
        EXPECT_TRUE(c.closed_by_server(8s));
        EXPECT_TRUE(log.contains("Request timeout/select failed, ignoring request"));
    }
    // serving goes on
    TestClient c(server.port());
    EXPECT_TRUE(connect_and_greet(c));
}

// The listening address of a port, from the kernel's table of the calling
// thread's network.
std::string listening_address(int port) {
    std::ifstream tcp("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        char local[64], remote[64];
        unsigned st;
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &st) != 3 || st != 0x0a)
            continue;
        std::string l = local;
        unsigned p = std::stoul(l.substr(l.find(':') + 1), nullptr, 16);
        if (static_cast<int>(p) == port)
            return l.substr(0, l.find(':'));
    }
    return "";
}

TEST(RtmpServer, ListensOnLoopbackUnlessTold) {
    const struct {
        bool all;
        const char* address;  // as /proc/net/tcp writes it
    } table[] = {{false, "0100007F"}, {true, "00000000"}};
    for (const auto& row : table) {
        rtmp_server_settings s = test_settings();
        s.listen_all_interfaces = row.all;
        ServerUnderTest server(&s);
        ASSERT_TRUE(server.started());
        EXPECT_EQ(listening_address(server.port()), row.address);
    }
}

// The default port is 1935, which a service or a running demo on the
// machine may hold: inside a network of the test's own.
TEST(RtmpServer, PortOfTheLastStart) {
    ASSERT_TRUE(peers::RunInPrivateNetwork([] {
        initRtmpSvr();
        int port = peers::FreeTcpPort();
        ASSERT_EQ(startRtmpSvr(port), 0);
        EXPECT_EQ(startRtmpSvr(port), 1) << "a second server in one process";
        stopSvr();
        // 0 or less: the port of the last start
        ASSERT_EQ(startRtmpSvr(port), 0);
        stopSvr();
        ASSERT_EQ(startRtmpSvr(-1), 0);
        EXPECT_FALSE(listening_address(1935).empty());
        stopSvr();
    })) << "network namespaces need root";
}

TEST(RtmpServer, SettingsAreChecked) {
    // every time-out is at least 1 ms
    for (int rtmp_server_settings::*timeout :
         {&rtmp_server_settings::greeting_timeout_ms, &rtmp_server_settings::handshake_timeout_ms,
          &rtmp_server_settings::first_command_timeout_ms}) {
        rtmp_server_settings s = test_settings();
        s.*timeout = 0;
        EXPECT_FALSE(rtmp_server_apply_settings(&s));
        s.*timeout = 1;
        EXPECT_TRUE(rtmp_server_apply_settings(&s));
    }
    // the caps: at least one, a thread each so at most 256, and no more
    // from one address than in all
    const struct {
        int in_all, per_address;
        bool ok;
    } caps[] = {{1, 1, true},    {256, 8, true}, {0, 1, false},
                {257, 8, false}, {8, 0, false},  {8, 9, false}};
    for (const auto& row : caps) {
        rtmp_server_settings s = test_settings();
        s.max_pending = row.in_all;
        s.max_pending_per_address = row.per_address;
        EXPECT_EQ(rtmp_server_apply_settings(&s), row.ok) << row.in_all << " " << row.per_address;
    }
    const struct {
        const char* token;
        int idle_ms;
        bool ok;
    } table[] = {
        {"0123456789abcdefg", 1000, true},   {"0123456789abcdef", 1000, false},
        {"0123456789abcdefgh", 1000, false}, {"0123456789abcdef\x01", 1000, false},
        {"0123456789abcdefg", 0, false},
    };
    for (const auto& row : table) {
        rtmp_server_settings s = test_settings();
        std::snprintf(s.greeting_token, sizeof(s.greeting_token), "%s", row.token);
        if (std::strlen(row.token) > RTMPSVR_TOKEN_LENGTH)
            s.greeting_token[RTMPSVR_TOKEN_LENGTH] = 'h';  // no terminator
        s.idle_timeout_ms = row.idle_ms;
        EXPECT_EQ(rtmp_server_apply_settings(&s), row.ok) << row.token << " " << row.idle_ms;
    }
    rtmp_server_settings got;
    rtmp_server_get_settings(&got);
    EXPECT_STREQ(got.greeting_token, "0123456789abcdefg");
}

TEST(RtmpServer, SecondPublishIsIgnored) {
    LogCapture log;
    ServerUnderTest server;
    TestClient c(server.port());
    ASSERT_TRUE(connect_and_greet(c));
    std::string stream = "phone";
    CommandReply reply;
    ASSERT_TRUE(c.send_command("publish", 2, &stream));
    ASSERT_TRUE(c.read_reply(&reply));
    EXPECT_EQ(reply.code, "NetStream.Publish.Start");
    ASSERT_TRUE(c.send_command("publish", 3, &stream));
    ASSERT_TRUE(c.send_command("getStreamLength", 4));
    ASSERT_TRUE(c.read_reply(&reply));
    EXPECT_EQ(reply.txn, 4) << "the second publish was answered";
    EXPECT_TRUE(log.contains("publish while the decode threads run, ignored"));
    ASSERT_TRUE(c.send_media(RTMP_PACKET_TYPE_VIDEO, 0, Bytes{}));
    ASSERT_TRUE(c.send_command("getStreamLength", 5));
    ASSERT_TRUE(c.read_reply(&reply));
    EXPECT_TRUE(log.contains("packet->m_nBodySize == 0 drop it !"));
}

TEST(RtmpServer, QueuesAreCapped) {
    rtmp_server_settings s = test_settings();
    s.queue_max_packets = 4;
    LogCapture log;
    ServerUnderTest server(&s);
    TestClient c(server.port());
    ASSERT_TRUE(connect_and_greet(c));
    // before publish nothing reads the queue
    for (uint32_t ts = 0; ts < 10; ts++)
        ASSERT_TRUE(
            c.send_media(RTMP_PACKET_TYPE_VIDEO, ts * 40, hex("27 01 00 00 00 00 00 00 01 41")));
    CommandReply reply;
    ASSERT_TRUE(c.send_command("getStreamLength", 2));
    ASSERT_TRUE(c.read_reply(&reply));
    EXPECT_TRUE(log.contains("picture queue is full, dropping messages until there is room"));
}

TEST(RtmpServer, MessagesForAnEndedDecodeThreadAreDropped) {
    LogCapture log;
    ServerUnderTest server;
    TestClient c(server.port());
    ASSERT_TRUE(connect_and_greet(c));
    std::string stream = "phone";
    ASSERT_TRUE(c.send_command("publish", 2, &stream));
    CommandReply reply;
    ASSERT_TRUE(c.read_reply(&reply));
    // sound in a format no decoder takes (9 is reserved): the audio thread
    // gives up once the demuxer has read its probe size (5 MB) of it
    uint32_t ts = 0;
    for (; ts < 1400 * 20; ts += 20)
        ASSERT_TRUE(c.send_media(RTMP_PACKET_TYPE_AUDIO, ts, Bytes(4096, 0x92)));
    ASSERT_TRUE(peers::WaitUntil([&] { return log.contains("audioDecodeThread stop"); }, 20s));
    EXPECT_TRUE(log.contains("Codec not found."));
    for (int i = 0; i < 50; i++, ts += 20)
        ASSERT_TRUE(c.send_media(RTMP_PACKET_TYPE_AUDIO, ts, Bytes(64, 0x92)));
    // the connection is still served
    ASSERT_TRUE(c.send_command("getStreamLength", 3));
    ASSERT_TRUE(c.read_reply(&reply));
    EXPECT_EQ(reply.number, 10);
    int lines = 0;
    for (const auto& e : log.entries())
        lines += e.text.find("audio decode thread has ended, dropping its messages") !=
                 std::string::npos;
    EXPECT_EQ(lines, 1);
}

}  // namespace
