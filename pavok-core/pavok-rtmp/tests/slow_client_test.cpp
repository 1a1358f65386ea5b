// Clients that trickle: each byte restarts the idle time-out, so only the
// handshake's and the first command's deadlines end them. They hold no
// one up meanwhile: ffmpeg publishes beside them, also beside a crowd of
// two hundred from the same address that the deadlines do not reach, and
// beside crowds from many addresses that keep coming back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "peers/crowd.h"
#include "server_support.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace std::chrono_literals;

void count_pictures_into(void* counter, AVFrame* frame, int64_t) {
    if (frame)
        (*static_cast<std::atomic<int>*>(counter))++;
}

enum class Trickle {
    Handshake,     // C0, then C1 a byte a second
    FirstCommand,  // a whole handshake, then "connect" a byte a second
    NoCommand,     // a whole handshake, then a window size every 500 ms
};

// The bytes a client sends at each step of its trickle, and how often.
struct TrickleSteps {
    Bytes steps;    // one byte per step, or
    Bytes message;  // a whole message per step
    std::chrono::milliseconds every;
};

TrickleSteps steps_of(Trickle how) {
    switch (how) {
        case Trickle::Handshake:
            return {concat({hex("03"), pattern(1536)}), {}, 1000ms};
        case Trickle::FirstCommand:
            // chunk stream 3, type 0 header, a 128-byte command on stream 0,
            // then the first 40 bytes of its body: "connect", transaction 1,
            // an object
            return {concat({hex("03 000000 000080 14 00000000"),
                            hex("02 0007 636f6e6e656374 00 3ff0000000000000 03"), pattern(20)}),
                    {},
                    1000ms};
        case Trickle::NoCommand:
            // window acknowledgement size 2,500,000 on chunk stream 2
            return {{}, hex("02 000000 000004 05 00000000 002625a0"), 500ms};
    }
    return {};
}

// A client on its own thread that trickles until told to stop.
class TricklingClient {
public:
    TricklingClient(int port, Trickle how) : client_(port), steps_(steps_of(how)) {
        if (how != Trickle::Handshake)
            handshaken_ = client_.handshake();
        thread_ = std::thread([this] { run(); });
    }
    ~TricklingClient() { stop(); }
    bool handshaken() const { return handshaken_; }
    void stop() {
        go_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    bool closed_by_server(std::chrono::milliseconds limit) {
        stop();
        return client_.closed_by_server(limit);
    }
    // Whether the server closed it, looking without stopping the trickle.
    bool closed_now() { return client_.closed_by_server(std::chrono::milliseconds(100)); }

private:
    void run() {
        size_t at = 0;
        while (go_) {
            bool sent;
            if (!steps_.message.empty()) {
                sent = send(client_.fd(), steps_.message.data(), steps_.message.size(),
                            MSG_NOSIGNAL) == static_cast<ssize_t>(steps_.message.size());
            } else if (at < steps_.steps.size()) {
                sent = send(client_.fd(), &steps_.steps[at++], 1, MSG_NOSIGNAL) == 1;
            } else {
                sent = true;  // all given, never the rest
            }
            if (!sent)
                return;
            for (auto slept = 0ms; go_ && slept < steps_.every; slept += 50ms)
                std::this_thread::sleep_for(50ms);
        }
    }

    TestClient client_;
    TrickleSteps steps_;
    bool handshaken_ = true;
    std::atomic<bool> go_{true};
    std::thread thread_;
};

peers::Process publish_clip(int port, const peers::TempDir& dir) {
    peers::ClipOptions clip;
    clip.seconds = 30;
    clip.video = "testsrc=size=160x120:rate=25";
    clip.video_codec.insert(clip.video_codec.end(), {"-tune", "zerolatency", "-g", "25"});
    clip.realtime = true;
    return peers::Process(
        peers::ClipCommand(clip, "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x"),
        peers::LogTo(dir.File("publish.log")));
}

int connection_threads() {
    auto names = peers::ThreadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), "rtmp_conn"));
}

