/*
 * Drives the beauty composite. It owns a 256 x 1 tone-curve texture, a face-colour image, an
 * optional lookup image and a second program that skips the curve and the lookup. The curve is
 * rebuilt only when the skin lightness or the window has changed. Each render pushes the uniforms
 * and, when the display can take the composite's output, draws into the display's view and tells
 * the display it has been presented. Release destroys every GPU object it created, so a later init
 * can make them again.
 */
#include "BeautySmoothRenderer.h"

#include "BlankTexture.h"
#include "ResourceManager.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

// Above this a strength counts as on.
constexpr float kStrengthOn = 0.01f;
// The lookup layout the program reads: 8 x 8 tiles of 64 x 64.
constexpr uint16_t kLookupSide = 512;
constexpr int kCurveStage = 3;
constexpr int kFaceColorStage = 4;
constexpr int kLookupStage = 5;
// One texel per 8-bit level, so the curve texture is 256 x 1.
constexpr uint16_t kCurveLevels = 256;
// The composite without the tone curve and the lookup.
const char kSmoothOnlyShader[] = "fs_filter_NQBeautyV5SmoothOnly";

fusion::TextureInfo textureInfo(bgfx::TextureHandle handle, int width, int height) {
    fusion::TextureInfo info;
    info.handle = handle;
    info.width = width;
    info.height = height;
    return info;
}

}  // namespace

const char* const BeautySmoothRenderer::kFaceColorPath = "FilterResource/faceoff/facecolor.png";

// The texels start as the identity curve, matching curveIsIdentity_, so a texture made before any
// rebuild leaves colours unchanged.
BeautySmoothRenderer::BeautySmoothRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_filter_NQBeautyV5Smooth", "fs_filter_NQBeautyV5Smooth", 0),
      curveTexels_(identityCurveTexels()) {
    // The picture; the blurred copies are read between their texels.
    setReadAtTexelCentres(0, true);
}

BeautySmoothRenderer::~BeautySmoothRenderer() {
    BeautySmoothRenderer::release();
}

bool BeautySmoothRenderer::init() {
    QLN_LOGI("BeautySmoothRenderer::init()");
    // init can run again after release; the old texture is destroyed before a new one takes its
    // place.
    if (bgfx::isValid(curveTexture_))
        bgfx::destroy(curveTexture_);
    // makeRef hands bgfx the member's memory without copying it, so curveTexels_ must stay alive
    // while bgfx reads it.
    curveTexture_ = bgfx::createTexture2D(kCurveLevels, 1, false, 1, bgfx::TextureFormat::BGRA8, 0,
                                          bgfx::makeRef(curveTexels_.data(), curveTexels_.size()));
    setTexture("s_texColor3", textureInfo(curveTexture_, kCurveLevels, 1), kCurveStage);

    if (bgfx::isValid(faceColorTexture_))
        bgfx::destroy(faceColorTexture_);
    bgfx::TextureInfo faceColor{};
    faceColorTexture_ = loadTexture(kFaceColorPath, 0, 0, &faceColor, nullptr);
    setTexture("s_texColor4", textureInfo(faceColorTexture_, faceColor.width, faceColor.height),
               kFaceColorStage);

    bindLookup();
    if (bgfx::isValid(smoothOnly_))
        bgfx::destroy(smoothOnly_);
    // The cheaper program reuses the same vertex shader as the full one.
    smoothOnly_ = loadProgram(vertexShader_.c_str(), kSmoothOnlyShader);
    return SimpleRenderer::init();
}

// For example, with the identity curve and a lookup strength of 0.3, this returns true while no
// lookup image is loaded and false once one is loaded.
bool BeautySmoothRenderer::gradesNothing() const {
    // A lookup strength of 0 mixes nothing in; the blank texture's alpha 0
    // leaves the colour as it is.
    return curveIsIdentity_ && (!(lutParam_[0] > 0.0f) || !bgfx::isValid(lutTexture_));
}

bgfx::ProgramHandle BeautySmoothRenderer::getProgram() {
    // If the cheaper program failed to load, the full program is used instead.
    if (gradesNothing() && bgfx::isValid(smoothOnly_))
        return smoothOnly_;
    return SimpleRenderer::getProgram();
}

bool BeautySmoothRenderer::isEnabled() {
    // A strength of 0.005 with no lookup path counts as off; a lookup path set with both strengths
    // at 0 counts as on.
    return blurParam_[0] > kStrengthOn || lutParam_[0] > kStrengthOn || !lutPath_.empty();
}

// The recorded inputs are updated before the fill. If the fill fails, the previous texels and
// texture stay in place, and the same inputs are not tried again.
void BeautySmoothRenderer::rebuildCurve() {
    // The same lightness and window make the same curve: nothing to upload.
    if (curveBuilt_ && curveLightness_ == skinLightness_ && curveParam1_ == equalizationParam1_ &&
        curveParam2_ == equalizationParam2_)
        return;
    curveBuilt_ = true;
    curveLightness_ = skinLightness_;
    curveParam1_ = equalizationParam1_;
    curveParam2_ = equalizationParam2_;
    curve_ = lightnessCurve(curveLightness_);
    if (fillCurveTexels(curve_, curveParam1_, curveParam2_, curveTexels_)) {
        uploadCurve();
        // Checking against the identity after every upload is what lets getProgram switch between
        // the two programs.
        curveIsIdentity_ = curveTexels_ == identityCurveTexels();
    }
}

