// The simple beauty graph through the core object on the recording back
// end: its wiring, what its setters write and when they mark it and the
// chain, the reduced sizes, the tone curve and the skin lightness.
#include <gtest/gtest.h>

#include <cstdio>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "BlankTexture.h"
#include "CameraImageRecognizer.h"
#include "RecordingCoreTest.h"
#include "SimpleBeautyGraph.h"
#include "ToneCurve.h"

namespace {

using core_test::chainOrder;
using core_test::ShaderRoot;
using Order = std::vector<std::string>;

const char kIdentity[] = "FilterResource/filter/identity.png";
const char kInvert[] = "FilterResource/filter/invert.png";

class SimpleBeauty : public RecordingCoreTest {
protected:
    // The stage's textures and the blank texture count among those that
    // must go back.
    void start(int width = 64, int height = 36) {
        RecordingCoreTest::start(width, height);
        if (HasFatalFailure())
            return;
        // The core starts with its default lookup image: back to none.
        core.setLookupPath("", 0);
        core.setSmoothParam(kSimpleBeautyFilter, 0);
        core.update();
        ASSERT_FALSE(graph().isEnabled());
        ASSERT_FALSE(chain().needUpdate());
    }
    glimr::SimpleBeautyGraph& graph() {
        auto* simple =
            dynamic_cast<glimr::SimpleBeautyGraph*>(chain().effects().simpleBeauty.get());
        EXPECT_NE(simple, nullptr) << "the 'simple' slot holds the simple beauty graph";
        return *simple;
    }
    glimr::BeautySmoothRenderer& smooth() { return *graph().smooth(); }
};

uint16_t textureOf(fusion::FrameBuffer* buffer) {
    return bgfx::getTexture(buffer->frameBufferHandle, 0).idx;
}

TEST_F(SimpleBeauty, AFrameRunsCropBlurBorderAndCompositeWithTheirInputsInOrder) {
    start(1280, 720);
    EXPECT_EQ(chainOrder(chain()), Order{"display"});
    // Without the stage: the input picture and the chain's output.
    frame();
    ASSERT_TRUE(engine_test::buffersOutAre(2));

    // What each pass wrote, and what the border and composite passes read.
    fusion::FrameBuffer* cropOut = nullptr;
    fusion::FrameBuffer* smoothBlurOut = nullptr;
    fusion::FrameBuffer* borderBlurOut = nullptr;
    std::vector<fusion::FrameBuffer*> borderIn;
    std::vector<fusion::FrameBuffer*> smoothIn;
    std::pair<int, int> blurSize;
    std::pair<int, int> borderSize;
    graph().smoothBlur()->secondPass()->setPostRenderCallback([&] {
        smoothBlurOut = graph().smoothBlur()->secondPass()->getOutput();
        blurSize = {smoothBlurOut->width, smoothBlurOut->height};
    });
    graph().borderBlur()->secondPass()->setPostRenderCallback(
        [&] { borderBlurOut = graph().borderBlur()->secondPass()->getOutput(); });
    graph().border()->setPreRenderCallback([&] {
        borderIn = graph().border()->getInputs();
        borderSize = {graph().border()->getOutput()->width, graph().border()->getOutput()->height};
    });
    graph().smooth()->setPreRenderCallback([&] { smoothIn = graph().smooth()->getInputs(); });

    core.setSmoothParam(kSimpleBeautySmooth, 0.5f);
    EXPECT_TRUE(chain().needUpdate()) << "the smoothing switched the stage on";
    log.clear();
    frame();
    EXPECT_EQ(chainOrder(chain()), (Order{"simple", "display"}));
    EXPECT_TRUE(logged("SimpleBeautyGraph initGraph"));

    // The crop of the whole picture hands the picture on undrawn.
    ASSERT_EQ(borderIn.size(), 2u);
    cropOut = borderIn[0];
    ASSERT_NE(cropOut, nullptr);
    ASSERT_NE(smoothBlurOut, nullptr);
    ASSERT_NE(borderBlurOut, nullptr);
    EXPECT_EQ(borderIn, (std::vector<fusion::FrameBuffer*>{cropOut, smoothBlurOut}));
    EXPECT_EQ(smoothIn, (std::vector<fusion::FrameBuffer*>{cropOut, smoothBlurOut, borderBlurOut}));
    EXPECT_EQ(cropOut->width, 1280);
    EXPECT_EQ(blurSize, (std::pair<int, int>(640, 360)));
    EXPECT_EQ(borderSize, (std::pair<int, int>(640, 360)));

    // The composite's samplers: its three inputs, the curve and the lookup
    // image (none here: the blank texture).
    const std::vector<std::string> calls = engine_test::calls();
    // With the identity curve and no lookup image the composite's program
    // leaves those two out; its samplers are bound all the same. Shown at
    // the picture's size, it draws on the display's view 3.
    const int submit = engine_test::findCall(
        calls, "submit(3, vs_filter_NQBeautyV5Smooth+fs_filter_NQBeautyV5SmoothOnly)");
    ASSERT_GE(submit, 0);
    auto boundBefore = [&](const std::string& line) {
        for (int i = submit; i >= 0; --i)
            if (calls[size_t(i)] == line)
                return true;
        return false;
    };
    auto bound = [](int stage, const char* sampler, uint16_t texture,
                    const char* flags = "0xffffffff") {
        return "setTexture(" + std::to_string(stage) + ", " + sampler + ", " +
               std::to_string(texture) + ", " + flags + ")";
    };
    // The picture, read at its own texel centres, unfiltered (its wrap
    // kept: the input buffer repeats); the reduced copies filtered.
    char pointwise[16];
    std::snprintf(pointwise, sizeof(pointwise), "0x%08x", unsigned(BGFX_SAMPLER_POINT));
    EXPECT_TRUE(boundBefore(bound(0, "s_texColor", textureOf(cropOut), pointwise)));
    EXPECT_TRUE(boundBefore(bound(1, "s_texColor1", textureOf(smoothBlurOut))));
    EXPECT_TRUE(boundBefore(bound(2, "s_texColor2", textureOf(borderBlurOut))));
    EXPECT_TRUE(boundBefore(bound(3, "s_texColor3", smooth().curveTexture().idx)));
    EXPECT_TRUE(boundBefore(bound(5, "s_texColor5", glimr::getBlankTexture().idx)));
    EXPECT_TRUE(engine_test::buffersOutAre(2)) << "the stage keeps none of its buffers";

    // A second frame rebuilds nothing.
    log.clear();
    frame();
    EXPECT_FALSE(logged("SimpleBeautyGraph initGraph"));
    EXPECT_TRUE(engine_test::buffersOutAre(2));
}

TEST_F(SimpleBeauty, LaterFramesMakeNoUniformOrBufferAndDrawNoWholePictureCrop) {
    start(1280, 720);
    core.setSmoothParam(kSimpleBeautySmooth, 1.0f);
    core.setSmoothParam(kSimpleBeautyFilter, 0.5f);
    frame();
    for (int later = 0; later < 2; ++later) {
        bgfx::recording::clear();
        frame();
        // Each pass sets its uniforms every frame: the values change in
        // place, the handles made at the first frame stay.
        EXPECT_GT(engine_test::countCalls("setUniform(u_texelOffset, 1)"), 0);
        EXPECT_GT(engine_test::countCalls("setUniform(u_blurParam, 1)"), 0);
        for (const char* made :
             {"createUniform(", "destroy(uniform", "createVertexBuffer(", "createIndexBuffer(",
              "destroy(vertex buffer", "destroy(index buffer"})
            EXPECT_EQ(engine_test::countCalls(made), 0) << made << " at frame " << later + 2;
        // A crop of the whole picture passes the picture on undrawn.
        EXPECT_EQ(engine_test::countCalls("submit(0, vs_simple+fs_simple)"), 0);
        EXPECT_EQ(engine_test::countCalls("submit(0, vs_filter_NQBeautyV5Blur"), 4);
        EXPECT_EQ(engine_test::countCalls("submit(3, vs_filter_NQBeautyV5Smooth"), 1);
        EXPECT_EQ(engine_test::countCalls("submit(3, vs_display"), 0);
        EXPECT_TRUE(engine_test::buffersOutAre(2));
    }
}

TEST_F(SimpleBeauty, TheCompositeTakesTheDisplaysPlaceOnlyWhenTheDisplayWouldCopyIt) {
    start(1280, 720);
    core.setSmoothParam(kSimpleBeautySmooth, 1.0f);
    const std::string intoTarget = "submit(0, vs_filter_NQBeautyV5Smooth";
    const std::string intoBackBuffer = "submit(3, vs_filter_NQBeautyV5Smooth";
    const std::string displayPass = "submit(3, vs_display+fs_display)";
    // Composites into its own target, into the back buffer; display passes.
    using Drawn = std::tuple<int, int, int>;
    auto drawn = [&](int displayWidth, int displayHeight) {
        bgfx::recording::clear();
        frame(displayWidth, displayHeight);
        EXPECT_TRUE(engine_test::buffersOutAre(2)) << "the chain keeps only its output";
        return Drawn{engine_test::countCalls(intoTarget), engine_test::countCalls(intoBackBuffer),
                     engine_test::countCalls(displayPass)};
    };
    const Drawn presented{0, 1, 0};
    const Drawn passedOn{1, 0, 1};
    // At the picture's size the display would copy the composite texel for
    // texel: the composite draws into the back buffer with the display's
    // view rectangle, and the display pass is left out.
    EXPECT_EQ(drawn(1280, 720), presented);
    EXPECT_TRUE(engine_test::called("setViewRect(3, 0, 0, 1280, 720)"));
    EXPECT_TRUE(smooth().presentsThisFrame());
    // Scaled for another display size, the display pass draws it.
    EXPECT_EQ(drawn(640, 360), passedOn);
    EXPECT_FALSE(smooth().presentsThisFrame());
    EXPECT_EQ(drawn(1280, 720), presented) << "back at the picture's size";
    // A stage between the two draws over the composite: the display shows
    // that stage's picture.
    core.setFacePointDebugOn(true);
    EXPECT_EQ(drawn(1280, 720), passedOn);
    const Order order = chainOrder(chain());
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.back(), "display");
    EXPECT_NE(order[order.size() - 2], "simple");
    core.setFacePointDebugOn(false);
    EXPECT_EQ(drawn(1280, 720), presented) << "the overlay gone again";
}

