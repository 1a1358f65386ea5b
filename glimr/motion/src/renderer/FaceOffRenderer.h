#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FaceOffElement.h"
#include "NoseOcclusionRenderer.h"
#include "SimpleRenderer.h"
#include "TriggerElement.h"

namespace motion {

// Maps the face-off pictures of a motion template onto every tracked face
// through the 238-triangle face-off mesh and blends them with the frame,
// one pass per (item, face): all faces of the first item first. Each pass
// is prepared by a nose pre-pass whose result the program keeps over the
// nose; a mask image keeps the face's own mouth (or eyes). Without its
// mask, lips and nose images and their point files nothing is drawn and
// the frame passes unchanged; a face without points or picture size (or a
// null one) gets no pass drawn. Render thread only.
class FaceOffRenderer : public fusion::FrameBufferFetchRenderer {
public:
    static constexpr int32_t kVertexStride = 10;
    static constexpr int32_t kVertexFloats = kFaceOffVertexCount * kVertexStride;
    // Mask selector 1 keeps the eyes; any other value keeps the mouth.
    static constexpr int32_t kEyeMask = 1;
    // Points of point set 1 whose scores are remembered between frames.
    static constexpr int kLeftScorePoint = 109;
    static constexpr int kRightScorePoint = 110;

    FaceOffRenderer(fusion::FusionEngine* engine, const std::string& name,
                    const std::string& vertexShader, const std::string& fragmentShader,
                    int32_t maskSelector);
    ~FaceOffRenderer() override;

    bool init() override;
    void release() override;
    unsigned getPassCount() override;
    void setupPass(int pass) override;
    // The mask, lips and nose images and the two point files.
    bool LoadResource();

    // Limited to 0..1; NaN becomes 1.
    void setAlpha(float alpha);
    float alpha() const { return alpha_; }
    void setFaces(const FaceList& faces) { faces_ = faces; }
    void setItems(const std::vector<std::shared_ptr<FaceOffElement>>& items) { items_ = items; }
    const std::vector<std::shared_ptr<FaceOffElement>>& items() const { return items_; }
    const std::vector<std::shared_ptr<FaceOffElement>>& activeItems() const { return activeItems_; }
    bool isLoaded() const { return loaded_; }
    const std::shared_ptr<NoseOcclusionRenderer>& noseRenderer() const { return nose_; }

    // The score step on its own: takes the new scores of point set 1 (165
    // values), updates the remembered pair and returns the scores a pass
    // uses. A side that was below the raise level must pass the take level
    // in one step to be taken.
    std::vector<float> takeScores(const float* scores);
    std::array<float, 2> rememberedScores() const { return {rememberedLeft_, rememberedRight_}; }

    // What the last pass sent, for checks: pass (item, face), "u_param1",
    // "u_param2", "u_param5", "u_param7" and the vertices.
    struct SentPass {
        int item = -1;
        int face = -1;
        std::array<float, 4> param1{};
        std::array<float, 4> param2{};
        std::array<float, 4> param5{};
        std::array<float, 4> param7{};
    };
    const std::vector<SentPass>& sentPasses() const { return sent_; }
    const float* vertices() const { return vertexData_.get(); }

private:
    bool loadMaskCoords(const std::string& name, float width, float height);
    bool loadNoseCoords();
    // TexCoord1 (offset 4) or TexCoord2 (offset 6) of every vertex: the
    // picture's own face-off layout over its size.
    void fillPictureCoords(const std::vector<glimr::GRPoint>& points, float width, float height,
                           int offset);
    void runNosePrePass(const std::shared_ptr<glimr::FaceAnalyzingManager>& face);
    // False, writing nothing, when the face has no points or picture size.
    bool fillFaceVertices(const glimr::FaceAnalyzingManager& face);
    void fillItemCoords(const FaceOffElement& item);
    void sendParameters(FaceOffElement& item, fusion::FrameBuffer* nose);

    FaceList faces_;
    std::vector<std::shared_ptr<FaceOffElement>> items_;
    int32_t maskSelector_;
    bgfx::TextureHandle maskTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle lipsTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle noseTexture_ = BGFX_INVALID_HANDLE;
    bgfx::VertexLayout layout_;
    // kVertexFloats and kFaceOffVertexCount entries while initialised.
    std::unique_ptr<float[]> vertexData_;
    std::unique_ptr<uint16_t[]> indexData_;
    bool loaded_ = false;
    float rememberedLeft_ = 0;
    float rememberedRight_ = 0;
    float alpha_ = 1.0f;
    std::shared_ptr<NoseOcclusionRenderer> nose_;
    std::vector<std::shared_ptr<FaceOffElement>> activeItems_;
    // Cleared when a frame's first pass is set up.
    std::vector<SentPass> sent_;
};

}  // namespace motion
