// Pixels of the segmentation graph on OpenGL (Mesa, no display): the three
// features over a mask, the colour key for each key colour, and the picture
// handed on without a mask. The graph is driven directly, with masks made
// here, so each program's arithmetic is seen on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "BlankTexture.h"
#include "EngineTestSupport.h"
#include "SegmentGraph.h"

namespace {

using fusion::FrameBuffer;
using fusion::FrameBufferPool;
using fusion::FrameBufferRef;

constexpr int kSide = 64;
// The person: the left half of the picture. Pixels this far from the mask's
// edge are judged; nearer ones are feathered.
constexpr int kPersonRight = 32;
constexpr int kMargin = 8;

// B, G, R, A pictures of kSide x kSide.
struct Picture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(kSide) * kSide * 4, 0);
    uint8_t* at(int x, int y) { return &bytes[(size_t(y) * kSide + size_t(x)) * 4]; }
    int channel(int x, int y, int c) const {
        return bytes[(size_t(y) * kSide + size_t(x)) * 4 + size_t(c)];
    }
    void fill(int x0, int y0, int x1, int y1, uint32_t rgb) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                uint8_t* px = at(x, y);
                px[0] = uint8_t(rgb), px[1] = uint8_t(rgb >> 8), px[2] = uint8_t(rgb >> 16);
                px[3] = 255;
            }
    }
};

// A checkerboard of 2-pixel squares in two colours: every texel has detail
// that a blur removes.
Picture checkerboard() {
    Picture p;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            p.fill(x, y, x + 1, y + 1, ((x / 2 + y / 2) % 2) != 0 ? 0xe04080 : 0x2040a0);
    return p;
}

// The mask at half the picture's size: 1 over the person.
grimg::HumanSegmentResult personMask() {
    grimg::HumanSegmentResult result;
    result.width = kSide / 2;
    result.height = kSide / 2;
    result.hasForeground = true;
    result.mask.assign(size_t(kSide / 2) * (kSide / 2), 0.0f);
    for (int y = 0; y < kSide / 2; ++y)
        for (int x = 0; x < kPersonRight / 2; ++x)
            result.mask[size_t(y) * (kSide / 2) + size_t(x)] = 1.0f;
    return result;
}

// Pixels away from the person's edge, inside or outside.
void forEach(bool inside, const std::function<void(int, int)>& visit) {
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            if (inside ? x < kPersonRight - kMargin : x >= kPersonRight + kMargin)
                visit(x, y);
        }
}

int largestColourDifference(const Picture& a, const Picture& b, bool inside) {
    int largest = 0;
    forEach(inside, [&](int x, int y) {
        for (int c = 0; c < 3; ++c)
            largest = std::max(largest, std::abs(a.channel(x, y, c) - b.channel(x, y, c)));
    });
    return largest;
}

std::pair<int, int> alphaRange(const Picture& p, bool inside) {
    std::pair<int, int> range(255, 0);
    forEach(inside, [&](int x, int y) {
        range.first = std::min(range.first, p.channel(x, y, 3));
        range.second = std::max(range.second, p.channel(x, y, 3));
    });
    return range;
}

// The variance of the green channel's Laplacian: how much fine detail a
// region holds.
double laplacianVariance(const Picture& p, bool inside) {
    double sum = 0, squares = 0;
    int n = 0;
    forEach(inside, [&](int x, int y) {
        if (x == 0 || y == 0 || x == kSide - 1 || y == kSide - 1)
            return;
        const double v = p.channel(x - 1, y, 1) + p.channel(x + 1, y, 1) + p.channel(x, y - 1, 1) +
                         p.channel(x, y + 1, 1) - 4.0 * p.channel(x, y, 1);
        sum += v;
        squares += v * v;
        ++n;
    });
    const double mean = sum / n;
    return squares / n - mean * mean;
}

class SegmentPixels : public engine_test::EngineTest {
protected:
    void SetUp() override {
        callback_ = &fatalFails_;
        start(bgfx::RendererType::OpenGL, kSide, kSide);
    }
    void TearDown() override {
        glimr::releaseBlankTexture();
        engine_test::EngineTest::TearDown();
    }
    // One frame of the graph over the picture, read back.
    Picture run(glimr::SegmentGraph& graph, const Picture& picture) {
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(kSide, kSide, bgfx::TextureFormat::BGRA8));
        in->updateTexture(picture.bytes.data(), uint32_t(picture.bytes.size()), kSide, kSide);
        graph.updateGraph();
        graph.init();
        // The render consumes the reference it is given.
        graph.setInput(in.get());
        graph.render();
        Picture result;
        bgfx::readTexture(graph.getOutput()->getTexture(), result.bytes.data(), 0);
        bgfx::frame();
        return result;
    }
    std::string background16x9() const {
        return std::string(GLIMR_TEST_RESOURCES) + "/background/jingzhibeiou_16x9.png";
    }

private:
    engine_test::FatalFails fatalFails_;
};

