/*
 * Draws face-feature make-up, one pass per face entry. init loads seven images and two mesh
 * templates, and any failure sets resourceMissing_, which makes getPassCount return 0. The
 * template coordinates are written into the shared vertex array once, at init. Each setupPass
 * binds the images to stages 1 to 7, sends the strengths and the mouth opening in "u_param", and
 * overwrites only the positions and scores of the current face before submitting the array with
 * the mesh indices. The setters only store state, which the next setupPass reads.
 */
#include "FaceFeatureRenderer.h"

#include <algorithm>
#include <cmath>

#include "FaceAnalyzingManager.h"
#include "FaceShape.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

constexpr float kStrengthOn = 0.01f;
constexpr float kTemplateWidth = 800.0f;
constexpr float kTemplateHeight = 1067.0f;
constexpr const char* kParamsItem = "video_wuguanliti/params.wmc";
constexpr const char* kLipsMaskItem = "video_wuguanliti/lips_mask.wmc";
// Offsets of the template coordinates and the score in a vertex.
constexpr int kLayersOffset = 4;
constexpr int kLipsMaskOffset = 6;
// The score is float 8, the last of kVertexFloats = 9, after the position (0 to 3) and the two
// templates (4 to 7).
constexpr int kScoreOffset = 8;
// Mouth points of point set 1: the corners, then the middles of the lips'
// inner edges.
constexpr int kMouthCornerA = 65;
constexpr int kMouthCornerB = 66;
constexpr int kUpperLipInner = 73;
constexpr int kLowerLipInner = 81;
// The lips' gap is measured in tenths of the mouth's width.
constexpr float kGapUnit = 0.1f;

// Wraps a bare handle for setTexture, with every other field left at its default.
fusion::TextureInfo infoOf(bgfx::TextureHandle handle) {
    fusion::TextureInfo info;
    info.handle = handle;
    return info;
}

// For example, "lips_mask.png" becomes "FilterResource/faceoff/video_wuguanliti/lips_mask.png".
std::string imagePath(const char* name) {
    return std::string(FaceFeatureRenderer::kFolder) + name;
}

}  // namespace

const char* const FaceFeatureRenderer::kFolder = "FilterResource/faceoff/video_wuguanliti/";
const char* const FaceFeatureRenderer::kDefaultLipsLutPath =
    "FilterResource/faceoff/video_wuguanliti/lips_lut.png";

// meshLayout({2, 3}) gives 2 + 2 + 2 + 3 = 9 floats, matching kVertexFloats. The layers template
// goes in texture coordinate 1, and the lips mask plus the score go in texture coordinate 2.
FaceFeatureRenderer::FaceFeatureRenderer(fusion::FusionEngine* engine, const std::string& name)
    : FrameBufferFetchRenderer(engine, name, "vs_beauty_face_feature_v5",
                               "fs_beauty_face_feature_v5", 0),
      lipsLutPath_(kDefaultLipsLutPath),
      layout_(meshLayout({2, 3})) {}

FaceFeatureRenderer::~FaceFeatureRenderer() {
    FaceFeatureRenderer::release();
}

bool FaceFeatureRenderer::init() {
    // The base result is not checked; init returns true even when resources are missing, and only
    // resourceMissing_ records that.
    FrameBufferFetchRenderer::init();
    fusion::TextureInfo info;
    // The lips lookup uses lipsLutPath_, so a path set before init is the one loaded.
    const std::pair<bgfx::TextureHandle*, std::string> images[] = {
        {&softLightTexture_, imagePath("beauty_softlight3.png")},
        {&multiplyTexture_, imagePath("beauty_multiply3.png")},
        {&normalTexture_, imagePath("beauty_normal3.png")},
        {&lipsTexture_, imagePath("beauty_lips3.png")},
        {&lipsMaskTexture_, imagePath("lips_mask.png")},
        {&lipsLutTexture_, lipsLutPath_},
        {&teethLutTexture_, imagePath("teeth_lut.png")},
    };
    for (const auto& image : images) {
        // The old handle is destroyed before reloading. Nothing here resets resourceMissing_, so
        // once set it stays set.
        destroyTexture(image.first);
        *image.first = loadCosmeticImage(image.second, &info);
        if (!bgfx::isValid(*image.first))
            resourceMissing_ = true;
    }
    // The vertices are zeroed before the templates are written, so floats that no template or face
    // fills read as 0.
    copyFaceMeshIndices(indices_.data());
    vertices_.fill(0.0f);
    if (!loadTemplates()) {
        QLN_LOGI("[NQBeautyV5FaceFeatureFilter]: init, empty config data");
        resourceMissing_ = true;
    }
    return true;
}

// Both templates must load before either is written, so a failure leaves the template floats all
// zero.
bool FaceFeatureRenderer::loadTemplates() {
    GRPoint layers[kFaceMeshPointCount];
    GRPoint lips[kFaceMeshPointCount];
    if (!loadMeshTemplate(kParamsItem, kTemplateWidth, kTemplateHeight, layers) ||
        !loadMeshTemplate(kLipsMaskItem, kTemplateWidth, kTemplateHeight, lips))
        return false;
    // The null extra leaves float 8 free for the per-pass score.
    writeMeshTemplate(layers, nullptr, kLayersOffset, vertices_.data(), kVertexFloats);
    writeMeshTemplate(lips, nullptr, kLipsMaskOffset, vertices_.data(), kVertexFloats);
    return true;
}

