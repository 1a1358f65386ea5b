// The TCP stream client and its wrapper against small python servers on
// loopback (peers::TcpServe): connect, exchange, the result codes, the
// blocking bounds, a close from another thread, a second connection on the
// same client, and the kit's log lines as the SDK log receives them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "basic/log/zvlog.h"
#include "basic/networks/ZVCNetClientContextWrapper.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"
#include "malvec/live/malvec_live_net_client.h"
#include "malvec/tcp/malvec_live_sync_tcp_client.h"
#include "netkit/log.h"
#include "peers/brindo.h"
#include "peers/lines.h"
#include "peers/ports.h"
#include "peers/tcpserve.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The marker that begins every line the kit hands to the SDK log. The last test checks that lines
// start with it and that the text after it is cut to 500 characters.
const std::string kKitPrefix =
    "\xA1\xBE"
    "QUIC-LOG"
    "\xA1\xBF";

// Appender installed by SetUp: every SDK log line goes into the program-wide line store with its
// level. A missing info is stored as level -1 and a null text as an empty string, so nothing the
// log passes can crash the capture.
void Capture(const zvclogger_info* info, const char* log) {
    peers::ProgramLines().Add(info ? info->level : -1, log ? log : "");
}

// Counting the result tells how often a message was logged since SetUp cleared the store. A part
// that matches nothing gives an empty vector, not a failure.
std::vector<peers::LoggedLine> LinesWith(const std::string& part) {
    return peers::ProgramLines().With(part);
}

using namespace peers::brindo_text;

// A null code pointer asks the wrapper for the text of its last error only. A null text comes back
// as an empty string, so comparisons never read through null.
std::string ErrorText(CZVSyncNetClientWrapper& wrapper) {
    char* text = nullptr;
    wrapper.getLastError(nullptr, &text);
    return text ? text : "";
}

