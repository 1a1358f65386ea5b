// The camera-image recogniser: its configurations, the preparation's
// default scale, the state it keeps while no set-up can succeed, and faces
// followed from frame to frame through the tracker stand-in.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CameraImageRecognizer.h"
#include "FaceAnalyzingManager.h"
#include "GlimrResourceRoot.h"
#include "ImagePrefixProcessor.h"
#include "peers/facetracker.h"
#include "peers/files.h"
#include "quillon/Logger.h"

namespace {

using glimr::CameraImageRecognizer;

// The configurations stay null until init builds them from the user data. Each path is the
// resource root with the model string appended directly, with no separator added, so the root must
// end in a slash. Run mode 2 comes out as platformType 2, and the gesture threshold passes through
// unchanged.
TEST(Recognizer, ConfigurationsAreTheRootFollowedDirectlyByTheModelStrings) {
    glimr::setResourceRoot("GlimrResource/");
    GlimrUserData userData;
    userData.inferenceRunMode = 2;
    userData.gestureScoreThreshold = 0.9f;
    userData.gestureModelPath = "kmn/hand/gesturerecognizor_v3_model";
    CameraImageRecognizer recognizer;
    EXPECT_EQ(recognizer.detectorConfig(), nullptr);
    EXPECT_EQ(recognizer.inferenceConfig(), nullptr);
    recognizer.init(&userData);
    ASSERT_NE(recognizer.detectorConfig(), nullptr);
    ASSERT_NE(recognizer.inferenceConfig(), nullptr);
    EXPECT_EQ(recognizer.detectorConfig()->trackerModelDir,
              "GlimrResource/heliq/face-tracker/models");
    EXPECT_EQ(recognizer.detectorConfig()->alignmentModelDir,
              "GlimrResource/heliq/alignment/models");
    EXPECT_EQ(recognizer.inferenceConfig()->segmentModelPath,
              "GlimrResource/kmn/humansegment/model");
    EXPECT_EQ(recognizer.inferenceConfig()->gestureModelPath,
              "GlimrResource/kmn/hand/gesturerecognizor_v3_model");
    EXPECT_EQ(recognizer.inferenceConfig()->platformType, 2);
    EXPECT_FLOAT_EQ(recognizer.inferenceConfig()->gestureScoreThreshold, 0.9f);
    glimr::setResourceRoot("");
}

// Each case pairs chain options and a detect scale with the detection input expected from a 1280 x
// 720 picture. For example, options 2 with scale 4 gives 1280 / 4 by 720 / 4, which is 320 x 180.
// Options 14 with the same scale keeps the full size.
TEST(Recognizer, PreparationScalesByOneBehindTheReadBackAndByDetectScaleOtherwise) {
    struct Case {
        int options;
        float detectScale;
        int width;  // of the detection input from a 1280 x 720 picture
        int height;
    } cases[] = {
        {2, 4.0f, 320, 180},   {14, 4.0f, 1280, 720},  // the read-back stage already reduced it
        {2, 2.0f, 640, 360},   {4, 2.0f, 1280, 720},
        {2, 0.0f, 1280, 720},  // a scale of no use counts as 1
        {2, -4.0f, 1280, 720},
    };
    // Only the size of the prepared frame is checked, so every byte has the same value.
    std::vector<uint8_t> picture(1280 * 720 * 4, 0x55);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        GlimrUserData userData;
        userData.chainOptions = c.options;
        userData.detectScale = c.detectScale;
        // Each case gets a fresh recogniser, so no configuration carries over from the case
        // before.
        CameraImageRecognizer recognizer;
        recognizer.init(&userData);
        auto processor = recognizer.getImagePrefixProcessor();
        processor->setSource(picture.data(), 1280, 720, grimg::kGRFormatBGRA);
        // The prepared frame is read back from index 0, the same first argument given to process.
        processor->process(0, grimg::kGRFormatRGBA, true, 0, 0);
        const grimg::GRFrame* prepared = processor->getResult(0);
        ASSERT_NE(prepared, nullptr);
        EXPECT_EQ(prepared->width, c.width);
        EXPECT_EQ(prepared->height, c.height);
    }
}

