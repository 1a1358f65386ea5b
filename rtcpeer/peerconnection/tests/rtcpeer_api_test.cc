// The library's C exports, driven as a host drives them: through the shared
// library's exported functions only. Without a peer: error codes, refused
// answers, a child whose descriptors are used up, stops of handles that
// never ran, and the getters before any track. With our own server-role
// session as the remote peer over loopback UDP (fed a libx264 clip and Opus
// packets in real time): statuses, codecs, units, the state report, the
// status exports, and stops from another thread, during the SDP exchange
// and racing the loop's own end.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <peers/process.h>
#include <peers/wait.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "../../rtp/tests/h264_media.h"
#include "rtcpeer_api.h"
#include "srtp/srtp_channel.h"
#include "stun_test_util.h"
#include "support/api_host.h"
#include "support/session_support.h"

using peers::OpenDescriptorCount;
using rtcpeer_test::ApiHost;
using rtcpeer_test::Bytes;
using rtcpeer_test::HostEvent;
using rtcpeer_test::SessionPeer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr uint32_t kVideoSsrc = 0x1234;
constexpr uint32_t kAudioSsrc = 0x5678;
constexpr int kVideoPt = 102;
constexpr int kAudioPt = 111;

ApiHost& Host() {
    return ApiHost::Get();
}

// A fresh host with all five callbacks registered.
void FreshHost() {
    Host().Reset();
    ApiHost::RegisterAll();
}

void* Create(int32_t id, int32_t level = 4) {
    int32_t err = -7;
    void* handle = createRtcpeer(id, "stream", level, &err);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(err, -7);
    return handle;
}

std::vector<HostEvent> EventsOf(HostEvent::Kind kind) {
    std::vector<HostEvent> out;
    for (const auto& e : Host().Events()) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

TEST(RtcpeerApi, ExportsComeFromTheSharedLibrary) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&createRtcpeer), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    EXPECT_NE(std::string(info.dli_fname).find("librtcpeer.so"), std::string::npos)
        << info.dli_fname;
}

// ------------------------------------------------------------ without a peer

