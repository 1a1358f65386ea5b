// The face reshaping renderer on OpenGL (Mesa, no display): strengths and
// items, batches, the passes and their maps, the grid, and what the
// programs visibly do to a picture.
#include <gtest/gtest.h>
#include <peers/files.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "FaceAdjustMeshRenderer.h"
#include "FaceDetectorFeature.h"
#include "GlimrLogLevel.h"
#include "GlimrTestSupport.h"
#include "TrackedFaceSupport.h"

namespace {

using bgfx::TextureFormat;
using engine_test::EngineTest;
using face_test::FacePlacement;
using fusion::FrameBuffer;
using fusion::FrameBufferPool;
using fusion::FrameBufferRef;
using glimr::FaceAdjustMeshRenderer;

// Size of the engine and of every frame; the reshaping maps read below are a separate 65 by 65.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Folder under the test root where the item files, ending in .wmc and named by kItemNames, are
// written and read.
const std::string kItems = "FilterResource/realtimefaceedit/";

// One entry of a reshape file.
struct Entry {
    // Defaults that Entries() copies when a test gives no entry of its own.
    int distortion = 1;
    int position = 43;
    float strength = 0.2f;
    float radius = 60;
    int direction = 0;
};

// Writes the entries as a JSON object with one "distortionList" array. A comma goes before every
// entry but the first, so an empty list gives {"distortionList": []}.
std::string ItemText(const std::vector<Entry>& entries) {
    std::ostringstream out;
    out << "{\"distortionList\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        out << (i ? "," : "") << "{\"distortion\": " << e.distortion
            << ", \"position\": " << e.position << ", \"direction\": " << e.direction
            << ", \"radius\": " << e.radius << ", \"strength\": " << e.strength << "}";
    }
    out << "]}";
    return out.str();
}

// `count` copies of one entry, so an item's size can be set directly, as Entries(20) does.
std::vector<Entry> Entries(size_t count, Entry entry = Entry()) {
    return std::vector<Entry>(count, entry);
}

// The 65 x 65 map's offset at a node, as the programs encode it.
std::pair<double, double> Decode(const std::vector<uint8_t>& map, int x, int y) {
    // Node (x, y) of a map 65 nodes wide, 4 bytes per node.
    const uint8_t* p = &map[(size_t(y) * 65 + size_t(x)) * 4];
    // Read back as B, G, R, A: x is red and green, y blue and alpha.
    const int codeX = p[2] * 256 + p[1];
    const int codeY = p[0] * 256 + p[3];
    // Each 16-bit code is centred on 32768 and scaled to ±0.25: 32768 gives 0, 49152 gives 0.125
    // and 16384 gives -0.125.
    return {(codeX - 32768) / 32768.0 * 0.25, (codeY - 32768) / 32768.0 * 0.25};
}

class FaceReshape : public EngineTest {
protected:
    void SetUp() override { start(bgfx::RendererType::OpenGL, kWidth, kHeight); }
    void TearDown() override {
        // The renderer is built on the engine, so it is destroyed before the base fixture tears
        // the engine down.
        renderer_.reset();
        EngineTest::TearDown();
    }

    // Our own items when given, else the committed ones.
    void useItems(const std::vector<std::vector<Entry>>& items) {
        // One file is written for each item given, using the name at that index of kItemNames.
        std::filesystem::create_directories(root_.File(kItems));
        for (size_t i = 0; i < items.size(); ++i)
            ASSERT_TRUE(peers::WriteText(
                root_.File(kItems + FaceAdjustMeshRenderer::kItemNames[i] + ".wmc"),
                ItemText(items[i])));
    }
    void useCommittedItems() {
        // Links the committed resource folder under the test root instead of writing items.
        std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource",
                                        root_.File("FilterResource"));
    }
    FaceAdjustMeshRenderer& renderer() {
        // Made on first use, so a test can write its items before the renderer exists. Resetting
        // renderer_ gives a fresh renderer that reads the files again on init.
        if (!renderer_)
            renderer_ = std::make_unique<FaceAdjustMeshRenderer>(&engine_, "faceAdjustMesh");
        return *renderer_;
    }

