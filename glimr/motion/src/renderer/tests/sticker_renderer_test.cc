// The sticker renderer on the recording back end: which quads a frame
// gets, how face and hand stickers are placed and scaled, and what each
// pass sends to the program; the placement steps on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "FaceAnalyzingManager.h"
#include "GlimrTestSupport.h"
#include "StickerTestSupport.h"
#include "TrackedFaceSupport.h"
#include "quillon/Logger.h"

namespace {

using motion::FloatPair;
using motion::PlacementFaults;
using motion::PlacementSource;
using motion::TemplateElement;
using sticker_test::Picture;

// The reference frame size: here the renderer's factor k is 1, so template units equal pixels.
constexpr int kWidth = 720;
constexpr int kHeight = 960;

// A face sticker of 200 x 100 template units anchored at its centre, placed
// and scaled on the eye centres, with extra keys appended.
std::string faceSticker(const std::string& extra = "") {
    // The raw string stops before the item's closing brace, so extra must start with a comma; it
    // then adds keys to the same item.
    return R"({"itemList": [{"id": "f", "type": 2, "triggerType": 2, "frames": 1,
        "width": 200, "height": 100, "anchorPoint": [100, 50],
        "alignFacePoints": [43, 53], "scalePivots": [43, 53], "scaleFactor": 200)" +
           extra + "}]}";
}

// A screen sticker of 180 x 240 units at a quarter of the frame; extra is appended to the item the
// same way.
std::string screenSticker(const std::string& extra) {
    return R"({"itemList": [{"id": "f", "type": 1, "triggerType": 1, "frames": 1,
        "width": 180, "height": 240, "position": [0.25, 0.25, 0])" +
           extra + "}]}";
}

// Load options that give sticker f a one-frame 8 x 8 sequence; a sticker with any other id gets no
// frames.
const std::vector<std::string> kOneFrame = {"--sequence", "f:1:8x8"};

// Uses the Noop back end, so tests read the renderer's items, pass count, sent uniforms and
// recorded calls instead of pixels.
class StickerRenderer : public sticker_test::StickerTest {
protected:
    void SetUp() override { startKit(bgfx::RendererType::Noop, kWidth, kHeight); }
    // A tracked face centred at fraction cx of the width and turned by the given roll in degrees,
    // with all else default.
    std::shared_ptr<glimr::FaceAnalyzingManager> face(double cx, double roll = 0) {
        face_test::FacePlacement placement;
        placement.cx = cx;
        placement.roll = roll;
        return face_test::trackedFace(placement, kWidth, kHeight);
    }
    // Expects exactly one item, but returns a static empty item when there is none, so a test that
    // fails the count goes on without reading past the list.
    const motion::CommonSingleStickerItem& onlyItem() {
        EXPECT_EQ(renderer_->items().size(), 1u);
        static const motion::CommonSingleStickerItem none;
        return renderer_->items().empty() ? none : *renderer_->items()[0];
    }
    // Renders a black reference-size frame. The tests inspect the renderer's state afterwards, not
    // the returned picture.
    Picture frame() { return render(sticker_test::plainPicture(kWidth, kHeight, 0, 0, 0)); }
};

// A face sticker yields one quad and one pass per tracked face. Orders 1 and 101 put face 0's quad
// first. x is measured from the frame centre, so a face at 0.3 of 720 (216 pixels) lies left of
// 360.
TEST_F(StickerRenderer, TwoFacesGiveTwoQuadsOrderedByFaceFaceZeroFirst) {
    load(faceSticker(), kOneFrame);
    renderer_->setFaceData({face(0.3), face(0.7)});
    frame();
    ASSERT_EQ(renderer_->items().size(), 2u);
    EXPECT_EQ(renderer_->getPassCount(), 2u);
    EXPECT_EQ(renderer_->items()[0]->order, 1);
    EXPECT_EQ(renderer_->items()[1]->order, 101);
    EXPECT_LT(renderer_->items()[0]->x, 0) << "face 0 is left of the centre";
    EXPECT_GT(renderer_->items()[1]->x, 0);
    EXPECT_EQ(engine_test::countCalls("submit(0, vs_motion_common+fs_motion_common)"), 2);

    // Without faces a face sticker has no quad and the frame passes.
    bgfx::recording::clear();
    renderer_->setFaceData({});
    frame();
    EXPECT_TRUE(renderer_->items().empty());
    EXPECT_EQ(engine_test::countCalls("submit(0, vs_motion_common+fs_motion_common)"), 0);
}

