#pragma once

#include <memory>

#include "IDetector.h"

namespace detector {

// The recogniser's handle on face detection: owns the detector once init
// made it. Every operation returns 0 while there is none.
class DetectorManager {
public:
    int init(const DetectorConfig& config);
    // Forwards the parameters with imgScaleRatio 1.0: the recogniser's
    // picture is already reduced.
    int setFaceModelParam(FaceModelParam param);
    int detect(const InputImage* picture, DetectorFace** result, bool alignPending);
    void startAlign();
    void setAlignPending(bool pending) { alignPending_ = pending; }
    int waitAligned();
    std::shared_ptr<IDetector> detector() const { return detector_; }

private:
    std::shared_ptr<IDetector> detector_;
    bool alignPending_ = true;
};

}  // namespace detector
