// Cost of one face's derived geometry (the face-off set, its weights and
// the mesh set) against one 1280x720 copy pass of the graphics layer on
// OpenGL (Mesa's llvmpipe), read back so that it has run. The geometry runs
// every frame for every face on the render thread, so it must stay
// negligible beside a single pass. Both are measured in turn over several
// rounds; the figures and the ratio are the median and range over them.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "FaceGeometry.h"
#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 9;
constexpr int kGeometryRepeats = 2000;
constexpr int kPasses = 20;

using glimr_bench::Clock;
using glimr_bench::millisecondsSince;

// A face-like oval of 90 points (exact positions do not change the work).
std::vector<glimr::GRPoint> sampleFace() {
    std::vector<glimr::GRPoint> points(glimr::kFaceInputPointCount);
    for (int i = 0; i < glimr::kFaceInputPointCount; ++i) {
        const double a = 2 * M_PI * i / glimr::kFaceInputPointCount;
        const double r = 120 + 40 * std::sin(3 * a);
        points[size_t(i)] = {float(640 + r * std::cos(a)), float(360 + 1.3 * r * std::sin(a))};
    }
    return points;
}

// Milliseconds for one face's three sets.
double geometryRound(const std::vector<glimr::GRPoint>& face) {
    std::vector<glimr::GRPoint> faceOff(glimr::kFaceOffPointCount),
        mesh(glimr::kFaceMeshPointCount);
    std::vector<float> weights(glimr::kFaceOffPointCount);
    volatile float sink = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kGeometryRepeats; ++i) {
        const float angle = 0.001f * float(i % 500);
        glimr::computeFaceOffPoints(face.data(), faceOff.data(), 2.0f, angle);
        glimr::computeFaceOffPointAlpha(angle, weights.data());
        glimr::computeFaceMeshPoints(face.data(), mesh.data(), 3.0f);
        sink = sink + faceOff[107].x + weights[27] + mesh[164].y;
    }
    return millisecondsSince(start) / kGeometryRepeats;
}

// Milliseconds for one copy pass; negative when the kit did not start.
}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    std::vector<uint8_t> picture = glimr_bench::patternPicture(kWidth, kHeight);
    std::vector<uint8_t> readBack(picture.size());
    const std::vector<glimr::GRPoint> face = sampleFace();

    peers::Comparison samples;
    for (int round = 0; round < kRounds; ++round) {
        const double g = geometryRound(face);
        const double p = bareCopyRound(picture, kWidth, kHeight, 1, kPasses, readBack);
        if (p < 0) {
            std::fprintf(stderr, "round %d: the kit did not start on OpenGL\n", round);
            return 1;
        }
        samples.Add(g, p);
    }
    std::printf("face geometry of one face against one 1280x720 copy pass, %d rounds:\n", kRounds);
    samples.Print("face-off set, weights, mesh set", "copy pass (bare layer)", "geometry / pass", 5,
                  "ms", 5);
    return 0;
}
