/*
 * Defines, one std::string per constant, the node names and the lip table path declared in
 * EffectKeys.h. As namespace-scope objects they are built during dynamic initialisation, so code
 * running in another file's static initialisers cannot rely on them being ready.
 */
#include "EffectKeys.h"

namespace glimr {
namespace keys {

const std::string kMvpRenderer = "mvpRenderer";
const std::string kReadTexture = "readTexture";
const std::string kSimple = "simple";
const std::string kWaitAlign = "waitAlign";
const std::string kCosmetic = "cosmetic";
const std::string kFaceAdjustMesh = "faceAdjustMesh";
const std::string kSegment = "segment";
const std::string kFacePoint = "facePoint";
const std::string kFaceLine = "faceLine";
const std::string kHandDebug = "handDebug";
const std::string kDisplay = "display";
const std::string kRoi = "roi";
namespace cosmetic {
const std::string kFaceFeature = "faceFeature";
const std::string kDeepTune = "deepTune";
const std::string kDeepSmooth = "deepSmooth";
const std::string kWrinkleSmooth = "wrinkleSmooth";
}  // namespace cosmetic

namespace roi {
// Same text as wrinkle::kPass but a separate object; the graph it is looked up in is what tells
// the two apart.
const std::string kPass = "pass";
const std::string kRoi = "roi";
const std::string kRoiBlur = "roiBlur";
const std::string kRoiBlurFactor = "roiBlurFator";
}  // namespace roi

namespace segment {
const std::string kInput = "input";
const std::string kSegment = "segment";
const std::string kSmall = "small";
const std::string kDeepblur = "deepblur";
const std::string kDeepblur2 = "deepblur2";
const std::string kZcolorKey = "zcolorKey";
}  // namespace segment

namespace wrinkle {
const std::string kPass = "pass";
const std::string kSmall = "small";
const std::string kWrinkle = "wrinkle";
}  // namespace wrinkle

namespace deep_smooth {
// "passth", not "pass" as in roi and wrinkle; lookups need the exact text.
const std::string kPassth = "passth";
const std::string kSmall = "small";
const std::string kDeepBlur = "deepBlur";
const std::string kDeepSmooth = "deepSmooth";
}  // namespace deep_smooth

namespace two_pass {
const std::string kFirst = "first";
const std::string kSecond = "second";
}  // namespace two_pass

const std::string kLipsLutPath = "FilterResource/faceoff/video_wuguanliti/lips_lut.png";

}  // namespace keys
}  // namespace glimr
