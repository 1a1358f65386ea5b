/*
 * Builds a two-pass separable sampling graph, plus the blur and border stages that work at the
 * reduced size. Each SamplingPass may hold a whole-texel program next to its base program, and
 * getProgram picks between them on every draw. The graph's step setters store the step that drives
 * that choice and switch a pass off for tiny steps. inputsChanged turns the stored steps into
 * per-axis texel offsets, so a new step reaches the shader only at the next inputsChanged.
 * updateGraph links first into second only when the graph is marked.
 */
#include "TwoPassSamplingGraph.h"

#include <algorithm>
#include <cmath>

#include "ResourceManager.h"

namespace glimr {

namespace {

// A step this small would sample the texel itself: the pass is skipped.
constexpr float kStepOff = 0.01f;
// Equal to kWholeTexelStep, so both blur passes use the whole-texel program whenever it applies.
constexpr float kBeautyBlurStep = 1.5f;

}  // namespace

// Worked case: 1920 x 1080 gives s = 360/1080 and 640 x 360. 320 x 180 has a short side under 360,
// so s is 1 and the size is kept.
std::pair<int, int> reducedSize(int width, int height) {
    const int shortSide = std::min(width, height);
    // Guards the division below against an empty or negative size.
    if (shortSide <= 0)
        return {0, 0};
    const float scale = std::min(1.0f, float(kReducedShortSide) / float(shortSide));
    return {int(float(width) * scale), int(float(height) * scale)};
}

SamplingPass::SamplingPass(fusion::FusionEngine* engine, const std::string& name,
                           const std::string& vertexShader, const std::string& fragmentShader,
                           const std::string& texelFragmentShader)
    : SimpleRenderer(engine, name, vertexShader, fragmentShader, 0),
      texelFragmentShader_(texelFragmentShader) {}

// The qualified call runs this class's release, so the texel program is destroyed along with the
// base's resources.
SamplingPass::~SamplingPass() {
    SamplingPass::release();
}

bool SamplingPass::init() {
    // A repeated init first drops the previous texel program so handles do not pile up. An empty
    // shader name leaves the handle invalid, and the pass then always uses its base program.
    if (bgfx::isValid(texelProgram_))
        bgfx::destroy(texelProgram_);
    texelProgram_ = BGFX_INVALID_HANDLE;
    if (!texelFragmentShader_.empty())
        texelProgram_ = loadProgram(vertexShader_.c_str(), texelFragmentShader_.c_str());
    return SimpleRenderer::init();
}

void SamplingPass::release() {
    if (bgfx::isValid(texelProgram_)) {
        bgfx::destroy(texelProgram_);
        texelProgram_ = BGFX_INVALID_HANDLE;
    }
    SimpleRenderer::release();
}

// Only input 0, only with a loaded texel program, and only at a step of exactly 1.5. A float holds
// 1.5 exactly, so the equality test is exact.
bool SamplingPass::readsAtTexelCentres(size_t index) const {
    return index == 0 && bgfx::isValid(texelProgram_) && step_ == kWholeTexelStep;
}

// Chosen again on each draw, so one pass can change programs when its step or size changes.
bgfx::ProgramHandle SamplingPass::getProgram() {
    return readsWholeTexels() ? texelProgram_ : SimpleRenderer::getProgram();
}

// Both passes share one set of shaders. Their node names come from getNodeName, so updateGraph can
// re-add them under the same names.
TwoPassSamplingGraph::TwoPassSamplingGraph(fusion::FusionEngine* engine, const std::string& name,
                                           const std::string& vertexShader,
                                           const std::string& fragmentShader,
                                           const std::string& texelFragmentShader)
    : RenderGraph(engine, name),
      first_(std::make_shared<SamplingPass>(engine, getNodeName("first"), vertexShader,
                                            fragmentShader, texelFragmentShader)),
      second_(std::make_shared<SamplingPass>(engine, getNodeName("second"), vertexShader,
                                             fragmentShader, texelFragmentShader)) {}

TwoPassSamplingGraph::~TwoPassSamplingGraph() {
    // The nodes point at the passes: drop them first.
    RenderGraph::clear();
}

void TwoPassSamplingGraph::inputsChanged() {
    // getSize is virtual: the blur answers with the reduced size of its own width and height.
    const std::pair<int, int> size = getSize();
    first_->setSize(size.first, size.second);
    second_->setSize(size.first, size.second);
    // With no size, the passes are still sized but their offsets keep their old values rather than
    // being divided by zero.
    if (size.first <= 0 || size.second <= 0)
        return;
    // Offsets are in texture coordinates. A vertical step of 1.5 over a height of 360 gives
    // 1.5/360 on y; the second pass gets its step over the width, on x.
    first_->setVec4("u_texelOffset", 0, verticalStep_ / float(size.second), 0, 0);
    second_->setVec4("u_texelOffset", horizontalStep_ / float(size.first), 0, 0, 0);
}

void TwoPassSamplingGraph::updateGraph() {
    if (!needUpdate())
        return;
    // The rebuild drops every node and re-adds both passes under the same names, so repeated
    // rebuilds give the same two-node chain.
    clear();
    addNode(first_.get(), getNodeName("first"));
    addNode(second_.get(), getNodeName("second"));
    link(first_.get(), second_.get());
    RenderGraph::updateGraph();
}

void TwoPassSamplingGraph::setVerticalStep(float step) {
    verticalStep_ = step;
    first_->setStep(step);
    // The step is stored even when the pass is switched off, so the program choice still sees it
    // if the pass comes back on.
    first_->setDrawFlag(std::fabs(step) > kStepOff);
}

void TwoPassSamplingGraph::setHorizontalStep(float step) {
    horizontalStep_ = step;
    second_->setStep(step);
    second_->setDrawFlag(std::fabs(step) > kStepOff);
}

BeautyBlurRenderer::BeautyBlurRenderer(fusion::FusionEngine* engine, const std::string& name)
    : TwoPassSamplingGraph(engine, name, "vs_filter_NQBeautyV5Blur", "fs_filter_NQBeautyV5Blur",
                           "fs_filter_NQBeautyV5BlurTexels") {
    setVerticalStep(kBeautyBlurStep);
    setHorizontalStep(kBeautyBlurStep);
}

BeautyBlurRenderer::~BeautyBlurRenderer() = default;

// width_ and height_ come from the base; the result is the same reduction that reducedSize gives
// any picture.
std::pair<int, int> BeautyBlurRenderer::getSize() {
    return reducedSize(width_, height_);
}

BeautyBorderRenderer::BeautyBorderRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_filter_NQBeautyV5Border", "fs_filter_NQBeautyV5Border", 0) {
    // Input 1, the blurred copy, is read at texel centres.
    setReadAtTexelCentres(1, true);
}

BeautyBorderRenderer::~BeautyBorderRenderer() = default;

std::pair<int, int> BeautyBorderRenderer::getSize() {
    // Sized from its input, so a full-size picture and an already reduced one both end at the
    // reduced size; for example, 640 x 360 keeps s = 1.
    const std::pair<int, int> input = getInputSize();
    return reducedSize(input.first, input.second);
}

}  // namespace glimr
