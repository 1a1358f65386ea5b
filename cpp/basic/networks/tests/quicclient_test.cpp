// The QUIC stream client and its wrapper against a real QUIC peer:
// ngtcp2's example HTTP/3 server (peers::QuicServer) with a certificate of
// the test CA. Connect, the close codes on the wire, what a write delivers,
// a peer's close, certificate verification, and the racing of addresses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/log/zvlog.h"
#include "basic/networks/ZVCNetClientContextWrapper.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"
#include "malvec/live/malvec_live_net_client.h"
#include "malvec/live/malvec_live_sync_quic_client.h"
#include "netkit/thread.h"
#include "network/RTMPUtil.h"
#include "peers/files.h"
#include "peers/gate.h"
#include "peers/lines.h"
#include "peers/netns.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/quicserver.h"
#include "peers/report.h"
#include "peers/tcpserve.h"
#include "peers/udprelay.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;

const char kServerName[] = "quic.pavok.test";
// The time-out of a connect that must succeed only guards against a hang: a
// loaded machine can spend seconds on a handshake.
constexpr int kConnectGuardMs = 30000;

// Where Capture keeps the network thread: the next line of that thread
// that holds `part` waits at `gate`.
struct LineHold {
    std::mutex mutex;
    std::string part;
    peers::Gate gate;
};

// Never destroyed: library threads may log while the program exits.
LineHold& NetworkLineHold() {
    static LineHold* hold = new LineHold;
    return *hold;
}

bool OnNetworkThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return strcmp(name, "quic_network") == 0;
}

void Capture(const zvclogger_info* info, const char* log) {
    const char* text = log ? log : "";
    peers::ProgramLines().Add(info ? info->level : -1, text);
    LineHold& hold = NetworkLineHold();
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        if (hold.part.empty() || !strstr(text, hold.part.c_str()) || !OnNetworkThread())
            return;
    }
    // Bounded: a test that ended without a release leaves no thread stuck.
    hold.gate.Pass(60s);
}

// Keeps the network thread at the next line it logs that holds the part
// given to Arm(), until Release() or the end of the scope: whatever that
// thread was doing then takes as long as the test likes.
class NetworkThreadHold {
public:
    NetworkThreadHold() = default;
    ~NetworkThreadHold() { Release(); }
    NetworkThreadHold(const NetworkThreadHold&) = delete;
    NetworkThreadHold& operator=(const NetworkThreadHold&) = delete;

    void Arm(const std::string& part) {
        LineHold& hold = NetworkLineHold();
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.part = part;
        hold.gate.HoldNext();
    }
    void Release() {
        LineHold& hold = NetworkLineHold();
        {
            std::lock_guard<std::mutex> lock(hold.mutex);
            hold.part.clear();
        }
        hold.gate.Release();
    }
    // True while the network thread waits at the line.
    bool holding() { return NetworkLineHold().gate.waiting() > 0; }
};

// A UDP socket on loopback that takes datagrams and never answers: a QUIC
// server that does not respond.
class SilentUdp {
public:
    SilentUdp() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentUdp() { close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class QuicClient : public ::testing::Test {
protected:
    void SetUp() override {
        peers::ProgramLines().Clear();
        zvclogger_set_appender(&Capture);
        zvclogger_set_min_level(0);
        // The process context is the transport's own.
        context_ = static_cast<malvec::MalvecLiveNetClientContext*>(
            CZVNetClientContextWrapper::GetInstance()->context());
    }
    void TearDown() override {
        clients_.clear();
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
        unsetenv("PAVOK_REGISTRY_FILE");
    }
    // The settings a deployment gives: server name, ALPN and the test CA.
    void WriteSettings(const std::string& ca_file, const std::string& server_name = kServerName) {
        peers::UseQuicSettings(dir_.File("store.reg"), server_name, ca_file, "h3");
    }
    malvec::MalvecLiveSyncNetClient* NewQuicClient() {
        clients_.push_back(context_->CreateSyncNetClient(false));
        return clients_.back().get();
    }
    static std::map<std::string, std::string> Statistics(malvec::MalvecLiveSyncNetClient* client) {
        std::map<std::string, std::string> statistics;
        client->GetStatistics(&statistics);
        return statistics;
    }

    peers::TempDir dir_;
    malvec::MalvecLiveNetClientContext* context_ = nullptr;
    std::vector<ZVCTransportClientHandle<malvec::MalvecLiveSyncNetClient>> clients_;
};

TEST_F(QuicClient, WrapperConnectsAndItsCloseReachesThePeerAsUserClose) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    {
        CZVSyncNetClientWrapper wrapper(true);
        ASSERT_TRUE(wrapper.connect("127.0.0.1", server.port(), 5000)) << server.log();
        EXPECT_FALSE(peers::ProgramLines().With("quic connect success, ip index: 1").empty());
        EXPECT_TRUE(wrapper.close());
        EXPECT_TRUE(server.WaitForLog("CONNECTION_CLOSE(0x1d)", 5s)) << server.log();
    }
    std::string log = server.log();
    size_t close = log.find("CONNECTION_CLOSE(0x1d)");
    ASSERT_NE(close, std::string::npos);
    std::string line = log.substr(close, log.find('\n', close) - close);
    EXPECT_NE(line.find("(0x46)"), std::string::npos) << line;
    EXPECT_NE(line.find("reason=[user close.]"), std::string::npos) << line;
}

TEST_F(QuicClient, StatisticsNameTheFirstAddressAndTakeTheSessionsFiguresOnlyAtTheClose) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    auto* client = NewQuicClient();
    ASSERT_EQ(client->Connect("127.0.0.1", server.port(), kConnectGuardMs), 0) << server.log();
    uint64_t connection_id = 0;
    uint32_t stream_id = 99;
    int close_reason = -1;
    client->GetConnectionInfo(&connection_id, &stream_id, &close_reason);
    EXPECT_NE(connection_id, 0u);
    EXPECT_EQ(stream_id, 0u);  // the client's first bidirectional stream
    EXPECT_EQ(close_reason, 0);
    auto statistics = Statistics(client);
    EXPECT_EQ(statistics["data_pending_nums"], "1");
    EXPECT_EQ(statistics["conn_errcode"], "0");
    EXPECT_EQ(statistics["lastest_update_rtt"], statistics["conn_errcode"]);
    EXPECT_EQ(statistics["host"], kServerName);
    EXPECT_EQ(statistics["port"], std::to_string(server.port()));
    // The session's own figures reach the client's record with the close.
    EXPECT_EQ(client->Write("\x21\x00", 2, 3000), 2);
    statistics = Statistics(client);
    for (const char* key : {"quic_version", "total_ping_nums", "total_packets_nums",
                            "total_lost_packets_nums", "public_rest_packet_nums"})
        EXPECT_EQ(statistics[key], "0") << key;
    client->CloseConn();
    statistics = Statistics(client);
    EXPECT_EQ(statistics["quic_version"], "1");
    EXPECT_GT(std::stoi(statistics["total_packets_nums"]), 0);
    EXPECT_NE(statistics["conn_close_time"], "0");
}