class SlowClient : public ::testing::TestWithParam<Trickle> {};

TEST_P(SlowClient, IsCutAtItsDeadlineAndAPublisherBesideItGetsThrough) {
    const Trickle how = GetParam();
    rtmp_server_settings s = test_settings();
    s.handshake_timeout_ms = 3000;
    s.first_command_timeout_ms = 3000;
    // the idle time-out alone would never end a trickle
    ASSERT_GT(s.idle_timeout_ms, 10000);

    std::atomic<int> delivered{0};
    LogCapture log;
    ServerUnderTest server(&s);
    ASSERT_TRUE(server.started());
    setFlvMediaCallback(count_pictures_into, &delivered, nullptr, nullptr);

    TricklingClient slow(server.port(), how);
    ASSERT_TRUE(slow.handshaken());
    ASSERT_TRUE(
        peers::WaitUntil([&] { return log.contains("Connect to Phone normal Socket OK!"); }, 5s));

    peers::TempDir dir;
    peers::Process publisher = publish_clip(server.port(), dir);
    EXPECT_TRUE(peers::WaitUntil([&] { return delivered.load() > 0; }, 30s))
        << "ffmpeg was kept out: " << peers::ReadText(dir.File("publish.log"));
    // its deadline, from its start, whatever ffmpeg did meanwhile; the
    // library may close the socket before the serving thread logs why, so
    // the line is waited for, not looked up once the client sees the close
    EXPECT_TRUE(slow.closed_by_server(15s));
    const std::string why = how == Trickle::Handshake
                                ? "handshake not done within 3000 ms, closing the connection"
                                : "no command within 3000 ms of the handshake, closing the "
                                  "connection";
    EXPECT_TRUE(peers::WaitUntil([&] { return log.contains(why); }, 15s)) << why;
    publisher.Signal(SIGTERM);
    publisher.Wait(10s);
}

INSTANTIATE_TEST_SUITE_P(Trickles, SlowClient,
                         ::testing::Values(Trickle::Handshake, Trickle::FirstCommand,
                                           Trickle::NoCommand),
                         [](const auto& param_info) {
                             switch (param_info.param) {
                                 case Trickle::Handshake:
                                     return "Handshake";
                                 case Trickle::FirstCommand:
                                     return "FirstCommand";
                                 case Trickle::NoCommand:
                                     return "NoCommand";
                             }
                             return "";
                         });