TEST_F(SimpleBeauty, TheCompositeLeavesCurveAndLookupOutOnlyWhileTheyChangeNothing) {
    start(64, 36);
    const std::string full = "submit(3, vs_filter_NQBeautyV5Smooth+fs_filter_NQBeautyV5Smooth)";
    const std::string bare = "submit(3, vs_filter_NQBeautyV5Smooth+fs_filter_NQBeautyV5SmoothOnly)";
    auto drawn = [&]() -> std::string {
        bgfx::recording::clear();
        frame();
        for (const std::string& line : {full, bare})
            if (engine_test::called(line))
                return line;
        return "";
    };
    core.setSmoothParam(kSimpleBeautySmooth, 1.0f);
    EXPECT_EQ(drawn(), bare) << "identity curve, no lookup image";
    core.setLookupPath(kIdentity, 0.0f);
    EXPECT_EQ(drawn(), bare) << "a lookup image at strength 0";
    core.setSmoothParam(kSimpleBeautyFilter, 0.5f);
    EXPECT_EQ(drawn(), full) << "a lookup image that grades";
    core.setLookupPath("", 0.0f);
    EXPECT_EQ(drawn(), bare);
    // The equalisation's curve for a dark skin lifts the mid-tones.
    graph().setEqualizationEnable(true);
    smooth().setSkinLightness(30);
    EXPECT_EQ(drawn(), full) << "a tone curve";
}