TEST_F(QuicClient, WrittenBytesReachThePeerWholeAndInOrderAndTheConnectionStaysOpen) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    // A reserved HTTP/3 frame type (0x21) whose length (0xFFD = 4,093)
    // covers the rest: the server skips it and goes on reading.
    std::string bytes(4096, '\0');
    bytes[0] = 0x21;
    bytes[1] = 0x4F;
    bytes[2] = static_cast<char>(0xFD);
    for (size_t i = 3; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    CZVSyncNetClientWrapper wrapper(true);
    ASSERT_TRUE(wrapper.connect("127.0.0.1", server.port(), 5000)) << server.log();
    EXPECT_EQ(wrapper.send(bytes.data(), static_cast<int>(bytes.size())), 4096);
    EXPECT_TRUE(peers::WaitUntil([&] { return server.StreamBytes().size() >= bytes.size(); }, 5s))
        << server.log();
    EXPECT_EQ(server.StreamBytes(), bytes);
    EXPECT_TRUE(wrapper.isConnected());
    EXPECT_EQ(wrapper.send("\x21\x00", 2), 2);  // an empty reserved frame
    EXPECT_EQ(server.log().find("CONNECTION_CLOSE"), std::string::npos);
}

TEST_F(QuicClient, PeerCloseForBytesThatAreNotHttp3EndsSendAndRecvWithItsCode) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    auto* client = NewQuicClient();
    ASSERT_EQ(client->Connect("127.0.0.1", server.port(), kConnectGuardMs), 0) << server.log();
    // RTMP's C0 and C1: an HTTP/3 server closes with H3_FRAME_UNEXPECTED.
    std::string handshake(1537, '\0');
    handshake[0] = 3;
    // The server may close before the second packet left: then the write
    // itself already ends with the close.
    int written = client->Write(handshake.data(), static_cast<int>(handshake.size()), 3000);
    EXPECT_TRUE(written == 1537 || written == -1) << written;
    char buffer[16];
    EXPECT_EQ(client->Recv(buffer, sizeof(buffer), 5000), -1);
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            return !peers::ProgramLines().With("quic connect closed reason: 261 source: 2").empty();
        },
        5s));
    int close_reason = 0;
    client->GetConnectionInfo(nullptr, nullptr, &close_reason);
    EXPECT_EQ(close_reason, 261);
    EXPECT_EQ(client->Write("x", 1, 1000), -1);
    EXPECT_EQ(client->Recv(buffer, sizeof(buffer), 1000), -1);
    EXPECT_EQ(Statistics(client)["conn_close_reason"], "261");
}

TEST_F(QuicClient, CertificatesTheClientCannotTrustFailTheHandshake) {
    const struct {
        const char* what;
        peers::QuicServer::Certificate certificate;
    } cases[] = {{"self-signed", peers::QuicServer::Certificate::kSelfSigned},
                 {"for another name", peers::QuicServer::Certificate::kOtherName}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers::QuicServer server(dir_.File(std::string("server-") + c.what), kServerName,
                                 c.certificate);
        ASSERT_TRUE(server.ok()) << server.log();
        WriteSettings(server.ca_file());
        CZVSyncNetClientWrapper wrapper(true);
        EXPECT_FALSE(wrapper.connect("127.0.0.1", server.port(), 5000));
        int code = 0;
        char* text = nullptr;
        wrapper.getLastError(&code, &text);
        EXPECT_EQ(code, -358);
        // "Q通道连接失败 返回码[-358] ..." in GBK
        EXPECT_EQ(std::string(text).rfind("Q\xCD\xA8\xB5\xC0\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC "
                                          "\xB7\xB5\xBB\xD8\xC2\xEB[-358]",
                                          0),
                  0u)
            << text;
        EXPECT_EQ(server.log().find("Ordered STREAM data"), std::string::npos);
    }
}

TEST_F(QuicClient, RacingTriesLaterWavesAfterSilentAddressesAndTheThirdWins) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    SilentUdp first, second;
    auto* client = NewQuicClient();
    ASSERT_EQ(client->ComplexConnect({"127.0.0.1*" + std::to_string(first.port()),
                                      "127.0.0.1*" + std::to_string(second.port()),
                                      "127.0.0.1*" + std::to_string(server.port())},
                                     5000),
              0)
        << server.log();
    auto statistics = Statistics(client);
    EXPECT_EQ(statistics["data_pending_nums"], "3");
    EXPECT_EQ(statistics["port"], std::to_string(server.port()));
    EXPECT_EQ(peers::ProgramLines().With("quic request to connect ip: 127.0.0.1").size(), 3u);
}

