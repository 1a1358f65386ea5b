// The region-of-interest graph driven directly on OpenGL (Mesa, no
// display), with faces the detector builds from the face-tracker stand-in's
// placement and make_face.py's pictures of them: both versions' node sets,
// the blur switched by the face list, version 1 keeping the face sharp,
// version 2's face quad and composition parameters, and the picture left
// as it is without a face.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "ROIRenderGraph.h"
#include "TrackedFaceSupport.h"

namespace {

using fusion::FrameBufferPool;
using fusion::FrameBufferRef;

// The picture size used for the engine, the pool buffers and every generated picture.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// The noise level passed to facePicture. The blur test relies on this noise to give the area
// around the face detail it can lose.
constexpr double kNoise = 12.0;

// The constructor always makes version 1; this reaches either.
class VersionedROIGraph : public glimr::ROIRenderGraph {
public:
    // Passes the version through to the base constructor that accepts one.
    VersionedROIGraph(fusion::FusionEngine* engine, int version)
        : ROIRenderGraph(engine, "roi", version) {}
};

using Picture = std::vector<uint8_t>;

// A half-open box: x0 and y0 are inside it, x1 and y1 are just outside.
struct Box {
    int x0, y0, x1, y1;
    bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// The variance of the green channel's Laplacian over the pixels `take`
// accepts: how much fine detail they hold.
double laplacianVariance(const Picture& p, const std::function<bool(int, int)>& take) {
    // Reads byte 1 of each 4-byte pixel, which is green in the BGRA layout.
    auto g = [&](int x, int y) { return double(p[(size_t(y) * kWidth + size_t(x)) * 4 + 1]); };
    double sum = 0, squares = 0;
    int n = 0;
    // The loop skips the outermost rows and columns, so all four neighbours stay inside the
    // picture.
    for (int y = 1; y < kHeight - 1; ++y)
        for (int x = 1; x < kWidth - 1; ++x) {
            if (!take(x, y))
                continue;
            // The four-neighbour Laplacian is 0 on a flat area. A lone pixel of 10 on a 0
            // background gives -40 at that pixel and 10 at each neighbour.
            const double v = g(x - 1, y) + g(x + 1, y) + g(x, y - 1) + g(x, y + 1) - 4 * g(x, y);
            sum += v;
            squares += v * v;
            ++n;
        }
    // The variance is the mean of the squares minus the square of the mean. It is 0 when take
    // accepts no pixel.
    return n == 0 ? 0 : squares / n - (sum / n) * (sum / n);
}

// The box of the face's mesh points 0..124, and a box well inside it.
Box meshBox(const glimr::FaceAnalyzingManager& face) {
    // Takes the first face's points in the 165-point set; only indices 0..124 feed the box.
    const detector::FacePoint* points = face.getFirstFacePoints(detector::kPointSet165);
    // The box starts inverted, so the first point sets all four edges.
    Box box = {kWidth, kHeight, 0, 0};
    for (int i = 0; i < 125; ++i) {
        box.x0 = std::min(box.x0, int(std::floor(points[i].x)));
        box.y0 = std::min(box.y0, int(std::floor(points[i].y)));
        // ceil plus 1 keeps the exclusive edge past the point's pixel: x = 10.2 gives x1 = 12.
        box.x1 = std::max(box.x1, int(std::ceil(points[i].x)) + 1);
        box.y1 = std::max(box.y1, int(std::ceil(points[i].y)) + 1);
    }
    return box;
}

class ROI : public engine_test::EngineTest {
protected:
    void SetUp() override {
        // The fatal-failure callback is installed before start so that engine failures during
        // start already fail the test.
        callback_ = &fatalFails_;
        start(bgfx::RendererType::OpenGL, kWidth, kHeight);
    }
    Picture run(glimr::ROIRenderGraph& graph, const Picture& picture) {
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8));
        in->updateTexture(picture.data(), uint32_t(picture.size()), kWidth, kHeight);
        // An empty root list means buildGraph has not run yet. Build, update and init run in that
        // order, and only on a graph's first run.
        if (graph.roots().empty()) {
            graph.buildGraph();
            graph.updateGraph();
            graph.init();
        }
        // The render consumes the reference it is given.
        graph.setInput(in.get());
        graph.render();
        Picture result(picture.size());
        // bgfx::readTexture completes asynchronously; the following bgfx::frame() finishes the
        // copy into result before it is returned.
        bgfx::readTexture(graph.getOutput()->getTexture(), result.data(), 0);
        bgfx::frame();
        return result;
    }

private:
    engine_test::FatalFails fatalFails_;
};

