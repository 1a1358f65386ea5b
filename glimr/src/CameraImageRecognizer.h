#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "GlimrTypes.h"
#include "ImagePrefixProcessor.h"
#include "RecognitionConfig.h"

namespace detector {
class DetectorManager;
struct DetectorFace;
}  // namespace detector

namespace kmn {
class KmnAiManager;
}

namespace glimr {

class FaceAnalyzingManager;
class HandAnalyzing;

using FaceList = std::vector<std::shared_ptr<FaceAnalyzingManager>>;
using HandList = std::vector<std::shared_ptr<HandAnalyzing>>;

// The recognition work of one SDK instance and its results for the frame:
// the prefix processor that scales each frame for recognition, face
// detection and tracking, human segmentation and hand gestures, and the face
// and hand lists the renderers receive. Render thread only.
//
// Faces are tracked through the detector (set up on the first detection,
// once) and followed from frame to frame by the tracker's face identifier,
// one FaceAnalyzingManager per person. Segmentation and gestures run as
// tasks on the inference binding's thread "kmn_thread"; their results (the
// segmentation and gesture records) change only inside collectHandGesture's
// wait for that thread, so the render thread and the host read records no
// task is writing. A gesture has to be seen alike on consecutive
// collections for more than 150 ms before its hand enters the hand list,
// and leaves it once no equal gesture came for more than 200 ms (both 0
// with feature flag 8).
class CameraImageRecognizer {
public:
    CameraImageRecognizer();
    ~CameraImageRecognizer();
    CameraImageRecognizer(const CameraImageRecognizer&) = delete;
    CameraImageRecognizer& operator=(const CameraImageRecognizer&) = delete;

    // Keeps the user data (not owned) and builds the configurations; sets
    // nothing up: each set-up happens on first use, once.
    void init(GlimrUserData* userData);
    // Keeps the configuration and sets the detector up with it, once: a
    // failure is logged and final (later detections do nothing).
    void initDetector(const detector::DetectorConfig& config);

    // One detection on the prepared mode-0 frame, setting the detector up
    // first when init gave a configuration. False only without one.
    bool detect();
    // Matches the last detection's faces to the face list by identifier;
    // false when it already ran since the last detection.
    bool DetectorWaiteAligned();
    // Posts one segmentation of the prepared mode-1 frame; false when
    // segmentation cannot run.
    bool Segment();
    // Collects the previous gesture task and posts the next one.
    void postHandGesture();
    // Waits for the inference thread (once per post) and turns the gesture
    // result into the hand list; false when already collected.
    bool collectHandGesture();
    // Waits for every task posted so far and takes their results, without
    // touching the hand list (the direct recognition calls).
    void waitForInference();
    // Waits for the frame's recognition work; always true. The chain's
    // wait-align stage asks it once per frame.
    bool WaitComplete();
    // The chain was rebuilt: the next frame treats the face as moved.
    void update();

    std::shared_ptr<grimg::ImagePrefixProcessor> getImagePrefixProcessor() const {
        return prefixProcessor_;
    }
    detector::DetectorFace* getDetectorFace() const { return detectorFace_; }
    grimg::HumanSegmentResult* getHumanSegmentResult() const { return segmentResult_.get(); }
    grimg::HandGestureResult* getHandGestureResult() const { return gestureResult_.get(); }
    const FaceList& getFaceList() const { return faceAnalyzers_; }
    const HandList& getHandList() const { return handAnalyzers_; }
    bool isFaceChanged() const { return faceChanged_; }
    bool isFaceMoved() const { return faceMoved_; }
    bool isEqualizationEnabled() const { return equalizationEnabled_; }
    void setEqualizationEnabled(bool enabled) { equalizationEnabled_ = enabled; }
    float equalizationLow() const { return equalizationLow_; }
    float equalizationHigh() const { return equalizationHigh_; }
    const float* skinColor() const { return skinColor_; }
    int faceCount() const { return int(faceAnalyzers_.size()); }
    int alignJumpCount() const { return alignJumpCount_; }
    // Asked of the inference engine once; later calls give the first
    // answer whatever the platform type.
    bool isSegmentD3DSupported(int platformType);

    kmn::KmnAiManager* inference() const { return inference_.get(); }
    int32_t segmentSetupResult() const { return segmentSetupResult_; }

    // Null until init (the detector's: until init or initDetector).
    const detector::DetectorConfig* detectorConfig() const { return detectorConfig_.get(); }
    int32_t detectorInitResult() const { return detectorInitResult_; }
    const kmn::KmnConfig* inferenceConfig() const { return inferenceConfig_.get(); }

private:
    void initHumanSegment(const kmn::KmnConfig& config);
    void detectOnce();
    void matchFaces(const detector::DetectorFace& result, bool log);

    std::shared_ptr<detector::DetectorManager> detector_;
    std::shared_ptr<kmn::KmnAiManager> inference_;
    std::shared_ptr<grimg::ImagePrefixProcessor> prefixProcessor_;
    bool equalizationEnabled_ = false;
    int32_t detectorInitResult_ = -3;
    int32_t segmentSetupResult_ = -1;
    GlimrUserData* userData_ = nullptr;
    uint64_t lastGestureTime_ = 0;
    uint64_t gestureHoldTime_ = 0;
    // Made by the first Segment; its mask is handed to the host.
    std::unique_ptr<grimg::HumanSegmentResult> segmentResult_;
    float previousFaceRect_[4] = {0, 0, 0, 0};
    int32_t previousFaceCount_ = 0;
    bool faceChanged_ = true;
    bool faceMoved_ = true;
    int32_t alignJumpCount_ = 0;
    detector::DetectorFace* detectorFace_ = nullptr;  // the detector's
    float equalizationLow_ = 0;
    float equalizationHigh_ = 255;
    float skinColor_[4] = {0, 0, 0, 1};
    FaceList faceAnalyzers_;
    bool alignedThisFrame_ = false;
    int32_t faceCount_ = 0;
    std::unique_ptr<detector::DetectorConfig> detectorConfig_;
    bool detectorInitialized_ = false;
    std::unique_ptr<kmn::KmnConfig> inferenceConfig_;
    bool segmentInitialized_ = false;
    bool gestureInitialized_ = false;
    bool gestureCollected_ = false;
    HandList handAnalyzers_;
    std::shared_ptr<grimg::HandGestureResult> gestureResult_;
    int32_t lastGestureType_ = 0;
    bool d3dSupportAsked_ = false;
    bool d3dSupport_ = false;
};

}  // namespace glimr
