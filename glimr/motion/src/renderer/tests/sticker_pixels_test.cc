// The sticker program's pixels on OpenGL (Mesa, no display), measured with
// OpenCV (sticker_measure.py): screen stickers in the reference frame, a
// face sticker on make_face.py's face with the faces the detector builds
// from the same placement, a hand sticker on the inference stand-in's hand
// box, sequence frames and scene cycles with the clocks injected, half
// transparency through a small graph, and frames that pass unchanged.
#include <gtest/gtest.h>
#include <peers/files.h>
#include <peers/process.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "CameraImageRecognizer.h"
#include "FaceAnalyzingManager.h"
#include "GlimrResourceRoot.h"
#include "HandAnalyzing.h"
#include "ImagePrefixProcessor.h"
#include "RenderGraph.h"
#include "StickerTestSupport.h"
#include "TrackedFaceSupport.h"
#include "kmn_script.h"

namespace {

using sticker_test::Picture;
using sticker_test::plainPicture;

// Sticker colours, B, G, R as measured.
const char* const kRed = "0,0,255";
const char* const kGreen = "0,255,0";
const char* const kMagenta = "255,0,255";
// Passed as the tolerance argument of every box and shape query made by this fixture.
constexpr int kTolerance = 40;

// Adds a scratch folder and an out-of-process measurement to the shared sticker fixture. Each
// query overwrites the same files in dir_, so its values must be used before the next call.
class StickerPixels : public sticker_test::StickerTest {
protected:
    void TearDown() override {
        // Clears whatever kmn_script_set installed, before the base tear-down runs, so the answers
        // one test scripts are not seen by the next.
        kmn_script_reset();
        sticker_test::StickerTest::TearDown();
    }
    // Writes the picture's raw bytes to measured.raw and runs python3 with the script, that file,
    // the width, the height and the query words, under a 60 second limit. It returns every number
    // the script printed. A non-zero exit records a failure with the script's stderr but still
    // parses whatever stdout holds, so callers check the count before indexing.
    std::vector<double> measure(const Picture& picture, const std::vector<std::string>& what) {
        const std::string raw = dir_.File("measured.raw");
        EXPECT_TRUE(
            peers::WriteFile(raw, peers::Bytes(picture.bytes.begin(), picture.bytes.end())));
        std::vector<std::string> argv = {"/usr/bin/python3", MEASURE_SCRIPT, raw,
                                         std::to_string(picture.width),
                                         std::to_string(picture.height)};
        argv.insert(argv.end(), what.begin(), what.end());
        peers::ProcessOptions options;
        options.out = peers::Sink::File(dir_.File("measure.txt"));
        options.err = peers::Sink::File(dir_.File("measure.err"));
        EXPECT_EQ(peers::Run(argv, std::chrono::seconds(60), options), 0)
            << peers::ReadText(dir_.File("measure.err"));
        std::istringstream text(peers::ReadText(dir_.File("measure.txt")));
        std::vector<double> values;
        // Reads whitespace-separated numbers until the first token that is not one, so trailing
        // text ends the list instead of failing it.
        for (double v; text >> v;)
            values.push_back(v);
        return values;
    }
    // A "box" query for one colour. The tests read its five numbers as the left, top, right and
    // bottom edges in pixels, then the number of matching pixels.
    std::vector<double> box(const Picture& picture, const char* colour) {
        return measure(picture, {"box", colour, std::to_string(kTolerance)});
    }
    // Whether any pixel of the colour is drawn.
    bool shows(const Picture& picture, const char* colour) {
        // Any answer that is not five numbers, such as one from a failed run, counts as nothing
        // shown.
        const std::vector<double> b = box(picture, colour);
        return b.size() == 5 && b[4] > 0;
    }

