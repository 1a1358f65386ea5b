// The cosmetic renderers on the recording back end: what each one binds,
// sizes and draws for its strengths, faces and resources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "CosmeticRenderGraph.h"
#include "DeepSmoothGraph.h"
#include "EngineTestSupport.h"
#include "FilterManager.h"
#include "RecordingCoreTest.h"
#include "TrackedFaceSupport.h"

namespace {

using fusion::FrameBuffer;
using fusion::FrameBufferPool;
using fusion::FrameBufferRef;

// Every test reads its effect images from this tree, which linkResources links under the test
// root.
const std::string kResources = std::string(GLIMR_TEST_RESOURCES) + "/FilterResource";

class Cosmetic : public engine_test::EngineTest {
protected:
    // Each test starts the engine on the Noop renderer and links the full resource tree. Tests
    // that need a file missing remove that link and relink without the file.
    void SetUp() override {
        start(bgfx::RendererType::Noop);
        linkResources();
    }
    // Our effect images under the root; `without` (relative to
    // FilterResource) left out.
    void linkResources(const std::string& without = std::string()) {
        namespace fs = std::filesystem;
        // With nothing left out, the whole tree is one symlink, which the missing-resource tests
        // remove before relinking.
        if (without.empty()) {
            fs::create_symlink(kResources, root_.File("FilterResource"));
            return;
        }
        // Otherwise the tree is mirrored file by file. Directories are created rather than linked,
        // so leaving one file out hides none of its siblings, and the left-out file is simply
        // absent.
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
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(width, height, bgfx::TextureFormat::BGRA8));
        // The raw pointer is taken before the reference moves into the graph, so tests can compare
        // a pass's inputs against the original picture.
        input_ = in.get();
        graph.setInput(std::move(in));
        graph.render();
        // Clearing the output after the render drops the graph's hold on it before the next
        // render.
        graph.setOutput(nullptr);
    }
    // Renders one pass once over a picture of that size into a target of
    // the same size (or whichever target the pass drew into instead).
    static void renderOnce(fusion::SimpleRenderer& pass, int width, int height) {
        // in stays alive to the end of the call, while the pass only gets its raw pointer.
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(width, height, bgfx::TextureFormat::BGRA8));
        pass.setInput(in.get());
        pass.setOutput(fusion::FrameBufferRef(
            FrameBufferPool::getInstance()->obtain(width, height, bgfx::TextureFormat::BGRA8)));
        pass.render();
        pass.setOutput(nullptr);
    }
    // Counts recorded submit calls on view 0 for that program string.
    static int submits(const std::string& program) {
        return engine_test::countCalls("submit(0, " + program + ")");
    }
    // The comma after the index keeps texture 1 from also matching 12 or 13.
    static bool bound(int stage, const std::string& sampler, bgfx::TextureHandle texture) {
        return engine_test::countCalls("setTexture(" + std::to_string(stage) + ", " + sampler +
                                       ", " + std::to_string(texture.idx) + ",") > 0;
    }
    static glimr::FaceManagers faces(int count, int width, int height) {
        glimr::FaceManagers list;
        // Faces go left to right at x = 0.25 and then 0.75, at mid height, with size 0.2.
        for (int i = 0; i < count; ++i)
            list.push_back(face_test::trackedFace({0.25 + 0.5 * i, 0.5, 0.2}, width, height));
        return list;
    }

    FrameBuffer* input_ = nullptr;
};

// ---- deep smoothing -------------------------------------------------------------------

const char kDeepSmooth[] = "vs_beauty_deep_smooth_v5+fs_beauty_deep_smooth_v5";
const char kDeepBlur[] = "vs_beauty_deep_blur+fs_beauty_deep_blur";

