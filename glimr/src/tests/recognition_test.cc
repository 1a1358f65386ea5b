// Segmentation and gestures through the camera-image recogniser with both
// stand-ins (the face tracker's and the inference engine's): the set-ups,
// which frames segment, the hand list's hold and drop times with the clock
// injected, the one-frame lag of gestures, and the core object's direct
// recognition calls. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CameraImageRecognizer.h"
#include "CoreTestSupport.h"
#include "FaceShape.h"
#include "FilterManager.h"
#include "HandAnalyzing.h"
#include "ImagePrefixProcessor.h"
#include "KmnAiManager.h"
#include "TimeTrace.h"
#include "kmn_script.h"
#include "peers/facetracker.h"
#include "peers/files.h"
#include "peers/kmn.h"

namespace {

using core_test::ShaderRoot;
using glimr::CameraImageRecognizer;

// The injected clock's value, in the milliseconds that PostAt names. Tests set it before each
// frame.
int64_t gNow = 0;
// Installed as both clocks, so every time read during a frame sees the same value.
int64_t fakeNow() {
    return gNow;
}

// A picture of B, G, R, A bytes: black, with white blocks (x, y, w, h).
std::vector<uint8_t> bgraPicture(int width, int height,
                                 const std::vector<std::vector<int>>& whiteBlocks = {}) {
    // Every byte starts at zero, then the fourth byte of each pixel is set to 255, giving opaque
    // black.
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 0);
    for (size_t i = 3; i < pixels.size(); i += 4)
        pixels[i] = 255;
    // Each block is {x, y, w, h}, and all four bytes of its pixels are set to 255. There is no
    // bounds check, so callers keep blocks inside the picture; the widest use, {720, 20, 64, 32}
    // at frame 18, ends at x = 784 of 1280.
    for (const std::vector<int>& block : whiteBlocks) {
        for (int y = block[1]; y < block[1] + block[3]; ++y)
            std::fill_n(&pixels[(size_t(y) * width + block[0]) * 4], size_t(block[2]) * 4, 255);
    }
    return pixels;
}

// A resource root with our shaders, the tracker's config and script, and
// the models the SDK's user data names by default.
class Recognition : public ::testing::Test {
protected:
    // Both variables are cleared so that the run does not depend on the calling environment.
    void SetUp() override {
        unsetenv("PAVOK_FACETRACKER_DIR");
        unsetenv("PAVOK_KMN_DIR");
        // Creates the folders and writes one-character model files at the paths the default user
        // data names.
        ASSERT_TRUE(peers::MakeFolders(root_.File("kmn/hand")));
        ASSERT_TRUE(peers::MakeFolders(root_.File("kmn/humansegment")));
        ASSERT_TRUE(peers::WriteText(root_.File("kmn/humansegment/model"), "m"));
        ASSERT_TRUE(peers::WriteText(root_.File("kmn/hand/gesturerecognizor_model"), "m"));
    }
    void TearDown() override {
        // Puts the real clocks back and clears the engine script, so the next test starts without
        // this test's time or script.
        timeutil::setClocks(nullptr, nullptr);
        kmn_script_reset();
    }

    // Tests that never call this run with no tracker configuration at all, as the missing-config
    // test relies on.
    void Tracker(const peers::FaceTrackerScript& script) {
        const std::string models = root_.File("heliq/face-tracker/models");
        ASSERT_TRUE(peers::MakeFolders(models));
        peers::WriteFaceTracker(models, "script", script);
    }
    // A nonzero return fails the test and prints the script that was rejected.
    void Engine(const std::string& text) { ASSERT_EQ(kmn_script_set(text.c_str()), 0) << text; }

    // Counts lines whose text matches exactly. Tests use it to check that a set-up or a failure
    // happened exactly once.
    int Logged(const std::string& text) const {
        int count = 0;
        for (const glimr_test::LogLine& line : log_.lines())
            count += line.text == text ? 1 : 0;
        return count;
    }

