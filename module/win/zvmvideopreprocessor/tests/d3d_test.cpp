// The Direct3D back end, built directly (the facade reaches it last). The
// quad's layout is checked from the layout code and in the window, read
// back from the display named by DISPLAY (or an Xvfb of the program's own
// when that cannot be opened), where Mesa's software renderer draws the GL
// the layer issues; the output pictures are compared with transforms this
// test does pixel by pixel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GLSupport.h"
#include "PictureSupport.h"
#include "d3d/CZVMDXPreprocessor.h"
#include "libyuv.h"
#include "peers/files.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

namespace {

using namespace preprocessor_test;

// Trilinear sampling of a mip chain against libyuv's bilinear scaling of
// a smooth picture.
constexpr int kSampleTolerance = 4;

// B, G, R, A: smooth gradients in blue and green, a fixed red, so that a
// shift, a turn or exchanged channels all show.
Bytes Gradient(int width, int height) {
    Bytes out(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint8_t* p = &out[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
            p[2] = 96;
            p[3] = 255;
        }
    return out;
}

// The picture turned clockwise by `degrees` (0, 90, 180, 270), then
// mirrored left to right and/or turned upside down.
Bytes Transform(const Bytes& bgra, int width, int height, int degrees, bool left_right,
                bool upside_down, int* out_width, int* out_height) {
    const bool sideways = degrees == 90 || degrees == 270;
    const int w = sideways ? height : width;
    const int h = sideways ? width : height;
    Bytes out(bgra.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int tx = left_right ? w - 1 - x : x;
            const int ty = upside_down ? h - 1 - y : y;
            int sx = tx, sy = ty;
            if (degrees == 90) {
                sx = ty;
                sy = height - 1 - tx;
            } else if (degrees == 180) {
                sx = width - 1 - tx;
                sy = height - 1 - ty;
            } else if (degrees == 270) {
                sx = width - 1 - ty;
                sy = tx;
            }
            memcpy(&out[(static_cast<size_t>(y) * w + x) * 4],
                   &bgra[(static_cast<size_t>(sy) * width + sx) * 4], 4);
        }
    *out_width = w;
    *out_height = h;
    return out;
}

// The picture less a band of `margin` pixels round it: the wrap sampler
// mixes the opposite edge into the outermost rows and columns.
Bytes Inner(const Bytes& bgra, int width, int height, int margin) {
    return SubRect(bgra, width, margin, margin, width - 2 * margin, height - 2 * margin);
}

TEST(DirectXQuadLayout, FitAndFillFollowTheWindowAndThePicture) {
    const struct {
        int picture_width, picture_height, mode, rotation;
        float half_width, half_height;
        float u_low, u_high, v_low, v_high;
    } table[] = {
        // 16:9 in 4:3: 640 x 360 centred, or the middle three quarters.
        {1280, 720, kZVRenderModeFit, 0, 320, 180, 0, 1, 0, 1},
        {1280, 720, kZVRenderModeFill, 0, 320, 240, 0.125f, 0.875f, 0, 1},
        {1280, 720, kZVRenderModeFit, 180, 320, 180, 0, 1, 0, 1},
        // A picture narrower than the window: full height, v untouched.
        {480, 480, kZVRenderModeFit, 0, 240, 240, 0, 1, 0, 1},
        {480, 960, kZVRenderModeFill, 0, 320, 240, 0, 1, 0.3125f, 0.6875f},
        // Sideways the quad's x runs up the screen: 16:9 upright is 270
        // wide and 480 high; filled, 640 wide cuts the picture's width.
        {1280, 720, kZVRenderModeFit, 90, 240, 135, 0, 1, 0, 1},
        {1280, 720, kZVRenderModeFill, 270, 240, 320, 0.2890625f, 0.7109375f, 0, 1},
        // A portrait picture sideways is landscape: 640 x 360 on screen.
        {720, 1280, kZVRenderModeFit, 90, 180, 320, 0, 1, 0, 1},
        {720, 1280, kZVRenderModeFill, 90, 240, 320, 0, 1, 0.125f, 0.875f},
    };
    for (const auto& row : table) {
        const ZVMDXQuadLayout quad = CZVMDXRenderer::Layout(
            640, 480, row.picture_width, row.picture_height, row.mode, row.rotation, false, false);
        SCOPED_TRACE(testing::Message() << row.picture_width << "x" << row.picture_height
                                        << " mode " << row.mode << " rotation " << row.rotation);
        ASSERT_TRUE(quad.defined);
        EXPECT_NEAR(quad.half_width, row.half_width, 1e-3);
        EXPECT_NEAR(quad.half_height, row.half_height, 1e-3);
        // Corners: top-left, top-right, bottom-right, bottom-left.
        EXPECT_NEAR(quad.u[0], row.u_low, 1e-4);
        EXPECT_NEAR(quad.u[1], row.u_high, 1e-4);
        EXPECT_NEAR(quad.u[3], row.u_low, 1e-4);
        EXPECT_NEAR(quad.v[0], row.v_low, 1e-4);
        EXPECT_NEAR(quad.v[3], row.v_high, 1e-4);
        EXPECT_NEAR(quad.v[1], row.v_low, 1e-4);
    }
    EXPECT_FALSE(CZVMDXRenderer::Layout(640, 480, 1280, 720, 3, 0, false, false).defined);
}

TEST(DirectXQuadLayout, MirrorsReverseTheCoordinateAsSeenOnTheScreen) {
    // Upright, u runs across the screen; sideways, v does.
    ZVMDXQuadLayout quad =
        CZVMDXRenderer::Layout(640, 480, 1280, 720, kZVRenderModeFill, 0, true, false);
    EXPECT_NEAR(quad.u[0], 0.875f, 1e-4);
    EXPECT_NEAR(quad.u[1], 0.125f, 1e-4);
    EXPECT_EQ(quad.v[0], 0.0f);
    quad = CZVMDXRenderer::Layout(640, 480, 1280, 720, kZVRenderModeFit, 0, false, true);
    EXPECT_EQ(quad.v[0], 1.0f);
    EXPECT_EQ(quad.u[0], 0.0f);
    quad = CZVMDXRenderer::Layout(640, 480, 1280, 720, kZVRenderModeFit, 90, true, false);
    EXPECT_EQ(quad.v[0], 1.0f);
    EXPECT_EQ(quad.v[3], 0.0f);
    EXPECT_EQ(quad.u[0], 0.0f);
    quad = CZVMDXRenderer::Layout(640, 480, 1280, 720, kZVRenderModeFit, 270, false, true);
    EXPECT_EQ(quad.u[0], 1.0f);
    EXPECT_EQ(quad.v[0], 0.0f);
}

TEST(DirectXQuadLayout, CameraRollTurnsThePictureClockwise) {
    // The picture's top edge (+y) lands on the right of the screen.
    const float eye[3] = {0, 0, -5};
    const d3d11::Matrix view = d3d11::RolledViewLH(eye, 90);
    const float top[3] = {0, 100, 0};
    float seen[4];
    d3d11::TransformPoint(view, top, seen);
    EXPECT_NEAR(seen[0], 100, 1e-3);
    EXPECT_NEAR(seen[1], 0, 1e-3);
    EXPECT_NEAR(seen[2], 5, 1e-3);
}

// The output path needs no window.
class DirectXOutput : public ::testing::Test {
protected:
    void SetUp() override { backend_.setListener(&output_); }
    CZVMDXPreprocessor backend_;
    Output output_;
};

TEST_F(DirectXOutput, FlipsAndRotationsFollowTheOutputSettings) {
    const struct {
        int rotation;
        bool mirror, upside_down;
        int turn;  // what the picture must undergo
        bool left_right, flip_down;
    } table[] = {
        {0, false, false, 0, false, false},
        {0, true, false, 0, true, false},
        {0, false, true, 0, false, true},
        // 180 is both flips, each cancelled by its mirror.
        {180, false, false, 180, false, false},
        {180, true, false, 0, false, true},
        {180, true, true, 0, false, false},
        // Sideways: the upside-down flag flips across, the mirror down.
        {90, false, false, 90, false, false},
        {90, true, false, 90, false, true},
        {270, false, true, 270, true, false},
        {45, true, true, 0, false, false},
    };
    const int width = 64, height = 48;
    const Bytes picture = Gradient(width, height);
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << "rotation " << row.rotation << " mirror " << row.mirror
                                        << " upside down " << row.upside_down);
        int w = 0, h = 0;
        const Bytes expected =
            Transform(picture, width, height, row.turn, row.left_right, row.flip_down, &w, &h);
        backend_.setOutputRotate(row.rotation);
        backend_.setOutputYMirror(row.mirror);
        backend_.setOutputXMirror(row.upside_down);
        backend_.setOutputFrameSize(w, h);
        ASSERT_EQ(backend_.processFrame(picture.data(), width, height, kZVPixelBGRA32,
                                        kZVPixelRGBA32, true, false),
                  0);
        EXPECT_EQ(output_.width, w);
        EXPECT_EQ(output_.format, kZVPixelRGBA32);
        EXPECT_EQ(MaxDifference(output_.picture, expected), 0);
    }
}

