// The OpenGL back end's beauty styles, drawn with Mesa's software renderer
// on the display named by DISPLAY or on an Xvfb of the program's own. The
// pictures that come out are compared with a CPU model of the same passes
// (beauty_model.py, numpy), and with what smoothing should do to a face.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GLSupport.h"
#include "PictureSupport.h"
#include "common/COpenGlUtils.h"
#include "filter/Beauty/CBoxBlurBeautyFilter.h"
#include "filter/Beauty3/CBeauty3Filter.h"
#include "filter/CFilterManage.h"
#include "filter/CZVMOpenGLPreprocessor.h"
#include "filter/beauty2/CBeauty2Filter.h"
#include "peers/files.h"
#include "peers/process.h"

namespace {

using namespace preprocessor_test;

constexpr int kTolerance = 2;

// A face-like R, G, B, A picture: a noisy skin-coloured oval whose tone
// rises left to right on a blue-grey ground, with a dark slate bar across
// it whose edges are sharp.
struct Face {
    int width;
    int height;
    Bytes pixels;

    int barTop() const { return height / 2 - height / 16; }
    int barBottom() const { return height / 2 + height / 16; }
    int barLeft() const { return width * 3 / 8; }
    int barRight() const { return width * 5 / 8; }
    uint8_t* at(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t* at(int x, int y) const {
        return &pixels[(static_cast<size_t>(y) * width + x) * 4];
    }
};

uint8_t Byte(double value) {
    return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, value))));
}

Face MakeFace(int width, int height, uint32_t seed) {
    Face face{width, height, Bytes(static_cast<size_t>(width) * height * 4)};
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-12.0, 12.0);
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            uint8_t* p = face.at(x, y);
            const double dx = (x - cx) / (width * 0.42);
            const double dy = (y - cy) / (height * 0.45);
            const double grain = noise(random);
            if (dx * dx + dy * dy > 1.0) {
                p[0] = Byte(60 + grain);
                p[1] = Byte(90 + grain);
                p[2] = Byte(125 + grain);
            } else if (y >= face.barTop() && y < face.barBottom() && x >= face.barLeft() &&
                       x < face.barRight()) {
                p[0] = Byte(45 + grain / 3);
                p[1] = Byte(50 + grain / 3);
                p[2] = Byte(70 + grain / 3);
            } else {
                const double tone = 175.0 + 50.0 * x / width;
                p[0] = Byte(tone + grain);
                p[1] = Byte(tone * 0.72 + grain);
                p[2] = Byte(tone * 0.56 + grain);
            }
            p[3] = 255;
        }
    }
    return face;
}

struct Levels {
    int style;
    int beauty;
    int whiteness;
    int sharpness;
};

// The model's pictures of `face` for each case.
std::vector<Bytes> ModelPictures(const peers::TempDir& dir, const Face& face,
                                 const std::vector<Levels>& cases) {
    const std::string input = dir.File("model-input.raw");
    if (!peers::WriteFile(input, face.pixels))
        return {};
    std::vector<std::string> argv = {"/usr/bin/python3", BEAUTY_MODEL_SCRIPT,
                                     std::to_string(face.width) + "x" + std::to_string(face.height),
                                     input};
    for (size_t i = 0; i < cases.size(); i++) {
        const Levels& c = cases[i];
        argv.push_back(std::to_string(c.style) + "," + std::to_string(c.beauty) + "," +
                       std::to_string(c.whiteness) + "," + std::to_string(c.sharpness) + "," +
                       dir.File("model-" + std::to_string(i) + ".raw"));
    }
    if (peers::Run(argv, std::chrono::seconds(60), peers::LogTo(dir.File("model.log"))) != 0) {
        ADD_FAILURE() << peers::ReadText(dir.File("model.log"));
        return {};
    }
    std::vector<Bytes> pictures;
    for (size_t i = 0; i < cases.size(); i++)
        pictures.push_back(peers::ReadFile(dir.File("model-" + std::to_string(i) + ".raw")));
    return pictures;
}