    ShaderRoot root_;
    glimr_test::LogCapture log_;
};

TEST_F(Recognition, TheStandInsAreOpenedWithTheRootFollowedDirectlyByTheModelStrings) {
    Tracker(peers::FaceTrackerScript().Step().Face("id=4 size=0.2"));
    GlimrUserData userData;
    CameraImageRecognizer recognizer;
    recognizer.init(&userData);
    std::vector<uint8_t> picture = bgraPicture(320, 240);
    auto processor = recognizer.getImagePrefixProcessor();
    for (int frame = 0; frame < 3; ++frame) {
        // Each frame prepares two outputs, with first arguments 0 (RGBA) and 1 (NV12), before the
        // recognisers are called in the order detect, post gesture, segment, wait.
        processor->setSource(picture.data(), 320, 240, grimg::kGRFormatBGRA);
        processor->process(0, grimg::kGRFormatRGBA, true, 0, 0);
        processor->process(1, grimg::kGRFormatNV12, true, 0, 360);
        ASSERT_TRUE(recognizer.detect());
        recognizer.postHandGesture();
        ASSERT_TRUE(recognizer.Segment());
        ASSERT_TRUE(recognizer.WaitComplete());
    }
    // The trailing slash is added here because the test expects the relative model path to follow
    // the root directly.
    const std::string root = root_.path() + "/";
    const std::vector<peers::KmnCall> segment = peers::KmnCalls("KMNHumanSegmentCreate");
    const std::vector<peers::KmnCall> gesture = peers::KmnCalls("KMNGestureRecognizorCreate");
    ASSERT_EQ(segment.size(), 1u) << "set up once";
    ASSERT_EQ(gesture.size(), 1u);
    // The spaces around the searched text make sure the whole model path and mode value are
    // matched, not a prefix of them.
    EXPECT_NE(segment[0].arguments.find(" model=" + root + "kmn/humansegment/model mode=2 "),
              std::string::npos)
        << segment[0].arguments;
    EXPECT_NE(gesture[0].arguments.find(" model=" + root + "kmn/hand/gesturerecognizor_model "),
              std::string::npos)
        << gesture[0].arguments;
    // Three frames give three process calls each, while each create ran only once.
    EXPECT_EQ(peers::KmnCallCount("KMNHumanSegmentProcess"), 3);
    EXPECT_EQ(peers::KmnCallCount("KMNGestureRecognizorProcess"), 3);

    // The detector: set up once, at the prepared picture's size, with both
    // point sets.
    EXPECT_EQ(Logged("heliq " + root + "heliq/alignment/models"), 1);
    EXPECT_EQ(Logged("DetectorManager init successed"), 1);
    EXPECT_EQ(Logged("kmn " + root + "kmn/humansegment/model"), 1);
    EXPECT_EQ(Logged("HumanSegmentManager init successed"), 1);
    // The detector works at the prepared size: 240 x 180 for the 320 x 240 source.
    const detector::DetectorFace* faces = recognizer.getDetectorFace();
    ASSERT_NE(faces, nullptr);
    EXPECT_EQ(faces->width, 240.0f);
    EXPECT_EQ(faces->height, 180.0f);
    ASSERT_EQ(faces->faces.size(), 1u);
    EXPECT_EQ(faces->faces[0]->pointSets.count(0), 1u);
    EXPECT_EQ(faces->faces[0]->pointSets.count(1), 1u);
    EXPECT_EQ(recognizer.faceCount(), 1);
}

