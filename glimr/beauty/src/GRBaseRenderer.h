#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SimpleRenderer.h"

namespace glimr {

// A one-pass renderer that draws geometry of its own instead of the
// full-screen quad. The subclass declares the layout, fills the vertex and
// index arrays and hands them to setVertex when it draws; the arrays belong
// to the renderer, which frees whatever is stored when it is destroyed.
class GRBaseRenderer : public fusion::SimpleRenderer {
public:
    GRBaseRenderer(fusion::FusionEngine* engine, const std::string& name,
                   const std::string& vertexShader, const std::string& fragmentShader,
                   bgfx::ViewId viewId);
    ~GRBaseRenderer() override = default;

protected:
    // Replace the arrays (the old ones are freed) with `count` zeroed entries.
    void allocateVertices(int32_t floatCount);
    void allocateIndices(int32_t indexCount);
    // Frees both arrays and zeroes both counts.
    void freeGeometry();
    // Hands the arrays to the draw, which does not take them over.
    void submitGeometry();

    bgfx::VertexLayout vertexLayout_;
    int32_t vertexFloatCount_ = 0;
    std::unique_ptr<float[]> vertexData_;
    int32_t indexCount_ = 0;
    std::unique_ptr<uint16_t[]> indexData_;
};

}  // namespace glimr