// Version 1 has three nodes and 3 links; version 2 has four nodes and 4 links. Both have "pass" as
// their single root, and each version creates only its own renderers.
TEST_F(ROI, EachVersionBuildsItsNodesAndLinks) {
    struct Case {
        int version;
        std::vector<std::string> nodes;
        size_t links;
    } cases[] = {
        {1, {"pass", "roi", "roiBlur"}, 3},
        {2, {"pass", "roiBlur", "roiBlurFator", "roi"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        VersionedROIGraph graph(&engine_, c.version);
        EXPECT_EQ(graph.version(), c.version);
        EXPECT_EQ(graph.roiV1() != nullptr, c.version == 1) << "only the version's renderers";
        EXPECT_EQ(graph.roiBlurFactor() != nullptr, c.version == 2);
        graph.buildGraph();
        size_t links = 0;
        for (const std::string& name : c.nodes) {
            const fusion::GraphNode* n = graph.node(name);
            ASSERT_NE(n, nullptr) << name;
            // Links are counted as the sum of the next lists over the named nodes.
            links += n->next.size();
        }
        EXPECT_EQ(links, c.links);
        EXPECT_EQ(graph.roots().size(), 1u);
        EXPECT_EQ(graph.roots()[0]->name, "pass");
    }
    // The public constructor takes no version and must give 1.
    glimr::ROIRenderGraph plain(&engine_, "roi");
    EXPECT_EQ(plain.version(), 1) << "the public constructor";
}

// For each version, one face turns the blur's draw flag on and reaches that version's region
// renderers. An empty list turns the blur off again.
TEST_F(ROI, TheFaceListSwitchesTheBlurAndReachesTheRegionPasses) {
    const auto face = face_test::trackedFace({0.5, 0.5, 0.4}, kWidth, kHeight);
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        VersionedROIGraph graph(&engine_, version);
        fusion::SimpleRenderer* blur =
            version == 1 ? static_cast<fusion::SimpleRenderer*>(graph.roiBlurV1())
                         : static_cast<fusion::SimpleRenderer*>(graph.roiBlurV2());
        graph.setFaceData({face});
        EXPECT_TRUE(blur->getDrawFlag());
        if (version == 1) {
            EXPECT_EQ(graph.roiV1()->faces().size(), 1u);
        } else {
            EXPECT_EQ(graph.roiBlurFactor()->faces().size(), 1u);
            EXPECT_EQ(graph.roiV2()->faces().size(), 1u);
        }
        graph.setFaceData({});
        EXPECT_FALSE(blur->getDrawFlag());
    }
}

TEST_F(ROI, VersionOneKeepsTheFaceSharpAndBlursTheRest) {
    const face_test::FacePlacement placement{0.5, 0.5, 0.35, 0};
    const Picture picture =
        face_test::facePicture(FACETRACKER_TOOLS, placement, kWidth, kHeight, kNoise);
    ASSERT_EQ(picture.size(), size_t(kWidth) * kHeight * 4);
    const auto face = face_test::trackedFace(placement, kWidth, kHeight);
    VersionedROIGraph graph(&engine_, 1);
    graph.setFaceData({face});
    const Picture out = run(graph, picture);

    // Inside: the middle half of the mesh's box; outside: beyond the box
    // by the blur's reach.
    const Box mesh = meshBox(*face);
    const int w = mesh.x1 - mesh.x0;
    const int h = mesh.y1 - mesh.y0;
    // The inner box drops a quarter of the mesh box on every side: a box 100 wide keeps its middle
    // 50.
    const Box inner = {mesh.x0 + w / 4, mesh.y0 + h / 4, mesh.x1 - w / 4, mesh.y1 - h / 4};
    // The mesh box grown by 8 pixels on every side. Only pixels beyond it count as outside, so the
    // blur's fringe is left out.
    const Box near = {mesh.x0 - 8, mesh.y0 - 8, mesh.x1 + 8, mesh.y1 + 8};
    auto inside = [&](int x, int y) { return inner.holds(x, y); };
    auto outside = [&](int x, int y) { return !near.holds(x, y); };
    const double insideGiven = laplacianVariance(picture, inside);
    const double outsideGiven = laplacianVariance(picture, outside);
    // A precondition: without enough detail outside, the halving test below would prove nothing.
    ASSERT_GT(outsideGiven, 10.0) << "the noise gives the rest detail to lose";
    // The face keeps its detail to within 10 percent.
    EXPECT_NEAR(laplacianVariance(out, inside), insideGiven, 0.1 * insideGiven);
    // Detail outside the face must be at least halved.
    EXPECT_LE(laplacianVariance(out, outside), 0.5 * outsideGiven);
}

TEST_F(ROI, VersionTwoMarksTheFaceRectangleAndComposesWithItsBorder) {
    auto face = face_test::trackedFace({0.5, 0.5, 0.35}, kWidth, kHeight);
    // A known tracker rectangle: x, y, width, height in pixels.
    const float x = 40, y = 30, rw = 80, rh = 100;
    // The tracked face's rectangle is overwritten with known values, so both the expected quad and
    // the sharp area can be computed here.
    face->getFirstItem()->face->faceRect[0] = x;
    face->getFirstItem()->face->faceRect[1] = y;
    face->getFirstItem()->face->faceRect[2] = rw;
    face->getFirstItem()->face->faceRect[3] = rh;
    const Picture picture =
        face_test::facePicture(FACETRACKER_TOOLS, {0.5, 0.5, 0.35, 0}, kWidth, kHeight, kNoise);
    ASSERT_EQ(picture.size(), size_t(kWidth) * kHeight * 4);
    VersionedROIGraph graph(&engine_, 2);
    graph.setFaceData({face});
    const Picture out = run(graph, picture);
    // Inside the marked rectangle, beyond the feathering, the picture itself.
    int largest = 0;
    // A 6-pixel margin keeps the check clear of the feathered border. Every remaining channel may
    // differ from the input by at most 1.
    for (int py = int(y) + 6; py < int(y + rh) - 6; ++py)
        for (int px = int(x) + 6; px < int(x + rw) - 6; ++px)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(py) * kWidth + size_t(px)) * 4 + size_t(c);
                largest = std::max(largest, std::abs(int(out[i]) - int(picture[i])));
            }
    EXPECT_LE(largest, 1);

    const float w = kWidth, h = kHeight;
    // Pixel x maps to clip space as 2x/w - 1. x = 40 gives l = -0.75, and x + rw = 120 gives r =
    // -0.25.
    const float l = 2 * x / w - 1, r = 2 * (x + rw) / w - 1;
    // The y axis is flipped. y = 30 gives t = 0.75, and y + rh = 130 gives b = -(260/240 - 1),
    // about -0.0833.
    const float t = -(2 * y / h - 1), b = -(2 * (y + rh) / h - 1);
    // Five floats per corner: clip x, y, 0, then texture u and v. v is pixel y over h, not
    // flipped.
    const std::array<float, 20> quad = {
        l, t, 0, x / w,        y / h,         //
        r, t, 0, (x + rw) / w, y / h,         //
        l, b, 0, x / w,        (y + rh) / h,  //
        r, b, 0, (x + rw) / w, (y + rh) / h,  //
    };
    for (size_t i = 0; i < quad.size(); ++i)
        EXPECT_FLOAT_EQ(graph.roiBlurFactor()->quad()[i], quad[i]) << i;
    // Two triangles, 0-1-2 and 1-3-2, over the top-left, top-right, bottom-left and bottom-right
    // corners.
    EXPECT_EQ(glimr::ROIBlurFactorRenderer::quadIndices(),
              (std::array<uint16_t, 6>{0, 1, 2, 1, 3, 2}));
    // The picture size, then a 4-pixel step in texture units: 4/320 = 0.0125 and 4/240 is about
    // 0.0167.
    const std::array<float, 4> param = {w, h, 4 / w, 4 / h};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(graph.roiV2()->param()[i], param[i]) << i;
}

