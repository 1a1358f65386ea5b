// The client against servers that never let it get anywhere
// (peers::HostileRtmpServer), over a socket, a stream-client handle and the
// HTTP tunnel: the handshake or the tunnel's open answer trickled, control
// messages without end, one RTMP byte an answer, late answers, and, once
// the stream started, pings without media, media messages without body or
// without a coded unit, a message never completed and trickled answer
// bodies, or nothing read any more. Connecting ends with a failure at the
// link time-out (one deadline from the connect to the stream's start),
// reading with -1 at the receive time-out when no media came, a
// publisher's write when the server took nothing for the receive time-out,
// and a stop from another thread ends every one of those waits long before
// either. A close over a tunnel whose answers are held back returns
// without them, its posts made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peers/rtmphostile.h"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Failure bounds only: generous for a sanitizer build on a loaded machine.
constexpr auto kReachBound = 30s;
// The link time-out of the deadline tests, and the bound their calls must
// end within: the servers would hold the client for minutes.
constexpr int kLinkTimeoutS = 1;
constexpr auto kDeadlineBound = 5s;
// The stop and close tests' link time-out (nothing ends by it, nor by the
// receive time-out it sets), and the stop's bound.
constexpr int kLongLinkTimeoutS = 60;
constexpr auto kStopBound = 5s;
// A tunnel's close waits for its answers a second at most
// (RTMPT_CLOSE_ANSWER_WAIT_MS); the rest is room for a busy machine.
constexpr auto kCloseBound = 5s;

enum class Phase { connect, read, write };

struct HostileCase {
    const char* name;
    const char* mode;
    std::vector<std::string> args;
    bool tunnel;
    bool handle;             // a stream-client handle in place of the socket
    bool publish;            // else play
    Phase held;              // where the server holds the client
    const char* stage;       // what the server says once it holds the client there
    bool timed_out = false;  // the read ends as timed out (RTMP_TimedOut)
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

std::string CaseName(const ::testing::TestParamInfo<HostileCase>& param) {
    return param.param.name;
}

struct Client {
    Client(const std::string& url, const HostileCase& c, int timeout_s) : url_(url) {
        r = RTMP_Create();
        RTMP_SetDefaults(r);
        configured = RTMP_ConfigureFromURL(r, url_.data());
        r->m_link.timeout = timeout_s;
        if (c.handle) {
            r->m_bUseClientWrapper = 1;
            r->m_nClientWrapperKind = 0;
        }
        if (c.publish)
            RTMP_EnablePublish(r);
    }
    ~Client() {
        RTMP_Close(r);
        free(r);
    }
    bool Connect() { return RTMP_ConnectClient(r, nullptr) && RTMP_ConnectStream(r, 0); }
    // Pictures of 1 MiB through RTMP_Write until it fails: -1, or 0 when it
    // never did.
    int WriteToEnd() {
        const uint32_t size = 1 << 20;
        std::vector<char> tag(11 + size + 4, 0);
        tag[0] = RTMP_PACKET_TYPE_VIDEO;
        tag[1] = static_cast<char>(size >> 16);
        tag[2] = static_cast<char>(size >> 8);
        tag[3] = static_cast<char>(size);
        tag[11] = 0x17;
        for (uint32_t ts = 0; ts < 100000; ts += 40) {
            tag[4] = static_cast<char>(ts >> 16);
            tag[5] = static_cast<char>(ts >> 8);
            tag[6] = static_cast<char>(ts);
            if (RTMP_Write(r, tag.data(), static_cast<int>(tag.size())) < 0)
                return -1;
        }
        return 0;
    }
    // RTMP_ReadFlv until it gives no more: its last result.
    int ReadToEnd() {
        std::vector<char> buf(65536);
        int n;
        while ((n = RTMP_ReadFlv(r, buf.data(), static_cast<int>(buf.size()))) > 0) {
        }
        return n;
    }
    RTMP* r;
    int configured;

private:
    std::string url_;
};

std::string UrlOf(peers::HostileRtmpServer& server, const HostileCase& c) {
    return c.tunnel ? server.TunnelUrl("live", "x") : server.Url("live", "x");
}

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, GivesUpAtTheLinkOrReceiveTimeOut) {
    const HostileCase& c = GetParam();
    peers::HostileRtmpServer server(c.mode, c.args);
    ASSERT_TRUE(server.ok()) << server.output();
    Client client(UrlOf(server, c), c, kLinkTimeoutS);
    ASSERT_TRUE(client.configured);

    if (c.held != Phase::connect)
        ASSERT_TRUE(client.Connect()) << server.output();
    const auto began = Clock::now();
    auto result = std::async(std::launch::async, [&] {
        return c.held == Phase::connect ? (client.Connect() ? 1 : 0)
               : c.held == Phase::read  ? client.ReadToEnd()
                                        : client.WriteToEnd();
    });
    if (result.wait_for(kReachBound) != std::future_status::ready) {
        RTMP_Interrupt(client.r);  // the hang guard: the call never gave up
        result.wait();
        FAIL() << "still held after " << kReachBound.count() << " s:\n" << server.output();
    }
    const auto took = Clock::now() - began;
    EXPECT_EQ(result.get(), c.held == Phase::connect ? 0 : -1)
        << "a read without media is a failure, not an end";
    if (c.timed_out) {
        EXPECT_TRUE(RTMP_TimedOut(client.r));
    }
    EXPECT_TRUE(server.Count(c.stage) >= 1) << "the server never held the client:\n"
                                            << server.output();
    // not before the time-out: the server was still sending
    EXPECT_GE(took, std::chrono::seconds(kLinkTimeoutS) - 50ms);
    // a publisher first fills the socket's buffers, as fast as the machine
    // lets it: only the wait after that is the time-out's
    EXPECT_LT(took, c.held == Phase::write ? kReachBound : kDeadlineBound) << server.output();
}