TEST_F(DirectXOutput, I420OutputIsTheResizedPictureInI420) {
    const Bytes picture = Gradient(128, 96);
    backend_.setOutputRotate(90);
    backend_.setOutputFrameSize(48, 64);
    ASSERT_EQ(
        backend_.processFrame(picture.data(), 128, 96, kZVPixelBGRA32, kZVPixelI420, true, false),
        0);
    int w = 0, h = 0;
    const Bytes turned = Transform(picture, 128, 96, 90, false, false, &w, &h);
    const Bytes resized = Scale(turned, w, h, 48, 64);
    Bytes expected(48 * 64 * 3 / 2);
    libyuv::ARGBToI420(resized.data(), 48 * 4, expected.data(), 48, &expected[48 * 64], 24,
                       &expected[48 * 64 * 5 / 4], 24, 48, 64);
    EXPECT_EQ(output_.format, kZVPixelI420);
    EXPECT_EQ(output_.picture, expected);
}

TEST_F(DirectXOutput, InputFormatsReachTheEncoderAsBlueGreenRedAlpha) {
    // Formats held red-first for the shader are exchanged back.
    const Bytes bgra = Gradient(32, 16);
    Bytes rgba(bgra.size()), i420(32 * 16 * 3 / 2), raw(32 * 16 * 3);
    libyuv::ARGBToABGR(bgra.data(), 32 * 4, rgba.data(), 32 * 4, 32, 16);
    libyuv::ARGBToRAW(bgra.data(), 32 * 4, raw.data(), 32 * 3, 32, 16);
    libyuv::ARGBToI420(bgra.data(), 32 * 4, i420.data(), 32, &i420[512], 16, &i420[640], 16, 32,
                       16);
    Bytes from_i420(bgra.size());
    libyuv::I420ToARGB(i420.data(), 32, &i420[512], 16, &i420[640], 16, from_i420.data(), 32 * 4,
                       32, 16);
    backend_.setOutputFrameSize(32, 16);
    const struct {
        const Bytes* input;
        int format;
        const Bytes* expected;
        bool swaps;
    } table[] = {{&rgba, kZVPixelRGBA32, &bgra, true},
                 {&raw, kZVPixelRGB24, &bgra, false},
                 {&i420, kZVPixelI420, &from_i420, true},
                 {&bgra, kZVPixelBGRA32, &bgra, false}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.format);
        ASSERT_EQ(backend_.processFrame(row.input->data(), 32, 16, row.format, kZVPixelRGBA32, true,
                                        false),
                  0);
        EXPECT_EQ(backend_.swapsRedBlue(), row.swaps);
        EXPECT_LE(MaxDifference(output_.picture, *row.expected), 1);
    }
}

