// The passes of beauty style 2, a guided filter of the picture by itself
// (eps 0.005): box mean, the per-pixel gain a = var / (var + eps) and
// offset b = (1 - a) x mean at reduced size, their box means applied to the
// picture at full size, and the skin-aware blend of the result with the
// picture.
#pragma once

#include "filter/CBaseFilter.h"
#include "filter/CBeautyPass.h"

// The mean of 3 x 3 samples one spacing apart.
class CNewBoxBlurFilter : public CSpacedPass<CBaseFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];

    explicit CNewBoxBlurFilter(const char* fragment = kFragmentShader) : CSpacedPass(fragment) {}

protected:
    float spacingAt(int width, int height) const override;
};

// Input 1: the picture, input 2: its box mean. The gain var / (var + eps),
// the variance from the 3 x 3 squared samples of input 1.
class CAverageMixFilter : public CSpacedPass<CBaseTwoInputFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];

    explicit CAverageMixFilter(const char* fragment = kFragmentShader) : CSpacedPass(fragment) {}

protected:
    float spacingAt(int width, int height) const override;
};

// Input 1: the gain a, input 2: the box mean. The offset mean - a x mean.
class CBoxBlurblendFilter : public CPass<CBaseTwoInputFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];

    explicit CBoxBlurblendFilter(const char* fragment = kFragmentShader) : CPass(fragment) {}
};

// Input 1: a, input 2: b, input 3: the picture. box(a) x picture + box(b).
class CBoxAndBlendFilter : public CSpacedPass<CBaseThreeInputFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];

    explicit CBoxAndBlendFilter(const char* fragment = kFragmentShader);
    // The second input's offsets follow the first's.
    void onOutputSizeChanged(int width, int height) override;

protected:
    float spacingAt(int width, int height) const override;

private:
    CPassUniform width_offset2_{"texelWidthOffset2", 0};
    CPassUniform height_offset2_{"texelHeightOffset2", 0};
};

// Input 1: the guided result, input 2: the picture. Skin keeps more of the
// smoothing than the rest; then contrast and logarithmic brightening.
class CBeautyBlendFilter : public CPass<CBaseTwoInputFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];

    explicit CBeautyBlendFilter(const char* fragment = kFragmentShader);
    void setSmoothDegree(float degree);
    void setBrightDegree(float degree);
    void setContrast(float contrast);
    float smoothDegree() const { return smooth_degree_.value(); }
    float brightDegree() const { return bright_degree_.value(); }
    float contrast() const { return contrast_.value(); }

private:
    CPassUniform smooth_degree_{"smoothDegree", 0.1f};
    CPassUniform bright_degree_{"brightDegree", 0};
    CPassUniform contrast_{"contrast", 1};
};
