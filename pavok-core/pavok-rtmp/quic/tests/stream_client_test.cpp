// The stream-client layer: the circular buffer, the TCP client against a
// python peer (connect, send and receive, time-outs, error codes, the
// greeting of waitForConnect) and the QUIC client over the stand-in
// library, whose connects fail as scripted.
#include <gtest/gtest.h>
#include <peers/ports.h>
#include <peers/process.h>
#include <unistd.h>
#include <wquic_script.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "circular_buffer.h"
#include "stream_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The python peer, its standard output read line by line; killed and
// reaped when it goes.
class Peer {
public:
    // The interpreter and PEER_SCRIPT go before the caller's arguments, and standard output is
    // piped so line() can read it. A failed start is only recorded, not fatal; the callers' checks
    // on line() then fail.
    explicit Peer(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", PEER_SCRIPT});
        peers::ProcessOptions options;
        options.out = peers::Sink::Pipe();
        EXPECT_TRUE(process_.Start(args, options));
    }
    // The next line, or "" when none came in time.
    std::string line() {
        std::string l;
        // Waits up to 30 seconds for each line.
        return process_.ReadLine(&l, 30s) ? l : "";
    }

private:
    peers::Process process_;
};

Peer listening_peer(const std::string& mode, int port) {
    Peer p({"--mode", mode, "--port", std::to_string(port)});
    return p;
}

// Destroys the handle on every exit from the scope, including an ASSERT that returns early.
struct Handle {
    explicit Handle(int kind) : h(StreamClient_Create(kind)) {}
    ~Handle() { StreamClient_Destroy(&h); }
    StreamClientHandle* h;
};

// Starting empty, writing 8 gives capacity 8, and reading 5 leaves 3 bytes at offset 5. Then 4
// more fit by wrapping to offset 0. The third step's 3 bytes force growth to 16 while the 7 held
// bytes are split across the end, which checks that growth unwraps them in order.
TEST(CircularBuffer, KeepsOrderAcrossWrapsAndGrowth) {
    // writes and reads of these sizes, against a plain queue
    const std::vector<std::pair<size_t, size_t>> steps = {{8, 5}, {4, 0},  {3, 6},  {10, 2},
                                                          {1, 9}, {20, 0}, {0, 30}, {5, 5}};
    CircularBuffer buf;
    std::deque<uint8_t> want;
    uint8_t next = 0;
    for (const auto& [w, r] : steps) {
        std::vector<uint8_t> in(w);
        for (auto& b : in)
            b = next++;
        ASSERT_TRUE(buf.write(in.data(), in.size()));
        want.insert(want.end(), in.begin(), in.end());
        std::vector<uint8_t> out(r);
        size_t got = buf.read(out.data(), r);
        // Each read returns the smaller of the request and what is held; the step asking for 30
        // gets everything left.
        ASSERT_EQ(got, std::min(r, want.size() + 0));
        for (size_t i = 0; i < got; i++) {
            EXPECT_EQ(out[i], want.front()) << "after writing " << w;
            want.pop_front();
        }
        EXPECT_EQ(buf.size(), want.size());
        EXPECT_GE(buf.capacity(), buf.size());
    }
}

// The first write grows an empty buffer to exactly 10; 5 more need 15 but doubling gives 20; 50
// more need 65, which is above the doubled 40.
TEST(CircularBuffer, GrowsToTwiceItsSizeOrWhatIsNeeded) {
    CircularBuffer buf;
    std::vector<uint8_t> bytes(100, 7);
    buf.write(bytes.data(), 10);
    EXPECT_EQ(buf.capacity(), 10u);
    buf.write(bytes.data(), 5);
    EXPECT_EQ(buf.capacity(), 20u);
    buf.write(bytes.data(), 50);
    EXPECT_EQ(buf.capacity(), 65u);
}

