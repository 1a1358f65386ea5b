// The uploader publishing to real servers: pictures encoded with libx264
// (the first key frame carrying SPS, PPS and SEI; once with 4 slices per
// picture) and 48 kHz mono AAC from FFmpeg's encoder, fed in real time to
// nginx's RTMP module (recording) and to ffmpeg listening; what they wrote
// is read back with ffprobe and ffmpeg. Also a server that goes away and
// comes back during a push, with and without video.
#include <gtest/gtest.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <x264.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/ZVCModule.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "network/ZVCStreamUploader.h"
#include "network/testing/recording_listener.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/lines.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/quicserver.h"
#include "peers/wait.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 320, kHeight = 240, kFps = 25;
constexpr uint64_t kFirstStamp = 5000;  // the encoders' clock when the push starts

void CaptureLog(const zvclogger_info*, const char* line) {
    peers::ProgramLines().Add(0, line);
}

// libx264 through its C API: a moving test picture, a key frame every
// second with SPS and PPS in front (b_repeat_headers), Annex-B output.
class PictureEncoder {
public:
    explicit PictureEncoder(int slices) {
        x264_param_t param;
        x264_param_default_preset(&param, "veryfast", "zerolatency");
        param.i_width = kWidth;
        param.i_height = kHeight;
        param.i_fps_num = kFps;
        param.i_fps_den = 1;
        param.i_timebase_num = 1;
        param.i_timebase_den = 1000;
        param.i_keyint_max = kFps;
        param.b_repeat_headers = 1;
        param.b_annexb = 1;
        param.i_threads = 1;
        param.i_slice_count = slices;
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = 400;
        x264_param_apply_profile(&param, "high");
        encoder_ = x264_encoder_open(&param);
        x264_picture_alloc(&picture_, X264_CSP_I420, kWidth, kHeight);
    }
    ~PictureEncoder() {
        x264_picture_clean(&picture_);
        if (encoder_)
            x264_encoder_close(encoder_);
    }
    bool ok() const { return encoder_ != nullptr; }

    // One picture; false when the encoder held it back.
    bool Encode(int index, ZVSNALPacket* out) {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                picture_.img.plane[0][y * picture_.img.i_stride[0] + x] =
                    (uint8_t)((x + y + index * 4) & 0xFF);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < kHeight / 2; ++y)
                for (int x = 0; x < kWidth / 2; ++x)
                    picture_.img.plane[p][y * picture_.img.i_stride[p] + x] =
                        (uint8_t)(128 + ((x * p + index) & 63));
        picture_.i_pts = index * 1000 / kFps;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t encoded;
        int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &encoded);
        if (size <= 0)
            return false;
        out->nalType = encoded.b_keyframe ? 0 : 1;
        out->nalData.assign((const char*)nals[0].p_payload, size);
        out->frameIndex = (uint64_t)index;
        out->pts = kFirstStamp + (uint64_t)encoded.i_pts;
        out->dts = kFirstStamp + (uint64_t)encoded.i_dts;
        return true;
    }

private:
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_;
};

// FFmpeg's AAC encoder, 48 kHz mono, raw frames (no ADTS header).
class ToneEncoder {
public:
    ToneEncoder() {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        context_ = avcodec_alloc_context3(codec);
        context_->sample_rate = 48000;
        context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&context_->ch_layout, 1);
        context_->bit_rate = 64000;
        opened_ = avcodec_open2(context_, codec, nullptr) == 0;
        frame_ = av_frame_alloc();
        frame_->nb_samples = context_->frame_size;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = 48000;
        av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
        opened_ = opened_ && av_frame_get_buffer(frame_, 0) == 0;
        packet_ = av_packet_alloc();
    }
    ~ToneEncoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    bool ok() const { return opened_; }
    int samplesPerFrame() const { return context_->frame_size; }

    // The next 1,024 samples of a 1 kHz tone; the frames the encoder gave.
    std::vector<std::string> Encode() {
        av_frame_make_writable(frame_);
        auto* samples = (float*)frame_->data[0];
        for (int i = 0; i < frame_->nb_samples; ++i, ++position_)
            samples[i] = 0.3f * (float)std::sin(2 * M_PI * 1000.0 * position_ / 48000.0);
        frame_->pts = position_;
        std::vector<std::string> out;
        if (avcodec_send_frame(context_, frame_) < 0)
            return out;
        while (avcodec_receive_packet(context_, packet_) == 0) {
            out.emplace_back((const char*)packet_->data, packet_->size);
            av_packet_unref(packet_);
        }
        return out;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool opened_ = false;
    int64_t position_ = 0;
};

