// Eager loading of a sticker's frame sequence (60 frames of 512 x 512, an
// ffmpeg test pattern, so that decoding costs what real artwork does) on
// the job system, against decoding the same files one after another on one
// thread with the same decoder, keeping every frame as the provider does. The provider's time runs
// from load to the first frame request, which waits until every frame is decoded. Both are measured
// in turn over several rounds; the figures and the ratio are the median and range over them.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "SequenceStickerProvider.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"
#include "peers/files.h"
#include "peers/process.h"
#include "peers/stats.h"

namespace {

constexpr int kFrames = 60;
constexpr int kRounds = 7;

using glimr_bench::Clock;
using glimr_bench::millisecondsSince;

double providerRound(const std::string& dir) {
    motion::SequenceStickerProvider provider(dir, "ab", kFrames);
    const Clock::time_point start = Clock::now();
    provider.load();
    provider.getTexture(0);
    const double ms = millisecondsSince(start);
    if (provider.counts().backgroundDecodes != kFrames || provider.isFailed(0))
        return -1;
    provider.release();
    return ms;
}

// Keeps every frame, as eager loading does: the same memory is written.
double sequentialRound(const std::string& dir) {
    motion::SequenceStickerProvider paths(dir, "ab", kFrames);
    std::vector<motion::DecodedImage> kept;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kFrames; ++i)
        kept.push_back(motion::decodeFrameFile(paths.framePath(i)));
    const double ms = millisecondsSince(start);
    for (const motion::DecodedImage& image : kept)
        if (image == nullptr)
            return -1;
    return ms;
}

}  // namespace

int main() {
    peers::TempDir dir;
    const std::string frames = dir.File("ab");
    peers::MakeFolders(frames);
    peers::ProcessOptions quiet;
    quiet.err = peers::Sink::Discard();
    if (peers::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=512x512:rate=60",
                    "-frames:v", std::to_string(kFrames), "-pix_fmt", "rgba", "-start_number", "0",
                    frames + "/ab_%d.png"},
                   std::chrono::seconds(120), quiet) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the frames\n");
        return 1;
    }
    // The recording back end: the single upload of the first frame costs
    // nothing, so both sides measure decoding.
    fusion::FusionEngine engine;
    if (!engine.init(bgfx::RendererType::Noop, 0, 64, 64, 0x4000, nullptr, nullptr)) {
        std::fprintf(stderr, "the kit did not start\n");
        return 1;
    }
    peers::Comparison samples;
    for (int round = 0; round < kRounds; ++round) {
        const double ours = providerRound(frames);
        const double reference = sequentialRound(frames);
        if (ours < 0 || reference < 0) {
            std::fprintf(stderr, "round %d: a frame did not decode\n", round);
            return 1;
        }
        samples.Add(ours, reference);
    }
    bgfx::shutdown();
    std::printf(
        "eager loading of %d frames of 512x512 on the job system (%zu workers) against "
        "one thread, %d rounds:\n",
        kFrames, motion::getJobSystem().workerCount(), kRounds);
    samples.Print("job system", "one thread", "job system / one thread", 1, "ms", 2);
    return 0;
}
