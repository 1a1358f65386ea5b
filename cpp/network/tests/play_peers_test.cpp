// The play road against real peers: nginx's RTMP module, fed by ffmpeg
// publishing live, played by the stream downloader. The records it hands
// on, decoded with the SDK's decoder, against ffmpeg's decode of nginx's
// recording of the same publish; the audio records; the events and status
// figures; reconnects when the publisher or the server goes away.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/ZVCModule.h"
#include "network/RTMPUtil.h"
#include "network/ZVCStreamDownloader.h"
#include "network/testing/flv_publisher.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/quicserver.h"
#include "peers/wait.h"
#include "videodecoder/FFH264Decoder.h"

namespace {

using namespace std::chrono_literals;

struct PlayListener : ZVIStreamDownloadListener, ZVINotifyCallback {
    std::mutex lock;
    std::vector<ZVSNALPacketPtr> video;
    std::vector<ZVSAudioPacketPtr> audio;
    std::vector<int> events;
    std::map<int, std::string> messages;

    void onRecvAudioPacket(ZVSAudioPacketPtr packet) override {
        std::lock_guard<std::mutex> guard(lock);
        audio.push_back(packet);
    }
    void onRecvVideoPacket(ZVSNALPacketPtr packet) override {
        std::lock_guard<std::mutex> guard(lock);
        video.push_back(packet);
    }
    void onNotifyEvent(int eventId, const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(eventId);
        auto it = params.find(ZV_EVT_MSG);
        messages[eventId] = it == params.end() ? "" : it->second;
        // Only a reconnect's marker: the events' order against the media.
        if (eventId == ZV_DOWNLOAD_EVT_RECONNECT || eventId == ZV_DOWNLOAD_EVT_RECONNECT_FAILED)
            marks.push_back({eventId, video.size()});
    }
    void onUploadReady(bool) override {}
    void onStreamEnded() override {
        std::lock_guard<std::mutex> guard(lock);
        marks.push_back({kStreamEnd, video.size()});
    }

    // A stream's end among the marks.
    static constexpr int kStreamEnd = -1;
    struct Mark {
        int event;
        size_t videoBefore;
    };
    std::vector<Mark> marks;

    size_t videoCount() {
        std::lock_guard<std::mutex> guard(lock);
        return video.size();
    }
    // The stream ended after the last record handed on.
    bool endedAfterTheLastRecord() {
        std::lock_guard<std::mutex> guard(lock);
        return !video.empty() && std::any_of(marks.begin(), marks.end(), [&](const Mark& mark) {
            return mark.event == kStreamEnd && mark.videoBefore == video.size();
        });
    }
    int count(int eventId) {
        std::lock_guard<std::mutex> guard(lock);
        return (int)std::count(events.begin(), events.end(), eventId);
    }
};

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Pictures by presentation time (ms) with the MD5 of their packed I420,
// and the times in the order the pictures came.
struct HashingDecoderCallback : IZVCVideoDecoder {
    std::map<int64_t, std::string> pictures;
    std::vector<int64_t> order;
    void onVideoDecoded(const ZVSDecodedFrame* frame, int) override {
        order.push_back((int64_t)frame->timestamp - 1);
        std::string packed;
        auto rows = [&](const uint8_t* plane, int stride, int width, int height) {
            for (int row = 0; row < height; ++row)
                packed.append((const char*)plane + (size_t)row * stride, width);
        };
        rows(frame->y, frame->yStride, frame->width, frame->height);
        rows(frame->u, frame->uStride, (frame->width + 1) / 2, (frame->height + 1) / 2);
        rows(frame->v, frame->vStride, (frame->width + 1) / 2, (frame->height + 1) / 2);
        pictures[(int64_t)frame->timestamp - 1] = Md5Hex(packed);
    }
    void onVideoSizeChanged(int, int) override {}
};

// ffmpeg's decode of a file: pts (ms) to the MD5 of the picture.
std::map<int64_t, std::string> FfmpegPictureHashes(const peers::TempDir& dir,
                                                   const std::string& path) {
    std::string out = dir.File("frames.md5");
    EXPECT_EQ(peers::Run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-copyts", "-i", path, "-map",
                          "0:v", "-enc_time_base", "-1", "-fps_mode", "passthrough", "-pix_fmt",
                          "yuv420p", "-f", "framemd5", out},
                         120s),
              0);
    std::map<int64_t, std::string> hashes;
    std::istringstream lines(peers::ReadText(out));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        int stream = 0;
        long long dts = 0, pts = 0, duration = 0, size = 0;
        char hash[64] = {0};
        if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld, %63s", &stream, &dts, &pts, &duration,
                   &size, hash) == 6)
            hashes[pts] = hash;
    }
    return hashes;
}

