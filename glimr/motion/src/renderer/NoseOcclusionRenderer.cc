// The nose pre-pass of the face-off renderer: the nose image mapped onto
// one face through the face mesh, so that the face-off program can keep
// the nose over the exchanged face.
#include "NoseOcclusionRenderer.h"

#include <algorithm>

#include "FaceAnalyzingManager.h"
#include "FaceGeometry.h"
#include "FaceShape.h"
#include "JsonResource.h"
#include "ResourceManager.h"
#include "quillon/Logger.h"

namespace motion {

namespace {

const char kNoseImage[] = "FilterResource/faceoff/faceoffnose.png";
const char kNosePoints[] = "FilterResource/faceoff/faceoffnose";
// The mesh reaches points 0..130 of point set 1; the rest of that set is
// the outer ring, which the nose image does not need.
constexpr int kMeshPointCount = 131;
constexpr float kExtensionScale = 3.0f;

}  // namespace

NoseOcclusionRenderer::NoseOcclusionRenderer(fusion::FusionEngine* engine, const std::string& name,
                                             const std::string& vertexShader,
                                             const std::string& fragmentShader, bgfx::ViewId viewId)
    : glimr::GRBaseRenderer(engine, name, vertexShader, fragmentShader, viewId) {}

// The destructor goes through release(), so the nose texture and geometry are freed before the
// shared face manager is dropped.
NoseOcclusionRenderer::~NoseOcclusionRenderer() {
    release();
    face_.reset();
}

bool NoseOcclusionRenderer::init() {
    // A second init() returns true at once, so the vertex and index buffers are not allocated
    // twice.
    if (isInitialized())
        return true;
    // The base result is kept rather than returned early: the layout, buffers and mesh indices are
    // still set up, and the return value combines it with the resource load.
    const bool ok = fusion::SimpleRenderer::init();
    // Four floats per vertex, in the order kVertexFloats counts them: render() writes v[0] and
    // v[1], LoadResource() writes v[2] and v[3].
    vertexLayout_.begin()
        .add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
        .end();
    // The mesh is a plain triangle list, so index i is vertex i; 690 vertices fit in the 16-bit
    // indices.
    allocateVertices(kVertexCount * kVertexFloats);
    allocateIndices(kVertexCount);
    for (int32_t i = 0; i < kVertexCount; ++i)
        indexData_[size_t(i)] = uint16_t(i);
    // meshPoints_ must be filled before LoadResource(), which reads it to choose each vertex's
    // texture coordinate.
    glimr::copyFaceMeshIndices(meshPoints_);
    loaded_ = LoadResource();
    return ok && loaded_;
}

bool NoseOcclusionRenderer::LoadResource() {
    bgfx::TextureInfo info{};
    noseTexture_ = loadTexture(kNoseImage, &info);

    glimr::GRPoint* points = nullptr;
    int32_t count = 0;
    bool pointsOk = false;
    // The point array is freed with delete[] after all three branches, including the failure
    // branches.
    if (!glimr::loadFacePoints(kNosePoints, &points, &count)) {
        QLN_LOGE("read face points err");
    } else if (count < detector::kTrackerPoints) {
        QLN_LOGE("face points size err: %zu", size_t(count));
    } else {
        // Only the first kTrackerPoints entries come from the file; ExtendFacePoints fills the
        // rest of the zeroed array.
        detector::FacePoint mesh[glimr::kFaceMeshPointCount] = {};
        for (int i = 0; i < detector::kTrackerPoints; ++i)
            mesh[i] = {points[i].x, points[i].y};
        detector::ExtendFacePoints(mesh, kExtensionScale);
        for (int32_t i = 0; i < kVertexCount; ++i) {
            float* v = vertexData_.get() + size_t(i) * kVertexFloats;
            // Mesh indices past the inner points are clamped to the last inner point, so index 140
            // samples point 130.
            const detector::FacePoint& p = mesh[std::min<int>(meshPoints_[i], kMeshPointCount - 1)];
            // Texture coordinates are the point's pixel position over the nose image's size: x 400
            // gives 400 / 800 = 0.5.
            v[2] = p.x / kImageWidth;
            v[3] = p.y / kImageHeight;
        }
        pointsOk = true;
    }
    delete[] points;
    return bgfx::isValid(noseTexture_) && pointsOk;
}

void NoseOcclusionRenderer::render() {
    // When nothing can be drawn, the draw flag is turned off but the base render still runs, so
    // the pass still produces an output.
    if (!loaded_ || face_ == nullptr || vertexData_ == nullptr) {
        setDrawFlag(false);
        fusion::SimpleRenderer::render();
        return;
    }
    // Positions index point set 165 with meshPoints_ directly, without the clamp that LoadResource
    // applies.
    const detector::FacePoint* points = face_->getFirstFacePoints(detector::kPointSet165);
    float width = 0;
    float height = 0;
    face_->getFirstFaceImageSize(&width, &height);
    if (points == nullptr || width <= 0 || height <= 0) {
        setDrawFlag(false);
        fusion::SimpleRenderer::render();
        return;
    }
    setDrawFlag(true);
    for (int32_t i = 0; i < kVertexCount; ++i) {
        float* v = vertexData_.get() + size_t(i) * kVertexFloats;
        const detector::FacePoint& p = points[meshPoints_[i]];
        // Pixels go to device coordinates, with y flipped so that the top row is +1: at width 640,
        // x 160 gives 2 * 160 / 640 - 1 = -0.5.
        v[0] = 2.0f * p.x / width - 1.0f;
        v[1] = -(2.0f * p.y / height - 1.0f);
    }
    setTexture("s_texColor1",
               fusion::TextureInfo{noseTexture_, int(kImageWidth), int(kImageHeight)}, 1);
    // Geometry is submitted every frame, because the positions follow the face.
    submitGeometry();
    fusion::SimpleRenderer::render();
}

void NoseOcclusionRenderer::release() {
    freeGeometry();
    if (bgfx::isValid(noseTexture_))
        bgfx::destroy(noseTexture_);
    // Resetting the handle stops a second release(), for example the one from the destructor, from
    // destroying the texture again.
    noseTexture_ = BGFX_INVALID_HANDLE;
    // After release, render() skips drawing until LoadResource succeeds again.
    loaded_ = false;
}

}  // namespace motion