    // Scratch folder owned by the fixture; it holds the picture and the script's output files.
    peers::TempDir dir_;
};

// In the 720 x 960 reference frame a template unit is one pixel and position is a fraction of the
// frame. Red at 0.25 spans 0.25 x 720 = 180 to 180 + 180 = 360 across and 240 to 480 down; green
// at 0.5 spans 360 to 450 and 480 to 600.
TEST_F(StickerPixels, ScreenStickersCoverTheirBoxesOfTheReferenceFrame) {
    startKit(bgfx::RendererType::OpenGL, 720, 960);
    load(R"({"itemList": [
        {"id": "red", "type": 1, "triggerType": 1, "frames": 1, "width": 180, "height": 240,
         "position": [0.25, 0.25, 0]},
        {"id": "green", "type": 1, "triggerType": 1, "frames": 1, "width": 90, "height": 120,
         "position": [0.5, 0.5, 0]}]})",
         {"--sequence", "red:1:18x24", "--colour", "red:255,0,0,255", "--sequence", "green:1:9x12",
          "--colour", "green:0,255,0,255"});
    const Picture in = plainPicture(720, 960, 60, 60, 60);
    const Picture out = render(in);
    // Each pass draws its own quad.
    const std::pair<const char*, std::vector<double>> expected[] = {{kRed, {180, 240, 360, 480}},
                                                                    {kGreen, {360, 480, 450, 600}}};
    for (const auto& [colour, edges] : expected) {
        const std::vector<double> b = box(out, colour);
        ASSERT_EQ(b.size(), 5u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(b[i], edges[i], 1.0) << colour << " edge " << i;
        // The pixel count must be the full area, within one perimeter of edge pixels: for red, 180
        // x 240 = 43200 give or take 2 x (180 + 240) = 840.
        EXPECT_NEAR(b[4], (edges[2] - edges[0]) * (edges[3] - edges[1]),
                    2 * (edges[2] - edges[0] + edges[3] - edges[1]))
            << colour << ": a filled box";
    }
    // The first and last pixels lie outside both quads and must keep all four bytes of the input.
    EXPECT_TRUE(std::equal(in.at(0, 0), in.at(0, 0) + 4, out.at(0, 0)));
    EXPECT_TRUE(std::equal(in.at(719, 959), in.at(719, 959) + 4, out.at(719, 959)));
}

// The shape query's five numbers are read as centre x, centre y, long side, short side and angle
// in degrees. The 200 x 100 sticker scaled on its eye pivots should come out as wide as the eye
// distance and half as tall, centred between points 43 and 53 and turned by the 20 degree roll.
TEST_F(StickerPixels, AFaceStickerSpansTheEyesCentredOnThemAndTurnedWithTheFace) {
    startKit(bgfx::RendererType::OpenGL, 1280, 720);
    face_test::FacePlacement placement;
    placement.size = 0.22;
    placement.roll = 20;
    const Picture in{1280, 720, face_test::facePicture(FACETRACKER_TOOLS, placement, 1280, 720, 0)};
    ASSERT_FALSE(in.bytes.empty());
    const auto face = face_test::trackedFace(placement, 1280, 720);
    load(R"({"itemList": [{"id": "f", "type": 2, "triggerType": 2, "frames": 1,
        "width": 200, "height": 100, "anchorPoint": [100, 50],
        "alignFacePoints": [43, 53], "scalePivots": [43, 53], "scaleFactor": 200}]})",
         {"--sequence", "f:1:20x10", "--colour", "f:255,0,255,255"});
    renderer_->setFaceData({face});
    const Picture out = render(in);

    const detector::FacePoint* p = face->getFirstFacePoints(detector::kPointSet95);
    const double midX = (p[43].x + p[53].x) / 2, midY = (p[43].y + p[53].y) / 2;
    const double distance = std::hypot(p[53].x - p[43].x, p[53].y - p[43].y);
    const std::vector<double> s = measure(out, {"shape", kMagenta, std::to_string(kTolerance)});
    ASSERT_EQ(s.size(), 5u);
    // The centre tolerance is 2% of the frame width on both axes, 25.6 pixels.
    EXPECT_NEAR(s[0], midX, 0.02 * 1280);
    EXPECT_NEAR(s[1], midY, 0.02 * 1280);
    EXPECT_NEAR(s[2], distance, 0.05 * distance);
    EXPECT_NEAR(s[3], distance / 2, 0.05 * distance / 2);
    EXPECT_NEAR(s[4], 20, 2);
}

