// The exported player end to end, in a private network namespace: ffmpeg
// publishes into nginx's RTMP module and the host's callback object gets
// the events, the status dictionary, every picture (against ffmpeg's
// decode of nginx's recording of the same publish, the last ones included)
// and the sound; the engine stand-in's play-out file holds the tone. Then
// the roads beside: MP3 sound, the failure road with its snapshots, the
// quality reports to the python report server, the play types and the
// common API.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZVLiveHostGate.h"
#include "ZVLivePlayer.h"
#include "ZVLivePlayerImpl.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "basic/ZVCModule.h"
#include "basic/datareport/ZVCDataReportNetThread.h"
#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "brindo.h"
#include "network/ZVCStreamDownloader.h"
#include "peers/audio.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/gate.h"
#include "peers/journal.h"
#include "peers/netns.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/report.h"
#include "peers/wait.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

using namespace std::chrono_literals;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The host: keeps what the SDK hands it, in order.
class PlayerHost : public ZVLivePlayerCallback {
public:
    struct Event {
        int id;
        Params params;
        std::chrono::steady_clock::time_point time;
    };
    struct Picture {
        std::vector<uint8_t> bytes;
        int width;
        int height;
        int format;
        std::chrono::steady_clock::time_point time;
    };

    // What a call carries.
    enum class Call { Event, Picture, DecodedSound, PlayedSound };

    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void* userData) override {
        EXPECT_EQ(userData, this);
        const Inside during(this);
        Enter(Call::Event);
        Event event{eventId, {}, std::chrono::steady_clock::now()};
        for (int i = 0; i < paramCount; ++i)
            event.params.emplace_back(paramKeys[i], paramValues[i]);
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    bool onVideoDataCallback(const unsigned char* data, int length, int width, int height,
                             int format, void* userData) override {
        EXPECT_EQ(userData, this);
        const Inside during(this);
        Enter(Call::Picture);
        std::lock_guard<std::mutex> lock(mutex_);
        pictures_.push_back({std::vector<uint8_t>(data, data + length), width, height, format,
                             std::chrono::steady_clock::now()});
        return true;
    }
    bool onAudioDataCallback(const unsigned char* data, int length, int sampleRate, int channels,
                             int, int, void* userData) override {
        EXPECT_EQ(userData, this);
        const Inside during(this);
        Enter(Call::DecodedSound);
        std::lock_guard<std::mutex> lock(mutex_);
        Append(&decoded_, data, length);
        decodedFormats_.emplace_back(sampleRate, channels);
        return true;
    }
    bool onAudioPlayDataCallback(const unsigned char* data, int length, int sampleRate,
                                 int channels, int, int, void* userData) override {
        EXPECT_EQ(userData, this);
        const Inside during(this);
        Enter(Call::PlayedSound);
        std::lock_guard<std::mutex> lock(mutex_);
        Append(&played_, data, length);
        playedFormats_.emplace_back(sampleRate, channels);
        return true;
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> events(int id) {
        std::vector<Event> out;
        for (Event& event : events())
            if (event.id == id)
                out.push_back(event);
        return out;
    }
    size_t count(int id) { return events(id).size(); }
    std::vector<Picture> pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
    }
    size_t pictureCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_.size();
    }
    std::vector<int16_t> decoded() {
        std::lock_guard<std::mutex> lock(mutex_);
        return decoded_;
    }
    std::vector<int16_t> played() {
        std::lock_guard<std::mutex> lock(mutex_);
        return played_;
    }
    std::vector<std::pair<int, int>> decodedFormats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return decodedFormats_;
    }
    std::vector<std::pair<int, int>> playedFormats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return playedFormats_;
    }

    // The next call that carries `kind` (and any other of that kind meanwhile)
    // stays inside the host until Release.
    void HoldNext(Call kind) {
        held_ = kind;
        gate_.Hold();
    }
    bool WaitUntilHeld(std::chrono::seconds timeout) { return gate_.WaitForWaiting(1, timeout); }
    void Release() { gate_.Release(); }
    // The next call that carries `kind` runs `action` inside the host (one
    // action of each kind may wait at once).
    void ActInsideNext(Call kind, std::function<void()> action) {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_[static_cast<size_t>(kind)] = std::move(action);
    }
    // From now on the host counts as gone: any call is late.
    void MarkGone() { gone_ = true; }
    // Pictures and sound that came late; events apart.
    int lateCalls() const { return late_; }
    int lateEvents() const { return lateEvents_; }
    size_t calls(Call kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_[static_cast<size_t>(kind)];
    }
    // Calls inside the host now, of every kind.
    int inside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }

private:
    // A call inside the host, for its whole length. Its last write is
    // under the host's lock, which orders it before whoever frees the host
    // after taking the lock.
    struct Inside {
        explicit Inside(PlayerHost* of) : host(of) { Count(1); }
        ~Inside() { Count(-1); }
        void Count(int step) {
            std::lock_guard<std::mutex> lock(host->mutex_);
            host->inside_ += step;
        }
        PlayerHost* host;
    };

    // Enough for any test's play: a host that keeps everything would grow
    // without end on a long one.
    static constexpr size_t kMaxSamples = 48000 * 60;
    static void Append(std::vector<int16_t>* out, const unsigned char* data, int length) {
        if (out->size() >= kMaxSamples || length <= 0)
            return;
        const size_t samples = static_cast<size_t>(length) / 2;
        const size_t at = out->size();
        out->resize(at + samples);
        std::memcpy(out->data() + at, data, samples * 2);
    }

    void Enter(Call kind) {
        if (gone_)
            ++(kind == Call::Event ? lateEvents_ : late_);
        if (held_ == kind)
            gate_.Pass();
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_[static_cast<size_t>(kind)];
            action.swap(actions_[static_cast<size_t>(kind)]);
        }
        if (action)
            action();
    }

    peers::Gate gate_;
    std::atomic<Call> held_{Call::Picture};
    std::atomic<bool> gone_{false};
    std::atomic<int> late_{0};
    std::atomic<int> lateEvents_{0};

    std::mutex mutex_;
    std::function<void()> actions_[4];
    size_t calls_[4] = {};
    int inside_ = 0;
    std::vector<Event> events_;
    std::vector<Picture> pictures_;
    std::vector<int16_t> decoded_;
    std::vector<int16_t> played_;
    std::vector<std::pair<int, int>> decodedFormats_;
    std::vector<std::pair<int, int>> playedFormats_;
};

// The program runs in a network namespace of its own (the report server's
// ports are fixed) with the engine stand-in writing its mix to a file.
class PlayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        ASSERT_TRUE(peers::WriteText(Settings(),
                                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                     "\"AudioEngineLibrary\"=\"" QUOR_LIBRARY "\"\n"
                                     "\"ReportServerUrl\"=\"http://127.0.0.1/\"\n"));
        setenv("PAVOK_REGISTRY_FILE", Settings().c_str(), 1);
        // Speakers named 1, 511, 512 and 600 bytes long (a name of 512
        // bytes or more fills the engine's record without its terminator);
        // the calls are logged.
        ASSERT_TRUE(peers::WriteText(
            folder_.File("quor.txt"),
            "playout wav=" + PlayOut() + "\ncalls path=" + Calls() +
                "\ndevice dir=speaker name=s\ndevice dir=speaker name=" + std::string(511, 'n') +
                "\ndevice dir=speaker name=" + std::string(512, 'n') +
                "\ndevice dir=speaker name=" + std::string(600, 'n') + "\n"));
        setenv("PAVOK_QUOR_SCRIPT", folder_.File("quor.txt").c_str(), 1);
        // The session opens the SDK's log files here.
        setenv("PAVOK_BRINDO_LOG_DIR", Logs().c_str(), 1);
    }

    static std::string Settings() { return folder_.File("settings.reg"); }
    // The engine stand-in, the report server on loopback and `extra` lines.
    static bool WriteSettings(const std::string& extra = "") {
        return peers::WriteText(Settings(),
                                "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                "\"AudioEngineLibrary\"=\"" QUOR_LIBRARY
                                "\"\n"
                                "\"ReportServerUrl\"=\"http://127.0.0.1/\"\n" +
                                    extra);
    }
    static std::string PlayOut() { return folder_.File("playout.wav"); }
    static std::string Logs() { return folder_.File("log"); }
    static std::string Calls() { return folder_.File("calls.txt"); }