TEST_F(DirectXOutput, RefusedPicturesAreLoggedAndHandNothingOver) {
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    backend_.setOutputFrameSize(32, 32);
    const Bytes picture = Gradient(34, 34);
    EXPECT_FALSE(backend_.isAvailable());
    EXPECT_EQ(backend_.processFrame(nullptr, 32, 32, kZVPixelBGRA32, kZVPixelRGBA32, true, false),
              -1);
    EXPECT_EQ(
        backend_.processFrame(picture.data(), 33, 32, kZVPixelI420, kZVPixelRGBA32, true, false),
        -1);
    EXPECT_EQ(
        backend_.processFrame(picture.data(), 32, 0, kZVPixelBGRA32, kZVPixelRGBA32, true, false),
        -1);
    EXPECT_EQ(output_.frames, 0);
    // No output size: the picture is not resized, nothing handed over.
    backend_.setOutputFrameSize(0, 0);
    EXPECT_EQ(
        backend_.processFrame(picture.data(), 34, 34, kZVPixelBGRA32, kZVPixelRGBA32, true, false),
        0);
    EXPECT_EQ(output_.frames, 0);
    const std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_NE(log.find("inData is NULL, can't process!"), std::string::npos) << log;
    EXPECT_NE(log.find("Resize failed!"), std::string::npos) << log;
}

