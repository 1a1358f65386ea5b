// The hand and face-point debug overlays on OpenGL: what they draw is read
// back from the picture they draw into.
#include <gtest/gtest.h>
#include <peers/facetracker.h>

#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "DebugOverlayRenderer.h"
#include "EngineTestSupport.h"
#include "FaceAnalyzingManager.h"
#include "FaceShape.h"
#include "GlimrTestSupport.h"
#include "HandAnalyzing.h"

namespace {

using bgfx::TextureFormat;
using engine_test::EngineTest;
using fusion::FrameBuffer;
using fusion::FrameBufferPool;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// The picture size for the engine, every test picture and all bounds checks; a row is kWidth
// pixels of 4 bytes each.
const uint8_t kGrey[4] = {90, 90, 90, 255};  // BGRA
const uint8_t kYellow[4] = {0, 255, 255, 255};
const uint8_t kGreen[4] = {0, 255, 0, 255};
const uint8_t kRed[4] = {0, 0, 255, 255};

// A tracked person with point set 1 built by the detector from the
// stand-in's canonical face.
std::shared_ptr<glimr::FaceAnalyzingManager> Person(double cx, double cy, double size) {
    // Places the face centred at (cx, cy) with size `size` and roll 0 in a kWidth by kHeight
    // picture.
    const auto placed = peers::PlaceCanonicalFace(cx, cy, size, 0, kWidth, kHeight);
    // `tracker` gets the x and then the y of each placed point; `scores` holds 90 ones, one per
    // tracker point.
    std::vector<float> tracker, scores(90, 1.0f);
    for (const auto& p : placed) {
        tracker.push_back(float(p.x));
        tracker.push_back(float(p.y));
    }
    auto set0 = std::make_shared<detector::FaceShapePoint>();
    detector::buildFacePoints95(tracker.data(), scores.data(), set0.get());
    // Set 1 starts as a copy of set 0 and buildFacePoints165 extends it in place. Set 0 stays as
    // built, and set 1 holds the 165 points that getFirstFacePoints(1) returns below.
    auto set1 = std::make_shared<detector::FaceShapePoint>(*set0);
    detector::buildFacePoints165(set1.get(), 3.0f);
    auto shape = std::make_shared<detector::FaceShape>();
    shape->pointSets[detector::kPointSet95] = set0;
    shape->pointSets[detector::kPointSet165] = set1;
    // The manager gets both point sets and the picture size, the same size the overlay draws into.
    return std::make_shared<glimr::FaceAnalyzingManager>(shape, float(kWidth), float(kHeight));
}

// A valid gesture result whose box is in pixels of the kWidth by kHeight picture; `gesture` is
// stored as given, so codes outside the label table can be tried.
std::shared_ptr<glimr::HandAnalyzing> Hand(float x, float y, float w, float h, int32_t gesture) {
    grimg::HandGestureResult result;
    result.valid = true;
    result.pictureWidth = kWidth;
    result.pictureHeight = kHeight;
    result.boxX = x;
    result.boxY = y;
    result.boxWidth = w;
    result.boxHeight = h;
    result.gestureType = gesture;
    return std::make_shared<glimr::HandAnalyzing>(result);
}

class DebugOverlay : public EngineTest {
protected:
    // Every test draws with the OpenGL renderer into a picture of the fixture's size.
    void SetUp() override { start(bgfx::RendererType::OpenGL, kWidth, kHeight); }

