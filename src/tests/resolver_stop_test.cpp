// The exported pusher and player while the only name server never answers
// (peers::SilentNameServer with "timeout:5 attempts:2": the resolver gives
// up on a name after 10 s). Stopped or destroyed 2 s into resolving the
// server's name of their URL, or the name of the address service they ask
// first, each is done within about a second: the destructor returns, and
// after a stop the thread that was resolving is gone (and a destruction
// after it returns as soon). No call reaches the host once the destructor
// returned, not even when the lookup left behind has ended.
//
// And a player of localhost started after twelve players were destroyed
// while their names were being resolved connects while those lookups still
// run.
//
// The program keeps to network and mount namespaces of its own, made
// before any thread of the SDK, so that every lookup asks the silent
// server alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ZVLivePlayer.h"
#include "ZVLivePusher.h"
#include "basic/networks/ZVCNameLookup.h"
#include "peers/files.h"
#include "peers/nameserver.h"
#include "peers/netns.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/wait.h"
#include "session_host.h"

using namespace std::chrono_literals;
using session_host::Clock;
using session_host::PlaySession;
using session_host::PushSession;
using session_host::Session;

namespace {

// What a stop or a destruction may take, whatever the resolver does: about
// a second is the promise; the bound leaves room for a sanitizer build on a
// busy machine (a destroy joins the session's threads) and stays far below
// the 8 s a wait for the resolver would take from here.
constexpr int64_t kReturnBoundMs = 4000;
// Failure bounds only.
constexpr auto kReachBound = 30s;
// Both address services' host.
constexpr char kServiceName[] = "addresses.silent.test";

peers::SilentNameServer* g_server = nullptr;

class SilentResolver : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        server_ = std::make_unique<peers::SilentNameServer>();
        ASSERT_TRUE(server_->ready()) << server_->error();
        g_server = server_.get();
        ASSERT_TRUE(peers::WriteText(folder_.File("settings.reg"),
                                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                     "\"AudioEngineLibrary\"=\"" QUOR_LIBRARY "\"\n"
                                     "\"ReportServerUrl\"=\"http://127.0.0.1/\"\n"
                                     "\"UploadAddressHost\"=\"" +
                                         std::string(kServiceName) +
                                         "\"\n"
                                         "\"PlayAddressHost\"=\"" +
                                         kServiceName + "\"\n"));
        setenv("PAVOK_REGISTRY_FILE", folder_.File("settings.reg").c_str(), 1);
        setenv("PAVOK_BRINDO_LOG_DIR", folder_.File("log").c_str(), 1);
    }

private:
    peers::TempDir folder_;
    std::unique_ptr<peers::SilentNameServer> server_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SilentResolver);

// The questions of `name` the server has read so far.
size_t Asked(const std::string& name, peers::SilentNameServer& server = *g_server) {
    const auto questions = server.Questions();
    return static_cast<size_t>(std::count(questions.begin(), questions.end(), name));
}