// Pixels (of width x height) where any colour channel differs by more
// than the tolerance.
size_t PixelsApart(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size())
        return a.size() + b.size();
    size_t apart = 0;
    for (size_t p = 0; p < a.size(); p += 4) {
        for (int ch = 0; ch < 3; ch++) {
            if (std::abs(int{a[p + ch]} - int{b[p + ch]}) > kTolerance) {
                apart++;
                break;
            }
        }
    }
    return apart;
}

float UniformOf(GLuint program, const char* name) {
    float value = -1000;
    glGetUniformfv(program, glGetUniformLocation(program, name), &value);
    return value;
}

class GLBeauty : public GLBackend {
protected:
    void SetLevels(const Levels& levels) {
        backend_.setBeautyStyle(levels.style);
        backend_.setBeautyLevel(levels.beauty);
        backend_.setWhitenessLevel(levels.whiteness);
        backend_.setSharpnessLevel(levels.sharpness);
    }

    // The picture out of the back end, beauty step on.
    Bytes Draw(const Face& face, bool beauty = true) {
        Bytes picture = face.pixels;
        EXPECT_EQ(backend_.processFrame(picture.data(), face.width, face.height, kZVPixelRGBA32,
                                        kZVPixelRGBA32, false, beauty),
                  0);
        return output_.picture;
    }

    const CBeautyInterface* beauty() { return backend_.filterManager()->beautyFilter(); }
};

TEST(BeautyLevels, GuidedStyleSmoothingFollowsItsCurve) {
    const float expected[10] = {0.1f,  0.1f,   0.307f, 0.46f, 0.56f,
                                0.64f, 0.687f, 0.70f,  0.80f, 0.90f};
    for (int level = 0; level < 10; level++)
        EXPECT_NEAR(CBoxBlurBeautyFilter::SmoothDegree(level), expected[level], 0.0005)
            << "level " << level;
}

// Every style, switched on a running back end, against the model; the
// cases include style 0 without whiteness (the unwhitened picture feeds
// the smoothing) and style 1 with sharpness alone (the sharpen pass only).
// The guided style's sharpening is checked on its own below.
TEST_F(GLBeauty, EveryStyleGivesTheModelsPicture) {
    const Face face = MakeFace(96, 64, 1);
    const std::vector<Levels> cases = {
        {0, 9, 0, 0}, {0, 6, 4, 0}, {0, 6, 4, 5}, {1, 9, 0, 0}, {1, 5, 5, 0},
        {1, 0, 0, 5}, {2, 5, 0, 0}, {2, 9, 6, 0}, {0, 0, 0, 5},
    };
    const std::vector<Bytes> expected = ModelPictures(dir_, face, cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Levels& c = cases[i];
        SCOPED_TRACE(::testing::Message()
                     << "style " << c.style << " beauty " << c.beauty << " whiteness "
                     << c.whiteness << " sharpness " << c.sharpness);
        SetLevels(c);
        const Bytes got = Draw(face);
        ASSERT_EQ(got.size(), face.pixels.size());
        EXPECT_EQ(PixelsApart(got, expected[i]), 0u) << "worst " << MaxDifference(got, expected[i]);
        // Each case changes the picture: none is a hand-through.
        EXPECT_GT(MaxDifference(got, face.pixels), 8);
    }
}

TEST_F(GLBeauty, SkinSmoothingQuietsTheGrainAndKeepsTheEdges) {
    const Face face = MakeFace(160, 120, 2);
    // A patch of cheek, left of the bar, and a column across the bar's top
    // edge.
    auto deviation = [&](const Bytes& pixels) {
        double sum = 0;
        double squares = 0;
        int count = 0;
        for (int y = face.height / 2 - 10; y < face.height / 2 + 10; y++) {
            for (int x = face.width / 4; x < face.width / 4 + 16; x++) {
                const double g = pixels[(static_cast<size_t>(y) * face.width + x) * 4 + 1];
                sum += g;
                squares += g * g;
                count++;
            }
        }
        const double mean = sum / count;
        return std::sqrt(squares / count - mean * mean);
    };
    auto step = [&](const Bytes& pixels) {
        double inside = 0;
        double outside = 0;
        for (int x = face.barLeft() + 4; x < face.barRight() - 4; x++) {
            inside += pixels[(static_cast<size_t>(face.barTop() + 1) * face.width + x) * 4 + 1];
            outside += pixels[(static_cast<size_t>(face.barTop() - 2) * face.width + x) * 4 + 1];
        }
        return (outside - inside) / (face.barRight() - face.barLeft() - 8);
    };
    const double grain = deviation(face.pixels);
    const double edge = step(face.pixels);
    for (int style : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "style " << style);
        SetLevels({style, 9, 0, 0});
        const Bytes got = Draw(face);
        EXPECT_LT(deviation(got), grain * 0.8);
        EXPECT_GT(step(got), edge * 0.7);
    }
}

