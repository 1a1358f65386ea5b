/*
 * Shared helpers for the cosmetic face-mesh passes. A caller owns an array of kFaceMeshPointCount
 * vertices, each stride floats long. loadMeshTemplate and writeMeshTemplate fill that array's
 * template floats once, at a fixed offset, and writeMeshPositions rewrites the first four floats
 * for each face. The remaining helpers load and destroy textures and build the matching vertex
 * layout.
 */
#include "FaceMeshPass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "FaceAnalyzingManager.h"
#include "FaceShape.h"
#include "JsonResource.h"
#include "ResourceManager.h"

namespace glimr {

namespace {

// The mesh margin both the live faces and the templates are extended by.
constexpr float kMeshScale = 3.0f;
constexpr float kReducedShortSide = 360.0f;

}  // namespace

bool loadMeshTemplate(const std::string& itemName, float templateWidth, float templateHeight,
                      GRPoint* out) {
    FaceExchangeItem item;
    // On failure, `out` is returned untouched and the caller decides what to do.
    if (!loadFaceExchangeItem(itemName, &item))
        return false;
    GRPoint mesh[kFaceMeshPointCount];
    // The template uses the same scale as the live faces, so both meshes cover the same extent.
    computeFaceMeshPoints(item.facePoints, mesh, kMeshScale);
    for (int i = 0; i < kFaceMeshPointCount; ++i)
        out[i] = {mesh[i].x / templateWidth, mesh[i].y / templateHeight};
    return true;
}

bool writeMeshPositions(const FaceAnalyzingManager& face, float* vertices, int stride) {
    const detector::FacePoint* points = face.getFirstFacePoints(detector::kPointSet165);
    float width = 0;
    float height = 0;
    face.getFirstFaceImageSize(&width, &height);
    // Requiring a positive size keeps the divisions below from dividing by zero.
    const bool placed = points != nullptr && width > 0 && height > 0;
    for (int i = 0; i < kFaceMeshPointCount; ++i) {
        float* v = vertices + size_t(i) * size_t(stride);
        if (!placed) {
            // Only the first four floats are cleared; the renderer's template floats and score
            // stay as they were.
            std::fill(v, v + kMeshPositionFloats, 0.0f);
            continue;
        }
        const float x = points[i].x;
        const float y = points[i].y;
        // With a width of 1000, x = 0 gives -1 and x = 1000 gives 1. y = 0 becomes +1, the top of
        // the clip space.
        v[0] = 2 * x / width - 1;
        v[1] = -(2 * y / height - 1);
        v[2] = x / width;
        v[3] = y / height;
    }
    return placed;
}

void writeMeshTemplate(const GRPoint* points, const float* extra, int offset, float* vertices,
                       int stride) {
    for (int i = 0; i < kFaceMeshPointCount; ++i) {
        float* v = vertices + size_t(i) * size_t(stride) + size_t(offset);
        v[0] = points[i].x;
        v[1] = points[i].y;
        if (extra != nullptr)
            v[2] = extra[i];
    }
}

std::pair<int, int> nearestReducedSize(int width, int height) {
    if (width <= 0 || height <= 0)
        return {0, 0};
    // For 1920 x 1080, s = 360 / 1080 ≈ 0.3333, giving 640 x 360. A picture whose short side is at
    // most 360 keeps its size, because s is capped at 1.
    const float s = std::min(1.0f, kReducedShortSide / float(std::min(width, height)));
    return {int(std::lround(float(width) * s)), int(std::lround(float(height) * s))};
}

bgfx::TextureHandle loadCosmeticImage(const std::string& path, fusion::TextureInfo* info) {
    bgfx::TextureInfo loaded{};
    const bgfx::TextureHandle handle = loadTexture(path.c_str(), 0, 0, &loaded, nullptr);
    info->handle = handle;
    // A failed load reports a size of 0 x 0.
    info->width = bgfx::isValid(handle) ? int(loaded.width) : 0;
    info->height = bgfx::isValid(handle) ? int(loaded.height) : 0;
    return handle;
}

void destroyTexture(bgfx::TextureHandle* texture) {
    // Checking validity makes repeated calls harmless, since the handle is invalid after the first
    // one.
    if (bgfx::isValid(*texture))
        bgfx::destroy(*texture);
    *texture = BGFX_INVALID_HANDLE;
}

bgfx::VertexLayout meshLayout(std::initializer_list<uint8_t> templateSizes) {
    static const bgfx::Attrib::Enum kTemplateAttribs[] = {
        bgfx::Attrib::TexCoord1, bgfx::Attrib::TexCoord2, bgfx::Attrib::TexCoord3};
    bgfx::VertexLayout layout;
    layout.begin()
        .add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float);
    size_t next = 0;
    for (uint8_t size : templateSizes) {
        // Only three template attributes exist, so any further sizes are ignored.
        if (next == std::size(kTemplateAttribs))
            break;
        layout.add(kTemplateAttribs[next++], size, bgfx::AttribType::Float);
    }
    layout.end();
    return layout;
}

}  // namespace glimr