    // A picture with detail everywhere: a diagonal colour ramp.
    static std::vector<uint8_t> ramp() {
        std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* p = &bgra[(size_t(y) * kWidth + size_t(x)) * 4];
                // Blue follows x, green follows y and red is (x + y) mod 256, so neighbouring
                // pixels differ and a shifted or flipped picture reads back differently; x = 319
                // gives blue 255.
                p[0] = uint8_t(x * 255 / (kWidth - 1));
                p[1] = uint8_t(y * 255 / (kHeight - 1));
                p[2] = uint8_t((x + y) % 256);
                p[3] = 255;
            }
        return bgra;
    }
    // Renders one frame of `picture` the way a graph does: a pooled target
    // of the input's size; the picture handed on, read back.
    std::vector<uint8_t> renderFrame(const std::vector<uint8_t>& picture,
                                     bool* passedThrough = nullptr) {
        // The input is a pooled BGRA8 buffer of the picture's size, filled with `picture`.
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(kWidth, kHeight, TextureFormat::BGRA8));
        in->updateTexture(picture.data(), uint32_t(picture.size()), kWidth, kHeight);
        renderer().setInput(in.get());
        // The target a graph would supply: a second pooled buffer that the renderer may draw into
        // or leave unused.
        renderer().setOutput(fusion::FrameBufferRef(
            FrameBufferPool::getInstance()->obtain(kWidth, kHeight, TextureFormat::BGRA8)));
        renderer().render();
        // takeOutput hands back the buffer the renderer chose; the pass-through tests expect it to
        // be the input itself when there is nothing to draw.
        FrameBufferRef out = renderer().takeOutput();
        if (passedThrough != nullptr)
            *passedThrough = out.get() == in.get();
        std::vector<uint8_t> pixels(picture.size());
        // The frame call is needed so that bgfx fills `pixels` before the vector is returned.
        bgfx::readTexture(out->getTexture(), pixels.data(), 0);
        bgfx::frame();
        return pixels;
    }
    std::vector<uint8_t> readMap(FrameBuffer* map) {
        // 65 × 65 nodes of 4 bytes each, 16900 bytes.
        std::vector<uint8_t> bytes(65 * 65 * 4);
        bgfx::readTexture(map->getTexture(), bytes.data(), 0);
        bgfx::frame();
        return bytes;
    }

    glimr_test::LogCapture log_;
    std::unique_ptr<FaceAdjustMeshRenderer> renderer_;
};

TEST_F(FaceReshape, AdjustStrengthsAreClampedAndScaledByType) {
    struct Case {
        FaceAdjustType type;
        float value;
        float stored;
    };
    // Each case gives a type, the value set and the value expected back. For example, width 1.4
    // comes back as 0.5, eye distance -2.0 as -0.35, nose size -0.3 as 0, and the unknown type 999
    // at 2.0 as 1.0.
    const Case cases[] = {
        {kFaceAdjustWidth, 1.4f, 0.5f},       {kFaceAdjustEyeDistance, -2.0f, -0.35f},
        {kFaceAdjustEyeAngle, -0.3f, -0.3f},  {kFaceAdjustNoseSize, -0.3f, 0.0f},
        {kFaceAdjustVShape, 0.6f, 0.3f},      {kFaceAdjustChin, -1.5f, -1.0f},
        {kFaceAdjustMouthHeight, 0.4f, 0.4f}, {FaceAdjustType(999), 2.0f, 1.0f},
    };
    for (const Case& c : cases) {
        renderer().setFaceAdjustStrength(c.type, c.value);
        EXPECT_NEAR(renderer().adjustStrengths().at(c.type), c.stored, 1e-6)
            << "type " << c.type << " at " << c.value;
    }
    EXPECT_TRUE(renderer().isEnabled());
    // With every stored strength at 0.005, the renderer reports itself off.
    for (const Case& c : cases)
        renderer().setFaceAdjustStrength(c.type, 0.005f);
    EXPECT_FALSE(renderer().isEnabled()) << "0.01 or less is off";
}

