// The face-action analysis on sequences the tracker stand-in plays: each
// step of a script is one frame of one person, detected through the
// tracker binding and added to the person's analyser; the wall clock is
// the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DetectorManager.h"
#include "FaceAnalyzingManager.h"
#include "TimeTrace.h"
#include "hv_face_tracker_test.h"
#include "peers/facetracker.h"
#include "peers/files.h"

namespace {

int64_t gNow = 1000000;
int64_t TestClock() {
    return gNow;
}

enum : int32_t {
    kMouthOpen = 2,
    kBrowRaise = 3,
    kBlinkEither = 4,
    kHeadShake = 5,
    kSmallMouth = 6,
    kBlinkA = 7,
    kBlinkB = 8,
    kNod = 9,
    kMouthDip = 12,
    kEyeADip = 13,
    kEyeBDip = 14,
    kEyesDip = 15,
};

constexpr int kSide = 200;

class FaceActions : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PAVOK_FACETRACKER_DIR");
        timeutil::setClocks(TestClock, TestClock);
        glimr::FaceAnalyzingManager::setRandomSource([] { return 1234567u; });
    }
    void TearDown() override {
        timeutil::setClocks(nullptr, nullptr);
        glimr::FaceAnalyzingManager::setRandomSource(nullptr);
    }

    // One person: a frame per face line (keys after "id=1 "), the analyser
    // fed with the first `feed` frames (all by default); Feed gives the
    // next, the last frame again once the script is played.
    std::shared_ptr<glimr::FaceAnalyzingManager> Play(const std::vector<std::string>& frames,
                                                      size_t feed = SIZE_MAX) {
        // Steps answer the process's calls in turn: the calls made before
        // this script are answered by a filler step.
        peers::FaceTrackerScript script;
        const int earlier = hv_face_tracker_call_count("hv_face_tracker_track");
        if (earlier > 0)
            script.Step(earlier);
        for (const std::string& keys : frames)
            script.Step().Face("id=1 " + keys);
        peers::WriteFaceTracker(dir_.path(), "script", script);
        detector::DetectorConfig config;
        config.trackerModelDir = dir_.path();
        EXPECT_EQ(manager_.init(config), 0);
        manager_.setFaceModelParam(detector::FaceModelParam());
        for (size_t i = 0; i < std::min(feed, frames.size()); ++i)
            Feed();
        return person_;
    }

    // The next frame of the script, added to the person.
    void Feed() {
        std::vector<uint8_t> pixels(size_t(kSide) * kSide * 4, 0);
        detector::InputImage picture;
        picture.width = kSide;
        picture.height = kSide;
        picture.pixels = pixels.data();
        detector::DetectorFace* result = nullptr;
        ASSERT_EQ(manager_.detect(&picture, &result, true), 0);
        ASSERT_EQ(result->faces.size(), 1u);
        if (person_ == nullptr) {
            person_ = std::make_shared<glimr::FaceAnalyzingManager>(result->faces[0], result->width,
                                                                    result->height);
            return;
        }
        auto sample = std::make_shared<glimr::FaceDetectorFeature>();
        sample->imageWidth = result->width;
        sample->imageHeight = result->height;
        sample->setFace(result->faces[0]);
        person_->addFeature(sample);
    }

    // A check well past the cache of the last one.
    bool Check(int32_t type) {
        gNow += 100;
        return person_->checkTrigger(type);
    }

    peers::TempDir dir_;
    detector::DetectorManager manager_;
    std::shared_ptr<glimr::FaceAnalyzingManager> person_;
};

std::string Repeat(const std::string& keys, int times, std::vector<std::string>* frames) {
    for (int i = 0; i < times; ++i)
        frames->push_back(keys);
    return keys;
}

TEST_F(FaceActions, MouthOpenFiresWhenTheInnerLipsPartByMoreThanAFifthOfTheWidth) {
    // Closed, the inner lips are 0.02 apart and the mouth 0.26 wide: the
    // gap passes 0.052 at mouth=0.123.
    struct Case {
        double mouth;
        bool open;
    } cases[] = {{0, false}, {0.1, false}, {0.12, false}, {0.13, true}, {0.5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mouth);
        person_.reset();
        Play({"size=0.5 mouth=" + std::to_string(c.mouth)});
        EXPECT_EQ(Check(kMouthOpen), c.open);
    }
}