// Uses the steady clock, so a change of the wall clock cannot shorten or stretch the bounds the
// tests check.
int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class NetClient : public ::testing::Test {
protected:
    // The store is cleared before the appender is installed, so each test counts only its own
    // lines. Minimum level 0 lets every level reach Capture.
    void SetUp() override {
        peers::ProgramLines().Clear();
        zvclogger_set_appender(&Capture);
        zvclogger_set_min_level(0);
        // The process context is the transport's own.
        context_ = static_cast<malvec::MalvecLiveNetClientContext*>(
            CZVNetClientContextWrapper::GetInstance()->context());
    }
    // The client handles are released first, while Capture is still installed, so anything their
    // teardown logs is still captured. Only then are the appender and the level reset.
    void TearDown() override {
        clients_.clear();
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
    // The handle stays in clients_, so the raw pointer returned is valid until TearDown. The QUIC
    // tests pass false to the same call for their clients.
    malvec::MalvecLiveSyncNetClient* NewTcpClient() {
        clients_.push_back(context_->CreateSyncNetClient(true));
        return clients_.back().get();
    }

    malvec::MalvecLiveNetClientContext* context_ = nullptr;
    // Owns every client a test creates. Pointers handed out by NewTcpClient must not outlive these
    // handles.
    std::vector<ZVCTransportClientHandle<malvec::MalvecLiveSyncNetClient>> clients_;
};

TEST_F(NetClient, ConnectsSendsAndReceivesAndKeepsTheRestOfAReadForTheNextRecv) {
    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    auto* client = NewTcpClient();
    // Connect returns 0 on success; all time-outs are in milliseconds.
    ASSERT_EQ(client->Connect("127.0.0.1", echo.port(), 5000), 0);
    EXPECT_EQ(client->Write("hello", 5, 3000), 5);
    char buffer[64] = {};
    ASSERT_EQ(client->Recv(buffer, sizeof(buffer), 3500), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    peers::TcpServe sender("send", {"--bytes", "25"});
    ASSERT_TRUE(sender.ok());
    auto* small = NewTcpClient();
    ASSERT_EQ(small->Connect("127.0.0.1", sender.port(), 5000), 0);
    // Let all 25 bytes arrive, so that one socket read takes them.
    std::this_thread::sleep_for(200ms);
    std::string got;
    std::vector<int> counts;
    // Three Recvs of 10 bytes each on the 25 bytes that one socket read took. Only if the client
    // keeps the unread rest for the next call do they come out as 10, 10, 5; a dropped remainder
    // would lose bytes or block.
    for (int i = 0; i < 3; ++i) {
        char part[10];
        int n = small->Recv(part, sizeof(part), 3500);
        counts.push_back(n);
        if (n > 0)
            got.append(part, n);
    }
    EXPECT_EQ(counts, (std::vector<int>{10, 10, 5}));
    EXPECT_EQ(got, "abcdefghijklmnopqrstuvwxy");
}

TEST_F(NetClient, PeerThatClosesGivesZeroAndAHostNameGivesMinusTwoWithoutASocket) {
    peers::TcpServe closer("close");
    ASSERT_TRUE(closer.ok());
    auto* client = NewTcpClient();
    ASSERT_EQ(client->Connect("127.0.0.1", closer.port(), 5000), 0);
    char buffer[16];
    EXPECT_EQ(client->Recv(buffer, sizeof(buffer), 3500), 0);

    peers::TcpServe silent("silent");
    ASSERT_TRUE(silent.ok());
    auto* named = NewTcpClient();
    // The same silent server is reached with a host name, and Connect gives -2. The statistics
    // still record the name as given, and the error code as text.
    EXPECT_EQ(named->Connect("localhost", silent.port(), 5000), -2);
    std::map<std::string, std::string> statistics;
    named->GetStatistics(&statistics);
    EXPECT_EQ(statistics["conn_errcode"], "-2");
    EXPECT_EQ(statistics["ip"], "localhost");
    EXPECT_EQ(named->Write("x", 1, 3000), -1) << "not connected";
    std::this_thread::sleep_for(100ms);
    // The 100 ms pause lets a connection that had been opened show up at the server; zero accepted
    // means Connect opened no socket.
    EXPECT_EQ(silent.accepted(), 0) << "no socket was opened";
}

TEST_F(NetClient, CloseFromAnotherThreadEndsABlockedRecvWithMinusOne) {
    peers::TcpServe silent("silent");
    ASSERT_TRUE(silent.ok());
    auto* client = NewTcpClient();
    ASSERT_EQ(client->Connect("127.0.0.1", silent.port(), 5000), 0);
    // Starts at 1, which a Recv on a silent server does not return, so -1 afterwards can only come
    // from the Recv.
    std::atomic<int> result{1};
    std::atomic<bool> started{false};
    std::thread reader([&] {
        char buffer[16];
        started = true;
        result = client->Recv(buffer, sizeof(buffer), 30000);
    });
    // First the reader is known to run, then 200 ms more let it sit inside its wait before the
    // close. The 30 s bound means an early return is the close's doing.
    ASSERT_TRUE(peers::WaitUntil([&] { return started.load(); }, 5s));
    std::this_thread::sleep_for(200ms);
    client->CloseConn();
    reader.join();
    EXPECT_EQ(result.load(), -1);
    // Even a zero-length read with a null buffer gives -1 once the client is closed.
    EXPECT_EQ(client->Recv(nullptr, 0, 10), -1) << "closed";

    // The same through the wrapper, closed by another thread.
    CZVSyncNetClientWrapper wrapper(false);
    ASSERT_TRUE(wrapper.connect("127.0.0.1", silent.port(), 5000));
    std::thread closer([&] {
        std::this_thread::sleep_for(200ms);
        wrapper.close();
    });
    char buffer[16];
    // The wrapper's recv takes no time-out of its own; it returns -1 because the other thread
    // closed it.
    EXPECT_EQ(wrapper.recv(buffer, sizeof(buffer)), -1);
    closer.join();
    EXPECT_FALSE(wrapper.isConnected());
}

TEST_F(NetClient, CloseFromAnotherThreadEndsAWriteBlockedOnAFullSocketWithMinusOne) {
    peers::TcpServe silent("silent");
    ASSERT_TRUE(silent.ok());
    auto* client = NewTcpClient();
    ASSERT_EQ(client->Connect("127.0.0.1", silent.port(), 5000), 0);
    // The peer reads nothing: the writer fills the buffers, then waits
    // for room that never comes.
    std::atomic<int> result{1};
    // -1 means no write has begun yet. Each loop pass stores when its write started, so the waiter
    // can tell one long write from many quick ones.
    std::atomic<int64_t> write_started_ms{-1};
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
        std::vector<char> block(64 * 1024, 'w');
        // Writes 64 KiB blocks until one returns a negative result. Every positive result means
        // the buffers still had room, so the loop writes again.
        for (int r = 0; r >= 0;) {
            write_started_ms = MillisSince(start);
            r = client->Write(block.data(), static_cast<int>(block.size()), 30000);
            result = r;
        }
    });
    // Blocked: one write has gone on for a while.
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            int64_t began = write_started_ms.load();
            // Blocked means the latest write has run for more than 300 ms. Success before that
            // cannot happen while the silent peer reads nothing.
            return began >= 0 && MillisSince(start) - began > 300;
        },
        20s));
    const Clock::time_point closed = Clock::now();
    client->CloseConn();
    writer.join();
    EXPECT_EQ(result.load(), -1);
    // 15 s leaves room for a slow machine while still being well short of the write's 30 s bound.
    EXPECT_LT(MillisSince(closed), 15000) << "the close ends the wait, not the 30 s bound";
    EXPECT_EQ(client->Write("x", 1, 10), -1) << "closed";
}

