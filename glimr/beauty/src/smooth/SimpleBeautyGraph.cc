/*
 * Wires the simple beauty graph: a crop of the input, a blur of the crop, an edge measure from the
 * crop and its blur, a blur of that measure, and the composite that mixes them all. The graph is
 * enabled exactly when the composite is. Setters that can switch the composite on or off compare
 * its state before and after, and mark the graph for a rebuild only when it flipped; the other
 * setters only forward values to the composite or the crop.
 */
#include "SimpleBeautyGraph.h"

#include <algorithm>

#include "ToneCurve.h"
#include "quillon/Logger.h"

namespace glimr {

SimpleBeautyGraph::SimpleBeautyGraph(fusion::FusionEngine* engine, const std::string& name)
    : RenderGraph(engine, name),
      crop_(std::make_shared<fusion::CropRenderer>(engine, getNodeName("crop"))),
      smoothBlur_(std::make_shared<BeautyBlurRenderer>(engine, getNodeName("smoothBlur"))),
      border_(std::make_shared<BeautyBorderRenderer>(engine, getNodeName("border"))),
      borderBlur_(std::make_shared<BeautyBlurRenderer>(engine, getNodeName("borderBlur"))),
      smooth_(std::make_shared<BeautySmoothRenderer>(engine, getNodeName("smooth"))) {
    crop_->setCropType(0);
}

SimpleBeautyGraph::~SimpleBeautyGraph() {
    // The nodes point at the members: drop them first.
    RenderGraph::clear();
}

bool SimpleBeautyGraph::isEnabled() {
    return smooth_->isEnabled();
}

void SimpleBeautyGraph::updateGraph() {
    if (!needUpdate())
        return;
    // Dropping the previous nodes and links first lets the whole wiring be added again from
    // scratch.
    clear();
    QLN_LOGI("SimpleBeautyGraph %s", "initGraph");
    addNode(crop_.get(), getNodeName("crop"));
    addNode(smoothBlur_.get(), getNodeName("smoothBlur"));
    addNode(border_.get(), getNodeName("border"));
    addNode(borderBlur_.get(), getNodeName("borderBlur"));
    addNode(smooth_.get(), getNodeName("smooth"));
    // A node takes its inputs in the order its predecessors render: border
    // gets (crop, smoothBlur), smooth (crop, smoothBlur, borderBlur).
    link(crop_.get(), smoothBlur_.get());
    link(crop_.get(), border_.get());
    link(smoothBlur_.get(), border_.get());
    link(border_.get(), borderBlur_.get());
    link(crop_.get(), smooth_.get());
    link(smoothBlur_.get(), smooth_.get());
    link(borderBlur_.get(), smooth_.get());
    // The two blur nodes bring themselves up to date before the base class processes the node set.
    smoothBlur_->updateGraph();
    borderBlur_->updateGraph();
    RenderGraph::updateGraph();
}

// For example, raising the blur strength from 0 to 0.5 with no lookup set turns the composite on
// and marks the graph; going from 0.5 to 0.7 marks nothing.
void SimpleBeautyGraph::markIfFlipped(bool before) {
    if (smooth_->isEnabled() != before)
        setNeedUpdate();
}

void SimpleBeautyGraph::setSmoothParam(SimpleBeautyType type, float value) {
    const bool before = smooth_->isEnabled();
    // Values are clamped to 0..1 (1.3 becomes 1.0, -0.2 becomes 0.0); for any other type nothing
    // is stored and nothing is marked.
    const float strength = std::max(std::min(value, 1.0f), 0.0f);
    if (type == kSimpleBeautySmooth)
        smooth_->setBlurStrength(strength);
    else if (type == kSimpleBeautyFilter)
        smooth_->setLookupStrength(strength);
    markIfFlipped(before);
}

void SimpleBeautyGraph::setLookupPath(const std::string& path) {
    const bool before = smooth_->isEnabled();
    smooth_->setLookUpLeftPath(path);
    markIfFlipped(before);
}

void SimpleBeautyGraph::setLookUpFaceColorPath(const std::string& path) {
    smooth_->setLookUpLeftPath(path);
}

void SimpleBeautyGraph::setTextureSize(int width, int height) {
    // The size goes only to the crop pass; the other passes take their sizes from their inputs.
    crop_->updateCropSize(width, height);
}

void SimpleBeautyGraph::setEqualizationEnable(bool enabled) {
    smooth_->setEqualizationEnabled(enabled);
}

void SimpleBeautyGraph::setEqualizationParam1(float low) {
    smooth_->setEqualizationParam1(low);
}

void SimpleBeautyGraph::setEqualizationParam2(float high) {
    smooth_->setEqualizationParam2(high);
}

void SimpleBeautyGraph::setSkinColor(float c0, float c1, float c2, float /*c3*/) {
    // Only the first three components feed the lightness, and the composite uses it at its next
    // render, and only while equalisation is on.
    smooth_->setSkinLightness(skinLightness(c0, c1, c2));
}

}  // namespace glimr