TEST_F(FaceReshape, MeshStrengthsScaleTheWorkingCopiesAndSmallChangesAreIgnored) {
    // Item 0 has two entries of strength 0.4, item 1 three of 0.3, and item 2 two of 0.2.
    useItems({Entries(2, {2, 5, 0.4f, 60, 0}), Entries(3, {2, 9, 0.3f, 60, 270}),
              Entries(2, {1, 43, 0.2f, 60, 0})});
    ASSERT_TRUE(renderer().init());
    auto working = [&](int item) {
        return renderer().workingItems()[size_t(item)]->getDistortion(0);
    };
    EXPECT_EQ(working(1)->currentStrength, 0.0f) << "working copies start at 0";

    renderer().setFaceMeshStrength(kFaceMeshShort, 0.5f);
    // The working copy's strength is the entry's 0.3 times the mesh strength of 0.5.
    EXPECT_NEAR(working(1)->currentStrength, 0.15f, 1e-6);
    working(1)->currentStrength = -1;  // a change would overwrite this
    renderer().setFaceMeshStrength(kFaceMeshShort, 0.5f);
    // Repeating 0.5 and changing by only 0.0004 both leave the sentinel and the stored 0.5 in
    // place, so both calls were ignored.
    renderer().setFaceMeshStrength(kFaceMeshShort, 0.5004f);
    EXPECT_EQ(working(1)->currentStrength, -1.0f);
    EXPECT_EQ(renderer().meshStrength(kFaceMeshShort), 0.5f);
    renderer().setFaceMeshStrength(kFaceMeshShort, 0.6f);
    // 0.6 is a real change: 0.3 × 0.6 = 0.18.
    EXPECT_NEAR(working(1)->currentStrength, 0.18f, 1e-6);

    renderer().setFaceMeshStrength(kFaceMeshBasic, 0.2f);
    // 0.4 × 0.2 = 0.08. The curved value expected is 0.125 × 0.4, so a mesh strength of 0.2 maps
    // to 0.125 on the basic item's curve.
    EXPECT_NEAR(working(0)->currentStrength, 0.08f, 1e-6);
    EXPECT_NEAR(working(0)->curvedStrength, 0.125f * 0.4f, 1e-6) << "basic face takes the curve";
    // Item 2 never gets the curve and keeps the marker value.
    EXPECT_EQ(working(2)->curvedStrength, glimr::FaceMetaDistortion::kCurveNotComputed);

    renderer().setFaceMeshStrength(kFaceMeshEnlargeEye, 3.0f);
    EXPECT_EQ(renderer().meshStrength(kFaceMeshEnlargeEye), 1.0f) << "clamped to 1";
    renderer().setFaceMeshStrength(FaceMeshType(3), 1.0f);  // no such item: ignored
    renderer().release();
}

TEST_F(FaceReshape, StrengthsSetBeforeInitReachTheItemsThere) {
    useItems({Entries(1), Entries(1), Entries(1, {1, 43, 0.4f, 60, 0})});
    // Before init there are no working items, so the strength is held until init loads them.
    renderer().setFaceMeshStrength(kFaceMeshEnlargeEye, 0.5f);
    EXPECT_TRUE(renderer().workingItems().empty());
    ASSERT_TRUE(renderer().init());
    // The held strength is applied at init: 0.4 × 0.5 = 0.2.
    EXPECT_NEAR(renderer().workingItems()[2]->getDistortion(0)->currentStrength, 0.2f, 1e-6);
    // Again after a release and a new init, with fresh items.
    renderer().release();
    // The held strength survives release and is applied again to the items the second init loads.
    ASSERT_TRUE(renderer().init());
    EXPECT_NEAR(renderer().workingItems()[2]->getDistortion(0)->currentStrength, 0.2f, 1e-6);
    renderer().release();
}

