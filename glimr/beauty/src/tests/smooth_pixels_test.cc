// Pixels of the skin smoothing on OpenGL (Mesa, no display): what each
// program visibly does, and the simple beauty graph through the core object
// on ffmpeg's pictures: lookup images, the tone curve, and grain smoothed
// while a strong edge stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "BlankTexture.h"
#include "CoreTestSupport.h"
#include "DisplayRenderer.h"
#include "EngineTestSupport.h"
#include "FilterManager.h"
#include "SimpleBeautyGraph.h"
#include "SimpleRenderer.h"
#include "ToneCurve.h"
#include "TwoPassSamplingGraph.h"

namespace {

using core_test::HostCallback;
using core_test::rawPicture;
using core_test::ShaderRoot;
using fusion::FrameBuffer;
using fusion::FrameBufferPool;
using fusion::FrameBufferRef;

// ---- the programs, one pass at a time ------------------------------------------------

constexpr int kSide = 64;

// B, G, R, A pictures of kSide x kSide.
struct Picture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(kSide) * kSide * 4, 0);
    uint8_t* at(int x, int y) { return &bytes[(size_t(y) * kSide + size_t(x)) * 4]; }
    int channel(int x, int y, int c) const {
        return bytes[(size_t(y) * kSide + size_t(x)) * 4 + size_t(c)];
    }
    void fill(int x0, int y0, int x1, int y1, uint8_t b, uint8_t g, uint8_t r) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                uint8_t* px = at(x, y);
                px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
            }
    }
};

class SmoothPasses : public engine_test::EngineTest {
protected:
    void SetUp() override {
        callback_ = &fatalFails_;
        start(bgfx::RendererType::OpenGL, kSide, kSide);
    }
    FrameBufferRef upload(const Picture& picture) {
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(kSide, kSide, bgfx::TextureFormat::BGRA8));
        in->updateTexture(picture.bytes.data(), uint32_t(picture.bytes.size()), kSide, kSide);
        return in;
    }
    // One draw of the shaders over the inputs, with what `setUp` binds,
    // read back.
    Picture draw(const std::string& vertex, const std::string& fragment,
                 const std::vector<FrameBuffer*>& inputs,
                 const std::function<void(fusion::SimpleRenderer&)>& setUp) {
        fusion::SimpleRenderer renderer(&engine_, fragment, vertex, fragment, 0);
        renderer.init();
        FrameBufferRef out(
            FrameBufferPool::getInstance()->obtain(kSide, kSide, bgfx::TextureFormat::BGRA8));
        renderer.setInputs(inputs);
        renderer.setOutput(out.share());
        setUp(renderer);
        renderer.render();
        Picture result;
        bgfx::readTexture(out->getTexture(), result.bytes.data(), 0);
        bgfx::frame();
        renderer.release();
        return result;
    }
    // One draw of the program over the inputs at this texel offset.
    Picture pass(const char* program, const std::vector<FrameBuffer*>& inputs, float dx, float dy) {
        return draw(std::string("vs_") + program, std::string("fs_") + program, inputs,
                    [&](fusion::SimpleRenderer& renderer) {
                        renderer.setVec4("u_texelOffset", dx, dy, 0, 0);
                    });
    }

private:
    engine_test::FatalFails fatalFails_;
};