private:
    static peers::TempDir folder_;
};
peers::TempDir PlayerEnvironment::folder_;
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PlayerEnvironment);

// One publish of ffmpeg's test picture and a 1 kHz tone.
struct Publish {
    int sampleRate = 48000;
    int channels = 1;
    double seconds = 6;
    std::vector<std::string> audioCodec = {"-c:a", "aac"};
    std::string picture = "testsrc=size=320x240:rate=25";
    // The H.264 encoder and the picture layout it codes.
    std::string videoEncoder = "libx264";
    std::string pixelFormat = "yuv420p";
    // ffmpeg's progress file (peers::WaitUntilPicturesFlow), if any.
    std::string progress;
};

std::vector<std::string> PublishCommand(const Publish& publish, const std::string& url) {
    peers::ClipOptions options;
    options.seconds = publish.seconds;
    options.realtime = true;
    options.progress = publish.progress;
    options.video = publish.picture;
    options.audio = "sine=frequency=1000:sample_rate=" + std::to_string(publish.sampleRate);
    options.video_codec = {
        "-c:v", publish.videoEncoder, "-preset",          "veryfast", "-g", "25", "-bf",
        "2",    "-pix_fmt",           publish.pixelFormat};
    options.audio_codec = publish.audioCodec;
    options.audio_codec.insert(
        options.audio_codec.end(),
        {"-ar", std::to_string(publish.sampleRate), "-ac", std::to_string(publish.channels)});
    return peers::ClipCommand(options, url);
}

// The SDK's log so far, as text.
std::string LogText() {
    zvclogger_appender_flush();
    return peers::DecodeLogFolder(PlayerEnvironment::Logs());
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Lines holding `part` over the whole program so far, once more than
// `before` reached the files (the appender writes behind).
size_t LogCount(const std::string& part, size_t before = 0) {
    size_t count = 0;
    peers::WaitUntil(
        [&] {
            count = Occurrences(LogText(), part);
            return count > before;
        },
        5s, 250ms);
    return count;
}

class Player : public ::testing::Test {
protected:
    // The module id of the running play: its URL and a number below 10000.
    std::string PlayModuleId() {
        for (int suffix = 0; suffix < 10000; ++suffix) {
            const std::string id = url_ + std::to_string(suffix);
            if (ZVCStatusRegistry::Instance().isRegistered(id.c_str()))
                return id;
        }
        return "";
    }

    void SetUp() override {
        chmod(recordings_.path().c_str(), 0777);
        ASSERT_TRUE(nginx_.ready()) << nginx_.log();
        player_.setCallback(&host_, &host_);
    }
    void TearDown() override {
        player_.stopPlay();
        peers::WaitUntil([&] { return !player_.isPlaying(); }, 5s);
    }

    // Plays with `player` until the stream began and pictures flow.
    void StartFlowing(ZVLivePlayer* player, PlayerHost* host) {
        player->startPlay(url_.c_str(), ZVE_PLAY_TYPE_NORMAL);
        ASSERT_TRUE(peers::WaitUntil(
            [&] { return host->count(2004) >= 1 && host->pictureCount() >= 1; }, 60s))
            << nginx_.log();
    }
    // Starts ffmpeg publishing `publish` and waits until its pictures flow.
    void StartPublishing(Publish publish, std::unique_ptr<peers::Process>* publisher) {
        publish.progress = dir_.File("pub.progress");
        *publisher = std::make_unique<peers::Process>(PublishCommand(publish, url_),
                                                      peers::LogTo(dir_.File("pub")));
        ASSERT_TRUE(peers::WaitUntilPicturesFlow(publish.progress, 60s))
            << peers::ReadText(dir_.File("pub"));
    }
    // Starts a play and waits until the connection is made, the start task
    // ran and nginx took the play: a publish that starts then reaches the
    // player from its first picture (one that joins late gets nothing up to
    // the next key frame, and the connect event comes before the player
    // asks to play).
    void StartPlay(ZVEPlayType type = ZVE_PLAY_TYPE_NORMAL) {
        const int plays = nginx_.Plays("cam");
        player_.startPlay(url_.c_str(), type);
        ASSERT_TRUE(peers::WaitUntil([&] { return player_.isPlaying(); }, 5s));
        ASSERT_TRUE(peers::WaitUntil([&] { return host_.count(2001) >= 1; }, 10s)) << nginx_.log();
        ASSERT_TRUE(peers::WaitUntil([&] { return nginx_.Plays("cam") > plays; }, 10s))
            << nginx_.log();
    }
    // Publishes to the end and waits until the pictures stop coming or,
    // when the host is to get `pictures` of them, until they came (a
    // pipeline held up on a busy machine pauses longer than the settling
    // allows).
    void PublishToTheEnd(const Publish& publish, size_t pictures = 0) {
        peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
        ASSERT_EQ(publisher.Wait(60s), 0) << peers::ReadText(dir_.File("pub"));
        if (pictures > 0) {
            peers::WaitUntil([&] { return host_.pictureCount() >= pictures; }, 60s);
            return;
        }
        size_t seen = 0;
        peers::WaitUntil(
            [&] {
                const size_t now = host_.pictureCount();
                const bool settled = now == seen && now > 0;
                seen = now;
                return settled;
            },
            5s, 400ms);
    }

    peers::TempDir dir_;
    peers::TempDir recordings_;
    peers::NginxRtmp nginx_{"application live { live on; record all; record_path " +
                            recordings_.path() + "; }"};
    std::string url_ = nginx_.Url("live", "cam");
    PlayerHost host_;
    ZVLivePlayer player_;
};

std::vector<std::string> Keys(const Params& params) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : params)
        keys.push_back(key);
    return keys;
}

std::string Value(const Params& params, const std::string& key) {
    for (const auto& [name, value] : params)
        if (name == key)
            return value;
    return "";
}

struct SoundCase {
    const char* name;
    int sampleRate;
    int channels;
};

class PlayerSound : public Player, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(PlayerSound, HostGetsEveryPictureTheStatusAndTheToneAndThePlayOutHoldsIt) {
    const SoundCase& c = GetParam();
    StartPlay();
    // Neither changes anything.
    player_.pause();
    player_.resume();
    Publish publish;
    publish.sampleRate = c.sampleRate;
    publish.channels = c.channels;
    PublishToTheEnd(publish, static_cast<size_t>(publish.seconds * 25));
    player_.stopPlay();
    ASSERT_TRUE(peers::WaitUntil([&] { return !player_.isPlaying(); }, 5s));

