// Cost of the segmentation graph on a 1280x720 frame on OpenGL (Mesa's
// llvmpipe), in mask mode with the background image behind the person
// (feature 2): the copy of the picture, its reduction to 0.4, four blur
// passes of the reduced copy and the composite with the mask. Against one
// bare full-screen copy pass of the graphics layer, the least any stage of
// the chain costs. Both sides read their result back once at the end of a
// round. The two are measured in turn over several rounds; the figures and
// the ratio are the median and range over the rounds.
#include <chrono>
#include <cstdio>
#include <vector>

#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "SegmentGraph.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"
#include "graph_round.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The mask at the inference's size for this frame (short side 360).
constexpr int kMaskWidth = 640;
constexpr int kMaskHeight = 360;
constexpr int kRounds = 9;
constexpr int kWarmUp = 3;
constexpr int kFrames = 20;
const char kBackground[] = "background/jingzhibeiou_16x9.png";

// An ellipse of person in the middle of the frame.
grimg::HumanSegmentResult ellipseMask() {
    grimg::HumanSegmentResult result;
    result.width = kMaskWidth;
    result.height = kMaskHeight;
    result.hasForeground = true;
    result.mask.resize(size_t(kMaskWidth) * kMaskHeight);
    for (int y = 0; y < kMaskHeight; ++y)
        for (int x = 0; x < kMaskWidth; ++x) {
            const double dx = (x - kMaskWidth / 2.0) / (kMaskWidth / 4.0);
            const double dy = (y - kMaskHeight / 2.0) / (kMaskHeight * 0.4);
            result.mask[size_t(y) * kMaskWidth + size_t(x)] = dx * dx + dy * dy <= 1 ? 1.0f : 0.0f;
        }
    return result;
}

void configure(glimr::SegmentGraph& graph) {
    graph.setSegmentType(kSegmentMode, 1);
    graph.setSegmentType(kSegmentFeature, 2);
    glimr::GlimrResource background;
    background.path = kBackground;
    graph.segment()->setBackground(background);
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    std::vector<uint8_t> picture = glimr_bench::patternPicture(kWidth, kHeight);
    grimg::HumanSegmentResult mask = ellipseMask();
    std::vector<uint8_t> readBack(picture.size());

    peers::Comparison samples;
    for (int round = 0; round < kRounds; ++round) {
        // The mask is uploaded every frame, as the filter manager hands it over.
        const double g = graphRound<glimr::SegmentGraph>(
            picture, kWidth, kHeight, kWarmUp, kFrames, readBack, "segment", configure,
            [&mask](glimr::SegmentGraph& graph) { graph.segment()->setSegmentData(&mask); });
        const double b = bareCopyRound(picture, kWidth, kHeight, kWarmUp, kFrames, readBack);
        if (g < 0 || b < 0) {
            std::fprintf(stderr, "round %d: the kit did not start on OpenGL\n", round);
            return 1;
        }
        samples.Add(g, b);
    }
    std::printf(
        "segmentation graph, mask mode, background image, 1280x720 frame, %d rounds of %d "
        "frames:\n",
        kRounds, kFrames);
    samples.Print("graph (8 passes and the mask upload)", "bare layer (one copy pass)",
                  "graph / one pass", 3, "ms", 3);
    return 0;
}