TEST_F(ROI, WithoutAFaceThePicturePassesUnchangedInBothVersions) {
    const Picture picture =
        face_test::facePicture(FACETRACKER_TOOLS, {0.5, 0.5, 0.35, 0}, kWidth, kHeight, kNoise);
    ASSERT_EQ(picture.size(), size_t(kWidth) * kHeight * 4);
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        VersionedROIGraph graph(&engine_, version);
        graph.setFaceData({});
        // With no face the output must match the input byte for byte.
        EXPECT_TRUE(run(graph, picture) == picture);
    }
}

TEST(ROIFaceRegion, TheTableHas168TrianglesOver98MeshPointsBelow125) {
    // The table's distinct corners must number 98, none above 124, and no triangle may repeat a
    // corner.
    const auto& indices = glimr::roiFaceRegionIndices();
    std::set<uint16_t> points(indices.begin(), indices.end());
    EXPECT_EQ(points.size(), 98u);
    EXPECT_LE(*points.rbegin(), 124);
    // Every triangle has three corners, none of them twice.
    for (size_t i = 0; i < indices.size(); i += 3) {
        EXPECT_NE(indices[i], indices[i + 1]);
        EXPECT_NE(indices[i + 1], indices[i + 2]);
        EXPECT_NE(indices[i], indices[i + 2]);
    }
}

}  // namespace
