#pragma once

#include <string>

namespace kmn {

// What the recogniser hands to the inference binding when it sets a task
// up. Paths are complete: the resource root followed directly by the user
// data's model strings.
struct KmnConfig {
    int platformType = 0;  // GlimrUserData::inferenceRunMode
    std::string segmentModelPath;
    std::string gestureModelPath;
    float gestureScoreThreshold = 0;
};

// Tasks of the binding.
enum KmnTask : int {
    kTaskHumanSegment = 0,
    kTaskHandGesture = 1,
};

// Results of the binding; 0 is success.
enum KmnResult : int32_t {
    kKmnOk = 0,
    kKmnEngineStartFailed = 2,  // also a task number other than 0 and 1
    kKmnSegmentModelFailed = 3,
    kKmnSegmentFailed = 4,
    kKmnGestureModelFailed = 7,
    kKmnGestureFailed = 8,
    kKmnUnsupportedRotation = 18,  // kept while it runs; reported as 4
};

}  // namespace kmn