TEST(RtcpeerApi, CreateRefusesMissingCallbacksAndStreamId) {
    struct Missing {
        const char* name;
        void (*unregister)();
    };
    const Missing cases[] = {
        {"exchange", [] { registerRtcpeerExchangeSdpFunc(nullptr); }},
        {"log", [] { registerRtcpeerLogFunc(nullptr); }},
        {"stop", [] { registerRtcpeerStopStreamFunc(nullptr); }},
        {"status", [] { registerRtcpeerStatusCallback(nullptr); }},
        {"data", [] { registerRtcpeerDataCallback(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshHost();
        c.unregister();
        int32_t err = 0;
        EXPECT_EQ(createRtcpeer(1, "stream", 4, &err), nullptr);
        EXPECT_EQ(err, 1);
        // A host without an error variable gets null, not a crash.
        EXPECT_EQ(createRtcpeer(1, "stream", 4, nullptr), nullptr);
    }

    FreshHost();
    int32_t err = 0;
    EXPECT_EQ(createRtcpeer(1, nullptr, 4, &err), nullptr);
    EXPECT_EQ(err, 2);
    EXPECT_EQ(createRtcpeer(1, nullptr, 4, nullptr), nullptr);
    EXPECT_EQ(Host().CountLogs("createRtcpeerInstanse"), 2);

    // Success leaves the host's value alone.
    err = 12345;
    void* handle = createRtcpeer(9, "stream-9", 4, &err);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(err, 12345);
    EXPECT_EQ(Host().CountLogs("stream_id: stream-9"), 1);
    EXPECT_EQ(Host().CountLogs("pc open ok"), 1);
    stopRtcpeer(handle);
}

// A handle that never ran is freed by stopRtcpeer at once (ASan checks the
// freeing); a second stop of the freed handle does nothing at all.
TEST(RtcpeerApi, StopOfNeverStartedHandleFreesIt) {
    FreshHost();
    void* handle = Create(21);
    ASSERT_NE(handle, nullptr);
    stopRtcpeer(handle);
    auto stops = EventsOf(HostEvent::kStop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].id, 21);
    EXPECT_EQ(Host().CountLogs("start delete my_peer"), 1);
    stopRtcpeer(handle);
    EXPECT_EQ(EventsOf(HostEvent::kStop).size(), 1u);
    EXPECT_EQ(Host().CountLogs("start delete my_peer"), 1);
    // Nor do the other exports touch it.
    EXPECT_EQ(startRtcpeer(handle), 2);
    stopRtcpeer(nullptr);
    EXPECT_EQ(startRtcpeer(nullptr), 2);
    EXPECT_EQ(EventsOf(HostEvent::kStop).size(), 1u);
}

// An answer the library cannot use ends startRtcpeer with 3 before any
// socket exists; the handle then waits for stopRtcpeer.
TEST(RtcpeerApi, UnusableAnswerReturns3WithoutSocket) {
    struct AnswerCase {
        const char* name;
        void (*fill)(char* answer);
        const char* log;  // the refusal's line
    };
    const AnswerCase cases[] = {
        {"empty", [](char*) {}, "answer empty"},
        {"no terminator", [](char* answer) { std::memset(answer, 'v', 10240); },
         "without terminator"},
        // Read, but refused: no candidate.
        {"refused",
         [](char* answer) {
             std::strcpy(answer,
                         "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n");
         },
         "answer refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshHost();
        auto fill = c.fill;
        Host().answer = [fill](int32_t, const std::string& offer, char* answer) {
            EXPECT_NE(offer.find("m=video"), std::string::npos);
            fill(answer);
        };
        void* handle = Create(31);
        ASSERT_NE(handle, nullptr);
        const int fds = OpenDescriptorCount();
        EXPECT_EQ(startRtcpeer(handle), 3);
        EXPECT_EQ(OpenDescriptorCount(), fds);
        EXPECT_EQ(Host().CountLogs("sockfd"), 0);
        EXPECT_EQ(Host().CountLogs(c.log), 1);
        EXPECT_EQ(Host().CountLogs("MyPeerConnection::SdpExchange offer_sdp"), 1);
        EXPECT_TRUE(EventsOf(HostEvent::kStop).empty());
        EXPECT_EQ(Host().CountLogs("start delete my_peer"), 0);

        stopRtcpeer(handle);
        auto stops = EventsOf(HostEvent::kStop);
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].id, 31);
        EXPECT_EQ(Host().CountLogs("start delete my_peer"), 1);
    }
}

TEST(RtcpeerApi, GettersBeforeAnyTrack) {
    FreshHost();
    void* handle = Create(41);
    ASSERT_NE(handle, nullptr);

    const int32_t kUntouched = 0x55AA55AA;
    int32_t rate = kUntouched, channels = kUntouched, type = kUntouched;
    getRtcpeerAudioCodeInfo(nullptr, &rate, &channels);
    getRtcpeerVideoCodeInfo(nullptr, &type);
    EXPECT_EQ(rate, kUntouched);
    EXPECT_EQ(channels, kUntouched);
    EXPECT_EQ(type, kUntouched);
    getRtcpeerAudioCodeInfo(handle, &rate, &channels);
    getRtcpeerVideoCodeInfo(handle, &type);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(channels, 0);
    EXPECT_EQ(type, 0);

    RemoteAudioTrackStatus audio;
    RemoteVideoTrackStatus video;
    std::memset(&audio, 0xA5, sizeof(audio));
    std::memset(&video, 0xA5, sizeof(video));
    const RemoteAudioTrackStatus audio_before = audio;
    const RemoteVideoTrackStatus video_before = video;
    for (void* h : {static_cast<void*>(nullptr), handle}) {
        EXPECT_EQ(webrtcGetRemoteAudioTrackStatus(h, &audio), -1);
        EXPECT_EQ(webrtcGetRemoteVideoTrackStatus(h, &video), -1);
        EXPECT_EQ(std::memcmp(&audio, &audio_before, sizeof(audio)), 0);
        EXPECT_EQ(std::memcmp(&video, &video_before, sizeof(video)), 0);
    }
    EXPECT_EQ(webrtcGetRemoteAudioTrackStatus(handle, nullptr), -1);
    EXPECT_EQ(webrtcGetRemoteVideoTrackStatus(handle, nullptr), -1);
    stopRtcpeer(handle);
}

// ------------------------------------------------------------ the remote peer

// A server-role session of the library's own classes with a video and an
// audio track, answering the offer the exported library hands the host.
class RemotePeer {
public:
    explicit RemotePeer(bool foreign_fingerprint = false)
        : peer_(1, "remote", rtcpeer_test::DriverParams()),
          foreign_fingerprint_(foreign_fingerprint) {
        EXPECT_EQ(peer_.session().AddLocalVideoTrack(kVideoSsrc, "video-label"), 0);
        EXPECT_EQ(peer_.session().AddLocalAudioTrack(kAudioSsrc, "audio-label"), 0);
        // The archive's copy starts libsrtp now, while nothing else runs.
        rtcpeer::SrtpChannel start_srtp;
    }

    // Installed as the host's answer; runs on the thread of startRtcpeer
    // while the test thread waits in WaitAnswered.
    void Answer(const std::string& offer, char* buffer) {
        std::string answer;
        if (peer_.session().SetRemoteDescription(offer) == 0 &&
            peer_.session().CreateAnswer(
                &answer, rtcpeer_test::AnswerOptions("127.0.0.1", peer_.socket().port())) == 0) {
            if (foreign_fingerprint_) {
                const std::string tag = "a=fingerprint:sha-256 ";
                for (size_t at = answer.find(tag); at != std::string::npos;
                     at = answer.find(tag, at + 1)) {
                    char& digit = answer[at + tag.size()];
                    digit = digit == '0' ? '1' : '0';
                }
            }
            std::snprintf(buffer, 10240, "%s", answer.c_str());
        }
        answered_.store(true);
    }
    bool WaitAnswered() {
        return peers::WaitUntil([this] { return answered_.load(); }, milliseconds(30000));
    }
    SessionPeer& peer() { return peer_; }

private:
    SessionPeer peer_;
    bool foreign_fingerprint_;
    std::atomic<bool> answered_{false};
};

// startRtcpeer on a host thread of its own.
class LoopThread {
public:
    explicit LoopThread(void* handle)
        : handle_(handle), thread_([this, handle] {
              result_.store(startRtcpeer(handle));
              ended_at_ = Clock::now();
              done_.store(true);
          }) {}
    // A test that gave up early stops the loop; a handle already freed is
    // left alone by the library.
    ~LoopThread() {
        if (!done()) {
            stopRtcpeer(handle_);
        }
        thread_.join();
    }
    bool done() const { return done_.load(); }
    int32_t result() const { return result_.load(); }
    Clock::time_point ended_at() const { return ended_at_; }
    bool WaitDone(milliseconds timeout) {
        return peers::WaitUntil([this] { return done(); }, timeout);
    }

private:
    std::atomic<int32_t> result_{-1};
    std::atomic<bool> done_{false};
    Clock::time_point ended_at_;
    void* handle_;
    std::thread thread_;
};

using Media = rtcpeer_test::ClipMedia;

Bytes WithLongStartCodes(const Bytes& unit) {
    Bytes out;
    for (const auto& nal : rtcpeer_test::NalUnits(unit)) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

bool HasStatus(int32_t status) {
    return Host().CountEvents(HostEvent::kStatus, status) > 0;
}

// A datagram the remote sent holds a DTLS ChangeCipherSpec record: its
// last handshake flight is out.
bool SentChangeCipherSpec(const rtcpeer_test::RecordingObserver& observer) {
    for (const auto& [d, addr] : observer.sent) {
        for (size_t at = 0; at + 13 <= d.size() && d[at] >= 20 && d[at] <= 63;
             at += 13 + (static_cast<size_t>(d[at + 11]) << 8 | d[at + 12])) {
            if (d[at] == 20) {
                return true;
            }
        }
    }
    return false;
}

// Drives the remote until both sides are connected. The test process holds
// two copies of the library's code (the shared library and the remote's
// archive), each of which starts libsrtp on its own, unguarded by the
// other's lock: once the remote's last flight is out, it waits until the
// library reports the connection (its SRTP set up) before reading the
// library's last flight and setting up its own.
bool ConnectRemote(RemotePeer& remote) {
    SessionPeer& peer = remote.peer();
    const auto deadline = Clock::now() + milliseconds(30000);
    const auto hold_limit = milliseconds(5000);
    Clock::time_point hold_since{};
    while (!(HasStatus(1) && peer.observer().Connected())) {
        if (HasStatus(2) || Clock::now() > deadline) {
            return false;
        }
        if (!HasStatus(1) && SentChangeCipherSpec(peer.observer())) {
            if (hold_since == Clock::time_point{}) {
                hold_since = Clock::now();
            }
            if (Clock::now() - hold_since < hold_limit) {
                peers::WaitUntil([] { return HasStatus(1); }, milliseconds(20));
                continue;
            }
        }
        rtcpeer_test::DriveTurn({&peer}, 5);
    }
    peer.observer().keep_sent = false;
    peer.observer().sent.clear();
    return true;
}

// Feeds the remote peer in real time: video at 30 and audio at 50 units a
// second, capture times on the library's clock.
class Feeder {
public:
    Feeder(SessionPeer& peer, const Media& media) : peer_(peer), media_(media) {}
    void Start() { t0_ = NowMs() + 20; }
    void FeedDue() {
        const uint64_t now = NowMs();
        while (vi_ < media_.video.size() && t0_ + vi_ * 100 / 3 <= now) {
            peer_.Feed(0, kVideoSsrc, kVideoPt, t0_ + vi_ * 100 / 3, media_.video[vi_]);
            ++vi_;
        }
        while (ai_ < media_.audio.size() && t0_ + ai_ * 20 <= now) {
            peer_.Feed(1, kAudioSsrc, kAudioPt, t0_ + ai_ * 20, media_.audio[ai_], 960);
            ++ai_;
        }
    }
    bool Finished() const { return vi_ == media_.video.size() && ai_ == media_.audio.size(); }
    size_t video_fed() const { return vi_; }

private:
    static uint64_t NowMs() {
        return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    }
    SessionPeer& peer_;
    const Media& media_;
    uint64_t t0_ = 0;
    size_t vi_ = 0;
    size_t ai_ = 0;
};

// With RTCPEER_API_TEST_LOG set, the library's log lines are printed when
// a test ends.
struct LogDump {
    ~LogDump() {
        if (std::getenv("RTCPEER_API_TEST_LOG") != nullptr) {
            for (const auto& line : Host().Logs()) {
                std::printf("%d %s\n", line.level, line.text.c_str());
            }
        }
    }
};

std::vector<ApiHost::LogLine> StateReports() {
    std::vector<ApiHost::LogLine> out;
    for (const auto& line : Host().Logs()) {
        if (line.text.find(" stream[") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// Statuses 5 and 4 while the answer was applied, then 1; the codecs the
// answer chose.
void ExpectConnectedWithAnsweredCodecs(void* handle) {
    std::vector<int32_t> statuses;
    for (const auto& e : EventsOf(HostEvent::kStatus)) {
        EXPECT_EQ(e.id, 11);
        statuses.push_back(e.value);
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{5, 4, 1}));
    int32_t rate = -1, channels = -1, type = -1;
    getRtcpeerAudioCodeInfo(handle, &rate, &channels);
    getRtcpeerVideoCodeInfo(handle, &type);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(type, 0);
}

// Six seconds of media; the status exports are read twice on the way.
void FeedMediaReadingStatusTwice(RemotePeer& remote, const Media& media, void* handle,
                                 RemoteAudioTrackStatus (&audio)[2],
                                 RemoteVideoTrackStatus (&video)[2]) {
    std::vector<SessionPeer*> peers{&remote.peer()};
    Feeder feeder(remote.peer(), media);
    feeder.Start();
    std::memset(audio, 0xA5, sizeof(audio));
    std::memset(video, 0xA5, sizeof(video));
    int samples = 0;
    const auto media_start = Clock::now();
    rtcpeer_test::DriveUntil(
        peers, [&] { return feeder.Finished() && samples == 2; }, 40000,
        [&] {
            feeder.FeedDue();
            const auto elapsed = Clock::now() - media_start;
            if ((samples == 0 && elapsed > milliseconds(2500)) ||
                (samples == 1 && feeder.Finished())) {
                EXPECT_EQ(webrtcGetRemoteAudioTrackStatus(handle, &audio[samples]), 0);
                EXPECT_EQ(webrtcGetRemoteVideoTrackStatus(handle, &video[samples]), 0);
                ++samples;
            }
        });
    ASSERT_EQ(samples, 2);
    // Let the last units arrive.
    rtcpeer_test::DriveUntil(
        peers, [] { return false; }, 500);
}

// The units as fed, in order, through MediaDataInfo.
void ExpectUnitsAsFed(const Media& media) {
    std::vector<rtcpeer_test::HostUnit> video_units, audio_units;
    for (auto& u : Host().Units()) {
        EXPECT_EQ(u.id, 11);
        (u.kind == 0 ? video_units : audio_units).push_back(u);
    }
    ASSERT_GE(video_units.size(), media.video.size() - 1);
    for (size_t k = 0; k + 1 < media.video.size(); ++k) {
        SCOPED_TRACE("video unit " + std::to_string(k));
        ASSERT_EQ(video_units[k].ssrc, kVideoSsrc);
        ASSERT_EQ(video_units[k].data, WithLongStartCodes(media.video[k]));
        ASSERT_EQ(static_cast<size_t>(video_units[k].length), video_units[k].data.size());
        if (k > 0) {
            ASSERT_GE(video_units[k].timestamp, video_units[k - 1].timestamp);
        }
    }
    ASSERT_EQ(audio_units.size(), media.audio.size());
    for (size_t k = 0; k < media.audio.size(); ++k) {
        SCOPED_TRACE("audio unit " + std::to_string(k));
        ASSERT_EQ(audio_units[k].ssrc, kAudioSsrc);
        ASSERT_EQ(audio_units[k].data, media.audio[k]);
    }
}

// The status exports: the sender's SSRCs, counts that grow, and the bytes
// the library does not write keep the host's pattern.
void ExpectStatusSamples(const RemoteAudioTrackStatus (&audio)[2],
                         const RemoteVideoTrackStatus (&video)[2]) {
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE("sample " + std::to_string(s));
        EXPECT_EQ(audio[s].origin_ssrc, kAudioSsrc);
        EXPECT_EQ(video[s].origin_ssrc, kVideoSsrc);
        EXPECT_GT(audio[s].frames, 0u);
        EXPECT_GT(video[s].frames, 0u);
        EXPECT_GT(audio[s].received_packets, 0u);
        EXPECT_GT(video[s].received_packets, 0u);
        // Copied out: the packed records' 64-bit fields may sit unaligned.
        EXPECT_GT(static_cast<uint64_t>(audio[s].window_bit_rate), 0u);
        EXPECT_GT(static_cast<uint64_t>(video[s].window_bit_rate), 0u);
        EXPECT_EQ(video[s].lost_packets, 0u);
        const auto* a = reinterpret_cast<const uint8_t*>(&audio[s]);
        const auto* v = reinterpret_cast<const uint8_t*>(&video[s]);
        for (int i : {24, 25, 26, 27, 29, 30, 31}) {
            EXPECT_EQ(a[i], 0xA5) << "audio byte " << i;
        }
        for (int i : {25, 26, 27}) {
            EXPECT_EQ(v[i], 0xA5) << "video byte " << i;
        }
    }
    EXPECT_GT(audio[1].frames, audio[0].frames);
    EXPECT_GT(video[1].frames, video[0].frames);
    EXPECT_GT(audio[1].received_packets, audio[0].received_packets);
    EXPECT_GT(video[1].received_packets, video[0].received_packets);
    EXPECT_GE(video[1].idr_count, 1u);
}

// The state report: level 3, both remote sections, every two seconds.
void ExpectStateReportsEveryTwoSeconds() {
    const auto reports = StateReports();
    ASSERT_GE(reports.size(), 3u);
    int running = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].level, 3);
        if (reports[i].text.find("state:Running") != std::string::npos) {
            ++running;
            EXPECT_NE(reports[i].text.find("------Remote Video-----"), std::string::npos);
            EXPECT_NE(reports[i].text.find("------Remote Audio-----"), std::string::npos);
            EXPECT_NE(reports[i].text.find("origin[ssrc:4660 pt:102]"), std::string::npos);
            EXPECT_NE(reports[i].text.find("<opus>"), std::string::npos);
        }
        if (i > 0) {
            // Never more often; the report's own clock is the wall clock.
            EXPECT_GE(reports[i].at - reports[i - 1].at, milliseconds(1900));
        }
    }
    EXPECT_GE(running, 2);
}