// A client that finished its handshake and sends a window size every
// 500 ms, never a command (its deadline is two minutes here), and with it,
// or not, two hundred clients from the same address that send nothing or
// trickle their handshake: ffmpeg publishes while they all hold their
// connections. The server holds no more of them than its cap from one
// address, and ffmpeg's arrival drops the least promising one of those.
TEST(SlowClients, APublisherIsServedWhileTheyHoldTheirConnections) {
    for (bool crowded : {false, true}) {
        SCOPED_TRACE(crowded ? "with two hundred more" : "alone");
        rtmp_server_settings s = test_settings();
        s.handshake_timeout_ms = 120000;
        s.first_command_timeout_ms = 120000;
        std::atomic<int> delivered{0};
        LogCapture log;
        ServerUnderTest server(&s);
        ASSERT_TRUE(server.started());
        setFlvMediaCallback(count_pictures_into, &delivered, nullptr, nullptr);

        auto slow = std::make_unique<TricklingClient>(server.port(), Trickle::NoCommand);
        ASSERT_TRUE(slow->handshaken());
        // The crowd comes in tens, each taken up before the next: ten
        // connects fit the server's listen backlog, so the kernel loses
        // none to come in on a retransmission later. Such a late burst
        // during ffmpeg's handshake would drop ffmpeg as the oldest: the
        // rule for a local process that keeps opening connections, which
        // is not what is tested here.
        std::vector<std::unique_ptr<peers::ClientCrowd>> crowd;
        const auto closed_by_server = [&] {
            int closed = 0;
            for (const auto& part : crowd)
                closed += part->ClosedByServer();
            return closed;
        };
        const int held = crowded ? RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS : 1;
        if (crowded) {
            constexpr int kCrowd = 200;
            constexpr int kWave = 10;
            for (int sent = kWave; sent <= kCrowd; sent += kWave) {
                crowd.push_back(std::make_unique<peers::ClientCrowd>(server.port(),
                                                                     peers::RtmpDawdlers(kWave)));
                ASSERT_TRUE(
                    peers::WaitUntil([&] { return accepted_connections(log) - 1 >= sent; }, 60s))
                    << accepted_connections(log) << " accepted of " << sent;
            }
            // each one taken up beyond the cap drops one
            ASSERT_TRUE(peers::WaitUntil(
                [&] {
                    const int taken = accepted_connections(log) - 1;
                    return closed_by_server() == taken - (held - 1);
                },
                60s))
                << accepted_connections(log) << " accepted, " << closed_by_server() << " closed";
        }
        ASSERT_TRUE(peers::WaitUntil([&] { return connection_threads() == held; }, 30s))
            << connection_threads();

        peers::TempDir dir;
        peers::Process publisher = publish_clip(server.port(), dir);
        ASSERT_TRUE(peers::WaitUntil([&] { return delivered.load() > 0; }, 30s))
            << "ffmpeg was kept out: " << peers::ReadText(dir.File("publish.log"));
        EXPECT_FALSE(slow->closed_now()) << "the slow client was dropped";
        if (crowded) {
            // ffmpeg's arrival dropped one more: it holds one less
            EXPECT_TRUE(peers::WaitUntil(
                [&] {
                    const int taken = accepted_connections(log) - 2;
                    return closed_by_server() == taken - (held - 2);
                },
                10s))
                << accepted_connections(log) << " accepted, " << closed_by_server() << " closed";
        }

        // they all leave: so do their threads
        publisher.Signal(SIGTERM);
        publisher.Wait(10s);
        slow.reset();
        crowd.clear();
        EXPECT_TRUE(peers::WaitUntil([&] { return connection_threads() == 0; }, 30s))
            << connection_threads();
    }
}

// Crowds from 199 other machines (127.0.0.2 to .200) while ffmpeg
// publishes from 127.0.0.1: one client from each address that trickles its
// handshake, closed and opened again in turn (the server drops them as
// fast as they come), one from each that sits idle past its handshake, or
// eight idle ones from each, more than the server's caps many times over
// (connecting all at once: those the listen backlog has no room for come
// again later). The publisher gets its
// stream under each, and the server's threads and descriptors stay within
// its slots and are given back. (How soon it gets its stream is the crowd
// benchmark's figure, bench/rtmp/crowd; the time is noted here as the
// test's property "first_picture_ms".)
struct Crowd {
    const char* name;
    std::function<peers::CrowdOptions()> options;
    int reopen_per_second;  // 0: connect once
};

class CrowdsFromManyAddresses : public ::testing::TestWithParam<Crowd> {};

constexpr int kFirstCrowdAddress = 2;
constexpr int kLastCrowdAddress = 200;
constexpr int kCrowdAddresses = kLastCrowdAddress - kFirstCrowdAddress + 1;
// threads that come and go while the process's threads are listed
constexpr int kListingSlack = 4;

