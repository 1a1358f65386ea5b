#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FaceGeometry.h"
#include "Parameter.h"
#include "bgfx/bgfx.h"

namespace detector {
struct FacePoint;
}

namespace glimr {

class FaceAnalyzingManager;
using FaceManagers = std::vector<std::shared_ptr<FaceAnalyzingManager>>;

// The face mesh pass the cosmetic renderers share: one draw per tracked
// face over the 165 points of its point set 1 and the 230 triangles of the
// mesh index table. A vertex starts with the position, already in clip
// space with +y up ((2x / w - 1, -(2y / h - 1))), and texture coordinate 0
// into the picture ((x / w, y / h)); what follows is the renderer's own
// (template coordinates into its mask images).
constexpr int kMeshPositionFloats = 4;
constexpr uint32_t kMeshIndexBytes = kFaceMeshIndexCount * sizeof(uint16_t);

// Reads the 90 points of the face-off item `itemName` (below
// "FilterResource/faceoff/"), extends them to the mesh as a live face is
// extended (scale 3.0) and divides by the template's size. False, with
// `out` untouched, when the item cannot be read.
bool loadMeshTemplate(const std::string& itemName, float templateWidth, float templateHeight,
                      GRPoint* out);

// Writes position and texture coordinate 0 of the 165 vertices, `stride`
// floats apart, from the face's newest point set 1. A face without that
// set or without a picture size collapses every vertex onto (0, 0), so its
// pass covers nothing. Returns whether the face could be placed.
bool writeMeshPositions(const FaceAnalyzingManager& face, float* vertices, int stride);

// Writes `floats` values of every vertex from `offset` on: the template
// points, then `extra` (may be null) per point.
void writeMeshTemplate(const GRPoint* points, const float* extra, int offset, float* vertices,
                       int stride);

// The reduced copy's size: s = min(1, 360 / min(w, h)) in single precision,
// each side the nearest integer to side x s (halves away from zero).
std::pair<int, int> nearestReducedSize(int width, int height);

// An image under the resource root as a texture without sampler flags;
// the invalid handle when it cannot be read. `info` gets its size.
bgfx::TextureHandle loadCosmeticImage(const std::string& path, fusion::TextureInfo* info);
// Destroys a valid handle and leaves the invalid one.
void destroyTexture(bgfx::TextureHandle* texture);
// The vertex layout of the mesh pass: position, texture coordinate 0 and
// then texture coordinates 1.. of the sizes given (floats).
bgfx::VertexLayout meshLayout(std::initializer_list<uint8_t> templateSizes);

}  // namespace glimr
