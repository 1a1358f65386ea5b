// Beauty style 2: a guided filter whose statistics are taken at half
// width and height, blended with the picture by a skin-colour test, then
// contrast, brightening and sharpening.
#pragma once

#include <memory>

#include "filter/Beauty/CBoxBlurPasses.h"
#include "filter/CBeautyInterface.h"
#include "filter/CSharpenFilter.h"

class CBoxBlurBeautyFilter : public CBeautyInterface {
public:
    static constexpr float kSampleRatio = 2.0f;

    void setBeautyLevel(int level) override;
    void setWhitenessLevel(int level) override;
    void setSharpnessLevel(int level) override;
    GLuint onDrawTextureToTexture(GLuint input) override;
    void UninitFilter() override;

    // The blend's smoothing for a beauty level.
    static float SmoothDegree(int level);

    const CNewBoxBlurFilter* boxBlurPass() const { return box_blur_.get(); }
    const CAverageMixFilter* averageMixPass() const { return average_mix_.get(); }
    const CBoxAndBlendFilter* boxAndBlendPass() const { return box_and_blend_.get(); }
    const CBeautyBlendFilter* beautyBlendPass() const { return beauty_blend_.get(); }
    const CSharpenFilter* sharpenPass() const { return sharpen_.get(); }
    int reducedWidth() const { return reduced_width_; }
    int reducedHeight() const { return reduced_height_; }

protected:
    bool InitFilter(int width, int height) override;

private:
    void applyLevels();

    int beauty_level_ = 0;
    float sharpness_ = 0;
    float bright_degree_ = 0;
    float contrast_ = 1;
    std::unique_ptr<CNewBoxBlurFilter> box_blur_;
    std::unique_ptr<CAverageMixFilter> average_mix_;
    std::unique_ptr<CBoxBlurblendFilter> box_blur_blend_;
    std::unique_ptr<CBoxAndBlendFilter> box_and_blend_;
    std::unique_ptr<CBeautyBlendFilter> beauty_blend_;
    std::unique_ptr<CSharpenFilter> sharpen_;
    int reduced_width_ = 0;
    int reduced_height_ = 0;
    int full_width_ = 0;
    int full_height_ = 0;
};
