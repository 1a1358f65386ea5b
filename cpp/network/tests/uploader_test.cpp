// The stream uploader over a link that records messages: rebasing of the
// first packet, reconnects and their limit, which events reach the
// listener, the pure-audio and drop settings kept across reconnects, the
// status figures, and the URL rewriting of fetched addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "basic/ZVCModule.h"
#include "basic/log/zvlog.h"
#include "network/ZVCStreamUploader.h"
#include "network/testing/recording_listener.h"
#include "network/testing/recording_publish_link.h"
#include "peers/lines.h"
#include "peers/wait.h"

using namespace std::chrono_literals;

namespace {

// The query holds the stream secret that the masking test searches the log for; with no fetched
// address list, the link should see this exact URL.
const std::string kUrl = "rtmp://live.example.com/live/key?zvSecret=s3cr3t&zvTime=1";

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back((char)v);
    return out;
}

// Installed as the logger's appender, it stores each log line in the shared program-lines store so
// tests can count lines that contain a text.
void CaptureLog(const zvclogger_info*, const char* line) {
    peers::ProgramLines().Add(0, line);
}

std::atomic<uint64_t> g_fakeNow{0};
// Each call adds 1000 to the shared counter and returns the sum, so successive readings go 1000,
// 2000, 3000 however little real time passes.
uint64_t FastClock() {
    return g_fakeNow += 1000;
}