// The stop from the test thread: StopStreamFunc first, later callbacks
// with id 0, the loop gone within a turn, its socket closed.
void ExpectStopFromTestThread(void* handle, std::unique_ptr<LoopThread>& loop, int fds) {
    const size_t events_before = Host().Events().size();
    const auto stop_at = Clock::now();
    stopRtcpeer(handle);
    ASSERT_TRUE(loop->WaitDone(milliseconds(5000)));
    const auto took = std::chrono::duration_cast<milliseconds>(loop->ended_at() - stop_at);
    EXPECT_EQ(loop->result(), 0);
    // One turn is 10 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(took.count(), 500);
    std::printf("startRtcpeer returned %lld ms after stopRtcpeer\n",
                static_cast<long long>(took.count()));
    const auto events = Host().Events();
    ASSERT_GT(events.size(), events_before);
    EXPECT_EQ(events[events_before].kind, HostEvent::kStop);
    EXPECT_EQ(events[events_before].id, 11);
    for (size_t i = events_before + 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].id, 0);
    }
    EXPECT_EQ(OpenDescriptorCount(), fds);
    EXPECT_EQ(Host().CountLogs("start delete my_peer"), 1);
    EXPECT_EQ(Host().CountLogs("rtcpeer end"), 1);
    const auto logs = Host().Logs();
    EXPECT_NE(logs.back().text.find("rtcpeer end"), std::string::npos);
    loop.reset();
    // The handle is gone: a late stop does nothing.
    stopRtcpeer(handle);
    EXPECT_EQ(EventsOf(HostEvent::kStop).size(), 1u);
}