    // A pooled BGRA8 buffer with every pixel set to kGrey; the caller owns it and must hand it
    // back with release, as renderOver does.
    FrameBuffer* greyPicture() {
        std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
        for (size_t i = 0; i < bgra.size(); i += 4)
            std::memcpy(&bgra[i], kGrey, 4);
        FrameBuffer* in =
            FrameBufferPool::getInstance()->obtain(kWidth, kHeight, TextureFormat::BGRA8);
        in->updateTexture(bgra.data(), uint32_t(bgra.size()), kWidth, kHeight);
        return in;
    }
    // Renders `node` over a grey picture; the picture it hands on, read
    // back, and whether that is the input's own buffer.
    std::vector<uint8_t> renderOver(fusion::SimpleRenderer& node, bool* inPlace = nullptr) {
        FrameBuffer* in = greyPicture();
        node.setInput(in);
        node.render();
        FrameBuffer* out = node.getOutput();
        // When the node draws onto its input instead of a new target, `out` equals `in`; the
        // pass-through tests check this.
        if (inPlace != nullptr)
            *inPlace = out == in;
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
        // bgfx fills `pixels` only once a frame is submitted, so the frame call comes before the
        // vector is returned.
        bgfx::readTexture(out->getTexture(), pixels.data(), 0);
        bgfx::frame();
        // The output is cleared before `in` goes back to the pool, because when drawing in place
        // it is the same buffer.
        node.setOutput(nullptr);
        in->release();
        return pixels;
    }
    static const uint8_t* at(const std::vector<uint8_t>& pixels, int x, int y) {
        // Byte offset of pixel (x, y). For (2, 1) it is (320 + 2) * 4 = 1288. There is no bounds
        // check, so callers must stay inside the picture.
        return &pixels[(size_t(y) * kWidth + size_t(x)) * 4];
    }
    static bool is(const std::vector<uint8_t>& pixels, int x, int y, const uint8_t* colour) {
        return std::memcmp(at(pixels, x, y), colour, 4) == 0;
    }
    // Whether a pixel of `colour` lies within `radius` of (x, y).
    static bool near(const std::vector<uint8_t>& pixels, double x, double y, int radius,
                     const uint8_t* colour) {
        // Scans the square of side 2 * radius + 1 around the floored point and skips pixels
        // outside the picture; radius 2 looks at up to 25 pixels.
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx) {
                const int px = int(std::floor(x)) + dx, py = int(std::floor(y)) + dy;
                if (px >= 0 && py >= 0 && px < kWidth && py < kHeight && is(pixels, px, py, colour))
                    return true;
            }
        return false;
    }
    // Counts exact four-byte matches only, so a blended edge pixel counts as neither colour.
    static int count(const std::vector<uint8_t>& pixels, const uint8_t* colour) {
        int n = 0;
        for (size_t i = 0; i < pixels.size(); i += 4)
            n += std::memcmp(&pixels[i], colour, 4) == 0;
        return n;
    }

    // Collects logged texts by level; each test clears it before the render whose lines it checks.
    glimr_test::LogCapture log_;
};

TEST_F(DebugOverlay, HandLabelsAndUnknownCodesJoinTheTableEmpty) {
    glimr::HandDebugRenderer node(&engine_, "handDebug");
    // Codes 17 to 33 and their labels, 17 entries in all, which is the count expected before any
    // unknown code is seen.
    const std::pair<int32_t, const char*> table[] = {
        {17, "qheart"}, {18, "palm"}, {19, "yeah"}, {20, "fist"},  {21, "point"},  {22, "loveyou"},
        {23, "good"},   {24, "ok"},   {25, "rock"}, {26, "six"},   {27, "middle"}, {28, "three"},
        {29, "four"},   {30, "diss"}, {31, "gun"},  {32, "pinky"}, {33, "other"}};
    for (const auto& [code, label] : table)
        EXPECT_EQ(node.gestureLabel(code), label) << code;
    EXPECT_EQ(node.gestureLabelCount(), 17u);
    ASSERT_TRUE(node.init());
    node.setDebugOn(true);
    EXPECT_TRUE(node.isEnabled());
    qln::Logger::GetInstance().SetLevel(1);
    // Codes 16 and 34 are not in the table. Code 16 comes twice to show that a repeated code does
    // not add a second entry.
    for (int32_t code : {16, 34, 16}) {
        node.setHandData({Hand(40, 30, 100, 80, code)});
        log_.clear();
        renderOver(node);
        // An unknown code logs its empty label after the prefix.
        EXPECT_EQ(log_.texts(1), std::vector<std::string>{"hand gesture = "}) << code;
    }
    // The 17 known codes plus the two distinct unknown ones, 16 and 34, give 19.
    EXPECT_EQ(node.gestureLabelCount(), 19u);
    node.setHandData({Hand(40, 30, 100, 80, 24), Hand(200, 100, 60, 60, 18)});
    log_.clear();
    renderOver(node);
    // One line per hand, in the order the hands were given.
    EXPECT_EQ(log_.texts(1),
              (std::vector<std::string>{"hand gesture = ok", "hand gesture = palm"}));
    node.release();
}

