#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FaceReshapeSupport.h"
#include "FrameBuffer.h"
#include "GlimrTypes.h"
#include "JsonResource.h"
#include "SimpleRenderer.h"

namespace glimr {

class FaceAnalyzingManager;

// Reshapes the faces of the picture: the region adjustments of the
// FaceAdjustType strengths (one adjust pass per person into a 65 x 65
// displacement map of the square crop) and the template deformations of
// the three reshape items (mesh passes of up to 100 deformations into a
// second 65 x 65 map of the picture), then one pass of the picture through
// a 66 x 66 grid moved by the two maps. The template deformations of a
// person the tracker loses fade out over 8 frames; its region adjustments
// hold for those frames. Without persons, or without any active strength,
// the picture passes through untouched. Render thread only.
//
// The maps hold, per node, where the output samples the input relative to
// itself: x in red (high byte) and green (low byte), y in blue and alpha,
// 32768 meaning no movement, a quarter of the map's side at the ends.
class FaceAdjustMeshRenderer : public fusion::SimpleRenderer {
public:
    static constexpr int kMapSide = 65;
    static constexpr int kGridCells = 66;
    static constexpr int kGridVertexCount = kGridCells * 2 * (kGridCells + 1);
    static constexpr int kGridIndexCount = 3 * (kGridVertexCount - 2);
    static constexpr int kFloatsPerVertex = 4;
    static constexpr int kMaxBatchEntries = 30;
    static constexpr int kMaxPassEntries = 100;
    static constexpr int kItemCount = 3;
    // Where the reshape items live under the resource root, in item order.
    static const char* const kItemFolder;
    static const char* const kItemNames[kItemCount];

    // One mesh pass's worth of deformations, in item and entry order.
    using Batch = std::vector<std::shared_ptr<FaceMetaDistortion>>;

    FaceAdjustMeshRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~FaceAdjustMeshRenderer() override;

    bool init() override;
    bool isEnabled() override;
    void render() override;
    void release() override;

    void setFaceAdjustStrength(FaceAdjustType type, float value);
    // 0..1; a change below 0.001 is ignored.
    void setFaceMeshStrength(FaceMeshType type, float value);
    void setFaceData(const std::vector<std::shared_ptr<FaceAnalyzingManager>>& faces);

    void setImageSize(float width, float height);
    void buildGrid();
    // The deformations with a strength in force, cut into batches of 30;
    // the three items whole when that gives as many batches as items.
    std::vector<Batch> makeBatches() const;

    // For tests and benchmarks.
    const FaceAdjustStrengths& adjustStrengths() const { return adjustStrengths_; }
    float meshStrength(int type) const { return meshStrengths_[size_t(type)]; }
    const std::vector<std::shared_ptr<FaceMeshSingleItem>>& baseItems() const { return baseItems_; }
    const std::vector<std::shared_ptr<FaceMeshSingleItem>>& workingItems() const {
        return workingItems_;
    }
    const float* gridVertices() const { return gridVertices_.data(); }
    const uint16_t* gridIndices() const { return gridIndices_.data(); }
    std::pair<float, float> imageSize() const { return {imageSize_[0], imageSize_[1]}; }
    std::pair<float, float> cropOffset() const { return {cropOffset_[0], cropOffset_[1]}; }
    // Grids built since construction.
    int gridBuilds() const { return gridBuilds_; }
    int adjustPassCount() const { return adjustPassCount_; }
    int meshPassCount() const { return meshPassCount_; }
    // Entries handed to each mesh pass of the last frame.
    const std::vector<int>& meshPassEntries() const { return meshPassEntries_; }
    // The maps the final pass of the last frame sampled (0 or 1 of each pair).
    int finalAdjustMap() const { return adjustPassCount_ % 2; }
    int finalMeshMap() const { return meshPassCount_ % 2; }
    fusion::FrameBuffer* adjustMap(int index) const;
    fusion::FrameBuffer* meshMap(int index) const;
    // The two vec4 of every record of the last mesh pass.
    const float* itemUniforms() const { return itemUniforms_.data(); }

private:
    struct PassRecord {
        const Batch* batch;
        std::shared_ptr<FaceDetectorFeature> sample;
        float weight;
    };

    void loadItems();
    void applyMeshStrength(int type, float value, bool force);
    bool hasAdjust() const;
    void obtainMaps();
    void releaseMaps();
    void drawAdjustPasses(const PersonList& persons);
    bool setupAdjustPass(FaceAnalyzingManager& person);
    void drawMeshPass(const PassRecord& record);
    void drawFinalPass(int passMask);
    void passThrough();

    std::shared_ptr<fusion::SimpleRenderer> adjustRenderer_;
    std::vector<fusion::FrameBufferRef> adjustMaps_;
    int adjustPassCount_ = 0;
    FaceAdjustStrengths adjustStrengths_;
    float meshParam_ = 2.0f;
    std::shared_ptr<fusion::SimpleRenderer> meshRenderer_;
    std::vector<fusion::FrameBufferRef> meshMaps_;
    int meshPassCount_ = 0;
    std::array<float, kItemCount> meshStrengths_ = {0, 0, 0};
    std::vector<std::shared_ptr<FaceMeshSingleItem>> baseItems_;
    std::vector<std::shared_ptr<FaceMeshSingleItem>> workingItems_;
    std::array<float, 8 * kMaxPassEntries> itemUniforms_ = {};
    bgfx::VertexLayout gridLayout_;
    std::vector<float> gridVertices_;
    std::vector<uint16_t> gridIndices_;
    std::vector<std::shared_ptr<FaceAnalyzingManager>> faces_;
    float cropOffset_[2] = {0, 0};
    float cropSize_[2] = {0, 0};
    float imageSize_[2] = {0, 0};
    PeopleList people_;
    float boundFix_ = 1.0f;
    float angleFadeThreshold_ = 0.4f;
    int gridBuilds_ = 0;
    std::vector<int> meshPassEntries_;
};

}  // namespace glimr