TEST_F(QuicClient, MalformedEntriesAreSkippedAndAnUnconnectedCloseReturns) {
    WriteSettings("/nonexistent/ca.pem");
    // Never silent, so the handshake's idle limit (also 4 s) stays out of
    // the way; it never answers the handshake either.
    peers::UdpEcho echo;
    ASSERT_TRUE(echo.ok());
    auto* client = NewQuicClient();
    EXPECT_EQ(client->ComplexConnect({"127.0.0.1:443"}, 1000), -2);
    EXPECT_EQ(peers::ProgramLines().With("quic log: ip_port_list has wrong format").size(), 1u);
    EXPECT_EQ(client->ComplexConnect({}, 1000), -2);
    // A time-out of 0 still waits (4,000 ms) for a server that never
    // answers, and says so in the log.
    EXPECT_EQ(client->ComplexConnect({"127.0.0.1*" + std::to_string(echo.port())}, 0), -3);
    EXPECT_GT(echo.echoed(), 0);
    EXPECT_EQ(peers::ProgramLines().With("quic connect blocking timeout: ").size(), 1u);
    auto* idle = NewQuicClient();
    idle->CloseConn();
    EXPECT_FALSE(peers::ProgramLines().With("quic connect closed reason: 70 source: 1").empty());
    EXPECT_EQ(idle->Write("x", 1, 100), -1);
}

TEST_F(QuicClient, AHandshakeThatHearsNothingForFourSecondsEndsBeforeItsTimeOut) {
    WriteSettings("/nonexistent/ca.pem");
    SilentUdp silent;
    auto* client = NewQuicClient();
    // The handshake's own limit (8 s) would end it as failed (-358); the
    // idle limit closes it first, as closed before the handshake.
    EXPECT_EQ(client->Connect("127.0.0.1", silent.port(), 10000), -100);
    EXPECT_EQ(Statistics(client)["conn_errcode"], "-100");
}

TEST_F(QuicClient, AddressesBeyondTheLimitAreDroppedAndLoggedOnce) {
    WriteSettings("/nonexistent/ca.pem");
    // Entries that fail at once: the third wave answers every remaining
    // one together.
    std::vector<std::string> list(malvec::kMaxQuicAddresses + 5, "not-an-ip*1");
    auto* client = NewQuicClient();
    EXPECT_EQ(client->ComplexConnect(list, 1000), -2);
    EXPECT_EQ(Statistics(client)["data_pending_nums"], std::to_string(malvec::kMaxQuicAddresses));
    EXPECT_EQ(peers::ProgramLines().With("quic request to connect ip: not-an-ip").size(),
              malvec::kMaxQuicAddresses);
    auto surplus = peers::ProgramLines().With("quic log: ip_port_list has 5 more addresses");
    EXPECT_EQ(surplus.size(), 1u);
}

TEST_F(QuicClient, ClientsOfOneAddressShareOneSessionEachOnItsOwnStream) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    auto* first = NewQuicClient();
    auto* second = NewQuicClient();
    ASSERT_EQ(first->Connect("127.0.0.1", server.port(), kConnectGuardMs), 0) << server.log();
    ASSERT_EQ(second->Connect("127.0.0.1", server.port(), kConnectGuardMs), 0) << server.log();
    uint64_t first_id = 0, second_id = 0;
    uint32_t first_stream = 99, second_stream = 99;
    first->GetConnectionInfo(&first_id, &first_stream, nullptr);
    second->GetConnectionInfo(&second_id, &second_stream, nullptr);
    EXPECT_EQ(first_id, second_id);
    EXPECT_EQ(first_stream, 0u);
    EXPECT_EQ(second_stream, 4u);  // the client's next bidirectional stream
    EXPECT_EQ(peers::ProgramLines().With("quic establish active session with ipport: ").size(), 1u);
    // One handshake, in the server's log too.
    std::string log = server.log();
    size_t handshakes = 0;
    for (size_t at = log.find("QUIC handshake has completed"); at != std::string::npos;
         at = log.find("QUIC handshake has completed", at + 1))
        handshakes++;
    EXPECT_EQ(handshakes, 1u);
    EXPECT_EQ(peers::ProgramLines().With("Using congestion control algorithm").size(), 1u);

    // The first leaves: only its stream ends, the second goes on.
    first->CloseConn();
    EXPECT_FALSE(
        peers::ProgramLines().With("quic close stream cause of not only one stream").empty());
    EXPECT_EQ(first->Write("\x21\x00", 2, 1000), -1);
    const char frame[] = {0x21, 0x01, 0x2A};  // a reserved HTTP/3 frame
    EXPECT_EQ(second->Write(frame, 3, 3000), 3);
    EXPECT_TRUE(
        peers::WaitUntil([&] { return server.StreamBytes("4") == std::string(frame, 3); }, 5s))
        << server.log();
    EXPECT_EQ(server.log().find("CONNECTION_CLOSE"), std::string::npos);
    // The last one closes the session.
    second->CloseConn();
    EXPECT_TRUE(server.WaitForLog("reason=[user close.]", 5s)) << server.log();
}

TEST_F(QuicClient, ASecondEntryOfTheSameServerJoinsTheRunningHandshake) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    // Slow enough that the second wave comes while the first handshake
    // still runs.
    peers::DelayingUdpRelay relay(server.port(), 500ms);
    ASSERT_TRUE(relay.ok());
    std::string entry = "127.0.0.1*" + std::to_string(relay.port());
    auto* client = NewQuicClient();
    ASSERT_EQ(client->ComplexConnect({entry, entry}, kConnectGuardMs), 0) << server.log();
    EXPECT_EQ(peers::ProgramLines().With("quic request to connect ip: 127.0.0.1").size(), 2u);
    EXPECT_EQ(peers::ProgramLines().With("Using congestion control algorithm").size(), 1u);
    EXPECT_EQ(Statistics(client)["data_pending_nums"], "1");
    EXPECT_TRUE(peers::ProgramLines().With("quic unnecessary connection").empty());
}

