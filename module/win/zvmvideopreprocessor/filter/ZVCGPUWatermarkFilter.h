// The watermark pass: draws the picture, then an image file over it,
// blended by the image's alpha, with its top-left corner at (x, y) as
// fractions of the picture from its top-left and its width a fraction of
// the picture's width (its aspect ratio kept). A new position for the same
// file is ignored; any refusal keeps the previous watermark.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "filter/CBaseFilter.h"

// The host's watermark: image path, position and width as fractions.
struct ZVSWaterMark {
    std::string path;
    float x = 0;
    float y = 0;
    float width = 0.1f;
};

class ZVCGPUWatermarkFilter : public CBaseFilter {
public:
    // 0, or -1 when refused.
    int setWaterMark(ZVSWaterMark* record);
    int onDraw(int input) override;
    void Release() override;

    bool active() const { return active_; }
    GLuint watermarkTexture() const { return texture_ < 0 ? 0 : static_cast<GLuint>(texture_); }

private:
    static constexpr std::array<uint16_t, 6> kIndices = {1, 2, 0, 2, 0, 3};
    static constexpr std::array<float, 16> kCornerCoordinates = {0, 0, 0, 1, 0, 1, 0, 1,
                                                                 1, 1, 0, 1, 1, 0, 0, 1};

    std::string path_;
    float x_ = 0;
    float y_ = 0;
    float width_ = 0.1f;
    std::array<float, 8> corners_{};
    int texture_ = -1;
    bool active_ = false;
};
