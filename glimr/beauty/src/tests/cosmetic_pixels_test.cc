// Pixels of the cosmetic renderers on OpenGL (Mesa, no display), on noisy
// face pictures make_face.py draws, with the faces the detector builds from
// the same placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DeepSmoothGraph.h"
#include "DeepTuneRenderer.h"
#include "EngineTestSupport.h"
#include "FaceFeatureRenderer.h"
#include "TrackedFaceSupport.h"
#include "WrinkleSmoothGraph.h"

namespace {

using fusion::FrameBuffer;
using fusion::FrameBufferPool;
using fusion::FrameBufferRef;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kNoise = 12;

// B, G, R, A rows, top first.
struct Picture {
    std::vector<uint8_t> bytes;
    // Byte offset is (y * kWidth + x) * 4, so (2, 1) starts at (640 + 2) * 4 = 2568; nothing
    // checks bounds, so x must lie in 0..kWidth-1 and y in 0..kHeight-1.
    const uint8_t* at(int x, int y) const { return &bytes[(size_t(y) * kWidth + size_t(x)) * 4]; }
    double luma(int x, int y) const {
        const uint8_t* p = at(x, y);
        // The weights follow the B, G, R storage order, so red (p[2]) gets 0.299 and blue (p[0])
        // gets 0.114.
        return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
    }
};

// A square patch of pixels around a point.
struct Patch {
    int cx;
    int cy;
    // The patch spans 2 * half + 1 pixels on each side, so half 6 gives 13 × 13 = 169 pixels.
    int half;
    template <typename F>
    void each(F visit) const {
        // Both bounds are inclusive and nothing is clipped, so every patch must lie wholly inside
        // the picture.
        for (int y = cy - half; y <= cy + half; ++y)
            for (int x = cx - half; x <= cx + half; ++x)
                visit(x, y);
    }
};

double meanLuma(const Picture& picture, const Patch& patch) {
    double sum = 0;
    int n = 0;
    patch.each([&](int x, int y) {
        sum += picture.luma(x, y);
        ++n;
    });
    // For any half of 0 or more, each visits at least one pixel, so n is never zero.
    return sum / n;
}

// Standard deviation of the luma in the patch: the noise on a patch of one
// colour.
double lumaNoise(const Picture& picture, const Patch& patch) {
    const double mean = meanLuma(picture, patch);
    double sum = 0;
    int n = 0;
    patch.each([&](int x, int y) {
        const double d = picture.luma(x, y) - mean;
        sum += d * d;
        ++n;
    });
    // This is the population deviation: it divides by n, not n - 1.
    return std::sqrt(sum / n);
}

class CosmeticPixels : public engine_test::EngineTest {
protected:
    void SetUp() override {
        start(bgfx::RendererType::OpenGL, kWidth, kHeight);
        // std::filesystem::create_symlink throws if the link cannot be made, for example when
        // root_ already holds a FilterResource entry.
        std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource",
                                        root_.File("FilterResource"));
    }
    Picture facePicture(const face_test::FacePlacement& face) {
        // An empty bytes vector means the picture was not drawn; every test asserts against that
        // before going on.
        return {face_test::facePicture(FACETRACKER_TOOLS, face, kWidth, kHeight, kNoise)};
    }
    // The picture in a pooled buffer of its size.
    static FrameBufferRef upload(const Picture& picture) {
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8));
        // The pooled buffer is BGRA8 at the picture's size, matching Picture's byte layout, so the
        // picture's bytes fill the whole texture.
        in->updateTexture(picture.bytes.data(), uint32_t(picture.bytes.size()), kWidth, kHeight);
        return in;
    }
    // The node's output read back; the output is given back to the pool.
    static Picture readBack(fusion::Renderer& node) {
        Picture out{std::vector<uint8_t>(size_t(kWidth) * kHeight * 4)};
        bgfx::readTexture(node.getOutput()->getTexture(), out.bytes.data(), 0);
        // readTexture only queues the read; bgfx::frame() is called so that it is processed before
        // out is returned.
        bgfx::frame();
        // Dropping the output lets each later render take a fresh pooled buffer, which matters in
        // the tests that render several times with one renderer.
        node.setOutput(nullptr);
        return out;
    }
    // One render of the graph over the picture, read back.
    Picture render(fusion::RenderGraph& graph, const Picture& picture) {
        // A graph takes the input as a ref and supplies its own output, which readBack reads
        // through the graph.
        graph.setInput(upload(picture));
        graph.render();
        return readBack(graph);
    }
    // One render of the pass over the picture, read back.
    Picture render(fusion::SimpleRenderer& pass, const Picture& picture) {
        // The pass gets only a raw pointer, so this ref must stay alive until pass.render() and
        // readBack have run; it is dropped when the method returns.
        const FrameBufferRef in = upload(picture);
        pass.setInput(in.get());
        // Unlike a graph, the pass needs an output buffer handed to it before render.
        pass.setOutput(fusion::FrameBufferRef(
            FrameBufferPool::getInstance()->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8)));
        pass.render();
        return readBack(pass);
    }
    // Point i of the face's point set 0 as a patch centre.
    static Patch around(const glimr::FaceAnalyzingManager& face, int point, int half) {
        const detector::FacePoint* p = face.getFirstFacePoints(detector::kPointSet95);
        // Point coordinates are rounded to the nearest pixel to become the patch centre.
        return {int(std::lround(p[point].x)), int(std::lround(p[point].y)), half};
    }
    // Pixels differing between the pictures outside the box around the
    // face's mesh points; (the mesh lies inside that box).
    static int changedOutsideMesh(const glimr::FaceAnalyzingManager& face, const Picture& a,
                                  const Picture& b) {
        const detector::FacePoint* p = face.getFirstFacePoints(detector::kPointSet165);
        // The box starts inverted (left at the width, right at 0), so the first point sets all
        // four edges.
        float left = kWidth, top = kHeight, right = 0, bottom = 0;
        for (int i = 0; i < detector::kSet1Count; ++i) {
            left = std::min(left, p[i].x), right = std::max(right, p[i].x);
            top = std::min(top, p[i].y), bottom = std::max(bottom, p[i].y);
        }
        int changed = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // A one-pixel margin around the box is also ignored; any other pixel whose four
                // bytes differ at all is counted.
                const bool inBox =
                    x >= left - 1 && x <= right + 1 && y >= top - 1 && y <= bottom + 1;
                if (!inBox && !std::equal(a.at(x, y), a.at(x, y) + 4, b.at(x, y)))
                    ++changed;
            }
        return changed;
    }
};

