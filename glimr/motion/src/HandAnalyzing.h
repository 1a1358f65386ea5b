#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "GlimrTypes.h"

namespace glimr {

struct HandPoint {
    float x;
    float y;
};

// Follows the recognised hand: keeps the latest accepted gesture result and
// nine reference points of its box, and ignores results whose box hardly
// differs from the kept one, so that what is drawn on the hand does not
// jitter. A box that jumps (more than doubled, under half, or mostly moved
// away) counts as a new hand and draws a new randomPhase. Render thread
// only; no lock.
class HandAnalyzing {
public:
    explicit HandAnalyzing(const grimg::HandGestureResult& result);
    ~HandAnalyzing();
    HandAnalyzing(const HandAnalyzing&) = delete;
    HandAnalyzing& operator=(const HandAnalyzing&) = delete;

    void update(const grimg::HandGestureResult& result);

    int32_t getGestureType() const { return hand_ != nullptr ? hand_->gestureType : 33; }
    // Centre, top-left, top-middle, top-right, left-middle, right-middle,
    // bottom-left, bottom-middle, bottom-right.
    const HandPoint* getHandPoint() const { return boxPoints_; }
    void getImageSize(float* width, float* height) const;
    // 16 matches any hand with a gesture (16 to 32); other types match
    // themselves.
    bool matchesGesture(int32_t triggerType) const;
    float randomPhase() const { return randomPhase_; }
    const grimg::HandGestureResult* hand() const { return hand_.get(); }

    // How the new box (x, y, w, h) relates to the stored one: 0 when they
    // do not overlap, otherwise an area ratio (1 for the same box).
    static float boxOverlapRatio(const float a[4], const float b[4]);

    // Tests: the source randomPhase draws from (empty: the system's random
    // device).
    using RandomSource = std::function<uint32_t()>;
    static void setRandomSource(RandomSource source);

private:
    void accept(const grimg::HandGestureResult& result);

    float randomPhase_ = 0;
    std::shared_ptr<grimg::HandGestureResult> hand_;
    HandPoint boxPoints_[9] = {};
};

}  // namespace glimr