TEST_F(SmoothPasses, BlurKeepsAUniformPictureAndSpreadsALineOnlyAlongItsOffset) {
    const float step = 1.5f / kSide;
    Picture uniform;
    uniform.fill(0, 0, kSide, kSide, 40, 160, 220);
    FrameBufferRef in = upload(uniform);
    for (const auto& offset :
         {std::pair<float, float>(step, 0), std::pair<float, float>(0, step)}) {
        const Picture out = pass("filter_NQBeautyV5Blur", {in.get()}, offset.first, offset.second);
        int largest = 0;
        for (size_t i = 0; i < out.bytes.size(); ++i)
            largest = std::max(largest, std::abs(int(out.bytes[i]) - int(uniform.bytes[i])));
        EXPECT_LE(largest, 1) << "offset " << offset.first << ", " << offset.second;
    }

    // A one-pixel white line on black: blurred along the offset it spreads
    // to its neighbours on that axis; across it, it stays one pixel wide.
    Picture line;
    line.fill(0, 0, kSide, kSide, 0, 0, 0);
    line.fill(0, 32, kSide, 33, 255, 255, 255);  // row 32
    FrameBufferRef lineIn = upload(line);
    const Picture along = pass("filter_NQBeautyV5Blur", {lineIn.get()}, 0, step);
    const Picture across = pass("filter_NQBeautyV5Blur", {lineIn.get()}, step, 0);
    for (int x : {0, 20, 63}) {
        SCOPED_TRACE("column " + std::to_string(x));
        EXPECT_LT(along.channel(x, 32, 2), 200) << "the line's own row gives some away";
        EXPECT_GT(along.channel(x, 33, 2), 20);
        EXPECT_GT(along.channel(x, 31, 2), 20);
        EXPECT_EQ(along.channel(x, 33, 2), along.channel(x, 31, 2)) << "symmetric";
        EXPECT_GT(along.channel(x, 35, 2), 0) << "reaches a few rows away";
        EXPECT_EQ(along.channel(x, 20, 2), 0) << "not further than the taps";
        EXPECT_EQ(across.channel(x, 32, 2), 255);
        EXPECT_EQ(across.channel(x, 31, 2), 0);
        EXPECT_EQ(across.channel(x, 33, 2), 0);
    }
}

TEST_F(SmoothPasses, BlurGraphReadingWholeTexelsMatchesTheFilteredProgram) {
    // Grain over the whole range and a sharp edge near a border, so that
    // every tap and the clamped edges count.
    Picture picture;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            uint8_t* px = picture.at(x, y);
            for (int c = 0; c < 3; ++c)
                px[c] = uint8_t((x * 37 + y * 91 + c * 53 + (x * y) % 17) % 256);
            px[3] = 255;
            if (x >= kSide - 5)
                px[0] = px[1] = px[2] = 255;
        }
    FrameBufferRef in = upload(picture);
    const float step = 1.5f / kSide;
    const Picture vertical = pass("filter_NQBeautyV5Blur", {in.get()}, 0, step);
    FrameBufferRef verticalIn = upload(vertical);
    const Picture expected = pass("filter_NQBeautyV5Blur", {verticalIn.get()}, step, 0);

    // At 64 x 64 the reduced size is the picture's: both passes read whole
    // texels of a picture of their own size.
    glimr::BeautyBlurRenderer blur(&engine_, "blur");
    blur.updateGraph();
    blur.init();
    blur.setInput(in.get());
    blur.render();
    EXPECT_TRUE(blur.firstPass()->readsWholeTexels());
    EXPECT_TRUE(blur.secondPass()->readsWholeTexels());
    Picture result;
    bgfx::readTexture(blur.getOutput()->getTexture(), result.bytes.data(), 0);
    bgfx::frame();
    int largest = 0;
    for (size_t i = 0; i < result.bytes.size(); ++i)
        largest = std::max(largest, std::abs(int(result.bytes[i]) - int(expected.bytes[i])));
    EXPECT_LE(largest, 1) << "the same sum, up to the filter's rounding";
    blur.release();
    blur.clear();
}

TEST_F(SmoothPasses, BorderIsZeroOnFlatAreasAndNearOneAcrossAStrongEdge) {
    // Left half skin-coloured with grain of +-4 levels, right half dark; the
    // blurred copy is the picture averaged over 9 columns, as a blur would
    // give it.
    Picture picture;
    picture.fill(0, 0, 32, kSide, 128, 160, 216);
    picture.fill(32, 0, kSide, kSide, 24, 32, 64);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < 28; ++x)
            for (int c = 0; c < 3; ++c)
                picture.at(x, y)[c] = uint8_t(picture.at(x, y)[c] + ((x * 7 + y * 13 + c) % 9) - 4);
    Picture blurred = picture;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int k = -4; k <= 4; ++k)
                    sum += picture.channel(std::clamp(x + k, 0, kSide - 1), y, c);
                blurred.at(x, y)[c] = uint8_t((sum + 4) / 9);
            }
    FrameBufferRef in = upload(picture);
    FrameBufferRef blurIn = upload(blurred);
    const Picture edge = pass("filter_NQBeautyV5Border", {in.get(), blurIn.get()}, 0, 0);
    for (int y : {0, 31, 63}) {
        SCOPED_TRACE("row " + std::to_string(y));
        for (int x : {2, 10, 20, 45, 60})
            EXPECT_EQ(edge.channel(x, y, 2), 0) << "flat at column " << x;
        EXPECT_GE(edge.channel(31, y, 2), 230) << "just left of the edge";
        EXPECT_GE(edge.channel(32, y, 2), 230) << "just right of the edge";
    }
}