// Pictures drawn into a 640 x 480 window on a private Xvfb and read back.
class DirectXWindow : public ::testing::Test {
protected:
    void SetUp() override {
        screen_.reset(new peers::XScreen(getenv("DISPLAY")));
        ASSERT_TRUE(screen_->ok());
        window_ = screen_->CreateWindow(0, 0, kWidth, kHeight, 0x4080c0, "preview");
        screen_->Map(window_);
        backend_.reset(new CZVMDXPreprocessor());
        EXPECT_FALSE(backend_->isAvailable());
        backend_->setRender(window_, kWidth, kHeight, 0, 0);
        ASSERT_TRUE(backend_->isAvailable());
    }
    void TearDown() override {
        backend_.reset();  // its display connection goes before the server
        screen_.reset();
    }
    Bytes Draw(const uint8_t* picture, int w, int h, int format) {
        EXPECT_EQ(backend_->processFrame(picture, w, h, format, kZVPixelNone, true, false), 0);
        return screen_->ReadWindow(window_, 0, 0, kWidth, kHeight);
    }

    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;
    std::unique_ptr<peers::XScreen> screen_;
    uint64_t window_ = 0;
    std::unique_ptr<CZVMDXPreprocessor> backend_;
};

TEST_F(DirectXWindow, FitModeCentresThePictureBetweenBlackBars) {
    const Bytes picture = Gradient(1280, 720);
    const Bytes shown = Draw(picture.data(), 1280, 720, kZVPixelBGRA32);
    ASSERT_EQ(shown.size(), size_t{kWidth} * kHeight * 4);
    const ZVMDXQuadLayout quad = backend_->quadLayout();
    EXPECT_EQ(quad.half_width, 320);
    EXPECT_EQ(quad.half_height, 180);
    const Bytes expected = Scale(picture, 1280, 720, 640, 360);
    // The quad's edge rows blend with the clear colour.
    EXPECT_LE(MaxDifference(SubRect(shown, kWidth, 0, 61, 640, 358),
                            SubRect(expected, 640, 0, 1, 640, 358)),
              kSampleTolerance);
    EXPECT_TRUE(AllBlack(SubRect(shown, kWidth, 0, 0, 640, 59)));
    EXPECT_TRUE(AllBlack(SubRect(shown, kWidth, 0, 421, 640, 59)));
}

TEST_F(DirectXWindow, FillModeStretchesTheMiddleColumnsOverTheWindow) {
    backend_->setRenderMode(kZVRenderModeFill);
    const Bytes picture = Gradient(1280, 720);
    const Bytes shown = Draw(picture.data(), 1280, 720, kZVPixelBGRA32);
    const ZVMDXQuadLayout quad = backend_->quadLayout();
    EXPECT_NEAR(quad.u[0], 0.125f, 1e-6);
    EXPECT_NEAR(quad.u[1], 0.875f, 1e-6);
    const Bytes middle = SubRect(picture, 1280, 160, 0, 960, 720);
    EXPECT_LE(MaxDifference(Inner(shown, 640, 480, 2),
                            Inner(Scale(middle, 960, 720, 640, 480), 640, 480, 2)),
              kSampleTolerance);
}

TEST_F(DirectXWindow, SidewaysRotationsStandThePictureUpright) {
    const Bytes picture = Gradient(1280, 720);
    for (int degrees : {90, 270}) {
        SCOPED_TRACE(degrees);
        int w = 0, h = 0;
        const Bytes turned = Transform(picture, 1280, 720, degrees, false, false, &w, &h);
        // Fit: 720 x 1280 upright in 640 x 480 is 270 columns from x = 185.
        backend_->setRenderMode(kZVRenderModeFit);
        backend_->setRenderRotate(degrees);
        Bytes shown = Draw(picture.data(), 1280, 720, kZVPixelBGRA32);
        EXPECT_LE(MaxDifference(SubRect(shown, kWidth, 187, 2, 266, 476),
                                Inner(Scale(turned, w, h, 270, 480), 270, 480, 2)),
                  kSampleTolerance);
        EXPECT_TRUE(AllBlack(SubRect(shown, kWidth, 0, 0, 184, 480)));
        EXPECT_TRUE(AllBlack(SubRect(shown, kWidth, 456, 0, 184, 480)));
        // Fill: the middle 480 x 640 * 720 / 480 rows of the upright picture.
        backend_->setRenderMode(kZVRenderModeFill);
        shown = Draw(picture.data(), 1280, 720, kZVPixelBGRA32);
        const int rows = 480 * 720 / 640;  // of the upright 720 x 1280
        const Bytes middle = SubRect(turned, w, 0, (1280 - rows) / 2, 720, rows);
        EXPECT_LE(MaxDifference(Inner(shown, 640, 480, 2),
                                Inner(Scale(middle, 720, rows, 640, 480), 640, 480, 2)),
                  kSampleTolerance);
    }
}