TEST_F(GLBeauty, LevelsBecomeTheSkinSmoothingUniforms) {
    const Face face = MakeFace(64, 48, 3);
    SetLevels({0, 6, 4, 5});
    Draw(face);
    const auto* style0 = dynamic_cast<const CBeauty2Filter*>(beauty());
    ASSERT_NE(style0, nullptr);
    const GLuint vertical = style0->verticalPass()->program();
    EXPECT_NEAR(UniformOf(vertical, "smoothDegree"), 0.9f, 1e-6);
    EXPECT_NEAR(UniformOf(vertical, "whiteDegree"), 0.6f, 1e-6);
    EXPECT_NEAR(UniformOf(vertical, "contrast"), 1.04f, 1e-6);
    EXPECT_NEAR(UniformOf(vertical, "texelHeightOffset"), 2.0f / 48, 1e-6);
    EXPECT_NEAR(UniformOf(style0->whiteningPass()->program(), "gamma"), 0.84f, 1e-6);
    EXPECT_NEAR(UniformOf(style0->sharpenPass()->program(), "sharpness"), 0.5f, 1e-6);
    EXPECT_NEAR(style0->whitening(), 1.6f, 1e-6);

    // Whiteness back to 0 takes the whitening off again.
    backend_.setWhitenessLevel(0);
    Draw(face);
    EXPECT_EQ(UniformOf(vertical, "whiteDegree"), 0.0f);
    EXPECT_EQ(UniformOf(vertical, "contrast"), 1.0f);
    EXPECT_EQ(style0->whitening(), 0.0f);

    // Levels outside 0..9 count as the nearest end.
    backend_.setBeautyLevel(40);
    backend_.setWhitenessLevel(-3);
    Draw(face);
    EXPECT_NEAR(UniformOf(vertical, "smoothDegree"), 1.35f, 1e-6);
    EXPECT_EQ(UniformOf(vertical, "whiteDegree"), 0.0f);
}

TEST_F(GLBeauty, GuidedStyleAt720pSpacesItsBoxesByPassSize) {
    const Face face = MakeFace(1280, 720, 4);
    SetLevels({2, 5, 0, 0});
    Draw(face);
    const auto* style2 = dynamic_cast<const CBoxBlurBeautyFilter*>(beauty());
    ASSERT_NE(style2, nullptr);
    EXPECT_EQ(style2->reducedWidth(), 640);
    EXPECT_EQ(style2->reducedHeight(), 360);
    EXPECT_EQ(style2->boxBlurPass()->texelSpacing(), 2.0f);
    EXPECT_EQ(style2->averageMixPass()->texelSpacing(), 1.5f);
    EXPECT_EQ(style2->boxAndBlendPass()->texelSpacing(), 4.0f);
    EXPECT_NEAR(UniformOf(style2->boxBlurPass()->program(), "texelWidthOffset"), 2.0f / 640, 1e-7);
    EXPECT_NEAR(UniformOf(style2->boxAndBlendPass()->program(), "texelHeightOffset2"), 4.0f / 720,
                1e-7);
    EXPECT_NEAR(UniformOf(style2->beautyBlendPass()->program(), "smoothDegree"), 0.64f, 1e-6);
    const std::string log = Log();
    EXPECT_NE(log.find("m_sampleRatio [2.000000]"), std::string::npos);
    EXPECT_NE(log.find("set mTexelSpacing [2.000000]"), std::string::npos);
    EXPECT_NE(log.find("set mTexelSpacing [4.000000]"), std::string::npos);
}