// The sticker follows the face list on every frame: it is shown with a face, gone once the list is
// emptied, and back when a face returns.
TEST_F(StickerPixels, AFaceStickerShowsWhileAFaceIsTrackedAndNotWithout) {
    startKit(bgfx::RendererType::OpenGL, 640, 480);
    face_test::FacePlacement placement;
    const Picture in{640, 480, face_test::facePicture(FACETRACKER_TOOLS, placement, 640, 480, 0)};
    ASSERT_FALSE(in.bytes.empty());
    load(R"({"itemList": [{"id": "f", "type": 2, "triggerType": 2, "frames": 1,
        "width": 200, "height": 100, "anchorPoint": [100, 50], "alignFacePoints": [43, 53]}]})",
         {"--sequence", "f:1:20x10", "--colour", "f:255,0,255,255"});
    renderer_->setFaceData({face_test::trackedFace(placement, 640, 480)});
    EXPECT_TRUE(shows(render(in), kMagenta));
    renderer_->setFaceData({});
    // With no face the whole frame must equal the input byte for byte, not just lack magenta.
    EXPECT_EQ(render(in).bytes, in.bytes);
    renderer_->setFaceData({face_test::trackedFace(placement, 640, 480)});
    EXPECT_TRUE(shows(render(in), kMagenta));
}

TEST_F(StickerPixels, AHandStickerCentresOnTheStandInsHandBox) {
    startKit(bgfx::RendererType::OpenGL, 1280, 720);
    // Gives the recogniser a gesture model file under kmn/hand of the test's resource root before
    // it is initialised.
    ASSERT_TRUE(peers::MakeFolders(root_.File("kmn/hand")));
    ASSERT_TRUE(peers::WriteText(root_.File("kmn/hand/gesturerecognizor_model"), "m"));
    ASSERT_EQ(kmn_script_set("gesture=ok score=1 rect=0.1,0.2,0.3,0.2\n"), 0);
    // The recogniser joins model names straight to the root.
    glimr::setResourceRoot(root_.path() + "/");

    // The recogniser takes a hand in after equal answers over 150 ms.
    GlimrUserData userData;
    glimr::CameraImageRecognizer recognizer;
    recognizer.init(&userData);
    const Picture source = plainPicture(320, 240, 0, 0, 0);
    // Each pass advances the injected clock by 100 ms and posts one gesture answer for a black 320
    // x 240 BGRA picture, stopping once a hand is listed. Ten passes bound the wait to one second
    // of test time.
    for (int n = 0; n < 10 && recognizer.getHandList().empty(); ++n) {
        sticker_test::gNow += 100;
        auto processor = recognizer.getImagePrefixProcessor();
        processor->setSource(source.bytes.data(), 320, 240, grimg::kGRFormatBGRA);
        processor->process(1, grimg::kGRFormatNV12, true, 0, 360);
        recognizer.postHandGesture();
    }
    ASSERT_EQ(recognizer.getHandList().size(), 1u) << "the stand-in's hand";
    const auto hand = recognizer.getHandList()[0];
    const grimg::HandGestureResult* record = hand->hand();
    ASSERT_NE(record, nullptr);

    load(R"({"itemList": [{"id": "h", "type": 4, "triggerType": 200, "frames": 1,
        "width": 120, "height": 120, "anchorPoint": [60, 60], "alignFacePoints": [0]}]})",
         {"--sequence", "h:1:12x12", "--colour", "h:0,255,0,255"});
    renderer_->setHandData(recognizer.getHandList());
    const Picture out = render(plainPicture(1280, 720, 60, 60, 60));
    const std::vector<double> s = measure(out, {"shape", kGreen, std::to_string(kTolerance)});
    ASSERT_EQ(s.size(), 5u);
    // The box centre in picture units, scaled to the 1280-pixel render. Reading the script's rect
    // as x, y, width, height gives 0.1 + 0.3 / 2 = 0.25 of the width, 320 pixels, which the next
    // check confirms.
    const double boxX = (record->boxX + record->boxWidth / 2) / record->pictureWidth * 1280;
    const double boxY = (record->boxY + record->boxHeight / 2) / record->pictureHeight * 720;
    EXPECT_NEAR(boxX, 0.25 * 1280, 0.01 * 1280) << "the script's box, scaled";
    EXPECT_NEAR(s[0], boxX, 2.0);
    EXPECT_NEAR(s[1], boxY, 2.0);
    // 120 template units in the 720-wide reference give 120 / 720 x 1280 = 213.3 pixels.
    EXPECT_NEAR(s[2], 120.0 / 720 * 1280, 3.0) << "unscaled: 120 template units";
}