TEST_F(StickerRenderer, AFaceStickerIsPlacedOnTheEyesAndTurnedWithTheEyeLine) {
    // dx and dy are offsets in template units; they are multiplied by the scale before the eye
    // midpoint is added.
    load(faceSticker(R"(, "dx": 10, "dy": -20)"), kOneFrame);
    const auto tracked = face(0.4, 20);
    renderer_->setFaceData({tracked});
    frame();
    const motion::CommonSingleStickerItem& q = onlyItem();
    const detector::FacePoint* p = tracked->getFirstFacePoints(detector::kPointSet95);
    // d is the pivot distance. With scaleFactor 200 and k of 1 the scale is d / 200, which makes
    // the 200-unit sticker d pixels wide.
    const double d = std::hypot(p[53].x - p[43].x, p[53].y - p[43].y);
    // 720 x 960 is the reference frame: k = 1, s = d / scaleFactor.
    EXPECT_NEAR(q.scale, d / 200, 1e-4);
    EXPECT_NEAR(q.x, 10 * q.scale + (p[43].x + p[53].x) / 2 - kWidth / 2.0, 1e-2);
    EXPECT_NEAR(q.y, -20 * q.scale + (p[43].y + p[53].y) / 2 - kHeight / 2.0, 1e-2);
    // The angle comes from points 35 and 45 and must match the 20 degree roll, about 0.349
    // radians.
    EXPECT_NEAR(q.angle, std::atan2(p[45].y - p[35].y, p[45].x - p[35].x), 1e-5);
    EXPECT_NEAR(q.angle, 20 * M_PI / 180, 0.01);
    EXPECT_EQ(q.rotateFlag, 1);
    EXPECT_EQ(q.order, 1);
}

// Scale from two pivots at distance d in a 720 x 960 picture and the
// reference render size (k = 1), with scaleFactor 100: s = d / 100 before
// the bounds.
TEST(StickerPlacement, ScaleComesFromThePivotsWithinTheWidthBounds) {
    struct Case {
        const char* what;
        std::vector<int32_t> pivots;
        float distance;
        float minScaledWidth;
        float maxScaledWidth;
        int32_t stickerType;
        float scaleFactor;
        float expected;
        bool pivotFault;
    };
    // The largest finite float, used here for no upper width bound.
    const float kNoMax = 3.4028235e38f;
    // Distance 80 with scaleFactor 100 gives 0.8; times width 400 that is 320, above a 200
    // maximum, so the scale becomes 200 / 400 = 0.5. Distance 10 gives 0.1, or 40 units, below a
    // 100 minimum, so it becomes 100 / 400 = 0.25. stickerType 5 keeps 0.8 and 0.1 unbounded.
    // Fewer than two pivots, a zero distance or a zero scaleFactor give 1 with no fault; an index
    // outside 0 to 94 gives 1 and sets pivotOutOfRange.
    const Case cases[] = {
        {"unbounded", {0, 1}, 80, 0, kNoMax, 0, 100, 0.8f, false},
        {"above the largest width", {0, 1}, 80, 0, 200, 0, 100, 0.5f, false},
        {"below the smallest width", {0, 1}, 10, 100, kNoMax, 0, 100, 0.25f, false},
        {"stickerType 5 above", {0, 1}, 80, 0, 200, 5, 100, 0.8f, false},
        {"stickerType 5 below", {0, 1}, 10, 100, kNoMax, 5, 100, 0.1f, false},
        {"one pivot", {0}, 80, 0, 200, 0, 100, 1.0f, false},
        {"no pivot", {}, 80, 0, 200, 0, 100, 1.0f, false},
        {"pivot 95 of 95 points", {0, 95}, 80, 0, kNoMax, 0, 100, 1.0f, true},
        {"negative pivot", {-1, 1}, 80, 0, kNoMax, 0, 100, 1.0f, true},
        {"same point twice", {1, 1}, 80, 0, kNoMax, 0, 100, 1.0f, false},
        {"scaleFactor 0", {0, 1}, 80, 0, kNoMax, 0, 0, 1.0f, false},
    };
    for (const Case& c : cases) {
        PlacementSource source;
        source.width = 720;
        source.height = 960;
        source.points.assign(95, FloatPair{100, 100});
        // Point 1 sits c.distance away from point 0 along a 3-4-5 direction: 0.6 of it across and
        // 0.8 down.
        source.points[1] = {100 + c.distance * 0.6f, 100 + c.distance * 0.8f};
        TemplateElement element;
        element.type = 2;
        element.width = 400;
        element.renderScaleX = 1;
        element.renderScaleY = 1;
        element.scalePivots = c.pivots;
        element.scaleFactor = c.scaleFactor;
        element.minScaledWidth = c.minScaledWidth;
        element.maxScaledWidth = c.maxScaledWidth;
        element.stickerType = c.stickerType;
        PlacementFaults faults;
        EXPECT_NEAR(motion::stickerScale(element, source, &faults), c.expected, 1e-5) << c.what;
        EXPECT_EQ(faults.pivotOutOfRange, c.pivotFault) << c.what;
    }
}

