#include "TwoPassSamplingGraph.h"

#include <algorithm>
#include <cmath>

namespace glimr {

namespace {

// A step this small would sample the texel itself: the pass is skipped.
constexpr float kStepOff = 0.01f;
constexpr float kBeautyBlurStep = 1.5f;

}  // namespace

std::pair<int, int> reducedSize(int width, int height) {
    const int shortSide = std::min(width, height);
    if (shortSide <= 0)
        return {0, 0};
    const float scale = std::min(1.0f, float(kReducedShortSide) / float(shortSide));
    return {int(float(width) * scale), int(float(height) * scale)};
}

TwoPassSamplingGraph::TwoPassSamplingGraph(fusion::FusionEngine* engine, const std::string& name,
                                           const std::string& vertexShader,
                                           const std::string& fragmentShader)
    : RenderGraph(engine, name),
      first_(std::make_shared<fusion::SimpleRenderer>(engine, getNodeName("first"), vertexShader,
                                                      fragmentShader, 0)),
      second_(std::make_shared<fusion::SimpleRenderer>(engine, getNodeName("second"), vertexShader,
                                                       fragmentShader, 0)) {}

TwoPassSamplingGraph::~TwoPassSamplingGraph() {
    // The nodes point at the passes: drop them first.
    RenderGraph::clear();
}

void TwoPassSamplingGraph::setInputs(const std::vector<fusion::FrameBuffer*>& inputs) {
    RenderGraph::setInputs(inputs);
    const std::pair<int, int> size = getSize();
    first_->setSize(size.first, size.second);
    second_->setSize(size.first, size.second);
    if (size.first <= 0 || size.second <= 0)
        return;
    first_->setVec4("u_texelOffset", 0, verticalStep_ / float(size.second), 0, 0);
    second_->setVec4("u_texelOffset", horizontalStep_ / float(size.first), 0, 0, 0);
}

void TwoPassSamplingGraph::updateGraph() {
    if (!needUpdate())
        return;
    clear();
    addNode(first_.get(), getNodeName("first"));
    addNode(second_.get(), getNodeName("second"));
    link(first_.get(), second_.get());
    RenderGraph::updateGraph();
}

void TwoPassSamplingGraph::setVerticalStep(float step) {
    verticalStep_ = step;
    first_->setDrawFlag(std::fabs(step) > kStepOff);
}

void TwoPassSamplingGraph::setHorizontalStep(float step) {
    horizontalStep_ = step;
    second_->setDrawFlag(std::fabs(step) > kStepOff);
}

BeautyBlurRenderer::BeautyBlurRenderer(fusion::FusionEngine* engine, const std::string& name)
    : TwoPassSamplingGraph(engine, name, "vs_filter_NQBeautyV5Blur", "fs_filter_NQBeautyV5Blur") {
    setVerticalStep(kBeautyBlurStep);
    setHorizontalStep(kBeautyBlurStep);
}

BeautyBlurRenderer::~BeautyBlurRenderer() = default;

std::pair<int, int> BeautyBlurRenderer::getSize() {
    return reducedSize(width_, height_);
}

BeautyBorderRenderer::BeautyBorderRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_filter_NQBeautyV5Border", "fs_filter_NQBeautyV5Border", 0) {}

BeautyBorderRenderer::~BeautyBorderRenderer() = default;

std::pair<int, int> BeautyBorderRenderer::getSize() {
    const std::pair<int, int> input = getInputSize();
    return reducedSize(input.first, input.second);
}

}  // namespace glimr