    // Events: connected, begun, then the status once a second.
    const auto events = host_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().id, 2001);
    EXPECT_EQ(host_.count(2004), 1u);
    const auto statuses = host_.events(ZVE_PLAY_EVT_STATUS);
    ASSERT_GE(statuses.size(), 3u);
    const std::vector<std::string> keys = {"CODEC_CACHE",   "CACHE_SIZE",  "AUDIO_BITRATE",
                                           "VIDEO_BITRATE", "NET_SPEED",   "VIDEO_FPS",
                                           "SERVER_IP",     "VIDEO_WIDTH", "VIDEO_HEIGHT"};
    for (const auto& status : statuses)
        EXPECT_EQ(Keys(status.params), keys);
    // A status tells the second before it. Of the seconds in which
    // pictures came, one that a starved process spent without taking
    // video truthfully says 0; the last that counted video carries the
    // figures (and one of them must have counted it).
    const auto pictures = host_.pictures();
    ASSERT_FALSE(pictures.empty());
    const Params* counted = nullptr;
    for (const auto& status : statuses)
        if (status.time > pictures.front().time && status.time - 1s <= pictures.back().time &&
            std::stoi(Value(status.params, "VIDEO_BITRATE")) > 0)
            counted = &status.params;
    ASSERT_NE(counted, nullptr) << "no status counted the video while the pictures came";
    const Params& last = *counted;
    EXPECT_EQ(Value(last, "SERVER_IP"), "127.0.0.1:" + std::to_string(nginx_.port()));
    EXPECT_EQ(Value(last, "VIDEO_WIDTH"), "320");
    EXPECT_EQ(Value(last, "VIDEO_HEIGHT"), "240");
    EXPECT_EQ(Value(last, "VIDEO_FPS"), "25");
    EXPECT_GT(std::stoi(Value(last, "VIDEO_BITRATE")), 0);
    EXPECT_EQ(std::stoi(Value(last, "NET_SPEED")),
              std::stoi(Value(last, "VIDEO_BITRATE")) + std::stoi(Value(last, "AUDIO_BITRATE")));

    // Every picture published as I420, in order, as ffmpeg decodes nginx's
    // recording: the last ones too, which B-frames and the decoder's frame
    // threads held until the stream ended. The SDK gives a play up when the
    // server sends nothing for 3.5 s and connects again; ffmpeg on a busy
    // machine can take that long to begin publishing or between two frames,
    // and the play then joins the live stream again at its next key frame
    // (one every 25 pictures). So a run of pictures may be missing only
    // where a connection was made again, and each run begins at a key frame.
    const auto reference = peers::DecodeVideoFrames(recordings_.File("cam.flv"), 320, 240);
    EXPECT_EQ(reference.size(), static_cast<size_t>(publish.seconds * 25));
    ASSERT_GT(reference.size(), 100u);
    size_t next = 0;
    size_t gaps = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(pictures[i].format, 2);
        ASSERT_EQ(pictures[i].width, 320);
        ASSERT_EQ(pictures[i].height, 240);
        ASSERT_EQ(pictures[i].bytes.size(), 320u * 240 * 3 / 2);
        const peers::Bytes bytes(pictures[i].bytes.begin(), pictures[i].bytes.end());
        const auto found =
            std::find(reference.begin() + static_cast<long>(next), reference.end(), bytes);
        ASSERT_NE(found, reference.end()) << "a picture of ffmpeg's, after the one before";
        const size_t at = static_cast<size_t>(found - reference.begin());
        if (at != next) {
            ++gaps;
            EXPECT_EQ(at % 25, 0u) << "a run of pictures begins at a key frame";
        }
        next = at + 1;
    }
    EXPECT_EQ(next, reference.size()) << "the last pictures arrived";
    // Each gap needs a connection made after the first, before the last
    // picture (the stream's end brings another).
    size_t connections = 0;
    for (const auto& event : host_.events(2001))
        connections += event.time <= pictures.back().time ? 1 : 0;
    EXPECT_LT(gaps, connections) << pictures.size() << " of " << reference.size()
                                 << " pictures arrived, " << host_.count(2103) << " reconnects";

    // Sound: 48 kHz mono of the tone, whatever the stream's format; the
    // engine's mix and its play-out file hold it at its pitch. The mix is
    // real time: on a busy machine a player that ran dry sounds silence
    // for the rest of its tick and resumes later, which shifts the tone's
    // phase; so they are measured window by window.
    for (const auto& format : host_.decodedFormats())
        ASSERT_EQ(format, std::make_pair(48000, 1));
    for (const auto& format : host_.playedFormats())
        ASSERT_EQ(format, std::make_pair(48000, 1));
    const auto decoded = host_.decoded();
    ASSERT_GT(decoded.size(), 48000u * 3);
    EXPECT_GT(peers::ToneShare(decoded, 48000, 1000), 0.9);
    const auto played = host_.played();
    ASSERT_GT(played.size(), 48000u);
    EXPECT_GT(peers::WindowedToneShare(played, 48000, 1000), 0.5);
    int rate = 0;
    const auto playout = peers::ReadWavSamples(PlayerEnvironment::PlayOut(), &rate);
    EXPECT_EQ(rate, 48000);
    EXPECT_GT(peers::WindowedToneShare(playout, 48000, 1000), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayerSound,
                         ::testing::Values(SoundCase{"AacAt48kMono", 48000, 1},
                                           SoundCase{"AacAt44kStereoThroughRawInput", 44100, 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Player, Mp3SoundIsLeftOutWithOneLogLineAndThePicturesPlay) {
    StartPlay();
    Publish publish;
    publish.sampleRate = 44100;
    publish.seconds = 3;
    publish.audioCodec = {"-c:a", "libmp3lame"};
    // Until the pictures counted below came: a pause of the busy pipeline
    // would pass for their end.
    PublishToTheEnd(publish, 41);
    EXPECT_GT(host_.pictureCount(), 40u);
    EXPECT_TRUE(host_.decoded().empty());
    EXPECT_EQ(LogCount("MP3 audio cannot be played"), 1u);
}

// ---- Picture layouts ----

// A stream's picture layout, as an encoder of ffmpeg codes it.
struct LayoutCase {
    const char* name;
    const char* encoder;
    const char* pixelFormat;
};

void PrintTo(const LayoutCase& layout, std::ostream* out) {
    *out << layout.encoder << " " << layout.pixelFormat;
}

// The seven 75 % bars across the top two thirds of ffmpeg's smptebars, as
// R, G, B.
constexpr int kBarCount = 7;
constexpr int kBars[kBarCount][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                     {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
// Coding and the conversions round; a full-range picture read as limited
// range is 12 or more off in the light bars.
constexpr int kBarTolerance = 8;

Publish BarsPublish(const LayoutCase& layout) {
    Publish publish;
    publish.seconds = 2;
    publish.picture = "smptebars=size=320x240:rate=25";
    publish.videoEncoder = layout.encoder;
    publish.pixelFormat = layout.pixelFormat;
    return publish;
}

// The colour of a pixel of a packed I420 picture, read as the host reads
// it: limited range, BT.601.
std::vector<int> RgbAt(const PlayerHost::Picture& picture, int x, int y) {
    const int w = picture.width;
    const int h = picture.height;
    const double luma = 1.164 * (picture.bytes[static_cast<size_t>(y) * w + x] - 16);
    const size_t chroma = static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * (w / 2) + x / 2;
    const double u = picture.bytes[chroma] - 128.0;
    const double v = picture.bytes[chroma + static_cast<size_t>(w / 2) * (h / 2)] - 128.0;
    auto channel = [](double value) {
        return static_cast<int>(std::lround(std::clamp(value, 0.0, 255.0)));
    };
    return {channel(luma + 1.596 * v), channel(luma - 0.813 * v - 0.391 * u),
            channel(luma + 2.018 * u)};
}

class PlayerLayouts : public Player, public ::testing::WithParamInterface<LayoutCase> {};

// 4:2:2 and 4:4:4 streams (ffmpeg codes an R, G, B source as 4:4:4 by
// default), full-range ones and R, G, B coded ones reach the host as
// I420 pictures in their true colours.
TEST_P(PlayerLayouts, HostGetsI420PicturesInTheStreamsColours) {
    StartPlay();
    Publish publish = BarsPublish(GetParam());
    publish.seconds = 6;
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.pictureCount() >= 10; }, 30s))
        << peers::ReadText(dir_.File("pub"));
    const auto pictures = host_.pictures();
    for (size_t i : {size_t{0}, pictures.size() / 2, pictures.size() - 1}) {
        const auto& picture = pictures[i];
        SCOPED_TRACE(::testing::Message() << "picture " << i);
        ASSERT_EQ(picture.format, 2);
        ASSERT_EQ(picture.width, 320);
        ASSERT_EQ(picture.height, 240);
        ASSERT_EQ(picture.bytes.size(), 320u * 240 * 3 / 2);
        for (int bar = 0; bar < kBarCount; ++bar) {
            const std::vector<int> got = RgbAt(picture, (2 * bar + 1) * 320 / (2 * kBarCount), 60);
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(got[channel], kBars[bar][channel], kBarTolerance)
                    << "bar " << bar << " channel " << channel;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayerLayouts,
                         ::testing::Values(LayoutCase{"Yuv420", "libx264", "yuv420p"},
                                           LayoutCase{"Yuv420FullRange", "libx264", "yuvj420p"},
                                           LayoutCase{"Yuv422", "libx264", "yuv422p"},
                                           LayoutCase{"Yuv444", "libx264", "yuv444p"},
                                           LayoutCase{"Rgb444", "libx264rgb", "bgr0"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A layout the host cannot be given (10-bit) is said once in the log, its
// pictures are dropped, and the play goes on: the stream published after it
// plays.
TEST_F(Player, TenBitPicturesAreLoggedOnceAndDroppedAndTheNextStreamPlays) {
    const size_t before = Occurrences(LogText(), "cannot be shown");
    StartPlay();
    PublishToTheEnd(BarsPublish({"TenBit", "libx264", "yuv420p10le"}));
    EXPECT_EQ(host_.pictureCount(), 0u);
    EXPECT_EQ(LogCount("H.264 pictures in yuv420p10le cannot be shown", 0), 1u);
    EXPECT_EQ(Occurrences(LogText(), "cannot be shown"), before + 1);
    EXPECT_TRUE(player_.isPlaying());

    Publish next = BarsPublish({"Yuv420", "libx264", "yuv420p"});
    next.seconds = 4;
    PublishToTheEnd(next);
    const auto pictures = host_.pictures();
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.back().format, 2);
    EXPECT_EQ(pictures.back().width, 320);
}

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

TEST_F(Player, SnapshotsThenAServerGoneForGoodEndsInReconnectFailure) {
    StartPlay();
    Publish publish;
    publish.seconds = 60;
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.count(ZVE_PLAY_EVT_STATUS) >= 1; }, 15s));
    EXPECT_EQ(host_.count(2004), 1u);

    // Snapshots: refused arguments and state first, then the next picture
    // as JPEG, reported with 2010.
    EXPECT_EQ(player_.captureVideoSnapShot(nullptr, 10), -2);
    ASSERT_TRUE(peers::WriteText(dir_.File("taken.jpg"), "x"));
    const std::wstring taken = Wide(dir_.File("taken.jpg"));
    EXPECT_EQ(player_.captureVideoSnapShot(taken.c_str(), static_cast<unsigned>(taken.size())), -3);
    // The length cuts the path: what follows it is not part of the name.
    const std::wstring shot = Wide(dir_.File("shot.jpg")) + L"-not-part-of-it";
    const unsigned length = static_cast<unsigned>(dir_.File("shot.jpg").size());
    ASSERT_EQ(player_.captureVideoSnapShot(shot.c_str(), length), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.count(2010) == 1; }, 10s));
    const auto written = host_.events(2010).front().params;
    EXPECT_EQ(Value(written, "EVT_PARAM1"), "0");
    EXPECT_EQ(Value(written, "EVT_PARAM2"), dir_.File("shot.jpg"));
    const peers::Bytes jpeg = peers::ReadFile(dir_.File("shot.jpg"));
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(peers::DecodePicture(dir_.File("shot.jpg"), "gray").size(), 320u * 240);

    // The server goes: eight reconnects 3 s apart, then the failure. A
    // publisher starved on a busy machine can stall the play before that;
    // the play reconnects then too and counts afresh once media flows
    // again. So the server goes while pictures flow, and only the
    // reconnects after that are judged.
    if (host_.count(2103) > 0) {
        const size_t seen = host_.pictureCount();
        ASSERT_TRUE(peers::WaitUntil([&] { return host_.pictureCount() > seen; }, 30s));
    }
    const size_t before_stop = host_.count(2103);
    EXPECT_EQ(nginx_.Stop(), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.count(-2301) == 1; }, 45s));
    auto reconnects = host_.events(2103);
    reconnects.erase(reconnects.begin(), reconnects.begin() + static_cast<long>(before_stop));
    ASSERT_EQ(reconnects.size(), 8u);
    for (size_t i = 1; i < reconnects.size(); ++i)
        EXPECT_GE(reconnects[i].time - reconnects[i - 1].time, 2500ms) << i;
    EXPECT_GT(host_.events(-2301).front().time, reconnects.back().time);

    // Afterwards: no status, no snapshot, although the play still runs.
    const size_t statuses = host_.count(ZVE_PLAY_EVT_STATUS);
    peers::WaitUntil([] { return false; }, 2500ms);
    EXPECT_EQ(host_.count(ZVE_PLAY_EVT_STATUS), statuses);
    const std::wstring late = Wide(dir_.File("late.jpg"));
    EXPECT_EQ(player_.captureVideoSnapShot(late.c_str(), static_cast<unsigned>(late.size())), -4);
    EXPECT_TRUE(player_.isPlaying());
}