TEST_F(SimpleBeauty, SmoothParamClampsAndMarksOnlyWhenTheStageFlips) {
    start();
    struct Case {
        SimpleBeautyType type;
        float value;
        float blur;    // expected afterwards
        float lookup;  // expected afterwards
        bool marks;
    } cases[] = {
        {kSimpleBeautySmooth, 1.7f, 1.0f, 0.0f, true},
        {kSimpleBeautySmooth, 0.4f, 0.4f, 0.0f, false},
        {kSimpleBeautyFilter, -0.2f, 0.4f, 0.0f, false},
        {kSimpleBeautyFilter, 0.6f, 0.4f, 0.6f, false},
        {SimpleBeautyType(3), 0.5f, 0.4f, 0.6f, false},
        {kSimpleBeautySmooth, -3.0f, 0.0f, 0.6f, false},
        {kSimpleBeautyFilter, 0.005f, 0.0f, 0.005f, true},
        {SimpleBeautyType(3), 0.5f, 0.0f, 0.005f, false},
        {kSimpleBeautyFilter, 0.02f, 0.0f, 0.02f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(int(c.type)) + ", value " + std::to_string(c.value));
        core.setSmoothParam(c.type, c.value);
        EXPECT_FLOAT_EQ(smooth().blurStrength(), c.blur);
        EXPECT_FLOAT_EQ(smooth().lookupStrength(), c.lookup);
        EXPECT_EQ(graph().needUpdate(), c.marks);
        EXPECT_EQ(chain().needUpdate(), c.marks) << "the filter manager passes the mark on";
        const bool active = graph().isEnabled();
        core.update();
        EXPECT_FALSE(chain().needUpdate());
        EXPECT_EQ(chainOrder(chain()), active ? (Order{"simple", "display"}) : Order{"display"});
    }
}

