// The lookup pool while the only name server never answers
// (peers::SilentNameServer, "timeout:5 attempts:2": a lookup of a name it
// would answer takes 10 s and ends in EAI_AGAIN). An abandoned lookup
// returns at once and its helper drops the answer when it comes; asks of
// one name share a lookup, a running one that its askers left included;
// lookups abandoned one after another hold no more than the bound of
// helpers, the ones still in line none, and hold up no live ask while a
// helper can be had; an IP text needs no helper; a name of the hosts file
// is answered. And the RTMP connect that looks its
// server's name up through the pool: a stop ends it at once without an
// event, a name the resolver gives up on raises the resolver's failure as
// it always did, and so does a lookup that outlasts the link's time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basic/networks/ZVCNameLookup.h"
#include "network/RTMPUtil.h"
#include "network/librtmp/rtmp_cancel.h"
#include "peers/brindo.h"
#include "peers/nameserver.h"
#include "peers/netns.h"
#include "peers/process.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Failure bounds only: generous for a sanitizer build on a loaded machine.
constexpr auto kReachBound = 30s;
// An abandoned wait returns at once; room for a busy machine.
constexpr int64_t kReturnBoundMs = 1000;

// Milliseconds since `start`, as a number gtest prints.
int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The program keeps to network and mount namespaces of its own, whose
// resolver asks the silent server alone; made before any thread of the
// pool exists.
peers::SilentNameServer* g_server = nullptr;

class SilentResolver : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        server_ = std::make_unique<peers::SilentNameServer>();
        ASSERT_TRUE(server_->ready()) << server_->error();
        g_server = server_.get();
    }

private:
    std::unique_ptr<peers::SilentNameServer> server_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SilentResolver);

addrinfo StreamHints() {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

int Asked(const std::string& name, peers::SilentNameServer& server = *g_server) {
    const auto questions = server.Questions();
    return static_cast<int>(std::count(questions.begin(), questions.end(), name));
}

int ResolverThreads() {
    const auto names = peers::ThreadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), ZVCNameLookup::kThreadName));
}

// Every lookup left behind ends once the resolver gave up on it.
bool LeftBehindEnded() {
    return peers::WaitUntil([] { return ZVCNameLookup::PendingForTesting() == 0; }, kReachBound);
}

TEST(NameLookup, ANameOfTheHostsFileIsAnswered) {
    ZVCNameLookup lookup("localhost", "1935", StreamHints());
    ASSERT_TRUE(lookup.wait(30000));
    const ZVSNameAnswer& answer = lookup.answer();
    EXPECT_EQ(answer.code, 0);
    bool loopback = false;
    for (const ZVSNameAnswer::Address& address : answer.addresses) {
        if (address.storage.ss_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        loopback |= in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(in->sin_port) == 1935;
    }
    EXPECT_TRUE(loopback);
    EXPECT_EQ(Asked("localhost"), 0);
}

// A stop abandons the wait from another thread; a wait's own limit does the
// same. Neither waits for the resolver, and the helper that is still asking
// drops the answer when it comes (the sanitizers watch that).
TEST(NameLookup, AnAbandonedLookupReturnsAtOnceAndItsAnswerIsDropped) {
    auto lookup = std::make_unique<ZVCNameLookup>("abandoned.silent.test", "1935", StreamHints());
    std::atomic<bool> answered{true};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        answered = lookup->wait();
        returned = true;
    });
    ASSERT_TRUE(g_server->WaitForQuestion("abandoned.silent.test", kReachBound));
    std::this_thread::sleep_for(2s);  // well into the resolver's 10 s
    EXPECT_FALSE(returned.load());
    const auto asked = Clock::now();
    lookup->abandon();
    waiter.join();
    EXPECT_LT(MillisSince(asked), kReturnBoundMs);
    EXPECT_FALSE(answered.load());
    EXPECT_FALSE(lookup->wait());
    lookup.reset();

    ZVCNameLookup limited("limited.silent.test", "1935", StreamHints());
    const auto started = Clock::now();
    EXPECT_FALSE(limited.wait(500));
    const int64_t waited = MillisSince(started);
    EXPECT_GE(waited, 500);
    EXPECT_LT(waited, 500 + kReturnBoundMs);
    EXPECT_TRUE(g_server->WaitForQuestion("limited.silent.test", kReachBound));

    EXPECT_TRUE(LeftBehindEnded());
}