TEST_F(DirectXWindow, RenderMirrorsAndUnknownModes) {
    const Bytes picture = Gradient(640, 480);
    backend_->setRenderYMirror(true);
    Bytes shown = Draw(picture.data(), 640, 480, kZVPixelBGRA32);
    int w = 0, h = 0;
    EXPECT_LE(
        MaxDifference(Inner(shown, 640, 480, 2),
                      Inner(Transform(picture, 640, 480, 0, true, false, &w, &h), 640, 480, 2)),
        kSampleTolerance);
    backend_->setRenderYMirror(false);
    backend_->setRenderXMirror(true);
    shown = Draw(picture.data(), 640, 480, kZVPixelBGRA32);
    EXPECT_LE(
        MaxDifference(Inner(shown, 640, 480, 2),
                      Inner(Transform(picture, 640, 480, 0, false, true, &w, &h), 640, 480, 2)),
        kSampleTolerance);
    // A mode without a layout leaves the window cleared.
    backend_->setRenderMode(3);
    EXPECT_TRUE(AllBlack(Draw(picture.data(), 640, 480, kZVPixelBGRA32)));
}

TEST_F(DirectXWindow, ChangingToI420RebuildsTheShaderWithTheRedBlueExchange) {
    // A flat orange in NV12, then the same in I420: both must show orange.
    const int w = 64, h = 48;
    Bytes orange(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < orange.size(); i += 4) {
        orange[i] = 30;
        orange[i + 1] = 140;
        orange[i + 2] = 230;
        orange[i + 3] = 255;
    }
    Bytes i420(w * h * 3 / 2), nv12(w * h * 3 / 2);
    libyuv::ARGBToI420(orange.data(), w * 4, i420.data(), w, &i420[w * h], w / 2,
                       &i420[w * h * 5 / 4], w / 2, w, h);
    libyuv::ARGBToNV12(orange.data(), w * 4, nv12.data(), w, &nv12[w * h], w, w, h);
    Bytes expected(orange.size());
    libyuv::I420ToARGB(i420.data(), w, &i420[w * h], w / 2, &i420[w * h * 5 / 4], w / 2,
                       expected.data(), w * 4, w, h);
    backend_->setRenderMode(kZVRenderModeFill);
    const int x = kWidth / 2, y = kHeight / 2;
    const Bytes centre = SubRect(expected, w, w / 2, h / 2, 1, 1);
    for (int format : {kZVPixelNV12, kZVPixelI420}) {
        SCOPED_TRACE(format);
        const Bytes& input = format == kZVPixelNV12 ? nv12 : i420;
        const Bytes shown = Draw(input.data(), w, h, format);
        EXPECT_EQ(backend_->swapsRedBlue(), format == kZVPixelI420);
        EXPECT_LE(MaxDifference(SubRect(shown, kWidth, x, y, 1, 1), centre), kSampleTolerance);
    }
}

TEST_F(DirectXWindow, AShaderThatFailsToCompileLeavesItsMessagesInAFile) {
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    std::unique_ptr<CZVMDXRenderer> renderer = CZVMDXRenderer::Create(window_, 320, 240);
    ASSERT_TRUE(renderer);
    EXPECT_FALSE(renderer->InitializeShader("#version 120\nvoid main() { nonsense; }\n",
                                            "#version 120\nvoid main() {}\n"));
    EXPECT_FALSE(peers::ReadText(dir.File("shader-error.txt")).empty());
    const std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_NE(log.find("Error compiling shader.  Check shader-error.txt for message."),
              std::string::npos)
        << log;
    // The built-in programs compile again on the same device.
    EXPECT_TRUE(renderer->InitializeShader(true));
}

TEST(DirectXSetup, AWindowThatIsNotThereLeavesTheBackEndUnavailable) {
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    CZVMDXPreprocessor backend;
    backend.setRender(0, 320, 240, 0, 0);
    EXPECT_FALSE(backend.isAvailable());
    backend.setRender(0x7ffffff, 320, 240, 0, 0);
    EXPECT_FALSE(backend.isAvailable());
    const std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_NE(log.find("Could not initialize Direct3D."), std::string::npos) << log;
    // Pictures still go through without a renderer.
    const Bytes picture = Gradient(32, 32);
    EXPECT_EQ(
        backend.processFrame(picture.data(), 32, 32, kZVPixelBGRA32, kZVPixelNone, true, false), 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool ok = false;
    const auto server = preprocessor_test::EnsureDisplay(800, 600, &ok);
    return ok ? preprocessor_test::RunOnOwnThread([] { return RUN_ALL_TESTS(); }) : 1;
}
