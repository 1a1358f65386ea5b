// Cost of one face detection of a 1280x720 BGRA picture with two faces
// through the tracker binding (conversion to 24 bits, the tracker stand-in's
// call, both point sets of each face) against libyuv's ARGBToRGB24 of the
// same picture alone. The two are measured in turn over several rounds;
// the figures and the ratio are the median and range over the rounds.
#include <libyuv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FaceDetector.h"
#include "peers/facetracker.h"
#include "peers/files.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 9;
constexpr int kCalls = 200;

using Clock = std::chrono::steady_clock;

double microsecondsPerCall(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
}

}  // namespace

int main() {
    peers::TempDir dir;
    peers::WriteFaceTracker(dir.path(), "script",
                            peers::FaceTrackerScript()
                                .Step()
                                .Face("id=1 cx=0.3 cy=0.5 size=0.2 roll=10")
                                .Face("id=2 cx=0.7 cy=0.5 size=0.2"));
    unsetenv("PAVOK_FACETRACKER_DIR");
    detector::FaceDetector detector;
    detector::DetectorConfig config;
    config.trackerModelDir = dir.path();
    if (detector.init(config) != 0) {
        std::fprintf(stderr, "the tracker stand-in refused its config\n");
        return 1;
    }
    detector::FaceModelParam param;
    param.imgScaleRatio = 1.0f;
    detector.setFaceModelParam(param);

    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    for (size_t i = 0; i < bgra.size(); ++i)
        bgra[i] = uint8_t(i * 7 + (i >> 12));
    std::vector<uint8_t> bgr(size_t(kWidth) * kHeight * 3);
    detector::InputImage input;
    input.width = kWidth;
    input.height = kHeight;
    input.pixels = bgra.data();
    input.format = detector::kInputFormatBGRA;

    peers::Comparison samples;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            detector::DetectorFace* result = nullptr;
            if (detector.detectSubImageChange(&input, &result) != 0 || result->faceCount != 2) {
                std::fprintf(stderr, "round %d: the detection did not give two faces\n", round);
                return 1;
            }
        }
        const double detect = microsecondsPerCall(start);
        start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            libyuv::ARGBToRGB24(bgra.data(), kWidth * 4, bgr.data(), kWidth * 3, kWidth, kHeight);
        const double convert = microsecondsPerCall(start);
        samples.Add(detect, convert);
    }
    std::printf("1280x720 BGRA picture, two faces, %d rounds of %d calls:\n", kRounds, kCalls);
    samples.Print("detection (conversion, tracker call, both point sets)",
                  "libyuv ARGBToRGB24 alone", "detection / conversion", 1, "us", 3);
    return 0;
}