// A cosmetic member that is a graph of its own, laid out and started by
// build().
template <typename Graph>
class CosmeticMemberGraph : public Cosmetic {
protected:
    // The graph is built on the fixture's engine under the given name; build() lays it out later.
    explicit CosmeticMemberGraph(const char* name) : graph(&engine_, name) {}
    // Lays the nodes out before initialising them; a failed init is a fatal failure.
    void build() {
        graph.updateGraph();
        ASSERT_TRUE(graph.init());
    }
    // Release, then clear, before the base teardown shuts the engine down.
    void TearDown() override {
        graph.release();
        graph.clear();
        Cosmetic::TearDown();
    }
    Graph graph;
};

class DeepSmooth : public CosmeticMemberGraph<glimr::DeepSmoothGraph> {
protected:
    DeepSmooth() : CosmeticMemberGraph("deepSmooth") {}
};

// Worked sizes: 1920 x 1080 reduces to 640 x 360, and the blur's offsets are 3.4 texels over that
// size. The lighten size 853 x 480 keeps the same aspect at a short side of 480 (1920·480/1080 ≈
// 853.3).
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

// Only type 2 is set, so smoothing stays at zero. The blur draws nothing, and the two vs_simple
// copies are all that run besides the face passes.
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

// Type 0 at 0.3 fills skinParam's first slot and type 9 at 1.2 its third. Type 10 is the signed
// skin colour: its sign picks the lookup and its magnitude fills the middle slot.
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
    // Worked: -0.5 binds the red lookup at stage 5 with skinParam {0.3, 0.5, 1.2}, while 0 and 0.7
    // bind the white one.
    for (const auto& c : cases) {
        graph.setStrength(10, c.colour);
        // The journal is cleared for each case, so bound() sees only this render's setTexture
        // calls.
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

// A fresh graph with every strength at zero is unmarked once built.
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
    // Zeroing 0, 2 and 3 still leaves the eye pouch at 0.6, so the pass stays on and nothing is
    // marked. Only dropping that last strength under 0.01 switches it off.
    for (int type : {0, 2, 3})
        graph.setStrength(type, 0.0f);
    EXPECT_FALSE(graph.needUpdate());
    graph.setStrength(4, 0.009f);
    EXPECT_TRUE(graph.needUpdate()) << "below 0.01 everything is off";
    EXPECT_FALSE(graph.isEnabled());
    EXPECT_EQ(graph.deepSmooth()->getPassCount(), 0u);
}

TEST_F(DeepSmooth, WithoutTheTemplateEveryMaskCoordinateIsZeroAndPassesStillDraw) {
    // Replaces the whole-tree link with a per-file mirror that lacks the eye template.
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
    // v[4] and v[5] are the template coordinates, all zero without it. v[2] and v[3] come from the
    // face and stay set.
    for (int i = 0; i < glimr::kFaceMeshPointCount; ++i) {
        const float* v = pass.vertices() + i * glimr::DeepSmoothRenderer::kVertexFloats;
        EXPECT_EQ(v[4], 0.0f) << i;
        EXPECT_EQ(v[5], 0.0f) << i;
        placed += v[2] > 0 && v[3] > 0;
    }
    EXPECT_GT(placed, 100) << "the face itself is placed";
}

// Worked case at 640 x 360: a point at (320, 90) gives clip position (0, 0.5), with y flipped, and
// texture coordinate (0.5, 0.25).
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

// The shape has only the 95-point set, not the 165-point set whose points the mesh positions were
// compared with above.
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
    // i steps by two over twice the point count, so i/2 visits each vertex once.
    for (int i = 0; i < glimr::kFaceMeshPointCount * 2; i += 2) {
        const float* v = vertices + (i / 2) * glimr::DeepSmoothRenderer::kVertexFloats;
        ASSERT_EQ(v[0], 0.0f);
        ASSERT_EQ(v[1], 0.0f);
    }
}

// ---- skin tone ----------------------------------------------------------------------

const char kDeepTune[] = "vs_beauty_deep_tune_v5+fs_beauty_deep_tune_v5";

