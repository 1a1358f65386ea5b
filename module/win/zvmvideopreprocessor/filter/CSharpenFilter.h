// The sharpen pass of every beauty style: the centre weighted 1 + 4 x
// sharpness less its four one-pixel neighbours weighted sharpness each.
// Sharpness 0 hands the picture through.
#pragma once

#include "filter/CBaseFilter.h"

class CSharpenFilter : public CBaseFilter {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kVertexShader[];
    static const char kFragmentShader[];

    explicit CSharpenFilter(const char* fragment = kFragmentShader);
    bool onInit() override;
    void onOutputSizeChanged(int width, int height) override;
    void setSharpness(float sharpness);
    float sharpness() const { return sharpness_; }

private:
    float sharpness_ = 0;
    GLint sharpness_location_ = -1;
    GLint width_factor_location_ = -1;
    GLint height_factor_location_ = -1;
};