TEST_P(HostileServer, StopFromAnotherThreadEndsTheWait) {
    const HostileCase& c = GetParam();
    peers::HostileRtmpServer server(c.mode, c.args);
    ASSERT_TRUE(server.ok()) << server.output();
    Client client(UrlOf(server, c), c, kLongLinkTimeoutS);
    ASSERT_TRUE(client.configured);
    if (c.held != Phase::connect)
        ASSERT_TRUE(client.Connect()) << server.output();

    std::atomic<bool> ended{false};
    auto result = std::async(std::launch::async, [&] {
        int last = c.held == Phase::connect ? (client.Connect() ? 1 : 0)
                   : c.held == Phase::read  ? client.ReadToEnd()
                                            : client.WriteToEnd();
        ended = true;
        return last;
    });
    ASSERT_TRUE(server.WaitFor(c.stage, 1, kReachBound)) << server.output();
    // held there: nothing ends it but the stop
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ended.load()) << server.output();

    const auto asked = Clock::now();
    RTMP_Interrupt(client.r);
    ASSERT_EQ(result.wait_for(kReachBound), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, kStopBound);
    EXPECT_EQ(result.get(), c.held == Phase::connect ? 0 : -1);
}

const std::vector<std::string> kTrickle = {"--interval", "0.2"};