class SkinTone : public Cosmetic {
protected:
    void TearDown() override {
        tune.release();
        Cosmetic::TearDown();
    }
    void renderOnce() { Cosmetic::renderOnce(tune, 64, 36); }
    glimr::DeepTuneRenderer tune{&engine_, "deepTune"};
};

TEST_F(SkinTone, TheDefaultsAndATinyToneFactorLeaveThePassOff) {
    EXPECT_FALSE(tune.isEnabled()) << "tone 1, colour 0";
    const struct {
        float tone;
        float colour;
        bool on;
    } cases[] = {{1.0005f, 0, false}, {0.9995f, 0, false}, {1.002f, 0, true},
                 {0.998f, 0, true},   {1, 0.0009f, false}, {1, -0.002f, true}};
    for (const auto& c : cases) {
        tune.setToneFactor(c.tone);
        tune.setSkinColor(c.colour);
        EXPECT_EQ(tune.isEnabled(), c.on) << c.tone << " " << c.colour;
    }
}

// The lookup is bound at stage 1 here, where the deep smoothing pass uses stage 5. The strength
// sent is the colour's magnitude, 0.5 for both signs.
TEST_F(SkinTone, TheColourSignChoosesTheLookupAndItsMagnitudeIsSent) {
    ASSERT_TRUE(tune.init());
    ASSERT_TRUE(bgfx::isValid(tune.redSkinLut()));
    ASSERT_TRUE(bgfx::isValid(tune.whiteSkinLut()));
    const struct {
        float colour;
        bool red;
    } cases[] = {{-0.5f, true}, {0.5f, false}};
    for (const auto& c : cases) {
        tune.setSkinColor(c.colour);
        bgfx::recording::clear();
        renderOnce();
        const bgfx::TextureHandle lut = c.red ? tune.redSkinLut() : tune.whiteSkinLut();
        EXPECT_EQ(tune.boundLut().idx, lut.idx) << c.colour;
        EXPECT_TRUE(bound(1, "s_texColor1", lut)) << c.colour;
        EXPECT_FLOAT_EQ(tune.sentStrength(), 0.5f) << c.colour;
        EXPECT_EQ(submits(kDeepTune), 1);
    }
}

// ---- wrinkles ------------------------------------------------------------------------

const char kWrinkle[] = "vs_beauty_wrinkle+fs_beauty_wrinkle";

class Wrinkles : public CosmeticMemberGraph<glimr::WrinkleSmoothGraph> {
protected:
    Wrinkles() : CosmeticMemberGraph("wrinkleSmooth") {}
};

// Both sides are halved, landscape and portrait alike. The offset's first component divides 3.4 by
// the reduced height and its second by the reduced width, the reverse of deepBlur's order.
TEST_F(Wrinkles, TheReducedCopyAndTexelOffsetFollowThePictureOrientation) {
    graph.setFaceData(faces(1, 1280, 720));
    graph.setStrength(1, 0.8f);
    build();
    const struct {
        int width, height, smallWidth, smallHeight;
    } cases[] = {{1280, 720, 640, 360}, {720, 1280, 360, 640}};
    for (const auto& c : cases) {
        std::pair<int, int> smallSize;
        // The callback is replaced for each case, so each case reads its own render's size.
        graph.small()->setPostRenderCallback([&] {
            smallSize = {graph.small()->getOutput()->width, graph.small()->getOutput()->height};
        });
        bgfx::recording::clear();
        renderOnce(graph, c.width, c.height);
        EXPECT_EQ(smallSize, (std::pair<int, int>(c.smallWidth, c.smallHeight))) << c.width;
        EXPECT_FLOAT_EQ(graph.wrinkle()->texelOffset()[0], 3.4f / float(c.smallHeight));
        EXPECT_FLOAT_EQ(graph.wrinkle()->texelOffset()[1], 3.4f / float(c.smallWidth));
        EXPECT_EQ(submits(kWrinkle), 1);
    }
}