TEST_F(NetClient, BytesKeepTheirOrderWhileWritesWaitForRoomAndAnotherThreadReads) {
    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    auto* client = NewTcpClient();
    ASSERT_EQ(client->Connect("127.0.0.1", echo.port(), 5000), 0);
    // Far more than the socket buffers hold: writes wait for the echo to be
    // read back, in pieces of changing lengths.
    constexpr size_t kTotal = 8u << 20;
    std::string sent(kTotal, '\0');
    for (size_t i = 0; i < kTotal; ++i)
        sent[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::atomic<int> write_failure{0};
    std::thread writer([&] {
        size_t at = 0;
        // Piece lengths run 1, 998, 1995, … growing by 997 until 69,791, then 69,791 % 70000 + 997
        // = 70,788, then 788 + 997 = 1,785, and so on. Writes therefore vary from a byte to about
        // 70 KB.
        for (int piece = 1; at < kTotal; piece = piece % 70000 + 997) {
            // The last piece is clipped to what is left of kTotal.
            int length = static_cast<int>(std::min<size_t>(piece, kTotal - at));
            int n = client->Write(sent.data() + at, length, 3000);
            if (n <= 0) {
                // A zero return is stored as -100 so it is told apart from 0, which means no
                // failure.
                write_failure = n == 0 ? -100 : n;
                return;
            }
            // A write may take fewer bytes than asked for; the next piece starts after what was
            // actually taken.
            at += static_cast<size_t>(n);
        }
    });
    std::string got;
    got.reserve(kTotal);
    std::vector<char> buffer(50000);
    while (got.size() < kTotal) {
        int n = client->Recv(buffer.data(), static_cast<int>(buffer.size()), 3500);
        // The reader stops at its first empty or failed Recv. The size check below then reports
        // how much was missing.
        if (n <= 0)
            break;
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(write_failure.load(), 0);
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == sent) << "the echo differs from what was written";
}

TEST_F(NetClient, ComplexConnectSkipsMalformedEntriesAndTriesOnlyTheFirstWellFormedOne) {
    peers::TcpServe good("silent");
    ASSERT_TRUE(good.ok());
    const std::string good_entry = "127.0.0.1:" + std::to_string(good.port());
    auto* client = NewTcpClient();
    EXPECT_EQ(client->ComplexConnect({"127.0.0.1", good_entry}, 5000), 0);
    EXPECT_EQ(LinesWith("quic log: ip_port_list has wrong format").size(), 1u);
    EXPECT_TRUE(peers::WaitUntil([&] { return good.accepted() == 1; }, 5s));

    peers::TcpServe other("silent");
    ASSERT_TRUE(other.ok());
    // A free port that nobody listens on, so a connect to it is refused.
    const std::string refused = "127.0.0.1:" + std::to_string(peers::FreeTcpPort());
    auto* second = NewTcpClient();
    EXPECT_EQ(second->ComplexConnect({refused, "127.0.0.1:" + std::to_string(other.port())}, 5000),
              -5)
        << "the refusal code";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(other.accepted(), 0) << "the second entry is never tried";
    // An empty list, and a list whose every entry is malformed, both give -2.
    EXPECT_EQ(second->ComplexConnect({}, 5000), -2);
    EXPECT_EQ(second->ComplexConnect({"a:b:c", "nothing"}, 5000), -2);
}

TEST_F(NetClient, WriteIntoAConnectionThePeerResetGivesMinusFour) {
    peers::TcpServe reset("reset");
    ASSERT_TRUE(reset.ok());
    auto* client = NewTcpClient();
    ASSERT_EQ(client->Connect("127.0.0.1", reset.port(), 5000), 0);
    // Waiting for the accept makes sure the reset hits this client's connection, not one still
    // queued.
    ASSERT_TRUE(peers::WaitUntil([&] { return reset.accepted() == 1; }, 5s));
    // Reset once the connect returned (a reset during it fails the connect
    // with -4), and written once the client's end has taken it.
    ASSERT_TRUE(reset.Reset());
    EXPECT_EQ(client->Write("data", 4, 3000), -4);
}

TEST_F(NetClient, ANewConnectStartsAFreshConnectionAfterAClose) {
    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    auto* client = NewTcpClient();
    char buffer[16] = {};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(client->Connect("127.0.0.1", echo.port(), 5000), 0) << "round " << round;
        ASSERT_EQ(client->Write("abc", 3, 3000), 3) << "round " << round;
        ASSERT_EQ(client->Recv(buffer, sizeof(buffer), 3500), 3) << "round " << round;
        client->CloseConn();
        EXPECT_EQ(client->Write("abc", 3, 3000), -1) << "closed, round " << round;
    }
    // Three accepts show that each Connect after a close opened a new connection rather than
    // reusing the old one.
    EXPECT_TRUE(peers::WaitUntil([&] { return echo.accepted() == 3; }, 5s));
}