TEST_F(SimpleBeauty, LookupPathsMarkOnAFlipAndResetTheStrengthOnlyWhenNew) {
    start();
    // A lookup path alone switches the stage on: the graph is marked, the
    // chain only when the strength follows (as the core's setter does).
    core.filterManager()->setLookupPath(kIdentity);
    EXPECT_TRUE(graph().isEnabled());
    EXPECT_TRUE(graph().needUpdate());
    EXPECT_FALSE(chain().needUpdate());
    EXPECT_TRUE(bgfx::isValid(smooth().lutTexture()));
    core.setSmoothParam(kSimpleBeautyFilter, 0.8f);
    EXPECT_TRUE(chain().needUpdate()) << "the graph's mark reaches the chain";
    core.update();
    EXPECT_EQ(chainOrder(chain()), (Order{"simple", "display"}));

    // The same path keeps the strength and the image; a new one resets it.
    const bgfx::TextureHandle image = smooth().lutTexture();
    core.filterManager()->setLookupPath(kIdentity);
    EXPECT_FLOAT_EQ(smooth().lookupStrength(), 0.8f);
    EXPECT_EQ(smooth().lutTexture().idx, image.idx);
    core.filterManager()->setLookupPath(kInvert);
    EXPECT_FLOAT_EQ(smooth().lookupStrength(), 0.0f);
    EXPECT_EQ(smooth().lutPath(), kInvert);
    EXPECT_FALSE(graph().needUpdate()) << "still active";

    // The face-colour path reaches the same image, but never marks.
    core.filterManager()->setLookupPath("");
    EXPECT_TRUE(graph().needUpdate());
    EXPECT_FALSE(graph().isEnabled());
    core.setSmoothParam(kSimpleBeautyFilter, 0.0f);
    core.update();
    EXPECT_EQ(chainOrder(chain()), Order{"display"});
    core.SetLookUpFaceColorPath(kIdentity);
    EXPECT_TRUE(graph().isEnabled());
    EXPECT_FALSE(graph().needUpdate());
    EXPECT_FALSE(chain().needUpdate());

    // An empty path drops the image for the blank texture, with strength 0.
    core.setSmoothParam(kSimpleBeautyFilter, 0.5f);
    core.filterManager()->setLookupPath("");
    EXPECT_FALSE(bgfx::isValid(smooth().lutTexture()));
    EXPECT_FLOAT_EQ(smooth().lookupStrength(), 0.0f);
    EXPECT_EQ(smooth().lutPath(), "");

    // An image that cannot be loaded, or is not a lookup image, binds the
    // blank texture; the path is kept, so the stage stays on.
    for (const char* path :
         {"FilterResource/filter/none.png", "FilterResource/faceoff/facecolor.png"}) {
        SCOPED_TRACE(path);
        core.filterManager()->setLookupPath(path);
        EXPECT_FALSE(bgfx::isValid(smooth().lutTexture()));
        EXPECT_EQ(smooth().lutPath(), path);
        EXPECT_TRUE(graph().isEnabled());
    }
}

