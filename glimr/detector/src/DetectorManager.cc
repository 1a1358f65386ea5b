/*
 * Holds the one detector the recogniser uses and passes each call through to it. detect stores the
 * caller's alignPending flag before detecting, and waitAligned asks the detector to wait only
 * while that flag is set.
 */
#include "DetectorManager.h"

namespace detector {

int DetectorManager::init(const DetectorConfig& config) {
    // A repeated init builds the new detector before reset destroys the old one.
    detector_.reset(createDetector(0));
    return detector_ != nullptr ? detector_->init(config) : 0;
}

int DetectorManager::setFaceModelParam(FaceModelParam param) {
    if (detector_ == nullptr)
        return 0;
    param.imgScaleRatio = 1.0f;
    return detector_->setFaceModelParam(param);
}

int DetectorManager::detect(const InputImage* picture, DetectorFace** result, bool alignPending) {
    alignPending_ = alignPending;
    return detector_ != nullptr ? detector_->detectSubImageChange(picture, result) : 0;
}

void DetectorManager::startAlign() {
    if (detector_ != nullptr)
        detector_->startAlign();
}

int DetectorManager::waitAligned() {
    return detector_ != nullptr && alignPending_ ? detector_->waitAligned() : 0;
}

}  // namespace detector
