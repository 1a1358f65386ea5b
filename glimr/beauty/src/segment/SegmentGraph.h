#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChromeKeyRenderer.h"
#include "GlimrTypes.h"
#include "RenderGraph.h"
#include "SegmentRenderer.h"
#include "SimpleRenderer.h"
#include "TwoPassSamplingGraph.h"

namespace glimr {

// The segmentation stage of the root chain ("segment"): the picture, a
// blurred copy at 0.4 of its size, and in colour-key mode the colour-key
// pass, composed by the segment pass:
//   input -> segment; input -> small -> deepblur -> deepblur2 -> segment
//   colour key only: input -> zcolorKey -> segment
// Active while the segment pass is. The graph never marks itself: the
// filter manager marks it after a mode change or when a setter switches it
// on or off. Render thread only.
class SegmentGraph : public fusion::RenderGraph {
public:
    SegmentGraph(fusion::FusionEngine* engine, const std::string& name);
    ~SegmentGraph() override;

    bool isEnabled() override;
    // Sizes the reduced copy for the new inputs.
    void inputsChanged() override;
    // Rebuilds the node set of the mode, only when marked.
    void updateGraph() override;

    // Mask mode (1), the one in which the filter manager hands masks over.
    bool isSegmentOn() const { return segmentMode_ == SegmentRenderer::kMaskMode; }
    // 1 the feature, 2 the mode, 3 the similarity (value / 1000, 0..1), 4
    // the key colour; other types store nothing. Every call hands the key
    // and segment uniforms over again.
    void setSegmentType(SegmentType type, int value);

    int segmentMode() const { return segmentMode_; }
    fusion::SimpleRenderer* input() const { return input_.get(); }
    SegmentRenderer* segment() const { return segment_.get(); }
    BeautyBlurRenderer* deepblur() const { return deepblur_.get(); }
    BeautyBlurRenderer* deepblur2() const { return deepblur2_.get(); }
    fusion::SimpleRenderer* small() const { return small_.get(); }
    ChromeKeyRenderer* colorKey() const { return colorKey_.get(); }

private:
    std::shared_ptr<fusion::SimpleRenderer> input_;
    std::shared_ptr<SegmentRenderer> segment_;
    std::shared_ptr<BeautyBlurRenderer> deepblur_;
    std::shared_ptr<BeautyBlurRenderer> deepblur2_;
    std::shared_ptr<fusion::SimpleRenderer> small_;
    std::shared_ptr<ChromeKeyRenderer> colorKey_;
    int segmentMode_ = SegmentRenderer::kMaskMode;
};

}  // namespace glimr
