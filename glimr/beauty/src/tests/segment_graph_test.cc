// The segmentation graph and its colour key through the core object on the
// recording back end: what the setters store and when they mark the graph,
// the reduced copy's size, the mask texture's life, the background image,
// the node sets of both modes and the pass-through without a mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChromeKeyRenderer.h"
#include "RecordingCoreTest.h"
#include "SegmentGraph.h"

namespace {

using core_test::chainOrder;
using core_test::ShaderRoot;
using Order = std::vector<std::string>;

// Background image paths relative to the resource root.
const char kBackground16x9[] = "background/jingzhibeiou_16x9.png";
const char kBackground4x3[] = "background/jingzhibeiou_4x3.png";
// The recorded text of the segment program's submit. Tests search for it to tell whether the
// segment pass drew.
const char kSegmentSubmit[] = "submit(3, vs_segment+fs_segment)";

class Segment : public RecordingCoreTest {
protected:
    // The mask and background textures count among those that must go back.
    void start(int width = 64, int height = 36) {
        RecordingCoreTest::start(width, height);
        if (HasFatalFailure())
            return;
        core.update();
        ASSERT_FALSE(graph().isEnabled()) << "feature 0 at start";
    }
    glimr::SegmentGraph& graph() {
        auto* segment = dynamic_cast<glimr::SegmentGraph*>(chain().effects().segment.get());
        EXPECT_NE(segment, nullptr) << "the 'segment' slot holds the segmentation graph";
        return *segment;
    }
    // The segment renderer held by the graph in the chain's segment slot.
    glimr::SegmentRenderer& segment() { return *graph().segment(); }
};

// Builds a result of width × height values, all equal to value. The sizes are stored as floats,
// the type the result's fields hold.
grimg::HumanSegmentResult mask(int width, int height, float value, bool person) {
    grimg::HumanSegmentResult result;
    result.width = float(width);
    result.height = float(height);
    result.mask.assign(size_t(width) * size_t(height), value);
    result.hasForeground = person;
    return result;
}

// Only 0xff00ff, 0xff9900 and 0x00ff00 are known keys. Black, 0x0099ff and -1 all fall back to
// green's colour and chroma.
TEST(ColorKey, KnownKeysSelectTheirColourAndChromaAndEveryOtherValueGreen) {
    struct Case {
        int rgb;
        float color[4];
        float chroma[2];
    } cases[] = {
        {0xff00ff, {1, 0, 1, 1}, {0.840533f, 0.900903f}},
        // Orange's own chroma, not that of its red and blue exchanged.
        {0xff9900, {1, 0.6f, 0, 1}, {0.198174f, 0.701812f}},
        {0x00ff00, {0, 1, 0, 1}, {0.163389f, 0.103019f}},
        {0x000000, {0, 1, 0, 1}, {0.163389f, 0.103019f}},
        {0x0099ff, {0, 1, 0, 1}, {0.163389f, 0.103019f}},
        {-1, {0, 1, 0, 1}, {0.163389f, 0.103019f}},
    };
    glimr::ChromeKeyRenderer key(nullptr, "key");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rgb);
        // From another key, so each case must write all of it.
        key.setKeyColor(c.rgb == 0xff00ff ? 0xff9900 : 0xff00ff);
        key.setKeyColor(c.rgb);
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(key.keyColor()[i], c.color[i]);
        for (int i = 0; i < 2; ++i)
            EXPECT_FLOAT_EQ(key.keyChroma()[i], c.chroma[i]);
    }
}

