// The renderer base for effects with meshes of their own.
#include "GRBaseRenderer.h"

namespace glimr {

GRBaseRenderer::GRBaseRenderer(fusion::FusionEngine* engine, const std::string& name,
                               const std::string& vertexShader, const std::string& fragmentShader,
                               bgfx::ViewId viewId)
    : fusion::SimpleRenderer(engine, name, vertexShader, fragmentShader, viewId) {}

void GRBaseRenderer::allocateVertices(int32_t floatCount) {
    // The () value-initialises every float to 0, and a count of zero or less frees the old array
    // and keeps none, so the count and the pointer always agree.
    vertexData_.reset(floatCount > 0 ? new float[size_t(floatCount)]() : nullptr);
    vertexFloatCount_ = floatCount > 0 ? floatCount : 0;
}

void GRBaseRenderer::allocateIndices(int32_t indexCount) {
    // Same rule as for vertices: a non-positive count leaves a null array with count 0.
    indexData_.reset(indexCount > 0 ? new uint16_t[size_t(indexCount)]() : nullptr);
    indexCount_ = indexCount > 0 ? indexCount : 0;
}

void GRBaseRenderer::freeGeometry() {
    indexData_.reset();
    vertexData_.reset();
    // Zeroing the counts keeps submitGeometry from passing a size for an array that is gone.
    indexCount_ = 0;
    vertexFloatCount_ = 0;
}

void GRBaseRenderer::submitGeometry() {
    // Counts become byte sizes here: for example 12 floats give 48 bytes and 6 indices give 12
    // bytes.
    setVertex(vertexData_.get(), uint32_t(vertexFloatCount_) * sizeof(float), vertexLayout_,
              indexData_.get(), uint32_t(indexCount_) * sizeof(uint16_t), false, false);
}

}  // namespace glimr
