// The hand box stabiliser: which new boxes it ignores, takes over, or takes
// as a new hand (a new randomPhase), with the random source seeded.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "HandAnalyzing.h"

namespace {

using glimr::HandAnalyzing;

// Builds a valid result with the given box in a 640 by 360 picture. The gesture type is 24 unless
// another is passed, so the cases below can tell a taken-over result by its type.
grimg::HandGestureResult handAt(float x, float y, float w, float h, int32_t type = 24) {
    grimg::HandGestureResult result;
    result.valid = true;
    result.pictureWidth = 640;
    result.pictureHeight = 360;
    result.boxX = x;
    result.boxY = y;
    result.boxWidth = w;
    result.boxHeight = h;
    result.gestureType = type;
    return result;
}

// Each test gets HandAnalyzing's random source replaced by a cycle through draws_. TearDown clears
// it again, so later tests get the default source back.
class HandBox : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this, so the source must be cleared before the fixture goes. The
        // modulo repeats the four draws instead of reading past the vector.
        HandAnalyzing::setRandomSource([this] { return draws_[next_++ % draws_.size()]; });
    }
    void TearDown() override { HandAnalyzing::setRandomSource(nullptr); }

    // The first draw gives the first hand its phase. The second, 7, gives a hand taken as new the
    // phase 0.00007, which differs from 0.12345.
    std::vector<uint32_t> draws_ = {112345, 7, 250000, 99999};
    size_t next_ = 0;
};

TEST_F(HandBox, KeepsTheFirstResultWithNinePointsOfItsBoxAndAPhaseFromTheSource) {
    HandAnalyzing hand(handAt(100, 50, 40, 20, 19));
    EXPECT_FLOAT_EQ(hand.randomPhase(), 0.12345f) << "112345 modulo 100000, over 100000";
    EXPECT_EQ(hand.getGestureType(), 19);
    const glimr::HandPoint* p = hand.getHandPoint();
    // Point 0 is the box centre: (100 + 40/2, 50 + 20/2) = (120, 60). Points 1 to 8 run over the
    // corners and edge midpoints row by row from the top left, skipping the centre.
    const float expected[9][2] = {{120, 60}, {100, 50}, {120, 50}, {140, 50}, {100, 60},
                                  {140, 60}, {100, 70}, {120, 70}, {140, 70}};
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(p[i].x, expected[i][0]) << i;
        EXPECT_FLOAT_EQ(p[i].y, expected[i][1]) << i;
    }
    float width = 0;
    float height = 0;
    hand.getImageSize(&width, &height);
    EXPECT_EQ(width, 640.0f);
    EXPECT_EQ(height, 360.0f);
}

// As the table has it, ratios of 1.0 and 0.97 are ignored, and 0.9, 2.0 and 1.5 are taken over
// with the same phase. Ratios of 0.0, 4.0 and 0.25 are taken as a new hand, which draws a new
// phase.
TEST_F(HandBox, NewBoxesAreIgnoredTakenOverOrTakenAsANewHandByTheirOverlap) {
    struct Case {
        const char* what;
        grimg::HandGestureResult next;
        float ratio;
        bool taken;
        bool newPhase;
    } cases[] = {
        {"the same result", handAt(100, 100, 40, 40), 1.0f, false, false},
        {"moved by 3 % of its width", handAt(101.2f, 100, 40, 40, 20), 0.97f, false, false},
        {"moved by a tenth", handAt(104, 100, 40, 40), 0.9f, true, false},
        {"disjoint", handAt(300, 100, 40, 40), 0.0f, true, true},
        {"square of twice the side containing it", handAt(90, 90, 80, 80), 4.0f, true, true},
        {"twice as wide at the same height over it", handAt(100, 100, 80, 40), 2.0f, true, false},
        {"half as wide, sharing its top and bottom", handAt(110, 100, 20, 40), 1.5f, true, false},
        {"a quarter of it inside it", handAt(110, 110, 20, 20), 0.25f, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandAnalyzing hand(handAt(100, 100, 40, 40));
        const float phase = hand.randomPhase();
        const float stored[4] = {100, 100, 40, 40};
        const float incoming[4] = {c.next.boxX, c.next.boxY, c.next.boxWidth, c.next.boxHeight};
        // The incoming box comes first and the stored one second, each as x, y, width, height.
        EXPECT_NEAR(HandAnalyzing::boxOverlapRatio(incoming, stored), c.ratio, 1e-5);
        hand.update(c.next);
        EXPECT_EQ(hand.hand()->boxX, c.taken ? c.next.boxX : 100.0f);
        EXPECT_EQ(hand.hand()->boxWidth, c.taken ? c.next.boxWidth : 40.0f);
        EXPECT_EQ(hand.getGestureType(), c.taken ? c.next.gestureType : 24)
            << "an ignored result changes nothing";
        // A taken result recomputes the centre point from its own box, for example 104 + 40/2 =
        // 124 for the tenth move.
        EXPECT_EQ(hand.getHandPoint()[0].x, c.taken ? c.next.boxX + c.next.boxWidth / 2 : 120.0f);
        EXPECT_EQ(hand.randomPhase() != phase, c.newPhase);
    }
}

// Over codes 15 to 34, asking for 16 matches any hand whose type is 16 to 32. Any other asked code
// matches only a hand of that same type, shown here with 24.
TEST_F(HandBox, GestureSixteenMatchesEveryHandWithAGestureAndOtherTypesThemselves) {
    for (int32_t code = 15; code <= 34; ++code) {
        SCOPED_TRACE(code);
        HandAnalyzing hand(handAt(0, 0, 10, 10, code));
        EXPECT_EQ(hand.matchesGesture(16), code >= 16 && code <= 32);
        EXPECT_TRUE(hand.matchesGesture(code));
        EXPECT_EQ(hand.matchesGesture(24), code == 24);
    }
}

}  // namespace
