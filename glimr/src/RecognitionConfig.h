#pragma once

#include <string>

// What the recogniser hands to the face tracker and to the inference engine
// when it sets them up. Paths are complete: the resource root followed
// directly by the user data's model strings.
namespace detector {

struct DetectorConfig {
    std::string trackerModelDir;
    std::string alignmentModelDir;
};

}  // namespace detector

namespace kmn {

struct KmnConfig {
    int platformType = 0;  // GlimrUserData::inferenceRunMode
    std::string segmentModelPath;
    std::string gestureModelPath;
    float gestureScoreThreshold = 0;
};

}  // namespace kmn