// 0.005 is under the wrinkle pass's threshold, so the graph reports itself off. Rendered directly,
// its reduction still runs.
TEST_F(Wrinkles, AStrengthBelowTheRenderersThresholdReducesButDrawsNoPass) {
    graph.setFaceData(faces(1, 1280, 720));
    graph.setStrength(1, 0.005f);
    EXPECT_FALSE(graph.isEnabled());
    build();
    std::pair<int, int> smallSize;
    graph.small()->setPostRenderCallback([&] {
        smallSize = {graph.small()->getOutput()->width, graph.small()->getOutput()->height};
    });
    renderOnce(graph, 1280, 720);
    EXPECT_EQ(smallSize, (std::pair<int, int>(640, 360)));
    EXPECT_EQ(submits(kWrinkle), 0);
    EXPECT_EQ(graph.wrinkle()->getPassCount(), 0u);
}

// The renderer takes type 1 only: type 3 is logged at error level and leaves the 0.4 opacity in
// place.
TEST_F(Wrinkles, AnotherTypeIsLoggedAndChangesNothing) {
    glimr_test::LogCapture log;
    graph.wrinkle()->SetCosmeticStrength(1, 0.4f);
    graph.wrinkle()->SetCosmeticStrength(3, 0.9f);
    EXPECT_EQ(graph.wrinkle()->wrinkleOpacity(), 0.4f);
    EXPECT_EQ(log.texts(kLogLevelError),
              std::vector<std::string>{"wrinkle renderer not support this type 3"});
    graph.setStrength(0, 0.9f);
    EXPECT_EQ(graph.wrinkleStrength(), 0.0f) << "the graph takes type 1 only";
}

// Without the mask the wrinkle pass never submits, but both vs_simple copies still run.
TEST_F(Wrinkles, AMissingMaskTurnsThePassesOffButTheCopiesGoOn) {
    std::filesystem::remove(root_.File("FilterResource"));
    linkResources("faceoff/wrinklemask.jpg");
    graph.setFaceData(faces(1, 640, 360));
    graph.setStrength(1, 1.0f);
    build();
    EXPECT_TRUE(graph.wrinkle()->resourceMissing());
    renderOnce(graph, 640, 360);
    EXPECT_EQ(submits(kWrinkle), 0);
    EXPECT_EQ(submits("vs_simple+fs_simple"), 2) << "the full copy and the reduced one";
}

// ---- face features -------------------------------------------------------------------

const char kFaceFeature[] = "vs_beauty_face_feature_v5+fs_beauty_face_feature_v5";
const char kDefaultLips[] = "FilterResource/faceoff/video_wuguanliti/lips_lut.png";

class FaceFeatures : public Cosmetic {
protected:
    void TearDown() override {
        feature.release();
        Cosmetic::TearDown();
    }
    void renderOnce() { Cosmetic::renderOnce(feature, 640, 360); }
    glimr::FaceFeatureRenderer feature{&engine_, "faceFeature"};
};

TEST_F(FaceFeatures, TeethWhiteningFollowsTheMouthOpening) {
    ASSERT_TRUE(feature.init());
    ASSERT_FALSE(feature.resourceMissing());
    feature.setStrength(7, 1.2f);
    const struct {
        double mouth;
        float opening;
    } cases[] = {{0.0, 0.0f}, {0.3, 1.0f}};
    for (const auto& c : cases) {
        feature.setFaceData({face_test::trackedFace({0.5, 0.5, 0.3, c.mouth}, 640, 360)});
        bgfx::recording::clear();
        renderOnce();
        EXPECT_EQ(submits(kFaceFeature), 1);
        EXPECT_FLOAT_EQ(feature.sentParam()[4], c.opening) << c.mouth;
        EXPECT_FLOAT_EQ(feature.sentParam()[2], 1.2f * c.opening) << c.mouth;
    }
}