// Asks of one name share one lookup; each may leave it, and the one that
// stays gets the resolver's answer: its failure, when no server answered.
TEST(NameLookup, AsksOfOneNameShareOneLookup) {
    const addrinfo hints = StreamHints();
    auto first = std::make_unique<ZVCNameLookup>("shared.silent.test", "1935", hints);
    auto second = std::make_unique<ZVCNameLookup>("shared.silent.test", "1935", hints);
    ZVCNameLookup staying("shared.silent.test", "1935", hints);
    EXPECT_EQ(ZVCNameLookup::PendingForTesting(), 1);
    // Another service is another lookup.
    ZVCNameLookup other("shared.silent.test", "1936", hints);
    EXPECT_EQ(ZVCNameLookup::PendingForTesting(), 2);
    ASSERT_TRUE(g_server->WaitForQuestion("shared.silent.test", kReachBound));
    first.reset();
    second->abandon();
    second.reset();
    ASSERT_TRUE(staying.wait(30000));
    EXPECT_EQ(staying.answer().code, EAI_AGAIN);
    EXPECT_TRUE(staying.answer().addresses.empty());
    other.abandon();
    EXPECT_TRUE(LeftBehindEnded());
}

// A host that starts and stops in a loop while the name server is silent:
// each stop abandons a lookup that goes on asking. An abandoned lookup
// holds its helper but no place among the live ones, so each next name is
// asked at once, until kMaxHelpers helpers are held; those abandoned in
// line after that are never asked and hold nothing, and the helpers never
// outnumber the bound. An IP text is answered meanwhile without a helper,
// and a name that waits in line is answered once a helper is free again.
TEST(NameLookup, LookupsAbandonedInALoopHoldAtMostTheBoundOfHelpers) {
    const addrinfo hints = StreamHints();
    constexpr int kLoops = 2 * ZVCNameLookup::kMaxHelpers;
    for (int i = 0; i < kLoops; ++i) {
        const std::string name = "loop-" + std::to_string(i) + ".silent.test";
        ZVCNameLookup lookup(name, "1935", hints);
        if (i < ZVCNameLookup::kMaxHelpers)
            ASSERT_TRUE(g_server->WaitForQuestion(name, kReachBound)) << name;
        EXPECT_LE(ZVCNameLookup::HelpersForTesting(), ZVCNameLookup::kMaxHelpers);
        EXPECT_LE(ZVCNameLookup::PendingForTesting(), ZVCNameLookup::kMaxHelpers + 1);
        EXPECT_LE(ResolverThreads(), ZVCNameLookup::kMaxHelpers);
    }
    EXPECT_EQ(ZVCNameLookup::HelpersForTesting(), ZVCNameLookup::kMaxHelpers);
    EXPECT_EQ(ZVCNameLookup::PendingForTesting(), ZVCNameLookup::kMaxHelpers);

    ZVCNameLookup numeric("127.0.0.1", "1935", hints);
    EXPECT_EQ(ZVCNameLookup::PendingForTesting(), ZVCNameLookup::kMaxHelpers);
    ASSERT_TRUE(numeric.wait(30000));
    EXPECT_EQ(numeric.answer().code, 0);
    ASSERT_EQ(numeric.answer().addresses.size(), 1u);
    EXPECT_EQ(numeric.answer().addresses[0].storage.ss_family, AF_INET);

    ZVCNameLookup waiting("localhost", "1935", hints);
    EXPECT_EQ(ZVCNameLookup::PendingForTesting(), ZVCNameLookup::kMaxHelpers + 1);
    ASSERT_TRUE(waiting.wait(30000));
    EXPECT_EQ(waiting.answer().code, 0);

    EXPECT_TRUE(LeftBehindEnded());
    for (int i = ZVCNameLookup::kMaxHelpers; i < kLoops; ++i)
        EXPECT_EQ(Asked("loop-" + std::to_string(i) + ".silent.test"), 0) << i;
    EXPECT_LE(ResolverThreads(), ZVCNameLookup::kMaxHelpers);
}