TEST_F(Player, SecondStartStopsTheFirstPlayAndPlaysAgain) {
    StartPlay();
    Publish publish;
    publish.seconds = 20;
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.pictureCount() >= 10; }, 15s));
    const std::string startLine = "m_isPlaying: false, url: " + url_;
    const size_t starts = LogCount(startLine);
    player_.startPlay(url_.c_str(), ZVE_PLAY_TYPE_NORMAL);
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.count(2001) == 2; }, 10s));
    // The second start found the play stopped: its stop task ran first.
    EXPECT_EQ(LogCount(startLine, starts), starts + 1);
    EXPECT_EQ(Occurrences(LogText(), "m_isPlaying: true, url:"), 0u);
    // The first connection is gone: nginx plays to one client again.
    const size_t before = host_.pictureCount();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.pictureCount() >= before + 25; }, 15s));
    EXPECT_TRUE(player_.isPlaying());
    EXPECT_EQ(host_.count(2004), 2u);
}

// A host may free its callback object once the play reads as stopped: the
// stop waits for a call into the host that is under way, and no picture or
// sound comes after it.
TEST_F(Player, StopWaitsForTheHostsCallUnderWayAndNothingFollowsIt) {
    StartPlay();
    Publish publish;
    publish.seconds = 20;
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    host_.HoldNext(PlayerHost::Call::Picture);
    ASSERT_TRUE(host_.WaitUntilHeld(15s));
    player_.stopPlay();
    // Still inside the host: the play cannot read as stopped, however long.
    EXPECT_FALSE(peers::WaitUntil([&] { return !player_.isPlaying(); }, 1s));
    host_.Release();
    ASSERT_TRUE(peers::WaitUntil([&] { return !player_.isPlaying(); }, 10s));
    host_.MarkGone();
    // The publisher goes on: its pictures and sound stay in the SDK.
    peers::WaitUntil([] { return false; }, 1500ms);
    EXPECT_EQ(host_.lateCalls(), 0);
}

// How the host lets go of its callback object: the last handle destroyed on
// another thread than the call's, setCallback(nullptr) there, or the last
// handle destroyed from inside the call itself.
enum class LetGo { DestroyedBeside, ClearedBeside, DestroyedInside };

struct LetGoCase {
    const char* name;
    PlayerHost::Call call;
    LetGo letGo;
};

void PrintTo(const LetGoCase& c, std::ostream* out) {
    *out << c.name;
}

class PlayerLetGo : public Player, public ::testing::WithParamInterface<LetGoCase> {};

