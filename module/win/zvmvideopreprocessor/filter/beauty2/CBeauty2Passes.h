// The passes of beauty style 0: a gamma curve (for the skin test and for
// whitening), the skin mask, and skin smoothing split into a horizontal
// mean and a vertical pass that blends by local variance and whitens.
#pragma once

#include "filter/CBaseFilter.h"
#include "filter/CBeautyPass.h"

// rgb = pow(rgb, gamma), alpha kept.
class CGammaFilter : public CPass<CBaseFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];
    static constexpr float kSkinTestGamma = 0.6f;

    explicit CGammaFilter(const char* fragment = kFragmentShader);
    void setGamma(float gamma);
    float gamma() const { return gamma_.value(); }

private:
    CPassUniform gamma_{"gamma", kSkinTestGamma};
};

// Input 1: the gamma picture, input 2: the picture. The colour of input 2
// with alpha 1 where input 1 passes the skin-colour test, else 0.
class CSkinFilter : public CPass<CBaseTwoInputFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];

    explicit CSkinFilter(const char* fragment = kFragmentShader) : CPass(fragment) {}
};

// Input 1: the picture, input 2: the skin mask. On skin, the mean of five
// samples along x two texels apart; elsewhere the picture.
class CSmoothHorizontalFilter : public CSpacedPass<CBaseTwoInputFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kFragmentShader[];

    explicit CSmoothHorizontalFilter(const char* fragment = kFragmentShader)
        : CSpacedPass(fragment) {}

protected:
    float spacingAt(int width, int height) const override;
};

// Input 1: the horizontal result, input 2: the skin mask. The vertical
// mean on skin, blended back towards the picture where the mask varies
// (edges), then contrast and a logarithmic whitening.
class CSmoothVerticalFilter : public CSpacedPass<CBaseTwoInputFilter> {
public:
    static const char kName[];
    static const char kInitError[];
    static const char kVertexShader[];
    static const char kFragmentShader[];

    explicit CSmoothVerticalFilter(const char* fragment = kFragmentShader);
    void setSmoothDegree(float degree);
    void setWhiteDegree(float degree);
    void setContrast(float contrast);
    float smoothDegree() const { return smooth_degree_.value(); }
    float whiteDegree() const { return white_degree_.value(); }
    float contrast() const { return contrast_.value(); }

protected:
    float spacingAt(int width, int height) const override;

private:
    CPassUniform smooth_degree_{"smoothDegree", 0};
    CPassUniform white_degree_{"whiteDegree", 0};
    CPassUniform contrast_{"contrast", 1};
};