TEST(RtcpeerApiSession, ReceivesMediaReportsStateAndStopsFromAnotherThread) {
    const Media& media = rtcpeer_test::SharedClipMedia(6);
    ASSERT_GE(media.video.size(), 150u);
    ASSERT_GE(media.audio.size(), 250u);
    FreshHost();
    LogDump dump;
    Host().keep_unit_bytes = 100000;
    RemotePeer remote;
    Host().answer = [&remote](int32_t, const std::string& offer, char* answer) {
        remote.Answer(offer, answer);
    };
    void* handle = Create(11, 3);
    ASSERT_NE(handle, nullptr);
    const int fds = OpenDescriptorCount();
    auto loop = std::make_unique<LoopThread>(handle);
    ASSERT_TRUE(remote.WaitAnswered());
    ASSERT_TRUE(ConnectRemote(remote)) << "no connection";

    ExpectConnectedWithAnsweredCodecs(handle);
    RemoteAudioTrackStatus audio[2];
    RemoteVideoTrackStatus video[2];
    ASSERT_NO_FATAL_FAILURE(FeedMediaReadingStatusTwice(remote, media, handle, audio, video));
    ASSERT_NO_FATAL_FAILURE(ExpectUnitsAsFed(media));
    ExpectStatusSamples(audio, video);
    ASSERT_NO_FATAL_FAILURE(ExpectStateReportsEveryTwoSeconds());
    ExpectStopFromTestThread(handle, loop, fds);
}

