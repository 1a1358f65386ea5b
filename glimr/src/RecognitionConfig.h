#pragma once

#include <string>

// What the recogniser hands to the face tracker (detector::DetectorConfig,
// with the detector) and to the inference engine when it sets them up.
// Paths are complete: the resource root followed directly by the user
// data's model strings.
#include "DetectorTypes.h"

namespace kmn {

struct KmnConfig {
    int platformType = 0;  // GlimrUserData::inferenceRunMode
    std::string segmentModelPath;
    std::string gestureModelPath;
    float gestureScoreThreshold = 0;
};

}  // namespace kmn
