// The play road's processor time against ffmpeg's, each pair measured side
// by side on the same live publish from nginx's RTMP module, at the same
// time, over the same steady window (start-up and the end of the stream
// left out of both), with the pictures each side handled in that window
// counted:
// - receiving and parsing a 1080p30 6 Mbit/s stream through the stream
//   downloader (records built, nothing decoded), against
//   `ffmpeg -i rtmp://... -c copy -f null -` playing the same publish;
// - the exported player without a window (receiving, the jitter buffer,
//   decoding, each picture handed to the host as I420, the sound through
//   the audio engine stand-in) at 640x360 and 1280x720 30 fps, against
//   `ffmpeg -i rtmp://... -f null -` decoding the same publish;
// - the whole play of a 720p30 stream into a window of a private Xvfb
//   (each rendered picture also handed to the host as I420, so that it is
//   counted), against the same ffmpeg decode.
// And, in-process, the single-threaded decoder on a 1080p clip against the
// same libavcodec calls alone (send a unit, receive the picture) on the
// same units.
// Each figure is processor seconds, the median of a few repeats with their
// range (peers/stats.h), and the ratio of each repeat (above 1: more
// processor time than ffmpeg). The publisher's and nginx's own work are in
// neither figure.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ZVLivePlayer.h"
#include "network/Flv/FlvParser.h"
#include "network/ZVCStreamDownloader.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"
#include "videodecoder/FFH264Decoder.h"

