// Screen capture's processor time against ffmpeg's X11 grabber: the
// 1366 x 768 screen of a private Xvfb taken 25 times a second, our capture
// (copy, cursor, packing into the callback) against
// `ffmpeg -f x11grab -framerate 25 ... -f null -`; each figure the
// processor seconds used per second over a steady window (start-up and
// ending left out of both), with the pictures each side took in it, the
// median of several repeats with their range (peers/stats.h), the two
// taking turns, and the ratio of each repeat (above 1: more processor time
// than ffmpeg). The X server's own work is in neither figure. Both sides
// use a few thousandths of a second a second and /proc counts ffmpeg's time
// in 10 ms ticks, so a window is at least 20 s (under 5 % from one tick);
// `brindo_capture_bench SECONDS` takes a shorter one to check that it runs.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZVCScreenCapture.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

namespace {

constexpr int kWidth = 1366;
constexpr int kHeight = 768;
constexpr int kFps = 25;
constexpr auto kWarmUp = std::chrono::seconds(2);  // two progress reports
constexpr int kSeconds = 20;                       // the window, unless given
constexpr int kRepeats = 5;

class Counter : public ZVIScreenCapturerCallback {
public:
    void onScreenVideoData(int, const uint8_t*, int, int, int, int) override { pictures++; }
    void onChangeCaptureVideoResolution(int, int, int) override {}
    std::atomic<int> pictures{0};
};

// Processor seconds a second of our capture over the window; `pictures`
// how many it took in it.
double Ours(int seconds, long* pictures) {
    Counter counter;
    ZVCScreenCapture capture;
    capture.setCallback(&counter);
    ZVSScreenCaptureParam param;
    param.fps = kFps;
    capture.start(param);
    std::this_thread::sleep_for(kWarmUp);
    const int first = counter.pictures.load();
    const double before = peers::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = peers::ProcessCpuSeconds() - before;
    *pictures = counter.pictures.load() - first;
    capture.stop();
    return used / seconds;
}

double Ffmpeg(const std::string& display, const std::string& progress, int seconds,
              long* pictures) {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    peers::ProcessOptions quiet;
    quiet.out = peers::Sink::Discard();
    quiet.err = peers::Sink::Discard();
    peers::Process ffmpeg(
        // A progress report a second: at 10 a second ffmpeg's writing them
        // is a fair share of what it spends grabbing. The count read at
        // either end of the window is then up to a second old, alike at
        // both ends.
        {"ffmpeg", "-nostdin", "-progress", progress, "-stats_period", "1", "-f", "x11grab",
         "-video_size", size, "-framerate", std::to_string(kFps), "-i", display, "-f", "null", "-"},
        quiet);
    std::this_thread::sleep_for(kWarmUp);
    const long first = peers::ProgressFrames(progress);
    const double before = peers::ProcessCpuSecondsOf(ffmpeg.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double after = peers::ProcessCpuSecondsOf(ffmpeg.pid());
    *pictures = peers::ProgressFrames(progress) - first;
    ffmpeg.Stop();
    return before < 0 || after <= before ? -1 : (after - before) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : kSeconds;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: brindo_capture_bench [WINDOW-SECONDS]\n");
        return 2;
    }
    peers::Xvfb server(kWidth, kHeight);
    if (!server.ok())
        return 1;
    setenv("DISPLAY", server.display().c_str(), 1);
    peers::XScreen x(server.display());
    if (!x.ok())
        return 1;
    x.DrawTestPicture();
    x.WarpPointer(kWidth / 2, kHeight / 2);

    peers::TempDir dir;
    peers::Comparison samples;
    long pictures = 0, their_pictures = 0;
    for (int i = 0; i < kRepeats; i++) {
        double our = Ours(seconds, &pictures);
        double their = Ffmpeg(server.display(), dir.File("progress" + std::to_string(i)), seconds,
                              &their_pictures);
        // Both must have kept up: a side that took fewer pictures did less.
        // ffmpeg's count may be a report behind at either end.
        if (their <= 0 || pictures < kFps * seconds * 9 / 10 ||
            their_pictures < kFps * (seconds - 1) * 9 / 10) {
            std::fprintf(stderr, "a capture fell short: ours %ld, ffmpeg's %ld pictures\n",
                         pictures, their_pictures);
            return 1;
        }
        samples.Add(our, their);
    }
    std::printf(
        "processor seconds a second, capturing %dx%d at %d pictures a second "
        "(the last window: ours %ld, ffmpeg's %ld pictures in %d s), %d repeats:\n",
        kWidth, kHeight, kFps, pictures, their_pictures, seconds, kRepeats);
    samples.Print("brindo screen capture", "ffmpeg -f x11grab", "brindo / ffmpeg", 3, "s/s");
    return 0;
}
