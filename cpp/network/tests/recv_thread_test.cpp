// The receive thread against a scripted server: what reaches the callbacks
// (frames with their times, audio with its kind), the statistics, the end
// of a play after six empty reads, the arrival-gap warning, a failed
// connect. The clock and the pauses are the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/log/testing/captured_log.h"
#include "network/RTMPRecvThread.h"
#include "network/librtmp/testing/scripted_server.h"
#include "network/librtmp/testing/scripted_stream_client.h"

namespace {

// The script the next stream client plays (the factory takes no context).
std::shared_ptr<ScriptedStreamState>& g_script = *new std::shared_ptr<ScriptedStreamState>;

// The factory ignores its argument and hands each new client the current g_script, so Serve (or a
// fresh state) must be set before OnThreadRun connects.
CZVSyncNetClientWrapper* ScriptedClient(bool) {
    return new ScriptedStreamClient(g_script);
}

// Records every callback in arrival order; payload bytes are copied into strings while the
// callback runs, so the checks read nothing from the frame buffers afterwards.
struct Heard {
    std::vector<int> events;
    std::vector<ZVSRtmpVideoFrame> video;
    std::vector<std::string> videoData;
    std::vector<ZVSRtmpAudioFrame> audio;
    std::vector<std::string> audioData;
};

// A receive thread whose clock moves only when it pauses or a frame says.
class ScriptedRecvThread : public CZVRtmpRecvThread {
public:
    // The same Heard pointer is the user argument for all three callbacks, which is how the static
    // handlers find it.
    explicit ScriptedRecvThread(Heard* heard)
        : CZVRtmpRecvThread("rtmp://127.0.0.1/live/x", "rtmp://127.0.0.1/live/x", false, heard,
                            &OnEvent, &OnAudio, &OnVideo, 0, 0, &ScriptedClient) {}
    std::vector<int> pauses;
    // Starts at 1000, which is why the first video and audio times in the statistics read 1000
    // when no pause came before them.
    uint64_t clock = 1000;
    // Moves the clock this far after the next delivered video frame.
    uint64_t stepAfterVideo = 0;

    // Lets the static OnVideo reach the thread's clock; SetUp points it at the fixture's thread,
    // so only one scripted thread can be live at a time.
    static ScriptedRecvThread* current;

protected:
    uint64_t nowMs() override { return clock; }
    // Records the wait and advances the clock instead of sleeping, so a run over empty reads
    // finishes at once and its waits can be compared.
    void pauseMs(int ms) override {
        pauses.push_back(ms);
        clock += ms;
    }

private:
    static void OnEvent(void* user, int code, const char*) {
        static_cast<Heard*>(user)->events.push_back(code);
    }
    static void OnAudio(void* user, const ZVSRtmpAudioFrame* frame) {
        auto* heard = static_cast<Heard*>(user);
        heard->audio.push_back(*frame);
        heard->audioData.emplace_back((const char*)frame->data, frame->size);
    }
    static void OnVideo(void* user, const ZVSRtmpVideoFrame* frame) {
        auto* heard = static_cast<Heard*>(user);
        heard->video.push_back(*frame);
        heard->videoData.emplace_back((const char*)frame->data, frame->size);
        // The step is spent once: after one frame the clock jumps and stepAfterVideo returns to 0,
        // so later frames leave the clock alone.
        current->clock += current->stepAfterVideo;
        current->stepAfterVideo = 0;
    }
};

ScriptedRecvThread* ScriptedRecvThread::current = nullptr;

// kSps and kPps are the units the sequence header carries; kIdr fills key-frame bodies; kStart is
// what each unit is prefixed with when handed to the video callback.
const std::string kSps = Bytes({0x67, 0x42, 0xC0, 0x1E, 0xDA});
const std::string kPps = Bytes({0x68, 0xCE, 0x3C, 0x80});
const std::string kIdr = Bytes({0x65, 0x88, 0x84, 0x00});
const std::string kStart = Bytes({0, 0, 0, 1});

// Be(5, 2) and Be(4, 2) are the two-byte lengths of kSps (5 bytes) and kPps (4 bytes); changing
// either constant needs its length changed here.
std::string SequenceHeader() {
    return Bytes({0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}) + Be(5, 2) + kSps +
           Bytes({1}) + Be(4, 2) + kPps;
}

// Message type 9 is RTMP video and type 8 audio; both use the 4096 that Serve announces as the
// chunk size.
std::string Video(uint32_t stamp, const std::string& body) {
    return Message(6, 9, stamp, body, 4096, 1);
}

std::string Audio(uint32_t stamp, const std::string& body) {
    return Message(4, 8, stamp, body, 4096, 1);
}

class RecvThread : public ::testing::Test {
protected:
    // First in, last out: the code under test may log until it is gone.
    CapturedLog log_;

