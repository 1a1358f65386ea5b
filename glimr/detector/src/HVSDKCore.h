#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "DetectorTypes.h"
#include "FaceShape.h"
#include "hv_face_tracker.h"

namespace detector {

// The process-wide binding to the face tracker libHVFaceTracker: its
// handle, the parameters, and whether tracking is on. Active from the first
// initialisation until a detector is destroyed, for the whole process.
//
// The lock guards activation, tracker set-up, release and the scale ratio;
// faceDetect and setFaceModelParam run without it (all callers are the
// render thread), so the handle and the parameters must not change while a
// detection runs.
class HVSDKCore {
public:
    // Made on first use and never destroyed.
    static HVSDKCore* getInstance();

    int activate();
    // -3 when not active, -4 when the tracker refuses its configuration.
    int hvInitTracker(const std::string& modelDir);
    int setFaceModelParam(const FaceModelParam& param);
    float getImgScaleRatio();
    FaceModelParam* getFaceModelParam() { return &param_; }
    // Fills `result` from one tracker call on the picture; -3 when not
    // active. A tracker failure is logged and reported as no faces.
    int faceDetect(const TrackImage& image, DetectorFace* result, bool notFirst);
    int alignFace(const TrackImage& image, DetectorFace* result);
    // Shuts the tracker down for the whole process.
    int release();

private:
    HVSDKCore() = default;
    void fillFace(const hv_face_record& record, FaceShape* shape, FaceShapePoint* work);

    hv_face_tracker_handle handle_ = nullptr;
    FaceModelParam param_;
    std::mutex lock_;
    std::atomic<bool> active_{false};
};

}  // namespace detector
