// The cosmetic renderers on the recording back end: what each one binds,
// sizes and draws for its strengths, faces and resources.
#include <gtest/gtest.h>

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

const std::string kResources = std::string(GLIMR_TEST_RESOURCES) + "/FilterResource";

class Cosmetic : public engine_test::EngineTest {
protected:
    void SetUp() override {
        start(bgfx::RendererType::Noop);
        linkResources();
    }
    // Our effect images under the root; `without` (relative to
    // FilterResource) left out.
    void linkResources(const std::string& without = std::string()) {
        namespace fs = std::filesystem;
        if (without.empty()) {
            fs::create_symlink(kResources, root_.File("FilterResource"));
            return;
        }
        for (const auto& entry : fs::recursive_directory_iterator(kResources)) {
            const fs::path relative = fs::relative(entry.path(), kResources);
            if (entry.is_directory() || relative == without)
                continue;
            const fs::path link = fs::path(root_.File("FilterResource")) / relative;
            fs::create_directories(link.parent_path());
            fs::create_symlink(entry.path(), link);
        }
    }
    // Renders the graph once over a picture of that size and gives the
    // result back.
    void renderOnce(fusion::RenderGraph& graph, int width, int height) {
        FrameBufferRef in(FrameBufferPool::getInstance()->obtain(width, height,
                                                                 bgfx::TextureFormat::BGRA8));
        input_ = in.get();
        graph.setInputs({in.detach()});
        graph.render();
        FrameBufferRef(graph.getOutput()).reset();
        graph.setOutput(nullptr);
    }
    static int submits(const std::string& program) {
        return engine_test::countCalls("submit(0, " + program + ")");
    }
    static bool bound(int stage, const std::string& sampler, bgfx::TextureHandle texture) {
        return engine_test::countCalls("setTexture(" + std::to_string(stage) + ", " + sampler +
                                       ", " + std::to_string(texture.idx) + ",") > 0;
    }
    static glimr::FaceManagers faces(int count, int width, int height) {
        glimr::FaceManagers list;
        for (int i = 0; i < count; ++i)
            list.push_back(face_test::trackedFace({0.25 + 0.5 * i, 0.5, 0.2}, width, height));
        return list;
    }

    FrameBuffer* input_ = nullptr;
};

// ---- deep smoothing -------------------------------------------------------------------

const char kDeepSmooth[] = "vs_beauty_deep_smooth_v5+fs_beauty_deep_smooth_v5";
const char kDeepBlur[] = "vs_beauty_deep_blur+fs_beauty_deep_blur";

class DeepSmooth : public Cosmetic {
protected:
    void build() {
        graph.updateGraph();
        ASSERT_TRUE(graph.init());
    }
    void TearDown() override {
        graph.release();
        graph.clear();
        Cosmetic::TearDown();
    }
    glimr::DeepSmoothGraph graph{&engine_, "deepSmooth"};
};

TEST_F(DeepSmooth, AFullHdPictureIsReducedTo640By360AndLightenedAt853By480) {
    graph.setStrength(0, 0.5f);
    graph.setFaceData(faces(1, 1920, 1080));
    build();
    std::pair<int, int> smallSize, blurSize;
    std::vector<FrameBuffer*> smoothInputs;
    FrameBuffer* smallOut = nullptr;
    FrameBuffer* blurOut = nullptr;
    graph.small()->setPostRenderCallback([&] {
        smallOut = graph.small()->getOutput();
        smallSize = {smallOut->width, smallOut->height};
    });
    graph.deepBlur()->setPostRenderCallback([&] {
        blurOut = graph.deepBlur()->getOutput();
        blurSize = {blurOut->width, blurOut->height};
    });
    graph.deepSmooth()->setPreRenderCallback(
        [&] { smoothInputs = graph.deepSmooth()->getInputs(); });
    renderOnce(graph, 1920, 1080);

    EXPECT_EQ(smallSize, (std::pair<int, int>(640, 360)));
    EXPECT_EQ(blurSize, (std::pair<int, int>(640, 360)));
    EXPECT_FLOAT_EQ(graph.deepBlur()->texelOffset()[0], 3.4f / 640);
    EXPECT_FLOAT_EQ(graph.deepBlur()->texelOffset()[1], 3.4f / 360);
    EXPECT_EQ(smoothInputs, (std::vector<FrameBuffer*>{input_, smallOut, blurOut}))
        << "the picture passes through passth, then the reduced and blurred copies";
    EXPECT_EQ(graph.deepSmooth()->lightenSize(), (std::array<float, 2>{853, 480}));
    EXPECT_EQ(submits(kDeepBlur), 1);
    EXPECT_EQ(submits(kDeepSmooth), 1);
    EXPECT_FALSE(graph.deepSmooth()->resourceMissing());
}