    void SetUp() override {
        thread_ = std::make_unique<ScriptedRecvThread>(&heard_);
        ScriptedRecvThread::current = thread_.get();
    }
    // The thread goes first so its client is destroyed before the script it reads is released.
    void TearDown() override {
        thread_.reset();
        g_script.reset();
    }
    // The server's bytes after the play started, with a larger chunk size.
    void Serve(const std::string& media) {
        g_script = std::make_shared<ScriptedStreamState>();
        // The type-1 message announces the 4096 chunk size the media messages are written with.
        g_script->input = PlayStarted() + Message(2, 1, 0, Be(4096, 4)) + media;
    }

    Heard heard_;
    std::unique_ptr<ScriptedRecvThread> thread_;
};

TEST_F(RecvThread, HandsOnFramesAndAudioWithTheirTimesAndCountsThem) {
    std::string key = Bytes({0x17, 1, 0, 0, 0}) + Be(4, 4) + kIdr;
    // dts 80 plus a composition offset of -10 from the three bytes after the packet type gives the
    // expected pts 70.
    std::string inter = Bytes({0x27, 1, 0xFF, 0xFF, 0xF6}) + Be(4, 4) + Bytes({0x41, 1, 2, 3});
    // Only the two frames reach the callback: the sequence header is folded into the first key
    // frame, the metadata message is not handed on, and the one-byte video message at 120 yields
    // no frame.
    Serve(Audio(0, Bytes({0xAF, 0, 0x12, 0x10})) + Video(0, SequenceHeader()) + Video(40, key) +
          Audio(46, Bytes({0xAF, 1, 0x21, 0x22})) + Video(80, inter) +
          Message(5, 18, 90, AmfString("onMetaData")) + Video(120, Bytes({0x17})));
    // Runs on the test thread and returns once the script is exhausted and the empty reads end the
    // play.
    thread_->OnThreadRun();

    ASSERT_EQ(heard_.video.size(), 2u);
    EXPECT_EQ(heard_.videoData[0], kStart + kSps + kStart + kPps + kStart + kIdr);
    EXPECT_EQ(heard_.video[0].frameType, 0);
    EXPECT_EQ(heard_.video[0].pts, 40);
    EXPECT_EQ(heard_.video[0].dts, 40);
    EXPECT_EQ(heard_.video[0].timestamp, 40u);
    // A B-frame shown before it is decoded.
    EXPECT_EQ(heard_.video[1].frameType, 1);
    EXPECT_EQ(heard_.video[1].pts, 70);
    EXPECT_EQ(heard_.video[1].dts, 80);

    ASSERT_EQ(heard_.audio.size(), 2u);
    EXPECT_EQ(heard_.audio[0].kind, kAudioAacSequenceHeader);
    EXPECT_EQ(heard_.audio[0].sampleRate, 44100);
    EXPECT_EQ(heard_.audio[0].channels, 2);
    EXPECT_EQ(heard_.audioData[0], Bytes({0x12, 0x10}));
    EXPECT_EQ(heard_.audio[1].kind, kAudioAacFrame);
    EXPECT_EQ(heard_.audio[1].timestamp, 46u);
    EXPECT_EQ(heard_.audio[1].codec, kFlvSoundAac);

    ZVSRtmpRecvStats stats = thread_->stats();
    // videoBytes counts every video body, the sequence header and the one-byte message included
    // (hence + 1); the payload count covers only what was delivered.
    EXPECT_EQ(stats.videoBytes, SequenceHeader().size() + key.size() + inter.size() + 1);
    EXPECT_EQ(stats.videoPayloadBytes, heard_.videoData[0].size() + heard_.videoData[1].size());
    // Two 4-byte audio bodies give 8 bytes; each carries a 2-byte payload after its 2-byte head,
    // giving 4.
    EXPECT_EQ(stats.audioBytes, 8u);
    EXPECT_EQ(stats.audioPayloadBytes, 4u);
    EXPECT_EQ(stats.serverAddress, "127.0.0.1:1935");
    EXPECT_EQ(stats.firstVideoTime, 1000);
    EXPECT_EQ(stats.firstAudioTime, 1000);
    EXPECT_GT(stats.startTime, 0);
    // The client built for this run has been destroyed by the time OnThreadRun returns.
    EXPECT_TRUE(g_script->deleted);
}

TEST_F(RecvThread, SixEmptyReadsEndThePlayAfterFiveWaitsOf50Ms) {
    // Only a sequence header, so no frame arrives and the loop waits out its empty reads: five 50
    // ms waits between six reads, 250 ms in all.
    Serve(Video(0, SequenceHeader()));
    thread_->OnThreadRun();
    EXPECT_EQ(thread_->pauses, std::vector<int>(5, 50));
    ASSERT_FALSE(heard_.events.empty());
    EXPECT_EQ(heard_.events.front(), 12001);
    EXPECT_EQ(heard_.events.back(), CZVRtmpRecvThread::kEventNoMedia);
    EXPECT_EQ(CapturedLog::Count("without receiving rtmp media packet over 250 ms"), 1);
    EXPECT_EQ(CapturedLog::Count("OnRecvPacket: rtmp recv thread loop finished"), 1);
}

TEST_F(RecvThread, TwoMessages600MsApartLogTheIntervalWarning) {
    std::string key = Bytes({0x17, 1, 0, 0, 0}) + Be(4, 4) + kIdr;
    // The clock jumps 600 after the first key frame, so the third message is read 600 ms after the
    // second and crosses the 500 ms gap.
    thread_->stepAfterVideo = 600;
    Serve(Video(0, SequenceHeader()) + Video(0, key) + Video(600, key));
    thread_->OnThreadRun();
    EXPECT_EQ(heard_.video.size(), 2u);
    EXPECT_EQ(CapturedLog::Count("OnRecvPacket packet-recv interval[600] > 500"), 1);
}

TEST_F(RecvThread, AFailedConnectRaisesEvent1AndReadsNothing) {
    // The constructor without a factory argument, and no callbacks, so the failure shows only in
    // the log.
    auto failing = std::make_unique<CZVRtmpRecvThread>("not a url", "not a url", false, &heard_,
                                                       nullptr, nullptr, nullptr, 0, 0);
    failing->OnThreadRun();
    // No callback given: nothing to hear, and nothing breaks.
    EXPECT_EQ(CapturedLog::Count("connectRtmp failed, invoke rtmp reconnect"), 2);

    // A server that says nothing: the handshake times out.
    g_script = std::make_shared<ScriptedStreamState>();
    thread_->OnThreadRun();
    EXPECT_EQ(heard_.events.back(), CZVRtmpRecvThread::kEventConnectFailed);
    // The connect fails without any pause being taken.
    EXPECT_TRUE(thread_->pauses.empty());
}

TEST_F(RecvThread, AfterStopNothingReachesTheOwner) {
    std::string key = Bytes({0x17, 1, 0, 0, 0}) + Be(4, 4) + kIdr;
    Serve(Video(0, SequenceHeader()) + Video(0, key));
    // Stopping before the run leaves OnThreadRun delivering nothing, yet a client is still built
    // and destroyed.
    thread_->stop();
    EXPECT_FALSE(thread_->running());
    thread_->OnThreadRun();
    EXPECT_TRUE(heard_.events.empty());
    EXPECT_TRUE(heard_.video.empty());
    EXPECT_TRUE(g_script->deleted);
}

}  // namespace