// Set-0 points the patches sit on: the cheeks, the eye centres.
constexpr int kCheekA = 92;
constexpr int kCheekB = 93;
constexpr int kEyeA = 43;
constexpr int kEyeB = 53;

// A cosmetic member that is a graph of its own, rendered over the picture
// of one face with one strength full on.
template <typename Graph>
class GraphPixels : public CosmeticPixels {
protected:
    explicit GraphPixels(const char* name) : graph(&engine_, name) {}
    void TearDown() override {
        // The graph is released and cleared before the base TearDown runs, so it is torn down
        // first.
        graph.release();
        graph.clear();
        CosmeticPixels::TearDown();
    }
    // Fills picture, face and out.
    void renderFace(const face_test::FacePlacement& placement, int type) {
        // ASSERT_* inside this void helper only returns from the helper, so callers follow it with
        // ASSERT_FALSE(HasFatalFailure()).
        picture = facePicture(placement);
        ASSERT_FALSE(picture.bytes.empty());
        // The face is built from the same placement as the picture, so its points sit on the drawn
        // features.
        face = face_test::trackedFace(placement, kWidth, kHeight);
        graph.setStrength(type, 1.0f);
        graph.setFaceData({face});
        // Steps run in order: strength, face data, updateGraph, then init, and only then the
        // render.
        graph.updateGraph();
        ASSERT_TRUE(graph.init());
        out = render(graph, picture);
    }
    Graph graph;
    Picture picture;
    std::shared_ptr<glimr::FaceAnalyzingManager> face;
    Picture out;
};

class DeepSmoothPixels : public GraphPixels<glimr::DeepSmoothGraph> {
protected:
    DeepSmoothPixels() : GraphPixels("deepSmooth") {}
};

