#pragma once

#include <string>

#include "GlimrTypes.h"
#include "SimpleRenderer.h"

namespace glimr {

// The composite pass of the segmentation graph: the picture (input 0), the
// blurred reduced picture, the person mask and an optional background image
// combined by the feature ("u_feature".x):
//   1 the person kept, the background transparent;
//   2 the background image behind the person, opaque;
//   3 the blurred picture behind the person, opaque.
// The mask is the frame's segmentation mask (mask mode 1: samplers picture,
// blurred copy, mask), or the colour-key pass's alpha (mode 2: samplers
// picture, colour-key output, blurred copy). Stage 3 holds the background
// or the blank texture. Draws on view 3 (cleared to transparent black)
// blending with source alpha and destination alpha. Render thread only.
class SegmentRenderer : public fusion::SimpleRenderer {
public:
    static constexpr int kMaskMode = 1;
    static constexpr int kColorKeyMode = 2;

    SegmentRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~SegmentRenderer() override;

    bool init() override;
    // Feature 1 and 3 on; 2 only with a background path; others off.
    bool isEnabled() override;
    // In mask mode draws only with a mask uploaded for this frame, in
    // colour-key mode always; otherwise passes the picture on.
    void render() override;
    // Drops the background (the mask texture stays).
    void release() override;

    // A new non-empty path replaces the background image; the path in use
    // or an empty one changes nothing.
    void setBackground(const GlimrResource& resource);
    // The frame's result (may be null); uploads its mask into the R32F
    // texture, recreated only when the mask size changes.
    void setSegmentData(grimg::HumanSegmentResult* result);
    // "u_feature" and "u_texelOffset" from the values now held; the offset
    // is (0, 0, 0, 0) while no input was seen, set at the first render.
    void updateUniforms();

    void setFeature(int feature) { feature_ = feature; }
    void setMaskMode(int mode) { maskMode_ = mode; }
    int feature() const { return feature_; }
    int maskMode() const { return maskMode_; }
    const std::string& backgroundPath() const { return backgroundPath_; }
    bgfx::TextureHandle backgroundTexture() const { return backgroundTexture_; }
    bgfx::TextureHandle maskTexture() const { return maskTexture_; }
    float maskWidth() const { return maskWidth_; }
    float maskHeight() const { return maskHeight_; }
    bool hasFace() const { return hasFace_; }

private:
    // Uploads the result's mask; false (nothing bound) for a mask whose
    // size cannot be a texture or whose values fall short of it.
    bool uploadMask(const grimg::HumanSegmentResult& result);
    void destroyMask();

    int feature_ = 0;
    int maskMode_ = kMaskMode;
    grimg::HumanSegmentResult* segmentResult_ = nullptr;  // not owned
    bool maskUploaded_ = false;
    bgfx::TextureHandle maskTexture_ = BGFX_INVALID_HANDLE;
    bgfx::FrameBufferHandle maskFrameBuffer_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle backgroundTexture_ = BGFX_INVALID_HANDLE;
    std::string backgroundPath_;
    float maskWidth_ = 0;
    float maskHeight_ = 0;
    bool hasFace_ = false;
    bool texelOffsetKnown_ = false;
};

}  // namespace glimr