// A stop while the host is still answering: the statuses the answer raises
// come with id 0, no turn runs, and the handle is freed once.
TEST(RtcpeerApiSession, StopDuringExchange) {
    FreshHost();
    RemotePeer remote;
    void* handle = Create(51);
    ASSERT_NE(handle, nullptr);
    Host().answer = [&remote, handle](int32_t id, const std::string& offer, char* answer) {
        EXPECT_EQ(id, 51);
        std::thread stopper([handle] { stopRtcpeer(handle); });
        stopper.join();
        remote.Answer(offer, answer);
    };
    const int fds = OpenDescriptorCount();
    EXPECT_EQ(startRtcpeer(handle), 0);
    const auto events = Host().Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, HostEvent::kStop);
    EXPECT_EQ(events[0].id, 51);
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, HostEvent::kStatus);
        EXPECT_EQ(events[i].id, 0);
    }
    EXPECT_EQ(OpenDescriptorCount(), fds);
    EXPECT_EQ(Host().CountLogs("start delete my_peer"), 1);
    EXPECT_EQ(Host().CountLogs("rtcpeer end"), 1);
    stopRtcpeer(handle);
    EXPECT_EQ(EventsOf(HostEvent::kStop).size(), 1u);
}

// stopRtcpeer racing the end of the loop, which a DTLS failure brings (the
// answer's fingerprint does not match the remote's certificate): the stop
// completes before the loop ends, is still inside StopStreamFunc when
// startRtcpeer has returned, comes after it returned, or comes at a random
// moment. Every handle is freed exactly once: one "start delete my_peer"
// per handle (and ASan), and a stop of a handle already freed does nothing.
TEST(RtcpeerApiSession, StopRacesTheLoopsEnd) {
    enum Order { kStopInStatus, kStopHeldPastEnd, kStopAfterEnd, kStopAtRandom };
    const char* const kNames[] = {"stop in status", "stop held past end", "stop after end",
                                  "stop at random"};
    std::mt19937 random(20261214);
    FreshHost();
    int freed_before = 0;
    for (int round = 0; round < 16; ++round) {
        const auto order = static_cast<Order>(round % 4);
        SCOPED_TRACE(std::string(kNames[order]) + ", round " + std::to_string(round));
        RemotePeer remote(true);
        const int delay_ms = static_cast<int>(random() % 20);
        void* handle = Create(100 + round);
        ASSERT_NE(handle, nullptr);
        std::unique_ptr<LoopThread> loop;
        std::thread stopper;
        std::atomic<bool> failed{false};
        std::atomic<bool> stop_entered{false};
        Host().answer = [&remote](int32_t, const std::string& offer, char* answer) {
            remote.Answer(offer, answer);
        };
        Host().on_status = [&](int32_t, int32_t status) {
            if (status != 2 || failed.exchange(true)) {
                return;
            }
            if (order == kStopInStatus) {
                std::thread([handle] { stopRtcpeer(handle); }).join();
            } else if (order == kStopHeldPastEnd) {
                // The loop goes on once the stop is inside StopStreamFunc.
                stopper = std::thread([handle] { stopRtcpeer(handle); });
                EXPECT_TRUE(
                    peers::WaitUntil([&] { return stop_entered.load(); }, milliseconds(10000)));
            } else if (order == kStopAtRandom) {
                stopper = std::thread([handle, delay_ms] {
                    std::this_thread::sleep_for(milliseconds(delay_ms));
                    stopRtcpeer(handle);
                });
            }
        };
        Host().on_stop = [&](int32_t) {
            stop_entered.store(true);
            if (order == kStopHeldPastEnd) {
                EXPECT_TRUE(loop->WaitDone(milliseconds(10000)));
            }
        };
        const size_t stops_before = EventsOf(HostEvent::kStop).size();
        loop = std::make_unique<LoopThread>(handle);
        ASSERT_TRUE(remote.WaitAnswered());
        std::vector<SessionPeer*> peers{&remote.peer()};
        rtcpeer_test::DriveUntil(
            peers, [&] { return loop->done(); }, 30000);
        ASSERT_TRUE(loop->WaitDone(milliseconds(10000)));
        EXPECT_TRUE(failed.load());
        EXPECT_EQ(loop->result(), 0);
        if (order == kStopAfterEnd) {
            stopRtcpeer(handle);
        }
        if (stopper.joinable()) {
            stopper.join();
        }
        loop.reset();
        Host().on_status = nullptr;
        Host().on_stop = nullptr;
        const size_t stops = EventsOf(HostEvent::kStop).size() - stops_before;
        if (order == kStopAfterEnd) {
            EXPECT_EQ(stops, 0u);
        } else if (order != kStopAtRandom) {
            EXPECT_EQ(stops, 1u);
        } else {
            EXPECT_LE(stops, 1u);
        }
        // Freed once, and never again.
        EXPECT_EQ(Host().CountLogs("start delete my_peer"), freed_before + 1);
        stopRtcpeer(handle);
        EXPECT_EQ(EventsOf(HostEvent::kStop).size() - stops_before, stops);
        EXPECT_EQ(Host().CountLogs("start delete my_peer"), freed_before + 1);
        freed_before = Host().CountLogs("start delete my_peer");
    }
    EXPECT_EQ(Host().CountLogs("rtcpeer end"), 16);
}