struct FeedResult {
    int videoFrames = 0;  // handed to the uploader from the first key frame on
    uint64_t videoBytes = 0;
    int audioFrames = 0;
    uint64_t firstKeyPts = 0;  // as fed
};

// Feeds pictures and tone in real time for `seconds`, as the capture
// pipeline does once the uploader is ready; video stops after `videoSeconds`.
FeedResult Feed(ZVCStreamUploader& uploader, int slices, double seconds, double videoSeconds = 1e9,
                const std::function<void(double)>& onSecond = nullptr) {
    PictureEncoder pictures(slices);
    ToneEncoder tone;
    FeedResult result;
    EXPECT_TRUE(pictures.ok() && tone.ok());
    if (!pictures.ok() || !tone.ok())
        return result;
    auto start = Clock::now();
    int picture = 0;
    int64_t audioSamples = 0;
    uint64_t audioFrames = 0;
    int lastSecond = 0;
    bool keySeen = false;
    for (;;) {
        double videoAt = picture / (double)kFps;
        double audioAt = audioSamples / 48000.0;
        double next = std::min(videoAt > videoSeconds ? 1e9 : videoAt, audioAt);
        if (next >= seconds)
            break;
        std::this_thread::sleep_until(start + std::chrono::microseconds((int64_t)(next * 1e6)));
        if (onSecond && (int)next > lastSecond) {
            lastSecond = (int)next;
            onSecond(next);
        }
        if (videoAt <= audioAt && videoAt <= videoSeconds) {
            ZVSNALPacket packet;
            if (pictures.Encode(picture, &packet)) {
                if (packet.nalType == 0 && !keySeen) {
                    keySeen = true;
                    result.firstKeyPts = packet.pts;
                }
                if (keySeen) {
                    ++result.videoFrames;
                    result.videoBytes += packet.nalData.size();
                }
                uploader.sendVideoPacket(packet);
            }
            ++picture;
        } else {
            for (auto& frame : tone.Encode()) {
                // 1,024 samples a frame: 21.33 ms, rounded down.
                uploader.sendAudioPacket(kFirstStamp + audioFrames * 1024 * 1000 / 48000,
                                         std::move(frame));
                ++audioFrames;
                ++result.audioFrames;
            }
            audioSamples += tone.samplesPerFrame();
        }
    }
    return result;
}

std::string RunCollect(const std::vector<std::string>& argv) {
    peers::Process p(argv, peers::Collect());
    EXPECT_EQ(p.Wait(60s), 0) << argv[0];
    return p.output();
}

// Sequence headers, and the end-of-sequence tag ffmpeg's muxer closes with.
bool IsConfig(const peers::FlvTag& tag) {
    if (tag.body.size() < 2)
        return false;
    if (tag.type == peers::kFlvVideo)
        return (tag.body[0] & 0x0F) == 7 && tag.body[1] != 1;
    return (tag.body[0] >> 4) == 10 && tag.body[1] == 0;
}