// Each key's chroma is the Cb and Cr rows applied to its colour plus the offset. For green
// (0,1,0): Cb = -0.338572 + 0.501961 = 0.163389 and Cr = -0.398942 + 0.501961 = 0.103019, matching
// the table above.
TEST(ColorKey, KeyChromaIsTheKeyColourThroughTheConversionMatrix) {
    // (Cb, Cr) rows of the BT.709 limited-range matrix the program applies.
    const double cb[4] = {-0.100644, -0.338572, 0.439216, 0.501961};
    const double cr[4] = {0.439216, -0.398942, -0.040274, 0.501961};
    glimr::ChromeKeyRenderer key(nullptr, "key");
    for (const int rgb : {0xff00ff, 0xff9900, 0x00ff00}) {
        SCOPED_TRACE(rgb);
        key.setKeyColor(rgb);
        const float* c = key.keyColor();
        EXPECT_NEAR(key.keyChroma()[0], cb[0] * c[0] + cb[1] * c[1] + cb[2] * c[2] + cb[3], 1e-5);
        EXPECT_NEAR(key.keyChroma()[1], cr[0] * c[0] + cr[1] * c[1] + cr[2] * c[2] + cr[3], 1e-5);
    }
}

// Similarity is the value divided by 1000 and clamped to [0, 1]: 580 gives 0.58, 2500 gives 1, -20
// gives 0. After init only u_yuv_mat is set; key_rgb, u_param and u_chrome appear with the first
// setter.
TEST_F(Segment, SimilarityIsTheValueOverAThousandClampedAndKeyUniformsWaitForTheFirstSetter) {
    start();
    glimr::ChromeKeyRenderer& key = *graph().colorKey();
    key.init();
    EXPECT_TRUE(key.hasParameter("u_yuv_mat"));
    for (const char* uniform : {"key_rgb", "u_param", "u_chrome"})
        EXPECT_FALSE(key.hasParameter(uniform)) << uniform << " before any setter";
    struct Case {
        int value;
        float similarity;
    } cases[] = {{580, 0.58f}, {2500, 1.0f}, {1500, 1.0f}, {-20, 0.0f}, {0, 0.0f}, {1000, 1.0f}};
    for (const Case& c : cases) {
        core.SetSegmentType(kSegmentSimilarity, c.value);
        EXPECT_FLOAT_EQ(key.similarity(), c.similarity) << c.value;
    }
    for (const char* uniform : {"key_rgb", "u_param", "u_chrome"})
        EXPECT_TRUE(key.hasParameter(uniform)) << uniform;
    // Neither the similarity nor the key colour changes the node set.
    core.SetSegmentType(kSegmentColorKey, 0xff00ff);
    // The key colour only rewrites uniforms, so the chain is not marked.
    EXPECT_FALSE(chain().needUpdate());
    // Component 2 is blue, and 0xff00ff gives 1 there.
    EXPECT_FLOAT_EQ(key.keyColor()[2], 1.0f);
}

// Feature 2 stays off until a background path is set. Setting the same path again keeps the
// texture and logs nothing new. A new path replaces the image, an empty path is ignored, and an
// unreadable path still keeps the stage on.
TEST_F(Segment, FeatureTwoNeedsABackgroundAndTheSamePathLoadsOnce) {
    start();
    core.SetSegmentType(kSegmentFeature, 2);
    EXPECT_FALSE(graph().isEnabled()) << "no background yet";
    EXPECT_FALSE(chain().needUpdate()) << "nothing flipped";

    // The texture count before any background, so the later checks measure exactly one added
    // texture.
    const int textures = bgfx::getStats()->numTextures;
    glimr::GlimrResource background;
    background.path = kBackground16x9;
    background.kind = 1;
    core.setSegmentBackground(background);
    EXPECT_TRUE(graph().isEnabled());
    EXPECT_TRUE(chain().needUpdate()) << "the background switched the stage on";
    EXPECT_EQ(segment().backgroundPath(), kBackground16x9);
    EXPECT_EQ(bgfx::getStats()->numTextures, textures + 1);
    const bgfx::TextureHandle loaded = segment().backgroundTexture();
    core.update();
    EXPECT_EQ(chainOrder(chain()), (Order{"waitAlign", "segment", "display"}));

    core.setSegmentBackground(background);
    // The same path keeps the same texture handle.
    EXPECT_EQ(segment().backgroundTexture().idx, loaded.idx);
    EXPECT_EQ(bgfx::getStats()->numTextures, textures + 1);
    // Only the first of the two calls with this path is logged.
    EXPECT_EQ(logged(std::string("setSegmentBackground ") + kBackground16x9), 1);
    EXPECT_FALSE(chain().needUpdate());

    // Another path replaces the image; an empty one changes nothing.
    background.path = kBackground4x3;
    core.setSegmentBackground(background);
    // The count is unchanged, so the old image's texture was destroyed when the new one was
    // created.
    EXPECT_EQ(bgfx::getStats()->numTextures, textures + 1) << "the first image went back";
    background.path.clear();
    core.setSegmentBackground(background);
    EXPECT_EQ(segment().backgroundPath(), kBackground4x3);

    // A path that cannot be read still counts: the stage stays on.
    background.path = "background/missing.png";
    core.setSegmentBackground(background);
    EXPECT_TRUE(graph().isEnabled());
    // The unreadable image leaves no valid texture behind.
    EXPECT_FALSE(bgfx::isValid(segment().backgroundTexture()));
    frame();
}