TEST_F(FaceReshape, ActiveEntriesAreCutIntoBatchesOfThirtyOrPassedAsWholeItems) {
    // 20 + 15 + 10 = 45 active entries: two batches spanning the items.
    useItems({Entries(20), Entries(15), Entries(10)});
    ASSERT_TRUE(renderer().init());
    for (auto type : {kFaceMeshBasic, kFaceMeshShort, kFaceMeshEnlargeEye})
        renderer().setFaceMeshStrength(type, 1.0f);
    std::vector<size_t> sizes;
    for (const auto& batch : renderer().makeBatches())
        sizes.push_back(batch.size());
    // The 30-entry cut ignores item boundaries. The first batch is item 0's 20 entries plus 10 of
    // item 1; the second is item 1's last 5 plus item 2's 10.
    EXPECT_EQ(sizes, (std::vector<size_t>{30, 15}));

    // Only item 1 on: one batch of its 15.
    renderer().setFaceMeshStrength(kFaceMeshBasic, 0.0f);
    renderer().setFaceMeshStrength(kFaceMeshEnlargeEye, 0.0f);
    sizes.clear();
    for (const auto& batch : renderer().makeBatches())
        sizes.push_back(batch.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{15}));
    renderer().release();
    // A fresh renderer, so that init reads the new item files.
    renderer_.reset();

    // 130 + 6 + 4 active: the items whole, and the pass of the first cut to
    // its first 100 entries.
    useItems({Entries(130, {1, 43, 0.001f, 30, 0}), Entries(6), Entries(4)});
    ASSERT_TRUE(renderer().init());
    for (auto type : {kFaceMeshBasic, kFaceMeshShort, kFaceMeshEnlargeEye})
        renderer().setFaceMeshStrength(type, 1.0f);
    sizes.clear();
    for (const auto& batch : renderer().makeBatches())
        sizes.push_back(batch.size());
    // With 140 active entries the batches follow the items (130, 6 and 4) instead of 30-entry
    // cuts.
    EXPECT_EQ(sizes, (std::vector<size_t>{130, 6, 4}));
    renderer().setFaceData({face_test::trackedFace(FacePlacement(), kWidth, kHeight)});
    renderFrame(ramp());
    // The first item's pass draws only 100 of its entries; the other two passes keep all of
    // theirs.
    EXPECT_EQ(renderer().meshPassEntries(), (std::vector<int>{100, 6, 4}));
    EXPECT_EQ(renderer().meshPassCount(), 3);
    // In the adjust tests one pass ends on map 1 and two passes end on map 0; here three mesh
    // passes end on map 1.
    EXPECT_EQ(renderer().finalMeshMap(), 1);
    renderer().release();
}

TEST_F(FaceReshape, AdjustPassesPingPongOnePerPersonAndTheFinalPassReadsTheLastWritten) {
    // Three empty items give no mesh entries, so only the adjust passes can draw.
    useItems({{}, {}, {}});
    ASSERT_TRUE(renderer().init());
    renderer().setFaceAdjustStrength(kFaceAdjustWidth, 1.0f);

    renderer().setFaceData({face_test::trackedFace(FacePlacement(), kWidth, kHeight)});
    renderFrame(ramp());
    EXPECT_EQ(renderer().adjustPassCount(), 1);
    // One person gives one pass, which writes map 1.
    EXPECT_EQ(renderer().finalAdjustMap(), 1);
    EXPECT_EQ(renderer().meshPassCount(), 0);
    // The face's cheeks are drawn in: the map moves something.
    const std::vector<uint8_t> one = readMap(renderer().adjustMap(1));
    // The largest horizontal offset found at any node.
    double largest = 0;
    for (int y = 0; y < 65; ++y)
        for (int x = 0; x < 65; ++x)
            largest = std::max(largest, std::fabs(Decode(one, x, y).first));
    EXPECT_GT(largest, 0.005);
    // Far from the face nothing moves.
    EXPECT_EQ(Decode(one, 2, 2), (std::pair<double, double>{0, 0}));

    FacePlacement left, right;
    left.cx = 0.25;
    right.cx = 0.75;
    renderer().setFaceData({face_test::trackedFace(left, kWidth, kHeight),
                            face_test::trackedFace(right, kWidth, kHeight)});
    renderFrame(ramp());
    EXPECT_EQ(renderer().adjustPassCount(), 3) << "the first record fades on, two seen now";
    renderer().release();
}