// What a recording must show: h264 and 48 kHz mono AAC, increasing stamps
// per stream, a clean decode, a decoded key frame at the first key frame's
// rebased time, and every fed frame unless counted as dropped.
// `keepsStamps`: the server records the stamps as sent (nginx); ffmpeg
// starts its output at 0.
void ExpectRecording(const std::string& path, const FeedResult& fed, int64_t dropped,
                     const peers::TempDir& dir, bool keepsStamps) {
    std::string streams =
        RunCollect({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                    "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path});
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,48000,1"), std::string::npos) << streams;

    auto tags = peers::ReadFlvTags(path);
    std::map<int, int64_t> last = {{peers::kFlvAudio, -1}, {peers::kFlvVideo, -1}};
    int videoTags = 0;
    int64_t firstVideo = -1;
    for (const auto& tag : tags) {
        if ((tag.type != peers::kFlvAudio && tag.type != peers::kFlvVideo) || IsConfig(tag))
            continue;
        EXPECT_GT((int64_t)tag.timestamp, last[tag.type]) << "type " << (int)tag.type;
        last[tag.type] = tag.timestamp;
        if (tag.type == peers::kFlvVideo) {
            ++videoTags;
            if (firstVideo < 0)
                firstVideo = tag.timestamp;
        }
    }
    EXPECT_EQ(videoTags + dropped, fed.videoFrames);

    peers::Process decode({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"},
                          peers::LogTo(dir.File("decode.log")));
    EXPECT_EQ(decode.Wait(60s), 0);
    EXPECT_EQ(peers::ReadText(dir.File("decode.log")), "");

    // The first video frame fed is the first key frame (video goes first),
    // stamped 100 by the uploader; the recording keeps the stamps as sent.
    std::string frames =
        RunCollect({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                    "frame=key_frame,pts", "-of", "csv=p=0", path});
    std::istringstream lines(frames);
    std::string first;
    std::getline(lines, first);
    std::string expected = "1," + std::to_string(firstVideo);
    EXPECT_EQ(first.substr(0, first.find(',', 2)), expected) << frames.substr(0, 200);
    if (keepsStamps) {
        EXPECT_EQ(firstVideo, (int64_t)(fed.firstKeyPts - (kFirstStamp - 100)));
    }
}

class PublishPeers : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        peers::ProgramLines().Clear();
        zvclogger_set_appender(&CaptureLog);
        zvclogger_set_min_level(0);
    }
    void TearDown() override {
        uploader_.reset();
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
    ZVCStreamUploader& Make(ZVSUploadConfig config = {}) {
        uploader_ = std::make_shared<ZVCStreamUploader>(config);
        uploader_->setNotifyListener(&listener_);
        uploader_->setID(id_);
        return *uploader_;
    }
    bool WaitReady() {
        // A failure bound only: connecting and publishing take well under a
        // second on a quiet machine.
        return peers::WaitUntil([&] { return listener_.ReadyCalls() >= 1; }, 30s);
    }

    // Once feeding has ended: waits until the send thread has sent or dropped
    // every frame (stop() drops what is still queued) and returns the video
    // frames dropped, or -1 if the queue never empties. The figures are the
    // status tick's: each round clears one and waits for a tick to write it
    // anew. The first fresh tick may have read the queue before the last
    // frame went in, so an empty queue counts from the second on; the drop
    // count is read from a tick after that, when nothing can change it.
    int64_t WaitUntilEverythingLeft() {
        auto& registry = ZVCStatusRegistry::Instance();
        auto fresh = [&](int key) {
            registry.setInt(id_.c_str(), key, -1);
            int64_t value = -1;
            peers::WaitUntil([&] { return (value = uploader_->getIntStatus(key)) != -1; }, 30s);
            return value;
        };
        fresh(ZV_UPLOAD_VIDEO_WAITING);
        for (int round = 0; round < 30; ++round) {
            int64_t waiting = fresh(ZV_UPLOAD_VIDEO_WAITING);
            if (waiting == 0)
                return fresh(ZV_UPLOAD_VIDEO_DROPPED);
            if (waiting < 0)
                return -1;
        }
        return -1;
    }

    std::string id_ = "publish-test";
    RecordingListener listener_;
    std::shared_ptr<ZVCStreamUploader> uploader_;
};

const int kStatusKeys[] = {7001, 7002, 7003, 7004, 7005, 7006, 7007, 7008, 7009,
                           7010, 7011, 7013, 7016, 7017, 7018, 7900, 7901};

TEST_P(PublishPeers, NginxRecordsWhatTheUploaderPublishes) {
    peers::TempDir dir;
    // A recording folder of its own, reachable by nginx's worker.
    peers::TempDir recordings;
    chmod(recordings.path().c_str(), 0777);
    peers::NginxRtmp recorder("application live { live on; record all; record_path " +
                              recordings.path() + "; }");
    ASSERT_TRUE(recorder.ready()) << recorder.log();
    auto& registry = ZVCStatusRegistry::Instance();
    auto& uploader = Make();
    for (int key : kStatusKeys)
        registry.setInt(id_.c_str(), key, -1);
    registry.setInt(id_.c_str(), 7014, -1);
    registry.setInt(id_.c_str(), 7015, -1);
    uploader.start(recorder.Url("live", "rec"));
    ASSERT_TRUE(WaitReady());
    // Three status ticks: the last one while frames flow sees a steady
    // stream, whatever the first made of the connecting.
    const int seconds = 3 * ZVCStreamUploader::kStatusIntervalMs / 1000;
    FeedResult fed = Feed(uploader, GetParam(), seconds);
    // The figures of the last tick while frames still flowed.
    int64_t sentRate = uploader.getIntStatus(7003);
    int64_t dropped = uploader.getIntStatus(7007);
    for (int key : kStatusKeys)
        EXPECT_NE(uploader.getIntStatus(key), -1) << key;
    EXPECT_EQ(uploader.getIntStatus(7014), -1);
    EXPECT_EQ(uploader.getIntStatus(7015), -1);
    EXPECT_EQ(uploader.getStringStatus(7012), "127.0.0.1:" + std::to_string(recorder.port()));
    int64_t fedRate = (int64_t)(fed.videoBytes * 8 / seconds / 1024);
    EXPECT_GT(sentRate, fedRate / 2) << "fed " << fedRate << " kbit/s";
    EXPECT_LT(sentRate, fedRate * 2) << "fed " << fedRate << " kbit/s";
    dropped = WaitUntilEverythingLeft();
    ASSERT_GE(dropped, 0) << "the send queue never emptied";
    uploader.stop();
    uploader_.reset();
    EXPECT_EQ(recorder.Stop(), 0);
    EXPECT_EQ(listener_.Count(11001), 1);
    EXPECT_EQ(listener_.Count(11002), 1);
    EXPECT_EQ(listener_.Count(11016), 0);
    ExpectRecording(recordings.File("rec.flv"), fed, dropped, dir, true);
}

TEST_F(PublishPeers, NginxRecordsWhatTheUploaderPublishesOverQuic) {
    peers::TempDir dir;
    peers::NginxRtmp recorder(peers::NginxRtmp::kRecordAll);
    ASSERT_TRUE(recorder.ready()) << recorder.log();
    // RTMP over one QUIC stream to the relay, which carries it to nginx.
    peers::QuicRelay relay(dir.File("relay"), "quic.pavok.test", recorder.port());
    ASSERT_TRUE(relay.ok()) << relay.log();
    peers::UseQuicSettings(dir.File("settings.reg"), "quic.pavok.test", relay.ca_file());
    ZVSUploadConfig config;
    config.channelType = 2;  // QUIC only
    // Every fed frame is to reach the recording, however long a busy
    // machine holds up the send thread: the queue takes the whole 6 s
    // stream (150 frames) without the real-time drop rule cutting it, which
    // the send thread's own tests cover.
    config.maxVideoQueue = 1000;
    config.maxVideoQueueMs = 60000;
    auto& uploader = Make(config);
    uploader.start("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/rec");
    ASSERT_TRUE(WaitReady());
    FeedResult fed = Feed(uploader, 1, 6);
    // Stopped only once the send thread has handed every video byte to the
    // connection (the figures are the status tick's).
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            return uploader.getIntStatus(ZV_UPLOAD_VIDEO_BYTES_SENT) >= (int64_t)fed.videoBytes;
        },
        60s))
        << uploader.getIntStatus(ZV_UPLOAD_VIDEO_BYTES_SENT) << " of " << fed.videoBytes;
    // Handed to the connection is not yet recorded: the relay and nginx may
    // still carry the last frames, and the stop's close would cut what QUIC
    // has not delivered. The recording is to hold every frame first.
    const std::string recording = recorder.recording_folder() + "/rec.flv";
    const auto recordedVideo = [&] {
        int frames = 0;
        for (const auto& tag : peers::ReadFlvTags(recording))
            frames += tag.type == peers::kFlvVideo && !IsConfig(tag);
        return frames;
    };
    EXPECT_TRUE(peers::WaitUntil([&] { return recordedVideo() >= fed.videoFrames; }, 60s))
        << recordedVideo() << " of " << fed.videoFrames;
    int64_t dropped = uploader.getIntStatus(7007);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(listener_.Count(11003), 0);
    EXPECT_EQ(uploader.getIntStatus(ZV_UPLOAD_CHANNEL_TYPE), 2);
    uploader.stop();
    uploader_.reset();
    unsetenv("PAVOK_REGISTRY_FILE");
    EXPECT_EQ(recorder.Stop(), 0);
    EXPECT_EQ(relay.accepted(), 1);
    EXPECT_EQ(listener_.Count(11001), 1);
    EXPECT_EQ(listener_.Count(11002), 1);
    ExpectRecording(recorder.recording_folder() + "/rec.flv", fed, dropped, dir, true);
}

