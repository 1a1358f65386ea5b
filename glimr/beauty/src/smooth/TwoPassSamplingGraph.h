#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RenderGraph.h"
#include "SimpleRenderer.h"

namespace glimr {

// The short side of the reduced picture the blur and border passes work
// on: larger pictures are scaled down to it, smaller ones keep their size.
constexpr int kReducedShortSide = 360;

// (trunc(w s), trunc(h s)) with s = min(1, 360 / min(w, h)); (0, 0) for a
// picture of no size.
std::pair<int, int> reducedSize(int width, int height);

// Two passes of one program, "first" then "second", each sampling along one
// axis: the first vertically by `verticalStep` texels, the second
// horizontally by `horizontalStep`, both at the graph's size (getSize).
// A step of 0.01 texels or less switches its pass off (the pass hands its
// input on). Render thread only.
class TwoPassSamplingGraph : public fusion::RenderGraph {
public:
    TwoPassSamplingGraph(fusion::FusionEngine* engine, const std::string& name,
                         const std::string& vertexShader, const std::string& fragmentShader);
    ~TwoPassSamplingGraph() override;

    // Sizes both passes and sets their offsets for the new inputs.
    void setInputs(const std::vector<fusion::FrameBuffer*>& inputs) override;
    // Rebuilds first -> second, only when marked.
    void updateGraph() override;

    void setVerticalStep(float step);
    void setHorizontalStep(float step);
    float verticalStep() const { return verticalStep_; }
    float horizontalStep() const { return horizontalStep_; }
    fusion::SimpleRenderer* firstPass() const { return first_.get(); }
    fusion::SimpleRenderer* secondPass() const { return second_.get(); }

private:
    std::shared_ptr<fusion::SimpleRenderer> first_;
    std::shared_ptr<fusion::SimpleRenderer> second_;
    float verticalStep_ = 1.0f;
    float horizontalStep_ = 1.0f;
};

// The separable blur of the picture at the reduced size, 1.5 texels a tap
// on both axes.
class BeautyBlurRenderer : public TwoPassSamplingGraph {
public:
    BeautyBlurRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~BeautyBlurRenderer() override;

    bool isEnabled() override { return true; }
    std::pair<int, int> getSize() override;
};

// The edge measure of the picture (input 0) against its blurred copy
// (input 1), at the reduced size.
class BeautyBorderRenderer : public fusion::SimpleRenderer {
public:
    BeautyBorderRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~BeautyBorderRenderer() override;

    std::pair<int, int> getSize() override;
};

}  // namespace glimr