namespace {

using namespace std::chrono_literals;

constexpr int kStreamSeconds = 20;
// The window starts once both sides play steadily and ends before the
// publish does.
constexpr auto kWarmUp = 4s;
constexpr auto kWindow = 12s;
constexpr int kRepeats = 3;
constexpr int kDecodeSeconds = 5;
constexpr int kDecodeRepeats = 5;
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;
constexpr int kFps = 30;

peers::ProcessOptions Quiet() {
    peers::ProcessOptions options;
    options.out = peers::Sink::Discard();
    options.err = peers::Sink::Discard();
    return options;
}

std::vector<std::string> PublishCommand(const std::string& clip, const std::string& url) {
    return {"ffmpeg", "-nostdin", "-re", "-i", clip, "-c", "copy", "-f", "flv", url};
}

// One side's figures over the window.
struct Window {
    double cpu = 0;
    long pictures = 0;
};

struct SideBySide {
    Window ours;
    Window ffmpeg;
    bool ok = false;
};

// Our side of a play: started before the publish, stopped after it; its
// pictures counted so far.
struct OurPlay {
    std::function<void(const std::string& url)> start;
    std::function<void()> stop;
    std::function<long()> pictures;
};

// Plays one publish of `clip` with ours and with ffmpeg (its output
// options `how`) at once and measures both over the steady window.
SideBySide Measure(const peers::NginxRtmp& nginx, const peers::TempDir& dir,
                   const std::string& clip, const std::string& stream,
                   const std::vector<std::string>& how, const OurPlay& ours) {
    SideBySide result;
    const std::string url = nginx.Url("live", stream);
    const std::string progress = dir.File(stream + ".progress");
    std::vector<std::string> argv = {"ffmpeg",        "-nostdin", "-progress", progress,
                                     "-stats_period", "0.1",      "-i",        url};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.insert(argv.end(), {"-f", "null", "-"});
    peers::Process player(argv, Quiet());
    ours.start(url);
    std::this_thread::sleep_for(300ms);
    peers::Process publisher(PublishCommand(clip, url), Quiet());
    std::this_thread::sleep_for(kWarmUp);
    const double oursBefore = peers::ProcessCpuSeconds();
    const double ffmpegBefore = peers::ProcessCpuSecondsOf(player.pid());
    const long oursPicturesBefore = ours.pictures();
    const long ffmpegPicturesBefore = peers::ProgressFrames(progress);
    std::this_thread::sleep_for(kWindow);
    const double oursAfter = peers::ProcessCpuSeconds();
    const double ffmpegAfter = peers::ProcessCpuSecondsOf(player.pid());
    result.ours.pictures = ours.pictures() - oursPicturesBefore;
    result.ffmpeg.pictures = peers::ProgressFrames(progress) - ffmpegPicturesBefore;
    result.ours.cpu = oursAfter - oursBefore;
    result.ffmpeg.cpu = ffmpegAfter - ffmpegBefore;
    publisher.Wait(std::chrono::seconds(kStreamSeconds * 3));
    ours.stop();
    // ffmpeg ends on the end of the stream; a stuck one is stopped.
    if (player.Wait(10s) < 0)
        player.Stop();
    result.ok = ffmpegBefore >= 0 && ffmpegAfter > ffmpegBefore;
    return result;
}

// Runs `repeats` side-by-side measurements and prints them; false when a
// side fell short of `least` pictures in a window.
bool Compare(const char* title, const char* ours_label, const char* reference_label,
             const std::function<SideBySide(int)>& measure, long least) {
    peers::Comparison cpu;
    std::vector<double> ours_pictures, ffmpeg_pictures;
    for (int i = 0; i < kRepeats; ++i) {
        SideBySide figures = measure(i);
        if (!figures.ok || figures.ours.pictures < least || figures.ffmpeg.pictures < least) {
            fprintf(stderr, "%s: a play fell short: ours %ld pictures, ffmpeg %ld (%s)\n", title,
                    figures.ours.pictures, figures.ffmpeg.pictures,
                    figures.ok ? "measured" : "ffmpeg not measured");
            return false;
        }
        cpu.Add(figures.ours.cpu, figures.ffmpeg.cpu);
        ours_pictures.push_back(static_cast<double>(figures.ours.pictures));
        ffmpeg_pictures.push_back(static_cast<double>(figures.ffmpeg.pictures));
    }
    printf("%s, processor seconds over %lld s of steady play:\n", title,
           static_cast<long long>(std::chrono::seconds(kWindow).count()));
    cpu.Print(ours_label, reference_label, "ours / ffmpeg", 3, " s");
    printf("  pictures in the window: ours %s, ffmpeg %s\n",
           peers::Describe(peers::Summarize(ours_pictures), 0).c_str(),
           peers::Describe(peers::Summarize(ffmpeg_pictures), 0).c_str());
    return true;
}

struct Counter : ZVIStreamDownloadListener {
    std::atomic<long> video{0};
    std::atomic<long> audio{0};
    void onRecvAudioPacket(ZVSAudioPacketPtr) override { ++audio; }
    void onRecvVideoPacket(ZVSNALPacketPtr) override { ++video; }
};

bool CompareReceiving(const peers::NginxRtmp& nginx, const peers::TempDir& dir,
                      const std::string& clip) {
    return Compare(
        "Receiving and parsing 1080p30 at 6 Mbit/s from nginx", "downloader", "ffmpeg -c copy",
        [&](int repeat) {
            Counter counter;
            ZVSDownloadConfig config;
            ZVCStreamDownloader downloader(config);
            downloader.setDownloadListener(&counter);
            OurPlay ours{[&](const std::string& url) { downloader.start(url); },
                         [&] { downloader.stop(); }, [&] { return counter.video.load(); }};
            return Measure(nginx, dir, clip, "received" + std::to_string(repeat), {"-c", "copy"},
                           ours);
        },
        kFps * 10);
}

// Counts what the player hands the host.
struct PlayCounter : ZVLivePlayerCallback {
    std::atomic<long> pictures{0};
    std::atomic<long> sound{0};
    void onEventCallback(int, int, const char**, const char**, void*) override {}
    bool onVideoDataCallback(const unsigned char*, int, int, int, int, void*) override {
        ++pictures;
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

// The exported player, into `window` when it is not 0.
bool ComparePlaying(const char* title, const char* ours_label, const peers::NginxRtmp& nginx,
                    const peers::TempDir& dir, const std::string& clip, const std::string& name,
                    uint64_t window) {
    return Compare(
        title, ours_label, "ffmpeg -f null",
        [&](int repeat) {
            PlayCounter counter;
            ZVLivePlayer player;
            player.setCallback(&counter, nullptr);
            if (window) {
                RECT rect = {0, 0, kWindowWidth, kWindowHeight};
                player.setRenderFrame(window, rect);
                player.setOutputVideoFormat(ZVE_OUTPUT_VIDEO_FORMAT_I420);
            }
            OurPlay ours{[&](const std::string& url) {
                             player.startPlay(url.c_str(), ZVE_PLAY_TYPE_NORMAL);
                         },
                         [&] {
                             // What the jitter buffer still holds plays out.
                             std::this_thread::sleep_for(1500ms);
                             player.stopPlay();
                         },
                         [&] { return counter.pictures.load(); }};
            SideBySide figures = Measure(nginx, dir, clip, name + std::to_string(repeat), {}, ours);
            if (counter.sound.load() < kStreamSeconds * 10) {
                fprintf(stderr, "%s: %ld sound blocks only\n", title, counter.sound.load());
                figures.ok = false;
            }
            player.setCallback(nullptr, nullptr);
            return figures;
        },
        kFps * 10);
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

// The same units through libavcodec alone, one thread, the way ffmpeg's
// own decode loop calls it.
double LibavcodecDecoding(const std::vector<std::string>& units, size_t* pictures) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    context->thread_count = 1;
    *pictures = 0;
    double used = -1;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        double before = peers::ProcessCpuSeconds();
        int64_t time = 0;
        for (const auto& unit : units) {
            packet->data = (uint8_t*)unit.data();
            packet->size = (int)unit.size();
            packet->pts = packet->dts = time;
            time += 33;
            if (avcodec_send_packet(context, packet) < 0)
                continue;
            while (avcodec_receive_frame(context, frame) == 0) {
                ++*pictures;
                av_frame_unref(frame);
            }
        }
        used = peers::ProcessCpuSeconds() - before;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return used;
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

bool CompareDecoding(const peers::TempDir& dir) {
    std::string clip = dir.File("decode.flv");
    if (!MakeClip(clip, kDecodeSeconds, {}))
        return false;
    std::vector<std::string> units;
    CZVFlvParser parser;
    for (const auto& tag : peers::ReadFlvTags(clip)) {
        ZVSRtmpVideoFrame frame = {};
        if (tag.type == peers::kFlvVideo &&
            parser.parseData(tag.body.data(), (int)tag.body.size(), &frame) == CZVFlvParser::kFrame)
            units.emplace_back((const char*)frame.data, frame.size);
    }
    peers::Comparison decoding;
    for (int i = 0; i < kDecodeRepeats; ++i) {
        size_t ours_pictures = 0, reference_pictures = 0;
        double ours = OursDecoding(units, &ours_pictures);
        double reference = LibavcodecDecoding(units, &reference_pictures);
        // Ours takes at most one picture out a unit: the last few the
        // decoder holds stay in it.
        if (ours_pictures + 8 < units.size() || reference_pictures + 8 < units.size() ||
            reference <= 0) {
            fprintf(stderr, "a decode fell short: %zu and %zu pictures of %zu\n", ours_pictures,
                    reference_pictures, units.size());
            return false;
        }
        decoding.Add(ours, reference);
    }
    printf("Decoding %zu pictures of 1080p single-threaded, processor seconds:\n", units.size());
    decoding.Print("FFH264Decoder", "libavcodec calls alone", "decoder / libavcodec", 3, " s");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A name picks one case: receive, decode, play, window.
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    peers::TempDir dir("pavok-play-bench");
    peers::NginxRtmp nginx;
    if (!nginx.ready()) {
        fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    if (wanted("receive")) {
        std::string stream = dir.File("stream.flv");
        if (!MakeClip(stream, kStreamSeconds, {}) || !CompareReceiving(nginx, dir, stream))
            return 1;
    }
    if (wanted("decode") && !CompareDecoding(dir))
        return 1;
    UseEngineStandIn(dir);
    if (wanted("play")) {
        for (const char* size : {"640x360", "1280x720"}) {
            std::string clip = dir.File(std::string("play-") + size + ".flv");
            const std::string bitrate = std::string(size) == "640x360" ? "1M" : "3M";
            std::string title = std::string("Playing ") + size + " 30 fps from nginx, no window";
            if (!MakeClip(clip, kStreamSeconds, {"-b:v", bitrate}, size) ||
                !ComparePlaying(title.c_str(), "ZVLivePlayer", nginx, dir, clip,
                                std::string("bare") + size, 0))
                return 1;
        }
    }
    if (wanted("window")) {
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
        std::string played = dir.File("played.flv");
        if (!MakeClip(played, kStreamSeconds, {"-b:v", "3M"}, "1280x720") ||
            !ComparePlaying("Playing 1280x720 30 fps from nginx into an Xvfb window",
                            "ZVLivePlayer + window", nginx, dir, played, "window", window))
            return 1;
    }
    return 0;
}