// Ten frames of 40 ms each, so the frame shown is t / 40 mod 10. At 0 and 39 ms that is frame 0,
// at 40 ms frame 1, at 130 ms frame 3 and at 399 ms frame 9; 400 ms wraps to frame 0, and 1275 ms
// gives 31 mod 10 = 1.
TEST_F(StickerPixels, ASequenceShowsTheFrameOfItsClock) {
    startKit(bgfx::RendererType::OpenGL, 720, 960);
    load(R"({"itemList": [{"id": "q", "type": 1, "triggerType": 1, "frames": 10,
        "frameDuration": 40, "width": 360, "height": 480, "position": [0.25, 0.25, 0]}]})",
         {"--sequence", "q:10:16x16"});
    const Picture in = plainPicture(720, 960, 0, 0, 0);
    // Offsets are taken from the clock as it stands after load, which the expected frames treat as
    // the sequence's time zero.
    const int64_t start = sticker_test::gNow;
    for (int64_t t : {0, 39, 40, 130, 399, 400, 1275}) {
        sticker_test::gNow = start + t;
        const Picture out = render(in);
        const std::array<uint8_t, 4> rgba = motion_test::frameColour(int(t / 40 % 10));
        // The centre pixel lies inside the quad, which spans 180 to 540 across and 240 to 720
        // down.
        const uint8_t* centre = out.at(360, 480);
        // The output is in B, G, R, A order while frameColour gives R, G, B, A, so the centre's
        // bytes are compared in reverse.
        EXPECT_EQ((std::array<uint8_t, 3>{centre[2], centre[1], centre[0]}),
                  (std::array<uint8_t, 3>{rgba[0], rgba[1], rgba[2]}))
            << "at " << t << " ms";
    }
}

// With a total count of 2, sticker a is active at count 0 and b at count 1, so each counted mouth
// opening swaps which one is drawn.
TEST_F(StickerPixels, OpeningTheMouthStepsTheScenesOfTheActionElement) {
    startKit(bgfx::RendererType::OpenGL, 720, 960);
    load(R"({"itemList": [
        {"id": "action_mouth", "type": 1, "triggerType": 3, "frames": 1, "width": 10,
         "height": 10},
        {"id": "a", "type": 1, "triggerType": 1, "frames": 1, "width": 180, "height": 240,
         "position": [0, 0, 0], "activateTriggerTotalCount": 2, "activateTriggerCount": 0},
        {"id": "b", "type": 1, "triggerType": 1, "frames": 1, "width": 180, "height": 240,
         "position": [0.5, 0.5, 0], "activateTriggerTotalCount": 2,
         "activateTriggerCount": 1}]})",
         {"--sequence", "a:1:8x8", "--colour", "a:255,0,0,255", "--sequence", "b:1:8x8", "--colour",
          "b:0,255,0,255", "--sequence", "action_mouth:1:8x8"});
    const Picture in = plainPicture(720, 960, 60, 60, 60);
    // One frame of the script: its time offset, the mouth opening of the tracked face, and the
    // sticker expected on screen.
    struct Step {
        int64_t at;
        double mouth;
        const char* shown;
    };
    // Openings shorter than a second, each more than a second after the
    // last one counted. The engine judges the stickers (trigger type 1)
    // before it counts the action (type 3), so a scene changes on the frame
    // after the opening.
    const Step steps[] = {{0, 0, "a"},      {100, 0.5, "a"}, {300, 0.5, "b"},  {500, 0, "b"},
                          {1200, 0.5, "b"}, {1300, 0, "a"},  {1700, 0.5, "a"}, {1800, 0, "a"},
                          {2400, 0.5, "a"}, {2500, 0, "b"}};
    const int64_t start = sticker_test::gNow;
    // Traced: the opening at 100 ms is counted by 300 ms, giving b. The one at 1200 ms gives a by
    // 1300 ms. The one at 1700 ms is within a second of 1200 ms and is not counted. The one at
    // 2400 ms gives b at 2500 ms.
    for (const Step& step : steps) {
        sticker_test::gNow = start + step.at;
        face_test::FacePlacement placement;
        placement.mouth = step.mouth;
        // A fresh tracked face is set at each step, differing only in its mouth opening, and it
        // drives the action count.
        renderer_->setFaceData({face_test::trackedFace(placement, 720, 960)});
        const Picture out = render(in);
        // Checks for pure red in B, G, R order at a point inside a's box (0 to 180, 0 to 240), and
        // for pure green inside b's box (360 to 540, 480 to 720). The grey background 60, 60, 60
        // matches neither.
        const bool a = out.at(90, 120)[2] == 255 && out.at(90, 120)[0] == 0;
        const bool b = out.at(450, 600)[1] == 255 && out.at(450, 600)[0] == 0;
        EXPECT_EQ(a, std::string(step.shown) == "a") << step.at << " ms";
        EXPECT_EQ(b, std::string(step.shown) == "b") << step.at << " ms";
    }
}

