// Cost of reshaping one 1280x720 frame with one face and every strength on
// (the adjust pass, the mesh passes of the three items, the final pass
// through the grid), read back, against one bare full-screen copy pass of
// the graphics layer on OpenGL (Mesa's llvmpipe), read back too. Both are
// measured in turn over several rounds on one started kit; the figures and
// the ratio are the median and range over them.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "FaceAdjustMeshRenderer.h"
#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "canonical_face.h"
#include "frame_timing.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 7;
constexpr int kFrames = 10;

using glimr_bench::Clock;
using glimr_bench::millisecondsSince;

void everyStrengthOn(glimr::FaceAdjustMeshRenderer& reshape) {
    for (FaceAdjustType type :
         {kFaceAdjustWidth, kFaceAdjustChin, kFaceAdjustForehead, kFaceAdjustVShape,
          kFaceAdjustEyeDistance, kFaceAdjustEyeAngle, kFaceAdjustNoseSize, kFaceAdjustNoseWing,
          kFaceAdjustNoseHeight, kFaceAdjustMouthSize, kFaceAdjustMouthHeight})
        reshape.setFaceAdjustStrength(type, 0.8f);
    for (FaceMeshType type : {kFaceMeshBasic, kFaceMeshShort, kFaceMeshEnlargeEye})
        reshape.setFaceMeshStrength(type, 0.8f);
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    GlPassSetup gl(kWidth, kHeight);
    if (!gl.started)
        return 1;
    fusion::FrameBufferRef& input = gl.input;
    fusion::FrameBufferRef& target = gl.target;
    std::vector<uint8_t>& readBack = gl.readBack;
    peers::Comparison samples;
    {
        glimr::FaceAdjustMeshRenderer reshape(&gl.engine, "faceAdjustMesh");
        reshape.init();
        everyStrengthOn(reshape);
        reshape.setFaceData({glimr_bench::canonicalFace(kWidth, kHeight, 0.3)});
        const BareCopyPass copy;

        auto reshapeFrame = [&] {
            reshape.setInput(input.get());
            reshape.setOutput(target.share());
            reshape.render();
            reshape.setOutput(nullptr);
        };
        reshapeFrame();  // builds the grid and the uniforms once
        bgfx::readTexture(target->getTexture(), readBack.data(), 0);
        bgfx::frame();
        for (int round = 0; round < kRounds; ++round) {
            Clock::time_point start = Clock::now();
            for (int i = 0; i < kFrames; ++i)
                reshapeFrame();
            bgfx::readTexture(target->getTexture(), readBack.data(), 0);
            bgfx::frame();
            const double reshapeMs = millisecondsSince(start) / kFrames;

            start = Clock::now();
            for (int i = 0; i < kFrames; ++i) {
                copy.draw(input->getTexture(), target->frameBufferHandle, kWidth, kHeight);
                bgfx::frame();
            }
            bgfx::readTexture(target->getTexture(), readBack.data(), 0);
            bgfx::frame();
            samples.Add(reshapeMs, millisecondsSince(start) / kFrames);
        }
        std::printf("passes of the last frame: %d adjust, %d mesh, 1 final\n",
                    reshape.adjustPassCount(), reshape.meshPassCount());
        reshape.release();
    }
    std::printf(
        "reshaping a 1280x720 frame with one face, every strength on, against one bare "
        "copy pass, %d rounds of %d frames:\n",
        kRounds, kFrames);
    samples.Print("reshaping (adjust, mesh, grid passes)", "copy pass (bare layer)",
                  "reshaping / pass", 2, "ms", 2);
    return 0;
}
