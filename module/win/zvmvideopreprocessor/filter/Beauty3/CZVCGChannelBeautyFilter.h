// The pass of beauty style 1: a high pass of the green channel against a
// wide weighted mean, sharpened into a mask by repeated hard light, lifts
// the picture in proportion to its luminance; then an optional whitening
// curve. Each pass holds its own sample step, so pipelines of different
// sizes never share one.
#pragma once

#include <array>

#include "filter/CBaseFilter.h"

class CZVCGChannelBeautyFilter : public CBaseFilter {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];

    explicit CZVCGChannelBeautyFilter(const char* fragment = kFragmentShader);
    bool onInit() override;
    void onOutputSizeChanged(int width, int height) override;
    // (beauty, whiteness, 0, 0), each 0..1.
    void setBeautyParams(float beauty, float whiteness);
    const std::array<float, 4>& beautyParams() const { return params_; }
    const std::array<float, 2>& singleStepOffset() const { return step_; }

private:
    std::array<float, 2> step_{};
    std::array<float, 4> params_{};
    GLint step_location_ = -1;
    GLint params_location_ = -1;
};
