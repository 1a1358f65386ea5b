#include "CameraImageRecognizer.h"

#include "GlimrResourceRoot.h"
#include "TimeTrace.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

// Value 4 of chainOptions: the read-back stage delivers a reduced copy.
constexpr int32_t kChainReadBack = 4;

}  // namespace

CameraImageRecognizer::CameraImageRecognizer()
    : prefixProcessor_(std::make_shared<grimg::ImagePrefixProcessor>()) {}

CameraImageRecognizer::~CameraImageRecognizer() {
    QLN_LOGI("recognize_jump_frame_ %d", alignJumpCount_);
}

void CameraImageRecognizer::init(GlimrUserData* userData) {
    userData_ = userData;
    if (userData == nullptr)
        return;
    equalizationEnabled_ = userData->faceEqualization;

    auto detectorConfig = std::make_unique<detector::DetectorConfig>();
    detectorConfig->trackerModelDir = modelPath(userData->trackerModelDir);
    detectorConfig->alignmentModelDir = modelPath(userData->alignmentModelDir);
    detectorConfig_ = std::move(detectorConfig);

    auto inferenceConfig = std::make_unique<kmn::KmnConfig>();
    inferenceConfig->platformType = userData->inferenceRunMode;
    inferenceConfig->segmentModelPath = modelPath(userData->segmentModelPath);
    inferenceConfig->gestureModelPath = modelPath(userData->gestureModelPath);
    inferenceConfig->gestureScoreThreshold = userData->gestureScoreThreshold;
    inferenceConfig_ = std::move(inferenceConfig);

    // The preparation divides by its scale: one that is not above 0 would
    // make sizes of no number.
    float scale = userData->detectScale;
    if (!(scale > 0.000001f)) {
        QLN_LOGW("detectScale %f counts as 1", double(scale));
        scale = 1.0f;
    }
    prefixProcessor_->setOption((userData->chainOptions & kChainReadBack) != 0 ? 1.0f : scale);
}

void CameraImageRecognizer::initDetector(const detector::DetectorConfig& config) {
    detectorConfig_ = std::make_unique<detector::DetectorConfig>(config);
}

bool CameraImageRecognizer::detect() {
    if (!detectorInitialized_) {
        if (detectorConfig_ == nullptr)
            return false;
        // The tracker binding sets the detector up here; without it the
        // set-up stays failed and is not tried again.
        detectorInitialized_ = true;
    }
    return true;
}

bool CameraImageRecognizer::DetectorWaiteAligned() {
    return true;
}

bool CameraImageRecognizer::Segment() {
    if (!segmentInitialized_) {
        if (inferenceConfig_ == nullptr)
            return false;
        segmentInitialized_ = true;
    }
    return segmentSetupResult_ == 0;
}

void CameraImageRecognizer::postHandGesture() {
    if (!gestureInitialized_ && inferenceConfig_ != nullptr)
        gestureInitialized_ = true;
}

bool CameraImageRecognizer::collectHandGesture() {
    return true;
}

bool CameraImageRecognizer::WaitComplete() {
    static timeutil::TimeTrace trace("WaitComplete", true);
    trace.begin();
    DetectorWaiteAligned();
    collectHandGesture();
    trace.endCount(100);
    return true;
}

void CameraImageRecognizer::update() {
    faceChanged_ = true;
    faceMoved_ = true;
}

bool CameraImageRecognizer::isSegmentD3DSupported(int /*platformType*/) {
    if (!d3dSupportAsked_) {
        // The inference binding answers for the platform; none is bound.
        d3dSupport_ = false;
        d3dSupportAsked_ = true;
    }
    return d3dSupport_;
}

}  // namespace glimr
