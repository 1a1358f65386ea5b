// The camera-image recogniser before its face-tracker and inference
// bindings: its configurations, the preparation's default scale, and the
// state it keeps while no set-up can succeed.
#include <gtest/gtest.h>

#include <vector>

#include "CameraImageRecognizer.h"
#include "Glimr.h"
#include "ImagePrefixProcessor.h"

namespace {

using glimr::CameraImageRecognizer;

TEST(Recognizer, ConfigurationsAreTheRootFollowedDirectlyByTheModelStrings) {
    glimr::Glimr::SetResourceRoot("GlimrResource/");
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
    glimr::Glimr::SetResourceRoot("");
}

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
    std::vector<uint8_t> picture(1280 * 720 * 4, 0x55);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        GlimrUserData userData;
        userData.chainOptions = c.options;
        userData.detectScale = c.detectScale;
        CameraImageRecognizer recognizer;
        recognizer.init(&userData);
        auto processor = recognizer.getImagePrefixProcessor();
        processor->setSource(picture.data(), 1280, 720, grimg::kGRFormatBGRA);
        processor->process(0, grimg::kGRFormatRGBA, true, 0, 0);
        const grimg::GRFrame* prepared = processor->getResult(0);
        ASSERT_NE(prepared, nullptr);
        EXPECT_EQ(prepared->width, c.width);
        EXPECT_EQ(prepared->height, c.height);
    }
}

TEST(Recognizer, BehavesAsIfEverySetUpFailedUntilItsBindingsCome) {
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
    EXPECT_TRUE(recognizer.isEqualizationEnabled());
    EXPECT_EQ(recognizer.equalizationLow(), 0.0f);
    EXPECT_EQ(recognizer.equalizationHigh(), 255.0f);
    EXPECT_EQ(std::vector<float>(recognizer.skinColor(), recognizer.skinColor() + 4),
              (std::vector<float>{0, 0, 0, 1}));
    EXPECT_EQ(recognizer.alignJumpCount(), 0);
}

}  // namespace