TEST_F(FaceFeatures, TheMouthOpeningIsTheLipGapInTenthsOfTheMouthWidth) {
    // Only points 65 and 66, which are 100 apart, and the lip pair 73 and 81 are set; every other
    // point stays zero.
    detector::FacePoint points[detector::kSet1Count] = {};
    points[65] = {0, 0};
    points[66] = {100, 0};
    const struct {
        float gap;
        float opening;
    } cases[] = {{0, 0}, {10, 0}, {15, 0.5f}, {20, 1}, {60, 1}};
    for (const auto& c : cases) {
        points[73] = {50, 0};
        points[81] = {50, c.gap};
        EXPECT_FLOAT_EQ(glimr::FaceFeatureRenderer::mouthOpening(points), c.opening) << c.gap;
    }
    // A zero width and a null point array both give 0 rather than a division.
    points[66] = points[65];
    EXPECT_EQ(glimr::FaceFeatureRenderer::mouthOpening(points), 0) << "no mouth width";
    EXPECT_EQ(glimr::FaceFeatureRenderer::mouthOpening(nullptr), 0);
}

// Lip strength (type 8 at 1) is sent in slot 3 only while a lips lookup is loaded.
TEST_F(FaceFeatures, AnUnreadableLipsLookupSendsNoLipColourAndAnEmptyPathRestoresTheDefault) {
    ASSERT_TRUE(feature.init());
    feature.setStrength(8, 1.0f);
    feature.setFaceData(faces(1, 640, 360));
    renderOnce();
    EXPECT_EQ(feature.sentParam()[3], 1.0f);

    feature.setLipsLutPath("FilterResource/no/such/lut.png");
    EXPECT_FALSE(bgfx::isValid(feature.lipsLut()));
    bgfx::recording::clear();
    renderOnce();
    EXPECT_EQ(feature.sentParam()[3], 0.0f) << "lip strength without a lookup";
    EXPECT_EQ(engine_test::countCalls("setTexture(5, s_texColor5"), 0) << "nothing bound at 5";

    // The empty path only resets the path; with no valid texture to replace, nothing is loaded.
    feature.setLipsLutPath("");
    EXPECT_EQ(feature.lipsLutPath(), kDefaultLips);
    EXPECT_FALSE(bgfx::isValid(feature.lipsLut())) << "no texture to replace, nothing loaded";
}

TEST_F(FaceFeatures, AnEmptyPathAfterACustomOneReloadsTheDefaultImage) {
    ASSERT_TRUE(feature.init());
    // A readable custom lookup loads a texture, so the empty path afterwards has one to replace
    // and reloads the default image.
    feature.setLipsLutPath("FilterResource/faceoff/video_wuguanliti/teeth_lut.png");
    ASSERT_TRUE(bgfx::isValid(feature.lipsLut()));
    feature.setLipsLutPath("");
    EXPECT_EQ(feature.lipsLutPath(), kDefaultLips);
    EXPECT_TRUE(bgfx::isValid(feature.lipsLut()));
    const std::string before = feature.lipsLutPath();
    // Setting the current path again keeps it as it is.
    feature.setLipsLutPath(before);
    EXPECT_EQ(feature.lipsLutPath(), before);
}

// 0.009 is under the 0.01 threshold for all four feature types. 0.01 itself is on, as the last
// step shows, with one pass per face.
TEST_F(FaceFeatures, StrengthsBelowOneHundredthDrawNoPass) {
    ASSERT_TRUE(feature.init());
    feature.setFaceData(faces(2, 640, 360));
    for (int type : {5, 6, 7, 8})
        feature.setStrength(type, 0.009f);
    EXPECT_FALSE(feature.isEnabled());
    EXPECT_EQ(feature.getPassCount(), 0u);
    renderOnce();
    EXPECT_EQ(submits(kFaceFeature), 0);
    feature.setStrength(6, 0.01f);
    EXPECT_EQ(feature.getPassCount(), 2u) << "one pass per face";
}

