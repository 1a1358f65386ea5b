// Screen capture's processor time against ffmpeg's X11 grabber: the
// 1366 x 768 screen of a private Xvfb taken 25 times a second for a few
// seconds, our capture (copy, cursor, packing into the callback) against
// `ffmpeg -f x11grab -framerate 25 ... -f null -` over the same time; each
// figure the processor seconds used per second of capture, the median of
// several repeats with their range (peers/stats.h), the two taking turns,
// and the ratio of each repeat (above 1: more processor time than ffmpeg).
// The X server's own work is in neither figure.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZVCScreenCapture.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

namespace {

constexpr int kWidth = 1366;
constexpr int kHeight = 768;
constexpr int kFps = 25;
constexpr int kSeconds = 4;
constexpr int kRepeats = 5;

class Counter : public ZVIScreenCapturerCallback {
public:
    void onScreenVideoData(int, const uint8_t*, int, int, int, int) override { pictures++; }
    void onChangeCaptureVideoResolution(int, int, int) override {}
    std::atomic<int> pictures{0};
};

// Processor seconds a second of our capture; `pictures` how many it took.
double Ours(int* pictures) {
    Counter counter;
    ZVCScreenCapture capture;
    capture.setCallback(&counter);
    ZVSScreenCaptureParam param;
    param.fps = kFps;
    double before = peers::ProcessCpuSeconds();
    capture.start(param);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    capture.stop();
    double used = peers::ProcessCpuSeconds() - before;
    *pictures = counter.pictures.load();
    return used / kSeconds;
}

double Ffmpeg(const std::string& display) {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const double seconds = peers::RunForCpuSeconds(
        {"ffmpeg", "-nostdin", "-f", "x11grab", "-video_size", size, "-framerate",
         std::to_string(kFps), "-i", display, "-t", std::to_string(kSeconds), "-f", "null", "-"},
        std::chrono::seconds(kSeconds * 5));
    return seconds < 0 ? -1 : seconds / kSeconds;
}

}  // namespace

int main() {
    peers::Xvfb server(kWidth, kHeight);
    if (!server.ok())
        return 1;
    setenv("DISPLAY", server.display().c_str(), 1);
    peers::XScreen x(server.display());
    if (!x.ok())
        return 1;
    x.DrawTestPicture();
    x.WarpPointer(kWidth / 2, kHeight / 2);

    peers::Comparison samples;
    int pictures = 0;
    for (int i = 0; i < kRepeats; i++) {
        double our = Ours(&pictures);
        double their = Ffmpeg(server.display());
        if (their <= 0) {
            std::fprintf(stderr, "ffmpeg's grabber failed\n");
            return 1;
        }
        samples.Add(our, their);
    }
    std::printf(
        "processor seconds a second, capturing %dx%d at %d pictures a second "
        "(%d pictures in the last %d s), %d repeats:\n",
        kWidth, kHeight, kFps, pictures, kSeconds, kRepeats);
    samples.Print("brindo screen capture", "ffmpeg -f x11grab", "brindo / ffmpeg", 3, "s/s");
    return 0;
}