TEST_F(DeepSmooth, EyeLighteningAloneDrawsEachFaceOverAFullSizePassThrough) {
    graph.setStrength(2, 1.0f);
    ASSERT_TRUE(graph.isEnabled());
    graph.setFaceData(faces(2, 1280, 720));
    build();
    std::vector<FrameBuffer*> smoothInputs;
    graph.deepSmooth()->setPreRenderCallback([&] {
        // The first pass's; later passes draw over the one before.
        if (smoothInputs.empty())
            smoothInputs = graph.deepSmooth()->getInputs();
    });
    renderOnce(graph, 1280, 720);

    EXPECT_EQ(smoothInputs, (std::vector<FrameBuffer*>{input_, input_, input_}))
        << "small hands the full picture on, and the blur hands that on";
    EXPECT_EQ(submits("vs_simple+fs_simple"), 2) << "only the copies under the two passes";
    EXPECT_EQ(submits(kDeepBlur), 0);
    EXPECT_EQ(submits(kDeepSmooth), 2) << "one pass per face";
    EXPECT_FLOAT_EQ(graph.deepSmooth()->eyeParam()[0], 0.45f);
    EXPECT_EQ(graph.deepSmooth()->lightenSize(), (std::array<float, 2>{853, 480}));
}

TEST_F(DeepSmooth, TheSkinColourSignChoosesTheLookupAndItsMagnitudeGoesToSkinParam) {
    graph.setStrength(0, 0.3f);
    graph.setStrength(9, 1.2f);
    graph.setFaceData(faces(1, 640, 360));
    build();
    glimr::DeepSmoothRenderer& pass = *graph.deepSmooth();
    const struct {
        float colour;
        bool red;
    } cases[] = {{-0.5f, true}, {0.0f, false}, {0.7f, false}, {-1.0f, true}};
    for (const auto& c : cases) {
        graph.setStrength(10, c.colour);
        bgfx::recording::clear();
        renderOnce(graph, 640, 360);
        const bgfx::TextureHandle expected = c.red ? pass.redSkinLut() : pass.whiteSkinLut();
        ASSERT_TRUE(bgfx::isValid(expected));
        EXPECT_EQ(pass.boundSkinLut().idx, expected.idx) << c.colour;
        EXPECT_TRUE(bound(5, "s_texColor5", expected)) << c.colour;
        EXPECT_EQ(pass.skinParam(), (std::array<float, 3>{0.3f, std::fabs(c.colour), 1.2f}))
            << c.colour;
    }
    EXPECT_NE(pass.redSkinLut().idx, pass.whiteSkinLut().idx);
}

TEST_F(DeepSmooth, StrengthsReachThePassAndMarkTheGraphOnlyWhenItSwitches) {
    build();
    ASSERT_FALSE(graph.needUpdate());
    graph.setStrength(0, 0.5f);
    EXPECT_TRUE(graph.needUpdate()) << "smoothing switched the pass on";
    graph.updateGraph();
    graph.setStrength(4, 0.6f);
    graph.setStrength(2, 0.2f);
    graph.setStrength(3, 0.1f);
    EXPECT_FALSE(graph.needUpdate()) << "the pass stayed on";
    EXPECT_EQ(graph.smoothStrength(), 0.5f);
    EXPECT_EQ(graph.eyePouchStrength(), 0.6f);
    // Types that are not the graph's change nothing anywhere.
    for (int type : {1, 5, 6, 7, 8, 11, -1})
        graph.setStrength(type, 0.0f);
    const glimr::DeepSmoothRenderer& pass = *graph.deepSmooth();
    EXPECT_EQ(pass.smoothStrength(), 0.5f);
    EXPECT_EQ(pass.eyePouchStrength(), 0.6f);
    EXPECT_EQ(pass.eyeLightenStrength(), 0.2f);
    EXPECT_EQ(pass.type3Strength(), 0.1f);
    for (int type : {0, 2, 3})
        graph.setStrength(type, 0.0f);
    EXPECT_FALSE(graph.needUpdate());
    graph.setStrength(4, 0.009f);
    EXPECT_TRUE(graph.needUpdate()) << "below 0.01 everything is off";
    EXPECT_FALSE(graph.isEnabled());
    EXPECT_EQ(graph.deepSmooth()->getPassCount(), 0u);
}