// The crowd's descriptors beside the server's, ffmpeg's pipes and the
// test's own; false when the hard limit leaves too few.
bool room_for_descriptors(int wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= static_cast<rlim_t>(wanted))
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(wanted))
        return false;
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_P(CrowdsFromManyAddresses, APublisherFromItsOwnAddressGetsItsStream) {
    const Crowd& kind = GetParam();
    peers::CrowdOptions crowd_options = kind.options();
    crowd_options.addresses = peers::LoopbackAddresses(kFirstCrowdAddress, kLastCrowdAddress);
    crowd_options.reopen_per_second = kind.reopen_per_second;
    // longer than any wait below: the crowd stops by itself
    crowd_options.reopen_for = kind.reopen_per_second > 0 ? 60s : 0s;
    const int clients = crowd_options.idle + crowd_options.trickling;
    if (!room_for_descriptors(clients + 1024))
        GTEST_SKIP() << "the descriptor limit leaves no room for " << clients << " clients";

    std::atomic<int> delivered{0};
    LogCapture log;
    const int descriptors_before = peers::OpenDescriptorCount();
    {
        ServerUnderTest server;
        ASSERT_TRUE(server.started());
        setFlvMediaCallback(count_pictures_into, &delivered, nullptr, nullptr);
        const int descriptors_idle = peers::OpenDescriptorCount();
        int most_threads = 0;
        const auto watch_threads = [&] {
            most_threads = std::max(most_threads, connection_threads());
        };

        auto crowd = std::make_unique<peers::ClientCrowd>(server.port(), crowd_options);
        ASSERT_EQ(static_cast<int>(crowd->size()), clients);
        // in full swing: the server holds its cap, and a crowd that comes
        // back has done so for a second
        ASSERT_TRUE(peers::WaitUntil(
            [&] {
                watch_threads();
                return connection_threads() >= RTMPSVR_DEFAULT_MAX_PENDING &&
                       crowd->Reopened() >= kind.reopen_per_second;
            },
            30s))
            << connection_threads() << " threads, " << crowd->Reopened() << " came back";

        {
            peers::TempDir dir;
            const auto start = std::chrono::steady_clock::now();
            peers::Process publisher = publish_clip(server.port(), dir);
            EXPECT_TRUE(peers::WaitUntil(
                [&] {
                    watch_threads();
                    return delivered.load() > 0;
                },
                30s))
                << "ffmpeg was kept out: " << peers::ReadText(dir.File("publish.log"));
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            RecordProperty("first_picture_ms", static_cast<int>(waited.count()));
            if (kind.reopen_per_second > 0)
                EXPECT_FALSE(crowd->DoneReopening()) << "the crowd stopped coming back too soon";
            // the pending ones, the publisher, dropped ones winding down;
            // a listing of the threads is no snapshot: one that ended
            // while it was read and one started after may both be in it
            EXPECT_LE(most_threads, 2 * RTMPSVR_DEFAULT_MAX_PENDING + 1 + kListingSlack);
            publisher.Signal(SIGTERM);
            publisher.Wait(10s);
        }
        crowd.reset();
        EXPECT_TRUE(peers::WaitUntil([&] { return connection_threads() == 0; }, 30s))
            << connection_threads();
        // The idle count may hold the reverse connection's attempt of the
        // moment (one every 200 ms, closed at once), so the crowd's
        // descriptors are gone when the count is back at or under it; the
        // exact count is checked once the server, and its attempts, stopped.
        EXPECT_TRUE(
            peers::WaitUntil([&] { return peers::OpenDescriptorCount() <= descriptors_idle; }, 30s))
            << peers::OpenDescriptorCount() << " against " << descriptors_idle;
    }
    EXPECT_EQ(peers::OpenDescriptorCount(), descriptors_before);
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, CrowdsFromManyAddresses,
    ::testing::Values(Crowd{"SlowHandshakesComingBack50",
                            [] { return peers::RtmpSlowHandshakes(kCrowdAddresses); }, 50},
                      Crowd{"SlowHandshakesComingBack200",
                            [] { return peers::RtmpSlowHandshakes(kCrowdAddresses); }, 200},
                      Crowd{"IdlePastTheHandshake",
                            [] { return peers::RtmpIdleAfterHandshake(kCrowdAddresses); }, 0},
                      Crowd{"EightIdleFromEachAddress",
                            [] {
                                peers::CrowdOptions o;
                                o.idle = 8 * kCrowdAddresses;
                                return o;
                            },
                            0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Crowds that send "connect" and go no further: eight from the publisher's
// own address that then send a small message every 20 s, ten from there
// and two hundred from 199 other addresses that go silent and come back at
// once whenever the server closes them. Each holds every place it can take
// when ffmpeg comes from 127.0.0.1: ffmpeg, tried once, gets its stream
// (it waits for the first place that frees), and the server's threads stay
// within its slots. (How long it took is noted as the test's property
// "first_picture_ms".)
struct ConnectedCrowd {
    const char* name;
    int clients;
    std::chrono::milliseconds talk_every;  // 0: silent after "connect"
    bool comes_back;
    bool many_addresses;  // 127.0.0.2 to .200, else 127.0.0.1
};

class CrowdsThatSendConnect : public ::testing::TestWithParam<ConnectedCrowd> {};

// Clients of the crowd the server answered past their handshake (its
// "connect" result came) and still holds.
int held_past_connect(peers::ClientCrowd& crowd) {
    constexpr size_t kHandshakeAnswer = 1 + 2 * 1536;
    int held = 0;
    for (size_t i = 0; i < crowd.size(); i++)
        held += !crowd.ClosedByServer(i) && crowd.Received(i) > kHandshakeAnswer;
    return held;
}

TEST_P(CrowdsThatSendConnect, APublisherFromTheLocalAddressGetsItsStream) {
    const ConnectedCrowd& kind = GetParam();
    peers::CrowdOptions options = peers::RtmpConnectedAndStopped(kind.clients, kind.talk_every);
    options.reopen_when_closed = kind.comes_back;
    if (kind.many_addresses)
        options.addresses = peers::LoopbackAddresses(kFirstCrowdAddress, kLastCrowdAddress);
    // the places such a crowd can take: its address's, or all
    const int places =
        std::min(kind.clients, kind.many_addresses ? RTMPSVR_DEFAULT_MAX_PENDING
                                                   : RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS);
    if (!room_for_descriptors(kind.clients + 1024))
        GTEST_SKIP() << "the descriptor limit leaves no room for " << kind.clients << " clients";

    std::atomic<int> delivered{0};
    LogCapture log;
    ServerUnderTest server;
    ASSERT_TRUE(server.started());
    setFlvMediaCallback(count_pictures_into, &delivered, nullptr, nullptr);
    int most_threads = 0;
    const auto watch_threads = [&] { most_threads = std::max(most_threads, connection_threads()); };

    auto crowd = std::make_unique<peers::ClientCrowd>(server.port(), options);
    ASSERT_EQ(static_cast<int>(crowd->size()), kind.clients);
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            watch_threads();
            return held_past_connect(*crowd) >= places;
        },
        60s))
        << held_past_connect(*crowd) << " of " << places << " places held";

    const auto start = std::chrono::steady_clock::now();
    const int held_when_the_publisher_came = held_past_connect(*crowd);
    const int reopened_before = crowd->Reopened();
    peers::TempDir dir;
    peers::Process publisher = publish_clip(server.port(), dir);
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            watch_threads();
            return delivered.load() > 0;
        },
        120s))
        << "ffmpeg was kept out: " << peers::ReadText(dir.File("publish.log"));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty("first_picture_ms", static_cast<int>(waited.count()));
    publisher.Signal(SIGTERM);
    publisher.Wait(10s);
    // the crowd held every place it could take when the publisher came,
    // and one that comes back was still at it
    EXPECT_EQ(held_when_the_publisher_came, places);
    if (kind.comes_back)
        EXPECT_GT(crowd->Reopened(), reopened_before) << "the crowd did not come back";
    EXPECT_LE(most_threads, 2 * RTMPSVR_DEFAULT_MAX_PENDING + 1 + kListingSlack);

    crowd.reset();
    EXPECT_TRUE(peers::WaitUntil([&] { return connection_threads() == 0; }, 30s))
        << connection_threads();
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, CrowdsThatSendConnect,
    ::testing::Values(ConnectedCrowd{"EightTalkingEveryTwentySeconds", 8, 20s, false, false},
                      ConnectedCrowd{"TenSilentComingBack", 10, 0s, true, false},
                      ConnectedCrowd{"TwoHundredSilentComingBackFromManyAddresses", 200, 0s, true,
                                     true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
