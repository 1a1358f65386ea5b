#include "ChromeKeyRenderer.h"

#include <algorithm>
#include <iterator>

namespace glimr {

namespace {

// ITU-R BT.709 RGB to limited-range YCbCr with the 16/255 and 128/255
// offsets, one output row after another (Y, Cb, Cr, 1): the program takes
// the RGB row vector times the matrix.
const float kYuvMatrix[16] = {
    0.182586f,  0.614231f,  0.062007f,  0.062745f,  //
    -0.100644f, -0.338572f, 0.439216f,  0.501961f,  //
    0.439216f,  -0.398942f, -0.040274f, 0.501961f,  //
    0.0f,       0.0f,       0.0f,       1.0f,       //
};

struct Key {
    int rgb;
    float color[4];
    // (Cb, Cr) of the colour through kYuvMatrix.
    float chroma[2];
};

const Key kGreen = {0x00ff00, {0.0f, 1.0f, 0.0f, 1.0f}, {0.163389f, 0.103019f}};
const Key kKeys[] = {
    {ChromeKeyRenderer::kMagenta, {1.0f, 0.0f, 1.0f, 1.0f}, {0.840533f, 0.900903f}},
    {ChromeKeyRenderer::kOrange, {1.0f, 0.6f, 0.0f, 1.0f}, {0.198174f, 0.701812f}},
};

constexpr bgfx::ViewId kView = 3;
constexpr uint64_t kState =
    BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A |
    BGFX_STATE_BLEND_FUNC(BGFX_STATE_BLEND_SRC_ALPHA, BGFX_STATE_BLEND_DST_ALPHA);

}  // namespace

ChromeKeyRenderer::ChromeKeyRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_color_key", "fs_chrome_key", 0) {
    setViewId(kView);
    setRenderState(kState);
}

ChromeKeyRenderer::~ChromeKeyRenderer() = default;

bool ChromeKeyRenderer::init() {
    const bool ok = SimpleRenderer::init();
    setMat4("u_yuv_mat", kYuvMatrix);
    setVec4("u_color", 1, 1, 1, 1);
    setVec4("u_param_extra", paramExtra_[0], paramExtra_[1], paramExtra_[2], paramExtra_[3]);
    return ok;
}

void ChromeKeyRenderer::render() {
    // The pass has no size of its own inside the graph: it draws at its
    // target's.
    int width = width_;
    int height = height_;
    if ((width <= 0 || height <= 0) && output_) {
        width = output_->width;
        height = output_->height;
    }
    if (width > 0 && height > 0)
        setVec4("u_size", 1.0f / float(width), 1.0f / float(height), 0, 0);
    setDrawFlag(true);
    SimpleRenderer::render();
}

void ChromeKeyRenderer::setKeyColor(int rgb) {
    const Key* key = &kGreen;
    for (const Key& known : kKeys) {
        if (known.rgb == rgb)
            key = &known;
    }
    std::copy(std::begin(key->color), std::end(key->color), keyColor_);
    std::copy(std::begin(key->chroma), std::end(key->chroma), keyChroma_);
}

void ChromeKeyRenderer::applyKeyUniforms() {
    setVec4("key_rgb", keyColor_[0], keyColor_[1], keyColor_[2], keyColor_[3]);
    setVec4("u_param", similarity_, smoothness_, 0, 0);
    setVec4("u_chrome", keyChroma_[0], keyChroma_[1], 0, 0);
}

}  // namespace glimr
