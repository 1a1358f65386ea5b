#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "FaceGeometry.h"
#include "SimpleRenderer.h"

namespace glimr {

class FaceAnalyzingManager;
class HandAnalyzing;

// A diagnostic pass drawn in place: its output is the first input's frame
// buffer, and it samples no input, so whatever it draws lands on top of the
// incoming picture, which then travels on. Positions are handed over as
// (2x/w - 1, 2y/h - 1) of the picture; the programs turn y over.
class InPlaceOverlayRenderer : public fusion::SimpleRenderer {
public:
    InPlaceOverlayRenderer(fusion::FusionEngine* engine, const std::string& name,
                           const std::string& vertexShader, const std::string& fragmentShader);

    void bindInputTextures() override {}
    void bindView() override;

protected:
    // The renderer's render state as constructed.
    const uint64_t baseState_;
};

// Outlines every recognised hand's box and logs its gesture label; with no
// hand, logs "hand gesture = none" and passes the picture on.
class HandDebugRenderer : public InPlaceOverlayRenderer {
public:
    HandDebugRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~HandDebugRenderer() override;

    bool isEnabled() override { return debugOn_; }
    void render() override;

    void setHandData(const std::vector<std::shared_ptr<HandAnalyzing>>& hands);
    void setDebugOn(bool on) { debugOn_ = on; }
    // The label of a gesture code as the table holds it ("" when absent).
    std::string gestureLabel(int32_t code) const;
    size_t gestureLabelCount() const { return gestureLabels_.size(); }

private:
    void drawHand(const HandAnalyzing& hand);

    std::vector<std::shared_ptr<HandAnalyzing>> hands_;
    uint16_t boxIndices_[8];
    GRPoint boxVertices_[8] = {};
    bgfx::VertexLayout layout_;
    bool debugOn_ = false;
    std::unordered_map<int32_t, std::string> gestureLabels_;
};

// Draws point set 1 of every tracked face as dots (mode 2) or the face
// mesh's triangle edges as lines (mode 1).
class FacePointDebugRenderer : public InPlaceOverlayRenderer {
public:
    static constexpr int kModeLines = 1;
    static constexpr int kModePoints = 2;

    FacePointDebugRenderer(fusion::FusionEngine* engine, const std::string& name, int mode);

    bool isEnabled() override { return debugOn_; }
    void render() override;

    void setDebugOn(bool on) { debugOn_ = on; }
    void setFaceData(const std::vector<std::shared_ptr<FaceAnalyzingManager>>& faces);
    // Whether the last render drew (false: the picture passed through).
    bool drewLastFrame() const { return enabled_; }

private:
    void drawFace(const FaceAnalyzingManager& face);

    static constexpr int kMeshPoints = kFaceMeshPointCount;
    static constexpr int kLineVertices = 2 * kFaceMeshIndexCount;

    int mode_;
    std::vector<std::shared_ptr<FaceAnalyzingManager>> faces_;
    std::vector<GRPoint> lineVertices_;
    std::vector<uint16_t> lineIndices_;
    std::vector<GRPoint> pointVertices_;
    std::vector<uint16_t> pointIndices_;
    uint16_t triangles_[kFaceMeshIndexCount];
    bgfx::VertexLayout pointLayout_;
    bool debugOn_ = false;
    bool enabled_ = false;
};

}  // namespace glimr