// A host may free its callback object once its last handle is gone or once
// setCallback(nullptr) returned: both wait for the call into the host under
// way on another thread, whatever it carries and wherever it runs, and no
// call follows. A handle destroyed from inside a call does not wait for it,
// and ends the session beside, since the ending joins threads that one of
// these calls may run on.
TEST_P(PlayerLetGo, NoCallRunsOnceTheHostLetGo) {
    const LetGoCase& c = GetParam();
    Publish publish;
    publish.seconds = 40;
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    auto host = std::make_unique<PlayerHost>();
    auto player = std::make_unique<ZVLivePlayer>();
    player->setCallback(host.get(), host.get());
    StartFlowing(player.get(), host.get());

    if (c.letGo == LetGo::DestroyedInside) {
        // The call that destroyed stays in the host a while: no other
        // thread's call comes meanwhile.
        peers::Gate stay;
        stay.Hold();
        PlayerHost* inside = host.get();
        size_t counted = 0;
        host->ActInsideNext(c.call, [&] {
            player.reset();
            // this call counted itself on entering; none follows
            counted = inside->calls(c.call);
            inside->MarkGone();
            stay.Pass();
        });
        ASSERT_TRUE(stay.WaitForWaiting(1, 30s));
        EXPECT_FALSE(
            peers::WaitUntil([&] { return host->lateCalls() + host->lateEvents() > 0; }, 1s));
        stay.Release();
        // The ending beside is over once its thread is.
        EXPECT_TRUE(peers::WaitUntil(
            [] {
                const auto names = peers::ThreadNames();
                return std::find(names.begin(), names.end(), "player_ending") == names.end();
            },
            30s));
        EXPECT_EQ(host->lateCalls(), 0);
        EXPECT_EQ(host->lateEvents(), 0);
        // The thread list shows the ending over, an order ThreadSanitizer
        // does not see; the host's lock shows it that the destroying call's
        // last write came before the free.
        EXPECT_EQ(host->calls(c.call), counted);
        host.reset();
        return;
    }

    host->HoldNext(c.call);
    ASSERT_TRUE(host->WaitUntilHeld(30s));
    std::atomic<bool> returned{false};
    std::thread letGo([&] {
        if (c.letGo == LetGo::DestroyedBeside)
            player.reset();
        else
            player->setCallback(nullptr, nullptr);
        returned = true;
    });
    // Still inside the host: the call cannot return, however long.
    EXPECT_FALSE(peers::WaitUntil([&] { return returned.load(); }, 1s));
    host->Release();
    letGo.join();
    // Freed at once: a call from now on reads freed memory, which the
    // address sanitizer reports.
    host.reset();
    if (c.letGo == LetGo::ClearedBeside) {
        // The play goes on, to the next host.
        PlayerHost next;
        player->setCallback(&next, &next);
        EXPECT_TRUE(peers::WaitUntil([&] { return next.calls(c.call) >= 2; }, 30s));
        player.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PlayerLetGo,
    ::testing::Values(
        LetGoCase{"EventDestroyedBeside", PlayerHost::Call::Event, LetGo::DestroyedBeside},
        LetGoCase{"PictureDestroyedBeside", PlayerHost::Call::Picture, LetGo::DestroyedBeside},
        LetGoCase{"DecodedSoundDestroyedBeside", PlayerHost::Call::DecodedSound,
                  LetGo::DestroyedBeside},
        LetGoCase{"PlayedSoundDestroyedBeside", PlayerHost::Call::PlayedSound,
                  LetGo::DestroyedBeside},
        LetGoCase{"EventCleared", PlayerHost::Call::Event, LetGo::ClearedBeside},
        LetGoCase{"PictureCleared", PlayerHost::Call::Picture, LetGo::ClearedBeside},
        LetGoCase{"DecodedSoundCleared", PlayerHost::Call::DecodedSound, LetGo::ClearedBeside},
        LetGoCase{"PlayedSoundCleared", PlayerHost::Call::PlayedSound, LetGo::ClearedBeside},
        LetGoCase{"EventDestroyedInside", PlayerHost::Call::Event, LetGo::DestroyedInside},
        LetGoCase{"PictureDestroyedInside", PlayerHost::Call::Picture, LetGo::DestroyedInside},
        LetGoCase{"DecodedSoundDestroyedInside", PlayerHost::Call::DecodedSound,
                  LetGo::DestroyedInside},
        LetGoCase{"PlayedSoundDestroyedInside", PlayerHost::Call::PlayedSound,
                  LetGo::DestroyedInside}),
    [](const ::testing::TestParamInfo<LetGoCase>& info) { return std::string(info.param.name); });

// A let-go made from inside a call does not wait for a call whose thread
// is letting go from inside a call too at that moment: each would wait for
// the other. These return at once; the bound leaves a busy machine room.
constexpr auto kLetGoInsideBound = 20s;

bool NoThreadNamed(const std::string& name) {
    const auto names = peers::ThreadNames();
    return std::find(names.begin(), names.end(), name) == names.end();
}

class LetGoFromInside : public Player {
protected:
    enum class LetGoOf { Callback, LastHandle };
    void LetGoOfAPlayerWhoseCallWaitsForAThird(LetGoOf letGoOf);
    enum class FirstClearer { PlainThread, OtherPlayersPictureCall };
    void ClearTwiceWhileAPictureCallRuns(FirstClearer first);
};

// Two players of one stream whose picture calls each destroy the other
// player at the same moment: both destroys return, and no call comes into
// a host once its player's destroy returned.
TEST_F(LetGoFromInside, TwoPlayersWhosePictureCallsDestroyEachOther) {
    Publish publish;
    publish.seconds = 60;
    std::unique_ptr<peers::Process> publisher;
    ASSERT_NO_FATAL_FAILURE(StartPublishing(publish, &publisher));
    PlayerHost hosts[2];
    std::unique_ptr<ZVLivePlayer> players[2];
    for (int i = 0; i < 2; ++i) {
        players[i] = std::make_unique<ZVLivePlayer>();
        players[i]->setCallback(&hosts[i], &hosts[i]);
        ASSERT_NO_FATAL_FAILURE(StartFlowing(players[i].get(), &hosts[i]));
    }
    // Both picture calls are inside their hosts before either destroys.
    peers::Gate meet;
    meet.Hold();
    std::atomic<bool> returned[2] = {};
    for (int i = 0; i < 2; ++i)
        hosts[i].ActInsideNext(PlayerHost::Call::Picture, [&, i] {
            meet.Pass(60s);
            players[1 - i].reset();
            hosts[1 - i].MarkGone();
            returned[i] = true;
        });
    ASSERT_TRUE(meet.WaitForWaiting(2, 30s));
    meet.Release();
    ASSERT_TRUE(peers::WaitUntil([&] { return returned[0] && returned[1]; }, kLetGoInsideBound))
        << "a destroy made from inside a picture call did not return";
    // Both sessions end beside; once their threads are gone nothing of
    // either can call.
    EXPECT_TRUE(peers::WaitUntil([] { return NoThreadNamed("player_ending"); }, 30s));
    for (PlayerHost& host : hosts) {
        EXPECT_EQ(host.lateCalls(), 0);
        EXPECT_EQ(host.lateEvents(), 0);
        // The thread list shows the endings over, an order ThreadSanitizer
        // does not see; the host's lock shows it that the last call's
        // writes came before the hosts go.
        EXPECT_GE(host.calls(PlayerHost::Call::Picture), 2u);
    }
}

// One player whose picture call sets a second host while its played-sound
// call clears the callback, at the same moment: both return, the play goes
// on, and a destroy from outside every call still waits for every call.
TEST_F(LetGoFromInside, PictureCallSetsAHostWhilePlayedSoundCallClearsIt) {
    Publish publish;
    publish.seconds = 60;
    std::unique_ptr<peers::Process> publisher;
    ASSERT_NO_FATAL_FAILURE(StartPublishing(publish, &publisher));
    auto first = std::make_unique<PlayerHost>();
    auto second = std::make_unique<PlayerHost>();
    auto player = std::make_unique<ZVLivePlayer>();
    player->setCallback(first.get(), first.get());
    ASSERT_NO_FATAL_FAILURE(StartFlowing(player.get(), first.get()));
    ASSERT_TRUE(
        peers::WaitUntil([&] { return first->calls(PlayerHost::Call::PlayedSound) >= 1; }, 60s));

    peers::Gate meet;
    meet.Hold();
    std::atomic<bool> set{false};
    std::atomic<bool> cleared{false};
    first->ActInsideNext(PlayerHost::Call::Picture, [&] {
        meet.Pass(60s);
        player->setCallback(second.get(), second.get());
        set = true;
    });
    first->ActInsideNext(PlayerHost::Call::PlayedSound, [&] {
        meet.Pass(60s);
        player->setCallback(nullptr, nullptr);
        cleared = true;
    });
    ASSERT_TRUE(meet.WaitForWaiting(2, 30s));
    meet.Release();
    ASSERT_TRUE(peers::WaitUntil([&] { return set && cleared; }, kLetGoInsideBound))
        << "a setCallback made from inside a call did not return";
    // Whichever came last holds; the play goes on with the second host.
    player->setCallback(second.get(), second.get());
    EXPECT_TRUE(
        peers::WaitUntil([&] { return second->calls(PlayerHost::Call::Picture) >= 2; }, 30s));
    // Freed at once: a call from now on reads freed memory, which the
    // address sanitizer reports.
    player.reset();
    first.reset();
    second.reset();
}

// Three players of one stream, whose picture calls wait for each other in a
// chain that closes no circle: C stays inside Z's host; B, inside Y's,
// swaps Z's host, which waits for C; then A, inside X's, lets go of Y
// (`letGoOf`) and frees Y's host at once. B does not wait for A, so A waits
// for B: the let-go returns only once B left Y's host, which nothing
// touches after the free.
void LetGoFromInside::LetGoOfAPlayerWhoseCallWaitsForAThird(LetGoOf letGoOf) {
    enum { X, Y, Z };
    Publish publish;
    publish.seconds = 60;
    std::unique_ptr<peers::Process> publisher;
    ASSERT_NO_FATAL_FAILURE(StartPublishing(publish, &publisher));
    PlayerHost spare;
    std::unique_ptr<PlayerHost> hosts[3];
    std::unique_ptr<ZVLivePlayer> players[3];
    for (int i = 0; i < 3; ++i) {
        hosts[i] = std::make_unique<PlayerHost>();
        players[i] = std::make_unique<ZVLivePlayer>();
        players[i]->setCallback(hosts[i].get(), hosts[i].get());
        ASSERT_NO_FATAL_FAILURE(StartFlowing(players[i].get(), hosts[i].get()));
    }

    // C
    hosts[Z]->HoldNext(PlayerHost::Call::Picture);
    ASSERT_TRUE(hosts[Z]->WaitUntilHeld(30s));
    // B
    std::atomic<bool> swapped{false};
    hosts[Y]->ActInsideNext(PlayerHost::Call::Picture, [&] {
        players[Z]->setCallback(&spare, &spare);
        swapped = true;
    });
    ASSERT_TRUE(peers::WaitUntil([] { return ZVCHostCalls::WaitingForTesting() == 1; }, 30s));
    // A
    std::atomic<bool> letGo{false};
    std::atomic<int> insideY{-1};
    hosts[X]->ActInsideNext(PlayerHost::Call::Picture, [&] {
        if (letGoOf == LetGoOf::Callback)
            players[Y]->setCallback(nullptr, nullptr);
        else
            players[Y].reset();
        insideY = hosts[Y]->inside();
        // Freed at once: B's call reads freed memory if it is still there,
        // which the address sanitizer reports.
        hosts[Y].reset();
        letGo = true;
    });
    // A waits, behind B and C.
    EXPECT_TRUE(
        peers::WaitUntil([&] { return letGo || ZVCHostCalls::WaitingForTesting() == 2; }, 30s));
    EXPECT_FALSE(letGo) << "the let-go returned while the call it must wait for was under way";
    EXPECT_FALSE(swapped);
    hosts[Z]->Release();
    ASSERT_TRUE(peers::WaitUntil([&] { return letGo && swapped; }, kLetGoInsideBound))
        << "a let-go from inside a picture call did not return";
    EXPECT_EQ(insideY, 0);
    // The play of Z goes on, to the spare host.
    EXPECT_TRUE(peers::WaitUntil([&] { return spare.calls(PlayerHost::Call::Picture) >= 2; }, 30s));
    EXPECT_TRUE(peers::WaitUntil([] { return NoThreadNamed("player_ending"); }, 30s));
}

TEST_F(LetGoFromInside, ACallbackClearedWaitsForACallWaitingForAThirdPlayer) {
    LetGoOfAPlayerWhoseCallWaitsForAThird(LetGoOf::Callback);
}

TEST_F(LetGoFromInside, ALastHandleDestroyedWaitsForACallWaitingForAThirdPlayer) {
    LetGoOfAPlayerWhoseCallWaitsForAThird(LetGoOf::LastHandle);
}

// A host whose user-interface thread and event handler both clear player
// Y's callback while Y's picture call (B) is inside Y's host: the first
// clear (`first`) waits for B; the second, from outside every call, sets
// what is set already and still waits for B, and then frees Y's host at
// once, which nothing touches afterwards.
void LetGoFromInside::ClearTwiceWhileAPictureCallRuns(FirstClearer first) {
    enum { X, Y };
    Publish publish;
    publish.seconds = 60;
    std::unique_ptr<peers::Process> publisher;
    ASSERT_NO_FATAL_FAILURE(StartPublishing(publish, &publisher));
    std::unique_ptr<PlayerHost> hosts[2];
    std::unique_ptr<ZVLivePlayer> players[2];
    for (int i = 0; i < 2; ++i) {
        hosts[i] = std::make_unique<PlayerHost>();
        players[i] = std::make_unique<ZVLivePlayer>();
        players[i]->setCallback(hosts[i].get(), hosts[i].get());
        ASSERT_NO_FATAL_FAILURE(StartFlowing(players[i].get(), hosts[i].get()));
    }

    // B, held by a gate of the test's: the host it is in goes.
    peers::Gate inside;
    inside.Hold();
    hosts[Y]->ActInsideNext(PlayerHost::Call::Picture, [&] { inside.Pass(60s); });
    ASSERT_TRUE(inside.WaitForWaiting(1, 30s));

    std::atomic<bool> firstReturned{false};
    auto clearY = [&] {
        players[Y]->setCallback(nullptr, nullptr);
        firstReturned = true;
    };
    std::thread firstThread;
    if (first == FirstClearer::PlainThread)
        firstThread = std::thread(clearY);
    else
        hosts[X]->ActInsideNext(PlayerHost::Call::Picture, clearY);
    // Checked without leaving: the threads started must be joined.
    EXPECT_TRUE(peers::WaitUntil([] { return ZVCHostCalls::WaitingForTesting() == 1; }, 30s));
    EXPECT_FALSE(firstReturned);

    std::atomic<bool> secondReturned{false};
    std::atomic<int> insideY{-1};
    std::thread second([&] {
        players[Y]->setCallback(nullptr, nullptr);
        insideY = hosts[Y]->inside();
        // Freed at once: B's call reads freed memory if it is still there,
        // which the address sanitizer reports.
        hosts[Y].reset();
        secondReturned = true;
    });
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return secondReturned || ZVCHostCalls::WaitingForTesting() == 2; }, 30s));
    EXPECT_FALSE(secondReturned) << "the second clear returned while B was inside Y's host";
    inside.Release();
    second.join();
    if (firstThread.joinable())
        firstThread.join();
    EXPECT_TRUE(peers::WaitUntil([&] { return firstReturned.load(); }, kLetGoInsideBound));
    EXPECT_EQ(insideY, 0);
    // X plays on.
    const size_t seen = hosts[X]->pictureCount();
    EXPECT_TRUE(peers::WaitUntil([&] { return hosts[X]->pictureCount() >= seen + 2; }, 30s));
}