// ------------------------------------------------------ strangers on the socket

// A fatal alert record (DTLS 1.2, epoch 0, handshake_failure): 15 bytes that
// end any handshake OpenSSL reads them in.
Bytes FatalAlert() {
    return {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40};
}

// A DTLS ClientHello offering DTLS-SRTP, as OpenSSL's client writes it.
Bytes ClientHello() {
    SSL_CTX* context = SSL_CTX_new(DTLS_client_method());
    Bytes hello;
    if (context == nullptr || SSL_CTX_set_tlsext_use_srtp(context, "SRTP_AES128_CM_SHA1_80") != 0) {
        SSL_CTX_free(context);
        return hello;
    }
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, 1400);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    if (length > 0) {
        hello.assign(data, data + length);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Lines of warning or error level the library wrote.
int WarningsAndErrors() {
    int n = 0;
    for (const auto& line : Host().Logs()) {
        n += line.level <= 2 ? 1 : 0;
    }
    return n;
}

using Attack = std::function<void(const rtcpeer_test::UdpSocket& stranger, uint16_t library_port)>;

// The library's session with our own remote peer, which starts a second
// after the answer: meanwhile a stranger on 127.0.0.2 attacks the library's
// socket, whose port the library's first binding request to the remote
// tells. The session still connects and hands out the media as fed
// (two seconds of it), and says what it dropped.
void ConnectsAndReceivesDespite(int32_t id, const Attack& attack) {
    const Media& media = rtcpeer_test::SharedClipMedia(6);
    ASSERT_GE(media.video.size(), 60u);
    FreshHost();
    LogDump dump;
    Host().keep_unit_bytes = 100000;
    RemotePeer remote;
    Host().answer = [&remote](int32_t, const std::string& offer, char* answer) {
        remote.Answer(offer, answer);
    };
    void* handle = Create(id, 3);
    ASSERT_NE(handle, nullptr);
    auto loop = std::make_unique<LoopThread>(handle);
    ASSERT_TRUE(remote.WaitAnswered());
    const auto answered = Clock::now();
    const uint16_t library_port = remote.peer().socket().PeekSenderPort(5000);
    ASSERT_NE(library_port, 0) << "no binding request from the library";
    rtcpeer_test::UdpSocket stranger("127.0.0.2");
    ASSERT_GE(stranger.fd(), 0);
    attack(stranger, library_port);
    std::this_thread::sleep_until(answered + milliseconds(1000));
    ASSERT_FALSE(loop->done()) << "the attack ended the session";

    ASSERT_TRUE(ConnectRemote(remote)) << "no connection";
    std::vector<int32_t> statuses;
    for (const auto& e : EventsOf(HostEvent::kStatus)) {
        statuses.push_back(e.value);
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{5, 4, 1}));

    Feeder feeder(remote.peer(), media);
    feeder.Start();
    std::vector<SessionPeer*> peers{&remote.peer()};
    rtcpeer_test::DriveUntil(
        peers, [&] { return feeder.video_fed() >= 60; }, 20000, [&] { feeder.FeedDue(); });
    rtcpeer_test::DriveUntil(
        peers, [] { return false; }, 500);
    std::vector<rtcpeer_test::HostUnit> video;
    size_t audio = 0;
    for (auto& u : Host().Units()) {
        if (u.kind == 0) {
            video.push_back(u);
        } else {
            ++audio;
        }
    }
    ASSERT_GE(video.size(), 59u);
    for (size_t k = 0; k < 59; ++k) {
        ASSERT_EQ(video[k].data, WithLongStartCodes(media.video[k])) << "video unit " << k;
    }
    EXPECT_GE(audio, 90u);
    EXPECT_FALSE(HasStatus(2));
    EXPECT_GE(Host().CountLogs("not an address ICE checked"), 1);

    stopRtcpeer(handle);
    ASSERT_TRUE(loop->WaitDone(milliseconds(5000)));
}