TEST_F(Recognition, AMissingTrackerConfigFailsTheDetectorOnceAndTheFaceListStaysEmpty) {
    GlimrUserData userData;
    CameraImageRecognizer recognizer;
    recognizer.init(&userData);
    std::vector<uint8_t> picture = bgraPicture(320, 240);
    for (int frame = 0; frame < 3; ++frame) {
        auto processor = recognizer.getImagePrefixProcessor();
        processor->setSource(picture.data(), 320, 240, grimg::kGRFormatBGRA);
        processor->process(0, grimg::kGRFormatRGBA, true, 0, 0);
        // detect and WaitComplete still return true on every frame even though the detector's
        // set-up failed.
        EXPECT_TRUE(recognizer.detect());
        EXPECT_TRUE(recognizer.WaitComplete());
    }
    // The failure is logged on one frame only, not on all three.
    EXPECT_EQ(Logged("FATAL ERROR DetectorManager init failed -4"), 1);
    EXPECT_EQ(recognizer.detectorInitResult(), -4);
    EXPECT_TRUE(recognizer.getFaceList().empty());
    EXPECT_EQ(recognizer.getDetectorFace(), nullptr);
}

TEST_F(Recognition, SegmentationSetUpFailuresAreFinalAndAMissingFrameDropsTheResult) {
    GlimrUserData userData;
    // SetUp never creates "kmn/none", so the segmentation set-up has no model to open.
    userData.segmentModelPath = "kmn/none";
    CameraImageRecognizer recognizer;
    EXPECT_FALSE(recognizer.Segment()) << "no configuration yet";
    recognizer.init(&userData);
    EXPECT_FALSE(recognizer.Segment());
    EXPECT_FALSE(recognizer.Segment());
    // A single create call and a single log line: the failed set-up is not tried again on later
    // calls.
    EXPECT_EQ(Logged("FATAL ERROR HumanSegmentManager init failed 3"), 1);
    EXPECT_EQ(peers::KmnCallCount("KMNHumanSegmentCreate"), 1);
    EXPECT_EQ(recognizer.getHumanSegmentResult(), nullptr);

    GlimrUserData good;
    CameraImageRecognizer other;
    other.init(&good);
    // The set-up succeeds, but with no prepared frame the call logs the null-image line and leaves
    // no result.
    EXPECT_TRUE(other.Segment()) << "set up, but nothing prepared";
    EXPECT_EQ(Logged("fatal image can't be null"), 1);
    EXPECT_EQ(other.getHumanSegmentResult(), nullptr);
    other.postHandGesture();
    EXPECT_EQ(other.getHandGestureResult(), nullptr) << "returns silently without a frame";
}

// Frames 0 to 11 through the core object on the recording back end, as the
// filter manager schedules them: detection interval 2, segmentation
// interval 4, the D3D platform.
class Scheduling : public Recognition {
protected:
    struct Run {
        std::vector<int> segmented;  // frames whose segmentation ran
        int detectJumps;
        int segmentJumps;
    };

    // skipRunModeCheck goes straight into the user data. faceMoves shifts the face's x by one
    // pixel per tracker step, from 40 to 45.
    Run Frames(int skipRunModeCheck, bool faceMoves) {
        peers::FaceTrackerScript script;
        for (int step = 0; step < 6; ++step)
            script.Step().Face("id=1 size=0.2 rect=" + std::to_string(40 + (faceMoves ? step : 0)) +
                               ",40,60,60");
        Tracker(script);
        GlimrUserData userData;
        userData.featureFlags = 1 | 4;
        userData.detectInterval = 2;
        userData.segmentInterval = 4;
        userData.inferenceRunMode = 2;
        userData.skipRunModeCheck = skipRunModeCheck;
        glimr::Glimr core;
        EXPECT_TRUE(core.init(kRendererTypeNoop, 1280, 720, &userData, nullptr));
        std::vector<uint8_t> picture = bgraPicture(1280, 720);
        Run run{{}, 0, 0};
        // A frame counts as segmented when the process-call count went up during it.
        int processed = 0;
        for (int n = 0; n < 12; ++n) {
            core.update();
            core.setRawData(picture.data(), 1280, 720, kImageFormatBGRA, 0, 0, false);
            core.render();
            const int now = peers::KmnCallCount("KMNHumanSegmentProcess");
            if (now != processed)
                run.segmented.push_back(n);
            processed = now;
        }
        const grimg::HumanSegmentResult* mask = core.GetHumanSegmentResult();
        EXPECT_NE(mask, nullptr);
        if (mask != nullptr) {
            // 640 x 360 is half of the 1280 x 720 source.
            EXPECT_EQ(mask->width, 640.0f) << "the prepared frame's size";
            EXPECT_EQ(mask->height, 360.0f);
            EXPECT_EQ(mask->mask.size(), 640u * 360u);
        }
        run.detectJumps = core.filterManager()->detectJumpCount();
        run.segmentJumps = core.filterManager()->segmentJumpCount();
        core.shutdown();
        return run;
    }
};