TEST_F(Segment, TheReducedCopyIsFourTenthsOfThePictureRounded) {
    struct Case {
        int width, height, smallWidth, smallHeight;
    } cases[] = {{1280, 720, 512, 288}, {853, 480, 341, 192}, {64, 36, 26, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<fusion::FrameBuffer*> inputs = {fusion::FrameBufferPool::getInstance()->obtain(
            c.width, c.height, bgfx::TextureFormat::BGRA8)};
        glimr::SegmentGraph graph(nullptr, "segment");
        // The draw flag is cleared first, so the check below shows that setInputs turns it back
        // on.
        graph.small()->setDrawFlag(false);
        graph.setInputs(inputs);
        EXPECT_EQ(graph.small()->getSize(), (std::pair<int, int>(c.smallWidth, c.smallHeight)));
        EXPECT_TRUE(graph.small()->getDrawFlag());
        // The buffer taken from the pool is handed back through the temporary FrameBufferRef's
        // reset.
        fusion::FrameBufferRef(inputs[0]).reset();
    }
}

// Same-sized masks share one R32F texture and both update it in full. A new size creates a second
// texture and destroys the first, so the live count stays at one above the baseline.
TEST_F(Segment, MasksOfOneSizeReuseTheTextureAndAnotherSizeRecreatesIt) {
    start();
    const int textures = bgfx::getStats()->numTextures;
    // The createTexture2D calls recorded so far, so the check after the larger mask counts only
    // the two made here.
    const int created = engine_test::countCalls("createTexture2D");
    grimg::HumanSegmentResult first = mask(8, 6, 1.0f, true);
    grimg::HumanSegmentResult second = mask(8, 6, 0.5f, true);
    segment().setSegmentData(&first);
    segment().setSegmentData(&second);
    // R32F (40) at the mask's size, once.
    EXPECT_EQ(engine_test::countCalls("createTexture2D(8, 6, 0, 40, "), 1);
    // Both masks update the same texture over the full 8 × 6 region from the origin.
    EXPECT_EQ(
        engine_test::countCalls("updateTexture2D(" + std::to_string(segment().maskTexture().idx) +
                                ", 0, 0, 0, 0, 8, 6)"),
        2);
    EXPECT_EQ(bgfx::getStats()->numTextures, textures + 1);

    grimg::HumanSegmentResult larger = mask(10, 6, 1.0f, true);
    segment().setSegmentData(&larger);
    // Two creations since the baseline: one at 8 × 6 and one at 10 × 6.
    EXPECT_EQ(engine_test::countCalls("createTexture2D") - created, 2);
    EXPECT_EQ(bgfx::getStats()->numTextures, textures + 1) << "the old mask texture went back";
    EXPECT_FLOAT_EQ(segment().maskWidth(), 10);
    EXPECT_FLOAT_EQ(segment().maskHeight(), 6);
}

// A mask is refused when its value count is not width × height (8 × 6 = 48 sizes against 47
// values), when a side is fractional, when a side is 16385, or when a side is 0. A refused mask
// uploads nothing, and render leaves the draw flag off.
TEST_F(Segment, MasksThatDoNotHoldTheirSizeAreRefusedAndPassThePictureOn) {
    start();
    core.SetSegmentType(kSegmentFeature, 1);
    core.update();
    struct Case {
        const char* what;
        float width, height;
        size_t values;
    } cases[] = {
        {"fewer values than pixels", 8, 6, 47},
        {"a fractional side", 8.5f, 6, 60},
        {"a side beyond the largest texture", 16385, 1, 16385},
        {"no side", 0, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        grimg::HumanSegmentResult result;
        result.width = c.width;
        result.height = c.height;
        result.mask.assign(c.values, 1.0f);
        result.hasForeground = true;
        // The recording is cleared for each case, so the update count belongs to that case alone.
        bgfx::recording::clear();
        segment().setSegmentData(&result);
        EXPECT_EQ(engine_test::countCalls("updateTexture2D"), 0);
        segment().render();
        EXPECT_FALSE(segment().getDrawFlag());
    }
}

// Only changes of the person flag are logged. In the order absent, present, present, absent, each
// message appears once, so the first absent changes nothing.
TEST_F(Segment, ThePersonFlagLogsOnlyItsChanges) {
    start();
    grimg::HumanSegmentResult absent = mask(4, 4, 0.0f, false);
    grimg::HumanSegmentResult present = mask(4, 4, 1.0f, true);
    for (grimg::HumanSegmentResult* result : {&absent, &present, &present, &absent})
        segment().setSegmentData(result);
    EXPECT_EQ(logged("has seg face 1 "), 1);
    EXPECT_EQ(logged("has seg face 0 "), 1);
    // No result at all counts as no person.
    segment().setSegmentData(&present);
    // A null result counts as no person, and the switch from present logs a second "0".
    segment().setSegmentData(nullptr);
    EXPECT_FALSE(segment().hasFace());
    EXPECT_EQ(logged("has seg face 0 "), 2);
}

// Mode 2 adds the "segment_zcolorKey" pass. The segment pass then takes three inputs in order: the
// picture, the key's output and the blur's second-pass output.
TEST_F(Segment, ColourKeyModeAddsTheKeyPassAndGivesTheSegmentPassThreeInputs) {
    start();
    std::vector<fusion::FrameBuffer*> segmentIn;
    std::vector<fusion::FrameBuffer*> keyIn;
    fusion::FrameBuffer* keyOut = nullptr;
    fusion::FrameBuffer* blurOut = nullptr;
    // The callbacks record inputs and outputs while the passes render, before the buffers go back
    // to the pool.
    segment().setPreRenderCallback([&] { segmentIn = segment().getInputs(); });
    graph().colorKey()->setPreRenderCallback([&] { keyIn = graph().colorKey()->getInputs(); });
    graph().colorKey()->setPostRenderCallback([&] { keyOut = graph().colorKey()->getOutput(); });
    graph().deepblur2()->secondPass()->setPostRenderCallback(
        [&] { blurOut = graph().deepblur2()->secondPass()->getOutput(); });

    core.SetSegmentType(kSegmentFeature, 1);
    EXPECT_TRUE(chain().needUpdate()) << "feature 1 switched the stage on";
    frame();
    EXPECT_EQ(chainOrder(chain()), (Order{"waitAlign", "segment", "display"}));
    EXPECT_EQ(graph().roots().size(), 1u);
    EXPECT_EQ(graph().node("segment_zcolorKey"), nullptr) << "mask mode has no key pass";
    // In mask mode with no mask, the segment pass's pre-render callback left no inputs recorded.
    EXPECT_TRUE(segmentIn.empty()) << "no mask yet: the pass hands the picture on";

    core.SetSegmentType(kSegmentMode, 2);
    EXPECT_TRUE(graph().needUpdate());
    // A mode change marks both the graph and the chain, even though nothing else changed.
    EXPECT_TRUE(chain().needUpdate()) << "a mode always rebuilds";
    EXPECT_FALSE(graph().isSegmentOn());
    frame();
    ASSERT_NE(graph().node("segment_zcolorKey"), nullptr);
    ASSERT_EQ(segmentIn.size(), 3u);
    ASSERT_EQ(keyIn.size(), 1u);
    EXPECT_EQ(keyIn[0], segmentIn[0]) << "both key the picture";
    EXPECT_EQ(segmentIn[1], keyOut);
    EXPECT_EQ(segmentIn[2], blurOut);
    EXPECT_TRUE(engine_test::called(kSegmentSubmit)) << "the colour key always draws";
    // The blurred copy takes the mask's sampler: no stale mask reaches it.
    const std::vector<std::string> calls = engine_test::calls();
    const int submit = engine_test::findCall(calls, kSegmentSubmit);
    int boundAt = -1;
    for (int i = 0; i < submit; ++i)
        if (calls[size_t(i)].rfind("setTexture(2, s_texColor2, ", 0) == 0)
            boundAt = i;
    ASSERT_GE(boundAt, 0);
    // The expected texture is attachment 0 of the blur's output buffer.
    EXPECT_EQ(calls[size_t(boundAt)],
              "setTexture(2, s_texColor2, " +
                  std::to_string(bgfx::getTexture(blurOut->frameBufferHandle, 0).idx) +
                  ", 0xffffffff)");
    EXPECT_TRUE(engine_test::buffersOutAre(2)) << "the stage keeps none of its buffers";

    // Returning to mode 1 drops the key pass at the next frame.
    core.SetSegmentType(kSegmentMode, 1);
    frame();
    EXPECT_EQ(graph().node("segment_zcolorKey"), nullptr);
}

// Mask mode draws only with a non-empty mask, key mode always draws, and modes 0 and 3 never do.
// When the pass does not draw, it hands its input on unchanged.
TEST_F(Segment, MaskModeDrawsOnlyWithANonEmptyMaskKeyModeAlwaysOtherModesNever) {
    start();
    core.SetSegmentType(kSegmentFeature, 3);
    frame();
    EXPECT_EQ(chainOrder(chain()), (Order{"waitAlign", "segment", "display"}));
    EXPECT_FALSE(engine_test::called(kSegmentSubmit)) << "the recogniser has no mask yet";
    struct Case {
        const char* what;
        int mode;
        bool withResult;
        int side;
        bool draws;
    } cases[] = {
        {"no result", 1, false, 0, false},
        {"an empty mask", 1, true, 0, false},
        {"a mask", 1, true, 4, true},
        {"colour key without a mask", 2, false, 0, true},
        // Nothing says where the person is: the mask sampler may hold
        // anything.
        {"mode 0 with a mask", 0, true, 4, false},
        {"mode 3 with a mask", 3, true, 4, false},
    };
    fusion::FrameBufferPool& pool = *fusion::FrameBufferPool::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A side of 0 gives an empty mask.
        grimg::HumanSegmentResult result = mask(c.side, c.side, 1.0f, true);
        segment().setMaskMode(c.mode);
        segment().setSegmentData(c.withResult ? &result : nullptr);
        // The recording is cleared after the mask is set, so only this render's calls are checked.
        bgfx::recording::clear();
        fusion::FrameBufferRef in(pool.obtain(64, 36, bgfx::TextureFormat::BGRA8));
        segment().setInputs({in.get()});
        segment().setOutput(
            fusion::FrameBufferRef(pool.obtain(64, 36, bgfx::TextureFormat::BGRA8)));
        segment().render();
        // takeOutput returns whatever buffer the pass handed on; when it did not draw, that buffer
        // is the input itself.
        fusion::FrameBufferRef out = segment().takeOutput();
        EXPECT_EQ(out.get() != in.get(), c.draws) << "the picture itself is handed on";
        EXPECT_EQ(engine_test::called(kSegmentSubmit), c.draws);
        // In mask mode the mask texture must be bound to stage 2 for the draw.
        if (c.draws && c.mode == 1) {
            EXPECT_TRUE(engine_test::called("setTexture(2, s_texColor2, " +
                                            std::to_string(segment().maskTexture().idx) +
                                            ", 0xffffffff)"));
        }
    }
}

}  // namespace
