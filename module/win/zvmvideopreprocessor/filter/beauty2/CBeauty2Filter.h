// Beauty style 0: a skin mask from a gamma-lifted copy of the picture,
// separable smoothing on skin that keeps edges, contrast and logarithmic
// whitening, an optional gamma whitening before it all and a sharpen pass
// after.
#pragma once

#include <memory>

#include "filter/CBeautyInterface.h"
#include "filter/CSharpenFilter.h"
#include "filter/beauty2/CBeauty2Passes.h"

class CBeauty2Filter : public CBeautyInterface {
public:
    void setBeautyLevel(int level) override;
    void setWhitenessLevel(int level) override;
    void setSharpnessLevel(int level) override;
    GLuint onDrawTextureToTexture(GLuint input) override;
    void UninitFilter() override;

    // What the tests look at.
    const CSmoothVerticalFilter* verticalPass() const { return vertical_.get(); }
    const CGammaFilter* whiteningPass() const { return whitening_.get(); }
    const CSharpenFilter* sharpenPass() const { return sharpen_.get(); }
    float whitening() const { return whitening_value_; }

protected:
    bool InitFilter(int width, int height) override;

private:
    // Sends the stored levels to passes that may be new.
    void applyLevels();

    float sharpness_ = 0;
    std::unique_ptr<CSmoothHorizontalFilter> horizontal_;
    std::unique_ptr<CSmoothVerticalFilter> vertical_;
    std::unique_ptr<CSkinFilter> skin_;
    std::unique_ptr<CGammaFilter> gamma_;
    std::unique_ptr<CGammaFilter> whitening_;
    std::unique_ptr<CSharpenFilter> sharpen_;
    float whitening_value_ = 0;
    // Levels kept for passes made after the level arrived.
    float smooth_degree_ = 0;
    float white_degree_ = 0;
    float contrast_ = 1;
    float whitening_gamma_ = 1;
};
