#pragma once

#include <array>
#include <string>

#include "FaceMeshPass.h"
#include "SimpleRenderer.h"

namespace glimr {

// The face-feature make-up of the cosmetic chain, one pass per face over
// the face mesh: soft-light and multiply layers, a normal layer, lip colour
// through a lips lookup image inside the lips mask, and teeth whitening
// inside the mouth opening scaled by how far the mouth is open. The layers
// lie in an 800 x 1067 template space ("params" for the layers, "lips_mask"
// for the lips mask). A missing image or template turns it off for the
// rest of its life. Render thread only.
class FaceFeatureRenderer : public fusion::FrameBufferFetchRenderer {
public:
    // position 2, picture 2, layers 2, lips mask 2 and the point's score.
    static constexpr int kVertexFloats = 9;
    static const char* const kDefaultLipsLutPath;
    static const char* const kFolder;  // of every image, below the resource root

    FaceFeatureRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~FaceFeatureRenderer() override;

    bool init() override;
    bool isEnabled() override;
    void release() override;
    unsigned getPassCount() override;
    void setupPass(int pass) override;

    // 5 soft light, 6 multiply, 7 teeth, 8 lips; other types do nothing.
    void setStrength(int type, float value);
    // The path in use changes nothing; an empty one means the default.
    // After init the image at the new path replaces the loaded one.
    void setLipsLutPath(const std::string& path);
    void setFaceData(const FaceManagers& faces);

    // How far the mouth of point set 1 is open, 0..1: 0 while the lips'
    // gap (points 73 and 81) is at most a tenth of the mouth's width
    // (points 65 and 66), 1 from two tenths on.
    static float mouthOpening(const detector::FacePoint* points);

    float softLightStrength() const { return softLightStrength_; }
    float multiplyStrength() const { return multiplyStrength_; }
    float teethStrength() const { return teethStrength_; }
    float lipsStrength() const { return lipsStrength_; }
    const std::string& lipsLutPath() const { return lipsLutPath_; }
    bgfx::TextureHandle lipsLut() const { return lipsLutTexture_; }
    bool resourceMissing() const { return resourceMissing_; }
    const FaceManagers& faces() const { return faces_; }
    // "u_param" as the last pass sent it: a, b, teeth x m, l, m.
    const std::array<float, 8>& sentParam() const { return param_; }
    const float* vertices() const { return vertices_.data(); }

private:
    bool loadTemplates();

    FaceManagers faces_;
    bgfx::TextureHandle softLightTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle multiplyTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle lipsTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle normalTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle lipsMaskTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle lipsLutTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle teethLutTexture_ = BGFX_INVALID_HANDLE;
    bool resourceMissing_ = false;
    std::string lipsLutPath_;
    bgfx::VertexLayout layout_;
    std::array<uint16_t, kFaceMeshIndexCount> indices_{};
    std::array<float, kFaceMeshPointCount * kVertexFloats> vertices_{};
    std::array<float, 8> param_{};
    float softLightStrength_ = 0;
    float multiplyStrength_ = 0;
    float teethStrength_ = 0;
    float lipsStrength_ = 0;
};

}  // namespace glimr
