// Cost of the cosmetic chain with all four members (face features, skin
// tone, deep smoothing with eye lightening and pouches, wrinkles) and one
// tracked face on a 1280x720 frame on OpenGL (Mesa's llvmpipe), against the
// simple beauty graph on the same frame. Each side reads its result back
// once at the end of a round, so that every pass has run; the two are
// measured in turn over several rounds, and the figures and the ratio are
// the median and range over the rounds.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "CosmeticRenderGraph.h"
#include "FaceAnalyzingManager.h"
#include "FaceShape.h"
#include "GlimrResourceRoot.h"
#include "SimpleBeautyGraph.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"
#include "graph_round.h"
#include "peers/facetracker.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 7;
constexpr int kWarmUp = 3;
constexpr int kFrames = 10;

// The stand-in's canonical face in the middle of the frame, with point
// sets 0 and 1 as the detector builds them.
std::shared_ptr<glimr::FaceAnalyzingManager> centredFace() {
    std::vector<float> tracker, scores(detector::kTrackerPoints, 1.0f);
    for (const peers::TrackerPoint& p :
         peers::PlaceCanonicalFace(0.5, 0.5, 0.25, 0, kWidth, kHeight)) {
        tracker.push_back(float(p.x));
        tracker.push_back(float(p.y));
    }
    auto set0 = std::make_shared<detector::FaceShapePoint>();
    detector::buildFacePoints95(tracker.data(), scores.data(), set0.get());
    auto set1 = std::make_shared<detector::FaceShapePoint>(*set0);
    detector::buildFacePoints165(set1.get(), 3.0f);
    auto shape = std::make_shared<detector::FaceShape>();
    shape->pointSets[detector::kPointSet95] = set0;
    shape->pointSets[detector::kPointSet165] = set1;
    return std::make_shared<glimr::FaceAnalyzingManager>(shape, float(kWidth), float(kHeight));
}

void configure(glimr::CosmeticRenderGraph& graph) {
    const std::pair<int, float> strengths[] = {
        {kCosmeticSmooth, 1.0f},
        {kCosmeticWrinkle, 1.0f},
        {kCosmeticEyeLighten, 1.0f},
        {kCosmeticEyePouch, 1.0f},
        {5, 0.5f},
        {6, 0.5f},
        {kCosmeticWhiteTeeth, 1.0f},
        {kCosmeticLips, 1.0f},
        {9, 0.5f},
        {kCosmeticSkinColor, -0.5f},
    };
    for (const auto& s : strengths)
        graph.setCosmeticStrength(CosmeticType(s.first), s.second);
    graph.setFaceData({centredFace()});
}

void configure(glimr::SimpleBeautyGraph& graph) {
    graph.setSmoothParam(kSimpleBeautySmooth, 1.0f);
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    std::vector<uint8_t> picture = glimr_bench::patternPicture(kWidth, kHeight);
    std::vector<uint8_t> readBack(picture.size());

    peers::Comparison samples;
    for (int r = 0; r < kRounds; ++r) {
        const double cosmetic = graphRound<glimr::CosmeticRenderGraph>(
            picture, kWidth, kHeight, kWarmUp, kFrames, readBack, "cosmetic",
            [](glimr::CosmeticRenderGraph& graph) { configure(graph); });
        const double simple = graphRound<glimr::SimpleBeautyGraph>(
            picture, kWidth, kHeight, kWarmUp, kFrames, readBack, "simple",
            [](glimr::SimpleBeautyGraph& graph) { configure(graph); });
        if (cosmetic < 0 || simple < 0) {
            std::fprintf(stderr, "round %d: the kit did not start on OpenGL\n", r);
            return 1;
        }
        samples.Add(cosmetic, simple);
    }
    std::printf(
        "cosmetic chain (4 members, 1 face) against the simple beauty graph, "
        "1280x720 frame, %d rounds of %d frames:\n",
        kRounds, kFrames);
    samples.Print("cosmetic chain", "simple beauty graph", "cosmetic / simple", 3, "ms", 3);
    return 0;
}