// Worked numbers: of 12 frames, 3 segment (0, 4, 8), so 9 are skipped; with detection interval 2,
// 6 of the 12 are skipped.
TEST_F(Scheduling, OnTheCpuAStillFaceSegmentsOnEveryFourthFrameOnly) {
    Engine("modes=12,2");
    const Run run = Frames(1, false);
    EXPECT_EQ(run.segmented, (std::vector<int>{0, 4, 8}));
    EXPECT_EQ(run.detectJumps, 6);
    EXPECT_EQ(run.segmentJumps, 9);
    // The test matches the summary line's text exactly as logged, spelling included.
    EXPECT_EQ(Logged("frame_index 11,detect_jump_frame 6,segment_jump_frame 9,alingn_jump_frame 0"),
              1);
}

TEST_F(Scheduling, AOnePixelMoveDoesNotCountAsAChangeOnTheCpu) {
    Engine("modes=12,2");
    EXPECT_EQ(Frames(1, true).segmented, (std::vector<int>{0, 4, 8}));
}

// With skipRunModeCheck 0 and "modes=12", segmentation is expected on the odd frames as well as on
// every fourth.
TEST_F(Scheduling, OnTheGraphicsCardAStillFaceSegmentsOnOddFramesAndEveryFourth) {
    Engine("modes=12");
    EXPECT_EQ(Frames(0, false).segmented, (std::vector<int>{0, 1, 3, 4, 5, 7, 8, 9, 11}));
    // The segmenter is expected to be created with mode=12 in that case.
    EXPECT_EQ(peers::KmnCalls("KMNHumanSegmentCreate").at(0).arguments.find(" mode=12 ") !=
                  std::string::npos,
              true);
}