// The canonical face with the mouth squeezed sideways by `factor`, as an
// explicit face line.
std::string NarrowMouth(double factor, const std::string& extra) {
    std::vector<peers::TrackerPoint> unit = peers::CanonicalFacePoints();
    for (int i = 66; i <= 87; ++i)
        unit[size_t(i)].x *= factor;
    return peers::ExplicitPointsKey(
               peers::PlaceCanonicalFace(0.5, 0.5, 0.5, 0, kSide, kSide, &unit), kSide, kSide) +
           " " + extra;
}

TEST_F(FaceActions, SmallMouthNeedsANarrowClosedMouthFacingTheCamera) {
    struct Case {
        std::string keys;
        bool small;
    } cases[] = {
        {NarrowMouth(0.35, ""), true},
        {NarrowMouth(1.0, ""), false},         // gap under a fifth of the width
        {NarrowMouth(0.35, "yaw=30"), false},  // turned away
        {"size=0.5 mouth=0.05", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.substr(c.keys.size() - 10));
        person_.reset();
        Play({c.keys});
        EXPECT_EQ(Check(kSmallMouth), c.small);
    }
}

TEST_F(FaceActions, ABlinkNeedsFiveSteadySamplesAndItsThresholdFollowsThePitch) {
    struct Case {
        const char* what;
        int openFrames;
        std::string pitch;   // key value: the binding negates it
        double closing;      // of the newest frame
        std::string wobble;  // pitch of the oldest frame
        int32_t type;
        bool fires;
    } cases[] = {
        {"four samples", 3, "0", 1.0, "0", kBlinkA, false},
        {"closed eye A", 4, "0", 1.0, "0", kBlinkA, true},
        {"closed eye B", 4, "0", 1.0, "0", kBlinkB, true},
        {"eye A shut, B asked", 4, "0", 1.0, "0", kBlinkB, false},
        {"either", 4, "0", 1.0, "0", kBlinkEither, true},
        {"pitch spread 5", 4, "0", 1.0, "5", kBlinkA, false},
        {"0.7 at pitch0 -20", 4, "20", 0.3, "20", kBlinkA, true},
        {"0.7 at pitch0 -5", 4, "5", 0.3, "5", kBlinkA, false},
        {"0.6 at pitch0 -5", 4, "5", 0.4, "5", kBlinkA, true},
        {"0.7 at pitch0 0", 4, "0", 0.3, "0", kBlinkA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        person_.reset();
        std::vector<std::string> frames;
        frames.push_back("size=0.5 pitch=" + c.wobble);
        Repeat("size=0.5 pitch=" + c.pitch, c.openFrames - 1, &frames);
        const std::string eye = c.type == kBlinkB ? "blinkB=" : "blinkA=";
        const std::string shut = std::string(c.what) == "eye A shut, B asked" ? "blinkA=" : eye;
        frames.push_back("size=0.5 pitch=" + c.pitch + " " + shut + std::to_string(c.closing));
        Play(frames);
        EXPECT_EQ(Check(c.type), c.fires);
        if (c.fires && c.type != kBlinkEither) {
            EXPECT_FALSE(Check(c.type)) << "the samples it used do not fire again";
            EXPECT_EQ(person_->history().size(), frames.size()) << "the history stays";
        }
    }
}

TEST_F(FaceActions, NodsHeadShakesAndBrowRaisesFireOnceAndLeaveOneSample) {
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        int32_t type;
        bool fires;
    } cases[] = {
        {"nod", {"pitch=0", "pitch=4", "pitch=8", "pitch=4", "pitch=0"}, kNod, true},
        {"head up only", {"pitch=0", "pitch=-4", "pitch=-8", "pitch=-12"}, kNod, false},
        {"shake", {"yaw=0", "yaw=6", "yaw=0", "yaw=-6", "yaw=0"}, kHeadShake, true},
        {"small shake", {"yaw=0", "yaw=2", "yaw=0", "yaw=-2", "yaw=0"}, kHeadShake, false},
        {"brow raise", {"brow=0", "brow=0", "brow=1.5"}, kBrowRaise, true},
        {"brow lowered", {"brow=1.5", "brow=1.5", "brow=0"}, kBrowRaise, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        person_.reset();
        std::vector<std::string> frames;
        for (const std::string& keys : c.frames)
            frames.push_back("size=0.5 " + keys);
        Play(frames);
        EXPECT_EQ(Check(c.type), c.fires);
        EXPECT_EQ(person_->history().size(), c.fires ? 1u : frames.size());
        if (c.fires) {
            EXPECT_FALSE(Check(c.type)) << "one sample cannot move";
        }
    }
}

TEST_F(FaceActions, MouthScoreDipIsGatedForTheFirstSecondEyeDipsOnlyForTheFirstCheck) {
    std::vector<std::string> frames;
    Repeat("size=0.5 score_mouth=0.3 score_eyeA=0.3", 3, &frames);
    Repeat("size=0.5", 5, &frames);
    Play(frames, 3);
    // Three dipped samples. The first check starts the clock of the gates.
    EXPECT_FALSE(Check(kMouthDip));
    EXPECT_FALSE(Check(kMouthDip)) << "100 ms after the first check: gated, the dip unseen";
    EXPECT_FALSE(Check(kEyeADip)) << "not gated: sees the dip";
    for (int i = 0; i < 5; ++i)
        Feed();
    EXPECT_TRUE(Check(kEyeADip)) << "recovered after its dip";
    EXPECT_FALSE(Check(kMouthDip)) << "still in its first second: its dip was never seen";
    gNow += 1000;
    EXPECT_FALSE(Check(kMouthDip)) << "recovered, but no dip seen";
}

TEST_F(FaceActions, DipsFireElevenTimesOnACounterTheRegionsShare) {
    std::vector<std::string> frames;
    Repeat("size=0.5 score_eyeA=0.2 score_eyeB=0.2", 2, &frames);
    Repeat("size=0.5", 5, &frames);
    Play(frames, 2);
    EXPECT_FALSE(Check(kEyeADip)) << "first check";
    EXPECT_FALSE(Check(kEyeADip)) << "two samples: mean 0, a dip";
    EXPECT_FALSE(Check(kEyeBDip));
    EXPECT_FALSE(Check(kEyesDip)) << "both eyes dipped";
    for (int i = 0; i < 5; ++i)
        Feed();
    // Alternating eye A and eye B: ten firings count up, the eleventh (eye
    // A's) clears its own flag and the count; eye B's flag stays.
    std::vector<bool> fired;
    for (int i = 0; i < 13; ++i)
        fired.push_back(Check(i % 2 == 0 ? kEyeADip : kEyeBDip));
    const std::vector<bool> expected = {true, true, true, true, true, true, true,
                                        true, true, true, true, true, false};
    EXPECT_EQ(fired, expected);
    // Both eyes: the shared count stood at 1, so ten more firings reach the
    // reset (which fires too), and then none.
    fired.clear();
    for (int i = 0; i < 13; ++i)
        fired.push_back(Check(kEyesDip));
    EXPECT_EQ(std::count(fired.begin(), fired.end(), true), 10);
    EXPECT_FALSE(fired.back());
}

TEST_F(FaceActions, AChecksResultIsKeptForNineteenMillisecondsOfTheSameType) {
    Play({"size=0.5 mouth=0.5", "size=0.5"}, 1);
    EXPECT_TRUE(Check(kMouthOpen));
    Feed();  // the mouth closes
    gNow += 19;
    EXPECT_TRUE(person_->checkTrigger(kMouthOpen)) << "cached";
    gNow += 1;
    EXPECT_FALSE(person_->checkTrigger(kMouthOpen)) << "computed again at 20 ms";
    Feed();
    gNow = 0;  // the clock stepped back: still within the cache
    EXPECT_FALSE(person_->checkTrigger(kMouthOpen));
    // Another type always computes and replaces the cache.
    EXPECT_FALSE(person_->checkTrigger(kNod));
}

TEST_F(FaceActions, SixtySamplesAndOneLeaveThirtyOne) {
    std::vector<std::string> frames;
    Repeat("size=0.5", 60, &frames);
    Play(frames);
    ASSERT_EQ(person_->history().size(), 60u);
    EXPECT_EQ(person_->getFaceId(), 1);
    const auto newest = person_->getFirstItem();
    Feed();
    EXPECT_EQ(person_->history().size(), 31u);
    EXPECT_EQ(person_->history()[1], newest) << "the newest 30 stay behind the new one";
    float width = 0, height = 0;
    person_->getFirstFaceImageSize(&width, &height);
    EXPECT_EQ(width, float(kSide));
    EXPECT_FLOAT_EQ(person_->randomPhase(), float(1234567u % 100000u) / 100000.0f);
}

}  // namespace