TEST_F(LetGoFromInside, ASecondClearOfTheSameCallbackWaitsLikeTheFirstFromAPlainThread) {
    ClearTwiceWhileAPictureCallRuns(FirstClearer::PlainThread);
}

TEST_F(LetGoFromInside, ASecondClearOfTheSameCallbackWaitsLikeTheFirstFromAnotherPlayersCall) {
    ClearTwiceWhileAPictureCallRuns(FirstClearer::OtherPlayersPictureCall);
}

// The event ids of the packets, from the first of `first` on, with their
// module ids. A connection's statistics (40403) go out whenever its stream
// client goes, which a stop now ends at once, before or after the play's
// end: they are no part of the play's sequence.
std::vector<std::string> EventsFrom(const std::vector<peers::ReportPacket>& packets,
                                    const std::string& first) {
    std::vector<std::string> events;
    bool started = false;
    for (const auto& packet : packets) {
        started = started || packet.Head(9) == first;
        if (started && packet.Head(9) != "40403")
            events.push_back(packet.Head(9) + "@" + packet.Head(7));
    }
    return events;
}

// Statistics come every 3.5 s or more: however many, they sit between the
// begin and the end.
std::vector<std::string> WithoutRepeats(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        if (out.empty() || out.back() != event)
            out.push_back(event);
    return out;
}

