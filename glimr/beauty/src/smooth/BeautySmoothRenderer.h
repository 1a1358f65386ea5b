#pragma once

#include <string>
#include <vector>

#include "DisplayRenderer.h"
#include "SimpleRenderer.h"
#include "ToneCurve.h"

namespace glimr {

// The composite pass of the simple beauty graph: the full picture (input
// 0) smoothed towards its blurred copy (input 1) where the blurred edge
// measure (input 2) is low, each channel through the skin-lightness tone
// curve (sampler 3), then graded by the colour lookup image (sampler 5).
// It is active while either strength is above 0.01 or a lookup image is
// set. When the display stage comes right after it, the composite draws
// straight into the back buffer in the display's place while the display
// would only copy it (presentThrough). Render thread only.
class BeautySmoothRenderer : public fusion::SimpleRenderer {
public:
    // The image sampler 4 gets, under the resource root.
    static const char* const kFaceColorPath;

    BeautySmoothRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~BeautySmoothRenderer() override;

    // Makes the curve texture, loads the face-colour image, binds the
    // lookup image (or the blank texture) and loads the program.
    bool init() override;
    bool isEnabled() override;
    void render() override;
    // The back buffer at the display size while presenting, else the
    // composite's target.
    void bindView() override;
    // The composite without the tone curve and the lookup (a program of its
    // own) while the curve is the identity and no lookup image grades: on
    // software rasterisers those two are half the graph's cost.
    bgfx::ProgramHandle getProgram() override;
    // Destroys the three textures and forgets the lookup path.
    void release() override;

    // A new non-empty path loads that image (the blank texture when it
    // cannot be loaded or is not a 512 x 512 lookup image); an empty one
    // drops the image. Either resets the lookup strength to 0; the path in
    // use changes nothing.
    void setLookUpLeftPath(const std::string& path);

    // The display stage that follows the composite directly, or null. While
    // the display would copy the composite texel for texel (the same size),
    // the composite draws into the back buffer with the display's alpha
    // rule and the display pass is left out: one full-size pass fewer, the
    // same pixels. The display must outlive the setting.
    void presentThrough(fusion::DisplayRenderer* display) { display_ = display; }
    bool presentsThisFrame() const { return presenting_; }

    // What the graph writes. Strengths are 0..1.
    void setBlurStrength(float strength) { blurParam_[0] = strength; }
    void setLookupStrength(float strength) { lutParam_[0] = strength; }
    void setSkinLightness(float lightness) { skinLightness_ = lightness; }
    // The input window of the equalisation, levels 0..255.
    void setEqualizationParam1(float low) { equalizationParam1_ = low; }
    void setEqualizationParam2(float high) { equalizationParam2_ = high; }
    // On: the curve follows the skin lightness, rebuilt at a frame when it
    // or the window changed.
    void setEqualizationEnabled(bool enabled) { equalizationEnabled_ = enabled; }

    float blurStrength() const { return blurParam_[0]; }
    float lookupStrength() const { return lutParam_[0]; }
    float skinLightness() const { return skinLightness_; }
    float equalizationParam1() const { return equalizationParam1_; }
    float equalizationParam2() const { return equalizationParam2_; }
    bool equalizationEnabled() const { return equalizationEnabled_; }
    const std::string& lutPath() const { return lutPath_; }
    const CurveTexels& curveTexels() const { return curveTexels_; }
    bgfx::TextureHandle curveTexture() const { return curveTexture_; }
    bgfx::TextureHandle lutTexture() const { return lutTexture_; }
    bgfx::TextureHandle faceColorTexture() const { return faceColorTexture_; }

private:
    void rebuildCurve();
    void uploadCurve();
    void bindLookup();
    void destroyLookup();
    bool gradesNothing() const;

    float blurParam_[2] = {0.0f, 1.2f};
    float strengthParam_[3] = {1.0f, 1.0f, 0.0f};
    float lutParam_[3] = {0.0f, 0.0f, 1.01f};
    float skinLightness_ = 0.0f;
    float curveLightness_ = 56.25f;
    float equalizationParam1_ = 0.0f;
    float equalizationParam2_ = 255.0f;
    float curveParam1_ = 0.0f;
    float curveParam2_ = 0.0f;
    std::vector<float> curve_;
    CurveTexels curveTexels_;
    bgfx::TextureHandle curveTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle lutTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle faceColorTexture_ = BGFX_INVALID_HANDLE;
    bgfx::ProgramHandle smoothOnly_ = BGFX_INVALID_HANDLE;
    fusion::DisplayRenderer* display_ = nullptr;
    bool presenting_ = false;
    bool curveIsIdentity_ = true;
    // Whether curveTexels_ holds the curve of curveLightness_ and the window.
    bool curveBuilt_ = false;
    std::string lutPath_;
    bool equalizationEnabled_ = false;
};

}  // namespace glimr
