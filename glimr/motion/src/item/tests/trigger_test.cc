// Trigger elements: the match table, the scene cycle counted in the
// template's activation records, the play count, and the per-face and
// per-hand results limited by the charm range.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "FaceAnalyzingManager.h"
#include "HandAnalyzing.h"
#include "TemplateItem.h"
#include "TimeTrace.h"
#include "TriggerElement.h"

namespace {

using motion::TriggerElement;

// A fake clock for both time sources, installed in SetUp; tests move it to check the times stamped
// on activation records.
std::atomic<int64_t> gNow{1000000};
int64_t FakeNow() {
    return gNow.load();
}

// A tracked person whose newest sample carries `faceId` and whose random
// value is `phase` (to 1e-5).
std::shared_ptr<glimr::FaceAnalyzingManager> Face(int32_t faceId, float phase) {
    // The random source is installed only while the manager is built and cleared right after, so
    // the value is drawn at construction: phase 0.25 yields 25000.
    glimr::FaceAnalyzingManager::setRandomSource([phase] { return uint32_t(phase * 100000.0f); });
    auto shape = std::make_shared<detector::FaceShape>();
    shape->faceId = faceId;
    auto face = std::make_shared<glimr::FaceAnalyzingManager>(shape, 640.0f, 480.0f);
    glimr::FaceAnalyzingManager::setRandomSource(nullptr);
    return face;
}

std::shared_ptr<glimr::HandAnalyzing> Hand(float phase) {
    // Same pattern as Face; the result is marked valid, with a 100 by 100 box in a 640 by 480
    // picture.
    glimr::HandAnalyzing::setRandomSource([phase] { return uint32_t(phase * 100000.0f); });
    grimg::HandGestureResult result;
    result.valid = true;
    result.pictureWidth = 640;
    result.pictureHeight = 480;
    result.boxWidth = 100;
    result.boxHeight = 100;
    result.gestureType = 16;
    auto hand = std::make_shared<glimr::HandAnalyzing>(result);
    glimr::HandAnalyzing::setRandomSource(nullptr);
    return hand;
}

class Trigger : public ::testing::Test {
protected:
    void SetUp() override { timeutil::setClocks(FakeNow, FakeNow); }
    void TearDown() override { timeutil::setClocks(nullptr, nullptr); }

    // Every update passes the fixture's item_ as the template; after item_.reset() it passes null.
    bool Update(TriggerElement& element, int32_t detected, const motion::FaceList& faces = {},
                const motion::HandList& hands = {}) {
        return element.update(detected, item_, faces, hands, {}, 0);
    }

