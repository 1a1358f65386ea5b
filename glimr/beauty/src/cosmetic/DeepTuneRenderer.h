#pragma once

#include <string>

#include "SimpleRenderer.h"

namespace glimr {

// The skin-tone pass of the cosmetic chain: the whole picture through the
// red-skin lookup (negative skin colour) or the white-skin one mixed in by
// the colour's magnitude, its brightness scaled by the tone factor. Active
// while either differs from its neutral value by more than 0.001. Render
// thread only.
class DeepTuneRenderer : public fusion::SimpleRenderer {
public:
    static const char* const kRedSkinLutPath;
    static const char* const kWhiteSkinLutPath;

    DeepTuneRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~DeepTuneRenderer() override;

    bool init() override;
    bool isEnabled() override;
    void render() override;
    void release() override;

    // 0.2 v + 1 for the host's v in -1..1: 1 leaves the brightness.
    void setToneFactor(float factor) { toneFactor_ = factor; }
    // -1..1; negative is towards red.
    void setSkinColor(float colour) { skinColor_ = colour; }

    float toneFactor() const { return toneFactor_; }
    float skinColor() const { return skinColor_; }
    bgfx::TextureHandle redSkinLut() const { return redSkinLutTexture_; }
    bgfx::TextureHandle whiteSkinLut() const { return whiteSkinLutTexture_; }
    // What the last render bound and sent.
    bgfx::TextureHandle boundLut() const { return boundLut_; }
    float sentStrength() const { return sentStrength_; }

private:
    float toneFactor_ = 1.0f;
    float skinColor_ = 0.0f;
    bgfx::TextureHandle redSkinLutTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle whiteSkinLutTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle boundLut_ = BGFX_INVALID_HANDLE;
    float sentStrength_ = 0.0f;
};

}  // namespace glimr
