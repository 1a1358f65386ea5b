// The trigger engine with the clocks injected: one evaluation per action
// code and pass, the face and hand answers, activation counting at most
// once a second, and which elements it drives.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FaceAnalyzingManager.h"
#include "HandAnalyzing.h"
#include "TemplateItem.h"
#include "TimeTrace.h"
#include "TrackedFaceSupport.h"
#include "TriggerEngine.h"

namespace {

using motion::TemplateElement;
using motion::TemplateItem;
using motion::TriggerEngine;

// Both injected clock functions read this one value, so a test moves time by assigning it before
// calling update.
int64_t gNow = 0;
int64_t FakeNow() {
    return gNow;
}

// Trigger types 3 and 103 ask for action 2, the mouth opening.
constexpr int32_t kMouthOpenType = 3;
constexpr int32_t kMouthOpenTypeToo = 103;
constexpr int32_t kMouthOpenCode = 2;

// Builds a type 1 element with the given trigger type. A non-empty state keeps it out of the
// engine's registry, as AnElementWithATriggerStateIsNeverDriven shows.
std::shared_ptr<TemplateElement> Element(int32_t triggerType, const std::string& state = "") {
    auto element = std::make_shared<TemplateElement>();
    element->type = 1;
    element->triggerType = triggerType;
    element->triggerState = state;
    return element;
}

// actionTriggerType names the trigger type whose detections count at most once a second. It
// defaults to 0, which is also the type ATypeWithoutCodeCountsOnceASecondUnlessHeld counts.
std::shared_ptr<TemplateItem> Template(const std::vector<std::shared_ptr<TemplateElement>>& items,
                                       int32_t actionTriggerType = 0) {
    auto item = std::make_shared<TemplateItem>();
    item->itemList = items;
    item->actionTriggerType = actionTriggerType;
    return item;
}

// A tracked person from the tracker stand-in's placement; a fresh one has
// a single sample, so only still actions (an open mouth) can show.
std::shared_ptr<glimr::FaceAnalyzingManager> Face(double mouth) {
    // A mouth of 0.5 shows action 2 and a mouth of 0 does not, as the first test checks.
    face_test::FacePlacement placement;
    placement.mouth = mouth;
    return face_test::trackedFace(placement, 640, 480);
}

// Builds a valid hand with a 100 by 100 box at the origin of a 640 by 480 picture, showing the
// given gesture.
std::shared_ptr<glimr::HandAnalyzing> Hand(int32_t gesture) {
    grimg::HandGestureResult result;
    result.valid = true;
    result.pictureWidth = 640;
    result.pictureHeight = 480;
    result.boxWidth = 100;
    result.boxHeight = 100;
    result.gestureType = gesture;
    return std::make_shared<glimr::HandAnalyzing>(result);
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // Time starts at 100000 for every test. TearDown passes null to give the clocks back to
        // their defaults.
        gNow = 100000;
        timeutil::setClocks(FakeNow, FakeNow);
    }
    void TearDown() override { timeutil::setClocks(nullptr, nullptr); }
};

TEST_F(Engine, TheOpenMouthFaceOfTheStandInShowsActionTwoAndTheClosedOneDoesNot) {
    // What the other tests rest on.
    EXPECT_TRUE(Face(0.5)->checkAction(kMouthOpenCode));
    EXPECT_FALSE(Face(0)->checkAction(kMouthOpenCode));
}

// The registry maps each trigger type to its elements in template order, so there are two keys
// here. Both types ask for code 2, so one evaluation serves them in a pass, and passCache records
// code 2 with its answer 2.
TEST_F(Engine, TwoTriggerTypesOfOneCodeAreEvaluatedOncePerPassAndBothCounted) {
    auto first = Element(kMouthOpenType), second = Element(kMouthOpenType);
    auto third = Element(kMouthOpenTypeToo);
    auto item = Template({first, third, second});
    TriggerEngine engine;
    engine.setTemplate(item);
    ASSERT_EQ(engine.registry().size(), 2u);
    EXPECT_EQ(engine.registry().at(kMouthOpenType),
              (std::vector<std::shared_ptr<TemplateElement>>{first, second}));
    engine.setFaces({Face(0.5)});
    engine.update();
    EXPECT_EQ(engine.evaluations(), 1);
    EXPECT_EQ(engine.passCache(), (std::map<int32_t, int32_t>{{kMouthOpenCode, kMouthOpenCode}}));
    EXPECT_EQ(item->getActivationCount(kMouthOpenType), 1);
    EXPECT_EQ(item->getActivationCount(kMouthOpenTypeToo), 1);

    // The next pass evaluates again, once.
    gNow += 100;
    engine.update();
    EXPECT_EQ(engine.evaluations(), 2);
}

// With faces present, isTriggered returns the code when any face shows the action. Codes 2 to 15
// give 1 for a face without the action, code 1 gives 1 whenever a face is present, and 0 and 35
// give 0.
TEST_F(Engine, AnyFaceShowingTheActionGivesTheCodeAFaceWithoutItGivesOne) {
    TriggerEngine engine;
    EXPECT_EQ(engine.isTriggered(kMouthOpenCode), 0) << "no face";
    engine.setFaces({Face(0), Face(0.5)});
    EXPECT_EQ(engine.isTriggered(kMouthOpenCode), kMouthOpenCode) << "the second face shows it";
    for (int32_t code = 2; code <= 15; ++code) {
        engine.setFaces({Face(0)});
        EXPECT_EQ(engine.isTriggered(code), 1) << code;
    }
    engine.setFaces({Face(0)});
    EXPECT_EQ(engine.isTriggered(1), 1) << "a face is present";
    EXPECT_EQ(engine.isTriggered(0), 0);
    EXPECT_EQ(engine.isTriggered(35), 0);
}