void BeautySmoothRenderer::uploadCurve() {
    // Before init there is no texture to update; the texels are kept, and init creates the texture
    // from them.
    if (!bgfx::isValid(curveTexture_))
        return;
    bgfx::updateTexture2D(curveTexture_, 0, 0, 0, 0, kCurveLevels, 1,
                          bgfx::makeRef(curveTexels_.data(), curveTexels_.size()));
}

void BeautySmoothRenderer::render() {
    // While equalisation is off, the curve is left as it was last built; it does not return to the
    // identity.
    if (equalizationEnabled_)
        rebuildCurve();
    setVec4("u_blurParam", blurParam_[0], blurParam_[1], 0, 0);
    const std::pair<int, int> size = getInputSize();
    // A zero size leaves the previous offset in place rather than dividing by zero.
    if (size.first > 0 && size.second > 0)
        setVec4("u_texelOffset", 1.0f / float(size.first), 1.0f / float(size.second), 0, 0);
    setVec4("u_strength", strengthParam_[0], strengthParam_[1], strengthParam_[2], 0);
    setVec4("u_lutParam", lutParam_[0], lutParam_[1], lutParam_[2], 0);
    // Presenting needs a display, an output, and a display that accepts the output's size.
    presenting_ = display_ != nullptr && output_ &&
                  display_->canBePresentedBy(output_->width, output_->height);
    // The display's rule: x 0 keeps the picture's alpha, 1 draws it opaque.
    const bool opaque = presenting_ && !display_->alphaEnabled();
    setVec4("u_param", opaque ? 1.0f : 0.0f, 0, 0, 0);
    // The view is swapped only for this draw and restored afterwards, so bindView and later frames
    // see the pass's own view again.
    const bgfx::ViewId ownView = viewId_;
    if (presenting_)
        viewId_ = display_->getViewId();
    SimpleRenderer::render();
    viewId_ = ownView;
    // The display hears from this pass every frame: it gets the output when the composite
    // presented, and null when it must draw its own pass.
    if (display_ != nullptr)
        display_->presentedBy(presenting_ ? output_.get() : nullptr);
}

void BeautySmoothRenderer::bindView() {
    if (presenting_)
        display_->bindView();
    else
        SimpleRenderer::bindView();
}

void BeautySmoothRenderer::release() {
    QLN_LOGI("BeautySmoothRenderer::release()");
    // Clearing the path as well means that setting the same path after a restart loads the image
    // again instead of returning early.
    for (bgfx::TextureHandle* texture : {&curveTexture_, &faceColorTexture_, &lutTexture_}) {
        if (bgfx::isValid(*texture)) {
            bgfx::destroy(*texture);
            *texture = BGFX_INVALID_HANDLE;
        }
    }
    lutPath_.clear();
    if (bgfx::isValid(smoothOnly_)) {
        bgfx::destroy(smoothOnly_);
        smoothOnly_ = BGFX_INVALID_HANDLE;
    }
    SimpleRenderer::release();
}

void BeautySmoothRenderer::bindLookup() {
    // The 512 x 512 size is taken as given, because setLookUpLeftPath keeps only images of that
    // size.
    if (bgfx::isValid(lutTexture_))
        setTexture("s_texColor5", textureInfo(lutTexture_, kLookupSide, kLookupSide), kLookupStage);
    else
        setTexture("s_texColor5", textureInfo(getBlankTexture(), 1, 1), kLookupStage);
}

void BeautySmoothRenderer::destroyLookup() {
    if (bgfx::isValid(lutTexture_))
        bgfx::destroy(lutTexture_);
    lutTexture_ = BGFX_INVALID_HANDLE;
}

void BeautySmoothRenderer::setLookUpLeftPath(const std::string& path) {
    // An empty path always goes on, dropping any loaded image; only a repeated non-empty path
    // returns here.
    if (!path.empty() && path == lutPath_)
        return;
    destroyLookup();
    if (!path.empty()) {
        QLN_LOGI("setLookUpLeftPath %s", path.c_str());
        bgfx::TextureInfo info{};
        // Clamped sampling keeps reads at the image's edges from wrapping round to the opposite
        // side.
        lutTexture_ = loadTexture(path.c_str(), BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP, 0,
                                  &info, nullptr);
        // The program reads the image as our tile layout; another size
        // would grade with whatever lies where the tiles should be.
        if (bgfx::isValid(lutTexture_) &&
            (info.width != kLookupSide || info.height != kLookupSide)) {
            QLN_LOGE("lookup image %s is %ux%u, not %ux%u: not used", path.c_str(),
                     unsigned(info.width), unsigned(info.height), unsigned(kLookupSide),
                     unsigned(kLookupSide));
            destroyLookup();
        }
    }
    bindLookup();
    lutParam_[0] = 0.0f;
    // The path is recorded even when its image was refused, so isEnabled stays on and the same
    // path is not loaded again.
    lutPath_ = path;
}

}  // namespace glimr
