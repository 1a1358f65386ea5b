/*
 * Runs beauty style 0 as a chain of GL passes and maps the host's integer levels onto their
 * uniforms. The levels are kept in fields, so a level set before InitFilter, or before a pass is
 * remade, still reaches the passes when applyLevels runs after preparation. Each frame goes
 * through a gamma-lifted copy for the skin test, an optional whitening gamma, the skin mask,
 * horizontal then vertical smoothing, and an optional sharpen.
 */
#include "filter/beauty2/CBeauty2Filter.h"

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"

#define VPLOG(level, ...) \
    ZVCVPLog((level), "Beauty2Filter", __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

namespace {

// Levels are divided by 10, so the host's level 10 is the full strength of each factor.
constexpr float kLevels = 10.0f;
// Level W lifts the smoothing pass's whitening to W / 10 x 1.5, its
// contrast by W / 100, and bends the whitening gamma down by W / 25.
constexpr float kDegreeScale = 1.5f;
constexpr float kContrastPerLevel = 100.0f;
// Level W gives whitening_value_ = W / 2.5. Only its sign is used below: above 0, the gamma
// whitening pass runs.
constexpr float kWhiteningPerLevel = 2.5f;
constexpr float kGammaPerLevel = 25.0f;

}  // namespace

bool CBeauty2Filter::InitFilter(int width, int height) {
    // Short-circuit: the first pass that fails to prepare stops the rest, and the filter reports
    // failure.
    if (!prepare(gamma_, width, height) || !prepare(whitening_, width, height) ||
        !prepare(skin_, width, height) || !prepare(horizontal_, width, height) ||
        !prepare(vertical_, width, height) || !prepare(sharpen_, width, height))
        return false;
    // The passes may have been made just now, so the stored levels are sent to them again.
    applyLevels();
    return true;
}

void CBeauty2Filter::applyLevels() {
    vertical_->setSmoothDegree(smooth_degree_);
    vertical_->setWhiteDegree(white_degree_);
    vertical_->setContrast(contrast_);
    whitening_->setGamma(whitening_gamma_);
    sharpen_->setSharpness(sharpness_);
}

void CBeauty2Filter::setBeautyLevel(int level) {
    // Example: level 5 gives 5 / 10 x 1.5 = 0.75.
    smooth_degree_ = static_cast<float>(level) / kLevels * kDegreeScale;
    if (vertical_)
        vertical_->setSmoothDegree(smooth_degree_);
}

void CBeauty2Filter::setWhitenessLevel(int level) {
    // Example: level 5 gives white degree 0.75, contrast 1.05, whitening 2 and gamma 0.8. Level 0
    // gives 0, 1, 0 and 1, which leaves the whitening pass skipped and contrast untouched.
    const float value = static_cast<float>(level);
    white_degree_ = value / kLevels * kDegreeScale;
    contrast_ = value / kContrastPerLevel + 1.0f;
    whitening_value_ = value / kWhiteningPerLevel;
    whitening_gamma_ = 1.0f - value / kGammaPerLevel;
    if (vertical_) {
        vertical_->setWhiteDegree(white_degree_);
        vertical_->setContrast(contrast_);
    }
    if (whitening_)
        whitening_->setGamma(whitening_gamma_);
}

void CBeauty2Filter::setSharpnessLevel(int level) {
    sharpness_ = static_cast<float>(level) / kLevels;
    if (sharpen_)
        sharpen_->setSharpness(sharpness_);
}

GLuint CBeauty2Filter::onDrawTextureToTexture(GLuint input) {
    // Without the four core passes the picture is returned untouched rather than drawn
    // half-processed.
    if (!gamma_ || !skin_ || !horizontal_ || !vertical_) {
        VPLOG("ERROR", "Beauty filter is NULL!");
        return input;
    }
    const int picture = static_cast<int>(input);
    // gamma_ keeps its default gamma of 0.6 for the skin test, because only the whitening pass
    // receives setGamma.
    const GLuint lifted = gamma_->onDrawToTexture(picture);
    // A gamma below 1 (0.8 at level 5) raises every channel between 0 and 1, so the whitened
    // picture is brighter. At level 0 the input is used as it is.
    const GLuint whitened =
        whitening_value_ > 0 && whitening_ ? whitening_->onDrawToTexture(picture) : input;
    // The mask carries the whitened colour in rgb and the skin test in alpha; both smoothing
    // passes read it as their second input.
    const GLuint mask = skin_->onDrawToTexture2(static_cast<int>(lifted), whitened);
    const GLuint horizontal = horizontal_->onDrawToTexture2(static_cast<int>(whitened), mask);
    GLuint result = vertical_->onDrawToTexture2(static_cast<int>(horizontal), mask);
    // Sharpening is skipped at level 0, so the smoothed texture is returned.
    if (sharpness_ > 0 && sharpen_)
        result = sharpen_->onDrawToTexture(static_cast<int>(result));
    return result;
}

// All six passes made by InitFilter go back through releasePass, the optional whitening and
// sharpen passes included.
void CBeauty2Filter::UninitFilter() {
    releasePass(horizontal_);
    releasePass(vertical_);
    releasePass(skin_);
    releasePass(gamma_);
    releasePass(whitening_);
    releasePass(sharpen_);
}