TEST_F(DebugOverlay, NoHandLogsNoneAndPassesThePictureOn) {
    glimr::HandDebugRenderer node(&engine_, "handDebug");
    ASSERT_TRUE(node.init());
    node.setDebugOn(true);
    qln::Logger::GetInstance().SetLevel(1);
    bool inPlace = false;
    const std::vector<uint8_t> pixels = renderOver(node, &inPlace);
    // With no hand, the input buffer itself is handed on and every pixel is still grey.
    EXPECT_TRUE(inPlace);
    EXPECT_EQ(count(pixels, kGrey), kWidth * kHeight);
    EXPECT_EQ(log_.texts(1), std::vector<std::string>{"hand gesture = none"});
    node.release();
}

TEST_F(DebugOverlay, HandBoxesAreYellowOutlinesOnTheUnchangedPicture) {
    glimr::HandDebugRenderer node(&engine_, "handDebug");
    ASSERT_TRUE(node.init());
    node.setDebugOn(true);
    // Two hands: the second draw keeps the first box.
    node.setHandData({Hand(40, 30, 100, 80, 24), Hand(200, 120, 60, 50, 18)});
    bool inPlace = false;
    const std::vector<uint8_t> pixels = renderOver(node, &inPlace);
    EXPECT_TRUE(inPlace);
    struct Box {
        int x, y, w, h;
    };
    // Each edge is sampled every 7 pixels, starting 4 pixels in from the corners so corner joins
    // are not tested; a yellow pixel within 2 pixels of the sample counts as a hit.
    for (const Box& b : {Box{40, 30, 100, 80}, Box{200, 120, 60, 50}}) {
        for (int x = b.x + 4; x < b.x + b.w - 4; x += 7) {
            EXPECT_TRUE(near(pixels, x, b.y, 2, kYellow)) << "top " << x;
            EXPECT_TRUE(near(pixels, x, b.y + b.h, 2, kYellow)) << "bottom " << x;
        }
        for (int y = b.y + 4; y < b.y + b.h - 4; y += 7) {
            EXPECT_TRUE(near(pixels, b.x, y, 2, kYellow)) << "left " << y;
            EXPECT_TRUE(near(pixels, b.x + b.w, y, 2, kYellow)) << "right " << y;
        }
        // Inside and outside the outline the picture is as it came.
        for (int y = b.y + 3; y <= b.y + b.h - 3; ++y)
            for (int x = b.x + 3; x <= b.x + b.w - 3; ++x)
                ASSERT_TRUE(is(pixels, x, y, kGrey)) << x << "," << y;
    }
    // Each outline is about its box's perimeter: 2 × (100 + 80) = 360 plus 2 × (60 + 50) = 220
    // gives 580 pixels. The ±16 margin allows for corners and rasterising.
    const int outlines = 2 * (100 + 80) + 2 * (60 + 50);
    // Each pixel is either yellow or untouched grey, so no blending or shading took place.
    EXPECT_EQ(count(pixels, kYellow) + count(pixels, kGrey), kWidth * kHeight);
    EXPECT_LE(count(pixels, kYellow), outlines + 16);
    EXPECT_GE(count(pixels, kYellow), outlines - 16);
    node.release();
}