TEST_F(FaceReshape, TwoPersonsEndOnAdjustMapZero) {
    // A fresh renderer that sees both faces from its first frame, so no older record adds a pass.
    useItems({{}, {}, {}});
    ASSERT_TRUE(renderer().init());
    renderer().setFaceAdjustStrength(kFaceAdjustWidth, 1.0f);
    FacePlacement left, right;
    left.cx = 0.25;
    right.cx = 0.75;
    renderer().setFaceData({face_test::trackedFace(left, kWidth, kHeight),
                            face_test::trackedFace(right, kWidth, kHeight)});
    renderFrame(ramp());
    EXPECT_EQ(renderer().adjustPassCount(), 2);
    // Two passes end on map 0.
    EXPECT_EQ(renderer().finalAdjustMap(), 0);
    // The second pass added its face onto the first's: both faces move.
    const std::vector<uint8_t> map = readMap(renderer().adjustMap(0));
    // Scans map rows 20 to 44 and the columns within 10 nodes of u × 64. For u = 0.25 that is
    // columns 6 to 26; for u = 0.75 it is columns 38 to 58.
    auto movesNear = [&](double u) {
        double largest = 0;
        for (int y = 20; y < 45; ++y)
            for (int x = int(u * 64) - 10; x <= int(u * 64) + 10; ++x)
                largest = std::max(largest, std::fabs(Decode(map, x, y).first));
        return largest;
    };
    EXPECT_GT(movesNear(0.25), 0.005);
    EXPECT_GT(movesNear(0.75), 0.005);
    renderer().release();
}

TEST_F(FaceReshape, EntriesOutsideThePointSetAreAnchoredAtTheOriginAndBadTargetsSendZeros) {
    // Item 0 has entries anchored at 95 and -1, both outside the point set, then one at 43. Item 1
    // has two type-4 entries with directions 200 and 64. Item 2 is empty.
    useItems({{{2, 95, 0.2f, 60, 0}, {2, -1, 0.2f, 60, 0}, {1, 43, 0.2f, 60, 0}},
              {{4, 9, 0.2f, 60, 200}, {4, 9, 0.2f, 60, 64}},
              {}});
    ASSERT_TRUE(renderer().init());
    const auto warnings = log_.texts(kLogLevelWarning);
    ASSERT_EQ(warnings.size(), 1u) << "one warning for the item with a bad target";
    // The one warning must contain the name checked here.
    EXPECT_NE(warnings[0].find("duanlian"), std::string::npos) << warnings[0];

    renderer().setFaceMeshStrength(kFaceMeshBasic, 1.0f);
    renderer().setFaceMeshStrength(kFaceMeshShort, 1.0f);
    renderer().setFaceData({face_test::trackedFace(FacePlacement(), kWidth, kHeight)});
    renderFrame(ramp());
    // All five entries are drawn in one pass: three from item 0 and two from item 1.
    ASSERT_EQ(renderer().meshPassEntries(), std::vector<int>{5});
    // Eight floats per entry; floats 2 and 3 hold the anchor, and a point at the picture's origin
    // is sent as -1.
    const float* item = renderer().itemUniforms();
    for (int j : {0, 1}) {
        EXPECT_EQ(item[j * 8 + 2], -1.0f) << "entry " << j << " at x = 0";
        EXPECT_EQ(item[j * 8 + 3], -1.0f) << "entry " << j << " at y = 0";
    }
    EXPECT_GT(item[2 * 8 + 2], -0.5f) << "point 43 is inside the picture";
    // Entry 3 is item 1's direction-200 entry, and all eight of its floats are zero.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(item[3 * 8 + k], 0.0f) << "a target outside the points sends zeros";
    // Entry 4, with direction 64, keeps its type 4 in float 0.
    EXPECT_EQ(item[4 * 8 + 0], 4.0f) << "a valid target is sent";
    renderer().release();
}