// Once the publisher ended: until no more pictures come.
void WaitForVideoToSettle(PlayListener& listener) {
    size_t seen = 0;
    peers::WaitUntil(
        [&] {
            size_t now = listener.videoCount();
            bool settled = now == seen && now > 0;
            seen = now;
            return settled;
        },
        5s, 300ms);
}

// The records of each connection from its first key frame on: a reconnect
// (a publisher starved on a busy machine stalls the play) starts a new
// stream, which may join the publish between key frames.
std::vector<std::vector<ZVSNALPacketPtr>> RecordsByConnection(PlayListener& listener) {
    std::lock_guard<std::mutex> guard(listener.lock);
    std::vector<size_t> starts{0};
    for (const auto& mark : listener.marks)
        if (mark.event == ZV_DOWNLOAD_EVT_RECONNECT)
            starts.push_back(mark.videoBefore);
    starts.push_back(listener.video.size());
    std::vector<std::vector<ZVSNALPacketPtr>> connections;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        auto begin = listener.video.begin() + static_cast<long>(starts[i]);
        auto end = listener.video.begin() + static_cast<long>(starts[i + 1]);
        begin = std::find_if(
            begin, end, [](const ZVSNALPacketPtr& p) { return p->nalType == ZV_NAL_KEY_FRAME; });
        if (begin != end)
            connections.emplace_back(begin, end);
    }
    return connections;
}

// The records, decoded with the SDK's decoder as a play decodes them
// (frame threads, afresh for each connection, drained at its end), against
// ffmpeg's decode of the server's recording (more than `pictures` of
// them): every record gives its picture, in presentation order, and ffmpeg
// has each alike.
void ExpectPicturesOfTheRecording(const std::vector<std::vector<ZVSNALPacketPtr>>& connections,
                                  const peers::TempDir& dir, const std::string& recording,
                                  size_t pictures) {
    auto reference = FfmpegPictureHashes(dir, recording);
    ASSERT_GT(reference.size(), pictures);
    ASSERT_FALSE(connections.empty());
    for (size_t connection = 0; connection < connections.size(); ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        const auto& video = connections[connection];
        FFH264Decoder decoder;
        HashingDecoderCallback ours;
        ASSERT_TRUE(decoder.Init(true));
        ASSERT_GT(decoder.threadCount(), 1);
        decoder.callback = &ours;
        for (const auto& packet : video)
            EXPECT_TRUE(decoder.DoCodec((const uint8_t*)packet->nalData.data(),
                                        (int)packet->nalData.size(), (int)packet->pts,
                                        (int)packet->dts));
        decoder.Drain();
        EXPECT_EQ(ours.order.size(), video.size())
            << ours.order.size() << " of " << video.size() << " pictures";
        EXPECT_TRUE(std::is_sorted(ours.order.begin(), ours.order.end()));
        ASSERT_EQ(ours.pictures.size(), ours.order.size());
        for (const auto& [pts, hash] : ours.pictures) {
            SCOPED_TRACE(pts);
            auto it = reference.find(pts);
            ASSERT_NE(it, reference.end());
            ASSERT_EQ(hash, it->second);
        }
    }
}

struct PublishCase {
    const char* name;
    int bFrames;
    int sampleRate;
    int channels;
};

class PlayFromNginx : public ::testing::TestWithParam<PublishCase> {};

