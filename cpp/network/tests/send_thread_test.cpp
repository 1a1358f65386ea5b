// The RTMP send thread against a link that records its messages: which
// queue head goes first, audio held for video, the drop rules and their
// congestion event, the AAC and AVC sequence headers, the metadata, the
// unit layout of video tags, time stamps across an encoder restart, the
// watchdog, and the events of failed connects and sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/log/zvlog.h"
#include "network/H264Units.h"
#include "network/RTMPSendThread.h"
#include "network/ZVSMediaPacket.h"
#include "network/testing/recording_publish_link.h"
#include "peers/lines.h"
#include "peers/wait.h"

using namespace std::chrono_literals;

namespace {

// Allocated once and never freed, so the sender thread can still report events while statics are
// being torn down.
std::mutex& g_eventLock = *new std::mutex;
std::vector<int>& g_events = *new std::vector<int>;

// Called on the sender thread, hence the lock around the shared list.
void OnEvent(void*, int eventId, const char*) {
    std::lock_guard<std::mutex> guard(g_eventLock);
    g_events.push_back(eventId);
}

// Returns a copy taken under the lock so callers can iterate without holding it.
std::vector<int> Events() {
    std::lock_guard<std::mutex> guard(g_eventLock);
    return g_events;
}

int EventCount(int id) {
    int n = 0;
    for (int e : Events())
        n += e == id;
    return n;
}

// Every log line goes into ProgramLines, where the tests count exact messages.
void CaptureLog(const zvclogger_info*, const char* line) {
    peers::ProgramLines().Add(0, line);
}

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back((char)v);
    return out;
}

