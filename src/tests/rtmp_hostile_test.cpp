// The exported pusher and player against RTMP servers that never let them
// get anywhere (peers::HostileRtmpServer): the handshake trickled one byte
// every 2 s, Set Chunk Size every 5 ms while connect goes unanswered, pings
// and chunk-size changes every 5 ms after publish or play started with no
// media ever. Whatever the server does, a stop ends the connection and the
// handle goes within 2 s of being asked; a connect phase that gets nowhere
// is given up after the link time-out, and a play without media (audio and
// video messages without body, or whose bodies carry no coded unit,
// included) is reconnected, as for a broken connection. The link time-out
// is the URL's "timeout" option, so those tests wait seconds rather than
// the default ten.
//
// And connections that fail at once, each telling the host why in its
// event's "EVT_MSG": a closed loopback port, a network the program's own
// namespace has no route to, a name the resolver cannot resolve, a URL
// without app and stream (to nginx) and a text that is no URL.
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ZVLivePlayer.h"
#include "ZVLivePusher.h"
#include "peers/brindo.h"
#include "peers/files.h"
#include "peers/netns.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/rtmphostile.h"
#include "peers/wait.h"
#include "session_host.h"

using namespace std::chrono_literals;
using session_host::Clock;
using session_host::EventLog;
using session_host::MakeSession;
using session_host::PlaySession;
using session_host::Session;

namespace {

// What the requirement allows between asking and the connection's end.
constexpr auto kStopBound = 2s;
// Failure bounds only: generous for a sanitizer build on a loaded machine.
constexpr auto kReachBound = 30s;

// The program keeps to a network namespace of its own (the quality reports
// go to loopback there), with the audio engine stand-in the player loads.
class HostileEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        ASSERT_TRUE(peers::WriteText(folder_.File("settings.reg"),
                                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                     "\"AudioEngineLibrary\"=\"" QUOR_LIBRARY "\"\n"
                                     "\"ReportServerUrl\"=\"http://127.0.0.1/\"\n"));
        setenv("PAVOK_REGISTRY_FILE", folder_.File("settings.reg").c_str(), 1);
        setenv("PAVOK_BRINDO_LOG_DIR", folder_.File("log").c_str(), 1);
    }

private:
    peers::TempDir folder_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HostileEnvironment);

struct HostileCase {
    const char* mode;
    // The server's line that shows the client held where the mode holds it.
    const char* held;
    bool publish;
    bool destroy;  // else stopPush or stopPlay
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.mode << (c.publish ? " push" : " play") << (c.destroy ? " destroyed" : " stopped");
}

std::string CaseName(const ::testing::TestParamInfo<HostileCase>& param) {
    const HostileCase& c = param.param;
    return std::string(c.mode) + (c.publish ? "Push" : "Play") +
           (c.destroy ? "Destroyed" : "Stopped");
}

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, StopOrDestructionEndsTheConnectionWithinTwoSeconds) {
    const HostileCase& c = GetParam();
    peers::HostileRtmpServer server(c.mode);
    ASSERT_TRUE(server.ok()) << server.output();
    auto session = MakeSession(c.publish);
    session->Start(server.Url("live", "x"));
    ASSERT_TRUE(server.WaitFor(c.held, 1, kReachBound)) << server.output();

    const auto asked = Clock::now();
    if (c.destroy)
        session->Destroy();
    else
        session->Stop();
    const auto returned = Clock::now();
    ASSERT_TRUE(server.WaitFor("closed", 1, kReachBound)) << server.output();
    const auto closed = Clock::now();

    EXPECT_LT(returned - asked, kStopBound);
    EXPECT_LT(closed - asked, kStopBound) << server.output();
}

INSTANTIATE_TEST_SUITE_P(EveryModeForPushAndPlay, HostileServer,
                         ::testing::Values(HostileCase{"trickle", "handshake", true, false},
                                           HostileCase{"trickle", "handshake", true, true},
                                           HostileCase{"trickle", "handshake", false, false},
                                           HostileCase{"trickle", "handshake", false, true},
                                           HostileCase{"chunkflood", "connect", true, false},
                                           HostileCase{"chunkflood", "connect", true, true},
                                           HostileCase{"chunkflood", "connect", false, false},
                                           HostileCase{"chunkflood", "connect", false, true},
                                           HostileCase{"pings", "started", true, false},
                                           HostileCase{"pings", "started", true, true},
                                           HostileCase{"pings", "started", false, false},
                                           HostileCase{"pings", "started", false, true}),
                         CaseName);