TEST(ReducedSize, ShortSideAtMost360) {
    const struct {
        int width, height, reducedWidth, reducedHeight;
    } cases[] = {
        {1280, 720, 640, 360},  {640, 360, 640, 360},  {320, 180, 320, 180}, {720, 1280, 360, 640},
        {1920, 1080, 640, 360}, {1000, 361, 997, 360}, {0, 720, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glimr::reducedSize(c.width, c.height),
                  (std::pair<int, int>(c.reducedWidth, c.reducedHeight)))
            << c.width << "x" << c.height;
    }
}

// Texel `level` of the curve (its blue, green and red are equal).
int curveLevel(const glimr::CurveTexels& texels, int level) {
    EXPECT_EQ(texels[size_t(level) * 4], texels[size_t(level) * 4 + 2]);
    return texels[size_t(level) * 4];
}

TEST_F(SimpleBeauty, ToneCurveFollowsTheSkinLightnessOnlyWithEqualisation) {
    start();
    core.setSmoothParam(kSimpleBeautySmooth, 0.5f);
    const glimr::CurveTexels identity = glimr::identityCurveTexels();

    // Off: the skin colour changes nothing.
    graph().setSkinColor(0.2f, 0.1f, 0.1f, 1.0f);
    frame();
    EXPECT_EQ(smooth().curveTexels(), identity);

    graph().setEqualizationEnable(true);
    const struct {
        float lightness;
        int at64, at128, at192;
    } cases[] = {{60, 64, 128, 192}, {30, 87, 156, 201}, {80, 60, 116, 182}};
    for (const auto& c : cases) {
        SCOPED_TRACE("L = " + std::to_string(c.lightness));
        smooth().setSkinLightness(c.lightness);
        frame();
        EXPECT_EQ(curveLevel(smooth().curveTexels(), 64), c.at64);
        EXPECT_EQ(curveLevel(smooth().curveTexels(), 128), c.at128);
        EXPECT_EQ(curveLevel(smooth().curveTexels(), 192), c.at192);
        EXPECT_EQ(curveLevel(smooth().curveTexels(), 0), 0);
        EXPECT_EQ(curveLevel(smooth().curveTexels(), 255), 255);
    }
    // The same lightness and window again: the curve is not uploaded again;
    // another lightness is.
    const std::string curveUpload =
        "updateTexture2D(" + std::to_string(smooth().curveTexture().idx) + ",";
    bgfx::recording::clear();
    frame();
    EXPECT_EQ(engine_test::countCalls(curveUpload), 0);
    smooth().setSkinLightness(60);
    bgfx::recording::clear();
    frame();
    EXPECT_EQ(engine_test::countCalls(curveUpload), 1);
    EXPECT_EQ(smooth().curveTexels(), identity) << "L = 60 is the identity";

    // The window stretches the levels; a window of no width maps every
    // level to the curve's last entry.
    graph().setEqualizationParam1(64);
    graph().setEqualizationParam2(192);
    frame();
    EXPECT_EQ(curveLevel(smooth().curveTexels(), 64), 0);
    EXPECT_EQ(curveLevel(smooth().curveTexels(), 128), 128);
    EXPECT_EQ(curveLevel(smooth().curveTexels(), 200), 255);
    for (const float high : {100.0f, 50.0f}) {
        graph().setEqualizationParam1(100);
        graph().setEqualizationParam2(high);
        frame();
        for (int level : {0, 99, 100, 255})
            EXPECT_EQ(curveLevel(smooth().curveTexels(), level), 255) << level << " " << high;
    }

    // Switched off again: the curve stays as it was last built.
    const glimr::CurveTexels last = smooth().curveTexels();
    graph().setEqualizationEnable(false);
    smooth().setSkinLightness(30);
    frame();
    EXPECT_EQ(smooth().curveTexels(), last);
}