INSTANTIATE_TEST_SUITE_P(
    Modes, HostileServer,
    ::testing::Values(
        HostileCase{"HandshakeTrickled", "trickle", kTrickle, false, false, false, Phase::connect,
                    "handshake"},
        HostileCase{"HandshakeTrickledToAHandle", "trickle", kTrickle, false, true, true,
                    Phase::connect, "handshake"},
        HostileCase{"ControlMessagesOnly",
                    "chunkflood",
                    {},
                    false,
                    false,
                    false,
                    Phase::connect,
                    "connect"},
        HostileCase{"ControlMessagesOnlyToAHandle",
                    "chunkflood",
                    {},
                    false,
                    true,
                    true,
                    Phase::connect,
                    "connect"},
        HostileCase{"TunnelOpenTrickled",
                    "pings",
                    {"--tunnel", "trickle-open", "--interval", "0.2"},
                    true,
                    false,
                    false,
                    Phase::connect,
                    "post"},
        HostileCase{"TunnelOneByteAnAnswer",
                    "pings",
                    {"--tunnel", "bytewise", "--interval", "0.05"},
                    true,
                    false,
                    false,
                    Phase::connect,
                    "handshake"},
        HostileCase{"TunnelAnswersLateToAPublisher",
                    "pings",
                    {"--tunnel", "late", "--delay", "0.9"},
                    true,
                    false,
                    true,
                    Phase::connect,
                    "post"},
        HostileCase{"PingsWithoutMedia", "pings", {}, false, false, false, Phase::read, "started"},
        HostileCase{
            "PingsWithoutMediaToAHandle", "pings", {}, false, true, false, Phase::read, "started"},
        HostileCase{
            "MediaWithoutBody", "emptymedia", {}, false, false, false, Phase::read, "media", true},
        HostileCase{"MediaWithoutCodedUnits",
                    "hollowmedia",
                    {},
                    false,
                    false,
                    false,
                    Phase::read,
                    "media",
                    true},
        // sent as fast as the peer can: a read always finds the next one
        // at once, and the time-out is spent all the same
        HostileCase{"MediaWithoutCodedUnitsFlooded",
                    "hollowmedia",
                    {"--every", "0"},
                    false,
                    false,
                    false,
                    Phase::read,
                    "media",
                    true},
        HostileCase{"MediaWithoutCodedUnitsToAHandle",
                    "hollowmedia",
                    {},
                    false,
                    true,
                    false,
                    Phase::read,
                    "media",
                    true},
        HostileCase{
            "MessageNeverCompleted", "partial", {}, false, false, false, Phase::read, "started"},
        HostileCase{"PublisherNeverRead", "deaf", {}, false, false, true, Phase::write, "started"},
        HostileCase{"TunnelAnswerBodiesTrickled",
                    "pings",
                    {"--tunnel", "trickle-body", "--interval", "0.05"},
                    true,
                    false,
                    false,
                    Phase::read,
                    "started"}),
    CaseName);

struct CloseCase {
    const char* name;
    bool handle;
    bool publish;
};

void PrintTo(const CloseCase& c, std::ostream* out) {
    *out << c.name;
}

class HeldTunnelAnswers : public ::testing::TestWithParam<CloseCase> {};

// The server holds every answer back once the stream started, until the
// test lets it go, which it does only once the close returned: the close
// makes its posts (FCUnpublish for a publisher, deleteStream and close)
// and returns without their answers, within its wait of a second for
// them. The receive time-out is far longer than the bound here: a close
// that waited for an answer would be caught.
TEST_P(HeldTunnelAnswers, CloseReturnsAfterItsPostsWithoutTheirAnswers) {
    const CloseCase& c = GetParam();
    peers::HostileRtmpServer server("pings", {"--tunnel", "held"});
    ASSERT_TRUE(server.ok()) << server.output();
    const HostileCase shape{c.name, "pings", {}, true, c.handle, c.publish, Phase::read, "started"};
    Client client(server.TunnelUrl("live", "x"), shape, kLongLinkTimeoutS);
    ASSERT_TRUE(client.configured);
    ASSERT_TRUE(client.Connect()) << server.output();

    auto closing = std::async(std::launch::async, [&] { RTMP_Close(client.r); });
    const bool returned = closing.wait_for(kCloseBound) == std::future_status::ready;
    EXPECT_TRUE(server.Release());
    closing.wait();
    ASSERT_TRUE(returned) << "the close waited for the held answers:\n" << server.output();

    // what the close had to post reached the server, unanswered
    EXPECT_TRUE(server.WaitFor("command deleteStream", 1, kReachBound)) << server.output();
    EXPECT_EQ(server.Count("command FCUnpublish"), c.publish ? 1 : 0) << server.output();
    EXPECT_TRUE(server.WaitFor("held close", 1, kReachBound)) << server.output();
    EXPECT_GE(server.Count("held send"), c.publish ? 2 : 1) << server.output();
    EXPECT_TRUE(server.WaitFor("released", 1, kReachBound)) << server.output();
}

INSTANTIATE_TEST_SUITE_P(PublishAndPlay, HeldTunnelAnswers,
                         ::testing::Values(CloseCase{"Publisher", false, true},
                                           CloseCase{"PlayerOnAHandle", true, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