struct DeadlineCase {
    const char* mode;
    bool publish;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) {
    *out << c.mode << (c.publish ? " push" : " play");
}

class ConnectDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// The handshake and the answers up to publishing or playing share one link
// time-out: a server that spends it trickling or flooding is left, and the
// session reconnects as after any failed connect.
TEST_P(ConnectDeadline, ServerThatNeverFinishesConnectingIsLeftAndReconnected) {
    const DeadlineCase& c = GetParam();
    peers::HostileRtmpServer server(c.mode, {"--interval", "0.5"});
    ASSERT_TRUE(server.ok()) << server.output();
    auto session = MakeSession(c.publish);
    session->Start(server.Url("live", "x") + " timeout=2");
    ASSERT_TRUE(server.WaitFor("handshake", 1, kReachBound)) << server.output();
    const auto held = Clock::now();
    ASSERT_TRUE(server.WaitFor("closed", 1, kReachBound)) << server.output();
    // Not before the time-out: the server was still sending.
    EXPECT_GE(Clock::now() - held, 1500ms) << server.output();
    EXPECT_TRUE(server.WaitFor("accepted", 2, kReachBound)) << server.output();
    session->Destroy();
}

std::string DeadlineName(const ::testing::TestParamInfo<DeadlineCase>& param) {
    return std::string(param.param.mode) + (param.param.publish ? "Push" : "Play");
}

INSTANTIATE_TEST_SUITE_P(TrickleAndFlood, ConnectDeadline,
                         ::testing::Values(DeadlineCase{"trickle", true},
                                           DeadlineCase{"trickle", false},
                                           DeadlineCase{"chunkflood", true},
                                           DeadlineCase{"chunkflood", false}),
                         DeadlineName);

struct NoMediaCase {
    const char* mode;
    // The server's line that shows it began what it sends instead of media.
    const char* sending;
};

void PrintTo(const NoMediaCase& c, std::ostream* out) {
    *out << c.mode;
}

class PlayWithoutMedia : public ::testing::TestWithParam<NoMediaCase> {};

// A play that gets pings and chunk-size changes, or audio and video
// messages without body or without a coded unit (tag headers alone,
// sequence headers, empty AVC units) every 5 ms, but nothing to play for
// the link time-out is a broken read: event 12013, then the downloader's reconnect
// (public 2103) and a second connection to the server.
TEST_P(PlayWithoutMedia, RaisesTheReadFailureAndReconnectsAfterTheLinkTimeOut) {
    const NoMediaCase& c = GetParam();
    peers::HostileRtmpServer server(c.mode);
    ASSERT_TRUE(server.ok()) << server.output();
    PlaySession session;
    session.Start(server.Url("live", "x") + " timeout=2");
    ASSERT_TRUE(server.WaitFor("started", 1, kReachBound)) << server.output();
    const auto started = Clock::now();
    ASSERT_TRUE(server.WaitFor(c.sending, 1, kReachBound)) << server.output();
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            return !session.Log().Of(12013).empty() &&
                   !session.Log().Of(ZVE_PLAY_WARNING_RECONNECT).empty();
        },
        kReachBound))
        << server.output();
    // What the server sent never counted as media.
    EXPECT_GE(session.Log().Of(12013).front().time - started, 1500ms);
    EXPECT_TRUE(server.WaitFor("closed", 1, kReachBound)) << server.output();
    EXPECT_TRUE(server.WaitFor("accepted", 2, kReachBound)) << server.output();
    EXPECT_TRUE(server.WaitFor("started", 2, kReachBound)) << server.output();
    session.Destroy();
}

INSTANTIATE_TEST_SUITE_P(PingsOrEmptyMedia, PlayWithoutMedia,
                         ::testing::Values(NoMediaCase{"pings", "started"},
                                           NoMediaCase{"emptymedia", "media"},
                                           NoMediaCase{"hollowmedia", "media"}),
                         [](const ::testing::TestParamInfo<NoMediaCase>& param) {
                             return std::string(param.param.mode);
                         });

using namespace peers::brindo_text;

