#include "WaitAlignRenderer.h"

#include <utility>

namespace glimr {

WaitAlignRenderer::WaitAlignRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_simple", "fs_simple", 0) {}

WaitAlignRenderer::~WaitAlignRenderer() {
    action_ = nullptr;
    condition_ = nullptr;
}

bool WaitAlignRenderer::init() {
    return true;
}

void WaitAlignRenderer::render() {
    if (condition_())
        action_();
    // Cleared on every render, so the node never draws whoever set the flag.
    drawFlag_ = false;
    SimpleRenderer::render();
}

void WaitAlignRenderer::setWaitCondition(std::function<bool()> condition) {
    condition_ = std::move(condition);
}

void WaitAlignRenderer::setWaitAction(std::function<void()> action) {
    action_ = std::move(action);
}

}  // namespace glimr
