// Cost of one frame through the SDK's core object on OpenGL (Mesa's
// llvmpipe): setRawData + render + requestOutput of a 1280x720 BGRA picture
// with the display stage alone, against the same work done with bare
// graphics-layer calls (texture upload, one copy pass into the back buffer,
// screen shot). Both hosts copy the shot they are handed. The two are
// measured in turn over several rounds; the figures and the ratio are the
// median and range over the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Glimr.h"
#include "GlimrResourceRoot.h"
#include "ResourceManager.h"
#include "SimpleRenderer.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 9;
constexpr int kWarmUp = 5;
constexpr int kFrames = 30;

// Copies each shot, as a host copies it into its frame.
class CopyingHost : public glimr::GlimrCallback, public bgfx::CallbackI {
public:
    CopyingHost() : copy(size_t(kWidth) * kHeight * 4) {}

    void screenShot(const char* /*path*/, uint32_t /*width*/, uint32_t /*height*/,
                    uint32_t /*pitch*/, const void* data, uint32_t size, bool /*yflip*/) override {
        std::memcpy(copy.data(), data, std::min<size_t>(size, copy.size()));
        ++shots;
    }
    void fatal(const char* /*filePath*/, uint16_t /*line*/, int32_t code,
               const char* message) override {
        std::fprintf(stderr, "fatal %d: %s\n", code, message);
    }
    void fatal(const char* /*filePath*/, uint16_t /*line*/, bgfx::Fatal::Enum code,
               const char* message) override {
        std::fprintf(stderr, "fatal %d: %s\n", int(code), message);
    }
    void traceVargs(const char*, uint16_t, const char*, va_list) override {}
    void profilerBegin(const char*, uint32_t, const char*, uint16_t) override {}
    void profilerBeginLiteral(const char*, uint32_t, const char*, uint16_t) override {}
    void profilerEnd() override {}
    uint32_t cacheReadSize(uint64_t) override { return 0; }
    bool cacheRead(uint64_t, void*, uint32_t) override { return false; }
    void cacheWrite(uint64_t, const void*, uint32_t) override {}
    void captureBegin(uint32_t, uint32_t, uint32_t, bgfx::TextureFormat::Enum, bool) override {}
    void captureEnd() override {}
    void captureFrame(const void*, uint32_t) override {}

    std::vector<uint8_t> copy;
    int shots = 0;
};

// Milliseconds a frame through the core object, over kFrames frames; a
// negative value when it did not start.
double coreRound(std::vector<uint8_t>& picture) {
    CopyingHost host;
    GlimrUserData userData;  // chain options 2: the display stage alone
    glimr::Glimr core;
    if (!core.init(kRendererTypeOpenGL, kWidth, kHeight, &userData, &host)) {
        core.shutdown();
        return -1;
    }
    auto frame = [&] {
        core.update();
        core.setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 0, 0, false);
        core.setDisplaySize(kWidth, kHeight);
        core.render();
        core.requestOutput();
    };
    const double ms = glimr_bench::msPerFrame(kWarmUp, kFrames, frame);
    core.shutdown();
    return host.shots == kWarmUp + kFrames ? ms : -1;
}

// The same frame with bare layer calls and objects made once.
double bareRound(std::vector<uint8_t>& picture) {
    CopyingHost host;
    bgfx::Init init;
    init.type = bgfx::RendererType::OpenGL;
    init.resolution.width = kWidth;
    init.resolution.height = kHeight;
    init.resolution.reset = 0x4000;
    init.callback = &host;
    if (!bgfx::init(init))
        return -1;
    const bgfx::TextureHandle texture =
        bgfx::createTexture2D(kWidth, kHeight, false, 1, bgfx::TextureFormat::BGRA8, 0, nullptr);
    double ms = 0;
    {
        const BareCopyPass copy;
        auto frame = [&] {
            bgfx::updateTexture2D(texture, 0, 0, 0, 0, kWidth, kHeight,
                                  bgfx::makeRef(picture.data(), uint32_t(picture.size())),
                                  UINT16_MAX);
            copy.draw(texture, BGFX_INVALID_HANDLE, kWidth, kHeight);
            bgfx::requestScreenShot(BGFX_INVALID_HANDLE, "1");
            bgfx::frame();
        };
        ms = glimr_bench::msPerFrame(kWarmUp, kFrames, frame);
    }
    bgfx::destroy(texture);
    bgfx::shutdown();
    return host.shots == kWarmUp + kFrames ? ms : -1;
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES "/");
    std::vector<uint8_t> picture = glimr_bench::patternPicture(kWidth, kHeight);

    peers::Comparison samples;
    for (int round = 0; round < kRounds; ++round) {
        const double c = coreRound(picture);
        const double b = bareRound(picture);
        if (c < 0 || b < 0) {
            std::fprintf(stderr, "round %d: a frame loop did not run on OpenGL\n", round);
            return 1;
        }
        samples.Add(c, b);
    }
    std::printf("1280x720 BGRA frame, %d rounds of %d frames:\n", kRounds, kFrames);
    samples.Print("core object (setRawData+render+requestOutput)",
                  "bare layer (upload+copy pass+screen shot)", "core object / bare layer", 3, "ms",
                  3);
    return 0;
}
