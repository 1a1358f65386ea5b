// The video pipeline's processor time against the plainest equivalent:
// - the GDI+ preprocessor on 1280 x 720 I420 pictures (conversion, fit into
//   a 1280 x 720 window on a private Xvfb, presentation, 640 x 360 I420
//   output) against the same steps as direct libyuv calls (I420ToARGB,
//   ARGBScale, ARGBToI420), per picture;
// - the software encoder on 300 pictures of 1280 x 720 against ffmpeg's
//   libx264 with the same settings (preset, profile, one thread, no
//   B-frames or lookahead, CRF with the same VBV cap, key-frame interval:
//   peers::BrindoX264Options), reading the same pictures raw from its
//   standard input.
// Each the median of several repeats with their range (peers/stats.h), and
// the ratio of each repeat (above 1: more processor time than the
// reference). The X server's own work is in neither figure.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gdiplus/CZVMGDIPlusPreprocessor.h"
#include "libyuv.h"
#include "peers/brindo.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"
#include "videoencoder/ZVCSWVideoEncoder.h"

namespace {

// Input pictures and the presentation window are 1280 x 720; the preprocessor output is half of
// each side, 640 x 360.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The preprocessor and libyuv figures are divided by this count to give time per picture, while
// the encoder figures are totals over kEncodedPictures.
constexpr int kPictures = 100;  // preprocessor pictures a repeat
constexpr int kEncodedPictures = 300;
// Pictures are taken as pool[i % pool.size()], so picture 60 repeats picture 0 and the 300 encoded
// pictures go through the pool five times.
constexpr int kPool = 60;  // distinct pictures, cycled
constexpr int kFps = 25;
// ffmpeg gets kGop * kFps = 50 as its key-frame interval, while the brindo encoder gets kGop
// itself in param.gop.
constexpr int kGop = 2;
constexpr int kBitrate = 1500;
constexpr int kRepeats = 5;

// A textured picture panning two pixels a picture.
std::string Picture(int index) {
    // An I420 buffer is 1280 * 720 * 3 / 2 = 1,382,400 bytes. Filling it with 0x80 leaves both
    // chroma planes at neutral grey, since the loop below writes only the luma plane.
    std::string picture(static_cast<size_t>(kWidth) * kHeight * 3 / 2, '\x80');
    for (int y = 0; y < kHeight; y++) {
        for (int x = 0; x < kWidth; x++) {
            // Shifting x by two per index makes picture n the picture-0 texture moved two pixels,
            // which produces the pan.
            const uint32_t u = static_cast<uint32_t>(x + index * 2);
            // Dividing u and y by 4 keeps the hash constant over 4 x 4 cells. Luma is 64 +
            // (0..127) + (0..31), so it stays within 64..222 and never wraps a byte.
            uint32_t hash = (u / 4) * 2654435761u ^ (static_cast<uint32_t>(y) / 4) * 40503u;
            hash ^= hash >> 13;
            picture[static_cast<size_t>(y) * kWidth + x] =
                static_cast<char>(64 + (hash & 127) + (u + y) % 32);
        }
    }
    return picture;
}

// Receives the preprocessor's output; only onProcessedFrame does anything, counting each output
// picture.
class Sink : public CZVIVideoPreprocessorListener {
public:
    int onPreprocessorEvent(int, int) override { return 0; }
    void onProcessedFrame(const uint8_t*, int, int, int, int64_t) override { frames++; }
    void onProcessedTexture(unsigned int, int, int, int64_t) override {}
    int frames = 0;
};

// The backend, window and listener are set up before the clock starts, so only processFrame calls
// are timed.
double PreprocessorSeconds(const std::vector<std::string>& pool, uint64_t window) {
    CZVMGDIPlusPreprocessor backend;
    Sink sink;
    backend.setRender(window, kWidth, kHeight, 0, 0);
    backend.setOutputFrameSize(kWidth / 2, kHeight / 2);
    backend.setListener(&sink);
    const double before = peers::ProcessCpuSeconds();
    for (int i = 0; i < kPictures; i++) {
        const std::string& p = pool[i % pool.size()];
        backend.processFrame(reinterpret_cast<const uint8_t*>(p.data()), kWidth, kHeight, 1, 1,
                             true, true);
    }
    // Seconds per picture; main multiplies this by 1000 to report milliseconds.
    return (peers::ProcessCpuSeconds() - before) / kPictures;
}

// The reference does the same convert, scale and convert-back steps, with every buffer allocated
// before timing.
double LibyuvSeconds(const std::vector<std::string>& pool) {
    const int out_w = kWidth / 2, out_h = kHeight / 2;
    std::vector<uint8_t> argb(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> scaled(static_cast<size_t>(out_w) * out_h * 4);
    std::vector<uint8_t> i420(static_cast<size_t>(out_w) * out_h * 3 / 2);
    // In the input, U starts at plane = 921,600 and V at plane * 5 / 4 = 1,152,000; each chroma
    // plane is 640 x 360 with stride kWidth / 2.
    const int plane = kWidth * kHeight;
    const double before = peers::ProcessCpuSeconds();
    for (int i = 0; i < kPictures; i++) {
        const uint8_t* y = reinterpret_cast<const uint8_t*>(pool[i % pool.size()].data());
        libyuv::I420ToARGB(y, kWidth, y + plane, kWidth / 2, y + plane * 5 / 4, kWidth / 2,
                           argb.data(), kWidth * 4, kWidth, kHeight);
        libyuv::ARGBScale(argb.data(), kWidth * 4, kWidth, kHeight, scaled.data(), out_w * 4, out_w,
                          out_h, libyuv::kFilterBilinear);
        uint8_t* o = i420.data();
        // Output U sits at 640 * 360 = 230,400 and V at 288,000, each with stride out_w / 2 = 320.
        libyuv::ARGBToI420(scaled.data(), out_w * 4, o, out_w, o + out_w * out_h, out_w / 2,
                           o + out_w * out_h * 5 / 4, out_w / 2, out_w, out_h);
    }
    return (peers::ProcessCpuSeconds() - before) / kPictures;
}

// The mutex and condition variable let EncoderSeconds wait on the callback count while onEncodeNAL
// updates it.
class Counter : public ZVIVideoEncoderListener {
public:
    void onEncodeNAL(const ZVSNALPacket*, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        frames++;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int frames = 0;
};

double EncoderSeconds(const std::vector<std::string>& pool) {
    Counter counter;
    ZVCSWVideoEncoder encoder;
    encoder.setListener(&counter);
    encoder.setBitrate(kBitrate);
    ZVSVideoEncoderParam param;
    param.width = kWidth;
    param.height = kHeight;
    param.fps = kFps;
    param.gop = kGop;
    param.profile = 1;
    param.rateControl = 1;
    param.lowLatency = 1;
    // Unlike the preprocessor figure, this one includes start() and stop().
    const double before = peers::ProcessCpuSeconds();
    if (encoder.start(param) != 0)
        return -1;
    for (int i = 0; i < kEncodedPictures; i++) {
        // Timestamps are in milliseconds, 1000 + i * 40 at 25 fps.
        encoder.encode(pool[i % pool.size()], kWidth, kHeight, 1000 + int64_t{i} * 1000 / kFps);
        std::unique_lock<std::mutex> lock(counter.mutex);
        // Each next picture waits until more than i callbacks have arrived, or until 10 s pass;
        // the result of wait_for is not used, so after a timeout the loop simply goes on.
        counter.changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return counter.frames > i; });
    }
    encoder.stop();
    return peers::ProcessCpuSeconds() - before;
}

// The figure is the child ffmpeg process's own processor time, read after it exits.
double FfmpegSeconds(const std::vector<std::string>& pool) {
    peers::ProcessOptions options;
    options.out = peers::Sink::Discard();
    options.err = peers::Sink::Discard();
    options.input_pipe = true;
    // The rawvideo format, size and rate describe the pool's bytes exactly; a mismatch would make
    // ffmpeg split the stream into wrong pictures.
    std::vector<std::string> argv = {"ffmpeg",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-s",
                                     std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                     "-r",
                                     std::to_string(kFps),
                                     "-i",
                                     "-"};
    for (const std::string& option : peers::BrindoX264Options(kBitrate, kGop * kFps))
        argv.push_back(option);
    // The null muxer discards the encoded stream, so ffmpeg spends its time on decoding-free input
    // and encoding only.
    argv.insert(argv.end(), {"-f", "null", "-"});
    peers::Process ffmpeg(argv, options);
    for (int i = 0; i < kEncodedPictures; i++)
        if (!ffmpeg.Write(pool[i % pool.size()]))
            return -1;
    ffmpeg.CloseInput();
    // A nonzero exit or no exit within 120 s yields -1, which main treats as failure.
    if (ffmpeg.Wait(std::chrono::seconds(120)) != 0)
        return -1;
    return ffmpeg.cpu_seconds();
}

}  // namespace