TEST_F(DeepSmooth, WithoutTheTemplateEveryMaskCoordinateIsZeroAndPassesStillDraw) {
    std::filesystem::remove(root_.File("FilterResource"));
    linkResources("faceoff/eyeLighten.json");
    graph.setStrength(0, 1.0f);
    graph.setFaceData(faces(1, 640, 360));
    build();
    const glimr::DeepSmoothRenderer& pass = *graph.deepSmooth();
    EXPECT_TRUE(pass.resourceMissing());
    renderOnce(graph, 640, 360);
    EXPECT_EQ(submits(kDeepSmooth), 1);
    int placed = 0;
    for (int i = 0; i < glimr::kFaceMeshPointCount; ++i) {
        const float* v = pass.vertices() + i * glimr::DeepSmoothRenderer::kVertexFloats;
        EXPECT_EQ(v[4], 0.0f) << i;
        EXPECT_EQ(v[5], 0.0f) << i;
        placed += v[2] > 0 && v[3] > 0;
    }
    EXPECT_GT(placed, 100) << "the face itself is placed";
}

TEST_F(DeepSmooth, MeshVerticesFollowTheFaceAndTheTemplate) {
    const int width = 640, height = 360;
    auto face = face_test::trackedFace({0.4, 0.55, 0.25}, width, height);
    graph.setStrength(0, 1.0f);
    graph.setFaceData({face});
    build();
    renderOnce(graph, width, height);
    const detector::FacePoint* points = face->getFirstFacePoints(detector::kPointSet165);
    ASSERT_NE(points, nullptr);
    const float* vertices = graph.deepSmooth()->vertices();
    for (int i = 0; i < glimr::kFaceMeshPointCount; ++i) {
        const float* v = vertices + i * glimr::DeepSmoothRenderer::kVertexFloats;
        EXPECT_FLOAT_EQ(v[0], 2 * points[i].x / width - 1) << i;
        EXPECT_FLOAT_EQ(v[1], -(2 * points[i].y / height - 1)) << i;
        EXPECT_FLOAT_EQ(v[2], points[i].x / width) << i;
        EXPECT_FLOAT_EQ(v[3], points[i].y / height) << i;
    }
    // The template's eye centres (points 43 and 53 of the shared numbering)
    // lie on the eyes of the mask, inside its 400 x 534 space.
    for (int i : {43, 53}) {
        const float* v = vertices + i * glimr::DeepSmoothRenderer::kVertexFloats;
        EXPECT_GT(v[4], 0.2f);
        EXPECT_LT(v[4], 0.8f);
        EXPECT_GT(v[5], 0.3f);
        EXPECT_LT(v[5], 0.7f);
    }
}

TEST_F(DeepSmooth, AFaceWithoutTheMeshPointSetCoversNothing) {
    auto shape = std::make_shared<detector::FaceShape>();
    auto set0 = std::make_shared<detector::FaceShapePoint>();
    shape->pointSets[detector::kPointSet95] = set0;
    auto bare = std::make_shared<glimr::FaceAnalyzingManager>(shape, 640.0f, 360.0f);
    graph.setStrength(0, 1.0f);
    graph.setFaceData({bare});
    build();
    renderOnce(graph, 640, 360);
    const float* vertices = graph.deepSmooth()->vertices();
    for (int i = 0; i < glimr::kFaceMeshPointCount * 2; i += 2) {
        const float* v = vertices + (i / 2) * glimr::DeepSmoothRenderer::kVertexFloats;
        ASSERT_EQ(v[0], 0.0f);
        ASSERT_EQ(v[1], 0.0f);
    }
}

}  // namespace