TEST_F(Scheduling, OnTheGraphicsCardAFaceMovingOnePixelSegmentsEveryFrame) {
    Engine("modes=12");
    EXPECT_EQ(Frames(0, true).segmented, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// With "modes=2" alone, the schedule falls back to every fourth frame.
TEST_F(Scheduling, WithoutAGraphicsCardModeTheCheckFindsNoneAndTheCpuRulesHold) {
    Engine("modes=2");
    EXPECT_EQ(Frames(0, false).segmented, (std::vector<int>{0, 4, 8}));
}

// Gesture collections at chosen times: each post collects the task of the
// post before it.
class Gestures : public Recognition {
protected:
    void SetUp() override {
        Recognition::SetUp();
        // The fake clock is installed before any frame, so every hold and drop time is read from
        // gNow.
        timeutil::setClocks(fakeNow, fakeNow);
        picture_ = bgraPicture(320, 240);
    }

    void Start(int32_t flags) {
        userData_.featureFlags = flags;
        recognizer_.init(&userData_);
    }

    // One gesture frame at `millis`: collects the previous result, posts
    // this frame's.
    void PostAt(int64_t millis) {
        gNow = millis;
        auto processor = recognizer_.getImagePrefixProcessor();
        processor->setSource(picture_.data(), 320, 240, grimg::kGRFormatBGRA);
        processor->process(1, grimg::kGRFormatNV12, true, 0, 360);
        // Collects the previous post's result and posts this frame's task.
        recognizer_.postHandGesture();
    }
    size_t Hands() const { return recognizer_.getHandList().size(); }

    GlimrUserData userData_;
    CameraImageRecognizer recognizer_;
    std::vector<uint8_t> picture_;
};

// After the extra first post, collections at 0, 100 and 200 ms bring no hand; the hand appears
// only at the 300 ms collection.
TEST_F(Gestures, AnEqualGestureHeldForMoreThan150MillisecondsBringsTheHand) {
    Engine("gesture=ok score=1 rect=0.1,0.1,0.2,0.2");
    Start(0);
    PostAt(0);  // collects the fresh record: no hand
    std::vector<size_t> hands;
    for (int64_t t : {0, 100, 200, 300}) {
        PostAt(t);
        hands.push_back(Hands());
    }
    EXPECT_EQ(hands, (std::vector<size_t>{0, 0, 0, 1}));
    // The test expects type 24 for the "ok" label.
    EXPECT_EQ(recognizer_.getHandList()[0]->getGestureType(), 24);
    EXPECT_EQ(recognizer_.getHandList()[0]->hand()->boxX, 48.0f)
        << "0.1 of the prepared frame, 480 x 360";
}

// With this flag, the hand is expected one collection earlier, at 200 ms.
TEST_F(Gestures, WithFeatureFlagEightTheHandComesAtTheThirdCollection) {
    Engine("gesture=ok score=1 rect=0.1,0.1,0.2,0.2");
    Start(8);
    PostAt(0);
    std::vector<size_t> hands;
    for (int64_t t : {0, 100, 200, 300}) {
        PostAt(t);
        hands.push_back(Hands());
    }
    EXPECT_EQ(hands, (std::vector<size_t>{0, 0, 1, 1}));
}

TEST_F(Gestures, TheHandLeavesOnlyOnceNoEqualGestureCameForMoreThan200Milliseconds) {
    struct Case {
        const char* what;
        std::vector<std::string> after;  // the lines after the held "ok"
        std::vector<int64_t> times;
        std::vector<size_t> hands;
    } cases[] = {
        {"no hand", {"gesture=ok score=1 rect=0.1,0.1,0,0"}, {400, 500, 501}, {1, 1, 0}},
        {"unknown label", {"gesture=wave score=1 rect=0.1,0.1,0.2,0.2"}, {450, 520}, {1, 0}},
        {"another gesture twice in a row",
         {"gesture=palm score=1 rect=0.1,0.1,0.2,0.2"},
         {400, 600, 900},
         {1, 1, 1}},
        {"gestures that differ each time",
         {"gesture=palm score=1 rect=0.1,0.1,0.2,0.2", "gesture=fist score=1 rect=0.1,0.1,0.2,0.2",
          "gesture=palm score=1 rect=0.1,0.1,0.2,0.2"},
         {400, 500, 501},
         {1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string lines;
        // Four "ok" lines come first, followed by the case's own lines, and the whole text is fed
        // to the engine as one script.
        for (int i = 0; i < 4; ++i)
            lines += "gesture=ok score=1 rect=0.1,0.1,0.2,0.2\n";
        for (const std::string& line : c.after)
            lines += line + "\n";
        Engine(lines);
        // A fresh recogniser per case, so that no hand list carries over from the previous case.
        GlimrUserData userData;
        CameraImageRecognizer recognizer;
        recognizer.init(&userData);
        auto post = [&](int64_t t) {
            gNow = t;
            auto processor = recognizer.getImagePrefixProcessor();
            processor->setSource(picture_.data(), 320, 240, grimg::kGRFormatBGRA);
            processor->process(1, grimg::kGRFormatNV12, true, 0, 360);
            recognizer.postHandGesture();
        };
        // Same warm-up as the single-hand test: two posts at 0, then 100, 200 and 300 ms.
        for (int64_t t : {0, 0, 100, 200, 300})
            post(t);
        // Precondition for every case: exactly one hand before the case's own times are posted.
        ASSERT_EQ(recognizer.getHandList().size(), 1u);
        std::vector<size_t> hands;
        for (int64_t t : c.times) {
            post(t);
            hands.push_back(recognizer.getHandList().size());
        }
        EXPECT_EQ(hands, c.hands);
    }
}

TEST_F(Gestures, WaitCompleteTwiceInOneFrameWaitsOnce) {
    Engine("gesture=ok score=1 rect=0.1,0.1,0.2,0.2");
    Start(0);
    PostAt(0);
    ASSERT_TRUE(recognizer_.Segment());
    // Baseline taken after Segment, so that only the two calls below are counted.
    const int waits = recognizer_.inference()->waitCount();
    EXPECT_TRUE(recognizer_.WaitComplete());
    EXPECT_TRUE(recognizer_.WaitComplete());
    EXPECT_EQ(recognizer_.inference()->waitCount(), waits + 1);
    // WaitComplete has already collected the gesture, so this call finds nothing to collect.
    EXPECT_FALSE(recognizer_.collectHandGesture()) << "collected already";
}

// Gestures through the core object with feature flag 8, D = 2, G = 3
// (gesture frames 0, 6, 12, 18): the white block of frame n lies at
// (40 n, 20), 64 x 32, which the prepared frame halves.
class GestureFrames : public Recognition {
protected:
    struct Seen {
        std::vector<float> resultAfter12;  // the gesture result's box
        float handAfter12 = -1;            // the hand list's box x, -1 for none
        float handAfter18 = -1;
    };

    Seen Frames(int32_t flags) {
        Engine("hand=picture\ngesture=yeah score=0.9 rect=0,0,0,0\n");
        timeutil::setClocks(fakeNow, fakeNow);
        GlimrUserData userData;
        userData.featureFlags = flags;
        userData.detectInterval = 2;
        userData.gestureInterval = 3;
        glimr::Glimr core;
        EXPECT_TRUE(core.init(kRendererTypeNoop, 1280, 720, &userData, nullptr));
        Seen seen;
        // Nineteen frames with the clock at 1000 + 100 n ms. Frame 18 therefore reads 2800.
        for (int n = 0; n <= 18; ++n) {
            gNow = 1000 + 100 * n;
            // Block x is 40 n, halved in the prepared frame. Frame 6 gives 240, then 120; frame 12
            // gives 480, then 240; frame 18 gives 720, then 360.
            std::vector<uint8_t> picture = bgraPicture(1280, 720, {{40 * n, 20, 64, 32}});
            core.update();
            core.setRawData(picture.data(), 1280, 720, kImageFormatBGRA, 0, 0, false);
            core.render();
            const glimr::HandList& hands = core.recognizer()->getHandList();
            // -1 marks an empty hand list.
            const float handX = hands.empty() ? -1 : hands[0]->hand()->boxX;
            if (n == 12) {
                const grimg::HandGestureResult* result = core.GetHandGesureResult();
                EXPECT_NE(result, nullptr);
                if (result != nullptr)
                    seen.resultAfter12 = {result->boxX, result->boxY, result->boxWidth,
                                          result->boxHeight};
                seen.handAfter12 = handX;
            }
            seen.handAfter18 = handX;
        }
        // The wait comes before the call count is read, so frame 18's task is included.
        core.recognizer()->waitForInference();  // frame 18's task may still run
        EXPECT_EQ(peers::KmnCallCount("KMNGestureRecognizorProcess"), 4) << "frames 0, 6, 12, 18";
        core.shutdown();
        return seen;
    }
};

TEST_F(GestureFrames, AGestureFramesResultIsThePictureOfTheGestureFrameBefore) {
    const Seen seen = Frames(8);
    // {120, 10, 32, 16} is frame 6's block {240, 20, 64, 32} halved.
    EXPECT_EQ(seen.resultAfter12, (std::vector<float>{120, 10, 32, 16})) << "frame 6's block";
    // The hand enters at the third equal collection (frame 18), with the
    // picture of frame 12.
    EXPECT_EQ(seen.handAfter12, -1.0f);
    EXPECT_EQ(seen.handAfter18, 240.0f);
}

TEST_F(GestureFrames, WithSegmentationOnTheFrameItsOwnGestureIsCollectedBeforeTheChainRenders) {
    const Seen seen = Frames(8 | 4);
    // x = 240 is frame 12's block at 480, halved: here the frame's own result rather than the
    // previous gesture frame's.
    EXPECT_EQ(seen.resultAfter12, (std::vector<float>{240, 10, 32, 16})) << "frame 12's block";
    EXPECT_EQ(seen.handAfter12, 240.0f);
    EXPECT_EQ(seen.handAfter18, 360.0f);
}

// The core object's recognition calls on one image, after Init.
TEST_F(Recognition, DirectCallsHandOutTheSdksResultsOnReturn) {
    // The first gesture call is expected to get the "ok" line and the second the "palm" line.
    Engine("gesture=ok score=1 rect=0.5,0.5,0.25,0.25\ngesture=palm score=1 rect=0,0,1,1\n");
    GlimrUserData userData;
    glimr::Glimr core;
    ASSERT_TRUE(core.Init(0, &userData, nullptr));
    std::vector<uint8_t> picture = bgraPicture(1280, 720);
    // A single plane: data[0] is the BGRA pixels, with a stride of 1280 x 4 bytes per row.
    grimg::GRFrame frame{};
    frame.width = 1280;
    frame.height = 720;
    frame.data[0] = picture.data();
    frame.stride[0] = 1280 * 4;
    frame.format = grimg::kGRFormatBGRA;

    float* mask = nullptr;
    int width = 0;
    int height = 0;
    bool foreground = false;
    ASSERT_TRUE(core.Segment(&frame, &mask, &width, &height, &foreground));
    ASSERT_NE(core.GetHumanSegmentResult(), nullptr);
    // The returned pointer is the result's own mask buffer, so it stays tied to that result
    // object.
    EXPECT_EQ(mask, core.GetHumanSegmentResult()->mask.data());
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_TRUE(foreground) << "the stand-in's ellipse";
    // The centre pixel is foreground and the corner is not.
    EXPECT_EQ(mask[360 * 1280 + 640], 1.0f);
    EXPECT_EQ(mask[0], 0.0f);

    EXPECT_TRUE(core.HandGestureProcess(&frame));
    ASSERT_NE(core.GetHandGesureResult(), nullptr);
    EXPECT_EQ(core.GetHandGesureResult()->gestureType, 24) << "this image's own result";
    // 640 = 0.5 x 1280: this call works on the full-size frame, not on a prepared one.
    EXPECT_EQ(core.GetHandGesureResult()->boxX, 640.0f);
    EXPECT_TRUE(core.HandGestureProcess(&frame));
    EXPECT_EQ(core.GetHandGesureResult()->gestureType, 18);
}

// The answer is kept per recogniser: the first call decides, later calls return it whatever their
// argument, and the check is made only once.
TEST_F(Recognition, TheGraphicsCardAnswerIsAskedOnce) {
    Engine("modes=12");
    CameraImageRecognizer recognizer;
    EXPECT_TRUE(recognizer.isSegmentD3DSupported(2));
    EXPECT_TRUE(recognizer.isSegmentD3DSupported(0)) << "the first answer";
    EXPECT_EQ(peers::KmnCallCount("KMNHumanSegmentConfirmIsSupport"), 1);
    CameraImageRecognizer other;
    // A new recogniser whose first call passes 0 gets false and keeps that answer even for 2.
    EXPECT_FALSE(other.isSegmentD3DSupported(0));
    EXPECT_TRUE(other.isSegmentD3DSupported(2) == false);
}

}  // namespace
