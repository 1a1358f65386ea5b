// The play road's processor time against ffmpeg's:
// - receiving and parsing 20 s of a 1080p30 6 Mbit/s stream from nginx's
//   RTMP module through the stream downloader (records built, nothing
//   decoded), against `ffmpeg -i rtmp://... -c copy -f null -` playing the
//   same publish of the same clip;
// - decoding a 1080p clip with the single-threaded decoder, against
//   `ffmpeg -threads 1 -i clip.h264 -f null -`;
// - playing 20 s of a 720p30 stream from nginx through the exported player
//   (receiving, the jitter buffer, decoding, the sound through the audio
//   engine stand-in, rendering into a window of a private Xvfb), against
//   `ffmpeg -i rtmp://... -f null -` decoding the same publish.
// Each figure is processor seconds, the median of a few repeats with their
// range (peers/stats.h), the two taking turns, and the ratio of each repeat
// (above 1: more processor time than ffmpeg). The publisher's and nginx's
// own work are in neither figure.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "ZVLivePlayer.h"
#include "network/Flv/FlvParser.h"
#include "network/ZVCStreamDownloader.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/wait.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"
#include "videodecoder/FFH264Decoder.h"

namespace {

using namespace std::chrono_literals;

constexpr int kStreamSeconds = 20;
constexpr int kStreamRepeats = 2;
constexpr int kDecodeSeconds = 5;
constexpr int kDecodeRepeats = 5;
constexpr int kPlayRepeats = 2;
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;

struct Counter : ZVIStreamDownloadListener {
    std::atomic<size_t> video{0};
    std::atomic<size_t> audio{0};
    void onRecvAudioPacket(ZVSAudioPacketPtr) override { ++audio; }
    void onRecvVideoPacket(ZVSNALPacketPtr) override { ++video; }
};

peers::ProcessOptions Quiet() {
    peers::ProcessOptions options;
    options.out = peers::Sink::Discard();
    options.err = peers::Sink::Discard();
    return options;
}

std::vector<std::string> PublishCommand(const std::string& clip, const std::string& url) {
    return {"ffmpeg", "-nostdin", "-re", "-i", clip, "-c", "copy", "-f", "flv", url};
}

// Processor seconds of our process while the downloader plays one publish.
double OursReceiving(const peers::NginxRtmp& nginx, const std::string& clip, size_t* frames) {
    std::string url = nginx.Url("live", "ours");
    Counter counter;
    ZVSDownloadConfig config;
    ZVCStreamDownloader downloader(config);
    downloader.setDownloadListener(&counter);
    double before = peers::ProcessCpuSeconds();
    downloader.start(url);
    std::this_thread::sleep_for(300ms);
    peers::Process publisher(PublishCommand(clip, url), Quiet());
    publisher.Wait(std::chrono::seconds(kStreamSeconds * 3));
    std::this_thread::sleep_for(300ms);
    downloader.stop();
    double used = peers::ProcessCpuSeconds() - before;
    *frames = counter.video.load();
    return used;
}

// Processor seconds of an ffmpeg player (its output options `how`) while
// the same clip is published to the stream it plays.
double FfmpegPlayer(const peers::NginxRtmp& nginx, const std::string& clip,
                    const std::string& stream, const std::vector<std::string>& how) {
    std::string url = nginx.Url("live", stream);
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-i", url};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.insert(argv.end(), {"-f", "null", "-"});
    peers::Process player(argv, Quiet());
    std::this_thread::sleep_for(300ms);
    peers::Process publisher(PublishCommand(clip, url), Quiet());
    publisher.Wait(std::chrono::seconds(kStreamSeconds * 3));
    // ffmpeg ends on the end of the stream; a stuck one is stopped.
    if (player.Wait(10s) < 0)
        player.Stop();
    return player.cpu_seconds();
}

double FfmpegReceiving(const peers::NginxRtmp& nginx, const std::string& clip) {
    return FfmpegPlayer(nginx, clip, "reference", {"-c", "copy"});
}

// Counts what the player hands the host; pictures go to the window only.
struct PlayCounter : ZVLivePlayerCallback {
    std::atomic<int> events{0};
    std::atomic<int> sound{0};
    void onEventCallback(int, int, const char**, const char**, void*) override { ++events; }
    bool onVideoDataCallback(const unsigned char*, int, int, int, int, void*) override {
        return true;
    }
    bool onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        ++sound;
        return true;
    }
    bool onAudioPlayDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        return true;
    }
};

