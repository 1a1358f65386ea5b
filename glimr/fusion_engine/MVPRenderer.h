#pragma once

#include "SimpleRenderer.h"

namespace fusion {

// The chain's entrance: turns the camera picture the right way up while it
// converts it. Rotation turns the picture clockwise; flip mirrors it
// horizontally after the rotation.
class MVPRenderer : public SimpleRenderer {
public:
    MVPRenderer(FusionEngine* engine, const std::string& name, const std::string& vertexShader,
                const std::string& fragmentShader, bgfx::ViewId viewId);
    ~MVPRenderer() override;

    bool init() override;
    void render() override;

    // The output size is the input's, with width and height swapped for 90
    // and 270 degrees.
    void setInputTransform(int width, int height, int rotation, bool flip);

    const float* projection() const { return projection_; }
    const float* model() const { return model_; }

protected:
    // Turns by right angles map the output's texel centres onto the input's:
    // at the input's size, turned, the picture is read unfiltered.
    bool readsAtTexelCentres(size_t index) const override;
    std::pair<int, int> drawnSize() const override;

private:
    int rotation_ = 0;
    bool flip_ = false;
    int inputWidth_ = 0;
    int inputHeight_ = 0;
    float view_[16];
    float projection_[16];
    float model_[16];
};

}  // namespace fusion