// Whether the events from the first `first` on hold `event` (as the last one
// when `last`), waited for as long as `timeout`.
bool WaitForReport(peers::ReportServer& server, const std::string& first, const std::string& event,
                   bool last, std::chrono::milliseconds timeout) {
    return peers::WaitUntil(
        [&] {
            const auto events = EventsFrom(server.Packets(), first);
            if (last)
                return !events.empty() && events.back() == event;
            return std::find(events.begin(), events.end(), event) != events.end();
        },
        timeout);
}

// A normal play reports in real time once it reconnected before its first
// media (the link type the reports are chosen by then says "reconnected"):
// the play starts only once the publisher's media flow at nginx, or a
// publisher slow to start on a busy machine leaves the first connection
// without media past its link time-out. The statistics are waited for
// before the stop: they come 3.5 s or more after the start.
TEST_F(Player, NormalPlayReportsItsDailyUseThenBeginStatisticsAndEnd) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start()) << server.output();
    Publish publish;
    publish.seconds = 60;
    publish.progress = dir_.File("pub.progress");
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    ASSERT_TRUE(peers::WaitUntilPicturesFlow(publish.progress, 60s))
        << peers::ReadText(dir_.File("pub"));
    StartPlay();
    ASSERT_TRUE(WaitForReport(server, "40101", "40100@1005", false, 30s)) << server.output();
    player_.stopPlay();
    ASSERT_TRUE(WaitForReport(server, "40101", "40102@1005", true, 20s)) << server.output();
    publisher.Stop();
    const auto packets = server.Packets();
    ASSERT_EQ(packets.front().Head(9), "49999");
    EXPECT_EQ(packets.front().Head(7), "1004");
    EXPECT_EQ(packets.front().Body("event_id"), "1998");
    const auto events = EventsFrom(packets, "40101");
    EXPECT_EQ(WithoutRepeats(events),
              (std::vector<std::string>{"40101@1005", "40100@1005", "40102@1005"}));
}

// The play's first connection finds no stream and gives up; its reconnect
// then gets the media: the whole period is reported with the real-time
// events, begin before end, and the summary after them.
TEST_F(Player, NormalPlayThatReconnectedBeforeItsMediaReportsInRealTime) {
    peers::ReportServer server;
    ASSERT_TRUE(server.Start()) << server.output();
    StartPlay();
    const std::string id = PlayModuleId();
    ASSERT_FALSE(id.empty());
    // Nothing is published: the first connection sees no media within its
    // link time-out and the play reconnects.
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            return ZVCStatusRegistry::Instance().getInt(id.c_str(), ZV_DOWNLOAD_ADDRESS_KIND) == 2;
        },
        60s));
    Publish publish;
    publish.seconds = 60;
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    ASSERT_TRUE(WaitForReport(server, "40501", "40500@1005", false, 60s)) << server.output();
    player_.stopPlay();
    ASSERT_TRUE(WaitForReport(server, "40501", "40402@1004", true, 20s)) << server.output();
    publisher.Stop();
    const auto packets = server.Packets();
    EXPECT_EQ(WithoutRepeats(EventsFrom(packets, "40501")),
              (std::vector<std::string>{"40501@1005", "40500@1005", "40502@1005", "40402@1004"}));
    EXPECT_TRUE(EventsFrom(packets, "40101").empty());
}

TEST_F(Player, LowDelayPlayTakesItsAddressFromThePlayAddressServiceAndReportsInRealTime) {
    // The service answers with nginx's address for the stream.
    peers::TempDir service_folder;
    ASSERT_TRUE(peers::WriteText(
        service_folder.File("getpulladdr.json"),
        R"({"code":0,"message":"ok","pull_addr":[{"rtmp_url":")" + url_ + R"(","proto":0}]})"));
    peers::ProcessOptions options = peers::Collect();
    peers::Process service({"/usr/bin/python3", getenv("ADDRESS_SERVICE"), service_folder.path()},
                           options);
    std::string line;
    ASSERT_TRUE(service.ReadLine(&line, 30s)) << service.output();
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    char port[16];
    snprintf(port, sizeof(port), "%08x", std::stoi(line.substr(6)));
    ASSERT_TRUE(PlayerEnvironment::WriteSettings(
        "\"PlayAddressHost\"=\"127.0.0.1\"\n\"AddressServicePort\"=dword:" + std::string(port) +
        "\n\"CAFile\"=\"" + service_folder.File("ca.pem") + "\"\n"));
    peers::ReportServer server;
    ASSERT_TRUE(server.Start()) << server.output();

    StartPlay(ZVE_PLAY_TYPE_LOW_DELAY);
    int minimum = 0, target = 0, maximum = 0;
    ZVCQuorAudioEngine::GetInstance()->GetJitterParameters(&minimum, &target, &maximum);
    EXPECT_EQ(std::vector<int>({minimum, target, maximum}), std::vector<int>({120, 400, 500}));
    Publish publish;
    publish.seconds = 6;
    PublishToTheEnd(publish);
    player_.stopPlay();
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            const auto events = EventsFrom(server.Packets(), "40501");
            return !events.empty() && events.back() == "40402@1004";
        },
        20s))
        << server.output();
    EXPECT_TRUE(PlayerEnvironment::WriteSettings());
    const auto packets = server.Packets();
    EXPECT_EQ(WithoutRepeats(EventsFrom(packets, "40501")),
              (std::vector<std::string>{"40501@1005", "40500@1005", "40502@1005", "40402@1004"}));
    for (const auto& packet : packets) {
        if (packet.Head(9) == "40501") {
            EXPECT_EQ(packet.Body("u32_link_type"), "2") << "the address came from the service";
        }
        // The summary and the closing connection's statistics are opened on
        // two threads at the stop: each keeps its own tag.
        if (packet.Head(9) == "40402") {
            EXPECT_EQ(packet.Body("event_comm"), "LINKMIC");
        }
        if (packet.Head(9) == "40403") {
            EXPECT_EQ(packet.Body("event_comm"), "QUIC");
        }
    }
    const std::string requests = peers::ReadText(service_folder.File("requests.jsonl"));
    EXPECT_NE(requests.find(R"("path": "/getpulladdr")"), std::string::npos) << requests;
}

TEST_F(Player, LowDelayPlayWithoutAnAddressServicePlaysFromItsOwnUrl) {
    StartPlay(ZVE_PLAY_TYPE_LOW_DELAY);
    // No service answered: the connection made is to the URL's own address.
    const std::string id = PlayModuleId();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(ZVCStatusRegistry::Instance().getInt(id.c_str(), ZV_DOWNLOAD_ADDRESS_KIND), 1);
    // A play that sees no data for a while reconnects: on a loaded machine
    // the publisher may start late enough to miss a first connection, so it
    // publishes long and the pictures are waited for.
    Publish publish;
    publish.seconds = 20;
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    EXPECT_TRUE(peers::WaitUntil([&] { return host_.pictureCount() > 40; }, 60s))
        << host_.pictureCount() << " pictures\n"
        << nginx_.log();
}

TEST_F(Player, NormalPlayAsksNoAddressServiceAndKeepsTheLongJitter) {
    StartPlay();
    int minimum = 0, target = 0, maximum = 0;
    ZVCQuorAudioEngine::GetInstance()->GetJitterParameters(&minimum, &target, &maximum);
    EXPECT_EQ(std::vector<int>({minimum, target, maximum}), std::vector<int>({400, 1200, 1500}));
    EXPECT_EQ(Occurrences(LogText(), "getpulladdr"), 0u);
}