class Uploader : public ::testing::Test {
protected:
    // Captured lines are cleared and every level (minimum 0) goes to the capture; a fresh link
    // state starts each test with no recorded addresses or messages.
    void SetUp() override {
        peers::ProgramLines().Clear();
        zvclogger_set_appender(&CaptureLog);
        zvclogger_set_min_level(0);
        link_ = std::make_shared<RecordingLinkState>();
    }
    void TearDown() override {
        if (uploader_) {
            link_->Release();
            uploader_.reset();
        }
        CZVRtmpSendThread::SetClockForTesting(nullptr);
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
    // Each uploader talks only to the recording link and listener, under the id the status test
    // looks up; setters may be called on the returned reference before start.
    ZVCStreamUploader& Make(ZVSUploadConfig config = {}) {
        uploader_ = std::make_shared<ZVCStreamUploader>(config);
        uploader_->setLinkFactoryForTesting(RecordingPublishLink::Factory(link_));
        uploader_->setNotifyListener(&listener_);
        uploader_->setID("uploader-test");
        return *uploader_;
    }
    // Each connection attempt records one address URL, so the count is the number of attempts so
    // far.
    bool WaitConnects(size_t count) {
        return peers::WaitUntil([&] { return link_->AddressUrls().size() >= count; }, 10s);
    }
    bool WaitMessages(size_t count) {
        return peers::WaitUntil([&] { return link_->Messages().size() >= count; }, 10s);
    }
    ZVSNALPacket Video(uint64_t dts, int type, const std::string& units) {
        ZVSNALPacket p;
        p.nalType = type;
        p.nalData = units;
        p.pts = p.dts = dts;
        return p;
    }

    std::shared_ptr<RecordingLinkState> link_;
    RecordingListener listener_;
    std::shared_ptr<ZVCStreamUploader> uploader_;
};

const std::string kKeyFrame =
    Bytes({0, 0, 0, 1,    0x67, 0x42, 0,    30, 0xF4, 0x05, 0x01, 0xE8, 0x40, 0,
           0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,  0,    0,    1,    0x65, 0x88});

// Audio at 5000 is the older packet and becomes 100, and video keeps its 40 offset on the same
// base: 5040 goes to 140.
TEST_F(Uploader, TheFirstPacketIsStampedAt100AndBothStreamsShareTheBase) {
    Make().start(kUrl);
    ASSERT_TRUE(WaitConnects(1));
    EXPECT_EQ(listener_.ReadyCalls(), 1);
    uploader_->sendAudioPacket(5000, Bytes({0x21, 0x10}));
    uploader_->sendVideoPacket(Video(5040, 0, kKeyFrame));
    ASSERT_TRUE(WaitMessages(5));
    auto m = link_->Messages();
    // AAC header, the audio frame (older), metadata, AVC header, key frame.
    EXPECT_EQ(m[1].type, 8);
    EXPECT_EQ(m[1].timeStamp, 100u);
    EXPECT_EQ(m[4].type, 9);
    EXPECT_EQ(m[4].timeStamp, 140u);
    EXPECT_EQ(link_->AddressUrls()[0], kUrl) << "no fetched list: the publish URL";
}

// Connects always fail and reconnects are 10 ms apart: one first try plus five reconnects, each
// reconnect raising 11016, then 11012 once.
TEST_F(Uploader, ConnectFailuresReconnectUpToTheLimitThenRaise11012) {
    ZVSUploadConfig config;
    config.reconnectInterval = 0.01;
    link_->failConnect = true;
    Make(config).start(kUrl);
    ASSERT_TRUE(peers::WaitUntil([&] { return listener_.Count(11012) == 1; }, 10s));
    // The extra wait lets any attempt beyond the limit show up, so a count of six shows the
    // attempts really stop.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(link_->AddressUrls().size(), 6u) << "the first try and five reconnects";
    EXPECT_EQ(listener_.Count(11016), 5);
    // Events 0 and 1 must never reach the listener, and each event that does carries EVT_TIME.
    for (const auto& e : listener_.Events()) {
        EXPECT_NE(e.id, 0);
        EXPECT_NE(e.id, 1);
        EXPECT_EQ(e.params.count("EVT_TIME"), 1u);
    }
    auto events = listener_.Events();
    EXPECT_EQ(events.back().params.at("EVT_MSG"), "auto reconnnect failed");
    EXPECT_EQ(events.front().params.at("EVT_MSG"), "auto reconnnect");
    EXPECT_EQ(uploader_->getIntStatus(ZV_UPLOAD_TCP_STARTS), 6);
    EXPECT_EQ(uploader_->getIntStatus(ZV_UPLOAD_QUIC_STARTS), 0);
}

TEST_F(Uploader, PureAudioSetDuringAPushHoldsForTheThreadOfAReconnect) {
    // With the fast clock the send thread's time jumps 1000 at each reading; the test still
    // expects no event 11013 after the reconnect.
    CZVRtmpSendThread::SetClockForTesting(&FastClock);
    ZVSUploadConfig config;
    config.reconnectInterval = 0.01;
    Make(config).start(kUrl);
    ASSERT_TRUE(WaitConnects(1));
    uploader_->setPureAudioMode(true);
    // The connection drops at the next send; the new thread starts with the
    // mode given, sends audio without waiting for video and runs no watchdog.
    link_->failNextSends = 1;
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (uint64_t t = 1000; feeding; t += 21) {
            uploader_->sendAudioPacket(t, Bytes({0x21, 0x10}));
            std::this_thread::sleep_for(5ms);
        }
    });
    bool audioAfterReconnect = peers::WaitUntil(
        [&] {
            // Audio messages whose second body byte is 1 are counted over both connections once a
            // second connect exists; twenty are needed, and no video is ever sent.
            if (link_->AddressUrls().size() < 2)
                return false;
            int audio = 0;
            for (const auto& m : link_->Messages())
                audio += m.type == 8 && m.body[1] == 1;
            return audio >= 20;
        },
        10s);
    feeding = false;
    feeder.join();
    EXPECT_TRUE(audioAfterReconnect);
    EXPECT_EQ(listener_.Count(11016), 1);
    EXPECT_EQ(listener_.Count(11013), 0);
    EXPECT_EQ(listener_.Count(11002), 1) << "pure audio: publishing after the AAC header";
}

// Pure audio set before start reaches the first send thread: the lone audio packet at 7000 is
// rebased to 100 with no video to wait for.
TEST_F(Uploader, SettingsGivenBeforeTheFirstThreadApplyToIt) {
    auto& uploader = Make();
    uploader.setPureAudioMode(true);
    uploader.start(kUrl);
    ASSERT_TRUE(WaitConnects(1));
    uploader.sendAudioPacket(7000, Bytes({0x21, 0x10}));
    ASSERT_TRUE(WaitMessages(2));
    EXPECT_EQ(link_->Messages()[1].timeStamp, 100u);
}

