/*
 * Runs a chain of beauty passes on GL textures: three passes at the reduced size build blurred
 * statistics, two full-size passes combine them with the picture and blend the result, and an
 * optional sharpen pass follows. The level setters store their values and push them to the passes
 * that exist. InitFilter reapplies them after making the passes, so levels set before or after
 * initialisation both take effect.
 */
#include "filter/Beauty/CBoxBlurBeautyFilter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"

#define VPLOG(level, ...)                                                                 \
    ZVCVPLog((level), "BoxBlurBeautyFilter", __func__, __LINE__, zvf_current_thread_id(), \
             __VA_ARGS__)

namespace {

constexpr float kLevels = 10.0f;
// Whiteness W brightens by W / 5 and lifts the contrast by W / 150.
constexpr float kBrightPerLevel = 5.0f;
constexpr float kContrastPerLevel = 150.0f;
// Smoothing by beauty level: flat up to level 1, along these points up to
// level 7, then level / 10.
constexpr float kFlatLevel = 1.0f;
constexpr float kFlatDegree = 0.1f;
constexpr float kLastCurveLevel = 7.0f;
constexpr std::array<std::pair<float, float>, 5> kSmoothCurve = {
    {{1.0f, 0.10f}, {2.5f, 0.41f}, {4.0f, 0.56f}, {5.5f, 0.68f}, {7.0f, 0.70f}}};

}  // namespace

// Levels 1 and below give 0.1 and levels above 7 give level / 10; in between it interpolates the
// points linearly: level 3 lies between 2.5 and 4, so 0.41 + 0.15 * 0.5 / 1.5 = 0.46. Level 7
// gives 0.70 and level 8 jumps to 0.80.
float CBoxBlurBeautyFilter::SmoothDegree(int level) {
    const float l = static_cast<float>(level);
    if (l <= kFlatLevel)
        return kFlatDegree;
    if (l > kLastCurveLevel)
        return l / kLevels;
    for (size_t i = 1; i < kSmoothCurve.size(); i++) {
        const auto [x0, y0] = kSmoothCurve[i - 1];
        const auto [x1, y1] = kSmoothCurve[i];
        if (l <= x1)
            return y0 + (y1 - y0) * (l - x0) / (x1 - x0);
    }
    return kSmoothCurve.back().second;
}

bool CBoxBlurBeautyFilter::InitFilter(int width, int height) {
    VPLOG("DEBUG", "m_sampleRatio [%f]", kSampleRatio);
    full_width_ = width;
    full_height_ = height;
    // A picture one pixel wide still gets a pass of one pixel.
    reduced_width_ = std::max(1, static_cast<int>(static_cast<float>(width) / kSampleRatio));
    reduced_height_ = std::max(1, static_cast<int>(static_cast<float>(height) / kSampleRatio));
    // Any pass that fails to prepare fails the whole call, and the levels are applied only once
    // all six are prepared.
    if (!prepare(box_blur_, reduced_width_, reduced_height_) ||
        !prepare(average_mix_, reduced_width_, reduced_height_) ||
        !prepare(box_blur_blend_, reduced_width_, reduced_height_) ||
        !prepare(box_and_blend_, width, height) || !prepare(beauty_blend_, width, height) ||
        !prepare(sharpen_, width, height))
        return false;
    applyLevels();
    return true;
}

void CBoxBlurBeautyFilter::applyLevels() {
    beauty_blend_->setSmoothDegree(SmoothDegree(beauty_level_));
    beauty_blend_->setBrightDegree(bright_degree_);
    beauty_blend_->setContrast(contrast_);
    sharpen_->setSharpness(sharpness_);
}

void CBoxBlurBeautyFilter::setBeautyLevel(int level) {
    beauty_level_ = level;
    if (beauty_blend_)
        beauty_blend_->setSmoothDegree(SmoothDegree(level));
}

void CBoxBlurBeautyFilter::setWhitenessLevel(int level) {
    // Example: level 5 gives brightening 1.0 and contrast 1.033.
    bright_degree_ = static_cast<float>(level) / kBrightPerLevel;
    contrast_ = static_cast<float>(level) / kContrastPerLevel + 1.0f;
    if (beauty_blend_) {
        beauty_blend_->setBrightDegree(bright_degree_);
        beauty_blend_->setContrast(contrast_);
    }
}

void CBoxBlurBeautyFilter::setSharpnessLevel(int level) {
    // Level 5 gives sharpness 0.5.
    sharpness_ = static_cast<float>(level) / kLevels;
    if (sharpen_)
        sharpen_->setSharpness(sharpness_);
}

GLuint CBoxBlurBeautyFilter::onDrawTextureToTexture(GLuint input) {
    // Until the five main passes exist the picture passes through unchanged; sharpening alone is
    // skipped when only its pass is missing.
    if (!box_blur_ || !average_mix_ || !box_blur_blend_ || !box_and_blend_ || !beauty_blend_)
        return input;
    const int picture = static_cast<int>(input);
    // The first three passes draw at the reduced size while reading the full picture, so the
    // viewport is set for them and restored before the full-size passes.
    glViewport(0, 0, reduced_width_, reduced_height_);
    const GLuint mean = box_blur_->onDrawToTexture(picture);
    const GLuint gain = average_mix_->onDrawToTexture2(picture, mean);
    const GLuint offset = box_blur_blend_->onDrawToTexture2(static_cast<int>(gain), mean);
    glViewport(0, 0, full_width_, full_height_);
    const GLuint guided = box_and_blend_->onDrawToTexture3(static_cast<int>(gain), offset, picture);
    GLuint result = beauty_blend_->onDrawToTexture2(static_cast<int>(guided), input);
    if (sharpen_)
        result = sharpen_->onDrawToTexture(static_cast<int>(result));
    return result;
}

void CBoxBlurBeautyFilter::UninitFilter() {
    releasePass(box_blur_);
    releasePass(average_mix_);
    releasePass(box_blur_blend_);
    releasePass(box_and_blend_);
    releasePass(beauty_blend_);
    releasePass(sharpen_);
}
