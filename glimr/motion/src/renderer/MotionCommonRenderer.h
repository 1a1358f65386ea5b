#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimpleRenderer.h"
#include "TemplateItem.h"
#include "TriggerEngine.h"

namespace motion {

// One quad of a frame: a sticker element placed on the screen, on a face
// or on a hand.
struct CommonSingleStickerItem {
    int32_t valid = 1;
    int32_t blendMode = 0;
    // 1-based place in the template's list, plus 100 x the face or hand.
    int32_t order = 0;
    int32_t zIndex = 0;
    float alpha = 0;
    float x = 0;  // render pixels from the frame's centre
    float y = 0;
    float scale = 0;
    float angle = 0;  // radians, in the picture's orientation
    int32_t transformType = 0;
    int32_t rotateFlag = 0;
    // Corners 0..3 in device units with y growing downwards.
    std::array<FloatPair, 4> quad{};
    std::array<FloatPair, 4> texCoords{};
    std::array<float, 3> angleVector{};
    bgfx::TextureHandle texture = BGFX_INVALID_HANDLE;
};

// Where the placement of a face or hand sticker reads its points: a face's
// point set 0 or a hand's nine box points, in a picture of width x height.
struct PlacementSource {
    std::vector<FloatPair> points;
    float width = 0;
    float height = 0;
};

// What a placement met that the template should not hold.
struct PlacementFaults {
    bool pivotOutOfRange = false;
    bool negativeAlignPoint = false;
};

// Placement steps of a face or hand sticker, on their own so that they can
// be judged without drawing.
float stickerScale(const TemplateElement& element, const PlacementSource& source,
                   PlacementFaults* faults);
FloatPair stickerAnchor(const TemplateElement& element, const PlacementSource& source,
                        PlacementFaults* faults);
// The corners and texture coordinates from the element's size, anchor or
// position, scale and scale anchor, in the render-size factors it holds.
void buildStickerQuad(const TemplateElement& element, CommonSingleStickerItem* item);

// Draws the sticker elements of a motion template over the frame, one quad
// per pass: screen stickers once, face and hand stickers once per face or
// hand they are triggered for. Each frame it first runs its trigger engine
// and ticks the template's clock. With no quad the frame passes unchanged.
// Render thread only.
class MotionCommonRenderer : public fusion::FrameBufferFetchRenderer {
public:
    static constexpr int kUniformFloats = 40;  // 10 vec4 entries
    static constexpr int kVertexFloats = 240;  // 40 vertices; one quad is used
    static constexpr int kVertexStride = 6;    // position 3, texture coordinate 3
    static constexpr int kIndexCount = 60;
    static constexpr int kFacePointCount = 95;
    static constexpr int kHandPointCount = 9;

    MotionCommonRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~MotionCommonRenderer() override;

    bool init() override;
    void render() override;
    void release() override;
    unsigned getPassCount() override { return unsigned(items_.size()); }
    void setupPass(int pass) override;

    void setTemplate(const std::shared_ptr<TemplateItem>& item) { template_ = item; }
    const std::shared_ptr<TemplateItem>& templateItem() const { return template_; }
    void setFaceData(const FaceList& faces) { faces_ = faces; }
    void setHandData(const HandList& hands) { hands_ = hands; }

    const std::vector<std::shared_ptr<CommonSingleStickerItem>>& items() const { return items_; }
    const std::shared_ptr<TriggerEngine>& triggerEngine() const { return triggerEngine_; }
    // What the last pass sent: "u_param", "u_param1", "u_param2" and the
    // two arrays (10 vec4 entries each), and its vertices.
    const std::array<float, 4>& sentParam() const { return param_; }
    const std::array<float, 4>& sentParam1() const { return param1_; }
    const std::array<float, 4>& sentParam2() const { return param2_; }
    const std::vector<float>& sentAnchorScale() const { return anchorScale_; }
    const std::vector<float>& sentAngle() const { return angles_; }
    const std::vector<float>& vertices() const { return vertices_; }

private:
    void buildItems();
    void addScreenItem(TemplateElement& element, int32_t order);
    void addPlacedItem(TemplateElement& element, int32_t order, const PlacementSource& source,
                       float angle);
    void warnOnce(const PlacementFaults& faults);

    std::shared_ptr<TemplateItem> template_;
    int32_t rotateFlag_ = 0;
    float renderWidth_ = 0;
    float renderHeight_ = 0;
    std::vector<float> anchorScale_;
    std::vector<float> angles_;
    int32_t blendMode_ = 0;
    int32_t valid_ = 0;
    float alpha_ = 0;
    std::vector<std::shared_ptr<CommonSingleStickerItem>> items_;
    FaceList faces_;
    HandList hands_;
    bgfx::VertexLayout layout_;
    std::vector<float> vertices_;
    std::vector<uint16_t> indices_;
    std::shared_ptr<TriggerEngine> triggerEngine_;
    std::array<float, 4> param_{};
    std::array<float, 4> param1_{};
    std::array<float, 4> param2_{};
    // Template faults are reported once per template.
    std::weak_ptr<TemplateItem> warnedTemplate_;
    PlacementFaults warned_;
};

}  // namespace motion