// Processor seconds of our process while the player plays one publish into
// the window.
double OursPlaying(const peers::NginxRtmp& nginx, const std::string& clip, uint64_t window,
                   int* sound) {
    std::string url = nginx.Url("live", "played");
    PlayCounter counter;
    double used = 0;
    {
        ZVLivePlayer player;
        player.setCallback(&counter, nullptr);
        RECT rect = {0, 0, kWindowWidth, kWindowHeight};
        player.setRenderFrame(window, rect);
        double before = peers::ProcessCpuSeconds();
        player.startPlay(url.c_str(), ZVE_PLAY_TYPE_NORMAL);
        std::this_thread::sleep_for(300ms);
        peers::Process publisher(PublishCommand(clip, url), Quiet());
        publisher.Wait(std::chrono::seconds(kStreamSeconds * 3));
        // What the jitter buffer still holds plays out.
        std::this_thread::sleep_for(1500ms);
        player.stopPlay();
        used = peers::ProcessCpuSeconds() - before;
        player.setCallback(nullptr, nullptr);
    }
    *sound = counter.sound.load();
    return used;
}

double FfmpegPlaying(const peers::NginxRtmp& nginx, const std::string& clip) {
    return FfmpegPlayer(nginx, clip, "decoded", {});
}

// The engine stand-in writes its mix to a file: no sound device is asked.
void UseEngineStandIn(const peers::TempDir& dir) {
    const std::string settings = dir.File("settings.reg");
    peers::WriteText(settings,
                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                     "\"AudioEngineLibrary\"=\"" QUOR_LIBRARY "\"\n");
    setenv("PAVOK_REGISTRY_FILE", settings.c_str(), 1);
    peers::WriteText(dir.File("quor.txt"), "playout wav=" + dir.File("playout.wav") + "\n");
    setenv("PAVOK_QUOR_SCRIPT", dir.File("quor.txt").c_str(), 1);
    setenv("PAVOK_BRINDO_LOG_DIR", dir.File("log").c_str(), 1);
}

struct NullPictures : IZVCVideoDecoder {
    size_t pictures = 0;
    void onVideoDecoded(const ZVSDecodedFrame*, int) override { ++pictures; }
    void onVideoSizeChanged(int, int) override {}
};

double OursDecoding(const std::vector<std::string>& units, size_t* pictures) {
    FFH264Decoder decoder;
    NullPictures sink;
    decoder.Init(false);
    decoder.callback = &sink;
    double before = peers::ProcessCpuSeconds();
    int time = 0;
    for (const auto& unit : units) {
        decoder.DoCodec((const uint8_t*)unit.data(), (int)unit.size(), time, time);
        time += 33;
    }
    double used = peers::ProcessCpuSeconds() - before;
    *pictures = sink.pictures;
    return used;
}

double FfmpegDecoding(const std::string& annexB) {
    peers::Process ffmpeg({"ffmpeg", "-nostdin", "-threads", "1", "-i", annexB, "-f", "null", "-"},
                          Quiet());
    if (ffmpeg.Wait(120s) != 0)
        return -1;
    return ffmpeg.cpu_seconds();
}