// Four key frames, and the 2 s status ticks that see media flow (a tick
// after the first bytes gives the rates) on a slow machine too.
constexpr int kClipSeconds = 8;
// The player waits on the stream before the publisher starts: all of the
// clip's pictures reach it, most of them at the least.
constexpr size_t kMostPictures = kClipSeconds * 25 * 4 / 5;

TEST_P(PlayFromNginx, RecordsDecodeToFfmpegsPicturesOfTheRecordingAndAudioComesWithItsConfig) {
    const PublishCase& c = GetParam();
    peers::TempDir dir;
    // The clip is made first and published from this process in real time,
    // so the waiting player never waits on a program being started (its
    // read bound would end the play on a busy machine).
    peers::ClipOptions options;
    options.seconds = kClipSeconds;
    options.video = "testsrc=size=320x240:rate=25";
    options.audio = "sine=frequency=1000:sample_rate=" + std::to_string(c.sampleRate);
    options.video_codec = {"-c:v",     "libx264", "-preset", "veryfast",
                           "-g",       "50",      "-bf",     std::to_string(c.bFrames),
                           "-pix_fmt", "yuv420p"};
    options.audio_codec = {
        "-c:a", "aac", "-ar", std::to_string(c.sampleRate), "-ac", std::to_string(c.channels)};
    std::string errors;
    ASSERT_TRUE(peers::MakeClip(options, dir.File("clip.flv"), &errors)) << errors;
    const std::vector<peers::FlvTag> tags = peers::ReadFlvTags(dir.File("clip.flv"));

    peers::TempDir recordings;
    chmod(recordings.path().c_str(), 0777);
    peers::NginxRtmp nginx("application live { live on; record all; record_path " +
                           recordings.path() + "; }");
    ASSERT_TRUE(nginx.ready());
    std::string url = nginx.Url("live", "cam");

    PlayListener listener;
    std::string id = std::string("play-") + c.name;
    {
        ZVSDownloadConfig config;
        ZVCStreamDownloader downloader(config);
        downloader.setID(id);
        downloader.setDownloadListener(&listener);
        downloader.setNotifyListener(&listener);
        downloader.start(url);
        // The player waits on the idle stream before the publisher comes:
        // nginx has taken its play. Its connect event is not enough: it
        // comes before the player asks to play, and a player that a busy
        // machine holds up in between would join the publish after its
        // first key frame, which nginx then skips up to the next one.
        ASSERT_TRUE(peers::WaitUntil([&] { return nginx.Plays("cam") == 1; }, 10s)) << nginx.log();
        EXPECT_EQ(listener.count(12001), 1);

        network_testing::QuietOwner publisherOwner;
        RTMP* publisher = connectRtmp(url.c_str(), url.c_str(), false, true, &publisherOwner);
        ASSERT_NE(publisher, nullptr) << nginx.log();
        std::atomic<bool> published{false};
        std::thread publishing([&] {
            published = network_testing::PublishInRealTime(publisher, tags);
            // nginx tells the player the stream ended.
            RTMP_Close(publisher);
            RTMP_Free(publisher);
        });
        // Rates over a 2 s tick while media flows.
        auto& registry = ZVCStatusRegistry::Instance();
        EXPECT_TRUE(peers::WaitUntil(
            [&] {
                return registry.getInt(id.c_str(), ZV_DOWNLOAD_VIDEO_KBPS) > 0 &&
                       registry.getInt(id.c_str(), ZV_DOWNLOAD_AUDIO_KBPS) > 0;
            },
            10s));
        // While the first connection plays.
        EXPECT_EQ(registry.getString(id.c_str(), ZV_DOWNLOAD_SERVER_ADDRESS),
                  "127.0.0.1:" + std::to_string(nginx.port()));
        EXPECT_EQ(registry.getInt(id.c_str(), ZV_DOWNLOAD_CHANNEL_TYPE), 0);
        EXPECT_EQ(registry.getInt(id.c_str(), ZV_DOWNLOAD_ADDRESS_KIND), 1);
        EXPECT_EQ(registry.getInt(id.c_str(), ZV_DOWNLOAD_TCP_STARTS), 1);
        EXPECT_EQ(registry.getInt(id.c_str(), ZV_DOWNLOAD_QUIC_STARTS), 0);
        EXPECT_EQ(registry.getInt(id.c_str(), ZV_DOWNLOAD_QUIC_ADDRESSES), 0);
        EXPECT_GT(registry.getInt(id.c_str(), ZV_DOWNLOAD_FIRST_VIDEO_TIME), 0);
        EXPECT_GT(registry.getInt(id.c_str(), ZV_DOWNLOAD_FIRST_AUDIO_TIME), 0);
        EXPECT_GT(registry.getInt(id.c_str(), ZV_DOWNLOAD_CREATED_TIME), 0);
        EXPECT_GT(registry.getInt(id.c_str(), ZV_DOWNLOAD_RESOLVED_TIME), 0);
        EXPECT_GE(registry.getInt(id.c_str(), ZV_DOWNLOAD_CONNECTED_TIME),
                  registry.getInt(id.c_str(), ZV_DOWNLOAD_RESOLVED_TIME));
        publishing.join();
        EXPECT_TRUE(published) << nginx.log();
        // nginx ends the stream behind its last frames.
        EXPECT_TRUE(peers::WaitUntil([&] { return listener.endedAfterTheLastRecord(); }, 10s))
            << nginx.log();

        downloader.stop();
    }
    EXPECT_EQ(nginx.Stop(), 0);
    EXPECT_GE(listener.count(12008), 1);
    EXPECT_EQ(listener.count(0), 0);
    EXPECT_EQ(listener.count(1), 0);

    // Video: our decode of the records against ffmpeg's of the recording.
    std::vector<ZVSNALPacketPtr> video;
    {
        std::lock_guard<std::mutex> guard(listener.lock);
        video = listener.video;
    }
    // The play starts with the publish's first picture (one that joined late
    // would start at a later key frame).
    auto firstPicture = std::find_if(tags.begin(), tags.end(), [](const peers::FlvTag& tag) {
        return tag.type == peers::kFlvVideo && tag.body.size() > 1 && tag.body[1] == 1;
    });
    ASSERT_NE(firstPicture, tags.end());
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front()->dts, firstPicture->timestamp);
    ASSERT_GT(video.size(), kMostPictures);
    EXPECT_EQ(video.front()->nalType, ZV_NAL_KEY_FRAME);
    bool reordered = std::any_of(video.begin(), video.end(),
                                 [](const ZVSNALPacketPtr& p) { return p->pts != p->dts; });
    EXPECT_EQ(reordered, c.bFrames > 0);
    ASSERT_NO_FATAL_FAILURE(ExpectPicturesOfTheRecording(
        RecordsByConnection(listener), dir, recordings.File("cam.flv"), kMostPictures));

    // Audio: the configuration first, raw frames after it.
    std::lock_guard<std::mutex> guard(listener.lock);
    ASSERT_GT(listener.audio.size(), 100u);
    const auto& config = *listener.audio.front();
    EXPECT_EQ(config.packetType, ZV_AUDIO_AAC_CONFIG);
    EXPECT_EQ(config.sampleRate, c.sampleRate);
    EXPECT_EQ(config.channels, c.channels);
    EXPECT_EQ(config.bitsPerSample, 16);
    ASSERT_GE(config.audioData.size(), 2u);
    std::string expectedConfig = c.sampleRate == 44100 ? "\x12\x10" : "\x11\x88";
    EXPECT_EQ(config.audioData.substr(0, 2), expectedConfig);
    for (size_t i = 1; i < listener.audio.size(); ++i) {
        EXPECT_EQ(listener.audio[i]->packetType, ZV_AUDIO_AAC_RAW) << i;
        EXPECT_EQ(listener.audio[i]->sampleRate, c.sampleRate);
    }
}

