/*
 * Draws the final picture into the back buffer through view 3, keeping its alpha or making it
 * opaque through the "u_param" uniform. It also lets an earlier pass present the picture in its
 * place: canBePresentedBy checks that pass's size against the one given to setDisplaySize,
 * presentedBy records the picture, and the next render skips drawing when that picture is still
 * its first input.
 */
#include "DisplayRenderer.h"

#include "quillon/Logger.h"

namespace fusion {

DisplayRenderer::DisplayRenderer(FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_display", "fs_display", 0) {
    viewId_ = 3;
    SetAlphaEnable(true);
    setReadAtTexelCentres(0, true);
}

DisplayRenderer::~DisplayRenderer() = default;

void DisplayRenderer::setInputs(const std::vector<FrameBuffer*>& inputs) {
    SimpleRenderer::setInputs(inputs);
}

void DisplayRenderer::SetAlphaEnable(bool enable) {
    QLN_LOGI("enable_alpha %d", enable ? 1 : 0);
    alphaEnabled_ = enable;
    setVec4("u_param", enable ? 0.0f : 1.0f, 0.0f, 0.0f, 0.0f);
}

void DisplayRenderer::setDisplaySize(int width, int height) {
    displayWidth_ = width;
    displayHeight_ = height;
}

bool DisplayRenderer::canBePresentedBy(int width, int height) const {
    return width > 0 && height > 0 && width == displayWidth_ && height == displayHeight_;
}

// presented_ is cleared before the check, so one presentedBy call skips at most one render, and
// only while its picture is still the first input.
void DisplayRenderer::render() {
    const FrameBuffer* presented = presented_;
    presented_ = nullptr;
    // No touch either: a touched view that nothing drew into is cleared at
    // the end of the kit's frame, which would wipe the presented picture.
    if (presented != nullptr && !inputs_.empty() && inputs_[0] == presented)
        return;
    SimpleRenderer::render();
}

std::pair<int, int> DisplayRenderer::drawnSize() const {
    return {displayWidth_, displayHeight_};
}

void DisplayRenderer::bindView() {
    // An invalid frame buffer handle makes bgfx draw this view into the window's back buffer
    // rather than into the target the graph assigned.
    bgfx::setViewRect(viewId_, 0, 0, uint16_t(displayWidth_), uint16_t(displayHeight_));
    bgfx::setViewFrameBuffer(viewId_, BGFX_INVALID_HANDLE);
}

}  // namespace fusion