TEST_F(GLBeauty, StepIsSkippedWithoutLevelsOrFlagAndForUnknownStyles) {
    const Face face = MakeFace(64, 48, 5);
    // All levels 0: no filter is made and the picture passes unchanged.
    EXPECT_EQ(MaxDifference(Draw(face), face.pixels), 0);
    EXPECT_EQ(beauty(), nullptr);

    // Levels set, but the caller asks for no beauty.
    SetLevels({1, 7, 3, 2});
    EXPECT_EQ(MaxDifference(Draw(face, false), face.pixels), 0);
    EXPECT_GT(MaxDifference(Draw(face), face.pixels), 8);
    const CBeautyInterface* filter = beauty();
    ASSERT_NE(dynamic_cast<const CBeauty3Filter*>(filter), nullptr);

    // The same style again keeps the filter.
    backend_.setBeautyStyle(1);
    Draw(face);
    EXPECT_EQ(beauty(), filter);
    EXPECT_NE(Log().find("Same beautyType"), std::string::npos);

    // A style no filter has: none, and the picture passes unchanged.
    backend_.setBeautyStyle(3);
    EXPECT_EQ(MaxDifference(Draw(face), face.pixels), 0);
    EXPECT_EQ(beauty(), nullptr);

    // And back.
    backend_.setBeautyStyle(2);
    EXPECT_GT(MaxDifference(Draw(face), face.pixels), 8);
    EXPECT_NE(dynamic_cast<const CBoxBlurBeautyFilter*>(beauty()), nullptr);
}

TEST_F(GLBeauty, NewPictureSizeResizesEveryPass) {
    SetLevels({2, 5, 2, 0});
    const Face small = MakeFace(64, 48, 6);
    Draw(small);
    const auto* style2 = dynamic_cast<const CBoxBlurBeautyFilter*>(beauty());
    ASSERT_NE(style2, nullptr);
    const Face large = MakeFace(128, 96, 7);
    const Bytes got = Draw(large);
    EXPECT_EQ(beauty(), style2);
    EXPECT_EQ(style2->reducedWidth(), 64);
    EXPECT_EQ(style2->boxAndBlendPass()->outputWidth(), 128);
    const std::vector<Bytes> expected = ModelPictures(dir_, large, {{2, 5, 2, 0}});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(PixelsApart(got, expected[0]), 0u) << "worst " << MaxDifference(got, expected[0]);
}

// The vertex attribute arrays enabled on the drawing thread's context.
std::vector<GLuint> EnabledVertexArrays() {
    GLint count = 0;
    glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &count);
    std::vector<GLuint> enabled;
    for (GLuint index = 0; index < static_cast<GLuint>(count); index++) {
        GLint on = 0;
        glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &on);
        if (on)
            enabled.push_back(index);
    }
    return enabled;
}

// Passes draw from their own memory. An array left enabled after a pass's
// draw keeps pointing there; once a style change destroys the pass, the
// next draw of any program (read by a GL call tracer, or by a driver that
// fetches every enabled array) reads freed memory. So after every picture,
// and across style changes, nothing stays enabled.
TEST_F(GLBeauty, NoVertexArrayStaysEnabledAfterAPictureOrAStyleChange) {
    const Face face = MakeFace(64, 48, 9);
    for (const Levels& levels : std::vector<Levels>{
             {0, 6, 4, 5}, {1, 5, 5, 5}, {2, 9, 6, 5}, {0, 9, 0, 0}, {2, 5, 0, 0}}) {
        SCOPED_TRACE(::testing::Message() << "style " << levels.style);
        SetLevels(levels);
        EXPECT_GT(MaxDifference(Draw(face), face.pixels), 8);
        EXPECT_EQ(EnabledVertexArrays(), std::vector<GLuint>{});
    }
}