TEST_F(Uploader, StatusFiguresComeEveryTwoSecondsUnderTheModuleId) {
    auto& uploader = Make();
    uploader.start(kUrl);
    ASSERT_TRUE(WaitConnects(1));
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        uint64_t t = 10000;
        uploader.sendVideoPacket(Video(t, 0, kKeyFrame));
        // Inter frames are a five-byte prefix plus 2000 filler bytes, one every 40 ms with dts
        // stepping 40, about 25 a second.
        std::string inter = Bytes({0, 0, 0, 1, 0x41}) + std::string(2000, 'x');
        while (feeding) {
            t += 40;
            uploader.sendVideoPacket(Video(t, 1, inter));
            std::this_thread::sleep_for(40ms);
        }
    });
    ZVCStatusRegistry& registry = ZVCStatusRegistry::Instance();
    // The rate appears in the process-wide registry under the id set by Make; 8 s allow for the
    // first two-second report.
    bool ticked = peers::WaitUntil(
        [&] { return registry.getInt("uploader-test", ZV_UPLOAD_VIDEO_SENT_KBPS) > 0; }, 8s);
    feeding = false;
    feeder.join();
    ASSERT_TRUE(ticked);
    // About 25 frames of 2 kB a second: 390 kbit/s with 1,024 bits to the kbit.
    int64_t rate = uploader.getIntStatus(ZV_UPLOAD_VIDEO_SENT_KBPS);
    EXPECT_GT(rate, 150);
    EXPECT_LT(rate, 600);
    EXPECT_EQ(uploader.getStringStatus(ZV_UPLOAD_SERVER_ADDRESS), "127.0.0.1:1935");
    EXPECT_EQ(uploader.getIntStatus(ZV_UPLOAD_CONNECTED_TIME), 2);
    EXPECT_GT(uploader.getIntStatus(ZV_UPLOAD_VIDEO_BYTES_SENT), 2000);
    EXPECT_EQ(uploader.getIntStatus(ZV_UPLOAD_CHANNEL_TYPE), 0) << "the configured type";
    EXPECT_EQ(uploader.getIntStatus(ZV_UPLOAD_TCP_STARTS), 1);
}

// Host and any port give way to ip:port while path and query stay; localhost is left untouched,
// and hyphens or underscores in a host still get rewritten.
TEST(UploaderUrls, ReplaceUrlWithIpTable) {
    struct Case {
        std::string url, ip, port, expected;
    } cases[] = {
        {"rtmp://push.example.com/live/key", "10.1.2.3", "1935", "rtmp://10.1.2.3:1935/live/key"},
        {"rtmp://push.example.com:19350/live/key?a=1", "10.1.2.3", "80",
         "rtmp://10.1.2.3:80/live/key?a=1"},
        {"rtmp://localhost/live/key", "10.1.2.3", "1935", "rtmp://localhost/live/key"},
        {"rtmp://a-b.c_d.example/x/y", "1.2.3.4", "5", "rtmp://1.2.3.4:5/x/y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZVCStreamUploader::replaceUrlWithIp(c.url, c.ip, c.port), c.expected) << c.url;
}

// Rewriting logs the new URL exactly once, and no captured line may contain the secret from the
// query of kUrl.
TEST(UploaderUrls, LogLinesMaskTheStreamSecret) {
    peers::ProgramLines().Clear();
    zvclogger_set_appender(&CaptureLog);
    zvclogger_set_min_level(0);
    ZVCStreamUploader::replaceUrlWithIp(kUrl, "127.0.0.1", "1935");
    zvclogger_set_appender(nullptr);
    EXPECT_EQ(peers::ProgramLines().Count("new url:"), 1u);
    EXPECT_EQ(peers::ProgramLines().Count("s3cr3t"), 0u);
}

}  // namespace