// A connection that cannot come up: the event a pusher and a player raise
// first, and what its "EVT_MSG" holds.
struct FailureCase {
    const char* name;
    // @CLOSED@: a loopback port nothing listens on; @NGINX@: nginx's.
    const char* url;
    int pushEvent;
    std::string pushSays;
    int playEvent;
    // @RESOLVER@: the resolver's code and words for the URL's host.
    std::string playSays;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// "错误码[code] 原因[words]" as the resolver answers for `host` here.
std::string ResolverAnswer(const std::string& host) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int code = getaddrinfo(host.c_str(), "1935", &hints, &list);
    if (list)
        freeaddrinfo(list);
    return kCode + std::to_string(code) + "]" + kReason + gai_strerror(code) + "]";
}

std::string Fill(std::string text, const std::map<std::string, std::string>& marks) {
    for (const auto& [mark, value] : marks)
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), value);
    return text;
}

class FailedConnection : public ::testing::TestWithParam<FailureCase> {};

// The event ids are those a host knew (3002 for a connection that failed,
// 3001 for a push's name, 11017 and 12013 for a read), then the session
// reconnects as before; "EVT_MSG" names the cause in the system's words.
TEST_P(FailedConnection, FirstEventNamesTheReasonThenTheSessionReconnects) {
    const FailureCase& c = GetParam();
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    const std::map<std::string, std::string> marks = {
        {"@CLOSED@", std::to_string(peers::FreeTcpPort())},
        {"@NGINX@", std::to_string(nginx.port())},
        {"@RESOLVER@", ResolverAnswer("no-such-host.invalid")}};
    const std::string url = Fill(c.url, marks);
    for (const bool publish : {true, false}) {
        SCOPED_TRACE(publish ? "push" : "play");
        const int failed = publish ? c.pushEvent : c.playEvent;
        const int reconnect = publish ? ZVE_PUSH_WARNING_RECONNECT : ZVE_PLAY_WARNING_RECONNECT;
        auto session = MakeSession(publish);
        session->Start(url);
        EventLog& log = session->Log();
        const bool seen = peers::WaitUntil(
            [&] { return !log.Of(failed).empty() && !log.Of(reconnect).empty(); }, kReachBound);
        std::string listing;
        for (const EventLog::Event& event : log.All())
            listing += std::to_string(event.id) + " \"" + event.message + "\"\n";
        ASSERT_TRUE(seen) << listing << nginx.log();
        EXPECT_EQ(log.Of(failed).front().message, Fill(publish ? c.pushSays : c.playSays, marks))
            << listing;
        EXPECT_LE(log.Of(failed).front().time, log.Of(reconnect).front().time) << listing;
        EXPECT_EQ(log.Of(reconnect).front().message,
                  publish ? "auto reconnnect" : "auto reconnect");
        session->Destroy();
    }
}

const FailureCase kFailures[] = {
    {"ClosedPort", "rtmp://127.0.0.1:@CLOSED@/live/x", 3002,
     kTcpConnectFailed + "-5]" + kCode + "111]" + kReason + "Connection refused]", 3002,
     kTcpConnectFailed + "-5]" + kCode + "111]" + kReason + "Connection refused]"},
    // TEST-NET-1: this program's namespace has no route beyond loopback.
    {"UnreachableNetwork", "rtmp://192.0.2.1:1935/live/x", 3002,
     kTcpConnectFailed + "-6]" + kCode + "101]" + kReason + "Network is unreachable]", 3002,
     kTcpConnectFailed + "-6]" + kCode + "101]" + kReason + "Network is unreachable]"},
    // The push's 3001 keeps its fixed text; the play has only 3002.
    {"UnknownName", "rtmp://no-such-host.invalid/live/x", 3001, kDnsFailed, 3002,
     kDnsFailed + "@RESOLVER@"},
    // nginx takes the connect of an empty application and closes.
    {"NoAppAndStream", "rtmp://127.0.0.1:@NGINX@", 11017,
     kTcpReceiveFailed + "0]" + kCode + "0]" + kReason +
         "Connection closed by peer] URL[No application or playpath in URL!]",
     12013,
     kTcpReceiveFailed + "0]" + kCode + "0]" + kReason +
         "Connection closed by peer] URL[No application or playpath in URL!]"},
    {"NotAUrl", "not a url", 3002, "RTMP URL: No :// in url!", 3002, "RTMP URL: No :// in url!"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailedConnection, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