// The template is read at init. Without it the renderer logs an info line and still reports
// enabled for a strength, yet builds no passes.
TEST_F(FaceFeatures, AMissingTemplateIsLoggedAndTurnsTheRendererOffForGood) {
    std::filesystem::remove(root_.File("FilterResource"));
    linkResources("faceoff/video_wuguanliti/lips_mask.wmc");
    glimr_test::LogCapture log;
    ASSERT_TRUE(feature.init());
    EXPECT_TRUE(feature.resourceMissing());
    const std::vector<std::string> info = log.texts(kLogLevelInfo);
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "[NQBeautyV5FaceFeatureFilter]: init, empty config data"),
              info.end());
    feature.setStrength(5, 1.0f);
    feature.setFaceData(faces(1, 640, 360));
    EXPECT_TRUE(feature.isEnabled());
    EXPECT_EQ(feature.getPassCount(), 0u);
    renderOnce();
    EXPECT_EQ(submits(kFaceFeature), 0);
}

// trackedFace's last argument gives the tracker's points a score of 0.75. Both template
// coordinates sit at offsets 4 and 6 of a vertex, and the score at offset 8.
TEST_F(FaceFeatures, EachVertexCarriesBothTemplatesAndTheFacesScore) {
    ASSERT_TRUE(feature.init());
    feature.setStrength(5, 1.0f);
    auto face = face_test::trackedFace({0.5, 0.5, 0.3}, 640, 360, 0.75f);
    feature.setFaceData({face});
    renderOnce();
    const float* scores = face->getFirstFacePointScores(detector::kPointSet165);
    ASSERT_NE(scores, nullptr);
    const float* v = feature.vertices();
    int inTemplate = 0, tracked = 0;
    for (int i = 0; i < glimr::kFaceMeshPointCount; ++i) {
        const float* vertex = v + i * glimr::FaceFeatureRenderer::kVertexFloats;
        inTemplate += vertex[4] > 0 && vertex[4] < 1 && vertex[6] > 0 && vertex[6] < 1;
        EXPECT_EQ(vertex[8], scores[i]) << i;
        tracked += vertex[8] == 0.75f;
    }
    EXPECT_GT(inTemplate, 90);
    EXPECT_GT(tracked, 60) << "the tracker's own points carry its score";
}

// ---- the cosmetic graph ------------------------------------------------------------------

class CosmeticGraph : public Cosmetic {
protected:
    void TearDown() override {
        graph.release();
        graph.clear();
        Cosmetic::TearDown();
    }
    // Node names in traversal order from the roots, each prefixed by the graph's name, for example
    // "cosmetic_deepTune".
    std::vector<std::string> chain() {
        std::vector<std::string> names;
        graph.traverse(graph.roots(), [&](fusion::GraphNode* n) { names.push_back(n->name); });
        return names;
    }
    glimr::CosmeticRenderGraph graph{&engine_, "cosmetic"};
};

// Out-of-table types leave the graph unmarked and off, with the tone factor at 1 and the skin
// colour at 0.
TEST_F(CosmeticGraph, TypesOutsideTheTableChangeNothing) {
    graph.updateGraph();
    for (int type : {11, -1, 1000}) {
        graph.setCosmeticStrength(CosmeticType(type), 0.5f);
        EXPECT_FALSE(graph.needUpdate()) << type;
    }
    EXPECT_FALSE(graph.isEnabled());
    EXPECT_EQ(graph.deepTune()->toneFactor(), 1.0f);
    EXPECT_EQ(graph.deepTune()->skinColor(), 0.0f);
}