int main() {
    // All pictures are generated before any timing, so the texture loop is in no figure.
    std::vector<std::string> pool;
    for (int i = 0; i < kPool; i++)
        pool.push_back(Picture(i));

    peers::Xvfb server(kWidth, kHeight);
    if (!server.ok())
        return 1;
    // Any code in this process that opens the default display reaches the private Xvfb server.
    setenv("DISPLAY", server.display().c_str(), 1);
    peers::XScreen x(server.display());
    if (!x.ok())
        return 1;
    // A black 1280 x 720 window at the origin, mapped before the first measurement.
    const uint64_t window = x.CreateWindow(0, 0, kWidth, kHeight, 0x000000, "bench");
    x.Map(window);

    peers::Comparison preprocessing;
    // The two sides take turns within each repeat; neither result is checked for failure here.
    for (int i = 0; i < kRepeats; i++)
        preprocessing.Add(PreprocessorSeconds(pool, window) * 1000, LibyuvSeconds(pool) * 1000);
    std::printf(
        "processor ms a %dx%d I420 picture: convert, fit, present, %dx%d I420 out "
        "(%d pictures, %d repeats):\n",
        kWidth, kHeight, kWidth / 2, kHeight / 2, kPictures, kRepeats);
    preprocessing.Print("brindo GDI+ preprocessor", "libyuv calls alone", "brindo / libyuv", 3,
                        "ms");

    peers::Comparison encoding;
    for (int i = 0; i < kRepeats; i++) {
        const double ours = EncoderSeconds(pool);
        const double theirs = FfmpegSeconds(pool);
        // -1 from either side, or a zero reading, ends the benchmark.
        if (ours <= 0 || theirs <= 0) {
            std::fprintf(stderr, "an encoder failed\n");
            return 1;
        }
        encoding.Add(ours, theirs);
    }
    std::printf(
        "processor seconds encoding %d pictures of %dx%d at %d kbit/s, key frame every "
        "%d (%d repeats):\n",
        kEncodedPictures, kWidth, kHeight, kBitrate, kGop * kFps, kRepeats);
    encoding.Print("brindo x264 encoder", "ffmpeg libx264, same settings", "brindo / ffmpeg", 3,
                   "s");
    return 0;
}