// The source stays 1280 x 720, with pivots 100 apart and scaleFactor 100 for a raw scale of 1, so
// only the render factors change the result.
TEST(StickerPlacement, TheKFactorFollowsTheNarrowerSideOfTheRenderFactors) {
    PlacementSource source;
    source.width = 1280;
    source.height = 720;
    source.points.assign(95, FloatPair{0, 0});
    source.points[1] = {100, 0};
    TemplateElement element;
    element.type = 2;
    element.scalePivots = {0, 1};
    element.scaleFactor = 100;
    PlacementFaults faults;
    element.renderScaleX = 1;
    element.renderScaleY = 2.3704f;  // 1280 x 720: k = 720 / w
    EXPECT_NEAR(motion::stickerScale(element, source, &faults), 720.0f / 1280, 1e-5);
    element.renderScaleX = 1.3333f;  // 720 x 1280: k = 960 / h
    element.renderScaleY = 1;
    EXPECT_NEAR(motion::stickerScale(element, source, &faults), 960.0f / 720, 1e-5);
}

TEST(StickerPlacement, TheAnchorIsTheMeanOfTheAlignPointsFromThePictureCentre) {
    struct Case {
        std::vector<int32_t> align;
        FloatPair expected;
        bool negativeFault;
    };
    // Points 30 and 40 average to (150, 200) in a 400 x 600 picture, giving 150 / 400 - 0.5 =
    // -0.125 and 200 / 600 - 0.5 = -0.16667. Negative indices, the smallest int32 included, are
    // skipped and flagged. Point 30 alone gives (-0.25, -0.33333), and no points give (-0.5,
    // -0.5), the picture's origin.
    const Case cases[] = {
        {{30, 40}, {-0.125f, -0.16667f}, false},
        {{-3, 30, 40}, {-0.125f, -0.16667f}, true},
        {{30, -2147483647 - 1, 40}, {-0.125f, -0.16667f}, true},
        {{30, 95, 40}, {-0.125f, -0.16667f}, false},  // 95 is skipped too
        {{30}, {-0.25f, -0.33333f}, false},
        {{}, {-0.5f, -0.5f}, false},
    };
    PlacementSource source;
    source.width = 400;
    source.height = 600;
    source.points.assign(95, FloatPair{0, 0});
    source.points[30] = {100, 100};
    source.points[40] = {200, 300};
    for (const Case& c : cases) {
        TemplateElement element;
        element.type = 2;
        element.alignFacePoints = c.align;
        PlacementFaults faults;
        const FloatPair a = motion::stickerAnchor(element, source, &faults);
        EXPECT_NEAR(a.x, c.expected.x, 1e-4) << c.align.size();
        EXPECT_NEAR(a.y, c.expected.y, 1e-4) << c.align.size();
        EXPECT_EQ(faults.negativeAlignPoint, c.negativeFault) << c.align.size();
    }
}

