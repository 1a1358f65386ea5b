#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FaceGeometry.h"
#include "FaceMeshPass.h"
#include "RenderGraph.h"
#include "SimpleRenderer.h"

namespace glimr {

// The blur of the reduced copy: one pass sampling around each texel by
// `step` texels of its own size on both axes. With both steps at 0.001 or
// less it hands its input on.
class DeepBlurRenderer : public fusion::SimpleRenderer {
public:
    DeepBlurRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~DeepBlurRenderer() override;

    void render() override;

    void setSteps(float stepX, float stepY);
    float stepX() const { return stepX_; }
    float stepY() const { return stepY_; }
    // "u_texelOffset" as the last render wrote it.
    const std::array<float, 2>& texelOffset() const { return texelOffset_; }

private:
    float stepX_ = 0;
    float stepY_ = 0;
    std::array<float, 2> texelOffset_{};
};

// The per-face pass of deep smoothing: inside the face mesh the picture
// (input 0) moves towards the blurred reduced copy (input 2) where the eye
// mask marks skin and the brow mask does not, the eye areas brighten, the
// under-eye areas smooth, and the skin-tone lookup mixes in. The masks are
// in a 400 x 534 space the template eyeLighten.json describes. Missing
// masks or lookups do not stop the passes (they read as empty). Render
// thread only.
class DeepSmoothRenderer : public fusion::FrameBufferFetchRenderer {
public:
    static constexpr int kVertexFloats = 6;  // position, picture, mask space
    static const char* const kEyeMaskPath;
    static const char* const kEyebrowMaskPath;
    static const char* const kRedSkinLutPath;
    static const char* const kWhiteSkinLutPath;
    static const char* const kTemplateItem;

    DeepSmoothRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~DeepSmoothRenderer() override;

    bool init() override;
    // Any of smoothing, eye lightening, eye pouches or type 3 at 0.01 or more.
    bool isEnabled() override;
    void release() override;
    unsigned getPassCount() override;
    void setupPass(int pass) override;

    // 0 smoothing, 2 eye lightening, 3 type 3, 4 eye pouches, 9 the tone
    // factor, 10 the signed skin colour; other types change nothing.
    void setStrength(int type, float value);
    void setFaceData(const FaceManagers& faces);

    float smoothStrength() const { return smoothStrength_; }
    float eyeLightenStrength() const { return eyeLightenStrength_; }
    float eyePouchStrength() const { return eyePouchStrength_; }
    float type3Strength() const { return type3Strength_; }
    float skinColorStrength() const { return skinColorStrength_; }
    float skinToneFactor() const { return skinToneFactor_; }
    const std::array<float, 3>& eyeParam() const { return eyeParam_; }
    const std::array<float, 3>& skinParam() const { return skinParam_; }
    const std::array<float, 2>& lightenSize() const { return lightenSize_; }
    bool resourceMissing() const { return resourceMissing_; }
    // The lookup image the last pass bound.
    bgfx::TextureHandle boundSkinLut() const { return boundSkinLut_; }
    bgfx::TextureHandle redSkinLut() const { return redSkinLutTexture_; }
    bgfx::TextureHandle whiteSkinLut() const { return whiteSkinLutTexture_; }
    const float* vertices() const { return vertices_.data(); }
    const FaceManagers& faces() const { return faces_; }

private:
    bool loadTemplate();

    FaceManagers faces_;
    bgfx::TextureHandle eyeMaskTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle eyebrowMaskTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle redSkinLutTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle whiteSkinLutTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle boundSkinLut_ = BGFX_INVALID_HANDLE;
    std::array<float, 3> eyeParam_{};
    std::array<float, 3> skinParam_{};
    std::array<float, 2> lightenSize_{};
    bool resourceMissing_ = false;
    bgfx::VertexLayout layout_;
    std::array<uint16_t, kFaceMeshIndexCount> indices_{};
    std::array<float, kFaceMeshPointCount * kVertexFloats> vertices_{};
    float eyeLightenStrength_ = 0;
    float smoothStrength_ = 0;
    float eyePouchStrength_ = 0;
    float type3Strength_ = 0;
    float skinColorStrength_ = 0;
    float skinToneFactor_ = 1.0f;
};

// Deep smoothing with eye lightening and eye pouches, a member of the
// cosmetic chain:
//   passth -> small -> deepBlur -> deepSmooth
//   passth -> deepSmooth, small -> deepSmooth
// `passth` hands the picture on; `small` reduces it (short side 360) while
// smoothing or pouches are on, else hands it on too, and the blur follows.
// It is active while its per-face pass is; marked for rebuild when a
// strength switches that on or off. Render thread only.
class DeepSmoothGraph : public fusion::RenderGraph {
public:
    DeepSmoothGraph(fusion::FusionEngine* engine, const std::string& name);
    ~DeepSmoothGraph() override;

    bool isEnabled() override;
    void inputsChanged() override;
    void updateGraph() override;

    // 0 smoothing and 4 eye pouches are kept here too; 0, 2, 3, 4, 9 and 10
    // go on to the per-face pass; other types are ignored.
    void setStrength(int type, float value);
    void setFaceData(const FaceManagers& faces);

    float smoothStrength() const { return smoothStrength_; }
    float eyePouchStrength() const { return eyePouchStrength_; }
    fusion::SimpleRenderer* passth() const { return passth_.get(); }
    fusion::SimpleRenderer* small() const { return small_.get(); }
    DeepBlurRenderer* deepBlur() const { return deepBlur_.get(); }
    DeepSmoothRenderer* deepSmooth() const { return deepSmooth_.get(); }

private:
    float smoothStrength_ = 0;
    float eyePouchStrength_ = 0;
    std::shared_ptr<fusion::SimpleRenderer> passth_;
    std::shared_ptr<fusion::SimpleRenderer> small_;
    std::shared_ptr<DeepBlurRenderer> deepBlur_;
    std::shared_ptr<DeepSmoothRenderer> deepSmooth_;
};

}  // namespace glimr
