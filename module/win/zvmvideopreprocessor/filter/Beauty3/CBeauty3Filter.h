// Beauty style 1: the green-channel smoothing and whitening pass when
// beauty or whiteness is set, then a sharpen pass when sharpness is.
#pragma once

#include <memory>

#include "filter/Beauty3/CZVCGChannelBeautyFilter.h"
#include "filter/CBeautyInterface.h"
#include "filter/CSharpenFilter.h"

class CBeauty3Filter : public CBeautyInterface {
public:
    void setBeautyLevel(int level) override;
    void setWhitenessLevel(int level) override;
    void setSharpnessLevel(int level) override;
    GLuint onDrawTextureToTexture(GLuint input) override;
    void UninitFilter() override;

    const CZVCGChannelBeautyFilter* greenChannelPass() const { return green_.get(); }
    const CSharpenFilter* sharpenPass() const { return sharpen_.get(); }

protected:
    bool InitFilter(int width, int height) override;

private:
    void sendParams();

    float beauty_ = 0;
    float whiteness_ = 0;
    float sharpness_ = 0;
    std::unique_ptr<CZVCGChannelBeautyFilter> green_;
    std::unique_ptr<CSharpenFilter> sharpen_;
};
