// The colour-swap pass: exchanges red and blue of pictures that arrive in
// B, G, R order, so that every later pass sees R, G, B. Alpha becomes 1.
#pragma once

#include "filter/CBaseFilter.h"

class CZVCRGBInterChangeFilter : public CBaseFilter {
public:
    explicit CZVCRGBInterChangeFilter(bool exchange);
    bool onInit() override;

private:
    int exchange_;
    GLint exchange_location_ = -1;
};
