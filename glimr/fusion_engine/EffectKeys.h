#pragma once

#include <string>

// Names of the nodes of the SDK's render graphs and of its default lip
// colour table. Node names are local to their graph: equal texts in
// different graphs are different constants, and lookups are
// case-sensitive ("deepBlur" and "deepblur" are different nodes).
namespace glimr {
namespace keys {

// The facade's root render chain.
extern const std::string kMvpRenderer;     // "mvpRenderer"
extern const std::string kReadTexture;     // "readTexture"
extern const std::string kSimple;          // "simple"
extern const std::string kWaitAlign;       // "waitAlign"
extern const std::string kCosmetic;        // "cosmetic"
extern const std::string kFaceAdjustMesh;  // "faceAdjustMesh"
extern const std::string kSegment;         // "segment"
extern const std::string kFacePoint;       // "facePoint"
extern const std::string kFaceLine;        // "faceLine"
extern const std::string kHandDebug;       // "handDebug"
extern const std::string kDisplay;         // "display"
extern const std::string kRoi;             // "roi" (not used by the chain)

namespace cosmetic {
extern const std::string kFaceFeature;    // "faceFeature"
extern const std::string kDeepTune;       // "deepTune"
extern const std::string kDeepSmooth;     // "deepSmooth"
extern const std::string kWrinkleSmooth;  // "wrinkleSmooth"
}  // namespace cosmetic

namespace roi {
extern const std::string kPass;           // "pass"
extern const std::string kRoi;            // "roi"
extern const std::string kRoiBlur;        // "roiBlur"
extern const std::string kRoiBlurFactor;  // "roiBlurFator", spelled so
}  // namespace roi

namespace segment {
extern const std::string kInput;      // "input"
extern const std::string kSegment;    // "segment"
extern const std::string kSmall;      // "small"
extern const std::string kDeepblur;   // "deepblur"
extern const std::string kDeepblur2;  // "deepblur2"
extern const std::string kZcolorKey;  // "zcolorKey"
}  // namespace segment

namespace wrinkle {
extern const std::string kPass;     // "pass"
extern const std::string kSmall;    // "small"
extern const std::string kWrinkle;  // "wrinkle"
}  // namespace wrinkle

namespace deep_smooth {
extern const std::string kPassth;      // "passth"
extern const std::string kSmall;       // "small"
extern const std::string kDeepBlur;    // "deepBlur"
extern const std::string kDeepSmooth;  // "deepSmooth"
}  // namespace deep_smooth

namespace two_pass {
extern const std::string kFirst;   // "first"
extern const std::string kSecond;  // "second"
}  // namespace two_pass

// The default lip colour table, relative to the resource root.
extern const std::string kLipsLutPath;

}  // namespace keys
}  // namespace glimr
