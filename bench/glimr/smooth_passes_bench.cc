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
// The blur's taps one way, then the other; the composite's strengths; the
// display pass keeps the picture's alpha.
constexpr float kVertical[4] = {0, kTapStep / kReducedHeight, 0, 0};
constexpr float kHorizontal[4] = {kTapStep / kReducedWidth, 0, 0, 0};
constexpr float kStrengths[4] = {1.0f, 1.2f, 0, 0};
constexpr float kKeepAlpha[4] = {0, 0, 0, 0};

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

// The smoothing's passes drawn with bare graphics-layer calls and the SDK's
// programs, the input picture, the targets at the sizes the graph uses and
// the uniforms the passes set; each kind's frame is one of its members. The
// input and the uniforms go with it, before the passes and the targets.
class SmoothScene {
public:
    explicit SmoothScene(const std::vector<uint8_t>& picture)
        : picture_(picture),
          readBack_(picture.size()),
          input_(bgfx::createTexture2D(kWidth, kHeight, false, 1, bgfx::TextureFormat::BGRA8,
                                       BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP,
                                       bgfx::copy(picture.data(), uint32_t(picture.size())))),
          display_("vs_display", "fs_display", 1),
          blur_("vs_filter_NQBeautyV5Blur", "fs_filter_NQBeautyV5Blur", 1),
          blurTexels_("vs_filter_NQBeautyV5Blur", "fs_filter_NQBeautyV5BlurTexels", 1),
          border_("vs_filter_NQBeautyV5Border", "fs_filter_NQBeautyV5Border", 2),
          composite_("vs_filter_NQBeautyV5Smooth", "fs_filter_NQBeautyV5SmoothOnly", 3),
          offset_(bgfx::createUniform("u_texelOffset", bgfx::UniformType::Vec4)),
          blurParam_(bgfx::createUniform("u_blurParam", bgfx::UniformType::Vec4)),
          displayParam_(bgfx::createUniform("u_param", bgfx::UniformType::Vec4)),
          full_(kWidth, kHeight),
          full2_(kWidth, kHeight),
          reducedA_(kReducedWidth, kReducedHeight),
          reducedB_(kReducedWidth, kReducedHeight),
          reducedC_(kReducedWidth, kReducedHeight),
          sync_(16, 16),
          syncBytes_(16 * 16 * 4) {}
    ~SmoothScene() {
        for (bgfx::UniformHandle uniform : {offset_, blurParam_, displayParam_})
            bgfx::destroy(uniform);
        bgfx::destroy(input_);
    }
    SmoothScene(const SmoothScene&) = delete;
    SmoothScene& operator=(const SmoothScene&) = delete;

    // Every target holds a picture before the timing starts.
    void fillTargets() const {
        for (const Target* t : {&full_, &full2_})
            quad_.draw(input_, t->handle, kWidth, kHeight);
        for (const Target* t : {&reducedA_, &reducedB_, &reducedC_})
            quad_.draw(input_, t->handle, kReducedWidth, kReducedHeight);
        bgfx::frame();
    }

    // The kinds' frames: each draws (or uploads, or reads) once and returns
    // what it wrote, an invalid handle when nothing.
    bgfx::TextureHandle displayPass(uint32_t flags) const {
        bgfx::setUniform(displayParam_, kKeepAlpha);
        display_.draw(quad_, {input_}, full2_.handle, kWidth, kHeight, {flags});
        bgfx::frame();
        return full2_.texture();
    }
    bgfx::TextureHandle upload() const {
        bgfx::updateTexture2D(input_, 0, 0, 0, 0, kWidth, kHeight,
                              bgfx::makeRef(picture_.data(), uint32_t(picture_.size())));
        return input_;
    }
    bgfx::TextureHandle readBack() {
        bgfx::readTexture(full_.texture(), readBack_.data(), 0);
        bgfx::frame();
        return BGFX_INVALID_HANDLE;
    }
    bgfx::TextureHandle firstBlurPass() const {
        bgfx::setUniform(offset_, kVertical);
        blur_.draw(quad_, {input_}, reducedA_.handle, kReducedWidth, kReducedHeight);
        bgfx::frame();
        return reducedA_.texture();
    }
    bgfx::TextureHandle filteredBlurPass() const { return blurPass(blur_, UINT32_MAX); }
    bgfx::TextureHandle wholeTexelBlurPass() const { return blurPass(blurTexels_, kPoint); }
    bgfx::TextureHandle borderPass(uint32_t blurredFlags) const {
        border_.draw(quad_, {input_, reducedB_.texture()}, reducedC_.handle, kReducedWidth,
                     kReducedHeight, {UINT32_MAX, blurredFlags});
        bgfx::frame();
        return reducedC_.texture();
    }
    bgfx::TextureHandle compositePass(uint32_t pictureFlags) const {
        bgfx::setUniform(blurParam_, kStrengths);
        composite_.draw(quad_, {input_, reducedB_.texture(), reducedC_.texture()}, full_.handle,
                        kWidth, kHeight, {pictureFlags});
        bgfx::frame();
        return full_.texture();
    }