TEST_F(SmoothPasses, CompositeWithoutCurveAndLookupMatchesTheFullOneWhileTheyChangeNothing) {
    // A grainy picture, a flatter copy standing for its blur, and an edge
    // measure rising across the picture.
    Picture picture, blurred, edge;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < 4; ++c) {
                picture.at(x, y)[c] = uint8_t(c == 3 ? 255 : 96 + c * 40 + (x * 7 + y * 13) % 23);
                blurred.at(x, y)[c] = uint8_t(c == 3 ? 255 : 96 + c * 40 + 11);
                edge.at(x, y)[c] = uint8_t(x * 4);
            }
    const FrameBufferRef in = upload(picture), blurIn = upload(blurred), edgeIn = upload(edge);
    const glimr::CurveTexels identity = glimr::identityCurveTexels();
    const bgfx::TextureHandle curve =
        bgfx::createTexture2D(256, 1, false, 1, bgfx::TextureFormat::BGRA8, 0,
                              bgfx::copy(identity.data(), uint32_t(identity.size())));
    auto composite = [&](const char* fragment) {
        return draw("vs_filter_NQBeautyV5Smooth", fragment, {in.get(), blurIn.get(), edgeIn.get()},
                    [&](fusion::SimpleRenderer& renderer) {
                        renderer.setTexture("s_texColor3", fusion::TextureInfo{curve, 256, 1}, 3);
                        renderer.setTexture("s_texColor5",
                                            fusion::TextureInfo{glimr::getBlankTexture(), 1, 1}, 5);
                        renderer.setVec4("u_blurParam", 1.0f, 1.2f, 0, 0);
                        renderer.setVec4("u_lutParam", 0.0f, 0.0f, 1.01f, 0);
                    });
    };
    const Picture full = composite("fs_filter_NQBeautyV5Smooth");
    const Picture only = composite("fs_filter_NQBeautyV5SmoothOnly");
    int largest = 0;
    for (size_t i = 0; i < full.bytes.size(); ++i)
        largest = std::max(largest, std::abs(int(full.bytes[i]) - int(only.bytes[i])));
    EXPECT_LE(largest, 1);
    EXPECT_NE(full.bytes, picture.bytes) << "the composite moved the picture";
    bgfx::destroy(curve);
    glimr::releaseBlankTexture();
}

// ---- the graph through the core object -------------------------------------------------

// Statistics of one channel-mix (luma) over a rectangle of a B, G, R, A
// picture.
double luma(const std::vector<uint8_t>& bgra, int width, int x, int y) {
    const uint8_t* px = &bgra[(size_t(y) * size_t(width) + size_t(x)) * 4];
    return 0.114 * px[0] + 0.587 * px[1] + 0.299 * px[2];
}

double lumaDeviation(const std::vector<uint8_t>& bgra, int width, int x0, int y0, int x1, int y1) {
    double sum = 0, squares = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double v = luma(bgra, width, x, y);
            sum += v;
            squares += v * v;
            ++n;
        }
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

// The mean horizontal Sobel response of the luma over columns x0..x1 (the
// edge) and rows y0..y1.
double edgeResponse(const std::vector<uint8_t>& bgra, int width, int x0, int x1, int y0, int y1) {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double gx = (luma(bgra, width, x + 1, y - 1) + 2 * luma(bgra, width, x + 1, y) +
                               luma(bgra, width, x + 1, y + 1)) -
                              (luma(bgra, width, x - 1, y - 1) + 2 * luma(bgra, width, x - 1, y) +
                               luma(bgra, width, x - 1, y + 1));
            sum += std::fabs(gx);
            ++n;
        }
    return sum / n;
}

