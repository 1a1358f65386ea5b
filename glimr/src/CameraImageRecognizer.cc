/*
 * Runs camera frames through face tracking, human segmentation and hand gesture recognition,
 * keeping one face analyser per tracked face id and at most one hand analyser across frames. The
 * prefix processor provides two prepared images: one for detection, and one shared by segmentation
 * and gestures. init turns user data into detector and inference configurations. detect, Segment
 * and postHandGesture each set up their engine once, on first use, from those configurations.
 * detect starts tracking and marks whether the first face changed or moved. DetectorWaiteAligned
 * waits for alignment and reconciles the face analysers. Gesture results are posted asynchronously
 * and collected once after each post, either before the next post or in WaitComplete.
 */
#include "CameraImageRecognizer.h"

#include <algorithm>
#include <cmath>

#include "DetectorManager.h"
#include "FaceAnalyzingManager.h"
#include "GlimrResourceRoot.h"
#include "HandAnalyzing.h"
#include "KmnAiManager.h"
#include "TimeTrace.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

// Value 4 of chainOptions: the read-back stage delivers a reduced copy.
constexpr int32_t kChainReadBack = 4;

// The detection input of the prefix processor, and the gesture and
// segmentation input.
constexpr int kModeDetect = 0;
constexpr int kModeGestureSegment = 1;

// Value 8 of featureFlags: gestures enter and leave the hand list at once.
constexpr int32_t kFlagHandGesture = 8;
// A repeated gesture enters the hand list after more than 150 ms of held repeats. More than 200 ms
// without a repeat clears the list.
constexpr uint64_t kGestureHoldMillis = 150;
constexpr uint64_t kGestureDropMillis = 200;

// The wall clock may be set back: time does not run backwards here.
uint64_t millisSince(uint64_t then, uint64_t now) {
    // For example, then 5000 and now 4990 give 0 rather than an unsigned wrap to a huge gap.
    return now > then ? now - then : 0;
}

// The tracker's parameters as the recogniser sets them.
detector::FaceModelParam recognizerFaceModelParam() {
    detector::FaceModelParam param;
    param.tuning0 = 1;
    param.pointSetMask = 3;
    param.tuning2 = 100;
    param.tuning3 = 999999;
    param.tuning4 = 0.987f;
    param.extensionScale = 3.0f;
    param.imgScaleRatio = 1.0f;
    param.imgWidth = 0;
    param.imgHeight = 0;
    return param;
}

}  // namespace

// Only the collaborators are made here. Nothing is detected until init or initDetector supplies a
// configuration.
CameraImageRecognizer::CameraImageRecognizer()
    : detector_(std::make_shared<detector::DetectorManager>()),
      inference_(std::make_shared<kmn::KmnAiManager>()),
      prefixProcessor_(std::make_shared<grimg::ImagePrefixProcessor>()) {}

CameraImageRecognizer::~CameraImageRecognizer() {
    // The inference thread ends first: no task may still write a record
    // that goes below.
    inference_.reset();
    segmentResult_.reset();
    detectorConfig_.reset();
    inferenceConfig_.reset();
    QLN_LOGI("recognize_jump_frame_ %d", alignJumpCount_);
}

// Without user data only the null pointer is kept and no configuration exists. detect and Segment
// then return false unless initDetector is called directly.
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
    // The negated comparison also catches NaN, which fails every comparison, so 0, -2 and NaN all
    // become 1.
    if (!(scale > 0.000001f)) {
        QLN_LOGW("detectScale %f counts as 1", double(scale));
        scale = 1.0f;
    }
    // With read-back set, the frame already arrives reduced, so the preparation uses 1 instead of
    // detectScale.
    prefixProcessor_->setOption((userData->chainOptions & kChainReadBack) != 0 ? 1.0f : scale);
}

