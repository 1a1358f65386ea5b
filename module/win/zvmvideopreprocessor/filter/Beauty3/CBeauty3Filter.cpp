/*
 * Holds beauty, whiteness and sharpness as levels divided by 10, pushes them to the green-channel
 * pass and the sharpen pass, and chains those passes per frame. A pass is skipped when its levels
 * are not above zero or it does not exist.
 */
#include "filter/Beauty3/CBeauty3Filter.h"

namespace {

constexpr float kLevels = 10.0f;

}  // namespace

bool CBeauty3Filter::InitFilter(int width, int height) {
    if (!prepare(green_, width, height) || !prepare(sharpen_, width, height))
        return false;
    // Sent after prepare, so levels set before InitFilter reach the new passes.
    sendParams();
    sharpen_->setSharpness(sharpness_);
    return true;
}

void CBeauty3Filter::sendParams() {
    if (green_)
        green_->setBeautyParams(beauty_, whiteness_);
}

void CBeauty3Filter::setBeautyLevel(int level) {
    beauty_ = static_cast<float>(level) / kLevels;
    sendParams();
}

void CBeauty3Filter::setWhitenessLevel(int level) {
    whiteness_ = static_cast<float>(level) / kLevels;
    sendParams();
}

void CBeauty3Filter::setSharpnessLevel(int level) {
    sharpness_ = static_cast<float>(level) / kLevels;
    if (sharpen_)
        sharpen_->setSharpness(sharpness_);
}

GLuint CBeauty3Filter::onDrawTextureToTexture(GLuint input) {
    GLuint result = input;
    // With every level at zero the input texture itself is returned, and no pass draws.
    if ((beauty_ > 0 || whiteness_ > 0) && green_)
        result = green_->onDrawToTexture(static_cast<int>(result));
    if (sharpness_ > 0 && sharpen_)
        result = sharpen_->onDrawToTexture(static_cast<int>(result));
    return result;
}

void CBeauty3Filter::UninitFilter() {
    releasePass(green_);
    releasePass(sharpen_);
}