class SmoothCore : public ::testing::Test {
protected:
    void TearDown() override {
        if (started_)
            core.shutdown();
    }
    void start(int width, int height) {
        width_ = width;
        height_ = height;
        userData.chainOptions = 2;
        started_ = true;
        ASSERT_TRUE(
            core.init(kRendererTypeOpenGL, uint32_t(width), uint32_t(height), &userData, &host));
        core.setLookupPath("", 0);
    }
    // The picture through the chain, as the host's screen shot gives it.
    std::vector<uint8_t> through(std::vector<uint8_t> picture) {
        host.shots.clear();
        core.update();
        core.setRawData(picture.data(), width_, height_, kImageFormatBGRA, 0, 0, false);
        core.setDisplaySize(width_, height_);
        core.render();
        core.requestOutput();
        if (host.shots.size() != 1) {
            ADD_FAILURE() << host.shots.size() << " screen shots";
            return {};
        }
        return host.shots[0].bytes;
    }
    glimr::SimpleBeautyGraph& graph() {
        return *dynamic_cast<glimr::SimpleBeautyGraph*>(
            core.filterManager()->chain()->effects().simpleBeauty.get());
    }
    bool inChain() {
        const std::vector<std::string> order =
            core_test::chainOrder(*core.filterManager()->chain());
        return std::find(order.begin(), order.end(), "simple") != order.end();
    }

    ShaderRoot root;
    glimr_test::LogCapture log;
    HostCallback host;
    GlimrUserData userData;
    glimr::Glimr core;

private:
    bool started_ = false;
    int width_ = 0;
    int height_ = 0;
};

// The largest difference of the colour channels (alpha left out) between
// `out` and what `expected` makes of each input byte.
template <typename Expected>
int largestColorError(const std::vector<uint8_t>& in, const std::vector<uint8_t>& out,
                      Expected expected) {
    if (in.size() != out.size() || in.empty())
        return 1000;
    int largest = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i % 4 == 3)
            continue;
        largest = std::max(largest, int(std::lround(std::fabs(out[i] - expected(in[i])))));
    }
    return largest;
}

TEST_F(SmoothCore, LookupImagesGradeThePictureAndAMissingImageLeavesIt) {
    start(320, 180);
    const std::vector<uint8_t> picture = rawPicture("testsrc2=size=320x180", "bgra");
    ASSERT_FALSE(picture.empty());
    auto same = [](uint8_t v) { return double(v); };
    auto inverted = [](uint8_t v) { return 255.0 - v; };
    auto midpoint = [](uint8_t) { return 127.5; };
    struct Case {
        const char* path;
        float strength;
        std::function<double(uint8_t)> expected;
        int tolerance;
    } cases[] = {
        {"FilterResource/filter/identity.png", 0.0f, same, 1},
        {"FilterResource/filter/identity.png", 1.0f, same, 2},
        {"FilterResource/filter/invert.png", 1.0f, inverted, 3},
        {"FilterResource/filter/invert.png", 0.5f, midpoint, 3},
        // No image (the blank texture): the strength has nothing to mix in.
        {"FilterResource/filter/none.png", 1.0f, same, 1},
        {"FilterResource/faceoff/facecolor.png", 1.0f, same, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.strength));
        core.setLookupPath(c.path, c.strength);
        const std::vector<uint8_t> out = through(picture);
        EXPECT_TRUE(inChain());
        EXPECT_LE(largestColorError(picture, out, c.expected), c.tolerance);
    }

    // An empty name: the lookup strength goes to 0 with the image, and a
    // filter strength applied again afterwards keeps the stage on with the
    // blank texture: the picture comes back as with strength 0.
    core.setLookupPath("", 0);
    core.setSmoothParam(kSimpleBeautyFilter, 0.8f);
    std::vector<uint8_t> out = through(picture);
    EXPECT_TRUE(inChain());
    EXPECT_LE(largestColorError(picture, out, same), 1);

    // Everything off: the stage leaves the chain and the frame comes back
    // byte for byte.
    core.setSmoothParam(kSimpleBeautyFilter, 0.0f);
    out = through(picture);
    EXPECT_FALSE(inChain());
    EXPECT_EQ(out, picture);
}

