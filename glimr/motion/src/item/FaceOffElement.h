#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FaceGeometry.h"
#include "SequenceStickerProvider.h"
#include "TriggerElement.h"

namespace motion {

// The face-off mesh: 238 triangles over the 135-point face-off layout, as
// 714 point numbers. Vertex i of the mesh is point faceOffMeshIndices[i].
constexpr int kFaceOffTriangleCount = 238;
constexpr int kFaceOffVertexCount = kFaceOffTriangleCount * 3;
extern const uint16_t faceOffMeshIndices[kFaceOffVertexCount];

// The points a face-off picture needs: the face-off layout is built from
// the first 90 of point set 0's numbering.
constexpr size_t kFaceOffMinPoints = 90;

// One face-off picture of a motion template: a single image or a frame
// sequence, the face points drawn in it, and the texture coordinates of
// the face-off mesh over it. Render thread only.
class FaceOffElement : public TriggerElement {
public:
    FaceOffElement() = default;
    ~FaceOffElement() override;

    // A sequence (id set) through a new provider, or faceExchangeImage as
    // one texture (an earlier one is destroyed first); then the texture
    // coordinates. False when nothing could be loaded.
    bool loadResources() override;
    // Destroys the texture and drops the provider; harmless twice.
    void releaseResources() override;
    // As a sticker's, with the frame duration in single precision.
    void advance(int64_t stepMs) override;
    // With an id, the provider's texture for frameIndex (the invalid handle
    // provider); otherwise the single image's texture.
    bgfx::TextureHandle getTexture();
    // texCoords from the face points over an image of this size; logs and
    // keeps the previous coordinates with fewer than 90 points.
    void SetupTexCoord(float imageWidth, float imageHeight);
    bool hasTexCoords() const { return !texCoords.empty(); }

    std::vector<glimr::GRPoint> facePoints;
    std::string id;
    int32_t featureType = 0;
    int32_t grayScale = 0;
    int32_t blendMode = 1;
    int32_t blendIris = 0;
    float blendAlpha = 0;
    std::string templateDir;
    std::string faceExchangeImage;
    bgfx::TextureHandle texture = BGFX_INVALID_HANDLE;
    float frameDuration = 0;
    int32_t frames = 0;
    bool lazyLoadFlag = false;
    float width = 0;
    float height = 0;
    // kFaceOffVertexCount pairs once built; empty until then.
    std::vector<glimr::GRPoint> texCoords;
    std::shared_ptr<SequenceStickerProvider> provider;

private:
    void destroyTexture();
};

}  // namespace motion