    // The 16 x 16 pass that makes llvmpipe rasterise what a kind wrote.
    void sample(bgfx::TextureHandle written) const { quad_.draw(written, sync_.handle, 16, 16); }
    // A small read-back that waits for every pass before it.
    void waitForLast() {
        quad_.draw(full_.texture(), sync_.handle, 16, 16);
        bgfx::readTexture(sync_.texture(), syncBytes_.data(), 0);
        bgfx::frame();
    }

private:
    bgfx::TextureHandle blurPass(const BarePass& program, uint32_t flags) const {
        bgfx::setUniform(offset_, kHorizontal);
        program.draw(quad_, {reducedA_.texture()}, reducedB_.handle, kReducedWidth, kReducedHeight,
                     {flags});
        bgfx::frame();
        return reducedB_.texture();
    }

    const std::vector<uint8_t>& picture_;
    std::vector<uint8_t> readBack_;
    const bgfx::TextureHandle input_;
    const BareCopyPass quad_;
    const BarePass display_, blur_, blurTexels_, border_, composite_;
    const bgfx::UniformHandle offset_, blurParam_, displayParam_;
    const Target full_, full2_, reducedA_, reducedB_, reducedC_, sync_;
    std::vector<uint8_t> syncBytes_;
};

// The kinds timed, the reference first.
std::vector<Kind> smoothKinds(SmoothScene& scene) {
    std::vector<Kind> kinds;
    kinds.push_back({"display pass 1280x720, filtered (the reference)",
                     [&] { return scene.displayPass(UINT32_MAX); }});
    kinds.push_back({"display pass, unfiltered", [&] { return scene.displayPass(kPoint); }});
    kinds.push_back({"upload 1280x720 BGRA", [&] { return scene.upload(); }});
    kinds.push_back({"read-back 1280x720", [&] { return scene.readBack(); }});
    kinds.push_back(
        {"blur, first pass 640x360 from 1280x720", [&] { return scene.firstBlurPass(); }});
    kinds.push_back({"blur, a pass 640x360 from 640x360, 9 filtered taps",
                     [&] { return scene.filteredBlurPass(); }});
    kinds.push_back({"blur, a pass 640x360 from 640x360, 13 whole texels",
                     [&] { return scene.wholeTexelBlurPass(); }});
    kinds.push_back({"border 640x360, filtered", [&] { return scene.borderPass(UINT32_MAX); }});
    kinds.push_back(
        {"border, its blurred copy unfiltered", [&] { return scene.borderPass(kPoint); }});
    kinds.push_back(
        {"composite 1280x720, filtered", [&] { return scene.compositePass(UINT32_MAX); }});
    kinds.push_back(
        {"composite, the picture unfiltered", [&] { return scene.compositePass(kPoint); }});
    return kinds;
}

// One frame of a kind, and the pass that samples what it wrote.
void drawOnce(const SmoothScene& scene, const Kind& kind) {
    const bgfx::TextureHandle written = kind.frame();
    if (bgfx::isValid(written))
        scene.sample(written);
    bgfx::frame();
}

// A batch of a kind's frames after its warm-up, in processor and wall-clock
// milliseconds a frame.
void timeKind(SmoothScene& scene, const Kind& kind, double* cpuMs, double* wallMs) {
    for (int i = 0; i < kWarmUp; ++i)
        drawOnce(scene, kind);
    scene.waitForLast();
    const double cpu0 = processCpuMs();
    const auto start = glimr_bench::Clock::now();
    for (int i = 0; i < kFrames; ++i)
        drawOnce(scene, kind);
    scene.waitForLast();
    *wallMs = glimr_bench::millisecondsSince(start) / kFrames;
    *cpuMs = (processCpuMs() - cpu0) / kFrames;
}

// Each round times the reference, then every kind against it.
void timeRounds(SmoothScene& scene, std::vector<Kind>& kinds) {
    for (int round = 0; round < kRounds; ++round) {
        double refCpu = 0, refWall = 0;
        timeKind(scene, kinds[0], &refCpu, &refWall);
        for (Kind& kind : kinds) {
            double cpu = 0, wall = 0;
            timeKind(scene, kind, &cpu, &wall);
            kind.cpu.Add(cpu, refCpu);
            kind.wall.Add(wall, refWall);
        }
    }
}

void printKinds(const std::vector<Kind>& kinds) {
    std::printf("1280x720 on llvmpipe, %d rounds of %d frames a kind:\n", kRounds, kFrames);
    for (const Kind& kind : kinds) {
        std::printf("== %s\n", kind.name);
        kind.cpu.Print("processor time", "display pass", "/ display pass", 2, "ms");
        kind.wall.Print("wall-clock time", "display pass", "/ display pass", 2, "ms");
    }
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    fusion::FusionEngine engine;
    if (!startKitOnOpenGL(engine, kWidth, kHeight)) {
        std::fprintf(stderr, "the kit did not start on OpenGL\n");
        return 1;
    }
    const std::vector<uint8_t> picture = glimr_bench::patternPicture(kWidth, kHeight);
    {
        SmoothScene scene(picture);
        scene.fillTargets();
        std::vector<Kind> kinds = smoothKinds(scene);
        timeRounds(scene, kinds);
        printKinds(kinds);
    }
    bgfx::shutdown();
    return 0;
}
