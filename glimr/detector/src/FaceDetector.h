#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "IDetector.h"

namespace detector {

// Turns the recogniser's picture into the tracker's 24-bit picture
// (down-scaled by the parameters' imgScaleRatio when it is above 1), tracks
// faces in it through the process-wide tracker core and keeps the result
// of the last detection. There is no alignment step: the state goes from 2
// (detecting) to 3 (detected) and waitAligned returns at once.
//
// Destroying a detector shuts the tracker down for the whole process; a
// detection then reports -3 until some detector's init.
class FaceDetector : public IDetector {
public:
    FaceDetector() = default;
    ~FaceDetector() override;
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    int init(const DetectorConfig& config) override;
    // -11 for a missing picture, a format outside 0..3 or a size of no
    // pixels; state and result then stay as they were.
    int detectSubImageChange(const InputImage* picture, DetectorFace** result) override;
    int waitAligned() override { return 0; }
    int setFaceModelParam(const FaceModelParam& param) override;
    FaceModelParam* getFaceModelParam() override;
    int32_t getState() override { return state_.load(); }
    void setState(int32_t state) override { state_.exchange(state); }
    void startAlign() override {}

    // The down-scaled copy of the input, for tests: null before any
    // scaling; the same buffer while the scaled size stays.
    const uint8_t* scaledFrameData() const {
        return scaled_.pixels.empty() ? nullptr : scaled_.pixels.data();
    }

private:
    struct ScaledFrame {
        int32_t width = 0;
        int32_t height = 0;
        std::vector<uint8_t> pixels;
        int32_t format = 0;
    };

    InputImage scaleDown(const InputImage& picture, float ratio);
    void convert(const InputImage& picture);

    std::mutex lock_;
    std::condition_variable condition_;
    std::unique_ptr<TrackImage> trackImage_;
    ScaledFrame scaled_;
    std::atomic<int32_t> state_{0};
    std::unique_ptr<DetectorFace> current_;
    std::vector<uint8_t> swapped_;  // RGBA turned BGRA before the 24-bit conversion
};

}  // namespace detector