// The guided style's passes filter at quarter texels, where llvmpipe's
// 8-bit filtering can round a byte the other way than the model; the
// sharpen pass would multiply that by up to 1 + 8 x sharpness. So its last
// step is checked on the picture before it: that picture against the
// model, and the sharpened one against the model's sharpening of it.
TEST_F(GLBeauty, GuidedStyleSharpensItsBlendedPicture) {
    const Face face = MakeFace(96, 64, 8);
    SetLevels({2, 9, 6, 5});
    const Bytes got = Draw(face);
    const auto* style2 = dynamic_cast<const CBoxBlurBeautyFilter*>(beauty());
    ASSERT_NE(style2, nullptr);
    const CBaseFilter& blend = *style2->beautyBlendPass();
    Face blended{face.width, face.height, Bytes(face.pixels.size())};
    COpenGlUtils::readPixels(blended.pixels.data(), nullptr, static_cast<int>(blend.frameBuffer()),
                             -1, face.width, face.height);

    const std::vector<Bytes> unsharpened = ModelPictures(dir_, face, {{2, 9, 6, 0}});
    ASSERT_EQ(unsharpened.size(), 1u);
    EXPECT_EQ(PixelsApart(blended.pixels, unsharpened[0]), 0u)
        << "worst " << MaxDifference(blended.pixels, unsharpened[0]);
    const std::vector<Bytes> sharpened = ModelPictures(dir_, blended, {{9, 0, 0, 5}});
    ASSERT_EQ(sharpened.size(), 1u);
    EXPECT_EQ(PixelsApart(got, sharpened[0]), 0u) << "worst " << MaxDifference(got, sharpened[0]);
    EXPECT_GT(MaxDifference(got, blended.pixels), 8);
}

// ---- A pass whose program does not compile ----

template <class Style>
class BrokenPass : public Style {
public:
    explicit BrokenPass(const char* broken) : broken_(broken) {}

protected:
    const char* subFilterFragment(const char* pass_name, const char* standard) const override {
        return std::strcmp(pass_name, broken_) == 0 ? "void main() { not glsl }\n" : standard;
    }

private:
    const char* broken_;
};

TEST(BeautyFailure, StyleWithAPassThatDoesNotCompileHandsPicturesThrough) {
    GLContext context("zvm-beauty-test");
    ASSERT_TRUE(context.ok());
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    const Bytes white(16 * 16 * 4, 0xff);
    CBaseFilter upload;
    ASSERT_TRUE(upload.Init());
    const int input = upload.onDrawDataToTexture(white.data(), 16, 16, kZVPixelRGBA32);
    ASSERT_GT(input, 0);

    BrokenPass<CBeauty2Filter> style0("CSkinFilter");
    EXPECT_FALSE(style0.Init(16, 16));
    style0.setBeautyLevel(5);
    EXPECT_EQ(style0.onDrawTextureToTexture(static_cast<GLuint>(input)),
              static_cast<GLuint>(input));
    style0.UninitFilter();
    std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_NE(log.find("InitOpengl failed!"), std::string::npos) << log;
    EXPECT_NE(log.find("InitFilter Failed!"), std::string::npos) << log;
    EXPECT_NE(log.find("Beauty filter is NULL!"), std::string::npos) << log;

    BrokenPass<CBoxBlurBeautyFilter> style2("CBeautyBlendFilter");
    EXPECT_FALSE(style2.Init(16, 16));
    style2.setBeautyLevel(5);
    EXPECT_EQ(style2.onDrawTextureToTexture(static_cast<GLuint>(input)),
              static_cast<GLuint>(input));
    style2.UninitFilter();
    log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_NE(log.find("CBeautyBlendFilter::onInit failed!"), std::string::npos) << log;

    BrokenPass<CBeauty3Filter> style1("CZVCGChannelBeautyFilter");
    EXPECT_FALSE(style1.Init(16, 16));
    style1.setBeautyLevel(5);
    EXPECT_EQ(style1.onDrawTextureToTexture(static_cast<GLuint>(input)),
              static_cast<GLuint>(input));
    style1.UninitFilter();
    upload.Release();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool ok = false;
    const auto server = EnsureDisplay(1280, 720, &ok);
    if (!ok) {
        fprintf(stderr, "no display and no Xvfb\n");
        return 1;
    }
    return RunOnOwnThread([] { return RUN_ALL_TESTS(); });
}
