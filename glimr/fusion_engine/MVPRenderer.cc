/*
 * Rotates and mirrors the camera picture with two matrices: a model matrix that turns it about the
 * depth axis and an orthographic projection whose left and right edges swap when flip is set.
 * render hands both matrices to the base class before each draw. init resets all three matrices to
 * identity, so setInputTransform has to be called after init.
 */
#include "MVPRenderer.h"

#include <cmath>

#include "bx/math.h"

namespace fusion {

MVPRenderer::MVPRenderer(FusionEngine* engine, const std::string& name,
                         const std::string& vertexShader, const std::string& fragmentShader,
                         bgfx::ViewId viewId)
    : SimpleRenderer(engine, name, vertexShader, fragmentShader, viewId) {
    identityMatrix(view_);
    identityMatrix(projection_);
    identityMatrix(model_);
}

MVPRenderer::~MVPRenderer() = default;

bool MVPRenderer::init() {
    SimpleRenderer::init();
    identityMatrix(model_);
    identityMatrix(view_);
    identityMatrix(projection_);
    return true;
}

void MVPRenderer::setInputTransform(int width, int height, int rotation, bool flip) {
    rotation_ = rotation;
    flip_ = flip;
    inputWidth_ = width;
    inputHeight_ = height;

    const bgfx::Caps* caps = bgfx::getCaps();
    const bool homogeneousDepth = caps != nullptr && caps->homogeneousDepth;
    // Unflipped, the box runs from -1 to 1 in x; flipped, left is 1 and right is -1, which mirrors
    // x. Without caps, the depth range is treated as non-homogeneous.
    bx::mtxOrtho(projection_, flip ? 1.0f : -1.0f, flip ? -1.0f : 1.0f, -1.0f, 1.0f, 0.0f, 1000.0f,
                 0.0f, homogeneousDepth, bx::Handness::Left);

    // At 90 degrees c is about 0 and s is 1, so model_[1] becomes -1 and model_[4] becomes 1.
    const double radians = double(rotation) * M_PI / 180.0;
    const float c = float(std::cos(radians));
    const float s = float(std::sin(radians));
    identityMatrix(model_);
    model_[0] = c;
    model_[1] = -s;
    model_[4] = s;
    model_[5] = c;

    // Only these exact values swap: 1920x1080 at 90 gives 1080x1920, while -90 or 450 keep
    // 1920x1080.
    if (rotation == 90 || rotation == 270)
        setSize(height, width);
    else
        setSize(width, height);
}

bool MVPRenderer::readsAtTexelCentres(size_t index) const {
    return index == 0 &&
           (rotation_ == 0 || rotation_ == 90 || rotation_ == 180 || rotation_ == 270);
}

std::pair<int, int> MVPRenderer::drawnSize() const {
    const std::pair<int, int> drawn = SimpleRenderer::drawnSize();
    if (rotation_ == 90 || rotation_ == 270)
        return {drawn.second, drawn.first};
    return drawn;
}

void MVPRenderer::render() {
    setMVP(model_, view_, projection_);
    SimpleRenderer::render();
}

}  // namespace fusion