TEST_P(PublishPeers, FfmpegListeningRecordsWhatTheUploaderPublishes) {
    peers::TempDir dir;
    int port = peers::FreeTcpPort();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    std::string out = dir.File("out.flv");
    peers::Process server({"/usr/bin/ffmpeg", "-v", "error", "-listen", "1", "-timeout", "20", "-i",
                           url, "-c", "copy", out},
                          peers::LogTo(dir.File("server.log")));
    // A probe connection would use up its one connection.
    ASSERT_TRUE(peers::WaitUntil([&] { return peers::TcpListening(port); }, 10s));
    ZVSUploadConfig config;
    config.reconnectInterval = 0.2;
    auto& uploader = Make(config);
    uploader.start(url);
    ASSERT_TRUE(WaitReady());
    // Key frames every second: four of them make the recording's case.
    FeedResult fed = Feed(uploader, GetParam(), 4);
    int64_t dropped = WaitUntilEverythingLeft();
    ASSERT_GE(dropped, 0) << "the send queue never emptied";
    uploader.stop();
    uploader_.reset();
    EXPECT_EQ(server.Wait(30s), 0) << peers::ReadText(dir.File("server.log"));
    EXPECT_EQ(listener_.Count(11001), 1);
    EXPECT_EQ(listener_.Count(11002), 1);
    ExpectRecording(out, fed, dropped, dir, false);
}