TEST_F(NetClient, WrapperRecvOnASilentServerTimesOutAtItsOwnBound) {
    peers::TcpServe silent("silent");
    ASSERT_TRUE(silent.ok());
    CZVSyncNetClientWrapper wrapper(false);
    ASSERT_TRUE(wrapper.connect("127.0.0.1", silent.port(), 5000));
    // The 100 ms set here has no effect: the recv below waits about 3,500 ms and then returns -3.
    wrapper.setRecvTimeout(100);
    char buffer[16];
    auto start = Clock::now();
    EXPECT_EQ(wrapper.recv(buffer, sizeof(buffer)), -3);
    // 3,400 ms leaves 100 ms of slack under the 3,500 ms bound.
    EXPECT_GE(MillisSince(start), 3400) << "the 3,500 ms bound, not the 100 ms set";
    EXPECT_EQ(LinesWith("netclient wrapper recv error, result = -3").size(), 1u);
    EXPECT_EQ(LinesWith("tcp read data blocking timeout: ").size(), 1u);
}

TEST_F(NetClient, WrapperSendIsBoundedAt3000MsWhateverTheSetting) {
    peers::TcpServe silent("silent");
    ASSERT_TRUE(silent.ok());
    CZVSyncNetClientWrapper wrapper(false);
    ASSERT_TRUE(wrapper.connect("127.0.0.1", silent.port(), 5000));
    EXPECT_TRUE(wrapper.setSendTimeout(30000));
    // The peer reads nothing: writes fill the socket buffers until one
    // blocks.
    std::vector<char> block(1 << 20, 'x');
    int result = 0;
    int64_t blocked_ms = 0;
    // Up to 64 sends of 1 MiB, stopping at the first negative result. blocked_ms ends up holding
    // how long that last send took.
    for (int i = 0; i < 64 && result >= 0; ++i) {
        auto start = Clock::now();
        result = wrapper.send(block.data(), static_cast<int>(block.size()));
        blocked_ms = MillisSince(start);
    }
    EXPECT_EQ(result, -3);
    // 2,900 ms allows 100 ms of slack under the 3,000 ms bound.
    EXPECT_GE(blocked_ms, 2900);
    EXPECT_LT(blocked_ms, 15000) << "bounded by 3,000 ms, not the 30,000 set";
    int code = 1;
    char* text = nullptr;
    wrapper.getLastError(&code, &text);
    EXPECT_EQ(code, 0) << "a TCP send failure leaves the last error code";
}