    // Each test starts from a fresh template whose activation records are empty.
    std::shared_ptr<motion::TemplateItem> item_ = std::make_shared<motion::TemplateItem>();
};

TEST_F(Trigger, MatchTable) {
    // Each case reuses one element for all its detected values: triggerType 1 matches every one
    // including 0, 2 matches anything but 0, and 0 matches none.
    struct Case {
        int32_t triggerType;
        std::vector<int32_t> matched;
        std::vector<int32_t> unmatched;
    } cases[] = {
        {1, {0, 1, 9, 16, 501}, {}}, {2, {1, 9, 16, 501, -1}, {0}},
        {10, {9}, {0, 1, 8, 10}},    {110, {1, 2, 16}, {0, 9, -1}},
        {200, {16}, {0, 1, 17}},     {201, {17}, {16, 0}},
        {250, {0}, {1, 16}},         {298, {0}, {16}},
        {501, {501}, {0, 1}},        {0, {}, {0, 1, 9, 16, 501}},
        {3, {}, {0, 1, 2}},          {14, {}, {0, 1, 11}},
        {299, {}, {0, 16}},          {400, {}, {0, 35}},
        {801, {}, {0, 801}},
    };
    for (const Case& c : cases) {
        TriggerElement element;
        element.triggerType = c.triggerType;
        for (int32_t detected : c.matched)
            EXPECT_TRUE(Update(element, detected)) << c.triggerType << " with " << detected;
        for (int32_t detected : c.unmatched)
            EXPECT_FALSE(Update(element, detected)) << c.triggerType << " with " << detected;
    }
}

TEST_F(Trigger, ActionNumbers) {
    // 3 and 103 both give 2, 10 and 110 both give 9, yet 11, 102 and 111 give 0; 501 and 801 map
    // to themselves.
    const std::pair<int32_t, int32_t> cases[] = {
        {2, 1},    {3, 2},    {103, 2}, {10, 9},   {110, 9},   {14, 11},   {18, 15},
        {200, 16}, {210, 26}, {211, 0}, {400, 35}, {501, 501}, {801, 801}, {1, 0},
        {11, 0},   {102, 0},  {111, 0}, {19, 0},   {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(motion::getActionType(c.first), c.second) << c.first;
}

TEST_F(Trigger, SceneCycleOnTheActionCount) {
    item_->actionTriggerType = 5;
    TriggerElement element;
    element.triggerType = 1;
    // The element is active when the count for actionTriggerType 5, taken mod
    // activateTriggerTotalCount 3, equals activateTriggerCount 1.
    element.activateTriggerTotalCount = 3;
    element.activateTriggerCount = 1;
    // Non-zero frameIndex and loopCount let the reset on an inactive frame be seen.
    element.frameIndex = 4;
    element.loopCount = 1;

    item_->setActivationCount(5, 4);  // 4 mod 3 = 1: active
    EXPECT_TRUE(Update(element, 0));
    EXPECT_EQ(element.frameIndex, 4);
    EXPECT_FALSE(item_->isActivationHeld(5));  // no play count, no lock

    item_->setActivationCount(5, 5);  // inactive, and reset every frame
    // Set just before the update so that its reset to 0 is visible too.
    element.startTime = 77;
    EXPECT_FALSE(Update(element, 0));
    EXPECT_EQ(element.frameIndex, 0);
    EXPECT_EQ(element.loopCount, 0);
    EXPECT_EQ(element.startTime, 0);

    // A play count or the lock holds the count while active.
    item_->setActivationCount(5, 7);
    // 7 mod 3 is 1 again; with the lock set, the active frame marks record 5 as held.
    element.lockTriggerCountUntilFail = true;
    EXPECT_TRUE(Update(element, 0));
    EXPECT_TRUE(item_->isActivationHeld(5));

    // Without a template there is no cycle.
    item_.reset();
    // With a null template the element matches on triggerType 1 alone, even though it is still
    // locked and counted.
    EXPECT_TRUE(Update(element, 0));
}

TEST_F(Trigger, ActivateTriggerTypeTakesTheRemainderAsZero) {
    item_->setActivationCount(0, 4);
    // Counts 0 to 4 give remainders 0, 1, 2, 0, 1 mod 3, yet always is true and never is false
    // every time, so with activateTriggerType 2 the remainder is taken as 0.
    TriggerElement always;
    always.triggerType = 1;
    always.activateTriggerType = 2;
    always.activateTriggerTotalCount = 3;
    always.activateTriggerCount = 0;
    // Copied before activateTriggerCount changes, so the two elements differ in that field only.
    TriggerElement never = always;
    never.activateTriggerCount = 1;
    for (int32_t count : {0, 1, 2, 3, 4}) {
        item_->setActivationCount(0, count);
        EXPECT_TRUE(Update(always, 1)) << count;
        EXPECT_FALSE(Update(never, 1)) << count;
    }
}

TEST_F(Trigger, PlayCountResetsAfterTheLastPassAndReportsFalseForThatFrame) {
    TriggerElement element;
    element.triggerType = 1;
    element.playCount = 2;
    element.loopCount = 1;
    element.frameIndex = 3;
    // loopCount 1 is below playCount 2, so this frame shows.
    EXPECT_TRUE(Update(element, 0));
    EXPECT_FALSE(item_->isActivationHeld(0));  // no scene cycle, nothing to hold
    element.loopCount = 2;
    // loopCount reaching playCount 2 reports false and resets loopCount and frameIndex.
    EXPECT_FALSE(Update(element, 0));
    EXPECT_EQ(element.loopCount, 0);
    EXPECT_EQ(element.frameIndex, 0);
    EXPECT_TRUE(Update(element, 0));  // plays again from its first frame
}

TEST_F(Trigger, ActivationRecords) {
    // An unknown key reads as count 0, not held, time 0.
    EXPECT_EQ(item_->getActivationCount(9), 0);
    EXPECT_FALSE(item_->isActivationHeld(9));
    EXPECT_EQ(item_->getActivationTime(9), 0);
    gNow = 5000;
    // Holding stamps the clock without touching the count; setting the count stamps it again and
    // clears the hold.
    item_->setActivationHold(9, true);
    EXPECT_EQ(item_->getActivationTime(9), 5000);
    EXPECT_EQ(item_->getActivationCount(9), 0);
    gNow = 6000;
    item_->setActivationCount(9, 3);
    EXPECT_EQ(item_->getActivationCount(9), 3);
    EXPECT_EQ(item_->getActivationTime(9), 6000);
    EXPECT_FALSE(item_->isActivationHeld(9));
}

TEST_F(Trigger, CharmRangeLimitsEachFace) {
    // The phases give random values 0.25 and 0.75; only high lies between 0.5 and 1.
    auto low = Face(11, 0.25f);
    auto high = Face(12, 0.75f);
    TriggerElement element;
    element.triggerType = 1;
    element.charmMin = 0.5f;
    element.charmMax = 1.0f;
    EXPECT_TRUE(Update(element, 0, {low, high}));
    EXPECT_FALSE(element.isTriggeredFor(low));
    EXPECT_TRUE(element.isTriggeredFor(high));

    element.charmMin = 0.5f;
    element.charmMax = 0.5f;  // empty
    Update(element, 0, {low, high});
    EXPECT_FALSE(element.isTriggeredFor(low));
    EXPECT_FALSE(element.isTriggeredFor(high));

    element.charmMin = 0.0f;
    element.charmMax = 1.0f;
    // 0.99999 still counts with charmMax 1.
    auto top = Face(13, 0.99999f);
    Update(element, 0, {low, high, top});
    EXPECT_TRUE(element.isTriggeredFor(low));
    EXPECT_TRUE(element.isTriggeredFor(top));

    // An untriggered element shows for no face.
    element.triggerType = 0;
    // Turning the trigger off also clears low's earlier true result.
    EXPECT_FALSE(Update(element, 0, {low}));
    EXPECT_FALSE(element.isTriggeredFor(low));
}

TEST_F(Trigger, HandsAndFacesMissingFromTheLastUpdateGetTheOverallResult) {
    auto inRange = Hand(0.2f);
    auto outOfRange = Hand(0.8f);
    auto absent = Hand(0.9f);
    auto absentFace = Face(40, 0.9f);
    TriggerElement element;
    element.triggerType = 200;
    // With charmMax 0.5 and the default charmMin, 0.2 is in range and 0.8 is not; detected 16
    // matches triggerType 200 per the match table.
    element.charmMax = 0.5f;
    EXPECT_TRUE(Update(element, 16, {Face(41, 0.1f)}, {inRange, outOfRange}));
    EXPECT_TRUE(element.isTriggeredFor(inRange));
    EXPECT_FALSE(element.isTriggeredFor(outOfRange));
    // A hand or face missing from this update, and a null hand, get the update's overall true.
    EXPECT_TRUE(element.isTriggeredFor(absent));
    EXPECT_TRUE(element.isTriggeredFor(absentFace));
    EXPECT_TRUE(element.isTriggeredFor(std::shared_ptr<glimr::HandAnalyzing>()));
}

TEST_F(Trigger, FacesWithDifferentTrackerIdentifiersGetTheirOwnResults) {
    // The first face in the list is out of range, the last one in range:
    // a shared key would hand the last one's result to both.
    auto first = Face(7, 0.9f);
    auto second = Face(8, 0.1f);
    TriggerElement element;
    element.triggerType = 1;
    element.charmMax = 0.5f;
    Update(element, 0, {first, second});
    // Results are kept per tracker face id, so ids 7 and 8 give two entries.
    EXPECT_EQ(element.faceResults.size(), 2u);
    EXPECT_FALSE(element.isTriggeredFor(first));
    EXPECT_TRUE(element.isTriggeredFor(second));

    // Two entries with one identifier: the later one holds.
    auto sameId = Face(7, 0.2f);
    // Both faces carry id 7; the later one, at 0.2 and in range, is stored, so first now reports
    // true.
    Update(element, 0, {first, sameId});
    EXPECT_EQ(element.faceResults.size(), 1u);
    EXPECT_TRUE(element.isTriggeredFor(first));
}

TEST_F(Trigger, CheckAcceptsEverything) {
    TriggerElement element;
    // check returns true for an empty name with null data as well as for a named state with a
    // value.
    EXPECT_TRUE(element.check("", nullptr));
    EXPECT_TRUE(element.check("state", std::make_shared<int>(3)));
}

}  // namespace