// These codes answer 1 for a face without the action, yet no type is counted, so an answer of 1 is
// not an activation for them.
TEST_F(Engine, FacesWithoutTheActionCountNothing) {
    // Trigger types of codes 2 to 9 and 11 to 15.
    std::vector<std::shared_ptr<TemplateElement>> items;
    std::vector<int32_t> types = {3, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 18};
    for (int32_t type : types)
        items.push_back(Element(type));
    auto item = Template(items);
    TriggerEngine engine;
    engine.setTemplate(item);
    engine.setFaces({Face(0)});
    engine.update();
    for (int32_t type : types)
        EXPECT_EQ(item->getActivationCount(type), 0) << type;
}

// With no hand, code 20 gives 0. A hand showing 17 answers its own 17, 16 for itself, and 16 for
// another gesture. Once any hand shows 20, code 20 gives 20.
TEST_F(Engine, HandGesturesGiveTheCodeWhenShownAndSixteenForAnyOtherHand) {
    TriggerEngine engine;
    EXPECT_EQ(engine.isTriggered(20), 0) << "no hand";
    engine.setHands({Hand(17)});
    EXPECT_EQ(engine.isTriggered(20), 16);
    EXPECT_EQ(engine.isTriggered(17), 17);
    EXPECT_EQ(engine.isTriggered(16), 16);
    engine.setHands({Hand(17), Hand(20)});
    EXPECT_EQ(engine.isTriggered(20), 20);
}

TEST_F(Engine, ATypeWithoutCodeCountsOnceASecondUnlessHeld) {
    auto item = Template({Element(0)});
    TriggerEngine engine;
    engine.setTemplate(item);
    // The count at 100000 is 1. Updates at 100500 and 101000 are at most 1000 ms later and add
    // nothing. 101001 is 1001 ms later and counts 2, and 102500 is 1499 ms after that and counts
    // 3.
    const std::pair<int64_t, int32_t> steps[] = {
        {100000, 1}, {100500, 1}, {101000, 1}, {101001, 2}, {102500, 3}};
    for (const auto& [now, count] : steps) {
        gNow = now;
        engine.update();
        EXPECT_EQ(item->getActivationCount(0), count) << now;
    }
    // A held record skips exactly the next detection.
    item->setActivationHold(0, true);
    gNow = 104000;
    engine.update();
    EXPECT_EQ(item->getActivationCount(0), 3);
    EXPECT_FALSE(item->isActivationHeld(0));
    gNow = 104100;
    engine.update();
    // The count at 104100 comes 1600 ms after the last counted one at 102500, so it adds one once
    // the hold is spent.
    EXPECT_EQ(item->getActivationCount(0), 4);
}

TEST_F(Engine, DetectionsOfTheCountedAction600MillisecondsApartAddOneAnd1001ApartTwo) {
    // The mouth is shown on both passes. A 600 ms gap falls inside one second and counts once,
    // while a 1001 ms gap counts both detections.
    for (const auto& [gap, count] : {std::pair<int64_t, int32_t>{600, 1}, {1001, 2}}) {
        auto item = Template({Element(kMouthOpenType)}, kMouthOpenType);
        TriggerEngine engine;
        engine.setTemplate(item);
        gNow = 100000;
        engine.setFaces({Face(0.5)});
        engine.update();
        gNow += gap;
        engine.setFaces({Face(0.5)});
        engine.update();
        EXPECT_EQ(item->getActivationCount(kMouthOpenType), count) << gap;
    }
}

TEST_F(Engine, AnElementWithATriggerStateIsNeverDriven) {
    auto driven = Element(1), stated = Element(1, "idle");
    auto item = Template({driven, stated});
    TriggerEngine engine;
    engine.setTemplate(item);
    ASSERT_EQ(engine.registry().size(), 1u);
    // Only the element without a state is registered, so update can set triggered on it alone.
    EXPECT_EQ(engine.registry().at(1).size(), 1u);
    engine.update();
    EXPECT_TRUE(driven->triggered) << "type 1 always matches";
    EXPECT_FALSE(stated->triggered);
}

// Setting the same pointer again keeps the registry built the first time, so an element appended
// afterwards is not registered. Null leaves the current template in place, and a different item
// rebuilds the registry from its list.
TEST_F(Engine, TheSameTemplateKeepsItsRegistryAReloadedOneRebuildsIt) {
    auto item = Template({Element(1)});
    TriggerEngine engine;
    engine.setTemplate(item);
    item->itemList.push_back(Element(2));
    engine.setTemplate(item);
    engine.setTemplate(nullptr);
    EXPECT_EQ(engine.templateItem(), item);
    EXPECT_EQ(engine.registry().count(2), 0u) << "kept as registered";

    auto reloaded = Template(item->itemList);
    engine.setTemplate(reloaded);
    EXPECT_EQ(engine.templateItem(), reloaded);
    EXPECT_EQ(engine.registry().count(1), 1u);
    EXPECT_EQ(engine.registry().count(2), 1u);
}

}  // namespace