// CIE L* of a colour, written from the definitions, in double precision.
double referenceLightness(double c0, double c1, double c2, bool linearFirst) {
    auto lin = [](double x) {
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    const double first = linearFirst ? c0 / 12.92 : lin(c0);
    const double y = (21.26 * first + 7.2 * lin(c1) + 71.52 * lin(c2)) / 100;
    const double f = y > 0.008856 ? std::cbrt(y) : 7.787 * y + 16.0 / 116;
    return 116 * f - 16;
}

TEST_F(SimpleBeauty, SkinLightnessWeighsTheComponentsAsTheLuminance) {
    start();
    const struct {
        float c0, c1, c2;
        double expected;
    } cases[] = {
        {0, 0, 0, 0.0},
        {1, 1, 1, referenceLightness(1, 1, 1, false)},
        {0.04045f, 0, 0, referenceLightness(0.04045, 0, 0, true)},
        {0.8f, 0.6f, 0.5f, referenceLightness(0.8, 0.6, 0.5, false)},
        {0.5f, 0, 0, referenceLightness(0.5, 0, 0, false)},
        {0, 0, 0.5f, referenceLightness(0, 0, 0.5, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.c0) + " " + std::to_string(c.c1) + " " +
                     std::to_string(c.c2));
        graph().setSkinColor(c.c0, c.c1, c.c2, 0.3f);
        EXPECT_NEAR(smooth().skinLightness(), c.expected, 2e-3);
    }
    graph().setSkinColor(1, 1, 1, 0);
    EXPECT_LT(smooth().skinLightness(), 100.0f) << "the weights add to 99.98 %";
    EXPECT_GT(smooth().skinLightness(), 99.9f);
    // The third component weighs most, the second least.
    graph().setSkinColor(0, 0, 0.5f, 0);
    const float third = smooth().skinLightness();
    graph().setSkinColor(0.5f, 0, 0, 0);
    const float first = smooth().skinLightness();
    graph().setSkinColor(0, 0.5f, 0, 0);
    const float second = smooth().skinLightness();
    EXPECT_GT(third, first);
    EXPECT_GT(first, second);
}

TEST(SimpleBeautyEqualisation, DetectionHandsTheRecognisersSkinColourAndLevelsToTheGraph) {
    ShaderRoot root;
    glimr_test::LogCapture log;
    GlimrUserData userData;
    userData.chainOptions = 2;
    userData.featureFlags = 1;
    auto recognizer = std::make_shared<glimr::CameraImageRecognizer>();
    recognizer->init(&userData);
    recognizer->setEqualizationEnabled(true);
    glimr::FilterManager manager;
    manager.setRecognizer(recognizer);
    ASSERT_TRUE(manager.initFusionEngine(kRendererTypeNoop, 0, 64, 36, 0x4000, &userData, nullptr));
    manager.initChain(&userData);
    auto* graph =
        dynamic_cast<glimr::SimpleBeautyGraph*>(manager.chain()->effects().simpleBeauty.get());
    ASSERT_NE(graph, nullptr);
    EXPECT_TRUE(graph->smooth()->equalizationEnabled()) << "the recogniser's switch";
    graph->smooth()->setSkinLightness(42);
    graph->setEqualizationParam1(7);
    graph->setEqualizationParam2(9);

    std::vector<uint8_t> pixels(64 * 36 * 4, 0x80);
    manager.setRawData(pixels.data(), uint32_t(pixels.size()), 64, 36, 0,
                       bgfx::TextureFormat::BGRA8, false);
    // The recogniser's values: skin colour (0, 0, 0, 1), levels 0 and 255.
    EXPECT_NEAR(graph->smooth()->skinLightness(), 0.0f, 1e-3);
    EXPECT_FLOAT_EQ(graph->smooth()->equalizationParam1(), 0.0f);
    EXPECT_FLOAT_EQ(graph->smooth()->equalizationParam2(), 255.0f);
    manager.release();
    fusion::FrameBufferPool::getInstance()->clear();
    glimr::releaseBlankTexture();
    EXPECT_TRUE(engine_test::kitHoldsNothing());
    bgfx::shutdown();
}

}  // namespace