INSTANTIATE_TEST_SUITE_P(Publishes, PlayFromNginx,
                         ::testing::Values(PublishCase{"x264_aac44100_stereo", 0, 44100, 2},
                                           PublishCase{"x264_bframes_aac48000_mono", 2, 48000, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

// The same play over QUIC: the downloader on a QUIC-only channel through
// the repository's relay to nginx; its pictures decode to ffmpeg's of the
// recording.
TEST(PlayOverQuic, PicturesThroughTheRelayDecodeToFfmpegsOfTheRecording) {
    peers::TempDir dir;
    peers::NginxRtmp nginx(peers::NginxRtmp::kRecordAll);
    ASSERT_TRUE(nginx.ready());
    peers::QuicRelay relay(dir.File("relay"), "quic.pavok.test", nginx.port());
    ASSERT_TRUE(relay.ok()) << relay.log();
    peers::UseQuicSettings(dir.File("settings.reg"), "quic.pavok.test", relay.ca_file());

    PlayListener listener;
    {
        ZVSDownloadConfig config;
        config.channelType = 2;  // QUIC only
        ZVCStreamDownloader downloader(config);
        downloader.setID("play-quic");
        downloader.setDownloadListener(&listener);
        downloader.setNotifyListener(&listener);
        downloader.start("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/cam");
        // Waiting on the idle stream before the publisher comes.
        ASSERT_TRUE(peers::WaitUntil([&] { return nginx.Plays("cam") == 1; }, 10s))
            << relay.log() << nginx.log();
        EXPECT_EQ(listener.count(12001), 1);
        EXPECT_EQ(ZVCStatusRegistry::Instance().getInt("play-quic", ZV_DOWNLOAD_CHANNEL_TYPE), 2);

        peers::ClipOptions options;
        options.seconds = 5;
        options.realtime = true;
        options.video = "testsrc=size=320x240:rate=25";
        options.video_codec = {"-c:v", "libx264", "-preset",  "veryfast",
                               "-g",   "50",      "-pix_fmt", "yuv420p"};
        peers::Process publisher(peers::ClipCommand(options, nginx.Url("live", "cam")),
                                 peers::LogTo(dir.File("publish.log")));
        EXPECT_EQ(publisher.Wait(60s), 0) << peers::ReadText(dir.File("publish.log"));
        WaitForVideoToSettle(listener);
        downloader.stop();
    }
    unsetenv("PAVOK_REGISTRY_FILE");
    EXPECT_EQ(nginx.Stop(), 0);
    // One connection through the relay, and one more for each reconnect a
    // stall of a starved publisher may cause (if its handshake went through).
    EXPECT_GE(relay.accepted(), 1);
    EXPECT_LE(relay.accepted(), 1 + listener.count(ZV_DOWNLOAD_EVT_RECONNECT));

    std::vector<ZVSNALPacketPtr> video;
    {
        std::lock_guard<std::mutex> guard(listener.lock);
        video = listener.video;
    }
    ASSERT_GT(video.size(), 100u);
    ASSERT_NO_FATAL_FAILURE(ExpectPicturesOfTheRecording(
        RecordsByConnection(listener), dir, nginx.recording_folder() + "/cam.flv", 100));
}

TEST(PlayReconnects, StallsReconnectUpToTheLimitAndMediaInBetweenStartsTheCountAfresh) {
    peers::TempDir dir;
    auto nginx = std::make_unique<peers::NginxRtmp>();
    ASSERT_TRUE(nginx->ready());
    std::string url = nginx->Url("live", "cam");
    peers::ClipOptions options;
    options.seconds = 4;
    options.realtime = true;
    options.video = "testsrc=size=160x120:rate=25";

    PlayListener listener;
    ZVSDownloadConfig config;
    config.reconnectInterval = 0.2;
    ZVCStreamDownloader downloader(config);
    downloader.setID("play-reconnects");
    downloader.setDownloadListener(&listener);
    downloader.setNotifyListener(&listener);
    downloader.start(url);

    peers::Process publisher(peers::ClipCommand(options, url),
                             peers::LogTo(dir.File("publish1.log")));
    ASSERT_TRUE(peers::WaitUntil([&] { return listener.videoCount() > 25; }, 20s))
        << peers::ReadText(dir.File("publish1.log"));
    publisher.Kill();
    ASSERT_TRUE(peers::WaitUntil([&] { return listener.count(12015) >= 1; }, 20s));
    // Back in time: media flows again.
    size_t before = listener.videoCount();
    peers::Process again(peers::ClipCommand(options, url), peers::LogTo(dir.File("publish2.log")));
    ASSERT_TRUE(peers::WaitUntil([&] { return listener.videoCount() > before + 25; }, 30s))
        << peers::ReadText(dir.File("publish2.log"));
    EXPECT_EQ(listener.count(12012), 0);
    // The server goes: every attempt fails at once, eight of them, then
    // the downloader gives up.
    again.Kill();
    nginx.reset();
    ASSERT_TRUE(peers::WaitUntil([&] { return listener.count(12012) == 1; }, 90s));
    downloader.stop();

    std::lock_guard<std::mutex> guard(listener.lock);
    size_t lastMedia = listener.video.size();
    int afterLastMedia = 0;
    for (const auto& mark : listener.marks)
        afterLastMedia += mark.event == ZV_DOWNLOAD_EVT_RECONNECT && mark.videoBefore == lastMedia;
    EXPECT_EQ(afterLastMedia, 8);
    EXPECT_EQ(listener.marks.back().event, ZV_DOWNLOAD_EVT_RECONNECT_FAILED);
    EXPECT_EQ(listener.messages[ZV_DOWNLOAD_EVT_RECONNECT], "auto reconnect");
    EXPECT_EQ(listener.messages[ZV_DOWNLOAD_EVT_RECONNECT_FAILED], "auto reconnect failed");
    EXPECT_GT(std::count(listener.events.begin(), listener.events.end(), 12015), 8);
    EXPECT_EQ(std::count(listener.events.begin(), listener.events.end(), 0), 0);
    EXPECT_EQ(std::count(listener.events.begin(), listener.events.end(), 1), 0);
}

TEST(PlayAccelerated, FetchedAddressesAreTriedInOrderAndTheirAnswerBecomesStatuses) {
    peers::TempDir dir;
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready());
    std::string url = nginx.Url("live", "cam") + "?token=abc";
    // The QUIC address cannot connect here; the TCP one is nginx.
    std::string answer = R"({"code":0,"message":"picked for you","pull_addr":[)"
                         R"({"rtmp_url":"rtmp://127.0.0.1:9/live/cam","proto":1},)"
                         R"({"rtmp_url":")" +
                         nginx.Url("live", "cam") + R"(","proto":0}]})";
    std::string service_folder = dir.File("service");
    ASSERT_EQ(mkdir(service_folder.c_str(), 0700), 0);
    ASSERT_TRUE(peers::WriteText(dir.File("service/getpulladdr.json"), answer));
    peers::ProcessOptions options = peers::Collect();
    options.input_pipe = true;
    const char* script = getenv("ADDRESS_SERVICE");
    ASSERT_NE(script, nullptr);
    peers::Process service({"/usr/bin/python3", script, service_folder}, options);
    std::string line;
    ASSERT_TRUE(service.ReadLine(&line, 30s)) << service.output();
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    int port = std::stoi(line.substr(6));
    char portText[16];
    snprintf(portText, sizeof(portText), "%08x", port);
    std::string settings = dir.File("settings.reg");
    ASSERT_TRUE(peers::WriteText(settings,
                                 "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                 "\"PlayAddressHost\"=\"127.0.0.1\"\n"
                                 "\"AddressServicePort\"=dword:" +
                                     std::string(portText) +
                                     "\n"
                                     "\"CAFile\"=\"" +
                                     dir.File("service/ca.pem") + "\"\n"));
    setenv("PAVOK_REGISTRY_FILE", settings.c_str(), 1);

    // The play starts once the publisher's media flows at nginx, a key
    // frame each second: a play that waited on an idle stream would end at
    // its read bound and reconnect, over and over while a publisher starts
    // on a busy machine, up to the reconnect limit. The publish outlasts
    // whatever the play needs; it ends with the test.
    peers::ClipOptions clip;
    clip.seconds = 120;
    clip.realtime = true;
    clip.video = "testsrc=size=160x120:rate=25";
    clip.video_codec = {"-c:v", "libx264", "-preset",  "veryfast",
                        "-g",   "25",      "-pix_fmt", "yuv420p"};
    clip.progress = dir.File("publish.progress");
    peers::Process publisher(peers::ClipCommand(clip, nginx.Url("live", "cam")),
                             peers::LogTo(dir.File("publish.log")));
    ASSERT_TRUE(peers::WaitUntilPicturesFlow(clip.progress, 60s))
        << peers::ReadText(dir.File("publish.log"));

    PlayListener listener;
    ZVSDownloadConfig config;
    config.playMode = 4;
    config.reconnectInterval = 0.2;
    {
        ZVCStreamDownloader downloader(config);
        downloader.setID("play-accelerated");
        downloader.setDownloadListener(&listener);
        downloader.setNotifyListener(&listener);
        downloader.start(url);
        // The failed QUIC attempt moved on to the next address, once.
        // Judged as the TCP connection is made: a stall of a starved
        // publisher later reconnects to the same address again.
        auto& registry = ZVCStatusRegistry::Instance();
        const char* id = "play-accelerated";
        ASSERT_TRUE(peers::WaitUntil([&] { return listener.count(12001) >= 1; }, 60s))
            << nginx.log() << peers::ReadText(dir.File("service/requests.jsonl"));
        EXPECT_EQ(listener.count(ZV_DOWNLOAD_EVT_RECONNECT), 1);
        EXPECT_EQ(registry.getInt(id, ZV_DOWNLOAD_QUIC_STARTS), 1);
        EXPECT_EQ(registry.getInt(id, ZV_DOWNLOAD_TCP_STARTS), 1);
        const int reconnectsAtTheConnection = listener.count(ZV_DOWNLOAD_EVT_RECONNECT);
        const int64_t tcpStartsAtTheConnection = registry.getInt(id, ZV_DOWNLOAD_TCP_STARTS);

        EXPECT_TRUE(peers::WaitUntil([&] { return listener.videoCount() > 10; }, 60s))
            << nginx.log() << peers::ReadText(dir.File("publish.log"));
        EXPECT_EQ(registry.getInt(id, ZV_DOWNLOAD_FETCH_CODE), 0);
        EXPECT_EQ(registry.getString(id, ZV_DOWNLOAD_FETCH_MESSAGE), "picked for you");
        EXPECT_EQ(registry.getInt(id, ZV_DOWNLOAD_ADDRESS_KIND), 2);
        EXPECT_EQ(registry.getInt(id, ZV_DOWNLOAD_QUIC_ADDRESSES), 1);
        // Any reconnect since stayed on the TCP address. A reconnect's
        // event comes before its start is counted: the starts are read
        // first, so one between the two reads is not a start too many.
        const int64_t tcpStarts = registry.getInt(id, ZV_DOWNLOAD_TCP_STARTS);
        const int laterReconnects =
            listener.count(ZV_DOWNLOAD_EVT_RECONNECT) - reconnectsAtTheConnection;
        EXPECT_EQ(registry.getInt(id, ZV_DOWNLOAD_QUIC_STARTS), 1);
        EXPECT_GE(tcpStarts, tcpStartsAtTheConnection);
        EXPECT_LE(tcpStarts, tcpStartsAtTheConnection + laterReconnects);
        EXPECT_EQ(registry.getInt(id, ZV_DOWNLOAD_CHANNEL_TYPE), 1);
        downloader.stop();
    }
    unsetenv("PAVOK_REGISTRY_FILE");
    EXPECT_EQ(listener.count(1), 0);
    std::string requests = peers::ReadText(dir.File("service/requests.jsonl"));
    EXPECT_NE(requests.find(R"("method": "POST", "path": "/getpulladdr")"), std::string::npos)
        << requests;
}

}  // namespace
