// Milliseconds (wall clock) per 1280 x 720 NV12 picture through the OpenGL
// preprocessor on Mesa's llvmpipe (upload, colour swap, read-back, I420
// conversion; no window) against the GDI+ preprocessor on the same
// pictures with the same output, printed as a ratio.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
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
                              const std::vector<Picture>& pool) {
    Sink sink;
    backend.setRender(0, 0, 0, 0, 0);
    backend.setOutputFrameSize(kWidth, kHeight);
    backend.setListener(&sink);
    backend.processFrame(pool[0].data(), kWidth, kHeight, kZVPixelNV12, kZVPixelI420, false, false);
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; i++)
        backend.processFrame(pool[i % pool.size()].data(), kWidth, kHeight, kZVPixelNV12,
                             kZVPixelI420, false, false);
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - before;
    backend.setListener(nullptr);
    if (sink.frames != kPictures + 1)
        std::fprintf(stderr, "%d of %d pictures came out\n", sink.frames, kPictures + 1);
    return sink.frames == kPictures + 1 ? spent.count() / kPictures : -1;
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
    return 0;
}
