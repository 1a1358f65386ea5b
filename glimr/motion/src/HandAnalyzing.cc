/*
 * Follows one hand's box across frames. The constructor draws a phase and takes the first result.
 * Each later update compares the incoming box with the stored one through boxOverlapRatio: ratios
 * near 1 are dropped, moderate ones replace the stored result and its nine points, and large ones
 * or no overlap also draw a new phase from the shared source.
 */
#include "HandAnalyzing.h"

#include <algorithm>

#include "RandomPhase.h"

namespace glimr {

namespace {

void boxOf(const grimg::HandGestureResult& result, float box[4]) {
    box[0] = result.boxX;
    box[1] = result.boxY;
    box[2] = result.boxWidth;
    box[3] = result.boxHeight;
}

// Boxes that only touch count as apart: with a = (0, 0, 10, 10) and b = (10, 0, 5, 5), b's left
// equals a's right, so this is false.
bool boxesOverlap(const float a[4], const float b[4]) {
    return !(b[0] >= a[0] + a[2] || b[1] >= a[1] + a[3] || a[1] >= b[1] + b[3] ||
             a[0] >= b[0] + b[2]);
}

}  // namespace

void HandAnalyzing::setRandomSource(RandomSource source) {
    setRandomPhaseSource(std::move(source));
}

// The first update finds no stored hand and accepts without drawing, so construction draws exactly
// one phase.
HandAnalyzing::HandAnalyzing(const grimg::HandGestureResult& result) {
    randomPhase_ = drawRandomPhase();
    update(result);
}

HandAnalyzing::~HandAnalyzing() = default;

float HandAnalyzing::boxOverlapRatio(const float a[4], const float b[4]) {
    if (!boxesOverlap(a, b))
        return 0;
    // Example: incoming (0, 0, 10, 10) over stored (0, 0, 5, 5) matches here and gives 100 / 25 =
    // 4, which update treats as a new hand.
    const bool coversCorner = b[0] >= a[0] && b[1] >= a[1] && a[2] >= b[2] && a[3] >= b[3];
    const bool insideCorner = a[0] > b[0] && a[1] > b[1] && b[2] > a[2] && b[3] > a[3];
    // Areas against areas, as in the partial overlap below and as the
    // thresholds read them.
    if (coversCorner || insideCorner)
        return a[2] * a[3] / (b[2] * b[3]);
    // Example: incoming (2, 0, 10, 10) against stored (0, 0, 10, 10) comes here: width 0 + 10 - 2
    // = 8, height 10, so 80 / 100 = 0.8, which update accepts without a new phase.
    const float overlapWidth = b[0] > a[0] ? a[0] + a[2] - b[0] : b[0] + b[2] - a[0];
    const float overlapHeight = b[1] > a[1] ? a[1] + a[3] - b[1] : b[1] + b[3] - a[1];
    return overlapHeight * overlapWidth / a[2] / a[3];
}

void HandAnalyzing::update(const grimg::HandGestureResult& result) {
    if (hand_ == nullptr) {
        hand_ = std::make_shared<grimg::HandGestureResult>();
        accept(result);
        return;
    }
    float incoming[4];
    float stored[4];
    boxOf(result, incoming);
    boxOf(*hand_, stored);
    const float ratio = boxOverlapRatio(incoming, stored);
    if (ratio > 2.0f || ratio < 0.5f) {
        randomPhase_ = drawRandomPhase();
    } else if (ratio >= 0.95f && ratio <= 1.05f) {
        return;
    }
    accept(result);
}

void HandAnalyzing::accept(const grimg::HandGestureResult& result) {
    *hand_ = result;
    const float x = result.boxX;
    const float y = result.boxY;
    const float w = result.boxWidth;
    const float h = result.boxHeight;
    const HandPoint points[9] = {
        {x + w / 2, y + h / 2}, {x, y},     {x + w / 2, y},     {x + w, y},     {x, y + h / 2},
        {x + w, y + h / 2},     {x, y + h}, {x + w / 2, y + h}, {x + w, y + h},
    };
    std::copy(points, points + 9, boxPoints_);
}

void HandAnalyzing::getImageSize(float* width, float* height) const {
    if (width != nullptr)
        *width = hand_ != nullptr ? hand_->pictureWidth : 0;
    if (height != nullptr)
        *height = hand_ != nullptr ? hand_->pictureHeight : 0;
}

bool HandAnalyzing::matchesGesture(int32_t triggerType) const {
    const int32_t type = getGestureType();
    if (triggerType == grimg::kGRGestureUnknown)
        return type >= grimg::kGRGestureUnknown && type <= grimg::kGRGestureLastLabel;
    return type == triggerType;
}

}  // namespace glimr