// One fatal alert from a stranger after the answer, before the peer's
// handshake, does not end the session.
TEST(RtcpeerApiStranger, FatalAlertBeforeThePeersHandshake) {
    ConnectsAndReceivesDespite(71, [](const rtcpeer_test::UdpSocket& stranger, uint16_t port) {
        ASSERT_TRUE(stranger.SendTo(port, FatalAlert()));
    });
}

// Five thousand ClientHellos from a stranger before the peer's handshake
// neither take the peer's place in it nor fill the host's log.
TEST(RtcpeerApiStranger, ClientHelloFloodBeforeThePeersHandshake) {
    const Bytes hello = ClientHello();
    ASSERT_GT(hello.size(), 13u);
    ASSERT_EQ(hello[0], 22);
    ConnectsAndReceivesDespite(72,
                               [&hello](const rtcpeer_test::UdpSocket& stranger, uint16_t port) {
                                   for (int i = 0; i < 5000; ++i) {
                                       ASSERT_TRUE(stranger.SendTo(port, hello));
                                       if (i % 100 == 99) {
                                           std::this_thread::sleep_for(milliseconds(2));
                                       }
                                   }
                               });
    // The drops are told a few times a second, with counts of the rest.
    EXPECT_LE(Host().CountLogs("not an address ICE checked"), 15);
    EXPECT_GE(Host().CountLogs("more lines like this one held back"), 1);
    EXPECT_LT(WarningsAndErrors(), 60);
}