TEST(StickerPlacement, AScreenQuadSpansItsPositionAndSizeAndScalesAboutItsScaleAnchor) {
    TemplateElement element;
    element.type = 1;
    element.width = 180;
    element.height = 240;
    element.position = {0.25f, 0.25f};
    element.renderScaleX = 1;
    element.renderScaleY = 1;
    motion::CommonSingleStickerItem item;
    motion::buildStickerQuad(element, &item);
    // Each expected corner equals the pixel position divided by half the frame size, minus 1: x of
    // 180 and 360 in 720 give -0.5 and 0, and y of 240 and 480 in 960 give -0.5 and 0. The first
    // two corners take the larger y.
    const std::array<FloatPair, 4> expected = {FloatPair{-0.5f, 0}, FloatPair{0, 0},
                                               FloatPair{-0.5f, -0.5f}, FloatPair{0, -0.5f}};
    for (size_t j = 0; j < 4; ++j) {
        EXPECT_NEAR(item.quad[j].x, expected[j].x, 1e-6) << j;
        EXPECT_NEAR(item.quad[j].y, expected[j].y, 1e-6) << j;
    }
    EXPECT_EQ(item.texCoords[0].y, 1.0f);
    EXPECT_EQ(item.texCoords[3].x, 1.0f);

    // Twice the size about its own centre.
    element.scale = 2;
    // Anchor (0.5, 0.5) is the quad's centre, (-0.25, -0.25); doubling the 0.5 sides about it
    // gives -0.75 to 0.25 on both axes.
    element.scaleAnchorPoint = {0.5f, 0.5f};
    motion::buildStickerQuad(element, &item);
    EXPECT_NEAR(item.quad[0].x, -0.75f, 1e-6);
    EXPECT_NEAR(item.quad[1].x, 0.25f, 1e-6);
    EXPECT_NEAR(item.quad[0].y, 0.25f, 1e-6);
    EXPECT_NEAR(item.quad[2].y, -0.75f, 1e-6);
}

TEST_F(StickerRenderer, AScreenStickerTurnsOnlyAboveAThousandthOfARadianAndIsNeverMoved) {
    // Angles within a thousandth of a radian either side of zero leave rotateFlag at 0. In every
    // case the item's own angle stays 0, and the first param float carries only the flag.
    const std::pair<const char*, int> cases[] = {{"0.0005", 0}, {"-0.0005", 0}, {"0.3", 1}};
    for (const auto& [angle, flag] : cases) {
        load(screenSticker(std::string(R"(, "angle": )") + angle), kOneFrame);
        frame();
        const motion::CommonSingleStickerItem& q = onlyItem();
        EXPECT_EQ(q.rotateFlag, flag) << angle;
        EXPECT_EQ(q.angle, 0.0f) << angle;
        EXPECT_EQ(renderer_->sentParam()[0], float(flag)) << angle;
        // The program gets no translation, scale or turn for it.
        EXPECT_EQ(renderer_->sentAnchorScale()[0], 0.0f);
        EXPECT_EQ(renderer_->sentAnchorScale()[2], 0.0f);
        EXPECT_EQ(renderer_->sentAngle()[3], 0.0f);
    }
}

TEST_F(StickerRenderer, TransformTypeChoosesTheSignsOfTheScalePair) {
    const auto tracked = face(0.5);
    renderer_->setFaceData({tracked});
    // transformType 1 negates the y scale and 2 negates the x scale; 0 and 3 leave both positive.
    const std::pair<int, std::array<float, 2>> cases[] = {
        {0, {1, 1}}, {1, {1, -1}}, {2, {-1, 1}}, {3, {1, 1}}};
    for (const auto& [type, signs] : cases) {
        load(faceSticker(R"(, "transformType": )" + std::to_string(type)), kOneFrame);
        frame();
        const motion::CommonSingleStickerItem& q = onlyItem();
        const std::vector<float>& sent = renderer_->sentAnchorScale();
        // The 40 floats are ten entries of four. Only the first entry carries x, y and the two
        // signed scales, and the angle sits in the fourth float of its own first entry.
        ASSERT_EQ(sent.size(), 40u);
        EXPECT_EQ(sent[0], q.x) << type;
        EXPECT_EQ(sent[1], q.y) << type;
        EXPECT_EQ(sent[2], signs[0] * q.scale) << type;
        EXPECT_EQ(sent[3], signs[1] * q.scale) << type;
        EXPECT_EQ(renderer_->sentAngle()[3], q.angle);
        for (size_t i = 4; i < 40; ++i) {
            EXPECT_EQ(sent[i], 0.0f) << "entries 1 to 9 stay zero: " << i;
            EXPECT_EQ(renderer_->sentAngle()[i], 0.0f) << i;
        }
        // The param starts with the rotate flag, which is 1 for the face sticker, then 0, then the
        // frame width and height.
        EXPECT_EQ(renderer_->sentParam(),
                  (std::array<float, 4>{1, 0, float(kWidth), float(kHeight)}));
    }
}