TEST_F(QuicClient, ASessionCompletingAfterTheWinnerIsClosedAsUnnecessary) {
    peers::QuicServer slow(dir_.File("slow"), kServerName);
    ASSERT_TRUE(slow.ok()) << slow.log();
    peers::QuicServer fast(dir_.File("fast"), kServerName);
    ASSERT_TRUE(fast.ok()) << fast.log();
    // Each server has a test CA of its own: the client trusts both.
    std::string cas = dir_.File("cas.pem");
    peers::WriteText(cas, peers::ReadText(slow.ca_file()) + peers::ReadText(fast.ca_file()));
    WriteSettings(cas);
    // Every datagram held 500 ms each way: the first server's handshake is
    // confirmed after about 2 s, the second, tried after 1 s, wins.
    peers::DelayingUdpRelay relay(slow.port(), 500ms);
    ASSERT_TRUE(relay.ok());
    auto* client = NewQuicClient();
    ASSERT_EQ(client->ComplexConnect({"127.0.0.1*" + std::to_string(relay.port()),
                                      "127.0.0.1*" + std::to_string(fast.port())},
                                     5000),
              0)
        << fast.log();
    EXPECT_EQ(Statistics(client)["data_pending_nums"], "2");
    EXPECT_EQ(Statistics(client)["port"], std::to_string(fast.port()));
    std::string surplus = "quic unnecessary connection should be closed ipport: 127.0.0.1:" +
                          std::to_string(relay.port());
    EXPECT_TRUE(
        peers::WaitUntil([&] { return !peers::ProgramLines().With(surplus).empty(); }, 10s));
    ASSERT_TRUE(slow.WaitForLog("reason=[unnecessary connection.]", 5s)) << slow.log();
    std::string log = slow.log();
    std::string line = log.substr(log.rfind('\n', log.find("reason=[unnecessary")) + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find("CONNECTION_CLOSE(0x1d)"), std::string::npos) << line;
    EXPECT_NE(line.find("(0x50)"), std::string::npos) << line;
    // The winner is untouched.
    EXPECT_EQ(client->Write("\x21\x00", 2, 3000), 2);
}

TEST_F(QuicClient, WithoutAServerNameNoAddressConnects) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file(), "");
    auto* client = NewQuicClient();
    EXPECT_EQ(client->Connect("127.0.0.1", server.port(), 5000), -358);
    EXPECT_EQ(client->Connect("not-an-ip", server.port(), 5000), -2);
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// A close from another thread (what a stop of the pusher or player does)
// ends a connect in every phase at once, not after the connect's own limits
// (the idle limit of 4 s before the handshake, the handshake's 8 s, the
// caller's 10 s): the result is the close's (-1), and nothing of the
// attempts' own ends shows. The close wakes the connect's wait itself, and
// the destruction only posts to the network thread: neither waits for that
// thread, whatever it is doing. So each phase holds the network thread (at
// a line it logs) inside the attempt's setup, where it spends the longest
// (a session's TLS reads the system's certificate store), or inside the
// close's own task: the connect must return while the close, which waits
// for that task, cannot have returned yet. A connect that ran out of its
// own wait leaves its attempt running: destroying the wrapper ends it, and
// returns while the network thread is still held inside that attempt. The
// times are printed, not checked: a busy machine may keep any thread from
// running for a while. A handshake nobody waits for any more is closed at
// once: the server behind the slow path sees its CONNECTION_CLOSE.
// The phase that leaves an attempt running holds it once its TLS is set up,
// and the last phase is a close (which returns once the network thread has
// closed the attempt): the process does not end while that thread is
// inside GnuTLS.
TEST_F(QuicClient, CloseFromAnotherThreadEndsAConnectInEveryPhaseAndDestroyReturnsAtOnce) {
    enum class Peer { kSilent, kSlow };
    // kHeldInAttemptSetUp: the network thread is held inside the attempt's
    // setup from the start; in the other phases it is held inside the
    // close's task once the phase is reached.
    enum class Reached { kHeldInAttemptSetUp, kAttemptStarted, kAnswerBack };
    struct Phase {
        const char* what;
        Peer peer;
        Reached reached;
        bool close;  // false: the connect runs out of a short wait instead
    };
    const Phase phases[] = {
        {"no answer, network thread busy with the attempt", Peer::kSilent,
         Reached::kHeldInAttemptSetUp, true},
        {"slow path, nothing back yet", Peer::kSlow, Reached::kAttemptStarted, true},
        {"connect timed out, attempt still running", Peer::kSlow, Reached::kHeldInAttemptSetUp,
         false},
        {"handshake under way", Peer::kSlow, Reached::kAnswerBack, true},
    };
    // Logged by the attempt once its TLS is set up, and by the close's task
    // before it ends anything.
    const char kAttemptSetUpLine[] = "Using congestion control algorithm";
    const char kCloseTaskLine[] = "quic delete stream request.";
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.what);
        peers::ProgramLines().Clear();
        // Peers of each phase's own: a session left running by one phase
        // is not joined by the next.
        peers::QuicServer server(dir_.File(std::string("server-") + phase.what), kServerName);
        ASSERT_TRUE(server.ok()) << server.log();
        WriteSettings(server.ca_file());
        SilentUdp silent;
        // 1.5 s each way: the server's answer reaches the client after about
        // 3 s, the handshake is confirmed after about 6 s.
        peers::DelayingUdpRelay slow(server.port(), 1500ms);
        ASSERT_TRUE(slow.ok());
        uint16_t port = phase.peer == Peer::kSilent ? silent.port() : slow.port();
        auto wrapper = std::make_unique<CZVSyncNetClientWrapper>(true);
        std::future<bool> connect;
        std::future<void> closed;
        // After the calls' futures: whatever ends the phase, the network
        // thread goes on before they are waited for.
        NetworkThreadHold hold;
        if (phase.reached == Reached::kHeldInAttemptSetUp)
            hold.Arm(kAttemptSetUpLine);
        connect = std::async(std::launch::async, [&] {
            return wrapper->connect("127.0.0.1", port, phase.close ? 10000 : 300);
        });
        auto reached = [&] {
            switch (phase.reached) {
                case Reached::kHeldInAttemptSetUp:
                    return hold.holding();
                case Reached::kAttemptStarted:
                    return !peers::ProgramLines()
                                .With("quic request to connect ip: 127.0.0.1")
                                .empty();
                case Reached::kAnswerBack:
                    return slow.relayed_to_client() > 0;
            }
            return false;
        };
        ASSERT_TRUE(peers::WaitUntil(reached, 20s));
        int64_t close_ms = 0;
        int64_t connect_ms = 0;
        if (phase.close) {
            if (phase.reached != Reached::kHeldInAttemptSetUp)
                hold.Arm(kCloseTaskLine);
            auto start = std::chrono::steady_clock::now();
            closed = std::async(std::launch::async, [&] {
                wrapper->close();
                close_ms = MillisSince(start);
            });
            ASSERT_EQ(connect.wait_for(20s), std::future_status::ready);
            connect_ms = MillisSince(start);
            // The connect ended before the close's task could.
            EXPECT_NE(closed.wait_for(0s), std::future_status::ready);
            hold.Release();
            ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
        } else {
            ASSERT_EQ(connect.wait_for(20s), std::future_status::ready);
        }
        EXPECT_FALSE(connect.get());
        int code = 0;
        wrapper->getLastError(&code, nullptr);
        // -1: the close ended it; -3: its own short wait.
        EXPECT_EQ(code, phase.close ? -1 : -3);
        if (phase.close) {
            EXPECT_EQ(peers::ProgramLines().Count("quic connect ended by close"), 1u);
            EXPECT_EQ(peers::ProgramLines().Count("quic connect cancelled by close"), 1u);
        }
        EXPECT_EQ(peers::ProgramLines().Count("quic connect success"), 0u);
        EXPECT_EQ(peers::ProgramLines().Count("quic connect failed tried all ips"), 0u);
        auto start = std::chrono::steady_clock::now();
        wrapper.reset();
        int64_t destroy_ms = MillisSince(start);
        // Where the network thread is still held, the destruction did not
        // wait for it.
        if (!phase.close)
            EXPECT_TRUE(hold.holding());
        hold.Release();
        printf("%s: connect returned %lld ms after the close, the close %lld ms, destroy %lld ms\n",
               phase.what, static_cast<long long>(connect_ms), static_cast<long long>(close_ms),
               static_cast<long long>(destroy_ms));
        // With nothing back yet, the close goes in an Initial packet: a
        // transport close (0x1c), which the server could not have seen from
        // a handshake that ran to its end first.
        const char* close_frame =
            phase.reached == Reached::kAnswerBack ? "CONNECTION_CLOSE" : "CONNECTION_CLOSE(0x1c)";
        if (phase.peer == Peer::kSlow)
            EXPECT_TRUE(server.WaitForLog(close_frame, 20s)) << server.log();
    }
}