TEST_F(NetClient, WrapperRulesBeforeConnectAfterAFailedConnectAndOnASecondClose) {
    CZVSyncNetClientWrapper wrapper(false);
    char byte = 0;
    // A send before any connect returns -1 and logs the wrapper's state, both flags still 0.
    EXPECT_EQ(wrapper.send(&byte, 1), -1);
    EXPECT_EQ(LinesWith("netclient wrapper end error: connected = 0 connClose = 0").size(), 1u);

    EXPECT_FALSE(wrapper.connect("127.0.0.1", peers::FreeTcpPort(), 5000));
    int code = 0;
    char* text = nullptr;
    wrapper.getLastError(&code, &text);
    EXPECT_EQ(code, -5) << "the refusal stored as the last error";
    ASSERT_NE(text, nullptr);
    // The text is built from the brindo_text pieces. It carries the result code, the errno for a
    // refused connection (111) and its system wording.
    EXPECT_EQ(std::string(text),
              kTcpConnectFailed + "-5]" + kCode + "111]" + kReason + "Connection refused]")
        << "the system's errno and its words";
    EXPECT_FALSE(wrapper.isConnected());

    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    ASSERT_TRUE(wrapper.connect("127.0.0.1", echo.port(), 5000));
    // Both closes return true and each logs the channel close, but only the first closes a TCP
    // connection.
    EXPECT_TRUE(wrapper.close());
    EXPECT_TRUE(wrapper.close());
    EXPECT_EQ(LinesWith("Q channel close connection").size(), 2u);
    EXPECT_EQ(LinesWith("closing tcp connection.").size(), 1u) << "the second close only logs";
    EXPECT_EQ(wrapper.recv(&byte, 1), -1);
}

// What a reader or a writer of the channel meets is named as the connect's
// failure is: a peer that ended the stream, a peer that reset it.
TEST_F(NetClient, WrapperTcpTextsNameAnEndedAndAResetStream) {
    peers::TcpServe closer("close");
    ASSERT_TRUE(closer.ok());
    CZVSyncNetClientWrapper reader(false);
    ASSERT_TRUE(reader.connect("127.0.0.1", closer.port(), 5000));
    char buffer[16];
    EXPECT_EQ(reader.recv(buffer, sizeof(buffer)), 0);
    // A peer that ended the stream is reported with result 0 and errno 0.
    EXPECT_EQ(ErrorText(reader),
              kTcpReceiveFailed + "0]" + kCode + "0]" + kReason + "Connection closed by peer]");

    peers::TcpServe reset("reset");
    ASSERT_TRUE(reset.ok());
    CZVSyncNetClientWrapper writer(false);
    ASSERT_TRUE(writer.connect("127.0.0.1", reset.port(), 5000));
    ASSERT_TRUE(peers::WaitUntil([&] { return reset.accepted() == 1; }, 5s));
    // Reset once the connect returned, and written once the writer's end
    // has taken it: the first send meets the reset itself.
    ASSERT_TRUE(reset.Reset());
    ASSERT_EQ(writer.send("data", 4), -4);
    // A reset is reported with result -4, errno 104 and the system's wording.
    EXPECT_EQ(ErrorText(writer),
              kTcpSendFailed + "-4]" + kCode + "104]" + kReason + "Connection reset by peer]");
}

