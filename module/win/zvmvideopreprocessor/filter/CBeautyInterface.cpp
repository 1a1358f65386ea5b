/*
 * Holds the size bookkeeping the beauty styles share. Init and checkSize record the size and then
 * call the style's InitFilter, and BoxTexelSpacing picks a box pass's sample spacing from the
 * picture size.
 */
#include "filter/CBeautyInterface.h"

#include <algorithm>

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"

#define VPLOG(level, ...) \
    ZVCVPLog((level), "BeautyInterface", __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

namespace {

// Pictures whose smaller side reaches this are sampled with wider steps.
constexpr int kLargeSide = 540;
constexpr float kLargeSpacing = 4.0f;

}  // namespace

bool CBeautyInterface::Init(int width, int height) {
    width_ = width;
    height_ = height;
    if (!InitFilter(width, height)) {
        VPLOG("ERROR", "InitFilter Failed!");
        return false;
    }
    return true;
}

// A repeated size does nothing; a new size is recorded before InitFilter resizes the passes.
void CBeautyInterface::checkSize(int width, int height) {
    if (width == width_ && height == height_)
        return;
    width_ = width;
    height_ = height;
    InitFilter(width, height);
}

void CBeautyInterface::logInitFailed(const char* pass_error) {
    VPLOG("ERROR", "%s", pass_error);
    VPLOG("ERROR", "InitOpengl failed!");
}

float BoxTexelSpacing(int width, int height, float small_spacing) {
    // Example: 640x480 has a smaller side of 480, which is under 540, so small_spacing is used;
    // 1280x720 has 720 and gets 4.
    const float spacing = std::min(width, height) < kLargeSide ? small_spacing : kLargeSpacing;
    VPLOG("DEBUG", "set mTexelSpacing [%f]", spacing);
    return spacing;
}
