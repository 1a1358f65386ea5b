#pragma once

#include <string>

#include "SimpleRenderer.h"

namespace glimr {

// The colour-key (green-screen) pass of the segmentation graph: each pixel's
// chroma, through the BT.709 limited-range YCbCr matrix, against the chroma
// of the key colour. The picture comes out with alpha 0 where the distance
// is within the similarity, rising to 1 over the smoothness beyond it; the
// blend state (source alpha, destination alpha onto a view cleared to
// transparent black) writes colour times alpha and alpha squared. Render
// thread only.
class ChromeKeyRenderer : public fusion::SimpleRenderer {
public:
    // Key colours the pass knows; every other value keys green.
    static constexpr int kMagenta = 0xff00ff;
    static constexpr int kOrange = 0xff9900;

    ChromeKeyRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~ChromeKeyRenderer() override;

    // Loads the program and sets the matrix and the fixed uniforms; the key
    // uniforms wait for applyKeyUniforms.
    bool init() override;
    bool isEnabled() override { return true; }
    void render() override;
    // Keeps everything: the program lives with the renderer.
    void release() override {}

    // 0xRRGGBB: magenta and orange select their keys, anything else green.
    void setKeyColor(int rgb);
    // 0..1, compared with the chroma distance; the graph clamps it.
    void setSimilarity(float similarity) { similarity_ = similarity; }
    // Hands the key colour, similarity and smoothness to the program.
    void applyKeyUniforms();

    const float* keyColor() const { return keyColor_; }
    const float* keyChroma() const { return keyChroma_; }
    float similarity() const { return similarity_; }
    float smoothness() const { return smoothness_; }

private:
    float paramExtra_[4] = {1.0f, 0.0f, 1.0f, 1.0f};
    float keyColor_[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    float similarity_ = 0.58f;
    float smoothness_ = 0.08f;
    float keyChroma_[2] = {0.163389f, 0.103019f};
};

}  // namespace glimr
