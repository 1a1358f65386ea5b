#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "GRBaseRenderer.h"

namespace glimr {
class FaceAnalyzingManager;
}

namespace motion {

// Draws the nose image onto one tracked face through the 230-triangle face
// mesh; the face-off renderer runs it before each of its passes and samples
// the result over the nose. Without a face, or when its image or points did
// not load, the input passes through. Only the mesh area of the output is
// written. Render thread only.
class NoseOcclusionRenderer : public glimr::GRBaseRenderer {
public:
    static constexpr int32_t kTriangleCount = 230;
    static constexpr int32_t kVertexCount = kTriangleCount * 3;
    static constexpr int32_t kVertexFloats = 4;  // position 2, texture coordinate 2
    static constexpr float kImageWidth = 800.0f;
    static constexpr float kImageHeight = 1067.0f;

    NoseOcclusionRenderer(fusion::FusionEngine* engine, const std::string& name,
                          const std::string& vertexShader, const std::string& fragmentShader,
                          bgfx::ViewId viewId);
    ~NoseOcclusionRenderer() override;

    bool init() override;
    void render() override;
    void release() override;
    // The nose image and its point file; true when both are usable.
    bool LoadResource();

    void setFace(const std::shared_ptr<glimr::FaceAnalyzingManager>& face) { face_ = face; }
    bool isLoaded() const { return loaded_; }
    // Vertex i's floats (position x, y, texture x, y), for checks.
    const float* vertices() const { return vertexData_.get(); }

private:
    std::shared_ptr<glimr::FaceAnalyzingManager> face_;
    bgfx::TextureHandle noseTexture_ = BGFX_INVALID_HANDLE;
    bool loaded_ = false;
    uint16_t meshPoints_[kVertexCount] = {};
};

}  // namespace motion