TEST_F(StickerRenderer, TheAlphaKeyReachesTheProgramAsAFractionHeldToZeroToOne) {
    // 1.5 is held to 1 and -0.5 to 0. param2 carries 1 and then the alpha, and param1 carries
    // blendMode 3 in its first float.
    const std::pair<const char*, float> cases[] = {
        {"0.5", 0.5f}, {"1.0", 1.0f}, {"0.25", 0.25f}, {"1.5", 1.0f}, {"-0.5", 0.0f}};
    for (const auto& [alpha, sent] : cases) {
        load(screenSticker(std::string(R"(, "alpha": )") + alpha + R"(, "blendMode": 3)"),
             kOneFrame);
        frame();
        EXPECT_EQ(renderer_->sentParam2(), (std::array<float, 4>{1, sent, 0, 0})) << alpha;
        EXPECT_EQ(renderer_->sentParam1(), (std::array<float, 4>{3, 0, 0, 0})) << alpha;
    }
}

TEST_F(StickerRenderer, TemplateFaultsGiveScaleOneOrASkippedPointWithOneWarningPerTemplate) {
    glimr_test::LogCapture log;
    const auto tracked = face(0.5);
    renderer_->setFaceData({tracked});
    // Counts captured warning-level lines containing the given text, over everything logged since
    // the capture began.
    auto warnings = [&](const std::string& part) {
        int n = 0;
        for (const glimr_test::LogLine& line : log.lines())
            n += line.level == kLogLevelWarning && line.text.find(part) != std::string::npos;
        return n;
    };
    // Align point -7 is skipped and flagged, and pivot 95 lies beyond the 95 points, so the scale
    // falls back to 1 and x is taken from point 43 alone. Three frames must still log each fault
    // only once.
    load(R"({"itemList": [{"id": "f", "type": 2, "triggerType": 2, "frames": 1,
        "width": 200, "height": 100, "alignFacePoints": [-7, 43],
        "scalePivots": [43, 95], "scaleFactor": 200}]})",
         kOneFrame);
    for (int i = 0; i < 3; ++i)
        frame();
    const motion::CommonSingleStickerItem& q = onlyItem();
    EXPECT_EQ(q.scale, 1.0f);
    const detector::FacePoint* p = tracked->getFirstFacePoints(detector::kPointSet95);
    EXPECT_NEAR(q.x, p[43].x - kWidth / 2.0, 1e-2) << "anchored on point 43 alone";
    EXPECT_EQ(warnings("scale pivot"), 1);
    EXPECT_EQ(warnings("negative align point"), 1);

    // The same document loaded again is another template: it warns again.
    load(R"({"itemList": [{"id": "f", "type": 2, "triggerType": 2, "frames": 1,
        "width": 200, "height": 100, "alignFacePoints": [-7, 43],
        "scalePivots": [-1, 43], "scaleFactor": 200}]})",
         kOneFrame);
    // The reloaded template has pivot -1 out of range and align point -7 again, so over two frames
    // each fault warns exactly once more.
    frame();
    frame();
    EXPECT_EQ(warnings("scale pivot"), 2);
    EXPECT_EQ(warnings("negative align point"), 2);
}

TEST_F(StickerRenderer, WithoutTemplateOrTriggeredStickerNothingIsDrawn) {
    frame();
    EXPECT_EQ(renderer_->getPassCount(), 0u);
    // Trigger type 0 never matches; a sticker without frames has no texture.
    load(R"({"itemList": [{"id": "f", "type": 1, "frames": 1, "width": 100, "height": 100},
                          {"id": "g", "type": 1, "triggerType": 1, "frames": 1,
                           "width": 100, "height": 100}]})",
         kOneFrame);
    // f has trigger type 0, and g is triggered but gets no sequence from kOneFrame, so neither is
    // drawn.
    frame();
    EXPECT_EQ(renderer_->getPassCount(), 0u);
    EXPECT_EQ(engine_test::countCalls("submit(0, vs_motion_common+fs_motion_common)"), 0);
}

TEST_F(StickerRenderer, ReleaseAndInitAgainDrawsAgainAndLeavesNothingBehind) {
    load(screenSticker(""), kOneFrame);
    frame();
    ASSERT_EQ(renderer_->getPassCount(), 1u);
    // release drops the vertex data. The init after it, and a second init, must leave a renderer
    // that draws the same single pass.
    renderer_->release();
    EXPECT_TRUE(renderer_->vertices().empty());
    ASSERT_TRUE(renderer_->init());
    EXPECT_TRUE(renderer_->init()) << "a second init changes nothing";
    // Clears the calls recorded before the release so the count covers only the new frame.
    bgfx::recording::clear();
    frame();
    EXPECT_EQ(renderer_->getPassCount(), 1u);
    EXPECT_EQ(engine_test::countCalls("submit(0, vs_motion_common+fs_motion_common)"), 1);
}

}  // namespace
