// Milliseconds (wall clock) per 1280 x 720 NV12 picture through the OpenGL
// preprocessor on Mesa's llvmpipe (upload, colour swap, read-back, I420
// conversion; no window) against the GDI+ preprocessor on the same
// pictures with the same output, printed as a ratio; then the same chain
// with each beauty style (levels 5) against it with the beauty step off.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CZVMAbstractVideoPreprocessor.h"
#include "filter/CZVMOpenGLPreprocessor.h"
#include "gdiplus/CZVMGDIPlusPreprocessor.h"
#include "peers/stats.h"
#include "peers/xvfb.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPictures = 60;  // pictures a repeat
constexpr int kPool = 8;       // distinct pictures, cycled
constexpr int kRepeats = 5;
constexpr int kBeautyPictures = 20;  // llvmpipe draws a style's passes slowly
constexpr int kBeautyLevel = 5;
constexpr int kBeautyStyles = 3;

using Picture = std::vector<uint8_t>;

Picture MakePicture(uint32_t seed) {
    std::mt19937 random(seed);
    Picture picture(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    for (uint8_t& b : picture)
        b = static_cast<uint8_t>(random() & 0xff);
    return picture;
}

class Sink : public CZVIVideoPreprocessorListener {
public:
    int onPreprocessorEvent(int, int) override { return 0; }
    void onProcessedFrame(const uint8_t*, int, int, int, int64_t) override { frames++; }
    void onProcessedTexture(unsigned int, int, int, int64_t) override {}
    int frames = 0;
};

// Milliseconds a picture; the first picture (set-up) is not counted.
double MillisecondsPerPicture(CZVMAbstractVideoPreprocessor& backend,
                              const std::vector<Picture>& pool, int pictures = kPictures,
                              bool beauty = false) {
    Sink sink;
    backend.setRender(0, 0, 0, 0, 0);
    backend.setOutputFrameSize(kWidth, kHeight);
    backend.setListener(&sink);
    backend.processFrame(pool[0].data(), kWidth, kHeight, kZVPixelNV12, kZVPixelI420, false,
                         beauty);
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < pictures; i++)
        backend.processFrame(pool[i % pool.size()].data(), kWidth, kHeight, kZVPixelNV12,
                             kZVPixelI420, false, beauty);
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - before;
    backend.setListener(nullptr);
    if (sink.frames != pictures + 1)
        std::fprintf(stderr, "%d of %d pictures came out\n", sink.frames, pictures + 1);
    return sink.frames == pictures + 1 ? spent.count() / pictures : -1;
}

// The OpenGL chain with a beauty style at level 5 throughout, the beauty
// step on or off.
double BeautyMilliseconds(int style, bool beauty, const std::vector<Picture>& pool) {
    CZVMOpenGLPreprocessor gl;
    gl.setBeautyStyle(style);
    gl.setBeautyLevel(kBeautyLevel);
    gl.setWhitenessLevel(kBeautyLevel);
    gl.setSharpnessLevel(kBeautyLevel);
    return MillisecondsPerPicture(gl, pool, kBeautyPictures, beauty);
}

}  // namespace

int main() {
    std::vector<Picture> pool;
    for (int i = 0; i < kPool; i++)
        pool.push_back(MakePicture(static_cast<uint32_t>(i + 1)));
    peers::Xvfb server(kWidth, kHeight);
    if (!server.ok())
        return 1;
    setenv("DISPLAY", server.display().c_str(), 1);

    peers::Comparison comparison;
    for (int i = 0; i < kRepeats; i++) {
        CZVMOpenGLPreprocessor gl;
        CZVMGDIPlusPreprocessor gdiplus;
        const double ours = MillisecondsPerPicture(gl, pool);
        const double theirs = MillisecondsPerPicture(gdiplus, pool);
        if (ours <= 0 || theirs <= 0) {
            std::fprintf(stderr, "a back end dropped pictures\n");
            return 1;
        }
        comparison.Add(ours, theirs);
    }
    std::printf("wall-clock ms a %dx%d NV12 picture to I420 out (%d pictures, %d repeats):\n",
                kWidth, kHeight, kPictures, kRepeats);
    comparison.Print("brindo OpenGL preprocessor (llvmpipe)", "brindo GDI+ preprocessor",
                     "OpenGL / GDI+", 2, "ms");

    std::printf(
        "wall-clock ms a %dx%d NV12 picture through a beauty style, levels %d "
        "(%d pictures, %d repeats):\n",
        kWidth, kHeight, kBeautyLevel, kBeautyPictures, kRepeats);
    for (int style = 0; style < kBeautyStyles; style++) {
        peers::Comparison beauty;
        for (int i = 0; i < kRepeats; i++) {
            const double on = BeautyMilliseconds(style, true, pool);
            const double off = BeautyMilliseconds(style, false, pool);
            if (on <= 0 || off <= 0) {
                std::fprintf(stderr, "the OpenGL chain dropped pictures\n");
                return 1;
            }
            beauty.Add(on, off);
        }
        const std::string label = "beauty style " + std::to_string(style);
        beauty.Print(label, "beauty step off", label + " / off", 2, "ms");
    }
    return 0;
}
