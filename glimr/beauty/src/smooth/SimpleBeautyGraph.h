#pragma once

#include <memory>
#include <string>

#include "BeautySmoothRenderer.h"
#include "GlimrTypes.h"
#include "RenderGraph.h"
#include "SimpleRenderer.h"
#include "TwoPassSamplingGraph.h"

namespace glimr {

// The skin-smoothing stage of the root chain ("simple"): the aspect crop of
// the input, its blur at the reduced size, the edge measure with its own
// blur, and the composite that blends them with the full picture, the tone
// curve and the colour lookup image:
//   crop -> smoothBlur, border, smooth
//   smoothBlur -> border, smooth
//   border -> borderBlur -> smooth
// It is active while the composite is. Marked for rebuild when a setter
// switches the composite on or off. Render thread only.
class SimpleBeautyGraph : public fusion::RenderGraph {
public:
    SimpleBeautyGraph(fusion::FusionEngine* engine, const std::string& name);
    ~SimpleBeautyGraph() override;

    bool isEnabled() override;
    // Rebuilds the node set, only when marked.
    void updateGraph() override;

    // Type 1 the smoothing strength, type 2 the lookup strength, each
    // clamped to 0..1; other types change nothing.
    void setSmoothParam(SimpleBeautyType type, float value);
    void setLookupPath(const std::string& path);
    // Reaches the composite's lookup image too, but never marks the graph.
    void setLookUpFaceColorPath(const std::string& path);
    void setTextureSize(int width, int height);
    // The display stage right after this graph, or null: see
    // BeautySmoothRenderer::presentThrough.
    void presentThrough(fusion::DisplayRenderer* display) { smooth_->presentThrough(display); }
    void setEqualizationEnable(bool enabled);
    void setEqualizationParam1(float low);
    void setEqualizationParam2(float high);
    // The CIE lightness of (c0, c1, c2) for the tone curve; c3 is not used.
    void setSkinColor(float c0, float c1, float c2, float c3);

    fusion::CropRenderer* crop() const { return crop_.get(); }
    BeautyBlurRenderer* smoothBlur() const { return smoothBlur_.get(); }
    BeautyBorderRenderer* border() const { return border_.get(); }
    BeautyBlurRenderer* borderBlur() const { return borderBlur_.get(); }
    BeautySmoothRenderer* smooth() const { return smooth_.get(); }

private:
    // Marks the graph when the composite's state differs from `before`.
    void markIfFlipped(bool before);

    std::shared_ptr<fusion::CropRenderer> crop_;
    std::shared_ptr<BeautyBlurRenderer> smoothBlur_;
    std::shared_ptr<BeautyBorderRenderer> border_;
    std::shared_ptr<BeautyBlurRenderer> borderBlur_;
    std::shared_ptr<BeautySmoothRenderer> smooth_;
};

}  // namespace glimr