TEST_F(FaceReshape, TheGridCoversTheCropAndIsRebuiltOnlyForRealSizeChanges) {
    useItems({{}, {}, {}});
    ASSERT_TRUE(renderer().init());
    // 66 columns of 134 vertices give 8844 vertices; at 4 floats of 4 bytes each that is 141504
    // bytes.
    EXPECT_EQ(FaceAdjustMeshRenderer::kGridVertexCount, 8844);
    EXPECT_EQ(FaceAdjustMeshRenderer::kGridVertexCount * FaceAdjustMeshRenderer::kFloatsPerVertex *
                  int(sizeof(float)),
              141504);
    // 26526 = 3 × 8842. Index i is i / 3 + i % 3, so triangle t uses vertices t, t + 1 and t + 2,
    // and the last index is 8841 + 2 = 8843.
    EXPECT_EQ(FaceAdjustMeshRenderer::kGridIndexCount, 26526);
    const uint16_t* indices = renderer().gridIndices();
    for (int i : {0, 1, 2, 3, 26523, 26525})
        EXPECT_EQ(indices[i], i / 3 + i % 3);

    renderer().setImageSize(320, 240);
    // An offset of (0, -40) fits a 320-pixel square centred on the 320 × 240 picture: (320 - 240)
    // / 2 = 40.
    EXPECT_EQ(renderer().cropOffset(), (std::pair<float, float>{0, -40}));
    // Four floats per vertex: the position in normalized device coordinates, then the texture
    // coordinate.
    const float* v = renderer().gridVertices();
    // First vertex: a 64th of the square beyond the top-left corner of the
    // crop, in the picture's coordinates; its texture coordinate -1/64.
    EXPECT_NEAR(v[0], 2 * (-5.0f / 320) - 1, 1e-6);
    EXPECT_NEAR(v[1], 2 * (-45.0f / 240) - 1, 1e-6);
    EXPECT_NEAR(v[2], -1.0f / 64, 1e-6);
    EXPECT_NEAR(v[3], -1.0f / 64, 1e-6);
    // The 66th column climbs back and ends with the pair (right, left) at
    // the top: its one but last vertex is the top right corner.
    const float* last = v + (8844 - 2) * 4;
    // On the right the corner is at 320 + 5 = 325, and its texture coordinate lies 1/64 beyond the
    // crop's right edge.
    EXPECT_NEAR(last[0], 2 * (325.0f / 320) - 1, 1e-5);
    EXPECT_NEAR(last[1], 2 * (-45.0f / 240) - 1, 1e-5);
    EXPECT_NEAR(last[2], 1 + 1.0f / 64, 1e-5);
    EXPECT_NEAR(last[3], -1.0f / 64, 1e-5);

    // Frames decide the size from the face samples.
    renderer().setFaceAdjustStrength(kFaceAdjustWidth, 1.0f);
    // Builds are counted from here on, after the setImageSize call above has already built one
    // grid.
    const int builds = renderer().gridBuilds();
    auto frameOfSize = [&](float w, float h) {
        auto person = face_test::trackedFace(FacePlacement(), kWidth, kHeight);
        // The size is taken from the first face sample's image size, not from the frame buffer.
        person->getFirstItem()->imageWidth = w;
        person->getFirstItem()->imageHeight = h;
        renderer().setFaceData({person});
        renderFrame(ramp());
    };
    frameOfSize(320, 240);
    frameOfSize(321, 239);
    EXPECT_EQ(renderer().gridBuilds(), builds) << "within a pixel: kept";
    frameOfSize(322, 240);
    // 322 is two pixels off 320, so the grid is rebuilt once and the new size is kept.
    EXPECT_EQ(renderer().gridBuilds(), builds + 1);
    EXPECT_EQ(renderer().imageSize(), (std::pair<float, float>{322, 240}));
    renderer().release();
    // release resets the size to 0 × 0.
    EXPECT_EQ(renderer().imageSize(), (std::pair<float, float>{0, 0}));
}