TEST_F(QuicClient, TheSameClientConnectsAgainAfterAClose) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    auto* client = NewQuicClient();
    ASSERT_EQ(client->Connect("127.0.0.1", server.port(), kConnectGuardMs), 0);
    client->CloseConn();
    EXPECT_EQ(client->Write("\x21\x00", 2, 1000), -1);
    ASSERT_EQ(client->Connect("127.0.0.1", server.port(), kConnectGuardMs), 0);
    EXPECT_EQ(client->Write("\x21\x00", 2, 3000), 2);
    EXPECT_EQ(Statistics(client)["conn_close_time"], "0");
}

// The QUIC client's clock, stepped by the test: a wait ends once the clock
// has been moved past its length, a delayed task is posted once the clock
// reaches its time. No test waits for the real seconds.
class SteppedClock : public malvec::MalvecClientClock {
public:
    int64_t NowMillis() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, int64_t wait_ms,
                 const std::function<bool()>& ready) override {
        const int64_t deadline = Begin(wait_ms);
        bool result;
        while (!(result = ready()) && NowMillis() < deadline) {
            // A slice of real time: a step of the test reaches the waiter
            // within it.
            cond.wait_for(lock, std::chrono::milliseconds(2));
        }
        End(deadline);
        return result;
    }
    bool PostDelayedTask(const std::shared_ptr<netkit::TaskRunner>& runner, const char* location,
                         std::function<void()> task, int64_t delay_ms) override {
        std::lock_guard<std::mutex> lock(mutex_);
        delayed_.push_back({now_ + delay_ms, runner, location, std::move(task)});
        changed_.notify_all();
        return true;
    }

    // Moves the clock on to `ms` (never back) and posts the delayed tasks
    // due by then, the earliest first.
    void Advance(int64_t ms) {
        std::vector<Delayed> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            now_ = std::max(now_, ms);
            std::stable_sort(delayed_.begin(), delayed_.end(),
                             [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
            while (!delayed_.empty() && delayed_.front().due <= now_) {
                due.push_back(std::move(delayed_.front()));
                delayed_.erase(delayed_.begin());
            }
        }
        for (Delayed& task : due)
            task.runner->PostTask(task.location, std::move(task.task));
    }
    // True once a call waits until the clock reads `deadline`.
    bool WaitsUntil(int64_t deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::count(waiting_.begin(), waiting_.end(), deadline) > 0;
        });
    }
    // The times of the delayed tasks not yet posted, once there are `count`.
    std::vector<int64_t> Delays(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return delayed_.size() >= count; });
        std::vector<int64_t> out;
        for (const Delayed& task : delayed_)
            out.push_back(task.due);
        return out;
    }

