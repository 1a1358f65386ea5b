// Cost of the sticker renderer drawing ten screen stickers over one
// 1280x720 frame (its trigger pass, ten copy-and-blend passes), read back,
// against one bare full-screen copy pass of the graphics layer on OpenGL
// (Mesa's llvmpipe), read back too. Both are measured in turn over several
// rounds on one started kit; the figures and the ratio are the median and
// range over them.
#include <cstdio>
#include <string>
#include <vector>

#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "MotionCommonRenderer.h"
#include "TemplateItem.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"
#include "motion_bench.h"
#include "peers/files.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kStickers = 10;
constexpr int kRounds = 7;
constexpr int kFrames = 10;

// Ten screen stickers of 128 x 128 template units in two rows, each a
// one-frame sequence of 128 x 128 noisy pixels.
bool makeTemplate(const std::string& dir) {
    std::string items;
    std::vector<std::string> args = {"--noise"};
    for (int i = 0; i < kStickers; ++i) {
        const std::string id = "s" + std::to_string(i);
        const double x = 0.02 + 0.19 * (i % 5), y = 0.2 + 0.4 * (i / 5);
        items += (i ? "," : "") + std::string("{\"id\": \"") + id +
                 "\", \"type\": 1, \"triggerType\": 1, \"frames\": 1, \"width\": 128, "
                 "\"height\": 128, \"alpha\": 0.8, \"position\": [" +
                 std::to_string(x) + ", " + std::to_string(y) + ", 0]}";
        args.push_back("--sequence");
        args.push_back(id + ":1:128x128");
    }
    args.push_back("--params");
    args.push_back("{\"itemList\": [" + items + "]}");
    return glimr_bench::makeMotionTemplate(dir, args);
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    peers::TempDir dir;
    if (!makeTemplate(dir.File("stickers"))) {
        std::fprintf(stderr, "the template generator failed\n");
        return 1;
    }
    GlPassSetup gl(kWidth, kHeight);
    if (!gl.started)
        return 1;
    peers::Comparison samples;
    size_t quads = 0;
    {
        auto stickers =
            motion::TemplateItem::ParseTemplateItem("bench", dir.File("stickers"), "params");
        if (stickers == nullptr) {
            std::fprintf(stderr, "the template did not parse\n");
            return 1;
        }
        stickers->loadResources();
        stickers->setRenderSize(kWidth, kHeight);
        motion::MotionCommonRenderer renderer(&gl.engine, "stickers");
        renderer.init();
        renderer.setTemplate(stickers);
        const BareCopyPass copy;

        auto stickerFrame = [&] { return glimr_bench::renderIntoPool(renderer, gl.input.get()); };
        stickerFrame();  // waits for the frames to decode and uploads them
        glimr_bench::timeAgainst(
            samples, kRounds, kFrames,
            [&] {
                fusion::FrameBufferRef result = stickerFrame();
                readBackAndWait(result->getTexture(), gl.readBack);
            },
            [&] {
                copy.draw(gl.input->getTexture(), gl.target->frameBufferHandle, kWidth, kHeight);
                bgfx::frame();
                readBackAndWait(gl.target->getTexture(), gl.readBack);
            });
        quads = renderer.items().size();
        renderer.release();
        stickers->releaseResources();
    }
    if (quads != size_t(kStickers)) {
        std::fprintf(stderr, "%zu quads drawn, not %d\n", quads, kStickers);
        return 1;
    }
    std::printf(
        "ten screen stickers over a 1280x720 frame against one bare copy pass, each read "
        "back, %d rounds of %d frames:\n",
        kRounds, kFrames);
    samples.Print("sticker renderer (10 quads)", "copy pass (bare layer)", "stickers / pass", 2,
                  "ms", 2);
    return 0;
}