TEST_F(SmoothCore, TheCompositeInTheDisplaysPlaceGivesTheDisplayPassPictureByteForByte) {
    start(320, 180);
    // Alpha that varies, so that keeping it and drawing opaque differ.
    std::vector<uint8_t> picture = rawPicture("testsrc2=size=320x180", "bgra");
    ASSERT_EQ(picture.size(), size_t(320) * 180 * 4);
    for (size_t i = 3; i < picture.size(); i += 4)
        picture[i] = uint8_t((i / 4) % 256);
    fusion::DisplayRenderer* display = core.filterManager()->chain()->displayStage();
    ASSERT_NE(display, nullptr);
    struct Case {
        const char* lookup;  // "" for the composite without curve and lookup
        float lookupStrength;
        bool keepAlpha;
    } cases[] = {
        {"", 0.0f, true},
        {"", 0.0f, false},
        {"FilterResource/filter/invert.png", 0.5f, true},
        {"FilterResource/filter/warm.png", 1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("lookup '") + c.lookup + "', alpha " +
                     (c.keepAlpha ? "kept" : "opaque"));
        core.setLookupPath(c.lookup, c.lookupStrength);
        core.setSmoothParam(kSimpleBeautySmooth, 1.0f);
        display->SetAlphaEnable(c.keepAlpha);
        graph().presentThrough(display);
        const std::vector<uint8_t> presented = through(picture);
        EXPECT_TRUE(graph().smooth()->presentsThisFrame());
        // The same frame through the composite's own target and the display
        // pass.
        graph().presentThrough(nullptr);
        const std::vector<uint8_t> copied = through(picture);
        EXPECT_FALSE(graph().smooth()->presentsThisFrame());
        ASSERT_EQ(presented.size(), picture.size());
        EXPECT_TRUE(presented == copied) << "the two ways differ";
        EXPECT_NE(presented, picture) << "the smoothing changed the picture";
        const bool alphaKept = [&] {
            for (size_t i = 3; i < picture.size(); i += 4)
                if (presented[i] != (c.keepAlpha ? picture[i] : 255))
                    return false;
            return true;
        }();
        EXPECT_TRUE(alphaKept) << "the display's alpha rule";
    }
    graph().presentThrough(display);
}

TEST_F(SmoothCore, ToneCurveLiftsTheMidTonesOfADarkSkin) {
    start(256, 16);
    // Grey levels 0..255 across.
    std::vector<uint8_t> ramp(256 * 16 * 4);
    for (size_t i = 0; i < ramp.size(); i += 4) {
        const auto level = uint8_t((i / 4) % 256);
        ramp[i] = ramp[i + 1] = ramp[i + 2] = level;
        ramp[i + 3] = 255;
    }
    core.setLookupPath("FilterResource/filter/identity.png", 0);
    graph().setEqualizationEnable(true);
    graph().smooth()->setSkinLightness(30);
    const std::vector<uint8_t> out = through(ramp);
    ASSERT_EQ(out.size(), ramp.size());
    const struct {
        int level, expected;
    } levels[] = {{0, 0}, {64, 87}, {128, 156}, {192, 201}, {255, 255}};
    for (const auto& l : levels) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(out[size_t(8 * 256 + l.level) * 4 + size_t(c)], l.expected, 1)
                << "level " << l.level << " channel " << c;
    }
}

TEST_F(SmoothCore, SmoothingFlattensGrainAndKeepsAStrongEdge) {
    constexpr int kWidth = 1280, kHeight = 720;
    start(kWidth, kHeight);
    // A skin-tone field with grain, dark on the right of column 640.
    const std::vector<uint8_t> picture = rawPicture(
        "color=c=0xd8a080:size=1280x720,drawbox=x=640:y=0:w=640:h=720:color=0x302418:t=fill,"
        "noise=alls=20:allf=t",
        "bgra");
    ASSERT_EQ(picture.size(), size_t(kWidth) * kHeight * 4);
    auto flat = [&](const std::vector<uint8_t>& p) {
        return lumaDeviation(p, kWidth, 100, 100, 500, 620);
    };
    auto edge = [&](const std::vector<uint8_t>& p) {
        return edgeResponse(p, kWidth, 638, 642, 100, 620);
    };
    const double grain = flat(picture);
    const double sharpness = edge(picture);
    ASSERT_GT(grain, 3.0) << "the picture has grain";

    double previous = grain;
    for (const float strength : {0.5f, 1.0f}) {
        SCOPED_TRACE("strength " + std::to_string(strength));
        core.setSmoothParam(kSimpleBeautySmooth, strength);
        const std::vector<uint8_t> out = through(picture);
        ASSERT_EQ(out.size(), picture.size());
        EXPECT_LT(flat(out), previous) << "more strength, less grain";
        EXPECT_GE(edge(out), 0.7 * sharpness);
        previous = flat(out);
    }
    EXPECT_LE(previous, 0.5 * grain) << "full strength halves the grain at least";
}

}  // namespace
