/*
 * Renders the skin-tone pass. init loads the red-skin and white-skin lookup images. Each render
 * picks one lookup by the sign of the skin colour, sends the tone factor and the colour's
 * magnitude as "u_tuneParam", binds the lookup at stage 1 and draws. isEnabled gates the pass on
 * either setting leaving its neutral value, and release destroys both lookups.
 */
#include "DeepTuneRenderer.h"

#include <cmath>

#include "FaceMeshPass.h"

namespace glimr {

namespace {

// Closer than this to neutral, a setting has no visible effect.
constexpr double kNeutralBand = 0.001;
constexpr int kLutStage = 1;

}  // namespace

const char* const DeepTuneRenderer::kRedSkinLutPath = "FilterResource/facecolor/lut_redskin.png";
const char* const DeepTuneRenderer::kWhiteSkinLutPath =
    "FilterResource/facecolor/lut_whiteskin.png";

DeepTuneRenderer::DeepTuneRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_beauty_deep_tune_v5", "fs_beauty_deep_tune_v5", 0) {}

DeepTuneRenderer::~DeepTuneRenderer() {
    DeepTuneRenderer::release();
}

bool DeepTuneRenderer::init() {
    fusion::TextureInfo info;
    // Destroying first lets a repeated init reload the images without keeping the old textures.
    destroyTexture(&redSkinLutTexture_);
    destroyTexture(&whiteSkinLutTexture_);
    redSkinLutTexture_ = loadCosmeticImage(kRedSkinLutPath, &info);
    whiteSkinLutTexture_ = loadCosmeticImage(kWhiteSkinLutPath, &info);
    return SimpleRenderer::init();
}

bool DeepTuneRenderer::isEnabled() {
    // Skin colour 0 with tone 1 is off; tone 1.2 gives |1 - 1.2| = 0.2 > 0.001, so it is on.
    return std::fabs(double(skinColor_)) > kNeutralBand ||
           std::fabs(1.0 - double(toneFactor_)) > kNeutralBand;
}

void DeepTuneRenderer::render() {
    sentStrength_ = std::fabs(skinColor_);
    setVec4("u_tuneParam", toneFactor_, sentStrength_, 0, 0);
    // A skin colour of exactly 0 takes the white lookup, but its sent strength is 0.
    boundLut_ = skinColor_ < 0 ? redSkinLutTexture_ : whiteSkinLutTexture_;
    fusion::TextureInfo lut;
    lut.handle = boundLut_;
    setTexture("s_texColor1", lut, kLutStage);
    setDrawFlag(true);
    SimpleRenderer::render();
}

void DeepTuneRenderer::release() {
    destroyTexture(&redSkinLutTexture_);
    destroyTexture(&whiteSkinLutTexture_);
    // Cleared so boundLut never reports a handle that was just destroyed.
    boundLut_ = BGFX_INVALID_HANDLE;
    SimpleRenderer::release();
}

}  // namespace glimr