bool MakeClip(const std::string& path, int seconds, std::vector<std::string> extra,
              const std::string& size = "1920x1080") {
    peers::ClipOptions options;
    options.seconds = seconds;
    options.video = "testsrc2=size=" + size + ":rate=30";
    options.audio = "sine=frequency=1000:sample_rate=44100";
    options.video_codec = {"-c:v", "libx264",  "-preset",  "veryfast", "-b:v",
                           "6M",   "-maxrate", "6M",       "-bufsize", "6M",
                           "-g",   "60",       "-pix_fmt", "yuv420p"};
    options.output_options = std::move(extra);
    std::string errors;
    if (!peers::MakeClip(options, path, &errors)) {
        fprintf(stderr, "ffmpeg could not make the clip: %s\n", errors.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    peers::TempDir dir("pavok-play-bench");
    std::string stream = dir.File("stream.flv");
    if (!MakeClip(stream, kStreamSeconds, {}))
        return 1;
    peers::NginxRtmp nginx;
    if (!nginx.ready()) {
        fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    printf("Receiving and parsing %d s of 1080p30 at 6 Mbit/s from nginx, processor seconds:\n",
           kStreamSeconds);
    peers::Comparison receiving;
    for (int i = 0; i < kStreamRepeats; ++i) {
        size_t frames = 0;
        double ours = OursReceiving(nginx, stream, &frames);
        double reference = FfmpegReceiving(nginx, stream);
        if (frames < (size_t)kStreamSeconds * 25 || reference <= 0) {
            fprintf(stderr, "a play fell short: %zu frames, ffmpeg %.3f s\n", frames, reference);
            return 1;
        }
        receiving.Add(ours, reference);
    }
    receiving.Print("downloader", "ffmpeg -c copy", "downloader / ffmpeg", 3, " s");

    std::string clip = dir.File("decode.flv");
    std::string annexB = dir.File("decode.h264");
    if (!MakeClip(clip, kDecodeSeconds, {}) ||
        peers::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, "-an", "-c", "copy",
                    "-bsf:v", "h264_mp4toannexb", annexB},
                   60s) != 0)
        return 1;
    std::vector<std::string> units;
    CZVFlvParser parser;
    for (const auto& tag : peers::ReadFlvTags(clip)) {
        ZVSRtmpVideoFrame frame = {};
        if (tag.type == peers::kFlvVideo &&
            parser.parseData(tag.body.data(), (int)tag.body.size(), &frame) == CZVFlvParser::kFrame)
            units.emplace_back((const char*)frame.data, frame.size);
    }
    printf("Decoding %zu pictures of 1080p single-threaded, processor seconds:\n", units.size());
    peers::Comparison decoding;
    for (int i = 0; i < kDecodeRepeats; ++i) {
        size_t pictures = 0;
        double ours = OursDecoding(units, &pictures);
        double reference = FfmpegDecoding(annexB);
        if (pictures + 8 < units.size() || reference <= 0) {
            fprintf(stderr, "a decode fell short: %zu pictures, ffmpeg %.3f s\n", pictures,
                    reference);
            return 1;
        }
        decoding.Add(ours, reference);
    }
    decoding.Print("FFH264Decoder", "ffmpeg -threads 1", "decoder / ffmpeg", 3, " s");

    // The whole play, drawn into a window.
    peers::Xvfb xvfb(kWindowWidth, kWindowHeight);
    if (!xvfb.ok()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    peers::XScreen screen(xvfb.display());
    const uint64_t window = screen.CreateWindow(0, 0, kWindowWidth, kWindowHeight, 0, "player");
    screen.Map(window);
    UseEngineStandIn(dir);
    std::string played = dir.File("played.flv");
    if (!MakeClip(played, kStreamSeconds, {"-b:v", "3M"}, "1280x720"))
        return 1;
    printf("Playing %d s of 720p30 from nginx into an Xvfb window, processor seconds:\n",
           kStreamSeconds);
    peers::Comparison playing;
    for (int i = 0; i < kPlayRepeats; ++i) {
        int sound = 0;
        double ours = OursPlaying(nginx, played, window, &sound);
        double reference = FfmpegPlaying(nginx, played);
        if (sound < kStreamSeconds * 10 || reference <= 0) {
            fprintf(stderr, "a play fell short: %d sound blocks, ffmpeg %.3f s\n", sound,
                    reference);
            return 1;
        }
        playing.Add(ours, reference);
    }
    playing.Print("ZVLivePlayer", "ffmpeg -f null", "player / ffmpeg", 3, " s");
    return 0;
}