// Twelve asks at once of names only the silent server could answer: the
// live bound of them run, the others wait in line unasked. Abandoned all
// at once, the running ones go on asking, and a name of the hosts file is
// answered while they still run, not once the resolver gave up on them.
TEST(NameLookup, ANameIsAnsweredWhileLookupsAbandonedAtOnceStillRun) {
    std::string error;
    ASSERT_TRUE(peers::RunWithPatientNameServer(
        [](peers::SilentNameServer& patient) {
            const addrinfo hints = StreamHints();
            constexpr int kAbandoned = 12;
            const int running = std::min(kAbandoned, ZVCNameLookup::kMaxLiveLookups);
            auto name = [](int i) { return "at-once-" + std::to_string(i) + ".silent.test"; };
            std::vector<std::unique_ptr<ZVCNameLookup>> lookups;
            for (int i = 0; i < kAbandoned; ++i)
                lookups.push_back(std::make_unique<ZVCNameLookup>(name(i), "1935", hints));
            EXPECT_EQ(ZVCNameLookup::PendingForTesting(), kAbandoned);
            for (int i = 0; i < running; ++i)
                ASSERT_TRUE(patient.WaitForQuestion(name(i), kReachBound)) << name(i);
            for (int i = running; i < kAbandoned; ++i)
                EXPECT_EQ(Asked(name(i), patient), 0) << name(i);
            // Those in line first: a running lookup that loses its last
            // asker hands its place among the live ones to the line.
            while (!lookups.empty())
                lookups.pop_back();
            EXPECT_EQ(ZVCNameLookup::PendingForTesting(), running);

            ZVCNameLookup local("localhost", "1935", hints);
            ASSERT_TRUE(local.wait(30000));
            EXPECT_EQ(local.answer().code, 0);
            EXPECT_EQ(ZVCNameLookup::PendingForTesting(), running)
                << "answered only once the resolver gave up on abandoned lookups";
            for (int i = running; i < kAbandoned; ++i)
                EXPECT_EQ(Asked(name(i), patient), 0) << name(i);
        },
        &error))
        << error;
}

// A lookup abandoned while running goes on asking; a new ask of its name
// joins it even while the live bound is taken, and is answered when it
// ends, not once a place among the live ones came free: here its resolver
// gives up after 10 s while the live ones ask the patient server for a
// minute. The live ones hold their places from their construction on (a
// helper is counted before its thread starts), so the ask rejoins right
// after them, well within the 10 s however busy the machine.
TEST(NameLookup, AnAskRejoiningAnAbandonedLookupIsAnsweredWhileTheLiveBoundIsTaken) {
    const addrinfo hints = StreamHints();
    const std::string rejoined = "rejoined.silent.test";
    // Started from this thread: its helper asks the program's silent server.
    auto left = std::make_unique<ZVCNameLookup>(rejoined, "1935", hints);
    ASSERT_TRUE(g_server->WaitForQuestion(rejoined, kReachBound));
    left.reset();
    EXPECT_EQ(ZVCNameLookup::PendingForTesting(), 1);

    std::string error;
    ASSERT_TRUE(peers::RunWithPatientNameServer(
        [&](peers::SilentNameServer& patient) {
            auto name = [](int i) { return "live-" + std::to_string(i) + ".silent.test"; };
            std::vector<std::unique_ptr<ZVCNameLookup>> live;
            for (int i = 0; i < ZVCNameLookup::kMaxLiveLookups; ++i)
                live.push_back(std::make_unique<ZVCNameLookup>(name(i), "1935", hints));
            ASSERT_EQ(ZVCNameLookup::PendingForTesting(), ZVCNameLookup::kMaxLiveLookups + 1)
                << "the abandoned lookup ended before the live ones started";

            ZVCNameLookup again(rejoined, "1935", hints);
            EXPECT_EQ(ZVCNameLookup::PendingForTesting(), ZVCNameLookup::kMaxLiveLookups + 1);
            ASSERT_TRUE(again.wait(30000));
            EXPECT_EQ(again.answer().code, EAI_AGAIN);
            EXPECT_EQ(ZVCNameLookup::PendingForTesting(), ZVCNameLookup::kMaxLiveLookups)
                << "the live lookups were over before the rejoined one was answered";
            // They ran all along, asking the patient server.
            for (int i = 0; i < ZVCNameLookup::kMaxLiveLookups; ++i)
                EXPECT_TRUE(patient.WaitForQuestion(name(i), kReachBound)) << name(i);
        },
        &error))
        << error;
}

// The connection's owner: the events it heard, and the cancel a stop uses.
class RecordingOwner : public ZVIRtmpOwner {
public:
    void onRtmpEvent(int code, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(code, text);
    }
    RTMPCancel* rtmpCancel() override { return &cancel; }
    std::vector<std::pair<int, std::string>> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    RTMPCancel cancel;

private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> events_;
};

