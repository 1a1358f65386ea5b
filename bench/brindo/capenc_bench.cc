// The capture-and-encode object's camera road on 1280 x 720 I420 camera
// pictures, up to the processed I420 hand-over (the copy on the camera's
// thread, the host's BGRA conversion, the GDI+ preprocessor without a
// window, 640 x 360 I420 out), against the same conversions as direct
// libyuv calls (a copy, I420ToARGB for the host, I420ToARGB, ARGBScale and
// ARGBToI420 for the preprocessor). Processor time per picture, the median
// of several repeats, and the ratio of each repeat (above 1: more than the
// direct calls). The encoder idles: the pusher takes no output.
#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZVCCaptureAndEnc.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kOutWidth = 640;
constexpr int kOutHeight = 360;
constexpr int kPictures = 200;
constexpr int kRepeats = 5;
constexpr int kCameraI420 = 200;

std::vector<uint8_t> Picture() {
    std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight * 3 / 2, 0x80);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            picture[static_cast<size_t>(y) * kWidth + x] =
                static_cast<uint8_t>((x * 7 + y * 3) & 0xFF);
    return picture;
}

class IdlePusher : public ZVICaptureAndEncCallback {
public:
    void didCaptureVideo(const uint8_t*, int, int, int) override { ++host_pictures; }
    void didProcessVideo(const uint8_t*, int, int) override {}
    void didCaptureAudio(const uint8_t*, int, int, int, int64_t) override {}
    void didEncVideo(const ZVSNALPacket*) override {}
    void didEncAudio(const ZVSAudioPacket*) override {}
    bool isOutputReady() override { return false; }
    int host_pictures = 0;
};

double ObjectSeconds(const std::vector<uint8_t>& picture) {
    IdlePusher pusher;
    auto object = std::make_shared<ZVCCaptureAndEnc>();
    object->setCallBack(&pusher);
    object->setEncodeSize(kOutWidth, kOutHeight, true);
    // Host pictures start no source and leave no camera active, so the
    // bench hands pictures in as the camera with no index.
    const RECT none = {0, 0, 0, 0};
    object->startVideoPreview(kZVCaptureSrcHost, 0, none, 0);
    object->waitForLoop();
    const double start = peers::ProcessCpuSeconds();
    for (int i = 0; i < kPictures; i++) {
        object->onCameraVideoData(-1, picture.data(), static_cast<int>(picture.size()), kWidth,
                                  kHeight, kCameraI420);
        object->waitForLoop();  // one picture a task, none replaced
    }
    const double spent = peers::ProcessCpuSeconds() - start;
    object->setCallBack(nullptr);
    if (pusher.host_pictures != kPictures)
        std::fprintf(stderr, "%d host pictures of %d\n", pusher.host_pictures, kPictures);
    return spent / kPictures;
}

double LibyuvSeconds(const std::vector<uint8_t>& picture) {
    std::vector<uint8_t> copy(picture.size());
    std::vector<uint8_t> host(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> argb(host.size());
    std::vector<uint8_t> scaled(static_cast<size_t>(kOutWidth) * kOutHeight * 4);
    std::vector<uint8_t> out(static_cast<size_t>(kOutWidth) * kOutHeight * 3 / 2);
    const size_t y_size = static_cast<size_t>(kWidth) * kHeight;
    const size_t out_y = static_cast<size_t>(kOutWidth) * kOutHeight;
    const double start = peers::ProcessCpuSeconds();
    for (int i = 0; i < kPictures; i++) {
        std::memcpy(copy.data(), picture.data(), picture.size());
        const uint8_t* u = copy.data() + y_size;
        const uint8_t* v = u + y_size / 4;
        libyuv::I420ToARGB(copy.data(), kWidth, u, kWidth / 2, v, kWidth / 2, host.data(),
                           kWidth * 4, kWidth, kHeight);
        libyuv::I420ToARGB(copy.data(), kWidth, u, kWidth / 2, v, kWidth / 2, argb.data(),
                           kWidth * 4, kWidth, kHeight);
        libyuv::ARGBScale(argb.data(), kWidth * 4, kWidth, kHeight, scaled.data(), kOutWidth * 4,
                          kOutWidth, kOutHeight, libyuv::kFilterBilinear);
        libyuv::ARGBToI420(scaled.data(), kOutWidth * 4, out.data(), kOutWidth, out.data() + out_y,
                           kOutWidth / 2, out.data() + out_y * 5 / 4, kOutWidth / 2, kOutWidth,
                           kOutHeight);
    }
    return (peers::ProcessCpuSeconds() - start) / kPictures;
}

}  // namespace

int main() {
    const std::vector<uint8_t> picture = Picture();
    peers::Comparison road;
    for (int i = 0; i < kRepeats; i++)
        road.Add(ObjectSeconds(picture) * 1000, LibyuvSeconds(picture) * 1000);
    std::printf(
        "processor ms a %dx%d I420 camera picture: copy, host BGRA, preprocessor to %dx%d "
        "I420 (%d pictures, %d repeats):\n",
        kWidth, kHeight, kOutWidth, kOutHeight, kPictures, kRepeats);
    road.Print("brindo capture-and-encode camera road", "libyuv calls alone", "brindo / libyuv", 3,
               "ms");
    return 0;
}