void CameraImageRecognizer::initDetector(const detector::DetectorConfig& config) {
    // The configuration set up with is kept, and the attempt counts: a
    // recogniser set up this way (a filter manager without user data)
    // detects with it instead of waiting for one from init.
    if (&config != detectorConfig_.get())
        detectorConfig_ = std::make_unique<detector::DetectorConfig>(config);
    // The flag is set before init runs, so a failed init is not retried each frame.
    // detectorInitResult_ then gates every later detection.
    detectorInitialized_ = true;
    QLN_LOGD("heliq %s", detectorConfig_->alignmentModelDir.c_str());
    detectorInitResult_ = detector_->init(*detectorConfig_);
    if (detectorInitResult_ != 0) {
        QLN_LOGE("FATAL ERROR DetectorManager init failed %d", detectorInitResult_);
        return;
    }
    // The recogniser's face parameters are applied only after a successful init.
    detector_->setFaceModelParam(recognizerFaceModelParam());
    QLN_LOGI("DetectorManager init successed");
}

bool CameraImageRecognizer::detect() {
    if (!detectorInitialized_) {
        if (detectorConfig_ == nullptr)
            return false;
        static timeutil::TimeTrace initTrace("initDetector", true);
        initTrace.begin();
        initDetector(*detectorConfig_);
        initTrace.end();
    }
    static timeutil::TimeTrace trace("detectTrackTotal", true);
    trace.begin();
    // After a failed init, detect still returns true but runs no detection.
    if (detectorInitResult_ == 0) {
        detectOnce();
    }
    trace.endCount(100);
    return true;
}

void CameraImageRecognizer::detectOnce() {
    // A null frame still reaches the detector, as a null input, rather than skipping the call.
    const grimg::GRFrame* frame = prefixProcessor_->getResult(kModeDetect);
    detector::InputImage picture;
    const detector::InputImage* input = nullptr;
    if (frame != nullptr) {
        picture.width = frame->width;
        picture.height = frame->height;
        picture.pixels = frame->data[0];
        picture.format = frame->format;
        picture.stride = frame->stride[0];
        input = &picture;
    }
    detector_->detect(input, &detectorFace_, true);
    // The reset lets DetectorWaiteAligned reconcile faces exactly once for this detection.
    alignedThisFrame_ = false;
    if (detectorFace_ == nullptr)
        return;

    faceChanged_ = false;
    faceMoved_ = false;
    const bool hasFaces = detectorFace_->hasFaces && !detectorFace_->faces.empty();
    // A new face count marks both flags. Otherwise the first face's rectangle is compared
    // component by component: for example, x moving from 10 to 10.8 marks only moved, and to 11.2
    // marks both.
    if (detectorFace_->faceCount != previousFaceCount_) {
        faceChanged_ = true;
        faceMoved_ = true;
    } else if (hasFaces) {
        const float* rect = detectorFace_->faces.front()->faceRect;
        for (int i = 0; i < 4; ++i) {
            const float difference = std::fabs(rect[i] - previousFaceRect_[i]);
            if (difference > 1.0f) {
                faceChanged_ = true;
                faceMoved_ = true;
            } else if (difference > 0.5f) {
                faceMoved_ = true;
            }
        }
    }
    previousFaceCount_ = detectorFace_->faceCount;
    // Only the first face is remembered. With no faces the stored rectangle is zeroed.
    for (int i = 0; i < 4; ++i)
        previousFaceRect_[i] = hasFaces ? detectorFace_->faces.front()->faceRect[i] : 0.0f;
}

bool CameraImageRecognizer::DetectorWaiteAligned() {
    // A second call for the same detection returns false without waiting, so WaitComplete after an
    // explicit call does nothing twice.
    if (alignedThisFrame_)
        return false;
    alignedThisFrame_ = true;
    if (detectorInitResult_ == 0)
        detector_->waitAligned();
    if (detectorFace_ == nullptr)
        return true;

    const detector::DetectorFace& result = *detectorFace_;
    const size_t old = faceAnalyzers_.size();
    const bool hasFaces = result.hasFaces;
    // The log fires only when the analyser count will change. For example, one analyser and two
    // reported faces log, while no faces and no analysers do not.
    const bool log = (hasFaces && old != size_t(result.faceCount)) || (!hasFaces && old != 0);
    if (hasFaces) {
        matchFaces(result, log);
    } else {
        faceAnalyzers_.clear();
    }
    if (log)
        QLN_LOGI("size from %d to %d", int(old), int(faceAnalyzers_.size()));
    // faceCount_ follows the analyser list, not the detector's own faceCount.
    faceCount_ = int32_t(faceAnalyzers_.size());
    return true;
}