// Before init, detect and Segment both return false. After init, detect returns true on each call
// even though no face result is produced, and Segment still fails. The wait and collect calls
// return true with nothing pending. Every result stays null or empty.
TEST(Recognizer, WithoutTrackerConfigOrModelsEverySetUpFailsAndTheStateStays) {
    CameraImageRecognizer recognizer;
    EXPECT_FALSE(recognizer.detect()) << "no configuration yet";
    EXPECT_FALSE(recognizer.Segment());

    GlimrUserData userData;
    userData.faceEqualization = true;
    recognizer.init(&userData);
    EXPECT_TRUE(recognizer.detect());
    EXPECT_TRUE(recognizer.detect());
    EXPECT_FALSE(recognizer.Segment());
    recognizer.postHandGesture();
    EXPECT_TRUE(recognizer.DetectorWaiteAligned());
    EXPECT_TRUE(recognizer.collectHandGesture());
    EXPECT_TRUE(recognizer.WaitComplete());
    EXPECT_EQ(recognizer.getDetectorFace(), nullptr);
    EXPECT_EQ(recognizer.getHumanSegmentResult(), nullptr);
    EXPECT_EQ(recognizer.getHandGestureResult(), nullptr);
    EXPECT_EQ(recognizer.faceCount(), 0);
    EXPECT_TRUE(recognizer.getFaceList().empty());
    EXPECT_TRUE(recognizer.getHandList().empty());
    // Treated as changed and moved: segmentation is never skipped for a
    // still face.
    EXPECT_TRUE(recognizer.isFaceChanged());
    EXPECT_TRUE(recognizer.isFaceMoved());
    EXPECT_FALSE(recognizer.isSegmentD3DSupported(2));
    // The faceEqualization flag in the user data turns equalization on, with the default range of
    // 0 to 255 and a skin colour of 0, 0, 0, 1.
    EXPECT_TRUE(recognizer.isEqualizationEnabled());
    EXPECT_EQ(recognizer.equalizationLow(), 0.0f);
    EXPECT_EQ(recognizer.equalizationHigh(), 255.0f);
    EXPECT_EQ(std::vector<float>(recognizer.skinColor(), recognizer.skinColor() + 4),
              (std::vector<float>{0, 0, 0, 1}));
    EXPECT_EQ(recognizer.alignJumpCount(), 0);
}

// Frames through the recogniser as the filter manager drives it: the
// picture prepared, one detection, the face matching.
class RecognizerFrames : public ::testing::Test {
protected:
    // The tracker variable is cleared before each test, so the lookup does not depend on the
    // caller's environment. Log lines can arrive from other threads, so the delegate appends under
    // lock_, the same lock Logged takes.
    void SetUp() override {
        unsetenv("PAVOK_FACETRACKER_DIR");
        qln::Logger::GetInstance().SetDelegate(
            [this](int, const char*, int, const char*, const void*, const char* text) {
                std::lock_guard<std::mutex> guard(lock_);
                lines_.push_back(text);
            });
    }
    void TearDown() override {
        // Restores an empty delegate and an empty root, so the next test starts from the defaults.
        qln::Logger::GetInstance().SetDelegate(qln::Logger::Delegate());
        glimr::setResourceRoot("");
    }

    // Writes the scripted tracker to root + "heliq/face-tracker/models", the directory the first
    // test shows the detector configuration using. The root is set, with its trailing slash,
    // before init, because init builds the configurations.
    void Start(const peers::FaceTrackerScript& script) {
        const std::string models = root_.File("heliq/face-tracker/models");
        ASSERT_TRUE(peers::MakeFolders(models));
        peers::WriteFaceTracker(models, "script", script);
        glimr::setResourceRoot(root_.path() + "/");
        recognizer_.init(&userData_);
    }

    // One frame as the filter manager drives it: a 320 x 240 picture is prepared, detected once,
    // and then awaited. The second wait returns false, so alignment is reported only once per
    // detection.
    void Frame() {
        auto processor = recognizer_.getImagePrefixProcessor();
        processor->setSource(picture_.data(), 320, 240, grimg::kGRFormatBGRA);
        processor->process(0, grimg::kGRFormatRGBA, true, 0, 0);
        ASSERT_TRUE(recognizer_.detect());
        ASSERT_TRUE(recognizer_.DetectorWaiteAligned());
        EXPECT_FALSE(recognizer_.DetectorWaiteAligned()) << "once per detection";
    }