INSTANTIATE_TEST_SUITE_P(Slices, PublishPeers, ::testing::Values(1, 4));

// The send thread's watchdog clock: real time, or racing ahead once a test
// lets it, so that 30 s without video pass in a moment.
std::atomic<bool> g_raceClock{false};
std::atomic<uint64_t> g_clockLead{0};
uint64_t RacingClock() {
    if (g_raceClock)
        g_clockLead += 1000;
    return zvf_gettimems() + g_clockLead;
}

class ServerRestart : public PublishPeers {
protected:
    void SetUp() override {
        PublishPeers::SetUp();
        chmod(recordings_.path().c_str(), 0777);
        g_raceClock = false;
        CZVRtmpSendThread::SetClockForTesting(&RacingClock);
    }
    void TearDown() override {
        PublishPeers::TearDown();
        CZVRtmpSendThread::SetClockForTesting(nullptr);
    }
    ZVSUploadConfig Config() {
        ZVSUploadConfig config;
        config.reconnectInterval = 0.5;
        config.reconnectLimit = 5;
        return config;
    }
    // Index of the first event `id` after position `from`, or -1.
    int IndexOf(int id, int from = -1) {
        auto ids = listener_.Ids();
        for (int i = from + 1; i < (int)ids.size(); ++i)
            if (ids[i] == id)
                return i;
        return -1;
    }

    peers::TempDir recordings_;
    peers::NginxRtmp nginx_{"application live { live on; record all; record_path " +
                            recordings_.path() + "; }"};
};

TEST_F(ServerRestart, NginxBackWithinTheReconnectsResumesPublishing) {
    ASSERT_TRUE(nginx_.ready()) << nginx_.log();
    auto& uploader = Make(Config());
    uploader.start(nginx_.Url("live", "rec"));
    ASSERT_TRUE(WaitReady());
    bool restarted = false;
    Feed(uploader, 1, 9, 1e9, [&](double second) {
        if (second >= 3 && !restarted)
            restarted = nginx_.Restart();
    });
    ASSERT_TRUE(restarted) << nginx_.log();
    int reconnect = IndexOf(11016);
    ASSERT_GE(reconnect, 0);
    EXPECT_LT(IndexOf(11001), reconnect);
    int connected = IndexOf(11001, reconnect);
    EXPECT_GT(connected, reconnect) << "connected again";
    EXPECT_GT(IndexOf(11002, connected), connected) << "publishing again";
    EXPECT_EQ(listener_.Count(11012), 0);
    for (int id : listener_.Ids())
        EXPECT_TRUE(id != 0 && id != 1) << id;
}

TEST_F(ServerRestart, PureAudioPushGoesOnWithAudioAfterTheServerCameBack) {
    ASSERT_TRUE(nginx_.ready()) << nginx_.log();
    auto& uploader = Make(Config());
    uploader.start(nginx_.Url("live", "rec"));
    ASSERT_TRUE(WaitReady());
    bool restarted = false;
    // The preview stops at second 2: the push goes on with audio only.
    Feed(uploader, 1, 10, 2, [&](double second) {
        if (second >= 2 && !g_raceClock) {
            uploader.setPureAudioMode(true);
            g_raceClock = true;
        }
        if (second >= 4 && !restarted)
            restarted = nginx_.Restart();
    });
    ASSERT_TRUE(restarted) << nginx_.log();
    uploader.stop();
    uploader_.reset();
    EXPECT_EQ(nginx_.Stop(), 0);
    EXPECT_EQ(listener_.Count(11013), 0);
    EXPECT_GE(listener_.Count(11016), 1);
    EXPECT_GE(listener_.Count(11002), 2);
    // The recording of the second connection: audio for the last 5 seconds
    // or so (47 frames a second), no video.
    int audio = 0, video = 0;
    for (const auto& tag : peers::ReadFlvTags(recordings_.File("rec.flv"))) {
        audio += tag.type == peers::kFlvAudio && !IsConfig(tag);
        video += tag.type == peers::kFlvVideo && !IsConfig(tag);
    }
    EXPECT_GT(audio, 150);
    EXPECT_EQ(video, 0);
}

}  // namespace
