/*
 * Converts the recogniser's four-byte picture into the tracker's 24-bit picture and runs the
 * process-wide tracker core on it. detectSubImageChange holds lock_ for the whole detection. It
 * rejects unusable pictures, scales down by the core's ratio into the reused scaled_ buffer,
 * converts into a fresh trackImage_, tracks into a fresh current_ and stamps it with the ratio and
 * the tracked size.
 */
#include "FaceDetector.h"

#include <libyuv.h>

#include "HVSDKCore.h"
#include "TimeTrace.h"

namespace detector {

namespace {

// The largest picture the SDK's graphics handle; anything larger is not a
// camera frame.
constexpr int64_t kMaxInputPixels = int64_t(16384) * 16384;

// The pixel product is taken in 64 bits so it cannot overflow before the limit check: 20000 x
// 20000 is 400000000, above the 268435456 allowed.
bool usable(const InputImage* picture) {
    return picture != nullptr && picture->pixels != nullptr && picture->format >= 0 &&
           picture->format <= kInputFormatBGRA && picture->width > 0 && picture->height > 0 &&
           int64_t(picture->width) * picture->height <= kMaxInputPixels &&
           (picture->stride == 0 || picture->stride >= picture->width * 4);
}

int32_t rowBytes(const InputImage& picture) {
    return picture.stride != 0 ? picture.stride : picture.width * 4;
}

}  // namespace

IDetector* createDetector(int type) {
    return type == 0 ? new FaceDetector() : nullptr;
}

FaceDetector::~FaceDetector() {
    HVSDKCore::getInstance()->release();
}

int FaceDetector::init(const DetectorConfig& config) {
    HVSDKCore* core = HVSDKCore::getInstance();
    core->activate();
    return core->hvInitTracker(config.trackerModelDir);
}

int FaceDetector::setFaceModelParam(const FaceModelParam& param) {
    return HVSDKCore::getInstance()->setFaceModelParam(param);
}

FaceModelParam* FaceDetector::getFaceModelParam() {
    return HVSDKCore::getInstance()->getFaceModelParam();
}

InputImage FaceDetector::scaleDown(const InputImage& picture, float ratio) {
    // At least one pixel each way, however large the ratio.
    const int32_t width = std::max(1, int32_t(float(picture.width) / ratio));
    const int32_t height = std::max(1, int32_t(float(picture.height) / ratio));
    // The buffer is reallocated and zeroed only when the size changes, so frames of one size reuse
    // one buffer.
    if (scaled_.width != width || scaled_.height != height || scaled_.pixels.empty()) {
        scaled_.pixels.assign(size_t(width) * size_t(height) * 4, 0);
        scaled_.width = width;
        scaled_.height = height;
    }
    scaled_.format = picture.format;
    // ARGBScale moves whole four-byte pixels with nearest sampling, so RGBA and BGRA keep their
    // byte order; the returned picture has stride 0, rows packed.
    libyuv::ARGBScale(picture.pixels, rowBytes(picture), picture.width, picture.height,
                      scaled_.pixels.data(), width * 4, width, height, libyuv::kFilterNone);
    InputImage scaled;
    scaled.width = width;
    scaled.height = height;
    scaled.pixels = scaled_.pixels.data();
    scaled.format = picture.format;
    return scaled;
}

void FaceDetector::convert(const InputImage& picture) {
    const int32_t width = picture.width;
    const int32_t height = picture.height;
    // A new zero-filled picture is made on each call, so formats 0 and 1, which match neither
    // branch, reach the tracker black.
    trackImage_ = std::make_unique<TrackImage>(width, height);
    if (picture.format == kInputFormatRGBA) {
        swapped_.resize(size_t(width) * size_t(height) * 4);
        // libyuv's ABGR is R, G, B, A in memory; turning it into B, G, R, A first lets one
        // ARGBToRGB24 path serve both formats.
        libyuv::ABGRToARGB(picture.pixels, rowBytes(picture), swapped_.data(), width * 4, width,
                           height);
        libyuv::ARGBToRGB24(swapped_.data(), width * 4, trackImage_->pixels.data(), width * 3,
                            width, height);
    } else if (picture.format == kInputFormatBGRA) {
        libyuv::ARGBToRGB24(picture.pixels, rowBytes(picture), trackImage_->pixels.data(),
                            width * 3, width, height);
    }
}

int FaceDetector::detectSubImageChange(const InputImage* picture, DetectorFace** result) {
    std::unique_lock<std::mutex> guard(lock_);
    static timeutil::TimeTrace changeTrace("detectSubImageChange", true);
    changeTrace.begin();
    if (!usable(picture))
        return -11;
    setState(2);
    HVSDKCore* core = HVSDKCore::getInstance();
    const float ratio = core->getImgScaleRatio();
    InputImage tracked = *picture;
    // The small margin skips scaling for a ratio that reads back as 1.0; ratios at or below it
    // track the picture as given.
    if (ratio > 1.000001f)
        tracked = scaleDown(*picture, ratio);
    convert(tracked);
    changeTrace.endCount(100);

    // Replacing current_ frees the previous detection, so a pointer a caller kept from it is no
    // longer valid.
    current_ = std::make_unique<DetectorFace>();
    static timeutil::TimeTrace trackTrace("detectSubTrack", true);
    trackTrace.begin();
    const int detected = core->faceDetect(*trackImage_, current_.get(), true);
    trackTrace.endCount(100);

    if (result != nullptr)
        *result = current_.get();
    // scale is the core's ratio even when no scaling happened; width and height are those of the
    // tracked picture.
    current_->scale = ratio;
    current_->width = float(trackImage_->width);
    current_->height = float(trackImage_->height);
    setState(3);
    return detected;
}

}  // namespace detector