TEST_F(DebugOverlay, FacePointsAreRedDotsOnEveryPoint) {
    glimr::FacePointDebugRenderer node(&engine_, "facePoint",
                                       glimr::FacePointDebugRenderer::kModePoints);
    ASSERT_TRUE(node.init());
    node.setDebugOn(true);
    // One face, centred, with size 0.25.
    const auto person = Person(0.5, 0.5, 0.25);
    node.setFaceData({person});
    const std::vector<uint8_t> pixels = renderOver(node);
    // Point set 1's 165 points, the ones the overlay draws.
    const detector::FacePoint* points = person->getFirstFacePoints(1);
    int inside = 0;
    for (int i = 0; i < 165; ++i) {
        const float x = points[i].x, y = points[i].y;
        // A point outside the picture cannot be drawn, so it is skipped.
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight)
            continue;
        ++inside;
        EXPECT_TRUE(near(pixels, x, y, 1, kRed)) << "point " << i;
    }
    // More than 120 of the 165 points must lie inside, so the check cannot pass on only a handful
    // of points.
    EXPECT_GT(inside, 120);
    EXPECT_TRUE(is(pixels, 0, 0, kRed));  // points 97 and 98
    // Only red and grey pixels appear, so no dot is blended.
    EXPECT_EQ(count(pixels, kRed) + count(pixels, kGrey), kWidth * kHeight);
    node.release();
}

TEST_F(DebugOverlay, FaceLinesCoverTheMeshEdgesOfEveryPerson) {
    glimr::FacePointDebugRenderer node(&engine_, "faceLine",
                                       glimr::FacePointDebugRenderer::kModeLines);
    ASSERT_TRUE(node.init());
    node.setDebugOn(true);
    // Two faces that do not overlap, both drawn in one render.
    const auto left = Person(0.3, 0.5, 0.15), right = Person(0.72, 0.45, 0.15);
    node.setFaceData({left, right});
    const std::vector<uint8_t> pixels = renderOver(node);
    uint16_t triangles[glimr::kFaceMeshIndexCount];
    glimr::copyFaceMeshIndices(triangles);
    // Each triangle gives three edges. Storing each as a (smaller, larger) index pair in a set
    // keeps an edge shared by two triangles only once.
    std::set<std::pair<int, int>> edges;
    for (int t = 0; t < glimr::kFaceMeshTriangleCount; ++t)
        for (auto [a, b] : {std::pair<int, int>{0, 1}, {0, 2}, {1, 2}}) {
            const int p = triangles[3 * t + a], q = triangles[3 * t + b];
            edges.insert({std::min(p, q), std::max(p, q)});
        }
    for (const auto& person : {left, right}) {
        const detector::FacePoint* points = person->getFirstFacePoints(1);
        int checked = 0, hit = 0;
        for (const auto& [p, q] : edges) {
            // An edge's midpoint lies on its drawn line. Midpoints within a pixel of the border
            // are skipped so the 3 × 3 search stays inside the picture.
            const double x = (points[p].x + points[q].x) / 2, y = (points[p].y + points[q].y) / 2;
            if (x < 1 || y < 1 || x >= kWidth - 1 || y >= kHeight - 1)
                continue;
            ++checked;
            hit += near(pixels, x, y, 1, kGreen);
        }
        EXPECT_GT(checked, 300);
        // The 95% share uses integer arithmetic: with 400 edges checked, at least 380 must be
        // hits.
        EXPECT_GE(hit, checked * 95 / 100) << hit << " of " << checked;
    }
    EXPECT_EQ(count(pixels, kGreen) + count(pixels, kGrey), kWidth * kHeight);
    node.release();
}

TEST_F(DebugOverlay, FaceOverlayWithoutPersonsPassesThePictureUnchanged) {
    glimr::FacePointDebugRenderer node(&engine_, "faceLine",
                                       glimr::FacePointDebugRenderer::kModeLines);
    ASSERT_TRUE(node.init());
    // The overlay is off by default, and face data alone does not switch it on.
    EXPECT_FALSE(node.isEnabled());
    node.setFaceData({Person(0.5, 0.5, 0.2)});
    EXPECT_FALSE(node.isEnabled()) << "switched off, whatever is tracked";
    node.setDebugOn(true);
    // Debug is on but the face list is empty, so nothing is drawn and the picture stays grey.
    node.setFaceData({});
    const std::vector<uint8_t> pixels = renderOver(node);
    EXPECT_FALSE(node.drewLastFrame());
    EXPECT_EQ(count(pixels, kGrey), kWidth * kHeight);
    node.release();
}

}  // namespace