TEST(PlayerCommon, ProxiesGoToTheReportSenderAndTheAddressFetchers) {
    ZVLiveCommon* common = ZVLiveCommon::getInstance();
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(ZVLiveCommon::getInstance(), common);
    auto* sender = CZVDataReportNetThread::GetInstance();
    std::string url;
    int32_t port = 0;

    // One proxy for all: the fetchers' address, the report sender's with
    // its own port; the port given is not read.
    common->setProxy("127.0.0.8", 8080);
    EXPECT_EQ(**zvGetProxyAddress(), "127.0.0.8");
    EXPECT_TRUE(sender->ProxyForTesting(&url, &port));
    EXPECT_EQ(url, "http://127.0.0.8/");
    EXPECT_EQ(port, 10003);

    // The report proxy alone leaves the fetchers' address.
    common->setReportProxy("127.0.0.9", 8080);
    EXPECT_EQ(**zvGetProxyAddress(), "127.0.0.8");
    EXPECT_TRUE(sender->ProxyForTesting(&url, &port));
    EXPECT_EQ(url, "http://127.0.0.9/");
    EXPECT_EQ(port, 8080);

    // A name too long for the sender's 63 characters is kept cut.
    common->setReportProxy(std::string(100, 'a').c_str(), 8080);
    sender->ProxyForTesting(&url, &port);
    EXPECT_EQ(url, "http://" + std::string(56, 'a'));

    // An empty address clears both.
    common->setProxy("", 8080);
    EXPECT_EQ(**zvGetProxyAddress(), "");
    EXPECT_FALSE(sender->ProxyForTesting(&url, &port));
    EXPECT_EQ(url, "");
    EXPECT_EQ(port, 10003);
}

TEST(PlayerCommon, SpeakerNamesFitTheHostsBufferAndVolumesStopAtTheTop) {
    ZVLivePlayer player;
    EXPECT_EQ(player.speakerDeviceCount(), 4);
    struct Case {
        unsigned index;
        bool answered;
        size_t length;
    };
    // A name too long for the buffer with its terminator, and no name (an
    // index past the devices), are no answer and leave the buffer alone.
    for (const Case& c : {Case{0, true, 1}, Case{1, true, 511}, Case{2, false, 0},
                          Case{3, false, 0}, Case{4, false, 0}}) {
        SCOPED_TRACE(c.index);
        char name[ZVLivePlayer::kDeviceNameBytes];
        std::memset(name, 'x', sizeof(name));
        EXPECT_EQ(player.speakerDeviceName(c.index, name), c.answered);
        if (c.answered) {
            EXPECT_EQ(std::strlen(name), c.length);
        } else {
            EXPECT_EQ(name[0], 'x');
            EXPECT_EQ(name[sizeof(name) - 1], 'x');
        }
    }
    EXPECT_FALSE(player.speakerDeviceName(0, nullptr));

    player.setSpeakerVolume(100000);
    player.setSpeakerVolume(40);
    const std::string calls = peers::ReadText(PlayerEnvironment::Calls());
    EXPECT_NE(calls.find("speaker_set_volume 65535"), std::string::npos) << calls;
    EXPECT_NE(calls.find("speaker_set_volume 40"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("speaker_set_volume 100000"), std::string::npos) << calls;
}

TEST(PlayerCommon, AHandleWithoutSessionAndANullUrlDoNothing) {
    PlayerHost host;
    ZVLivePlayer player;
    player.setCallback(&host, &host);
    player.startPlay(nullptr, ZVE_PLAY_TYPE_NORMAL);
    ZVLivePlayer copy(player);
    copy.stopPlay();
    peers::WaitUntil([] { return false; }, 300ms);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(host.events().empty());
}

TEST_F(Player, TheHostProgramsPlayModeCountsPicturesAndSoundAndGivesTheSize) {
    // The host's play starts once the publisher's media flows at nginx: a
    // play that waits longer than its read bound on an idle stream ends
    // with nothing (exit 4), and a publisher starting on a busy machine may
    // take that long. The 60 s publish outlasts the host's start (bounded
    // at 30 s, a hang) and its 6 s run.
    Publish publish;
    publish.seconds = 60;
    publish.progress = dir_.File("pub.progress");
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    ASSERT_TRUE(peers::WaitUntilPicturesFlow(publish.progress, 60s))
        << peers::ReadText(dir_.File("pub"));
    peers::Process host({BRINDO_HOST, "play", "--url", url_, "--seconds", "6"}, peers::Collect());
    ASSERT_TRUE(host.WaitFor("ready", 30s)) << host.output();
    ASSERT_EQ(host.Wait(60s), 0) << host.output();
    // It published all along the host's run.
    EXPECT_TRUE(publisher.running()) << peers::ReadText(dir_.File("pub"));
    publisher.Stop();
    const std::string output = host.output();
    EXPECT_NE(output.find("event 2004"), std::string::npos) << output;
    EXPECT_NE(output.find("video 320x240 1 format 2"), std::string::npos) << output;
    EXPECT_NE(output.find("audio 48000 1 1"), std::string::npos) << output;
    const size_t summary = output.find("summary ");
    ASSERT_NE(summary, std::string::npos) << output;
    EXPECT_NE(output.find(" size=320x240", summary), std::string::npos) << output;
    EXPECT_EQ(output.find(" pictures=0 ", summary), std::string::npos) << output;
}

}  // namespace

namespace {

// A flat-coloured 4:3 stream drawn into a window of the host's, taller than
// the picture is wide: fit leaves black bars above and below it, fill
// covers the window.
TEST_F(Player, FitDrawsBarsAndFillCoversTheWindow) {
    constexpr int kWidth = 320;
    constexpr int kHeight = 400;
    // Above the picture fitted in: 320 x 240 at row 80.
    constexpr int kBand = 60;
    peers::Xvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    peers::XScreen screen(xvfb.display());
    ASSERT_TRUE(screen.ok());
    const uint64_t window = screen.CreateWindow(0, 0, kWidth, kHeight, 0x808080, "player");
    screen.Map(window);

    Publish publish;
    publish.picture = "color=c=0x4080C0:size=320x240:rate=25";
    publish.seconds = 60;
    publish.progress = dir_.File("progress.txt");
    peers::Process publisher(PublishCommand(publish, url_), peers::LogTo(dir_.File("pub")));
    ASSERT_TRUE(peers::WaitUntilPicturesFlow(publish.progress, 30s))
        << peers::ReadText(dir_.File("pub"));
    {
        // Made after the display, gone before it.
        PlayerHost host;
        ZVLivePlayer player;
        player.setCallback(&host, &host);
        RECT rect = {0, 0, kWidth, kHeight};
        player.setRenderFrame(static_cast<HWND>(window), rect);
        player.startPlay(url_.c_str(), ZVE_PLAY_TYPE_NORMAL);
        struct Case {
            ZVERenderMode mode;
            peers::BandLook top;
        };
        // Fill first: fit is also where a play starts.
        for (const Case& c : {Case{ZVE_RENDER_MODE_FILL, peers::BandLook::Stripes},
                              Case{ZVE_RENDER_MODE_FIT, peers::BandLook::Black}}) {
            SCOPED_TRACE(c.mode);
            player.setRenderMode(c.mode);
            peers::BandLook top = peers::BandLook::Other;
            EXPECT_TRUE(peers::WaitUntil(
                [&] {
                    top = peers::LookOfBand(screen.ReadWindow(window, 0, 0, kWidth, kBand), kWidth);
                    return top == c.top;
                },
                30s))
                << static_cast<int>(top);
            // The stream's colour is in the window's middle either way.
            EXPECT_EQ(peers::LookOfBand(screen.ReadWindow(window, 0, 150, kWidth, 100), kWidth),
                      peers::BandLook::Stripes);
        }
        player.stopPlay();
        player.closeRenderFrame();
    }
    unsetenv("DISPLAY");
}

}  // namespace