private:
    struct Delayed {
        int64_t due;
        std::shared_ptr<netkit::TaskRunner> runner;
        const char* location;
        std::function<void()> task;
    };
    int64_t Begin(int64_t wait_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(now_ + wait_ms);
        changed_.notify_all();
        return now_ + wait_ms;
    }
    void End(int64_t deadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), deadline));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t now_ = 0;
    std::vector<int64_t> waiting_;
    std::vector<Delayed> delayed_;
};

// Clients on a context of their own whose waits and waves run on a
// SteppedClock. The handshake's own limits (real time) are raised to two
// minutes, far beyond any test's steps: an attempt at a peer that never
// answers stays pending until the test is done.
class QuicClientClock : public QuicClient {
protected:
    void SetUp() override {
        QuicClient::SetUp();
        malvec::MalvecLiveNetClientConfig config;
        config.time_before_handshake_s = 120;
        config.idle_time_before_handshake_s = 120;
        config.clock = clock_;
        own_ = std::make_unique<malvec::MalvecLiveNetClientContext>(config);
        own_->Init();
    }
    void TearDown() override {
        own_clients_.clear();
        own_.reset();
        QuicClient::TearDown();
    }
    malvec::MalvecLiveSyncNetClient* NewClockedClient() {
        own_clients_.push_back(own_->CreateSyncNetClient(false));
        return own_clients_.back().get();
    }
    static std::vector<std::string> Entries(const std::vector<const peers::UdpEcho*>& peers) {
        std::vector<std::string> out;
        for (const auto* peer : peers)
            out.push_back("127.0.0.1*" + std::to_string(peer->port()));
        return out;
    }

    // Beyond every wait a test starts: a day.
    static constexpr int64_t kFarAheadMs = 24 * 3600 * 1000LL;
    // Declared after a call's future: whatever ends the test, the clock
    // then runs far ahead, so the call returns and its future can go.
    struct EndWaits {
        ~EndWaits() { clock->Advance(clock->NowMillis() + kFarAheadMs); }
        SteppedClock* clock;
    };

    std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
    std::unique_ptr<malvec::MalvecLiveNetClientContext> own_;
    std::vector<ZVCTransportClientHandle<malvec::MalvecLiveSyncNetClient>> own_clients_;
};

TEST_F(QuicClientClock, ConnectWaitsItsTimeOutPlusTheWavesAndFourSecondsForZero) {
    WriteSettings("/nonexistent/ca.pem");
    // Peers that never answer a handshake.
    peers::UdpEcho a, b, c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    struct Case {
        std::vector<const peers::UdpEcho*> peers;
        int64_t timeout_ms;
        int64_t wait_ms;
    };
    const Case cases[] = {{{&a}, 5000, 5000},
                          {{&a, &b}, 5000, 6000},
                          {{&a, &b, &c}, 5000, 8000},
                          {{&a}, 0, 4000},
                          {{&a, &b, &c}, 0, 4000}};
    for (const Case& one : cases) {
        SCOPED_TRACE(std::to_string(one.peers.size()) + " addresses, time-out " +
                     std::to_string(one.timeout_ms));
        peers::ProgramLines().Clear();
        auto* client = NewClockedClient();
        const int64_t start = clock_->NowMillis();
        auto result = std::async(std::launch::async, [&] {
            return client->ComplexConnect(Entries(one.peers), one.timeout_ms);
        });
        EndWaits end{clock_.get()};
        ASSERT_TRUE(clock_->WaitsUntil(start + one.wait_ms));
        clock_->Advance(start + one.wait_ms);
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(result.get(), -3);
        EXPECT_EQ(peers::ProgramLines().Count(
                      "quic connect blocking timeout: " + std::to_string(one.wait_ms) + "|0"),
                  1u);
    }
}

TEST_F(QuicClientClock, SecondAddressIsTriedAfterOneSecondAndTheRestTogetherAfterThree) {
    WriteSettings("/nonexistent/ca.pem");
    peers::UdpEcho a, b, c, d;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
    auto* client = NewClockedClient();
    auto result = std::async(std::launch::async, [&] {
        return client->ComplexConnect(Entries({&a, &b, &c, &d}), 5000);
    });
    EndWaits end{clock_.get()};
    // The first at once; the second wave waits for 1,000 ms.
    ASSERT_TRUE(peers::WaitUntil([&] { return a.echoed() > 0; }, 20s));
    EXPECT_EQ(clock_->Delays(1), (std::vector<int64_t>{1000}));
    clock_->Advance(999);
    EXPECT_EQ(clock_->Delays(1), (std::vector<int64_t>{1000}));
    EXPECT_EQ(b.echoed(), 0);
    // The second at 1,000 ms; the rest wait 2,000 ms more.
    clock_->Advance(1000);
    ASSERT_TRUE(peers::WaitUntil([&] { return b.echoed() > 0; }, 20s));
    EXPECT_EQ(clock_->Delays(1), (std::vector<int64_t>{3000}));
    clock_->Advance(2999);
    EXPECT_EQ(c.echoed() + d.echoed(), 0);
    // Both others at 3,000 ms, and no wave after them.
    clock_->Advance(3000);
    ASSERT_TRUE(peers::WaitUntil([&] { return c.echoed() > 0 && d.echoed() > 0; }, 20s));
    EXPECT_TRUE(clock_->Delays(0).empty());
    // Four addresses: the time-out and 3,000 ms for the waves.
    ASSERT_TRUE(clock_->WaitsUntil(8000));
    clock_->Advance(8000);
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), -3);
    EXPECT_EQ(peers::ProgramLines().Count("quic request to connect ip: 127.0.0.1"), 4u);
}