int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool ThreadRuns(const std::string& name) {
    const auto names = peers::ThreadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct SilentCase {
    const char* name;
    bool publish;
    // Through the address service (a nearest-address push, a low-delay
    // play), else the URL's own name.
    bool service;
    bool destroy;  // else stopPush or stopPlay
};

void PrintTo(const SilentCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentNameServer : public ::testing::TestWithParam<SilentCase> {
protected:
    std::unique_ptr<Session> MakeSession(const SilentCase& c) {
        if (c.publish)
            return std::make_unique<PushSession>(c.service);
        return std::make_unique<PlaySession>(c.service ? ZVE_PLAY_TYPE_LOW_DELAY
                                                       : ZVE_PLAY_TYPE_NORMAL);
    }
};

TEST_P(SilentNameServer, StopOrDestructionWhileResolvingIsDoneAtOnceAndNothingFollows) {
    const SilentCase& c = GetParam();
    const std::string asked_name =
        c.service ? std::string(kServiceName) : std::string(c.name) + ".silent.test";
    // The thread that resolves: the fetch chain's, or the connection's.
    auto session = MakeSession(c);
    const std::string resolving = c.service ? "cgi_fetcher" : session->StreamThread();
    // Cases before this one in the process may have asked for the name.
    const size_t before = Asked(asked_name);
    session->Start("rtmp://" + (c.service ? "127.0.0.1" : asked_name) + "/live/x");
    ASSERT_TRUE(peers::WaitUntil([&] { return Asked(asked_name) > before; }, kReachBound));
    ASSERT_TRUE(ThreadRuns(resolving));
    std::this_thread::sleep_for(2s);  // 2 s into the resolver's 10

    // A stop is done once the thread that was resolving is gone; the host
    // lets go once the handle's destructor returned (after a stop too).
    auto asked = Clock::now();
    if (!c.destroy) {
        session->Stop();
        ASSERT_TRUE(peers::WaitUntil([&] { return !ThreadRuns(resolving); }, kReachBound));
        EXPECT_LT(MillisSince(asked), kReturnBoundMs) << "stop";
        asked = Clock::now();
    }
    session->Destroy();
    EXPECT_LT(MillisSince(asked), kReturnBoundMs) << "destruction";
    session->Log().MarkGone();

    // The lookup left behind runs on to the resolver's end, then nothing.
    EXPECT_TRUE(
        peers::WaitUntil([] { return ZVCNameLookup::PendingForTesting() == 0; }, kReachBound));
    EXPECT_EQ(session->Log().LateCalls(), 0);
}

const SilentCase kCases[] = {
    {"PushDestroyed", true, false, true},         {"PushStopped", true, false, false},
    {"PlayDestroyed", false, false, true},        {"PlayStopped", false, false, false},
    {"NearestPushDestroyed", true, true, true},   {"NearestPushStopped", true, true, false},
    {"LowDelayPlayDestroyed", false, true, true}, {"LowDelayPlayStopped", false, true, false},
};

INSTANTIATE_TEST_SUITE_P(PushAndPlay, SilentNameServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SilentCase>& param) {
                             return std::string(param.param.name);
                         });

// Twelve players of names only the silent server could answer, destroyed
// at once while their lookups run: those lookups run on to the resolver's
// end, but a player of localhost (the hosts file) started then connects
// while they still run, instead of waiting in line until the resolver gave
// up on them. Their resolver asks for a minute: the lookups still run when
// the test looks, however busy the machine.
TEST(AbandonedLookups, APlayerOfLocalhostConnectsWhileLookupsOfDestroyedPlayersStillRun) {
    peers::NginxRtmp server;
    ASSERT_TRUE(server.ready()) << server.log();
    std::string error;
    ASSERT_TRUE(peers::RunWithPatientNameServer(
        [&](peers::SilentNameServer& patient) {
            constexpr int kPlayers = 12;
            // The lookups the pool runs at once for players still waiting;
            // the others wait in line, unasked.
            const int running = std::min(kPlayers, ZVCNameLookup::kMaxLiveLookups);
            auto name = [](int i) { return "player-" + std::to_string(i) + ".silent.test"; };
            auto asked = [&](int i) { return Asked(name(i), patient) > 0; };
            auto askedNames = [&] {
                int count = 0;
                for (int i = 0; i < kPlayers; ++i)
                    count += asked(i);
                return count;
            };
            std::vector<std::unique_ptr<Session>> players;
            for (int i = 0; i < kPlayers; ++i) {
                players.push_back(std::make_unique<PlaySession>());
                players.back()->Start("rtmp://" + name(i) + "/live/x");
            }
            ASSERT_TRUE(peers::WaitUntil(
                [&] {
                    return ZVCNameLookup::PendingForTesting() == kPlayers &&
                           askedNames() == running;
                },
                kReachBound))
                << ZVCNameLookup::PendingForTesting() << " lookups, " << askedNames() << " asked";
            // Those waiting in line first: a running lookup that loses its
            // last asker hands its place among the live ones to the line.
            for (int i = 0; i < kPlayers; ++i)
                if (!asked(i))
                    players[i]->Destroy();
            for (int i = 0; i < kPlayers; ++i)
                if (asked(i))
                    players[i]->Destroy();
            ASSERT_EQ(ZVCNameLookup::PendingForTesting(), running);

            PlaySession local;
            local.Start("rtmp://localhost:" + std::to_string(server.port()) + "/live/x");
            ASSERT_TRUE(peers::WaitUntil(
                [&] { return !local.Log().Of(ZVE_PLAY_EVT_CONNECT_SUCC).empty(); }, kReachBound));
            EXPECT_EQ(ZVCNameLookup::PendingForTesting(), running)
                << "connected only once the resolver gave up on abandoned lookups";
            local.Destroy();
        },
        &error))
        << error;
}

}  // namespace