// The rows run in order on one graph, each overwriting only its own strength. Teeth (type 7) is
// scaled by 1.2 after clamping to 1: 0.5 becomes 0.6 and 1.5 becomes 1.2. Type 9 pins the tone
// factor at 0.8 or 1.2 in both the smoothing and tone passes. Type 10 clamps at -1, and types 0, 1
// and 6 clamp into 0..1.
TEST_F(CosmeticGraph, StrengthsAreClampedAndScaledOnTheirWay) {
    const glimr::DeepSmoothRenderer& smooth = *graph.deepSmoothGraph()->deepSmooth();
    const struct {
        int type;
        float value;
        std::function<float()> stored;
        float expected;
    } cases[] = {
        {7, 0.5f, [&] { return graph.faceFeature()->teethStrength(); }, 0.6f},
        {7, 1.5f, [&] { return graph.faceFeature()->teethStrength(); }, 1.2f},
        {9, -1.0f, [&] { return smooth.skinToneFactor(); }, 0.8f},
        {9, -1.0f, [&] { return graph.deepTune()->toneFactor(); }, 0.8f},
        {9, 3.0f, [&] { return smooth.skinToneFactor(); }, 1.2f},
        {9, 3.0f, [&] { return graph.deepTune()->toneFactor(); }, 1.2f},
        {10, -2.0f, [&] { return smooth.skinColorStrength(); }, -1.0f},
        {10, -2.0f, [&] { return graph.deepTune()->skinColor(); }, -1.0f},
        {0, -0.5f, [&] { return graph.deepSmoothGraph()->smoothStrength(); }, 0.0f},
        {0, 1.7f, [&] { return smooth.smoothStrength(); }, 1.0f},
        {2, 0.3f, [&] { return smooth.eyeLightenStrength(); }, 0.3f},
        {4, 0.4f, [&] { return graph.deepSmoothGraph()->eyePouchStrength(); }, 0.4f},
        {1, 2.0f, [&] { return graph.wrinkleSmoothGraph()->wrinkleStrength(); }, 1.0f},
        {5, 0.25f, [&] { return graph.faceFeature()->softLightStrength(); }, 0.25f},
        {6, -1.0f, [&] { return graph.faceFeature()->multiplyStrength(); }, 0.0f},
        {8, 1.0f, [&] { return graph.faceFeature()->lipsStrength(); }, 1.0f},
    };
    for (const auto& c : cases) {
        graph.setCosmeticStrength(CosmeticType(c.type), c.value);
        EXPECT_FLOAT_EQ(c.stored(), c.expected) << "type " << c.type << " value " << c.value;
    }
}

// Going from 0 to 0.5 switches the wrinkle member on and marks the graph; 0.5 to 0.6 keeps it on
// and does not. The skin colour then switches the tone pass on.
TEST_F(CosmeticGraph, OnlySwitchingAMemberOnOrOffMarksTheGraph) {
    graph.updateGraph();
    ASSERT_FALSE(graph.needUpdate());
    graph.setCosmeticStrength(kCosmeticWrinkle, 0.5f);
    EXPECT_TRUE(graph.needUpdate()) << "0 to 0.5";
    graph.updateGraph();
    graph.setCosmeticStrength(kCosmeticWrinkle, 0.6f);
    EXPECT_FALSE(graph.needUpdate()) << "0.5 to 0.6";
    graph.setCosmeticStrength(kCosmeticSkinColor, 0.3f);
    EXPECT_TRUE(graph.needUpdate()) << "the skin-tone pass came on";
}