TEST_F(DeepSmoothPixels, SmoothingQuietsTheCheeksAndLeavesEverythingOutsideTheMesh) {
    renderFace({0.5, 0.5, 0.4}, 0);
    ASSERT_FALSE(HasFatalFailure());

    for (int cheek : {kCheekA, kCheekB}) {
        const Patch patch = around(*face, cheek, 6);
        const double before = lumaNoise(picture, patch);
        const double after = lumaNoise(out, patch);
        EXPECT_GT(before, kNoise / 2) << "the picture is noisy at point " << cheek;
        // The noise must drop to 60 % or less: a before of 12 allows an after of at most 7.2. The
        // mean may move by no more than 6 luma.
        EXPECT_LE(after, 0.6 * before) << "cheek at point " << cheek;
        EXPECT_NEAR(meanLuma(out, patch), meanLuma(picture, patch), 6) << cheek;
    }
    // Nothing outside the mesh box may change, not even by one byte.
    EXPECT_EQ(changedOutsideMesh(*face, picture, out), 0);
}

TEST_F(DeepSmoothPixels, EyeLighteningBrightensTheEyesAndNotTheCheeks) {
    renderFace({0.5, 0.5, 0.4}, 2);
    ASSERT_FALSE(HasFatalFailure());

    for (int eye : {kEyeA, kEyeB}) {
        const Patch patch = around(*face, eye, 4);
        // The 9 × 9 eye patches must gain at least 5 luma on average.
        EXPECT_GE(meanLuma(out, patch), meanLuma(picture, patch) + 5) << "eye at point " << eye;
    }
    for (int cheek : {kCheekA, kCheekB}) {
        const Patch patch = around(*face, cheek, 6);
        // With only eye lightening on, the cheeks' mean must stay within 1 luma.
        EXPECT_NEAR(meanLuma(out, patch), meanLuma(picture, patch), 1) << cheek;
    }
    EXPECT_EQ(changedOutsideMesh(*face, picture, out), 0);
}

// ---- wrinkles --------------------------------------------------------------------

class WrinklePixels : public GraphPixels<glimr::WrinkleSmoothGraph> {
protected:
    WrinklePixels() : GraphPixels("wrinkleSmooth") {}
};

TEST_F(WrinklePixels, WrinkleRemovalQuietsTheForehead) {
    renderFace({0.5, 0.55, 0.4}, 1);
    ASSERT_FALSE(HasFatalFailure());

    // The forehead: between the brows' middle (point 84) and the point the
    // nose's line reaches above them (87), above the brows.
    const detector::FacePoint* p = face->getFirstFacePoints(detector::kPointSet95);
    // The centre lies 0.44 of the way from point 84 to point 87: with y values 200 and 150 it sits
    // at 200 + 0.44 * (-50) = 178.
    const Patch forehead{int(std::lround(p[84].x + 0.44 * (p[87].x - p[84].x))),
                         int(std::lround(p[84].y + 0.44 * (p[87].y - p[84].y))), 4};
    const double before = lumaNoise(picture, forehead);
    EXPECT_GT(before, kNoise / 2);
    // The bound here is looser than the cheeks' 0.6.
    EXPECT_LE(lumaNoise(out, forehead), 0.7 * before);
    EXPECT_EQ(changedOutsideMesh(*face, picture, out), 0);
}

// ---- skin tone --------------------------------------------------------------------

double meanOf(const Picture& picture, double (*measure)(const uint8_t* bgra)) {
    double sum = 0;
    for (size_t i = 0; i < picture.bytes.size(); i += 4)
        sum += measure(&picture.bytes[i]);
    // This averages over every pixel of the picture; bytes.size() / 4 is 640 * 480 = 307200
    // pixels.
    return sum / double(picture.bytes.size() / 4);
}

double redMinusBlue(const uint8_t* p) {
    // The result is positive when red (byte 2) exceeds blue (byte 0).
    return double(p[2]) - double(p[0]);
}

double luma(const uint8_t* p) {
    // The weights are the same as in Picture::luma, applied to a raw BGRA pointer.
    return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
}

class SkinTonePixels : public CosmeticPixels {
protected:
    void TearDown() override {
        tune.release();
        CosmeticPixels::TearDown();
    }
    // The renderer is a member built on engine_ and released in TearDown before the base teardown.
    glimr::DeepTuneRenderer tune{&engine_, "deepTune"};
};