TEST_F(QuicClientClock, RecvWaitsItsTimeOutOnTheClientsClock) {
    peers::QuicServer server(dir_.File("server"), kServerName);
    ASSERT_TRUE(server.ok()) << server.log();
    WriteSettings(server.ca_file());
    auto* client = NewClockedClient();
    // The handshake completes in real time, well within the wait.
    ASSERT_EQ(client->Connect("127.0.0.1", server.port(), kConnectGuardMs), 0) << server.log();
    const int64_t start = clock_->NowMillis();
    char buffer[16];
    // The server sends nothing unasked.
    auto result =
        std::async(std::launch::async, [&] { return client->Recv(buffer, sizeof(buffer), 30000); });
    EndWaits end{clock_.get()};
    ASSERT_TRUE(clock_->WaitsUntil(start + 30000));
    clock_->Advance(start + 29999);
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    clock_->Advance(start + 30000);
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), -3);
    EXPECT_EQ(peers::ProgramLines().Count("quic read data blocking timeout: 30000|-1"), 1u);
}

}  // namespace

namespace {

// Through the repository's relay to small TCP servers: what the peer sends
// reaches Recv, closes from either side end the blocking calls.
class QuicRelayed : public QuicClient {
protected:
    void Connect(peers::TcpServe& target, malvec::MalvecLiveSyncNetClient** client) {
        relay_ = std::make_unique<peers::QuicRelay>(dir_.File("relay"), kServerName, target.port());
        ASSERT_TRUE(relay_->ok()) << relay_->log();
        // The relay speaks the client's default ALPN.
        peers::UseQuicSettings(dir_.File("store.reg"), kServerName, relay_->ca_file());
        *client = NewQuicClient();
        ASSERT_EQ((*client)->Connect("127.0.0.1", relay_->port(), kConnectGuardMs), 0)
            << relay_->log();
    }
    std::unique_ptr<peers::QuicRelay> relay_;
};

TEST_F(QuicRelayed, RecvHandsBufferedBytesOutInPiecesOfItsCapacityWithoutWaiting) {
    peers::TcpServe sender("send", {"--bytes", "25"});
    ASSERT_TRUE(sender.ok());
    malvec::MalvecLiveSyncNetClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(Connect(sender, &client));
    // The relay dials the TCP server when the stream carries its first byte.
    ASSERT_EQ(client->Write("x", 1, 3000), 1);
    char buffer[10];
    std::string received;
    ASSERT_EQ(client->Recv(buffer, 10, 5000), 10);
    received.append(buffer, 10);
    // The rest came in the same packet: no wait (a time-out of 0) needed.
    ASSERT_EQ(client->Recv(buffer, 10, 0), 10);
    received.append(buffer, 10);
    ASSERT_EQ(client->Recv(buffer, 10, 0), 5);
    received.append(buffer, 5);
    EXPECT_EQ(received, "abcdefghijklmnopqrstuvwxy");
}

TEST_F(QuicRelayed, EchoedBytesComeBackInOrder) {
    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    malvec::MalvecLiveSyncNetClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(Connect(echo, &client));
    std::string sent;
    for (int i = 0; i < 200000; ++i)
        sent.push_back(static_cast<char>((i * 13) & 0xFF));
    ASSERT_EQ(client->Write(sent.data(), static_cast<int>(sent.size()), 5000),
              static_cast<int>(sent.size()));
    std::string received;
    char buffer[16384];
    while (received.size() < sent.size()) {
        int n = client->Recv(buffer, sizeof(buffer), 5000);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, sent);
}

TEST_F(QuicRelayed, CloseFromAnotherThreadWakesABlockedRecv) {
    peers::TcpServe silent("silent");
    ASSERT_TRUE(silent.ok());
    malvec::MalvecLiveSyncNetClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(Connect(silent, &client));
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        client->CloseConn();
    });
    char buffer[16];
    EXPECT_EQ(client->Recv(buffer, sizeof(buffer), 20000), -1);
    closer.join();
    int close_reason = 0;
    client->GetConnectionInfo(nullptr, nullptr, &close_reason);
    EXPECT_EQ(close_reason, 70);
}

// The relay ends only the stream (both ways) and keeps the connection: the
// client hears -105 from the stream itself, with the session's figures
// taken at that close while the stream still stood.
TEST_F(QuicRelayed, APeerEndingTheStreamClosesTheClientWithItsOwnReason) {
    peers::TcpServe closer("close");
    ASSERT_TRUE(closer.ok());
    relay_ = std::make_unique<peers::QuicRelay>(dir_.File("relay"), kServerName, closer.port(),
                                                "pavok-rtmp", peers::QuicRelay::End::kResetStream);
    ASSERT_TRUE(relay_->ok()) << relay_->log();
    peers::UseQuicSettings(dir_.File("store.reg"), kServerName, relay_->ca_file());
    auto* client = NewQuicClient();
    ASSERT_EQ(client->Connect("127.0.0.1", relay_->port(), kConnectGuardMs), 0) << relay_->log();
    int written = client->Write("x", 1, 3000);
    EXPECT_TRUE(written == 1 || written == -1) << written;
    char buffer[16];
    EXPECT_EQ(client->Recv(buffer, sizeof(buffer), 5000), -1);
    EXPECT_TRUE(relay_->WaitForLog("stream reset", 5s)) << relay_->log();
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            return !peers::ProgramLines()
                        .With("quic connect closed reason: -105 source: 0")
                        .empty();
        },
        5s));
    auto statistics = Statistics(client);
    EXPECT_EQ(statistics["conn_close_reason"], "-105");
    EXPECT_EQ(statistics["quic_version"], "1");
    EXPECT_GT(std::stoi(statistics["total_packets_nums"]), 0);
    // The connection itself was not closed by the relay.
    EXPECT_EQ(relay_->log().find("ended, pings received"), std::string::npos);
}

TEST_F(QuicRelayed, TheRelayClosingEndsWriteAndRecvAsAPeerClose) {
    peers::TcpServe closer("close");
    ASSERT_TRUE(closer.ok());
    malvec::MalvecLiveSyncNetClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(Connect(closer, &client));
    // The byte opens the relay's stream, whose TCP peer closes at once: the
    // close can overtake the write's own return, so both answers are sound.
    int written = client->Write("x", 1, 3000);
    EXPECT_TRUE(written == 1 || written == -1) << written;
    char buffer[16];
    EXPECT_EQ(client->Recv(buffer, sizeof(buffer), 5000), -1);
    EXPECT_FALSE(peers::ProgramLines().With("quic connect closed reason: 0 source: 2").empty());
    EXPECT_EQ(client->Write("y", 1, 1000), -1);
    EXPECT_EQ(client->Recv(buffer, sizeof(buffer), 1000), -1);
}

}  // namespace