TEST(TcpClient, SendsAndReceivesThroughAPeer) {
    int port = peers::FreeTcpPort();
    // The echo peer prints ready once listening, so the connect below cannot race its start.
    Peer peer = listening_peer("echo", port);
    ASSERT_EQ(peer.line(), "ready");
    Handle c(STREAM_CLIENT_TCP);
    ASSERT_NE(c.h->wrapper, nullptr);
    EXPECT_EQ(StreamClient_Kind(c.h), STREAM_CLIENT_TCP);
    EXPECT_STREQ(StreamClient_GetVersion(c.h), "Tcp v20191111");
    EXPECT_FALSE(StreamClient_IsUseQuic(c.h));
    ASSERT_TRUE(StreamClient_Connect(c.h, "127.0.0.1", port, 2000));
    EXPECT_TRUE(StreamClient_IsConnected(c.h));
    // a second connect of a connected client is a no-op
    EXPECT_TRUE(StreamClient_Connect(c.h, "127.0.0.1", port, 2000));
    std::string msg = "hello over tcp";
    EXPECT_EQ(StreamClient_Send(c.h, msg.data(), static_cast<int>(msg.size()), 0),
              static_cast<int>(msg.size()));
    char buf[64] = {0};
    std::string got;
    // TCP may split the echo, so reads repeat until the whole message is back.
    while (got.size() < msg.size()) {
        int n = StreamClient_Recv(c.h, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        got.append(buf, n);
    }
    EXPECT_EQ(got, msg);
    EXPECT_TRUE(StreamClient_Close(c.h));
    EXPECT_FALSE(StreamClient_IsConnected(c.h));
    // After close, both directions report STREAM_CLIENT_ERROR rather than a time-out or a reset.
    EXPECT_EQ(StreamClient_Send(c.h, msg.data(), 1, 0), STREAM_CLIENT_ERROR);
    EXPECT_EQ(StreamClient_Recv(c.h, buf, 1, 0), STREAM_CLIENT_ERROR);
}

TEST(TcpClient, ConnectFailuresKeepTheSystemError) {
    const struct {
        const char* address;
        bool listening;
        int error;
    } table[] = {
        {"127.0.0.1", false, ECONNREFUSED},
        {"no-such-host.invalid", false, EHOSTUNREACH},
        {"::1", false, ECONNREFUSED},
    };
    // Each row takes a fresh port from FreeTcpPort with no peer started, so nothing listens there;
    // the expected text embeds the same error code that GetLastError returns.
    for (const auto& row : table) {
        Handle c(STREAM_CLIENT_TCP);
        int port = peers::FreeTcpPort();
        EXPECT_FALSE(StreamClient_Connect(c.h, row.address, port, 1000)) << row.address;
        EXPECT_FALSE(StreamClient_IsConnected(c.h));
        EXPECT_EQ(StreamClient_GetLastError(c.h), row.error) << row.address;
        EXPECT_EQ(std::string(StreamClient_GetLastErrorText(c.h)),
                  "TCP通道连接失败，错误码 1[" + std::to_string(row.error) + "]")
            << row.address;
    }
}

TEST(TcpClient, ReceiveResultsByWhatThePeerDoes) {
    const struct {
        const char* mode;
        int timeout_ms;
        int result;
        bool connected_after;
    } table[] = {
        {"silent", 300, STREAM_CLIENT_TIMEOUT, true},  // nothing within the time-out
        {"close", 3000, 0, false},                     // the peer closed
        {"reset", 3000, STREAM_CLIENT_RESET, false},   // the peer reset
    };
    // Each row starts its own peer on a fresh port. The silent row must time out after roughly its
    // 300 ms; the others must see the peer's close as 0 or its reset as STREAM_CLIENT_RESET, and
    // then lose the link.
    for (const auto& row : table) {
        int port = peers::FreeTcpPort();
        Peer peer = listening_peer(row.mode, port);
        ASSERT_EQ(peer.line(), "ready");
        Handle c(STREAM_CLIENT_TCP);
        ASSERT_TRUE(StreamClient_Connect(c.h, "127.0.0.1", port, 2000)) << row.mode;
        ASSERT_TRUE(StreamClient_SetRecvTimeout(c.h, row.timeout_ms));
        // Gives the close and reset peers time to act before the receive.
        std::this_thread::sleep_for(200ms);  // let the peer act
        char buf[16];
        auto t0 = Clock::now();
        int n = StreamClient_Recv(c.h, buf, sizeof(buf), 0);
        auto took = Clock::now() - t0;
        EXPECT_EQ(n, row.result) << row.mode;
        EXPECT_EQ(StreamClient_IsConnected(c.h) != 0, row.connected_after) << row.mode;
        // Only the time-out row checks timing and text: at least 250 ms shows the set time-out was
        // waited out, and under 2 s shows it did not run much longer.
        if (row.result == STREAM_CLIENT_TIMEOUT) {
            EXPECT_GE(took, 250ms);
            EXPECT_LT(took, 2s);
            EXPECT_EQ(std::string(StreamClient_GetLastErrorText(c.h)),
                      "TCP通道接收失败，错误码[" + std::to_string(EAGAIN) + "]");
        }
    }
}

TEST(TcpClient, SendToAResetPeerLosesTheLink) {
    int port = peers::FreeTcpPort();
    Peer peer = listening_peer("reset", port);
    ASSERT_EQ(peer.line(), "ready");
    Handle c(STREAM_CLIENT_TCP);
    ASSERT_TRUE(StreamClient_Connect(c.h, "127.0.0.1", port, 2000));
    std::this_thread::sleep_for(200ms);
    // Up to 50 sends of 64 KiB: the first ones can land in kernel buffers, and the loop stops at
    // the first negative result, which must be the reset.
    std::vector<char> data(65536, 'x');
    int n = 0;
    for (int i = 0; i < 50 && n >= 0; i++)
        n = StreamClient_Send(c.h, data.data(), static_cast<int>(data.size()), 0);
    EXPECT_EQ(n, STREAM_CLIENT_RESET);
    EXPECT_FALSE(StreamClient_IsConnected(c.h));
    // allowed when asked, and still refused by the system
    EXPECT_LT(StreamClient_Send(c.h, data.data(), 10, 1), 0);
}

// The client binds and listens, then the peer connects and checks the greeting carrying the token
// set here. Both rows expect the peer to print greeting-ok, so only the peer's answer decides
// whether WaitForConnect succeeds.
TEST(TcpClient, WaitForConnectGreetsThePeer) {
    stream_client_set_greeting_token("test-token-ABCDEF");
    const struct {
        const char* answer;
        bool connected;
    } table[] = {{"token", true}, {"wrong", false}};
    for (const auto& row : table) {
        Handle c(STREAM_CLIENT_TCP);
        uint16_t port = StreamClient_CreateSocketAndBind(c.h, 0);
        // Both 0xfffe and 0xffff count as a failed bind here, and 0 as no port.
        ASSERT_LT(port, 0xfffe);
        ASSERT_GT(port, 0);
        Peer peer({"--mode", "greet", "--port", std::to_string(port), "--token",
                   "test-token-ABCDEF", "--answer", row.answer});
        EXPECT_EQ(StreamClient_WaitForConnect(c.h, 3000) != 0, row.connected) << row.answer;
        EXPECT_EQ(peer.line(), "greeting-ok") << row.answer;
        EXPECT_EQ(StreamClient_IsConnected(c.h) != 0, row.connected);
    }
    // nobody connects
    Handle c(STREAM_CLIENT_TCP);
    ASSERT_LT(StreamClient_CreateSocketAndBind(c.h, 0), 0xfffe);
    // With no peer, a 200 ms wait must fail, and the expected text embeds ETIMEDOUT.
    EXPECT_FALSE(StreamClient_WaitForConnect(c.h, 200));
    EXPECT_EQ(std::string(StreamClient_GetLastErrorText(c.h)),
              "TCP通道连接失败，错误码 3[" + std::to_string(ETIMEDOUT) + "]");
}

TEST(TcpClient, BindingATakenPortTakesAnother) {
    Handle first(STREAM_CLIENT_TCP), second(STREAM_CLIENT_TCP);
    uint16_t port = StreamClient_CreateSocketAndBind(first.h, 0);
    ASSERT_LT(port, 0xfffe);
    // Asking for the port the first handle already holds must yield a different, usable one.
    uint16_t other = StreamClient_CreateSocketAndBind(second.h, port);
    EXPECT_LT(other, 0xfffe);
    EXPECT_NE(other, port);
}

TEST(QuicClient, ConnectFailsAsTheLibraryReports) {
    const struct {
        const char* what;
        WquicScript script;
        int timeout_ms;
        int recv_result;
    } table[] = {
        {"connection error", {2, 0, "no QUIC service", 10, false}, 1000, -1},
        {"stream reset (7)", {0, 7, "stream reset", 10, false}, 1000, -4},
        {"stream reset (8)", {0, 8, "stream gone", 10, false}, 1000, -4},
        {"no answer", {0, 0, "", 0, true}, 300, -1},
    };
    for (const auto& row : table) {
        wquic_script_set(row.script);
        Handle c(STREAM_CLIENT_QUIC);
        ASSERT_NE(c.h->wrapper, nullptr);
        EXPECT_TRUE(StreamClient_IsUseQuic(c.h));
        EXPECT_STREQ(StreamClient_GetVersion(c.h), "PavokQuic v20191201");
        auto t0 = Clock::now();
        EXPECT_FALSE(StreamClient_Connect(c.h, "127.0.0.1", 443, row.timeout_ms)) << row.what;
        auto took = Clock::now() - t0;
        EXPECT_LT(took, std::chrono::milliseconds(row.timeout_ms + 500)) << row.what;
        EXPECT_FALSE(StreamClient_IsConnected(c.h));
        EXPECT_EQ(StreamClient_GetLastError(c.h), -1) << row.what;
        std::string text = StreamClient_GetLastErrorText(c.h);
        EXPECT_EQ(text.rfind("Q通道连接失败 返回码[", 0), 0u) << text;
        if (row.script.detail && *row.script.detail && !row.script.silent) {
            EXPECT_NE(text.find(row.script.detail), std::string::npos) << text;
        }
        char buf[8];
        // The silent row skips the receive check; send is checked for every row.
        if (!row.script.silent) {
            EXPECT_EQ(StreamClient_Recv(c.h, buf, sizeof(buf), 0), row.recv_result) << row.what;
        }
        EXPECT_EQ(StreamClient_Send(c.h, buf, 1, 0), row.recv_result) << row.what;
        // closing cancels the request and returns once the library ended it
        t0 = Clock::now();
        EXPECT_TRUE(StreamClient_Close(c.h));
        EXPECT_LT(Clock::now() - t0, 1s);
    }
    // Clears the script the rows set.
    wquic_script_reset();
}

TEST(StreamClientHandle, DestroyClearsThePointer) {
    // Kind 5 matches neither constant and must still give a QUIC client; each handle is destroyed
    // twice to check that the cleared pointer makes the second call a no-op.
    for (int kind : {STREAM_CLIENT_TCP, STREAM_CLIENT_QUIC, 5}) {
        StreamClientHandle* h = StreamClient_Create(kind);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(StreamClient_IsUseQuic(h) != 0, kind != STREAM_CLIENT_TCP);
        StreamClient_Destroy(&h);
        EXPECT_EQ(h, nullptr);
        StreamClient_Destroy(&h);  // harmless
    }
    // A null handle makes Connect return 0 without reaching any wrapper.
    EXPECT_EQ(StreamClient_Connect(nullptr, "127.0.0.1", 1, 10), 0);
}

}  // namespace