void CameraImageRecognizer::matchFaces(const detector::DetectorFace& result, bool log) {
    auto inResult = [&result](int32_t id) {
        for (const auto& face : result.faces) {
            if (face->faceId == id)
                return true;
        }
        return false;
    };
    // Persons who left go; the others keep their places.
    faceAnalyzers_.erase(
        std::remove_if(faceAnalyzers_.begin(), faceAnalyzers_.end(),
                       [&inResult](const std::shared_ptr<FaceAnalyzingManager>& m) {
                           return !inResult(m->getFaceId());
                       }),
        faceAnalyzers_.end());
    // A known id gets a new sample sized to this frame. A new id appends an analyser built from
    // the face, so the list holds survivors first, then newcomers in result order.
    for (size_t i = 0; i < result.faces.size(); ++i) {
        const std::shared_ptr<detector::FaceShape>& face = result.faces[i];
        std::shared_ptr<FaceAnalyzingManager> known;
        for (const auto& analyzer : faceAnalyzers_) {
            if (analyzer->getFaceId() == face->faceId) {
                known = analyzer;
                break;
            }
        }
        if (known != nullptr) {
            auto sample = std::make_shared<FaceDetectorFeature>();
            sample->imageWidth = result.width;
            sample->imageHeight = result.height;
            sample->setFace(face);
            known->addFeature(sample);
        } else {
            faceAnalyzers_.push_back(
                std::make_shared<FaceAnalyzingManager>(face, result.width, result.height));
        }
        if (log)
            QLN_LOGI("face %d x %3.0f y %3.0f w %3.0f h %3.0f", int(i), double(face->faceRect[0]),
                     double(face->faceRect[1]), double(face->faceRect[2]),
                     double(face->faceRect[3]));
    }
}

void CameraImageRecognizer::initHumanSegment(const kmn::KmnConfig& config) {
    QLN_LOGD("kmn %s", config.segmentModelPath.c_str());
    // The result is kept, and Segment checks it on every call.
    segmentSetupResult_ = inference_->setup(config, kmn::kTaskHumanSegment);
    if (segmentSetupResult_ != 0) {
        QLN_LOGE("FATAL ERROR HumanSegmentManager init failed %d", segmentSetupResult_);
        return;
    }
    QLN_LOGI("HumanSegmentManager init successed");
}

bool CameraImageRecognizer::Segment() {
    if (!segmentInitialized_) {
        if (inferenceConfig_ == nullptr)
            return false;
        static timeutil::TimeTrace initTrace("initHumanSegment", true);
        initTrace.begin();
        initHumanSegment(*inferenceConfig_);
        initTrace.end();
        // The flag is set even after a failed setup, so setup is tried once and later calls return
        // false at the next check.
        segmentInitialized_ = true;
    }
    if (segmentSetupResult_ != 0)
        return false;
    const grimg::GRFrame* frame = prefixProcessor_->getResult(kModeGestureSegment);
    // One record is reused for each post. With a null frame, inference forgets it and it is
    // dropped, so the next frame allocates a fresh one.
    if (segmentResult_ == nullptr)
        segmentResult_ = std::make_unique<grimg::HumanSegmentResult>();
    if (frame != nullptr) {
        inference_->postHumanSegment(frame, segmentResult_.get(), 0);
    } else {
        QLN_LOGE("fatal image can't be null");
        inference_->forget(segmentResult_.get());
        segmentResult_.reset();
    }
    // The reset lets the next collectHandGesture wait on inference and read the gesture record
    // again.
    gestureCollected_ = false;
    return true;
}