// Bits written most significant first, with emulation prevention added as
// an encoder does.
class BitWriter {
public:
    // Appends the low `count` bits of value, most significant first, one int per bit.
    void Bits(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            bits_.push_back((value >> i) & 1);
    }
    // Exp-Golomb: code = value + 1, length = floor(log2(code)); writes `length` zeros, then code
    // in length + 1 bits. For value 2: code 3, length 1, bits 0 1 1.
    void Ue(uint32_t value) {
        uint64_t code = (uint64_t)value + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        Bits(0, length);
        Bits(code, length + 1);
    }
    // Adds the stop bit, pads with zeros to a byte, packs the bits, then inserts 0x03 before any
    // byte of 3 or less that follows two zero bytes: 00 00 01 becomes 00 00 03 01. The zero run
    // restarts after each insertion.
    std::string Rbsp() {
        Bits(1, 1);
        while (bits_.size() % 8)
            bits_.push_back(0);
        std::string raw;
        for (size_t i = 0; i < bits_.size(); i += 8) {
            int byte = 0;
            for (int b = 0; b < 8; ++b)
                byte = (byte << 1) | bits_[i + b];
            raw.push_back((char)byte);
        }
        std::string out;
        int zeros = 0;
        for (char c : raw) {
            if (zeros >= 2 && (uint8_t)c <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            zeros = c == 0 ? zeros + 1 : 0;
            out.push_back(c);
        }
        return out;
    }

private:
    std::vector<int> bits_;
};

// A baseline SPS of width x height, with VUI timing when `timeScale` is set.
std::string Sps(int width, int height, uint32_t timeScale = 0, uint32_t unitsInTick = 1,
                int profile = 66) {
    // Profile byte, a zero constraint byte, then level 30.
    BitWriter w;
    w.Bits(profile, 8);
    w.Bits(0, 8);
    w.Bits(30, 8);
    w.Ue(0);  // id
    // Profile 100 adds chroma format 1 and zero bit-depth fields plus two zero flags ahead of the
    // common fields.
    if (profile == 100) {
        w.Ue(1);  // 4:2:0
        w.Ue(0);
        w.Ue(0);
        w.Bits(0, 1);
        w.Bits(0, 1);
    }
    w.Ue(0);  // log2_max_frame_num_minus4
    w.Ue(2);  // poc type
    w.Ue(1);  // refs
    w.Bits(0, 1);
    // Sizes are written in 16-pixel macroblocks, so width and height must be multiples of 16: 320
    // x 240 gives 19 and 14. This is why the table uses 1088 rather than 1080.
    w.Ue(width / 16 - 1);
    w.Ue(height / 16 - 1);
    w.Bits(1, 1);  // frame_mbs_only
    w.Bits(1, 1);  // direct_8x8
    w.Bits(0, 1);  // cropping
    w.Bits(timeScale ? 1 : 0, 1);
    // Timing info with a fixed frame rate; a parser reading time_scale / (2 x units_in_tick) gets
    // 30 / 2 = 15 for Sps(320, 240, 30, 1).
    if (timeScale) {
        w.Bits(0, 4);  // aspect, overscan, signal type, chroma location
        w.Bits(1, 1);
        w.Bits(unitsInTick, 32);
        w.Bits(timeScale, 32);
        w.Bits(1, 1);
        w.Bits(0, 5);  // hrd, hrd, pic_struct, bitstream restriction
    }
    // The one-byte NAL header goes in front of the escaped payload.
    return Bytes({0x67}) + w.Rbsp();
}

const std::string kPps = Bytes({0x68, 0xCE, 0x3C, 0x80});
const std::string kSei = Bytes({0x06, 0x05, 0x01, 0xAA, 0x80});
const std::string kAud = Bytes({0x09, 0xF0});
// The byte taken from n makes units from different calls tell apart in the tag checks.
std::string Idr(int n) {
    return Bytes({0x65, 0x88, 0x84, n & 0xFF, 0x21});
}
std::string Slice(int n) {
    return Bytes({0x41, 0x9A, n & 0xFF, 0x02});
}
const std::string kCode4 = Bytes({0, 0, 0, 1});
const std::string kCode3 = Bytes({0, 0, 1});

std::string KeyFrame(const std::string& sps = Sps(320, 240)) {
    return kCode4 + sps + kCode4 + kPps + kCode4 + Idr(0);
}
std::string InterFrame(int n = 1) {
    return kCode4 + Slice(n);
}

// The units of a video tag body after its 5-byte head.
std::vector<std::string> TagUnits(const std::string& body) {
    std::vector<std::string> units;
    size_t at = 5;
    while (at + 4 <= body.size()) {
        uint32_t length = ((uint8_t)body[at] << 24) | ((uint8_t)body[at + 1] << 16) |
                          ((uint8_t)body[at + 2] << 8) | (uint8_t)body[at + 3];
        if (at + 4 + length > body.size())
            break;
        units.push_back(body.substr(at + 4, length));
        at += 4 + length;
    }
    EXPECT_EQ(at, body.size()) << "a unit runs past the tag";
    return units;
}

// Skips one marker byte after the first occurrence of the name and reads the next 8 bytes as a
// big-endian double, hence the + 9 bound; returns -1 when the name is missing or the body is too
// short.
double AmfNumberAfter(const std::string& body, const std::string& name) {
    size_t at = body.find(name);
    if (at == std::string::npos || at + name.size() + 9 > body.size())
        return -1;
    const char* p = body.data() + at + name.size() + 1;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | (uint8_t)p[i];
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

std::atomic<uint64_t> g_fakeNow{0};
// Each query moves time on by 1000, so the watchdog's 30 seconds pass after about 30 queries
// rather than real waiting.
uint64_t FakeClock() {
    return g_fakeNow += 1000;
}

class SendThread : public ::testing::Test {
protected:
    // Also called again inside table loops to reset events, log lines and the link between cases;
    // level 0 lets every line reach the appender.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_eventLock);
            g_events.clear();
        }
        peers::ProgramLines().Clear();
        zvclogger_set_appender(&CaptureLog);
        zvclogger_set_min_level(0);
        link_ = std::make_shared<RecordingLinkState>();
    }
    // Restores the real clock and the default log level, since both are process-wide.
    void TearDown() override {
        Stop();
        CZVRtmpSendThread::SetClockForTesting(nullptr);
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
    // A thread with the uploader's settings (duration drop, 15 frames,
    // 1,000 ms).
    CZVRtmpSendThread& Make(uint32_t modeFlags = ZV_SEND_MODE_DURATION_DROP, int sampleRate = 48000,
                            int channels = 1) {
        // The 12 here matches the frame rate the metadata reports for an SPS without timing.
        thread_ = std::make_unique<CZVRtmpSendThread>(
            "rtmp://127.0.0.1/live/key", "rtmp://127.0.0.1/live/key", false, nullptr, sampleRate,
            channels, modeFlags, 12, 15, &OnEvent, RecordingPublishLink::Factory(link_));
        thread_->setLimits(false, 15, 1000);
        return *thread_;
    }
    void Run() {
        runner_ = std::thread([this] { thread_->OnThreadRun(); });
    }
    // The running flag is cleared and the link released before joining, so a loop held on the link
    // can end and join cannot hang.
    void Stop() {
        if (!thread_)
            return;
        thread_->m_bRunning = false;
        link_->Release();
        if (runner_.joinable())
            runner_.join();
        thread_.reset();
    }
    // Polls for up to 5 s; false means the messages never came.
    bool WaitMessages(size_t count) {
        return peers::WaitUntil([&] { return link_->Messages().size() >= count; }, 5s);
    }
    // A pts of -1 means "same as dts", which is what most tests want.
    void PushVideo(const std::string& frame, int type, int64_t dts, int64_t pts = -1) {
        thread_->PushVideoPacket((const uint8_t*)frame.data(), (uint32_t)frame.size(), type, 0,
                                 pts < 0 ? dts : pts, dts);
    }
    // The default 3-byte frame reappears after the 0xAF 0x01 head in the sent audio body.
    void PushAudio(uint32_t stamp, const std::string& frame = Bytes({0x21, 0x10, 0x04})) {
        ASSERT_EQ(
            thread_->PushAudioPacket((const uint8_t*)frame.data(), (uint32_t)frame.size(), stamp),
            0);
    }
    ZVSRtmpSendStats Stats() { return thread_->GetSendStats(); }

    std::shared_ptr<RecordingLinkState> link_;
    std::unique_ptr<CZVRtmpSendThread> thread_;
    std::thread runner_;
};

// --- order of the queue heads ---

TEST_F(SendThread, OlderHeadGoesFirstAndTiesGoToVideo) {
    // At 40 the video head ties and goes first, leaving the audio waiting for more video; at 39
    // the audio is older and goes out before the metadata.
    struct Case {
        uint32_t audioStamp;
        std::vector<int> types;  // after the AAC header
    } cases[] = {
        // Metadata, sequence header, frame; the audio then waits for video.
        {40, {18, 9, 9}},
        {39, {8, 18, 9, 9}},
    };
    for (const auto& c : cases) {
        // Each case gets fresh events, log and link; Stop ends the case's thread so the next Make
        // starts clean.
        SetUp();
        Make();
        PushAudio(c.audioStamp);
        PushVideo(KeyFrame(), 0, 40);
        Run();
        ASSERT_TRUE(WaitMessages(c.types.size() + 1));
        // The pause, then the exact size check, prove nothing further goes out after the expected
        // messages.
        std::this_thread::sleep_for(100ms);
        auto messages = link_->Messages();
        ASSERT_EQ(messages.size(), c.types.size() + 1);
        EXPECT_EQ(messages[0].body, Bytes({0xAF, 0x00, 0x11, 0x88}));
        for (size_t i = 0; i < c.types.size(); ++i)
            EXPECT_EQ(messages[i + 1].type, c.types[i]) << "audio at " << c.audioStamp << ", " << i;
        // Event 11002, publishing, is raised once per run.
        EXPECT_EQ(EventCount(11002), 1);
        Stop();
    }
}

TEST_F(SendThread, AudioWaitsForVideoUntilMoreThan250AreQueued) {
    Make();
    // 250 audio items 21 apart and no video: the queue is at its limit, not over it, so nothing is
    // sent.
    for (int i = 0; i < 250; ++i)
        PushAudio(100 + i * 21);
    Run();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(link_->Messages().empty());
    PushAudio(100 + 250 * 21);
    // The 251st item puts the queue over the limit: the AAC header and the oldest item (stamp 100)
    // go out, and the queue is back at 250.
    ASSERT_TRUE(WaitMessages(2));
    std::this_thread::sleep_for(200ms);
    auto messages = link_->Messages();
    ASSERT_EQ(messages.size(), 2u) << "one audio item per query while over the limit";
    EXPECT_EQ(messages[1].timeStamp, 100u);
    EXPECT_EQ(Stats().audioQueueLength, 250u);
}

TEST_F(SendThread, PureAudioSendsAtOnceAndReportsPublishingAfterTheAacHeader) {
    struct Case {
        int rate, channels;
        std::string config;
    } cases[] = {{48000, 1, Bytes({0x11, 0x88})}, {44100, 2, Bytes({0x12, 0x10})}};
    for (const auto& c : cases) {
        SetUp();
        // Pure audio needs no video, so the AAC header goes out at stamp 0 and the frame follows
        // at once.
        Make(ZV_SEND_MODE_PURE_AUDIO | ZV_SEND_MODE_DURATION_DROP, c.rate, c.channels);
        PushAudio(100);
        Run();
        ASSERT_TRUE(WaitMessages(2));
        auto messages = link_->Messages();
        EXPECT_EQ(messages[0].type, 8);
        EXPECT_EQ(messages[0].channel, 4);
        EXPECT_EQ(messages[0].timeStamp, 0u);
        EXPECT_EQ(messages[0].body, Bytes({0xAF, 0x00}) + c.config);
        EXPECT_EQ(messages[1].body, Bytes({0xAF, 0x01, 0x21, 0x10, 0x04}));
        EXPECT_EQ(messages[1].timeStamp, 100u);
        EXPECT_EQ(EventCount(11002), 1);
        Stop();
    }
}

TEST_F(SendThread, ASampleRateOutsideTheTableFailsTheFirstSend) {
    // 47000 is not in the rate table, so building the AAC header fails and the loop ends with
    // event 0 before anything is sent.
    Make(ZV_SEND_MODE_PURE_AUDIO, 47000, 1);
    PushAudio(100);
    Run();
    ASSERT_TRUE(peers::WaitUntil([] { return EventCount(0) == 1; }, 5s));
    EXPECT_TRUE(link_->Messages().empty());
    EXPECT_EQ(peers::ProgramLines().Count("no support for current sampleRate[47000]"), 1u);
}

// --- drop rules (nothing is sent: the thread is not started) ---

TEST_F(SendThread, DurationDropCutsToTheNewestKeyFrameOrWaitsForOne) {
    // The thread is never run, so every drop decision is taken at push time and read back from the
    // statistics.
    struct Frame {
        int type;
        int64_t dts;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        uint32_t queued, dropped;
        bool congestion;
    };
    std::vector<Frame> keyThen13;
    keyThen13.push_back({0, 0});
    for (int i = 1; i <= 13; ++i)
        keyThen13.push_back({1, i * 10});
    auto fifteenthKey = keyThen13;
    fifteenthKey.push_back({0, 140});
    auto fifteenthInter = keyThen13;
    fifteenthInter.push_back({1, 140});
    std::vector<Frame> noKey;
    for (int i = 0; i < 15; ++i)
        noKey.push_back({1, i * 10});
    auto waitsForKey = noKey;
    // Not counted as dropped: the expected dropped count stays 15 while only the key frame at 170
    // and the frame after it are queued.
    waitsForKey.push_back({1, 160});  // discarded: no key frame yet
    waitsForKey.push_back({0, 170});
    waitsForKey.push_back({1, 180});
    // Each case expects at most one congestion event; the span cases cut to the newest key frame
    // only when the span exceeds 1,000 ms, 1,001 but not 1,000.
    const Case cases[] = {
        {"14 frames stay", keyThen13, 14, 0, false},
        {"a 15th key frame keeps itself", fifteenthKey, 1, 14, true},
        // The oldest frame is the newest key frame: nothing in front of it.
        {"a 15th inter frame with the key frame first", fifteenthInter, 15, 0, false},
        {"no key frame queued drops all", noKey, 0, 15, true},
        {"then waits for the next key frame", waitsForKey, 2, 15, true},
        {"a span over 1,000 ms", {{0, 0}, {1, 500}, {0, 1001}}, 1, 2, true},
        {"a span of 1,000 ms stays", {{0, 0}, {1, 500}, {0, 1000}}, 3, 0, false},
    };
    for (const auto& c : cases) {
        SetUp();
        Make();
        for (const auto& f : c.frames)
            PushVideo(f.type == 0 ? KeyFrame() : InterFrame(), f.type, f.dts);
        auto stats = Stats();
        EXPECT_EQ(stats.videoQueueLength, c.queued) << c.name;
        EXPECT_EQ(stats.videoFramesDropped, c.dropped) << c.name;
        EXPECT_EQ(EventCount(11003), c.congestion ? 1 : 0) << c.name;
        thread_.reset();
    }
}

TEST_F(SendThread, KeyFrameDropModeDropsOnlyAtAKeyFrameAndOnlyWhenEnabled) {
    for (bool enabled : {true, false}) {
        SetUp();
        // Mode 0 with the key-frame flag on: limits are only acted on when a key frame arrives,
        // and then only if m_bDropEnable is set.
        Make(0);
        thread_->setLimits(true, 15, 1000);
        thread_->m_bDropEnable = enabled;
        PushVideo(KeyFrame(), 0, 0);
        for (int i = 1; i < 20; ++i)
            PushVideo(InterFrame(), 1, i * 100);  // past both limits: no key frame, no drop
        EXPECT_EQ(Stats().videoFramesDropped, 0u);
        // With dropping enabled this key frame discards all 20 older frames and stays alone;
        // otherwise all 21 remain.
        PushVideo(KeyFrame(), 0, 2000);
        auto stats = Stats();
        EXPECT_EQ(stats.videoQueueLength, enabled ? 1u : 21u);
        EXPECT_EQ(stats.videoFramesDropped, enabled ? 20u : 0u);
        thread_.reset();
    }
}

TEST_F(SendThread, AudioIsCutToTwentyTimesTheVideoLengthOnlyWhenDroppingIsEnabled) {
    for (bool enabled : {true, false}) {
        SetUp();
        Make();
        thread_->m_bDropEnable = enabled;
        // 310 items with the video limit of 15 cut the queue to 15 x 20 = 300, dropping 10 and
        // raising one congestion event.
        for (int i = 0; i < 310; ++i)
            PushAudio(i * 21);
        auto stats = Stats();
        EXPECT_EQ(stats.audioQueueLength, enabled ? 300u : 310u);
        EXPECT_EQ(stats.audioFramesDropped, enabled ? 10u : 0u);
        EXPECT_EQ(EventCount(11003), enabled ? 1 : 0);
        // The byte total counts all 310 pushes, dropped ones included.
        EXPECT_EQ(stats.audioBytesQueued, 310u * 3);
        thread_.reset();
    }
}

TEST_F(SendThread, CongestionIsReportedAgainOnlyAfter16FramesWentOut) {
    Make();
    // Allow(0) holds the link, so frames taken from the queue wait to be sent.
    link_->Allow(0);
    Run();
    // An episode: 15 inter frames without a key frame are all dropped.
    auto congest = [&](int64_t base) {
        for (int i = 0; i < 15; ++i)
            PushVideo(InterFrame(), 1, base + i);
    };
    PushVideo(KeyFrame(), 0, 1);  // taken at once; its first send waits
    // Waiting until the key frame has left the queue means the following 15 inter frames find no
    // key frame and are all dropped, which starts the first episode.
    ASSERT_TRUE(peers::WaitUntil([&] { return Stats().videoQueueLength == 0; }, 5s));
    congest(10);
    EXPECT_EQ(EventCount(11003), 1);
    // AAC header, metadata, sequence header, the key frame, then 15 frames:
    // 16 frames went out, so the next episode is reported.
    int64_t dts = 100;
    auto sendFrames = [&](int frames, size_t total) {
        for (int i = 0; i < frames; ++i)
            PushVideo(i == 0 ? KeyFrame() : InterFrame(), i == 0 ? 0 : 1, dts++);
        link_->Allow(frames + 4);
        ASSERT_TRUE(WaitMessages(total));
        link_->Allow(0);
    };
    sendFrames(1, 4);
    // By message 18 the three headers and 15 frames are out, all since the first episode: one
    // short of what re-arms the report.
    for (int i = 1; i < 15; ++i) {
        PushVideo(InterFrame(), 1, dts++);
        link_->Allow(1);
        ASSERT_TRUE(WaitMessages(4 + i));
    }
    link_->Allow(0);
    congest(1000);  // 15 frames out: still the same episode
    EXPECT_EQ(EventCount(11003), 1);
    PushVideo(KeyFrame(), 0, 2000);
    link_->Allow(1);
    // Message 19 is the 16th frame out, so the episode at 3000 is reported as a second event.
    ASSERT_TRUE(WaitMessages(19));
    link_->Allow(0);
    congest(3000);
    EXPECT_EQ(EventCount(11003), 2);
}

// --- key frames, sequence headers and metadata ---

TEST_F(SendThread, SequenceHeaderAndMetadataGoOutOnlyWhenParameterSetsChange) {
    Make();
    std::string sps = Sps(640, 352, 30, 1);
    std::string other = Sps(320, 240);
    PushVideo(KeyFrame(sps), 0, 100);
    // pts 180 against dts 140 puts a composition time of 40 into the tag head.
    PushVideo(InterFrame(), 1, 140, 180);
    // Same SPS again, so no new metadata or sequence header; the different SPS at 220 brings both.
    PushVideo(KeyFrame(sps), 0, 180);
    PushVideo(KeyFrame(other), 0, 220);
    Run();
    ASSERT_TRUE(WaitMessages(9));
    auto m = link_->Messages();
    // AAC header, metadata, AVC header, key, inter, key, metadata, AVC header, key.
    std::vector<int> types;
    for (const auto& message : m)
        types.push_back(message.type);
    EXPECT_EQ(types, (std::vector<int>{8, 18, 9, 9, 9, 9, 18, 9, 9}));
    const std::string& meta = m[1].body;
    EXPECT_EQ(meta.size(), 131u);
    EXPECT_NE(meta.find("SDK-Live"), std::string::npos);
    EXPECT_EQ(AmfNumberAfter(meta, "width"), 640);
    EXPECT_EQ(AmfNumberAfter(meta, "height"), 352);
    EXPECT_EQ(AmfNumberAfter(meta, "framerate"), 15) << "time_scale 30 / (2 x 1)";
    EXPECT_EQ(AmfNumberAfter(meta, "videocodecid"), 7);
    EXPECT_EQ(AmfNumberAfter(m[6].body, "framerate"), 12) << "no VUI: the default";
    // The record takes bytes 1 to 3 of the SPS, one SPS with a two-byte length and one PPS of
    // length 4; the single length byte assumes the SPS is under 256 bytes.
    std::string record = Bytes({0x17, 0, 0, 0, 0, 0x01}) + sps.substr(1, 3) +
                         Bytes({0xFF, 0xE1, 0, (int)sps.size()}) + sps + Bytes({0x01, 0, 4}) + kPps;
    EXPECT_EQ(m[2].body, record);
    EXPECT_EQ(m[2].timeStamp, 100u);
    EXPECT_EQ(m[3].body.substr(0, 5), Bytes({0x17, 0x01, 0, 0, 0}));
    EXPECT_EQ(m[4].body.substr(0, 5), Bytes({0x27, 0x01, 0, 0, 40})) << "composition time";
    EXPECT_EQ(m[4].timeStamp, 140u);
    EXPECT_EQ(EventCount(11002), 1);
}

TEST_F(SendThread, EncoderRestartKeepsVideoStampsIncreasing) {
    Make();
    Run();
    PushVideo(KeyFrame(Sps(320, 240)), 0, 50000);
    // Sent before the restart's frames come: queued together they span more
    // than a second and the older would be dropped.
    ASSERT_TRUE(WaitMessages(4));
    // The restart drops dts from 50000 to 100; the offset 49901 = 50000 - 100 + 1 puts the new key
    // frame at 50001, one past the last stamp.
    PushVideo(KeyFrame(Sps(640, 480)), 0, 100);
    PushVideo(InterFrame(), 1, 140);
    ASSERT_TRUE(WaitMessages(8));
    auto m = link_->Messages();
    EXPECT_EQ(m[3].timeStamp, 50000u);
    EXPECT_EQ(m[4].type, 18);
    // Metadata, sequence header and key frame share the shifted stamp; the inter frame keeps its
    // 40 ms lead at 50041.
    EXPECT_EQ(m[4].timeStamp, 100u + 49901);
    EXPECT_EQ(m[5].timeStamp, 100u + 49901);
    EXPECT_EQ(m[6].timeStamp, 100u + 49901);
    EXPECT_EQ(m[7].timeStamp, 140u + 49901);
    EXPECT_EQ(peers::ProgramLines().Count("adjust dts offset to[49901]"), 1u);
}

TEST_F(SendThread, ParameterSetsOf1024BytesAreRefused) {
    Make();
    std::string sps = Sps(320, 240);
    // 1000 bytes of SPS plus 24 of PPS make 1024, which is refused: the loop ends with event 0 and
    // no video message.
    sps.resize(1000, (char)0x55);
    std::string pps = kPps;
    pps.resize(24, (char)0x55);
    PushVideo(kCode4 + sps + kCode4 + pps + kCode4 + Idr(0), 0, 100);
    Run();
    ASSERT_TRUE(peers::WaitUntil([] { return EventCount(0) == 1; }, 5s));
    for (const auto& m : link_->Messages())
        EXPECT_NE(m.type, 9);
    EXPECT_EQ(peers::ProgramLines().Count("sps len : 1000, pps len : 24, too long"), 1u);
}

TEST_F(SendThread, EveryUnitGoesOutWithItsOwnLength) {
    struct Case {
        const char* name;
        std::string frame;
        int type;
        std::vector<std::string> units;
    } cases[] = {
        {"SPS PPS SEI IDR, the last two with 3-byte codes",
         kCode4 + Sps(320, 240) + kCode4 + kPps + kCode3 + kSei + kCode3 + Idr(0),
         0,
         {kSei, Idr(0)}},
        {"an access-unit delimiter in front",
         kAud.empty() ? "" : kCode4 + kAud + KeyFrame(),
         0,
         {Idr(0)}},
        {"a 4-slice inter frame",
         kCode4 + Slice(1) + kCode3 + Slice(2) + kCode4 + Slice(3) + kCode3 + Slice(4),
         1,
         {Slice(1), Slice(2), Slice(3), Slice(4)}},
        {"zero bytes in front of the first code", Bytes({0, 0}) + kCode4 + Slice(5), 1, {Slice(5)}},
    };
    for (const auto& c : cases) {
        SetUp();
        Make();
        // An inter frame case is preceded by a key frame, so its tag is the fifth message rather
        // than the fourth.
        if (c.type == 1)
            PushVideo(KeyFrame(), 0, 10);
        PushVideo(c.frame, c.type, 100);
        Run();
        ASSERT_TRUE(WaitMessages(c.type == 1 ? 5 : 4)) << c.name;
        auto m = link_->Messages();
        // The tested frame is always the last message sent.
        EXPECT_EQ(TagUnits(m.back().body), c.units) << c.name;
        Stop();
    }
}

TEST_F(SendThread, FramesWithoutAStartOrParameterSetsEndTheLoopWithEvent0) {
    struct Case {
        const char* name;
        std::string frame;
        int type;
        const char* line;
    } cases[] = {
        {"no start code", Bytes({0x41, 0x9A, 0, 0, 0}), 1, "This is not the frame start!"},
        {"key frame without SPS and PPS", kCode4 + Idr(0), 0, "Read nalu for SPS PPS failed"},
    };
    for (const auto& c : cases) {
        SetUp();
        Make();
        PushVideo(c.frame, c.type, 100);
        Run();
        ASSERT_TRUE(peers::WaitUntil([] { return EventCount(0) == 1; }, 5s)) << c.name;
        EXPECT_EQ(peers::ProgramLines().Count(c.line), 1u) << c.name;
        // The loop ends by itself here, so the join comes before checking that the link was
        // closed.
        runner_.join();
        EXPECT_TRUE(link_->closed);
        Stop();
    }
}

// --- the loop's ends ---

TEST_F(SendThread, ConnectFailureRaisesEvent1AndSendFailureEvent0) {
    link_->failConnect = true;
    Make();
    Run();
    runner_.join();
    // A failed connect raises event 1 only; a failed send below raises event 0 only and leaves
    // nothing queued.
    EXPECT_EQ(Events(), std::vector<int>{1});
    SetUp();
    Make();
    link_->failSend = true;
    PushVideo(KeyFrame(), 0, 100);
    Run();
    runner_.join();
    EXPECT_EQ(Events(), std::vector<int>{0});
    EXPECT_EQ(Stats().videoQueueLength, 0u) << "the loop frees what is queued";
}

TEST_F(SendThread, AThreadStoppedBeforeItRanConnectsNothing) {
    Make();
    thread_->m_bRunning = false;
    Run();
    runner_.join();
    // No address was ever requested from the link, so no connect was tried.
    EXPECT_TRUE(link_->AddressUrls().empty());
    EXPECT_TRUE(Events().empty());
}

TEST_F(SendThread, ThirtySecondsWithoutVideoEndTheLoopWith11013Only) {
    CZVRtmpSendThread::SetClockForTesting(&FakeClock);
    Make();
    Run();
    ASSERT_TRUE(peers::WaitUntil([] { return EventCount(11013) == 1; }, 10s));
    runner_.join();
    EXPECT_EQ(EventCount(0), 0);
    EXPECT_EQ(peers::ProgramLines().Count("no data for send Over 30s"), 1u);
    // Pure audio has no watchdog.
    SetUp();
    // The fake clock is still installed here, so 300 ms of real time is many fake seconds; the
    // absence of 11013 shows pure audio runs no watchdog.
    Make(ZV_SEND_MODE_PURE_AUDIO | ZV_SEND_MODE_DURATION_DROP);
    Run();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(EventCount(11013), 0);
}

// --- the H.264 reading under it ---

TEST(H264Units, SpsFieldsTable) {
    struct Case {
        std::string sps;
        int width, height, rate;
    } cases[] = {
        {Sps(320, 240, 30, 1), 320, 240, 15},
        {Sps(1920, 1088, 60000, 1001), 1920, 1088, 29},
        {Sps(640, 480), 640, 480, 0},
        {Sps(1280, 720, 50, 1, 100), 1280, 720, 25},
    };
    for (const auto& c : cases) {
        ZVSSpsInfo info;
        ASSERT_TRUE(zvf_parse_sps((const uint8_t*)c.sps.data(), c.sps.size(), &info));
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.frameRate, c.rate);
    }
    ZVSSpsInfo info;
    std::string cut = Sps(320, 240).substr(0, 4);
    EXPECT_FALSE(zvf_parse_sps((const uint8_t*)cut.data(), cut.size(), &info));
    EXPECT_FALSE(zvf_parse_sps((const uint8_t*)kPps.data(), kPps.size(), &info));
}

TEST(MediaPackets, DtsThatWouldNotIncreaseIsRaisedToThePreviousPlusOne) {
    // The first dts passes unchanged; later values not above the previous become previous + 1 (100
    // after 100 or 40 gives 101), and larger ones are kept.
    EXPECT_EQ(zvf_next_dts(0, 0, true), 0u);
    EXPECT_EQ(zvf_next_dts(100, 100, false), 101u);
    EXPECT_EQ(zvf_next_dts(100, 40, false), 101u);
    EXPECT_EQ(zvf_next_dts(100, 140, false), 140u);
}

}  // namespace
