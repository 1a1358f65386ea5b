#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FaceGeometry.h"
#include "SimpleRenderer.h"

namespace glimr {

class FaceAnalyzingManager;
using ROIFaces = std::vector<std::shared_ptr<FaceAnalyzingManager>>;

// The face region the version-1 pass keeps sharp: 168 triangles of the face
// mesh over points 0..124 of point set 1 (98 distinct points).
constexpr int kROITriangleCount = 168;
constexpr int kROIIndexCount = 3 * kROITriangleCount;
const std::array<uint16_t, kROIIndexCount>& roiFaceRegionIndices();

// A blur of input 0 by `blurRadius` pixels of it ("u_param".xy) while the
// draw flag is set; otherwise the picture is handed on. Version 1, view 0.
class ROIBlurRendererV1 : public fusion::SimpleRenderer {
public:
    ROIBlurRendererV1(fusion::FusionEngine* engine, const std::string& name);
    ~ROIBlurRendererV1() override;

    void render() override;
    float blurRadius() const { return blurRadius_; }

private:
    float blurRadius_ = 3.0f;
};

// Version 2's blur: the same uniform, but it binds no input texture, so it
// has no picture of its own to sample.
class ROIBlurRendererV2 : public fusion::SimpleRenderer {
public:
    ROIBlurRendererV2(fusion::FusionEngine* engine, const std::string& name);
    ~ROIBlurRendererV2() override;

    void render() override;
    void bindInputTextures() override {}
    float blurRadius() const { return blurRadius_; }

private:
    float blurRadius_ = 4.0f;
};

// Draws the sharp picture (input 0) through each face's mesh region over
// the blurred copy (input 1), in place: the blurred copy becomes the output.
// Without faces the picture is handed on. View 1 (no clear).
class ROIRendererV1 : public fusion::SimpleRenderer {
public:
    static constexpr int kVertexFloats = 4;  // position (2), texture coordinate (2)
    static constexpr uint32_t kVertexBytes = kFaceMeshPointCount * kVertexFloats * sizeof(float);
    static constexpr uint32_t kIndexBytes = kROIIndexCount * sizeof(uint16_t);

    ROIRendererV1(fusion::FusionEngine* engine, const std::string& name);
    ~ROIRendererV1() override;

    bool init() override;
    void render() override;

    void setFaces(const ROIFaces& faces) { faces_ = faces; }
    const ROIFaces& faces() const { return faces_; }
    const float* vertices() const { return vertices_.data(); }

private:
    ROIFaces faces_;
    bgfx::VertexLayout layout_;
    std::array<float, kFaceMeshPointCount * kVertexFloats> vertices_{};
    std::array<uint16_t, kROIIndexCount> indices_{};
};

// Marks each face rectangle into the alpha of its input, in place (alpha 0
// inside: keep sharp). It binds no input texture and its output is its
// input. Without faces the input is handed on. View 1 (no clear).
class ROIBlurFactorRenderer : public fusion::SimpleRenderer {
public:
    static constexpr int kVertexFloats = 5;  // position (3), texture coordinate (2)

    ROIBlurFactorRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~ROIBlurFactorRenderer() override;

    void render() override;
    void bindInputTextures() override {}
    void bindView() override;

    void setFaces(const ROIFaces& faces) { faces_ = faces; }
    const ROIFaces& faces() const { return faces_; }
    // The quad of the face drawn last.
    const std::array<float, 4 * kVertexFloats>& quad() const { return quad_; }
    static const std::array<uint16_t, 6>& quadIndices();

private:
    ROIFaces faces_;
    bgfx::VertexLayout layout_;
    std::array<float, 4 * kVertexFloats> quad_{};
};

// The sharp picture (input 0) where the mark of the factor pass (input 1's
// alpha, softened over "u_param".zw) says so, input 1 elsewhere. Without
// faces the picture is handed on. View 0.
class ROIRendererV2 : public fusion::SimpleRenderer {
public:
    ROIRendererV2(fusion::FusionEngine* engine, const std::string& name);
    ~ROIRendererV2() override;

    void render() override;

    void setFaces(const ROIFaces& faces) { faces_ = faces; }
    const ROIFaces& faces() const { return faces_; }
    // "u_param" as the last drawing render set it.
    const std::array<float, 4>& param() const { return param_; }

private:
    ROIFaces faces_;
    std::array<float, 4> param_{};
    float borderX_ = 4.0f;
    float borderY_ = 4.0f;
};

}  // namespace glimr