bool FaceFeatureRenderer::isEnabled() {
    // If only the lips strength is 0.02, the maximum is 0.02 >= 0.01, so the renderer is on.
    return std::max({softLightStrength_, multiplyStrength_, teethStrength_, lipsStrength_}) >=
           kStrengthOn;
}

unsigned FaceFeatureRenderer::getPassCount() {
    if (resourceMissing_ || faces_.empty() || !isEnabled())
        return 0;
    // Each entry counts as one pass, including a null pointer, which setupPass tolerates.
    return unsigned(faces_.size());
}

void FaceFeatureRenderer::setStrength(int type, float value) {
    switch (type) {
        case 5:
            softLightStrength_ = value;
            break;
        case 6:
            multiplyStrength_ = value;
            break;
        case 7:
            teethStrength_ = value;
            break;
        case 8:
            lipsStrength_ = value;
            break;
        default:
            break;
    }
}

void FaceFeatureRenderer::setLipsLutPath(const std::string& path) {
    // Compared before the default is substituted, so an empty path while the default is in use
    // still takes the reload path below.
    if (path == lipsLutPath_)
        return;
    lipsLutPath_ = path.empty() ? std::string(kDefaultLipsLutPath) : path;
    // Before init, or after a failed load, only the path is stored; the next init loads it.
    if (!bgfx::isValid(lipsLutTexture_))
        return;
    destroyTexture(&lipsLutTexture_);
    fusion::TextureInfo info;
    lipsLutTexture_ = loadCosmeticImage(lipsLutPath_, &info);
}

void FaceFeatureRenderer::setFaceData(const FaceManagers& faces) {
    // Guards against self-assignment when the caller passes back faces().
    if (&faces != &faces_)
        faces_ = faces;
}

// With a mouth width of 100, the unit is 10. A gap of 15 gives m = (15 - 10) / 10 = 0.5. A gap of
// 10 or less gives 0, and a gap of 25 gives 1.5, which is clamped to 1.
float FaceFeatureRenderer::mouthOpening(const detector::FacePoint* points) {
    if (points == nullptr)
        return 0;
    auto distance = [points](int a, int b) {
        return std::hypot(points[a].x - points[b].x, points[a].y - points[b].y);
    };
    const float width = distance(kMouthCornerA, kMouthCornerB);
    // The negated test also catches NaN as well as 0, so the division below never divides by zero.
    if (!(width > 0))
        return 0;
    const float gap = distance(kUpperLipInner, kLowerLipInner);
    const float unit = kGapUnit * width;
    const double m = double(gap - unit) / double(unit);
    return float(std::max(0.0, std::min(1.0, m)));
}

void FaceFeatureRenderer::setupPass(int pass) {
    // All stages are rebound on every pass, because setupPass runs once per face.
    setTexture("s_texColor1", infoOf(softLightTexture_), 1);
    setTexture("s_texColor2", infoOf(multiplyTexture_), 2);
    setTexture("s_texColor3", infoOf(normalTexture_), 3);
    setTexture("s_texColor4", infoOf(lipsMaskTexture_), 4);
    if (bgfx::isValid(lipsLutTexture_)) {
        setTexture("s_texColor5", infoOf(lipsLutTexture_), 5);
    } else {
        // A lookup that failed to load after one was bound: the stale handle
        // may name another texture by now.
        removeParameter("s_texColor5");
    }
    setTexture("s_texColor6", infoOf(lipsTexture_), 6);
    setTexture("s_texColor7", infoOf(teethLutTexture_), 7);

    // An index out of range or a null entry gives no face, so the mouth opening is 0 and the
    // positions are not rewritten.
    const FaceAnalyzingManager* face =
        pass >= 0 && size_t(pass) < faces_.size() ? faces_[size_t(pass)].get() : nullptr;
    const detector::FacePoint* points =
        face != nullptr ? face->getFirstFacePoints(detector::kPointSet165) : nullptr;
    // Without a lookup, stage 5 is unbound, so the lips strength is sent as 0 to keep the shader
    // from colouring the lips.
    const float lips = bgfx::isValid(lipsLutTexture_) ? lipsStrength_ : 0.0f;
    const float m = mouthOpening(points);
    // Teeth whitening follows the mouth opening: a teeth strength of 0.8 with m = 0.5 sends 0.4,
    // and a closed mouth sends 0.
    param_ = {softLightStrength_, multiplyStrength_, teethStrength_ * m, lips, m, 0, 0, 0};
    setArray("u_param", param_.data(), int(param_.size()));

    if (face != nullptr && writeMeshPositions(*face, vertices_.data(), kVertexFloats)) {
        const float* scores = face->getFirstFacePointScores(detector::kPointSet165);
        for (int i = 0; i < kFaceMeshPointCount; ++i)
            vertices_[size_t(i * kVertexFloats + kScoreOffset)] = scores != nullptr ? scores[i] : 0;
    }
    // The whole array is submitted each pass, including the template floats written at init.
    setVertex(vertices_.data(), uint32_t(sizeof(vertices_)), layout_, indices_.data(),
              kMeshIndexBytes, false, false);
}

void FaceFeatureRenderer::release() {
    // destroyTexture leaves each handle invalid, so the destructor's second call to release does
    // nothing.
    for (bgfx::TextureHandle* texture :
         {&softLightTexture_, &multiplyTexture_, &lipsTexture_, &normalTexture_, &lipsMaskTexture_,
          &lipsLutTexture_, &teethLutTexture_})
        destroyTexture(texture);
    FrameBufferFetchRenderer::release();
}

}  // namespace glimr
