// Cost of the face-off renderer with one face and one item over one
// 1280x720 frame (the nose pre-pass into a pooled buffer, then the copy and
// the face-off pass through the 238-triangle mesh), read back, against two
// bare full-screen copy passes of the graphics layer on OpenGL (Mesa's
// llvmpipe), read back too. Both are measured in turn over several rounds on
// one started kit; the figures and the ratio are the median and range over
// them.
#include <cstdio>
#include <string>
#include <vector>

#include "FaceOffRenderer.h"
#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "TemplateItem.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "canonical_face.h"
#include "frame_timing.h"
#include "motion_bench.h"
#include "peers/files.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 7;
constexpr int kFrames = 10;

// One face-off item: a noisy 800 x 1067 picture drawn like our mouth mask,
// with the mask's face points.
bool makeTemplate(const std::string& dir) {
    const std::string text =
        peers::ReadText(GLIMR_BENCH_RESOURCES "/FilterResource/faceoff/nomouthgray.json");
    const size_t open = text.find('[');
    if (open == std::string::npos)
        return false;
    const std::string points = text.substr(open, text.rfind(']') - open + 1);
    return glimr_bench::makeMotionTemplate(
        dir, {"--noise", "--image", "f.png:800x1067", "--params",
              R"({"faceOffItemList": [{"featureType": 1, "faceExchangeImage": "f.png",
                  "blendAlpha": 1.0, "facePoints": )" +
                  points + "}]}"});
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    peers::TempDir dir;
    if (!makeTemplate(dir.File("faceoff"))) {
        std::fprintf(stderr, "the template generator failed\n");
        return 1;
    }
    GlPassSetup gl(kWidth, kHeight);
    if (!gl.started)
        return 1;
    fusion::FrameBufferPool* pool = fusion::FrameBufferPool::getInstance();
    peers::Comparison samples;
    size_t passes = 0;
    {
        auto item = motion::TemplateItem::ParseTemplateItem("bench", dir.File("faceoff"), "params");
        if (item == nullptr || item->faceOffItemList.size() != 1) {
            std::fprintf(stderr, "the template did not parse to one face-off item\n");
            return 1;
        }
        item->loadResources();
        item->setRenderSize(kWidth, kHeight);
        motion::FaceOffRenderer renderer(&gl.engine, "faceoff", "vs_motion_face_off",
                                         "fs_motion_face_off", 0);
        if (!renderer.init()) {
            std::fprintf(stderr, "the face-off renderer did not load its resources\n");
            return 1;
        }
        renderer.setItems(item->faceOffItemList);
        renderer.setFaces({glimr_bench::canonicalFace(kWidth, kHeight, 0.3)});
        const BareCopyPass copy;
        fusion::FrameBufferRef first(pool->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8));

        auto faceOffFrame = [&] { return glimr_bench::renderIntoPool(renderer, gl.input.get()); };
        faceOffFrame();  // uploads the item's picture
        glimr_bench::timeAgainst(
            samples, kRounds, kFrames,
            [&] {
                fusion::FrameBufferRef result = faceOffFrame();
                readBackAndWait(result->getTexture(), gl.readBack);
            },
            [&] {
                copy.draw(gl.input->getTexture(), first->frameBufferHandle, kWidth, kHeight);
                copy.draw(first->getTexture(), gl.target->frameBufferHandle, kWidth, kHeight);
                bgfx::frame();
                readBackAndWait(gl.target->getTexture(), gl.readBack);
            });
        passes = renderer.sentPasses().size();
        renderer.release();
        item->releaseResources();
    }
    if (passes != 1) {
        std::fprintf(stderr, "%zu face-off passes drawn, not 1\n", passes);
        return 1;
    }
    std::printf(
        "the face-off renderer, one face and one item (nose pre-pass and face-off pass), over a "
        "1280x720 frame against two bare copy passes, each read back, %d rounds of %d frames:\n",
        kRounds, kFrames);
    samples.Print("face-off renderer (1 face, 1 item)", "two copy passes (bare layer)",
                  "face-off / passes", 2, "ms", 2);
    return 0;
}