// Connects a push or a play to `url` on a thread of its own.
class Connecting {
public:
    Connecting(const std::string& url, bool publish)
        : url_(url), thread_([this, publish] {
              RTMP* r = connectRtmp(url_.c_str(), url_.c_str(), false, publish, &owner);
              connected_ = r != nullptr;
              if (r) {
                  RTMP_Close(r);
                  RTMP_Free(r);
              }
              returned_ = true;
          }) {}
    ~Connecting() { thread_.join(); }
    bool returned() const { return returned_.load(); }
    bool connected() const { return connected_.load(); }
    RecordingOwner owner;

private:
    const std::string url_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

TEST(RtmpConnect, AStopWhileTheNameIsLookedUpEndsTheConnectAtOnceWithoutAnEvent) {
    for (const bool publish : {true, false}) {
        SCOPED_TRACE(publish ? "push" : "play");
        const std::string name = publish ? "stopped-push.silent.test" : "stopped-play.silent.test";
        auto connecting = std::make_unique<Connecting>("rtmp://" + name + "/live/x", publish);
        ASSERT_TRUE(g_server->WaitForQuestion(name, kReachBound));
        std::this_thread::sleep_for(2s);  // well into the resolver's 10 s
        EXPECT_FALSE(connecting->returned());
        const auto asked = Clock::now();
        connecting->owner.cancel.cancel();
        ASSERT_TRUE(peers::WaitUntil([&] { return connecting->returned(); }, kReachBound));
        EXPECT_LT(MillisSince(asked), kReturnBoundMs);
        EXPECT_FALSE(connecting->connected());
        EXPECT_TRUE(connecting->owner.Events().empty());
        connecting.reset();
    }
    EXPECT_TRUE(LeftBehindEnded());
}

// What a connect raises when the name did not resolve, in the texts a host
// has always seen: 3001 with its fixed text for a push, the connect
// failure with the resolver's code and words for a play (EAI_AGAIN: no
// name server answered in time).
void ExpectNameFailureEvents(Connecting& push, Connecting& play) {
    using namespace peers::brindo_text;
    EXPECT_FALSE(push.connected());
    EXPECT_FALSE(play.connected());
    EXPECT_EQ(push.owner.Events(),
              (std::vector<std::pair<int, std::string>>{{RTMP_EVENT_DNS_FAILED, kDnsFailed}}));
    const std::string said = kDnsFailed + kCode + std::to_string(EAI_AGAIN) + "]" + kReason +
                             gai_strerror(EAI_AGAIN) + "]";
    EXPECT_EQ(play.owner.Events(),
              (std::vector<std::pair<int, std::string>>{{RTMP_EVENT_PLAY_CONNECT_FAILED, said}}));
}

// A connect nobody stops, with the link's time-out (10 s) as long as the
// resolver's, raises what the resolver said, as it always did.
TEST(RtmpConnect, ANameTheResolverGivesUpOnRaisesTheResolversFailureAsBefore) {
    Connecting push("rtmp://given-up-push.silent.test/live/x", true);
    Connecting play("rtmp://given-up-play.silent.test/live/x", false);
    ASSERT_TRUE(peers::WaitUntil([&] { return push.returned() && play.returned(); }, kReachBound));
    ExpectNameFailureEvents(push, play);
}

// A connect whose lookup outlasts the link's time-out (1 s: the URL's
// "timeout" option) gives the lookup up while the resolver still asks,
// and fails as a name the resolver gave up on, not as a stop (which
// raises nothing).
TEST(RtmpConnect, ALookupThatOutlastsTheLinkTimeOutFailsAsAFailedLookup) {
    std::string error;
    ASSERT_TRUE(peers::RunWithPatientNameServer(
        [](peers::SilentNameServer&) {
            Connecting push("rtmp://late-push.silent.test/live/x timeout=1", true);
            Connecting play("rtmp://late-play.silent.test/live/x timeout=1", false);
            ASSERT_TRUE(
                peers::WaitUntil([&] { return push.returned() && play.returned(); }, kReachBound));
            EXPECT_EQ(ZVCNameLookup::PendingForTesting(), 2)
                << "the connects waited for the resolver to give up";
            ExpectNameFailureEvents(push, play);
        },
        &error))
        << error;
}

}  // namespace
