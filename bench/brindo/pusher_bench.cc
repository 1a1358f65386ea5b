// A whole push's processor time against ffmpeg's: 20 s of the synthetic
// camera at 640x360 and 15 pictures a second with the audio engine
// stand-in's 1 kHz tone, through the exported pusher (capture, preview,
// H.264 and AAC encoding, the uploader) to nginx's RTMP module, against
//   ffmpeg -re -f lavfi -i testsrc=size=640x360:rate=15
//          -f lavfi -i sine=frequency=1000:sample_rate=48000 -c:v libx264
//          -preset superfast -b:v 500k -g 15 -c:a aac -ar 48000 -ac 1
//          -b:a 64k -f flv rtmp://...
// to the same nginx. Our figure is this process's processor time from the
// preview's start to the push's end; ffmpeg's its whole run. Each the
// median of a few repeats with their range (peers/stats.h), the two taking
// turns, and the ratio of each repeat.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ZVLivePusher.h"
#include "peers/brindo.h"
#include "peers/files.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/stats.h"

namespace {

constexpr int kSeconds = 20;
constexpr int kRepeats = 3;
constexpr unsigned long kVideoKbps = 500;

// Counts what the SDK hands back, so that the host's part costs what a
// host's would.
class Host : public ZVLivePusherCallback {
public:
    void onEventCallback(int eventId, int, const char**, const char**, void*) override {
        if (eventId == 1002)
            ++published;
    }
    int onVideoDataCallback(const unsigned char*, int, int, int, void*) override { return 0; }
    int onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        return 0;
    }
    int published = 0;
};

double Ours(const std::string& url, bool* published) {
    Host host;
    const double before = peers::ProcessCpuSeconds();
    {
        ZVLivePusher pusher;
        pusher.setCallback(&host, nullptr);
        pusher.setNearestIP(false);
        pusher.setVideoQualityParamPreset(ZVE_VIDEO_QUALITY_PRESET_STANDARD, ZVE_VIDEO_RATIO_16_9);
        pusher.setVideoBitRate(kVideoKbps);
        RECT rect = {0, 0, 640, 360};
        pusher.startPreview(0, rect, 0);
        pusher.startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
        pusher.startPush(url.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        pusher.stopPush();
        pusher.stopAudioCapture();
        pusher.stopPreview();
        pusher.setCallback(nullptr, nullptr);
    }
    *published = host.published > 0;
    return peers::ProcessCpuSeconds() - before;
}

double Ffmpeg(const std::string& url) {
    const std::string seconds = std::to_string(kSeconds);
    return peers::RunForCpuSeconds({"ffmpeg",
                                    "-nostdin",
                                    "-re",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=640x360:rate=15",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=1000:sample_rate=48000",
                                    "-t",
                                    seconds,
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "superfast",
                                    "-b:v",
                                    "500k",
                                    "-g",
                                    "15",
                                    "-c:a",
                                    "aac",
                                    "-ar",
                                    "48000",
                                    "-ac",
                                    "1",
                                    "-b:a",
                                    "64k",
                                    "-f",
                                    "flv",
                                    url},
                                   std::chrono::seconds(kSeconds * 4));
}

}  // namespace

int main() {
    peers::TempDir dir;
    peers::BrindoStandIns standins(dir.path(), QUOR_LIBRARY);
    // The camera offers the encode size itself; the engine's mix goes to a
    // file, so no sound device is opened.
    if (!standins.Cameras({{200, "640x360"}}) ||
        !standins.AudioEngine("mic tone=1000\nplayout wav=" + dir.File("playout.wav") + "\n")) {
        std::fprintf(stderr, "stand-ins: cannot write their scripts\n");
        return 1;
    }
    peers::NginxRtmp nginx;
    if (!nginx.ready())
        return 1;
    peers::Comparison samples;
    for (int i = 0; i < kRepeats; ++i) {
        bool published = false;
        const double our = Ours(nginx.Url("live", "ours" + std::to_string(i)), &published);
        const double their = Ffmpeg(nginx.Url("live", "ffmpeg" + std::to_string(i)));
        if (!published || their <= 0) {
            std::fprintf(stderr, "%s's publish failed\n", published ? "ffmpeg" : "the SDK");
            return 1;
        }
        samples.Add(our, their);
    }
    std::printf(
        "processor seconds to push %d s of a 640x360 15 fps camera at %lu kbit/s and a 1 kHz "
        "tone to nginx, %d repeats:\n",
        kSeconds, kVideoKbps, kRepeats);
    samples.Print("brindo pusher", "ffmpeg -re lavfi libx264 superfast", "brindo / ffmpeg", 2, "s");
    return 0;
}