namespace {

// In a network namespace of the test's own, for the report server's fixed
// ports (each case runs in a process of its own, so the transport's thread
// starts inside it too): a connection over a path that loses every tenth
// datagram each way reports its losses and pings in event 40403.
class QuicLossyPath : public QuicClient {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        QuicClient::SetUp();
    }
};

TEST_F(QuicLossyPath, Event40403CountsLostPacketsAndThePingsTheRelayReceived) {
    peers::ReportServer reports;
    ASSERT_TRUE(reports.Start()) << reports.output();
    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    peers::QuicRelay relay(dir_.File("relay"), kServerName, echo.port());
    ASSERT_TRUE(relay.ok()) << relay.log();
    peers::DelayingUdpRelay path(relay.port(), 0ms, 0);
    ASSERT_TRUE(path.ok());
    peers::UseQuicSettings(dir_.File("store.reg"), kServerName, relay.ca_file(), "",
                           "\"ReportServerUrl\"=\"http://127.0.0.1/\"\n");
    {
        CZVSyncNetClientWrapper wrapper(true);
        ASSERT_TRUE(wrapper.connect("127.0.0.1", path.port(), 5000)) << relay.log();
        path.SetDropOneIn(10);
        // Bytes both ways: losses of the client's own packets, and
        // acknowledgements the client must have acknowledged in turn.
        std::string chunk(16000, 'q');
        size_t echoed = 0;
        char buffer[16384];
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(wrapper.send(chunk.data(), static_cast<int>(chunk.size())),
                      static_cast<int>(chunk.size()));
            while (echoed < (i + 1) * chunk.size()) {
                int n = wrapper.recv(buffer, sizeof(buffer));
                ASSERT_GT(n, 0);
                echoed += static_cast<size_t>(n);
            }
        }
        // The close must reach the relay: it has then read every earlier
        // datagram the path passed on.
        path.SetDropOneIn(0);
        EXPECT_TRUE(wrapper.close());
        ASSERT_TRUE(relay.WaitForLog("ended, pings received", 10s)) << relay.log();
    }
    const std::string port = std::to_string(path.port());
    auto ours = [&]() -> std::vector<peers::ReportPacket> {
        std::vector<peers::ReportPacket> out;
        for (const auto& packet : reports.Packets())
            if (packet.Head(9) == "40403" && packet.Body("port") == port)
                out.push_back(packet);
        return out;
    };
    ASSERT_TRUE(peers::WaitUntil([&] { return !ours().empty(); }, 20s)) << reports.output();
    const peers::ReportPacket event = ours().front();
    const int pings = std::stoi(event.Body("total_ping_nums"));
    const int lost = std::stoi(event.Body("total_lost_packets_nums"));
    const int packets = std::stoi(event.Body("total_packets_nums"));
    const std::vector<int> received = relay.PingsReceived();
    ASSERT_EQ(received.size(), 1u);
    printf(
        "lossy path through the wrapper: pings sent %d, pings the relay received %d, packets "
        "lost %d of %d sent, datagrams dropped %d to the relay and %d back\n",
        pings, received[0], lost, packets, path.dropped_to_target(), path.dropped_to_client());
    EXPECT_EQ(event.Body("event_comm"), "QUIC");
    EXPECT_EQ(event.Body("quic_version"), "1");
    EXPECT_GT(lost, 0);
    EXPECT_LE(lost, packets);
    // Every PING the relay read was counted; any counted beyond those was
    // in a datagram the path dropped.
    EXPECT_GE(pings, received[0]);
    EXPECT_LE(pings, received[0] + path.dropped_to_target());
}

}  // namespace

namespace {

class EventLog : public ZVIRtmpOwner {
public:
    void onRtmpEvent(int code, const char*) override { codes.push_back(code); }
    std::vector<int> codes;
};

// RTMP over QUIC: the RTMP library's handshake, connect, publish and play
// reach nginx's RTMP module through the relay.
TEST_F(QuicRelayed, RtmpPublishAndPlayOverQuicReachNginx) {
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    relay_ = std::make_unique<peers::QuicRelay>(dir_.File("relay"), kServerName, nginx.port());
    ASSERT_TRUE(relay_->ok()) << relay_->log();
    peers::UseQuicSettings(dir_.File("store.reg"), kServerName, relay_->ca_file());
    std::string url = nginx.Url("live", "quic");
    std::string address = "rtmp://127.0.0.1:" + std::to_string(relay_->port()) + "/live/quic";
    EventLog publisher_events;
    RTMP* publisher = connectRtmp(url.c_str(), address.c_str(), true, true, &publisher_events);
    ASSERT_NE(publisher, nullptr) << relay_->log() << nginx.log();
    EXPECT_NE(std::find(publisher_events.codes.begin(), publisher_events.codes.end(), 11001),
              publisher_events.codes.end());
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return nginx.log().find("publish: name='quic'") != std::string::npos; }, 5s))
        << nginx.log();
    RTMP_Close(publisher);
    RTMP_Free(publisher);
    // The relay serves one connection at a time: the player comes second.
    EventLog player_events;
    RTMP* player = connectRtmp(url.c_str(), address.c_str(), true, false, &player_events);
    ASSERT_NE(player, nullptr) << relay_->log() << nginx.log();
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return nginx.log().find("play: name='quic'") != std::string::npos; }, 5s))
        << nginx.log();
    EXPECT_EQ(relay_->accepted(), 2);
    RTMP_Close(player);
    RTMP_Free(player);
}

}  // namespace
