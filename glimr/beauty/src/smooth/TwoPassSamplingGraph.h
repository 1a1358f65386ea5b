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

// The step, in texels, for which a sampling pass has a program that reads
// whole texels: its taps fall on texel centres or halfway between two.
constexpr float kWholeTexelStep = 1.5f;

// One pass of a TwoPassSamplingGraph: its program, and optionally a second
// one for a step of 1.5 texels over a picture of the pass's own size, which
// reads the same taps as whole texels (a tap halfway between two texels is
// their mean) with point sampling: the same sum for a fraction of a software
// rasteriser's cost, used whenever it applies.
class SamplingPass : public fusion::SimpleRenderer {
public:
    SamplingPass(fusion::FusionEngine* engine, const std::string& name,
                 const std::string& vertexShader, const std::string& fragmentShader,
                 const std::string& texelFragmentShader);
    ~SamplingPass() override;

    bool init() override;
    void release() override;
    bgfx::ProgramHandle getProgram() override;

    void setStep(float texels) { step_ = texels; }
    // True when this draw reads whole texels.
    bool readsWholeTexels() const { return samplesPointwise(0); }

protected:
    bool readsAtTexelCentres(size_t index) const override;

private:
    std::string texelFragmentShader_;
    bgfx::ProgramHandle texelProgram_ = BGFX_INVALID_HANDLE;
    float step_ = 0.0f;
};

// Two passes of one program, "first" then "second", each sampling along one
// axis: the first vertically by `verticalStep` texels, the second
// horizontally by `horizontalStep`, both at the graph's size (getSize).
// A step of 0.01 texels or less switches its pass off (the pass hands its
// input on). `texelFragmentShader`, when not empty, is the whole-texel
// program of a step of 1.5 (SamplingPass). Render thread only.
class TwoPassSamplingGraph : public fusion::RenderGraph {
public:
    TwoPassSamplingGraph(fusion::FusionEngine* engine, const std::string& name,
                         const std::string& vertexShader, const std::string& fragmentShader,
                         const std::string& texelFragmentShader = "");
    ~TwoPassSamplingGraph() override;

    // Sizes both passes and sets their offsets for the new inputs.
    void inputsChanged() override;
    // Rebuilds first -> second, only when marked.
    void updateGraph() override;

    void setVerticalStep(float step);
    void setHorizontalStep(float step);
    float verticalStep() const { return verticalStep_; }
    float horizontalStep() const { return horizontalStep_; }
    SamplingPass* firstPass() const { return first_.get(); }
    SamplingPass* secondPass() const { return second_.get(); }

private:
    std::shared_ptr<SamplingPass> first_;
    std::shared_ptr<SamplingPass> second_;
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
// (input 1, read at texel centres), at the reduced size.
class BeautyBorderRenderer : public fusion::SimpleRenderer {
public:
    BeautyBorderRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~BeautyBorderRenderer() override;

    std::pair<int, int> getSize() override;
};

}  // namespace glimr