TEST_F(FaceReshape, AMissingItemLeavesItsTypeWithoutEffectAndTheOthersWork) {
    // Only two item files are written; item 2's file is absent.
    std::filesystem::create_directories(root_.File(kItems));
    ASSERT_TRUE(peers::WriteText(root_.File(kItems + "basic3.wmc"), ItemText(Entries(3))));
    ASSERT_TRUE(peers::WriteText(root_.File(kItems + "duanlian.wmc"), ItemText(Entries(2))));
    ASSERT_TRUE(renderer().init());
    // The absent item loads with no entries.
    EXPECT_EQ(renderer().baseItems()[2]->count(), 0u);
    renderer().setFaceMeshStrength(kFaceMeshEnlargeEye, 1.0f);
    EXPECT_TRUE(renderer().makeBatches().empty());
    renderer().setFaceData({face_test::trackedFace(FacePlacement(), kWidth, kHeight)});
    bool passed = false;
    const std::vector<uint8_t> in = ramp();
    // The output equals the input byte for byte, and it is the input buffer itself.
    EXPECT_EQ(renderFrame(in, &passed), in);
    EXPECT_TRUE(passed) << "nothing to draw: the picture passes through";

    renderer().setFaceMeshStrength(kFaceMeshBasic, 1.0f);
    renderer().setFaceMeshStrength(kFaceMeshShort, 1.0f);
    std::vector<size_t> sizes;
    for (const auto& batch : renderer().makeBatches())
        sizes.push_back(batch.size());
    // 3 + 2 = 5 entries in one batch.
    EXPECT_EQ(sizes, std::vector<size_t>{5});
    renderFrame(in, &passed);
    // This time the grid is drawn into the target.
    EXPECT_FALSE(passed);
    EXPECT_EQ(renderer().meshPassCount(), 1);
    renderer().release();
}

TEST_F(FaceReshape, WithoutStrengthsOrWithoutFacesThePicturePassesThroughUnchanged) {
    // The committed items, with every strength still at its starting value of 0.
    useCommittedItems();
    ASSERT_TRUE(renderer().init());
    const std::vector<uint8_t> in = ramp();
    bool passed = false;
    renderer().setFaceData({face_test::trackedFace(FacePlacement(), kWidth, kHeight)});
    EXPECT_EQ(renderFrame(in, &passed), in) << "every strength 0";
    EXPECT_TRUE(passed);

    renderer().setFaceData({});
    for (int i = 0; i < 10; ++i)
        renderFrame(in);  // the person fades out of the records
    renderer().setFaceMeshStrength(kFaceMeshEnlargeEye, 1.0f);
    renderer().setFaceAdjustStrength(kFaceAdjustWidth, 1.0f);
    EXPECT_EQ(renderFrame(in, &passed), in) << "strengths but no face";
    EXPECT_TRUE(passed);
    renderer().release();
}

TEST_F(FaceReshape, AZeroFieldDrawsThePictureThroughTheGridUnchanged) {
    useItems({{}, {}, {}});
    ASSERT_TRUE(renderer().init());
    // A code the adjust program has no region for: the passes run, the
    // field stays zero.
    renderer().setFaceAdjustStrength(FaceAdjustType(999), 1.0f);
    renderer().setFaceData({face_test::trackedFace(FacePlacement(), kWidth, kHeight)});
    const std::vector<uint8_t> in = ramp();
    bool passed = true;
    const std::vector<uint8_t> out = renderFrame(in, &passed);
    ASSERT_FALSE(passed) << "the grid was drawn";
    EXPECT_EQ(renderer().adjustPassCount(), 1);
    int largest = 0;
    // The largest difference of any byte between input and output.
    for (size_t i = 0; i < in.size(); ++i)
        largest = std::max(largest, std::abs(int(out[i]) - int(in[i])));
    EXPECT_LE(largest, 1) << "not turned over, not shifted";
    const std::vector<uint8_t> map = readMap(renderer().adjustMap(1));
    // Every 8th node in each direction, from 0 to 64, covers 81 nodes, and each must decode to
    // exactly no offset.
    for (int y = 0; y < 65; y += 8)
        for (int x = 0; x < 65; x += 8)
            EXPECT_EQ(Decode(map, x, y), (std::pair<double, double>{0, 0}));
    renderer().release();
}

}  // namespace
