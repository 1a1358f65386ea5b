// Where a 1280x720 frame of the skin smoothing spends its processor time on
// OpenGL (Mesa's llvmpipe): each pass the smoothing draws, and what every
// frame of the filter pays besides (the upload, the display pass, the
// read-back), timed one kind at a time with bare graphics-layer calls and
// the SDK's programs at the sizes the graph uses, each pass filtered as
// before and reading whole texels unfiltered where the graph now does. A
// kind runs a batch of frames, each followed by a 16 x 16 pass that samples
// what it wrote (so that llvmpipe rasterises every one), and one small
// read-back that waits for the last; the process's processor time (every
// thread: the rasteriser's included) and the wall-clock time of the batch,
// per frame, against the filtered display pass as the reference. Median
// and range over the rounds.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "ResourceManager.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"
#include "peers/stats.h"

namespace {

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
constexpr uint16_t kReducedWidth = 640;
constexpr uint16_t kReducedHeight = 360;
constexpr int kRounds = 7;
constexpr int kWarmUp = 3;
constexpr int kFrames = 30;
constexpr float kTapStep = 1.5f;
constexpr uint32_t kPoint = BGFX_SAMPLER_POINT | BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;

double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A kind draws (or uploads, or reads) once and names what it wrote, which
// a 16 x 16 pass then samples: llvmpipe rasterises a scene only when
// something needs its result, and a full-target opaque draw that nothing
// reads before the next one over it is dropped unrasterised.
struct Kind {
    Kind(const char* kindName, std::function<bgfx::TextureHandle()> kindFrame)
        : name(kindName), frame(std::move(kindFrame)) {}
    const char* name;
    std::function<bgfx::TextureHandle()> frame;
    peers::Comparison cpu;
    peers::Comparison wall;
};

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    fusion::FusionEngine engine;
    if (!startKitOnOpenGL(engine, kWidth, kHeight)) {
        std::fprintf(stderr, "the kit did not start on OpenGL\n");
        return 1;
    }
    const std::vector<uint8_t> picture = glimr_bench::patternPicture(kWidth, kHeight);
    std::vector<uint8_t> readBack(picture.size());
    {
        const bgfx::TextureHandle input =
            bgfx::createTexture2D(kWidth, kHeight, false, 1, bgfx::TextureFormat::BGRA8,
                                  BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP,
                                  bgfx::copy(picture.data(), uint32_t(picture.size())));
        const BareCopyPass quad;
        const BarePass display("vs_display", "fs_display", 1);
        const BarePass blur("vs_filter_NQBeautyV5Blur", "fs_filter_NQBeautyV5Blur", 1);
        const BarePass blurTexels("vs_filter_NQBeautyV5Blur", "fs_filter_NQBeautyV5BlurTexels", 1);
        const BarePass border("vs_filter_NQBeautyV5Border", "fs_filter_NQBeautyV5Border", 2);
        const BarePass composite("vs_filter_NQBeautyV5Smooth", "fs_filter_NQBeautyV5SmoothOnly", 3);
        const bgfx::UniformHandle offset =
            bgfx::createUniform("u_texelOffset", bgfx::UniformType::Vec4);
        const bgfx::UniformHandle blurParam =
            bgfx::createUniform("u_blurParam", bgfx::UniformType::Vec4);
        const bgfx::UniformHandle displayParam =
            bgfx::createUniform("u_param", bgfx::UniformType::Vec4);
        const Target full(kWidth, kHeight);
        const Target full2(kWidth, kHeight);
        const Target reducedA(kReducedWidth, kReducedHeight);
        const Target reducedB(kReducedWidth, kReducedHeight);
        const Target reducedC(kReducedWidth, kReducedHeight);
        const Target sync(16, 16);
        const float vertical[4] = {0, kTapStep / kReducedHeight, 0, 0};
        const float horizontal[4] = {kTapStep / kReducedWidth, 0, 0, 0};
        const float strengths[4] = {1.0f, 1.2f, 0, 0};
        const float keepAlpha[4] = {0, 0, 0, 0};
        // Every target holds a picture before the timing starts.
        for (const Target* t : {&full, &full2})
            quad.draw(input, t->handle, kWidth, kHeight);
        for (const Target* t : {&reducedA, &reducedB, &reducedC})
            quad.draw(input, t->handle, kReducedWidth, kReducedHeight);
        bgfx::frame();

        std::vector<Kind> kinds;
        const bgfx::TextureHandle nothingWritten = BGFX_INVALID_HANDLE;
        auto displayPass = [&](uint32_t flags) {
            bgfx::setUniform(displayParam, keepAlpha);
            display.draw(quad, {input}, full2.handle, kWidth, kHeight, {flags});
            bgfx::frame();
            return full2.texture();
        };
        auto blurPass = [&](const BarePass& program, uint32_t flags) {
            bgfx::setUniform(offset, horizontal);
            program.draw(quad, {reducedA.texture()}, reducedB.handle, kReducedWidth, kReducedHeight,
                         {flags});
            bgfx::frame();
            return reducedB.texture();
        };
        auto borderPass = [&](uint32_t blurredFlags) {
            border.draw(quad, {input, reducedB.texture()}, reducedC.handle, kReducedWidth,
                        kReducedHeight, {UINT32_MAX, blurredFlags});
            bgfx::frame();
            return reducedC.texture();
        };
        auto compositePass = [&](uint32_t pictureFlags) {
            bgfx::setUniform(blurParam, strengths);
            composite.draw(quad, {input, reducedB.texture(), reducedC.texture()}, full.handle,
                           kWidth, kHeight, {pictureFlags});
            bgfx::frame();
            return full.texture();
        };
        kinds.push_back({"display pass 1280x720, filtered (the reference)",
                         [&] { return displayPass(UINT32_MAX); }});
        kinds.push_back({"display pass, unfiltered", [&] { return displayPass(kPoint); }});
        kinds.push_back({"upload 1280x720 BGRA", [&] {
                             bgfx::updateTexture2D(
                                 input, 0, 0, 0, 0, kWidth, kHeight,
                                 bgfx::makeRef(picture.data(), uint32_t(picture.size())));
                             return input;
                         }});
        kinds.push_back({"read-back 1280x720", [&] {
                             bgfx::readTexture(full.texture(), readBack.data(), 0);
                             bgfx::frame();
                             return nothingWritten;
                         }});
        kinds.push_back({"blur, first pass 640x360 from 1280x720", [&] {
                             bgfx::setUniform(offset, vertical);
                             blur.draw(quad, {input}, reducedA.handle, kReducedWidth,
                                       kReducedHeight);
                             bgfx::frame();
                             return reducedA.texture();
                         }});
        kinds.push_back({"blur, a pass 640x360 from 640x360, 9 filtered taps",
                         [&] { return blurPass(blur, UINT32_MAX); }});
        kinds.push_back({"blur, a pass 640x360 from 640x360, 13 whole texels",
                         [&] { return blurPass(blurTexels, kPoint); }});
        kinds.push_back({"border 640x360, filtered", [&] { return borderPass(UINT32_MAX); }});
        kinds.push_back(
            {"border, its blurred copy unfiltered", [&] { return borderPass(kPoint); }});
        kinds.push_back(
            {"composite 1280x720, filtered", [&] { return compositePass(UINT32_MAX); }});
        kinds.push_back(
            {"composite, the picture unfiltered", [&] { return compositePass(kPoint); }});

        std::vector<uint8_t> syncBytes(16 * 16 * 4);
        auto wait = [&] {
            quad.draw(full.texture(), sync.handle, 16, 16);
            bgfx::readTexture(sync.texture(), syncBytes.data(), 0);
            bgfx::frame();
        };
        auto once = [&](Kind& kind) {
            const bgfx::TextureHandle written = kind.frame();
            if (bgfx::isValid(written))
                quad.draw(written, sync.handle, 16, 16);
            bgfx::frame();
        };
        auto timeKind = [&](Kind& kind, double* cpuMs, double* wallMs) {
            for (int i = 0; i < kWarmUp; ++i)
                once(kind);
            wait();
            const double cpu0 = processCpuMs();
            const auto start = glimr_bench::Clock::now();
            for (int i = 0; i < kFrames; ++i)
                once(kind);
            wait();
            *wallMs = glimr_bench::millisecondsSince(start) / kFrames;
            *cpuMs = (processCpuMs() - cpu0) / kFrames;
        };
        for (int round = 0; round < kRounds; ++round) {
            double refCpu = 0, refWall = 0;
            timeKind(kinds[0], &refCpu, &refWall);
            for (Kind& kind : kinds) {
                double cpu = 0, wall = 0;
                timeKind(kind, &cpu, &wall);
                kind.cpu.Add(cpu, refCpu);
                kind.wall.Add(wall, refWall);
            }
        }
        std::printf("1280x720 on llvmpipe, %d rounds of %d frames a kind:\n", kRounds, kFrames);
        for (Kind& kind : kinds) {
            std::printf("== %s\n", kind.name);
            kind.cpu.Print("processor time", "display pass", "/ display pass", 2, "ms");
            kind.wall.Print("wall-clock time", "display pass", "/ display pass", 2, "ms");
        }
        for (bgfx::UniformHandle uniform : {offset, blurParam, displayParam})
            bgfx::destroy(uniform);
        bgfx::destroy(input);
    }
    bgfx::shutdown();
    return 0;
}
