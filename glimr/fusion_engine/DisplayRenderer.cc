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
    setVec4("u_param", enable ? 0.0f : 1.0f, 0.0f, 0.0f, 0.0f);
}

void DisplayRenderer::setDisplaySize(int width, int height) {
    displayWidth_ = width;
    displayHeight_ = height;
}

std::pair<int, int> DisplayRenderer::drawnSize() const {
    return {displayWidth_, displayHeight_};
}

void DisplayRenderer::bindView() {
    bgfx::setViewRect(viewId_, 0, 0, uint16_t(displayWidth_), uint16_t(displayHeight_));
    bgfx::setViewFrameBuffer(viewId_, BGFX_INVALID_HANDLE);
}

}  // namespace fusion
