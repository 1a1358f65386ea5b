// The sharpen pass of every beauty style: the centre weighted 1 + 4 x
// sharpness less its four one-pixel neighbours weighted sharpness each.
// Sharpness 0 hands the picture through.
#pragma once

#include "filter/CBaseFilter.h"
#include "filter/CBeautyPass.h"

class CSharpenFilter : public CPass<CBaseFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kVertexShader[];
    static const char kFragmentShader[];

    explicit CSharpenFilter(const char* fragment = kFragmentShader);
    void onOutputSizeChanged(int width, int height) override;
    void setSharpness(float sharpness);
    float sharpness() const { return sharpness_.value(); }

private:
    CPassUniform sharpness_{"sharpness", 0};
    CPassUniform width_factor_{"imageWidthFactor", 0};
    CPassUniform height_factor_{"imageHeightFactor", 0};
};