TEST_F(StickerPixels, HalfAlphaInASmallGraphGivesTheMeanOfTheTwoColours) {
    startKit(bgfx::RendererType::OpenGL, 720, 960);
    load(R"({"itemList": [{"id": "s", "type": 1, "triggerType": 1, "frames": 1,
        "width": 360, "height": 480, "position": [0.25, 0.25, 0], "alpha": 0.5}]})",
         {"--sequence", "s:1:8x8", "--colour", "s:100,40,200,255"});
    // The sticker renderer runs behind a copy pass in a two-node graph, so the blend is checked
    // between the graph's own input and output textures rather than through the fixture's render.
    fusion::SimpleRenderer copy(&engine_, "copy", "vs_simple", "fs_simple", 0);
    fusion::LinkedRenderGraph graph(&engine_, "stickers");
    graph.append(&copy)->append(renderer_.get());
    ASSERT_TRUE(graph.init());

    const Picture in = plainPicture(720, 960, 40, 80, 200);
    // The input goes in as a BGRA8 frame buffer from the shared pool, filled with the picture's
    // bytes.
    fusion::FrameBufferRef buffer(
        fusion::FrameBufferPool::getInstance()->obtain(720, 960, bgfx::TextureFormat::BGRA8));
    buffer->updateTexture(in.bytes.data(), uint32_t(in.bytes.size()), 720, 960);
    graph.setInput(std::move(buffer));
    graph.render();
    Picture out{720, 960, std::vector<uint8_t>(in.bytes.size())};
    // A bgfx readTexture only fills the buffer once a frame has been submitted, so bgfx::frame
    // must follow before the bytes are used.
    bgfx::readTexture(graph.getOutput()->getTexture(), out.bytes.data(), 0);
    bgfx::frame();
    // Detaches the output, then releases and clears the graph's nodes before the test ends.
    graph.setOutput(nullptr);
    graph.release();
    graph.clear();

    // The region lies inside the quad (180 to 540, 240 to 720). The input is 40, 80, 200 and the
    // sticker's R, G, B of 100, 40, 200 are read in B, G, R order, so half alpha gives (40 + 200)
    // / 2 = 120, (80 + 40) / 2 = 60 and (200 + 100) / 2 = 150.
    const std::vector<double> mean = measure(out, {"mean", "200", "260", "520", "700"});
    ASSERT_EQ(mean.size(), 3u);
    EXPECT_NEAR(mean[0], (40 + 200) / 2.0, 3);
    EXPECT_NEAR(mean[1], (80 + 40) / 2.0, 3);
    EXPECT_NEAR(mean[2], (200 + 100) / 2.0, 3);
    // A region above and left of the quad must keep the input exactly.
    const std::vector<double> outside = measure(out, {"mean", "0", "0", "150", "200"});
    EXPECT_EQ(outside, (std::vector<double>{40, 80, 200}));
}

TEST_F(StickerPixels, WithNoQuadTheFramePassesUnchanged) {
    startKit(bgfx::RendererType::OpenGL, 720, 960);
    Picture in = plainPicture(720, 960, 0, 0, 0);
    // The pattern i x 7 mod 251 differs between neighbouring bytes, so any shift, channel swap or
    // filtering of the copy would show.
    for (size_t i = 0; i < in.bytes.size(); ++i)
        in.bytes[i] = uint8_t(i * 7 % 251);
    EXPECT_EQ(render(in).bytes, in.bytes) << "no template";
    load(R"({"itemList": [{"id": "s", "type": 1, "frames": 1, "width": 360, "height": 480}]})",
         {"--sequence", "s:1:8x8"});
    // This sticker leaves out triggerType, so it is loaded but never drawn.
    EXPECT_EQ(render(in).bytes, in.bytes) << "trigger type 0 never shows";
}

}  // namespace