    // The identifiers come back in the order of the recogniser's face list, not the tracker's
    // order.
    std::vector<int> Ids() const {
        std::vector<int> ids;
        for (const auto& person : recognizer_.getFaceList())
            ids.push_back(person->getFaceId());
        return ids;
    }

    // Counts only log lines equal to the whole text.
    int Logged(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        return int(std::count(lines_.begin(), lines_.end(), text));
    }

    peers::TempDir root_;
    GlimrUserData userData_;
    CameraImageRecognizer recognizer_;
    std::vector<uint8_t> picture_ = std::vector<uint8_t>(320 * 240 * 4, 0x40);
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// From the expectations, the tracker's third report lists 2, 1, 3, yet the list reads 1, 2, 3.
// Persons already followed keep their places, and a new identifier is appended. Persons missing
// from a report are dropped.
TEST_F(RecognizerFrames, PersonsAreFollowedByTheTrackersIdentifier) {
    Start(peers::FaceTrackerScript()
              .Step(2)
              .Face("id=1 cx=0.3 size=0.2")
              .Face("id=2 cx=0.7 size=0.2")
              .Step()
              .Face("id=2 cx=0.7 size=0.2")
              .Face("id=1 cx=0.3 size=0.2")
              .Face("id=3 cx=0.5 size=0.2")
              .Step()
              .Face("id=3 cx=0.5 size=0.2")
              .Step(2));
    Frame();
    EXPECT_EQ(recognizer_.detectorInitResult(), 0);
    EXPECT_EQ(Ids(), (std::vector<int>{1, 2}));
    const auto first = recognizer_.getFaceList()[0];
    Frame();
    EXPECT_EQ(Ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(recognizer_.getFaceList()[0], first) << "the same analyser";
    // The analyser seen on two frames holds two history samples.
    EXPECT_EQ(first->history().size(), 2u) << "one sample more";
    Frame();
    EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3})) << "a new person at the end";
    EXPECT_EQ(recognizer_.faceCount(), 3);
    Frame();
    EXPECT_EQ(Ids(), (std::vector<int>{3})) << "the persons who left are gone";
    // Person 3 was first seen on the third frame, so after the fourth frame it also holds two
    // samples.
    EXPECT_EQ(recognizer_.getFaceList()[0]->history().size(), 2u);
    Frame();
    EXPECT_TRUE(Ids().empty());
    Frame();
    // A size change is logged once per change. A frame whose count equals the last one logs
    // nothing.
    EXPECT_EQ(Logged("size from 1 to 0"), 1) << "the second empty frame logs nothing";
    EXPECT_EQ(Logged("size from 0 to 2"), 1);
    EXPECT_EQ(Logged("size from 2 to 3"), 1);
    // The expected width evaluates to 240 in the 320 x 240 prepared picture.
    EXPECT_EQ(recognizer_.getDetectorFace()->width, 180.0f * 320 / 240)
        << "points refer to the prepared picture";
}

// Each entry of the table gives the two flags expected after one more frame. The first frame, with
// nothing earlier to compare, reads as both changed and moved.
TEST_F(RecognizerFrames, TheFirstFacesRectangleAndTheCountMarkTheFaceChangedOrMoved) {
    Start(peers::FaceTrackerScript()
              .Step(2)
              .Face("id=1 size=0.2 rect=10,10,50,50")
              .Step()
              .Face("id=1 size=0.2 rect=11,10,50,50")
              .Step()
              .Face("id=1 size=0.2 rect=13,10,50,50")
              .Step()
              .Face("id=1 size=0.2 rect=13,10,50,50")
              .Face("id=2 size=0.2 rect=13,10,50,50"));
    struct Expect {
        bool changed;
        bool moved;
    } frames[] = {{true, true}, {false, false}, {false, true}, {true, true}, {true, true}};
    for (const Expect& expect : frames) {
        Frame();
        EXPECT_EQ(recognizer_.isFaceChanged(), expect.changed);
        EXPECT_EQ(recognizer_.isFaceMoved(), expect.moved);
    }
}

}  // namespace
