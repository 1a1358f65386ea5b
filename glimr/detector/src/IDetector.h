#pragma once

#include <cstdint>

#include "DetectorTypes.h"
#include "FaceShape.h"

namespace detector {

// A face detector as the recogniser drives it. Operations return 0 on
// success and a negative code otherwise.
class IDetector {
public:
    virtual ~IDetector() = default;
    virtual int init(const DetectorConfig& config) = 0;
    // One detection; *result receives the detector's own result, valid until
    // its next detection or its destruction.
    virtual int detectSubImageChange(const InputImage* picture, DetectorFace** result) = 0;
    virtual int waitAligned() = 0;
    virtual int setFaceModelParam(const FaceModelParam& param) = 0;
    virtual FaceModelParam* getFaceModelParam() = 0;
    virtual int32_t getState() = 0;
    virtual void setState(int32_t state) = 0;
    virtual void startAlign() = 0;
};

// A FaceDetector for type 0; null for any other type.
IDetector* createDetector(int type);

}  // namespace detector