// The chain keeps one fixed order: face features, tone, deep smoothing, wrinkles, whatever order
// the strengths were set in.
TEST_F(CosmeticGraph, TheRebuiltChainHoldsTheActiveMembersInTheirFixedOrder) {
    graph.updateGraph();
    EXPECT_TRUE(chain().empty());
    graph.setCosmeticStrength(kCosmeticSkinColor, 0.4f);
    graph.updateGraph();
    EXPECT_EQ(chain(), std::vector<std::string>{"cosmetic_deepTune"});
    EXPECT_FALSE(graph.deepSmoothGraph()->isEnabled())
        << "deep smoothing keeps the skin colour but stays off";

    // Skin colour back at 0 turns the tone pass off, while types 5 and 1 bring in face features
    // and wrinkles.
    graph.setCosmeticStrength(kCosmeticSkinColor, 0);
    graph.setCosmeticStrength(CosmeticType(5), 0.5f);
    graph.setCosmeticStrength(kCosmeticWrinkle, 0.5f);
    graph.updateGraph();
    EXPECT_EQ(chain(),
              (std::vector<std::string>{"cosmetic_faceFeature", "cosmetic_wrinkleSmooth"}));

    // Types 0 and 2 switch deep smoothing on. Type 9 at 0.5 is pinned to a tone factor of 0.8,
    // which brings the tone pass back, so all four members run.
    for (int type : {0, 2, 9})
        graph.setCosmeticStrength(CosmeticType(type), 0.5f);
    graph.updateGraph();
    EXPECT_EQ(chain(), (std::vector<std::string>{"cosmetic_faceFeature", "cosmetic_deepTune",
                                                 "cosmetic_deepSmooth", "cosmetic_wrinkleSmooth"}));
    EXPECT_TRUE(graph.deepSmoothGraph()->hasNode("deepSmooth")) << "its own graph was built";
}

// One list is forwarded unchanged to both face-drawing members; the lips path reaches the feature
// renderer as given.
TEST_F(CosmeticGraph, TheFaceListReachesEveryMemberThatDrawsFaces) {
    const glimr::FaceManagers list = faces(2, 640, 360);
    graph.setFaceData(list);
    EXPECT_EQ(graph.faceFeature()->faces(), list);
    EXPECT_EQ(graph.deepSmoothGraph()->deepSmooth()->faces(), list);
    graph.setLipsLutPath("FilterResource/filter/warm.png");
    EXPECT_EQ(graph.faceFeature()->lipsLutPath(), "FilterResource/filter/warm.png");
}

// ---- in the root chain ----------------------------------------------------------------

class CosmeticCore : public RecordingCoreTest {
protected:
    // Whether the root chain's order holds the slot named "cosmetic".
    bool inChain() {
        const std::vector<std::string> order = core_test::chainOrder(chain());
        return std::find(order.begin(), order.end(), "cosmetic") != order.end();
    }

    static constexpr int kWidth = 320;
    static constexpr int kHeight = 180;
};

// Each listed slider on its own adds the slot on its next frame, and setting it back to 0 takes
// the slot out again. The chain is already marked right after the setter.
TEST_F(CosmeticCore, TheCosmeticSlotJoinsTheChainWhileAStrengthIsOn) {
    start(kWidth, kHeight);
    ASSERT_FALSE(HasFatalFailure());
    auto* cosmetic = dynamic_cast<glimr::CosmeticRenderGraph*>(chain().effects().cosmetic.get());
    ASSERT_NE(cosmetic, nullptr) << "the 'cosmetic' slot holds the cosmetic graph";
    frame();
    EXPECT_FALSE(inChain());

    const CosmeticType sliders[] = {kCosmeticSmooth,   kCosmeticWrinkle,    kCosmeticEyeLighten,
                                    kCosmeticEyePouch, kCosmeticWhiteTeeth, kCosmeticSkinColor};
    for (CosmeticType type : sliders) {
        SCOPED_TRACE("type " + std::to_string(int(type)));
        core.setCosmeticStrength(type, 0.5f);
        EXPECT_TRUE(chain().needUpdate()) << "the filter manager passes the mark on";
        frame();
        EXPECT_TRUE(inChain());
        core.setCosmeticStrength(type, 0.0f);
        frame();
        EXPECT_FALSE(inChain());
    }
    // All on at once, rendered, then shut down with the members holding
    // their textures.
    for (CosmeticType type : sliders)
        core.setCosmeticStrength(type, 0.5f);
    frame();
    frame();
    EXPECT_TRUE(inChain());
    // Teardown then shuts the core down with every member holding its textures, and the fixture's
    // warning check catches any texture still held.
    EXPECT_TRUE(cosmetic->deepSmoothGraph()->deepSmooth()->isInitialized());
}

}  // namespace