void CameraImageRecognizer::postHandGesture() {
    // Gesture setup happens once, on first use. Without an inference configuration nothing is
    // posted.
    if (!gestureInitialized_) {
        if (inferenceConfig_ == nullptr)
            return;
        inference_->setup(*inferenceConfig_, kmn::kTaskHandGesture);
        gestureInitialized_ = true;
    }
    const grimg::GRFrame* frame = prefixProcessor_->getResult(kModeGestureSegment);
    if (frame == nullptr)
        return;
    if (gestureResult_ == nullptr)
        gestureResult_ = std::make_shared<grimg::HandGestureResult>();
    gestureCollected_ = false;
    // The previous result is collected before the same record is handed to the next task, so it is
    // read before being overwritten.
    collectHandGesture();
    inference_->postHandGesture(frame, gestureResult_.get(), 0);
}

bool CameraImageRecognizer::collectHandGesture() {
    // This allows at most one collection per post.
    if (gestureCollected_)
        return false;
    inference_->wait();
    gestureCollected_ = true;
    const uint64_t now = uint64_t(timeutil::currentTimeMillis());
    const bool immediate =
        userData_ != nullptr && (userData_->featureFlags & kFlagHandGesture) != 0;
    // The flag makes both limits 0, so a gesture enters on its second consecutive result and
    // leaves on the first one that breaks the run.
    const uint64_t holdLimit = immediate ? 0 : kGestureHoldMillis;
    const uint64_t dropLimit = immediate ? 0 : kGestureDropMillis;

    if (gestureResult_ != nullptr) {
        const int32_t previousType = lastGestureType_;
        lastGestureType_ = gestureResult_->gestureType;
        // A first result of a new type takes the other path, and lastGestureTime_ may be 0 after a
        // clear. For example, with the defaults and results 100 ms apart starting at 1000 (first
        // seen after a clear), the hold reaches 100 at 1200 and 200 at 1300, so the hand appears
        // on the fourth result.
        if (gestureResult_->valid && gestureResult_->gestureType == previousType) {
            if (lastGestureTime_ != 0)
                gestureHoldTime_ += millisSince(lastGestureTime_, now);
            if (gestureHoldTime_ > holdLimit) {
                // Only the first analyser receives results, and its update decides whether the box
                // is ignored, taken over or taken as a new hand.
                if (!handAnalyzers_.empty())
                    handAnalyzers_.front()->update(*gestureResult_);
                else
                    handAnalyzers_.push_back(std::make_shared<HandAnalyzing>(*gestureResult_));
            }
            lastGestureType_ = gestureResult_->gestureType;
            lastGestureTime_ = now;
            return true;
        }
    }
    // This path is reached with no record, an invalid result or a changed type. The hand stays
    // unless more than dropLimit ms passed since the last repeat; a zero last time always clears.
    if (millisSince(lastGestureTime_, now) > dropLimit) {
        lastGestureTime_ = 0;
        gestureHoldTime_ = 0;
        handAnalyzers_.clear();
    }
    return true;
}

void CameraImageRecognizer::waitForInference() {
    inference_->wait();
}

bool CameraImageRecognizer::WaitComplete() {
    static timeutil::TimeTrace trace("WaitComplete", true);
    trace.begin();
    // Both calls are guarded, so work already done this frame is not repeated.
    DetectorWaiteAligned();
    collectHandGesture();
    trace.endCount(100);
    return true;
}

void CameraImageRecognizer::update() {
    // Both flags are forced on until the next detectOnce with a result recomputes them.
    faceChanged_ = true;
    faceMoved_ = true;
}

bool CameraImageRecognizer::isSegmentD3DSupported(int platformType) {
    // The answer is asked once. Later calls return it whatever platformType they pass.
    if (!d3dSupportAsked_) {
        d3dSupport_ = inference_->isSegmentD3DSupported(platformType);
        d3dSupportAsked_ = true;
    }
    return d3dSupport_;
}

}  // namespace glimr
