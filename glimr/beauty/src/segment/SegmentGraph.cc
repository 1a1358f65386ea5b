/*
 * Rebuilds the segmentation graph from six passes that are all created up front, so a mode change
 * only changes which nodes and links are added at the next marked update. The colour-key pass is
 * added and wired only in colour-key mode. A change of input size resizes the reduced copy.
 * Integer settings are routed to the segment pass or the colour-key pass, and both then push their
 * uniforms again.
 */
#include "SegmentGraph.h"

#include <algorithm>
#include <cmath>

namespace glimr {

namespace {

// The blurred copy is made from a picture this much smaller on each side.
constexpr double kSmallScale = 0.4;

}  // namespace

// Every pass, the colour-key one included, exists from construction on, so switching mode never
// creates or destroys a renderer.
SegmentGraph::SegmentGraph(fusion::FusionEngine* engine, const std::string& name)
    : RenderGraph(engine, name),
      input_(std::make_shared<fusion::SimpleRenderer>(engine, getNodeName("input"), "vs_simple",
                                                      "fs_simple", 0)),
      segment_(std::make_shared<SegmentRenderer>(engine, getNodeName("segment"))),
      deepblur_(std::make_shared<BeautyBlurRenderer>(engine, getNodeName("deepblur"))),
      deepblur2_(std::make_shared<BeautyBlurRenderer>(engine, getNodeName("deepblur2"))),
      small_(std::make_shared<fusion::SimpleRenderer>(engine, getNodeName("small"), "vs_simple",
                                                      "fs_simple", 0)),
      colorKey_(std::make_shared<ChromeKeyRenderer>(engine, getNodeName("zcolorKey"))) {}

SegmentGraph::~SegmentGraph() {
    // The nodes point at the members: drop them first.
    RenderGraph::clear();
}

bool SegmentGraph::isEnabled() {
    return segment_->isEnabled();
}

// The reduced copy is rounded to whole pixels: a 1280 x 720 input gives lround(512) x lround(288),
// so 512 x 288.
void SegmentGraph::inputsChanged() {
    small_->setSize(int(std::lround(kSmallScale * width_)),
                    int(std::lround(kSmallScale * height_)));
    small_->setDrawFlag(true);
}

void SegmentGraph::updateGraph() {
    if (!needUpdate())
        return;
    // Dropping the previous nodes and links first keeps a colour-key node from a former mode out
    // of a mask-mode graph.
    clear();
    addNode(input_.get(), getNodeName("input"));
    addNode(small_.get(), getNodeName("small"));
    addNode(deepblur_.get(), getNodeName("deepblur"));
    addNode(deepblur2_.get(), getNodeName("deepblur2"));
    addNode(segment_.get(), getNodeName("segment"));
    // The segment pass takes its inputs in the order their producers
    // render: the picture, (the colour key,) the blurred copy.
    link(input_.get(), segment_.get());
    link(input_.get(), small_.get());
    link(small_.get(), deepblur_.get());
    link(deepblur_.get(), deepblur2_.get());
    link(deepblur2_.get(), segment_.get());
    if (segmentMode_ == SegmentRenderer::kColorKeyMode) {
        addNode(colorKey_.get(), getNodeName("zcolorKey"));
        link(input_.get(), colorKey_.get());
        link(colorKey_.get(), segment_.get());
    }
    // The two blur nodes bring themselves up to date before the base class processes the node set.
    deepblur_->updateGraph();
    deepblur2_->updateGraph();
    RenderGraph::updateGraph();
}

void SegmentGraph::setSegmentType(SegmentType type, int value) {
    switch (type) {
        case kSegmentFeature:
            segment_->setFeature(value);
            break;
        case kSegmentMode:
            // The mode is stored here as well as in the segment pass, because updateGraph and
            // isSegmentOn read it from the graph.
            segmentMode_ = value;
            segment_->setMaskMode(value);
            break;
        case kSegmentSimilarity:
            // The value is in thousandths: 580 gives 0.58, 1500 is clamped to 1.0 and -20 to 0.0.
            colorKey_->setSimilarity(std::max(std::min(float(value) / 1000.0f, 1.0f), 0.0f));
            break;
        case kSegmentColorKey:
            colorKey_->setKeyColor(value);
            break;
        default:
            break;
    }
    // updateUniforms writes the feature and the mask mode into u_feature, so a feature or mode
    // change reaches the program only through this call.
    colorKey_->applyKeyUniforms();
    segment_->updateUniforms();
}

}  // namespace glimr
