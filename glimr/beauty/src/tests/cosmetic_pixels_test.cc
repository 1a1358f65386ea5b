// Pixels of the cosmetic renderers on OpenGL (Mesa, no display), on noisy
// face pictures make_face.py draws, with the faces the detector builds from
// the same placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "DeepSmoothGraph.h"
#include "EngineTestSupport.h"
#include "TrackedFaceSupport.h"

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
    const uint8_t* at(int x, int y) const { return &bytes[(size_t(y) * kWidth + size_t(x)) * 4]; }
    double luma(int x, int y) const {
        const uint8_t* p = at(x, y);
        return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
    }
};

// A square patch of pixels around a point.
struct Patch {
    int cx;
    int cy;
    int half;
    template <typename F>
    void each(F visit) const {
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
    return std::sqrt(sum / n);
}

class CosmeticPixels : public engine_test::EngineTest {
protected:
    void SetUp() override {
        start(bgfx::RendererType::OpenGL, kWidth, kHeight);
        std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource",
                                        root_.File("FilterResource"));
    }
    Picture facePicture(const face_test::FacePlacement& face) {
        return {face_test::facePicture(FACETRACKER_TOOLS, face, kWidth, kHeight, kNoise)};
    }
    // One render of the graph over the picture, read back.
    Picture render(fusion::RenderGraph& graph, const Picture& picture) {
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8));
        in->updateTexture(picture.bytes.data(), uint32_t(picture.bytes.size()), kWidth, kHeight);
        graph.setInputs({in.detach()});
        graph.render();
        Picture out{std::vector<uint8_t>(picture.bytes.size())};
        bgfx::readTexture(graph.getOutput()->getTexture(), out.bytes.data(), 0);
        bgfx::frame();
        FrameBufferRef(graph.getOutput()).reset();
        graph.setOutput(nullptr);
        return out;
    }
    // Point i of the face's point set 0 as a patch centre.
    static Patch around(const glimr::FaceAnalyzingManager& face, int point, int half) {
        const detector::FacePoint* p = face.getFirstFacePoints(detector::kPointSet95);
        return {int(std::lround(p[point].x)), int(std::lround(p[point].y)), half};
    }
    // Pixels differing between the pictures outside the box around the
    // face's mesh points; (the mesh lies inside that box).
    static int changedOutsideMesh(const glimr::FaceAnalyzingManager& face, const Picture& a,
                                  const Picture& b) {
        const detector::FacePoint* p = face.getFirstFacePoints(detector::kPointSet165);
        float left = kWidth, top = kHeight, right = 0, bottom = 0;
        for (int i = 0; i < detector::kSet1Count; ++i) {
            left = std::min(left, p[i].x), right = std::max(right, p[i].x);
            top = std::min(top, p[i].y), bottom = std::max(bottom, p[i].y);
        }
        int changed = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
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

class DeepSmoothPixels : public CosmeticPixels {
protected:
    void TearDown() override {
        graph.release();
        graph.clear();
        CosmeticPixels::TearDown();
    }
    glimr::DeepSmoothGraph graph{&engine_, "deepSmooth"};
};

TEST_F(DeepSmoothPixels, SmoothingQuietsTheCheeksAndLeavesEverythingOutsideTheMesh) {
    const face_test::FacePlacement placement{0.5, 0.5, 0.4};
    const Picture picture = facePicture(placement);
    ASSERT_FALSE(picture.bytes.empty());
    auto face = face_test::trackedFace(placement, kWidth, kHeight);
    graph.setStrength(0, 1.0f);
    graph.setFaceData({face});
    graph.updateGraph();
    ASSERT_TRUE(graph.init());
    const Picture out = render(graph, picture);

    for (int cheek : {kCheekA, kCheekB}) {
        const Patch patch = around(*face, cheek, 6);
        const double before = lumaNoise(picture, patch);
        const double after = lumaNoise(out, patch);
        EXPECT_GT(before, kNoise / 2) << "the picture is noisy at point " << cheek;
        EXPECT_LE(after, 0.6 * before) << "cheek at point " << cheek;
        EXPECT_NEAR(meanLuma(out, patch), meanLuma(picture, patch), 6) << cheek;
    }
    EXPECT_EQ(changedOutsideMesh(*face, picture, out), 0);
}

TEST_F(DeepSmoothPixels, EyeLighteningBrightensTheEyesAndNotTheCheeks) {
    const face_test::FacePlacement placement{0.5, 0.5, 0.4};
    const Picture picture = facePicture(placement);
    ASSERT_FALSE(picture.bytes.empty());
    auto face = face_test::trackedFace(placement, kWidth, kHeight);
    graph.setStrength(2, 1.0f);
    graph.setFaceData({face});
    graph.updateGraph();
    ASSERT_TRUE(graph.init());
    const Picture out = render(graph, picture);

    for (int eye : {kEyeA, kEyeB}) {
        const Patch patch = around(*face, eye, 4);
        EXPECT_GE(meanLuma(out, patch), meanLuma(picture, patch) + 5) << "eye at point " << eye;
    }
    for (int cheek : {kCheekA, kCheekB}) {
        const Patch patch = around(*face, cheek, 6);
        EXPECT_NEAR(meanLuma(out, patch), meanLuma(picture, patch), 1) << cheek;
    }
    EXPECT_EQ(changedOutsideMesh(*face, picture, out), 0);
}

}  // namespace