TEST_F(SkinTonePixels, RedSkinWarmsThePictureAndWhiteSkinBrightensIt) {
    const Picture picture = facePicture({0.5, 0.5, 0.4});
    ASSERT_FALSE(picture.bytes.empty());
    ASSERT_TRUE(tune.init());
    // All three renders reuse the one initialised renderer, changing only its settings between
    // them.
    tune.setSkinColor(-1.0f);
    const Picture red = render(tune, picture);
    EXPECT_GT(meanOf(red, redMinusBlue), meanOf(picture, redMinusBlue) + 2);
    tune.setSkinColor(1.0f);
    const Picture white = render(tune, picture);
    EXPECT_GT(meanOf(white, luma), meanOf(picture, luma) + 2);
    // The tone factor alone scales the brightness.
    tune.setSkinColor(0.0f);
    tune.setToneFactor(0.8f);
    const Picture darker = render(tune, picture);
    // With skin colour at 0 and tone 0.8, a mean luma of 100 must come out at 80 ± 2.
    EXPECT_NEAR(meanOf(darker, luma), 0.8 * meanOf(picture, luma), 2);
}

// ---- face features ----------------------------------------------------------------

class FaceFeaturePixels : public CosmeticPixels {
protected:
    void TearDown() override {
        feature.release();
        CosmeticPixels::TearDown();
    }
    glimr::FaceFeatureRenderer feature{&engine_, "faceFeature"};
};

double redToGreen(const Picture& picture, const Patch& patch) {
    double red = 0, green = 0;
    patch.each([&](int x, int y) {
        red += picture.at(x, y)[2];
        green += picture.at(x, y)[1];
    });
    // Clamping green to at least 1 avoids division by zero. For example, red 150 over green 100
    // gives 1.5, and the lip test then needs the output to reach 1.65.
    return red / std::max(green, 1.0);
}

TEST_F(FaceFeaturePixels, LipColourReddensTheLips) {
    const face_test::FacePlacement placement{0.5, 0.45, 0.4};
    const Picture picture = facePicture(placement);
    ASSERT_FALSE(picture.bytes.empty());
    auto face = face_test::trackedFace(placement, kWidth, kHeight);
    ASSERT_TRUE(feature.init());
    feature.setStrength(8, 1.0f);
    feature.setFaceData({face});
    const Picture out = render(feature, picture);
    // The lower lip's body: between its outer middle (77) and inner middle
    // (81).
    const detector::FacePoint* p = face->getFirstFacePoints(detector::kPointSet95);
    // The lip patch is the 5 × 5 square around the midpoint of points 77 and 81.
    const Patch lip{int(std::lround((p[77].x + p[81].x) / 2)),
                    int(std::lround((p[77].y + p[81].y) / 2)), 2};
    EXPECT_GE(redToGreen(out, lip), 1.1 * redToGreen(picture, lip));
    EXPECT_EQ(changedOutsideMesh(*face, picture, out), 0);
}

TEST_F(FaceFeaturePixels, WhiteTeethLightenAnOpenMouthAndLeaveAClosedOneAlone) {
    ASSERT_TRUE(feature.init());
    // A single init serves both the open and the closed faces.
    feature.setStrength(7, 1.2f);
    // The two placements differ only in their fourth value, 0.3 here against 0.0 below.
    const face_test::FacePlacement open{0.5, 0.45, 0.4, 0.3};
    const Picture openPicture = facePicture(open);
    ASSERT_FALSE(openPicture.bytes.empty());
    auto openFace = face_test::trackedFace(open, kWidth, kHeight);
    feature.setFaceData({openFace});
    const Picture whitened = render(feature, openPicture);
    const detector::FacePoint* p = openFace->getFirstFacePoints(detector::kPointSet95);
    // The mouth patch is the 7 × 7 square around the midpoint of points 73 and 81.
    const Patch mouth{int(std::lround((p[73].x + p[81].x) / 2)),
                      int(std::lround((p[73].y + p[81].y) / 2)), 3};
    EXPECT_GE(meanLuma(whitened, mouth), meanLuma(openPicture, mouth) + 5);

    const face_test::FacePlacement closed{0.5, 0.45, 0.4, 0.0};
    const Picture closedPicture = facePicture(closed);
    ASSERT_FALSE(closedPicture.bytes.empty());
    // Replacing the face data is all it takes to render the second face with the same renderer.
    feature.setFaceData({face_test::trackedFace(closed, kWidth, kHeight)});
    const Picture same = render(feature, closedPicture);
    // The whole output must match the closed-mouth input byte for byte, inside the mesh as well as
    // outside.
    EXPECT_TRUE(same.bytes == closedPicture.bytes) << "a closed mouth has nothing to whiten";
}

}  // namespace