TEST_F(SegmentPixels, MaskModeFeaturesKeepThePersonOverTransparencyTheBackgroundOrTheBlur) {
    const Picture picture = checkerboard();
    grimg::HumanSegmentResult mask = personMask();

    glimr::SegmentGraph graph(&engine_, "segment");
    graph.setSegmentType(kSegmentFeature, 1);
    graph.segment()->setSegmentData(&mask);
    const Picture person = run(graph, picture);
    EXPECT_GE(alphaRange(person, true).first, 200);
    EXPECT_LE(alphaRange(person, false).second, 55);
    EXPECT_LE(largestColourDifference(person, picture, true), 2);

    glimr::GlimrResource background;
    background.path = background16x9();
    graph.setSegmentType(kSegmentFeature, 2);
    graph.segment()->setBackground(background);
    graph.segment()->setSegmentData(&mask);
    const Picture replaced = run(graph, picture);
    Picture plain;
    plain.fill(0, 0, kSide, kSide, 0x1878a8);  // the 16:9 background's colour
    EXPECT_LE(largestColourDifference(replaced, plain, false), 3);
    EXPECT_LE(largestColourDifference(replaced, picture, true), 2);
    EXPECT_EQ(alphaRange(replaced, false).first, 255) << "opaque";

    graph.setSegmentType(kSegmentFeature, 3);
    graph.segment()->setSegmentData(&mask);
    const Picture blurred = run(graph, picture);
    EXPECT_LE(laplacianVariance(blurred, false), 0.5 * laplacianVariance(picture, false));
    EXPECT_NEAR(laplacianVariance(blurred, true), laplacianVariance(picture, true),
                0.1 * laplacianVariance(picture, true));
    EXPECT_EQ(alphaRange(blurred, false).first, 255) << "opaque";
}

TEST_F(SegmentPixels, WithoutAMaskOrWithAnEmptyOneThePicturePassesUnchanged) {
    const Picture picture = checkerboard();
    grimg::HumanSegmentResult empty;
    glimr::SegmentGraph graph(&engine_, "segment");
    graph.setSegmentType(kSegmentFeature, 3);
    for (grimg::HumanSegmentResult* result :
         {static_cast<grimg::HumanSegmentResult*>(nullptr), &empty}) {
        graph.segment()->setSegmentData(result);
        const Picture out = run(graph, picture);
        EXPECT_TRUE(out.bytes == picture.bytes) << (result == nullptr ? "no result" : "empty");
    }
}

TEST_F(SegmentPixels, ColourKeyMakesTheKeyTransparentAndKeepsOtherColours) {
    struct Case {
        const char* what;
        int key;            // 0: the default, green
        uint32_t backdrop;  // 0xRRGGBB
        uint32_t box;
    } cases[] = {
        {"green", 0, 0x00ff00, 0xd02020},
        {"magenta", 0xff00ff, 0xff00ff, 0x20c040},
        {"orange", 0xff9900, 0xff9900, 0x2040e0},
        // Orange's key must not take azure, the colour whose chroma the
        // orange key once carried.
        {"orange over azure", 0xff9900, 0xff9900, 0x0099ff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The person is the box over the left half; the backdrop the rest.
        Picture picture;
        picture.fill(0, 0, kSide, kSide, c.backdrop);
        picture.fill(0, 0, kPersonRight, kSide, c.box);
        glimr::SegmentGraph graph(&engine_, "segment");
        graph.setSegmentType(kSegmentMode, 2);
        graph.setSegmentType(kSegmentSimilarity, 400);
        if (c.key != 0)
            graph.setSegmentType(kSegmentColorKey, c.key);
        graph.setSegmentType(kSegmentFeature, 1);
        const Picture keyed = run(graph, picture);
        EXPECT_LE(alphaRange(keyed, false).second, 55) << "the backdrop goes";
        EXPECT_GE(alphaRange(keyed, true).first, 200) << "the box stays";
        EXPECT_LE(largestColourDifference(keyed, picture, true), 2);
    }
}

TEST_F(SegmentPixels, ColourKeyFeatureThreePutsTheBlurredPictureBehindTheKeyedForeground) {
    // A detailed backdrop of the key's colour family would not key; a green
    // backdrop with a checkerboard person keeps the person sharp and turns
    // the backdrop into the blurred picture, itself green.
    Picture picture = checkerboard();
    picture.fill(kPersonRight, 0, kSide, kSide, 0x00ff00);
    glimr::SegmentGraph graph(&engine_, "segment");
    graph.setSegmentType(kSegmentMode, 2);
    // The filter's default: the checkerboard's colours lie well beyond it.
    graph.setSegmentType(kSegmentSimilarity, 400);
    graph.setSegmentType(kSegmentFeature, 3);
    const Picture out = run(graph, picture);
    EXPECT_NEAR(laplacianVariance(out, true), laplacianVariance(picture, true),
                0.1 * laplacianVariance(picture, true));
    EXPECT_EQ(alphaRange(out, true).first, 255) << "opaque";
    EXPECT_EQ(alphaRange(out, false).first, 255) << "opaque";
    forEach(false, [&](int x, int y) {
        if (x >= kPersonRight + 2 * kMargin) {
            ASSERT_GE(out.channel(x, y, 1), 200) << x << "," << y << ": the blurred green";
        }
    });
}

}  // namespace
