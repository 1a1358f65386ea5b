// The server with a client of our own: commands and their answers, one
// connection at a time, stop and idle time-outs, where it listens, and the
// caps of its media queues.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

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

TEST(RtmpServer, SecondClientWaitsWhileOneIsServed) {
    LogCapture log;
    ServerUnderTest server;
    auto first = std::make_unique<TestClient>(server.port());
    ASSERT_TRUE(connect_and_greet(*first));

    TestClient second(server.port());
    ASSERT_TRUE(second.tcp_connected());  // in the backlog
    auto handshake = std::async(std::launch::async, [&] { return second.handshake(); });
    EXPECT_EQ(handshake.wait_for(2500ms), std::future_status::timeout)
        << "the second client was served while the first one was";
    EXPECT_TRUE(log.contains("socket reverse block because already connect"));

    first.reset();  // the first client leaves
    ASSERT_EQ(handshake.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(handshake.get());
    CommandReply reply;
    ASSERT_TRUE(second.send_connect("live"));
    ASSERT_TRUE(second.read_reply(&reply));
    EXPECT_EQ(reply.code, "NetConnection.Connect.Success");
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
