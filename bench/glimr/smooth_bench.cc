// Cost of the simple beauty graph on a 1280x720 frame on OpenGL (Mesa's
// llvmpipe), against the same seven passes drawn with bare graphics-layer
// calls and the same programs at the same sizes: the crop at full size,
// the smoothing blur's two passes at 640x360, the border pass at 640x360,
// the border blur's two passes at 640x360 and the composite at full size.
// Both sides read their result back once at the end of a round, so that
// every pass has run. The two are measured in turn over several rounds;
// the figures and the ratio are the median and range over the rounds.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "ResourceManager.h"
#include "SimpleBeautyGraph.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"
#include "graph_round.h"
#include "peers/stats.h"

namespace {

// The full frame size; the crop, the composite and the input picture use it.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Half the frame each way; the blur and border passes draw at 640x360.
constexpr int kReducedWidth = 640;
constexpr int kReducedHeight = 360;
// Nine rounds, each timing the graph and then the bare layer; every side first runs kWarmUp
// untimed frames, then kFrames timed ones.
constexpr int kRounds = 9;
constexpr int kWarmUp = 3;
constexpr int kFrames = 20;
// Divided by the reduced size to get a texel offset: 1.5/360 ≈ 0.00417 for the vertical pass and
// 1.5/640 ≈ 0.00234 for the horizontal one.
constexpr float kTapStep = 1.5f;
// The grade picture that configure gives the graph; bareRound loads the same file as the
// composite's sixth texture, so both sides sample one grade.
const char kGrade[] = "FilterResource/filter/warm.png";

// Passed to graphRound to set up the graph side: smoothing and filter at full strength, with the
// warm grade.
void configure(glimr::SimpleBeautyGraph& graph) {
    graph.setSmoothParam(kSimpleBeautySmooth, 1.0f);
    graph.setLookupPath(kGrade);
    graph.setSmoothParam(kSimpleBeautyFilter, 1.0f);
}

// Starts its own engine on OpenGL each round and returns -1 if that fails, otherwise milliseconds
// per frame; it ends with bgfx::shutdown, so each round brings the layer up and down itself.
double bareRound(const std::vector<uint8_t>& picture, std::vector<uint8_t>& readBack) {
    fusion::FusionEngine engine;
    if (!startKitOnOpenGL(engine, kWidth, kHeight))
        return -1;
    const bgfx::TextureHandle input =
        bgfx::createTexture2D(kWidth, kHeight, false, 1, bgfx::TextureFormat::BGRA8,
                              BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP,
                              bgfx::copy(picture.data(), uint32_t(picture.size())));
    // A 256 x 1 BGRA strip of the identity curve, the composite's fourth input.
    const glimr::CurveTexels curveTexels = glimr::identityCurveTexels();
    const bgfx::TextureHandle curve =
        bgfx::createTexture2D(256, 1, false, 1, bgfx::TextureFormat::BGRA8, 0,
                              bgfx::copy(curveTexels.data(), uint32_t(curveTexels.size())));
    const bgfx::TextureHandle grade =
        loadTexture(kGrade, BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP, 0, nullptr, nullptr);
    // The inner block below ends the passes', uniforms' and targets' lives before the textures are
    // destroyed and bgfx shuts down.
    double ms = -1;
    {
        const BareCopyPass quad;
        const BarePass crop("vs_simple", "fs_simple", 1);
        const BarePass blur("vs_filter_NQBeautyV5Blur", "fs_filter_NQBeautyV5Blur", 1);
        const BarePass border("vs_filter_NQBeautyV5Border", "fs_filter_NQBeautyV5Border", 2);
        const BarePass composite("vs_filter_NQBeautyV5Smooth", "fs_filter_NQBeautyV5Smooth", 6);
        const bgfx::UniformHandle offset =
            bgfx::createUniform("u_texelOffset", bgfx::UniformType::Vec4);
        const bgfx::UniformHandle blurParam =
            bgfx::createUniform("u_blurParam", bgfx::UniformType::Vec4);
        const bgfx::UniformHandle lutParam =
            bgfx::createUniform("u_lutParam", bgfx::UniformType::Vec4);
        // One target per pass output, so no pass writes a texture it reads in the same frame.
        const Target cropped(kWidth, kHeight);
        const Target blurFirst(kReducedWidth, kReducedHeight);
        const Target blurred(kReducedWidth, kReducedHeight);
        const Target edge(kReducedWidth, kReducedHeight);
        const Target edgeFirst(kReducedWidth, kReducedHeight);
        const Target edgeBlurred(kReducedWidth, kReducedHeight);
        const Target result(kWidth, kHeight);
        // The vertical offset is used for the first blur pass and the horizontal one for the
        // second.
        const float vertical[4] = {0, kTapStep / kReducedHeight, 0, 0};
        const float horizontal[4] = {kTapStep / kReducedWidth, 0, 0, 0};
        const float strengths[4] = {1.0f, 1.2f, 0, 0};
        const float lookup[4] = {1.0f, 0, 1.01f, 0};
        // Sets the offset before each draw, so the vertical pass writes first and the horizontal
        // pass reads first and writes second.
        auto blurTwice = [&](bgfx::TextureHandle from, const Target& first, const Target& second) {
            bgfx::setUniform(offset, vertical);
            blur.draw(quad, {from}, first.handle, kReducedWidth, kReducedHeight);
            bgfx::setUniform(offset, horizontal);
            blur.draw(quad, {first.texture()}, second.handle, kReducedWidth, kReducedHeight);
        };
        // Order matters: each draw reads targets written earlier in the same frame (the border
        // reads the crop and the first blur; the composite reads both blurs).
        auto frame = [&] {
            crop.draw(quad, {input}, cropped.handle, kWidth, kHeight);
            blurTwice(cropped.texture(), blurFirst, blurred);
            border.draw(quad, {cropped.texture(), blurred.texture()}, edge.handle, kReducedWidth,
                        kReducedHeight);
            blurTwice(edge.texture(), edgeFirst, edgeBlurred);
            bgfx::setUniform(blurParam, strengths);
            bgfx::setUniform(lutParam, lookup);
            // Six slots for the composite's six textures; the fifth is left invalid.
            composite.draw(quad,
                           {cropped.texture(), blurred.texture(), edgeBlurred.texture(), curve,
                            BGFX_INVALID_HANDLE, grade},
                           result.handle, kWidth, kHeight);
        };
        // The read-back of the result into the shared buffer is the measured side's finishing
        // step.
        ms = glimr_bench::msPerFrame(kWarmUp, kFrames, frame,
                                     [&] { readBackAndWait(result.texture(), readBack); });
        for (bgfx::UniformHandle uniform : {offset, blurParam, lutParam})
            bgfx::destroy(uniform);
    }
    // These textures were made outside the inner block and are freed after it.
    for (bgfx::TextureHandle texture : {input, curve, grade})
        bgfx::destroy(texture);
    bgfx::shutdown();
    return ms;
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    std::vector<uint8_t> picture = glimr_bench::patternPicture(kWidth, kHeight);
    // 1280 × 720 × 4 = 3,686,400 bytes, shared by both sides as their read-back buffer.
    std::vector<uint8_t> readBack(picture.size());

    peers::Comparison samples;
    for (int round = 0; round < kRounds; ++round) {
        // The graph side runs first in each round, then the bare side.
        const double g = graphRound<glimr::SimpleBeautyGraph>(
            picture, kWidth, kHeight, kWarmUp, kFrames, readBack, "simple", configure);
        const double b = bareRound(picture, readBack);
        // A negative figure from either side means the kit did not start; the run stops with
        // status 1.
        if (g < 0 || b < 0) {
            std::fprintf(stderr, "round %d: the kit did not start on OpenGL\n", round);
            return 1;
        }
        // The pair goes in as graph, bare, matching the labels and the graph / bare ratio printed
        // below.
        samples.Add(g, b);
    }
    std::printf("simple beauty graph, 1280x720 frame, %d rounds of %d frames:\n", kRounds, kFrames);
    samples.Print("graph (7 passes)", "bare layer (the same 7 passes)", "graph / bare layer", 3,
                  "ms", 3);
    return 0;
}
