#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FaceMeshPass.h"
#include "RenderGraph.h"
#include "SimpleRenderer.h"

namespace glimr {

// The per-face pass of wrinkle removal: inside the face mesh the picture
// (input 0) moves towards the reduced copy (input 1, read around each
// pixel by the texel offset) where the wrinkle mask is white, by the
// wrinkle strength. Off (no passes) while the strength is below 0.01 or
// when the mask or the template could not be read. Render thread only.
class WrinkleRenderer : public fusion::FrameBufferFetchRenderer {
public:
    static constexpr int kVertexFloats = 6;
    static const char* const kWrinkleMaskPath;
    static const char* const kTemplateItem;

    WrinkleRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~WrinkleRenderer() override;

    bool init() override;
    bool isEnabled() override;
    void release() override;
    unsigned getPassCount() override;
    void setupPass(int pass) override;

    // Type 1 sets the strength; another is logged and changes nothing.
    void SetCosmeticStrength(int type, float value);
    void setFaceData(const FaceManagers& faces);
    // "u_texelOffset": (3.4 / reduced height, 3.4 / reduced width).
    void setTexelOffset(float first, float second) { texelOffset_ = {first, second}; }

    float wrinkleOpacity() const { return wrinkleOpacity_; }
    const std::array<float, 2>& texelOffset() const { return texelOffset_; }
    bool resourceMissing() const { return resourceMissing_; }
    const float* vertices() const { return vertices_.data(); }

private:
    FaceManagers faces_;
    std::array<float, 2> texelOffset_{};
    bgfx::TextureHandle wrinkleMaskTexture_ = BGFX_INVALID_HANDLE;
    bool resourceMissing_ = false;
    bgfx::VertexLayout layout_;
    std::array<float, kFaceMeshPointCount * kVertexFloats> vertices_{};
    std::array<uint16_t, kFaceMeshIndexCount> indices_{};
    float wrinkleOpacity_ = 0;
};

// Wrinkle removal, a member of the cosmetic chain:
//   pass -> small -> wrinkle, pass -> wrinkle
// `small` reduces the picture (short side 360) while the strength is above
// 0.001, else hands it on. Active while its per-face pass is; marked for
// rebuild when the strength switches that on or off. Render thread only.
class WrinkleSmoothGraph : public fusion::RenderGraph {
public:
    WrinkleSmoothGraph(fusion::FusionEngine* engine, const std::string& name);
    ~WrinkleSmoothGraph() override;

    bool isEnabled() override;
    void inputsChanged() override;
    void updateGraph() override;

    // Only type 1 is taken.
    void setStrength(int type, float value);
    void setFaceData(const FaceManagers& faces);

    float wrinkleStrength() const { return wrinkleStrength_; }
    fusion::SimpleRenderer* pass() const { return pass_.get(); }
    fusion::SimpleRenderer* small() const { return small_.get(); }
    WrinkleRenderer* wrinkle() const { return wrinkle_.get(); }

private:
    float wrinkleStrength_ = 0;
    std::shared_ptr<fusion::SimpleRenderer> pass_;
    std::shared_ptr<fusion::SimpleRenderer> small_;
    std::shared_ptr<WrinkleRenderer> wrinkle_;
};

}  // namespace glimr