TEST_F(NetClient, WrapperConnectsClosesConnectsAgainAndExchanges) {
    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    CZVSyncNetClientWrapper wrapper(false);
    char buffer[16] = {};
    ASSERT_TRUE(wrapper.connect("127.0.0.1", echo.port(), 5000));
    ASSERT_EQ(wrapper.send("one", 3), 3);
    ASSERT_EQ(wrapper.recv(buffer, sizeof(buffer)), 3);
    wrapper.close();
    // The second time through a socket address record.
    sockaddr_in address = {};
    // Port and address go in network byte order; INADDR_LOOPBACK is 127.0.0.1.
    address.sin_family = AF_INET;
    address.sin_port = htons(echo.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(wrapper.connect(reinterpret_cast<sockaddr*>(&address), sizeof(address), 5000));
    EXPECT_TRUE(wrapper.isConnected());
    EXPECT_EQ(wrapper.send("two", 3), 3);
    ASSERT_EQ(wrapper.recv(buffer, sizeof(buffer)), 3);
    // The echo comes from the second connection, so the sockaddr overload connected for real.
    EXPECT_EQ(std::string(buffer, 3), "two");
}

// Without the setting QuicServerName there is no name to verify the
// server's certificate against, so no QUIC address connects.
TEST_F(NetClient, QuicClientWithoutAServerNameFailsAtOnce) {
    // true makes a QUIC wrapper. No settings are written in this fixture, so no server name is
    // set.
    CZVSyncNetClientWrapper wrapper(true);
    EXPECT_FALSE(wrapper.connect("127.0.0.1", 443, 5000));
    int code = 0;
    char* text = nullptr;
    wrapper.getLastError(&code, &text);
    // -358 is also the code the QUIC tests see when a server's certificate cannot be trusted.
    EXPECT_EQ(code, -358);
    // "Q通道连接失败 返回码[-358] ..." in GBK
    EXPECT_EQ(std::string(text).rfind("Q\xCD\xA8\xB5\xC0\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC "
                                      "\xB7\xB5\xBB\xD8\xC2\xEB[-358]",
                                      0),
              0u)
        << text;
}

TEST_F(NetClient, KitLinesReachTheSdkLogAtErrorLevelBehindTheirPrefixCutTo500) {
    peers::TcpServe silent("silent");
    ASSERT_TRUE(silent.ok());
    auto* client = NewTcpClient();
    ASSERT_EQ(client->Connect("127.0.0.1", silent.port(), 5000), 0);
    // The kit logs each TCP connect result with its address. It reaches the SDK log at error level
    // whatever its own level.
    auto result = LinesWith("tcp connect result: 0 ipport: 127.0.0.1:");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].level, ZVLOG_ERROR);
    EXPECT_EQ(result[0].text.rfind(kKitPrefix, 0), 0u) << result[0].text;

    std::string long_text(600, 'z');
    // A 600-character message logged at info level through the kit's macro.
    NETKIT_LOG(LOG_INFO, "%s", long_text.c_str());
    // "zzzz" matches only this message.
    auto lines = LinesWith("zzzz");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& text = lines[0].text;
    // Everything after the prefix, the "[INFO:file(" header plus the message, is cut to 500
    // characters.
    EXPECT_EQ(text.size(), kKitPrefix.size() + 500);
    EXPECT_EQ(text.rfind(kKitPrefix + "[INFO:netclient_test.cpp(", 0), 0u) << text;
    // The last character is still 'z', so the cut falls inside the message, not in its header.
    EXPECT_EQ(text.back(), 'z');
}

}  // namespace