// Once connected, a stranger's flood of alerts, ClientHellos, RTP and RTCP
// with the peer's SSRCs, and STUN without the password changes nothing: every
// unit arrives as fed, the session stays up, the state report counts the
// drops and the host's log stays short.
TEST(RtcpeerApiStranger, FloodAfterConnectingChangesNothing) {
    const Media& media = rtcpeer_test::SharedClipMedia(6);
    ASSERT_GE(media.video.size(), 150u);
    const Bytes hello = ClientHello();
    ASSERT_GT(hello.size(), 13u);
    FreshHost();
    LogDump dump;
    Host().keep_unit_bytes = 100000;
    RemotePeer remote;
    Host().answer = [&remote](int32_t, const std::string& offer, char* answer) {
        remote.Answer(offer, answer);
    };
    void* handle = Create(73, 3);
    ASSERT_NE(handle, nullptr);
    auto loop = std::make_unique<LoopThread>(handle);
    ASSERT_TRUE(remote.WaitAnswered());
    const uint16_t library_port = remote.peer().socket().PeekSenderPort(5000);
    ASSERT_NE(library_port, 0);
    ASSERT_TRUE(ConnectRemote(remote));

    Bytes rtp(200, 0x5A);
    rtp[0] = 0x80;
    rtp[1] = kVideoPt | 0x80;
    rtp[8] = kVideoSsrc >> 24;
    rtp[9] = (kVideoSsrc >> 16) & 0xFF;
    rtp[10] = (kVideoSsrc >> 8) & 0xFF;
    rtp[11] = kVideoSsrc & 0xFF;
    const Bytes rtcp = {0x81, 0xC9, 0, 7, 0, 0, 0x56, 0x78, 0, 0, 0x12, 0x34, 0, 0, 0, 0,
                        0,    0,    0, 0, 0, 0, 0,    0,    0, 0, 0,    0,    0, 0, 0, 0};
    rtcpeer_test::StunRequestSpec spec;
    spec.username = "stranger:x";
    const Bytes stun = rtcpeer_test::MakeBindingRequest(spec, "not the password");
    const Bytes* flood[] = {&hello, &rtp, &rtcp, &stun};
    rtcpeer_test::UdpSocket stranger("127.0.0.2");
    ASSERT_GE(stranger.fd(), 0);

    Feeder feeder(remote.peer(), media);
    feeder.Start();
    std::vector<SessionPeer*> peers{&remote.peer()};
    int sent = 0;
    rtcpeer_test::DriveUntil(
        peers, [&] { return feeder.Finished(); }, 40000,
        [&] {
            feeder.FeedDue();
            // From the second second on, 100 datagrams a turn up to 5,000.
            if (feeder.video_fed() < 30) {
                return;
            }
            for (int i = 0; i < 100 && sent < 5000; ++i, ++sent) {
                stranger.SendTo(library_port, i == 0 ? FatalAlert() : *flood[sent % 4]);
            }
        });
    rtcpeer_test::DriveUntil(
        peers, [] { return false; }, 500);
    EXPECT_EQ(sent, 5000);

    std::vector<rtcpeer_test::HostUnit> video, audio;
    for (auto& u : Host().Units()) {
        (u.kind == 0 ? video : audio).push_back(u);
    }
    ASSERT_GE(video.size(), media.video.size() - 1);
    for (size_t k = 0; k + 1 < media.video.size(); ++k) {
        ASSERT_EQ(video[k].data, WithLongStartCodes(media.video[k])) << "video unit " << k;
    }
    ASSERT_EQ(audio.size(), media.audio.size());
    for (size_t k = 0; k < media.audio.size(); ++k) {
        ASSERT_EQ(audio[k].data, media.audio[k]) << "audio unit " << k;
    }
    EXPECT_FALSE(HasStatus(2));
    std::regex unchecked("unchecked_source:(\\d+)");
    unsigned long most = 0;
    for (const auto& r : StateReports()) {
        std::smatch m;
        if (std::regex_search(r.text, m, unchecked)) {
            most = std::max(most, std::stoul(m[1]));
        }
    }
    EXPECT_GT(most, 0u) << "the state report counts what the stranger sent";
    EXPECT_LT(WarningsAndErrors(), 100);

    stopRtcpeer(handle);
    ASSERT_TRUE(loop->WaitDone(milliseconds(5000)));
    EXPECT_EQ(loop->result(), 0);
}

// In a child whose descriptors are used up once the answer is read, no
// socket can be made: startRtcpeer gives 5 and the handle stays for
// stopRtcpeer.
TEST(RtcpeerApiSession, NoSocketReturns5) {
    const int status = peers::RunInChild([] {
        FreshHost();
        int code = 0;
        {
            RemotePeer remote;
            Host().answer = [&remote](int32_t, const std::string& offer, char* answer) {
                remote.Answer(offer, answer);
            };
            // Used up at the last line before the socket (the answer's
            // encryption choice, level 3), given back at the socket's line:
            // the sanitizers need descriptors of their own for some checks.
            std::vector<int> spare;
            auto use_up = [&spare] {
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 8);
                setrlimit(RLIMIT_NOFILE, &limit);
                for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
                    spare.push_back(fd);
                }
            };
            auto give_back = [&spare] {
                for (int fd : spare) {
                    close(fd);
                }
                spare.clear();
            };
            Host().on_log = [&](const std::string& text) {
                if (text.find("Use DTLS-SRTP!") != std::string::npos) {
                    use_up();
                } else if (text.find("sockfd:") != std::string::npos) {
                    give_back();
                }
            };
            void* handle = createRtcpeer(61, "stream", 3, nullptr);
            if (handle == nullptr) {
                return 10;
            }
            const int32_t result = startRtcpeer(handle);
            give_back();
            if (result != 5) {
                code = 20 + result;
            } else if (Host().CountLogs("CreatUdpSocket, couldn't create socket") != 1 ||
                       Host().CountLogs("sockfd: -1") != 1) {
                code = 11;
            } else if (Host().CountLogs("start delete my_peer") != 0) {
                code = 12;
            } else if (Host().CountLogs("Use DTLS-SRTP!") != 1) {
                code = 14;
            }
            stopRtcpeer(handle);
            if (code == 0 && (Host().CountLogs("start delete my_peer") != 1 ||
                              EventsOf(HostEvent::kStop).size() != 1)) {
                code = 13;
            }
        }
        return code;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
