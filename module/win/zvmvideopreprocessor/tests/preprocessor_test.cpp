// The video preprocessor facade and its GDI+ back end. Layouts are read
// back from a window on a private Xvfb; every picture is compared with a
// reference the test computes itself with libyuv and OpenCV calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "CZVMVideoPreprocessor.h"
#include "PictureSupport.h"
#include "gdiplus/CZVMGDIPlusPreprocessor.h"
#include "libyuv.h"
#include "peers/files.h"
#include "peers/process.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"
#include "peers/yuv.h"

namespace {

using namespace preprocessor_test;

// Within 2 of 255 per channel where scaling is involved.
constexpr int kScaleTolerance = 2;

// Converts a tightly packed I420 buffer (Y plane of width*height, then U and V of a quarter each)
// to libyuv ARGB, which lies in memory as B, G, R, A, the order the back end's 32-bit output is
// compared in. For 64 x 48, U starts at byte 3072 and V at 3840. Width must be even for the
// width/2 chroma strides.
Bytes I420ToBgra(const Bytes& i420, int width, int height) {
    Bytes out(static_cast<size_t>(width) * height * 4);
    const uint8_t* y = i420.data();
    const uint8_t* u = y + width * height;
    const uint8_t* v = u + width * height / 4;
    libyuv::I420ToARGB(y, width, u, width / 2, v, width / 2, out.data(), width * 4, width, height);
    return out;
}

// A back end with an output listener and no window.
struct OffscreenBackend {
    // The output size and listener are set before any frame, so every processFrame call in the
    // tests below scales to this size and hands its result to output.
    explicit OffscreenBackend(int output_width, int output_height) {
        backend.setRender(0, 0, 0, 0, 0);
        backend.setOutputFrameSize(output_width, output_height);
        backend.setListener(&output);
    }
    CZVMGDIPlusPreprocessor backend;
    Output output;
};

// Before selectPreprocessor the facade has no back end, so each call is skipped. After selecting,
// settings given between the two selections must survive the second selection: the 64 x 48 capture
// comes out at 32 x 24.
TEST(VideoPreprocessorFacade, SelectsGdiplusOnceAndForwardsOnlyWithABackEnd) {
    CZVMVideoPreprocessor facade;
    Output output;
    const Bytes picture = TestI420(64, 48, 1);
    // No back end: everything is skipped.
    EXPECT_FALSE(facade.isAvailable());
    facade.setOutputFrameSize(64, 48);
    facade.setListener(&output);
    // The result is 0 even though nothing was forwarded, so a caller cannot tell a skipped capture
    // from a handled one by the return value.
    EXPECT_EQ(facade.onCaptureVideo(picture.data(), 64, 48, kZVPixelI420, kZVPixelRGBA32), 0);
    facade.onProcessedFrame(picture.data(), 64, 48, kZVPixelI420, 0);
    EXPECT_EQ(facade.initRenderContext(), 0);
    EXPECT_EQ(output.frames, 0);

    // The order is set before selecting, and with 0 the selection is expected to yield the GDI+
    // kind.
    facade.setPreprocessorOrder(0);
    // A zero-sized rectangle reaches the back end unchanged.
    ASSERT_TRUE(facade.selectPreprocessor(0, RECT{0, 0, 0, 0}));
    EXPECT_EQ(facade.selectedKind(), kZVPreprocessorGDIPlus);
    EXPECT_TRUE(facade.isAvailable());
    facade.setOutputFrameSize(32, 24);
    facade.setListener(&output);

    // A second selection keeps the back end with its settings.
    ASSERT_TRUE(facade.selectPreprocessor(0, RECT{0, 0, 640, 480}));
    EXPECT_EQ(facade.onCaptureVideo(picture.data(), 64, 48, kZVPixelI420, kZVPixelRGBA32), 0);
    ASSERT_EQ(output.frames, 1);
    EXPECT_EQ(output.width, 32);
    EXPECT_EQ(output.height, 24);
    EXPECT_EQ(output.format, kZVPixelRGBA32);

    // Handed-back pictures go through with input and output in one format.
    facade.onProcessedFrame(picture.data(), 64, 48, kZVPixelI420, 0);
    ASSERT_EQ(output.frames, 2);
    EXPECT_EQ(output.format, kZVPixelI420);
    // release does not drop the selection: the facade still reports a back end afterwards.
    facade.release();
    EXPECT_TRUE(facade.isAvailable());
}

// Run by the next test in a fresh process of this program: the first
// forwarded pictures of a process, with the settings store it names.
TEST(VideoPreprocessorFacadeChild, DISABLED_ForwardsThreePictures) {
    // The DISABLED_ prefix keeps this out of ordinary runs. The parent test starts it with a
    // filter naming only this suite and the flag that runs disabled tests.
    const Bytes picture = TestI420(32, 32, 2);
    CZVMVideoPreprocessor facade;
    facade.setPreprocessorOrder(0);
    ASSERT_TRUE(facade.selectPreprocessor(0, RECT{0, 0, 32, 32}));
    // Three pictures are sent, but the parent expects at most one diagnostic line, so only the
    // first picture of the process writes it.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(facade.onCaptureVideo(picture.data(), 32, 32, kZVPixelI420, kZVPixelNone), 0);
}

// Each pass runs a child that re-executes this binary, so any once-per-process state starts fresh.
// The settings file, in registry export form, names the temp dir as DiagnosticFolder; the child is
// pointed at it through an environment variable.
TEST(VideoPreprocessorFacade, FirstPictureLeavesOneDiagnosticLineWhileTheMarkerExists) {
    peers::TempDir dir;
    const std::string settings = dir.File("settings.reg");
    ASSERT_TRUE(peers::WriteText(settings,
                                 "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                 "\"DiagnosticFolder\"=\"" +
                                     dir.path() + "\"\n"));
    // Once per process: each run is a fresh process of this program.
    for (bool marker : {false, true}) {
        // Only on the second pass does an empty outlog_direct.txt exist in that folder, and only
        // then is the diagnostic file expected to hold its one line; on the first pass it must
        // read as empty.
        if (marker) {
            ASSERT_TRUE(peers::WriteText(dir.File("outlog_direct.txt"), ""));
        }
        // setenv runs inside the child, so the parent's environment is untouched. execl replaces
        // the child with this same program; the 127 is returned only if execl fails, which makes
        // the result check below fail.
        int result = peers::RunInChild([&] {
            setenv("PAVOK_REGISTRY_FILE", settings.c_str(), 1);
            execl("/proc/self/exe", "preprocessor_test",
                  "--gtest_filter=VideoPreprocessorFacadeChild.*",
                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            return 127;
        });
        ASSERT_EQ(result, 0);
        EXPECT_EQ(peers::ReadText(dir.File("ZVPreProcessDrawFrame.txt")),
                  marker ? "ZVCCaptureAndEnc::onCaptureVideo: useTs[0]\t\n" : "");
    }
}

// Bit 0 of the column sets setRenderYMirror and bit 1 setRenderXMirror, which the column comment
// calls left-right and upside down. Angles outside 0, 90, 180 and 270 give 0 in every column, the
// same value as no turn. As a worked case, 180 degrees with both mirrors gives 0, since a half
// turn plus both flips cancels out; 90 with a left-right mirror and 270 upside down both give 5.
TEST(GdiplusPreprocessor, RotateFlipValueFollowsRotationAndMirrors) {
    // Columns: neither, left-right mirror, upside down, both.
    const struct {
        int degrees;
        int values[4];
    } table[] = {
        {0, {0, 4, 6, 2}},   {90, {1, 5, 7, 3}}, {180, {2, 6, 4, 0}},
        {270, {3, 7, 5, 1}}, {45, {0, 0, 0, 0}}, {-90, {0, 0, 0, 0}},
    };
    CZVMGDIPlusPreprocessor backend;
    for (const auto& row : table) {
        for (int column = 0; column < 4; column++) {
            backend.setRenderRotate(row.degrees);
            backend.setRenderYMirror(column & 1);
            backend.setRenderXMirror(column & 2);
            EXPECT_EQ(backend.rotateFlip(), row.values[column])
                << row.degrees << " degrees, column " << column;
        }
    }
}

// A half turn plus a left-right mirror equals a plain upside-down flip, which is the
// gdiplus::Rotate180FlipX value (6 in the table above). Input and output are both 64 x 48, so no
// scaling is involved and the difference must be exactly 0.
TEST(GdiplusPreprocessor, RotationWithMirrorTurnsTheOutputUpsideDown) {
    OffscreenBackend b(64, 48);
    b.backend.setRenderRotate(180);
    b.backend.setRenderYMirror(true);
    ASSERT_EQ(b.backend.rotateFlip(), gdiplus::Rotate180FlipX);
    const Bytes picture = TestI420(64, 48, 3);
    ASSERT_EQ(
        b.backend.processFrame(picture.data(), 64, 48, kZVPixelI420, kZVPixelRGBA32, true, false),
        0);
    ASSERT_EQ(b.output.frames, 1);
    Bytes expected(64 * 48 * 4);
    const Bytes bgra = I420ToBgra(picture, 64, 48);
    // A negative height makes libyuv read the source bottom-up, which turns the copy upside down.
    libyuv::ARGBCopy(bgra.data(), 64 * 4, expected.data(), 64 * 4, 64, -48);
    EXPECT_EQ(MaxDifference(b.output.picture, expected), 0);
}

TEST(GdiplusPreprocessor, MirroredPictureAtTheOutputSizeIsExactlyItsMirrorInI420) {
    // A mirrored camera published at its own size: nothing is scaled, so
    // the encoder gets the camera's own samples, mirrored, picture after
    // picture.
    OffscreenBackend b(64, 48);
    b.backend.setRenderYMirror(true);
    const Bytes picture = TestI420(64, 48, 7);
    // A second round must give the same exact bytes, so nothing the first call leaves behind may
    // change the result.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(
            b.backend.processFrame(picture.data(), 64, 48, kZVPixelI420, kZVPixelI420, true, false),
            0);
    }
    ASSERT_EQ(b.output.frames, 2);
    ASSERT_EQ(b.output.width, 64);
    const Bytes expected =
        peers::TurnedI420(picture.data(), 64, 48, peers::YuvLayout::kI420, true, false);
    ASSERT_EQ(b.output.picture.size(), expected.size());
    EXPECT_EQ(MaxByteDifference(b.output.picture, expected), 0);
}

// Every turn a camera takes at its own size (its mirror, a bottom-up
// picture upside down, both), from every layout a camera gives. A YUV
// picture reaches the encoder as its own samples only moved: not through
// 32 bits and back, and not from a 32-bit conversion handed in with it
// (the host's). A 32-bit picture is converted once, read where it lies,
// and gives the bytes of turning it first and converting it after.
TEST(GdiplusPreprocessor, TurnedPicturesAtTheOutputSizeAreExactlyTheirTurnsInI420) {
    const int w = 64, h = 48;
    const Bytes yuv = TestI420(w, h, 11);  // read as each YUV layout in turn
    // The alpha bytes are random. ARGBToI420 ignores alpha, so any alpha handling in the back end
    // must not change the expected planes.
    Bytes bgra_input = Noise(static_cast<size_t>(w) * h * 4, 12);  // alpha not opaque
    // Deliberately not the YUV picture's conversion: an output made from
    // it would show.
    const Bytes handed = Noise(static_cast<size_t>(w) * h * 4, 13);
    // Builds the expectation for 32-bit input by turning first (ARGBMirror for the mirror, a
    // negative height for upside down) and then one ARGBToI420. For 64 x 48, U lies at 3072, V at
    // 3840 and the buffer holds 4608 bytes.
    const auto from_bgra = [&](bool mirror, bool upside_down) {
        Bytes turned(static_cast<size_t>(w) * h * 4), expected(w * h * 3 / 2);
        if (mirror)
            libyuv::ARGBMirror(bgra_input.data(), w * 4, turned.data(), w * 4, w,
                               upside_down ? -h : h);
        else
            libyuv::ARGBCopy(bgra_input.data(), w * 4, turned.data(), w * 4, w,
                             upside_down ? -h : h);
        uint8_t* y = expected.data();
        libyuv::ARGBToI420(turned.data(), w * 4, y, w, y + w * h, w / 2, y + w * h * 5 / 4, w / 2,
                           w, h);
        return expected;
    };
    // The inner closure keeps the layout by value but reads yuv by reference, so yuv must outlive
    // the sources table; it does, both living in this test.
    const auto planes_of = [&](peers::YuvLayout layout) {
        return [&, layout](bool mirror, bool upside_down) {
            return peers::TurnedI420(yuv.data(), w, h, layout, mirror, upside_down);
        };
    };
    const struct {
        const char* name;
        const uint8_t* data;
        int format;
        const uint8_t* converted;
        std::function<Bytes(bool, bool)> expected;
    } sources[] = {
        {"I420", yuv.data(), kZVPixelI420, nullptr, planes_of(peers::YuvLayout::kI420)},
        {"YV12", yuv.data(), kZVPixelYV12, nullptr, planes_of(peers::YuvLayout::kYV12)},
        {"NV12", yuv.data(), kZVPixelNV12, nullptr, planes_of(peers::YuvLayout::kNV12)},
        {"NV21", yuv.data(), kZVPixelNV21, nullptr, planes_of(peers::YuvLayout::kNV21)},
        {"I420 with the host's conversion handed in", yuv.data(), kZVPixelI420, handed.data(),
         planes_of(peers::YuvLayout::kI420)},
        {"32-bit input", bgra_input.data(), kZVPixelBGRA32, nullptr, from_bgra},
    };
    for (const auto& source : sources) {
        for (int turn = 0; turn < 4; turn++) {
            // Turn 0 is neither, 1 is mirror, 2 is upside down and 3 is both.
            const bool mirror = turn & 1, upside_down = turn & 2;
            SCOPED_TRACE(std::string(source.name) + ", mirror " + std::to_string(mirror) +
                         ", upside down " + std::to_string(upside_down));
            // A fresh back end per case keeps one case's mirror settings from reaching the next.
            OffscreenBackend b(w, h);
            b.backend.setRenderYMirror(mirror);
            // XMirror gives the upside-down turn, matching the rotate-flip table's columns.
            b.backend.setRenderXMirror(upside_down);
            // Only the source with a handed-in conversion goes through processConvertedFrame; all
            // others use processFrame with the same flags.
            const int result =
                source.converted
                    ? b.backend.processConvertedFrame(source.data, source.converted, w, h,
                                                      source.format, kZVPixelI420, true, true)
                    : b.backend.processFrame(source.data, w, h, source.format, kZVPixelI420, true,
                                             true);
            ASSERT_EQ(result, 0);
            ASSERT_EQ(b.output.frames, 1);
            const Bytes expected = source.expected(mirror, upside_down);
            ASSERT_EQ(b.output.picture.size(), expected.size());
            EXPECT_EQ(MaxByteDifference(b.output.picture, expected), 0);
        }
    }
}

// An effect needs the 32-bit picture: with beauty on, a mirrored I420
// camera at its own size is converted, smoothed, mirrored and converted
// back, as without the short road.
TEST(GdiplusPreprocessor, BeautifiedPictureAtTheOutputSizeTakesTheThirtyTwoBitRoad) {
    // With beauty style 1 and level 5, the expected path is: convert to 32 bits, apply a 3 x 3
    // Gaussian with reflected borders, mirror, then ARGBToI420. The final check shows the result
    // differs from a mirror of the raw planes, so the plane-only path was not taken.
    const int w = 64, h = 48;
    OffscreenBackend b(w, h);
    b.backend.setRenderYMirror(true);
    b.backend.setBeautyStyle(1);
    b.backend.setBeautyLevel(5);
    const Bytes picture = TestI420(w, h, 15);
    ASSERT_EQ(b.backend.processFrame(picture.data(), w, h, kZVPixelI420, kZVPixelI420, true, true),
              0);
    ASSERT_EQ(b.output.frames, 1);
    Bytes smoothed = I420ToBgra(picture, w, h);
    cv::Mat matrix(h, w, CV_8UC4, smoothed.data());
    cv::GaussianBlur(matrix, matrix, cv::Size(3, 3), 0, 0, cv::BORDER_REFLECT_101);
    Bytes mirrored(static_cast<size_t>(w) * h * 4), expected(w * h * 3 / 2);
    libyuv::ARGBMirror(smoothed.data(), w * 4, mirrored.data(), w * 4, w, h);
    uint8_t* y = expected.data();
    libyuv::ARGBToI420(mirrored.data(), w * 4, y, w, y + w * h, w / 2, y + w * h * 5 / 4, w / 2, w,
                       h);
    ASSERT_EQ(b.output.picture.size(), expected.size());
    EXPECT_EQ(MaxByteDifference(b.output.picture, expected), 0);
    EXPECT_GT(MaxByteDifference(
                  b.output.picture,
                  peers::TurnedI420(picture.data(), w, h, peers::YuvLayout::kI420, true, false)),
              0);
}

TEST(GdiplusPreprocessor, OutputCarriesCropAndRenderTransformButNotOutputMirrors) {
    // Worked numbers: the 640 x 360 crop at (100, 50) fits inside 1280 x 720. A 90-degree turn
    // makes it 360 x 640, then it is mirrored left-right and halved to 180 x 320. The expectation
    // leaves out the output mirrors and the 270 output rotation, so these must not reach the
    // listener's picture.
    OffscreenBackend b(180, 320);
    b.backend.setCrop(100, 50, 640, 360);
    b.backend.setRenderRotate(90);
    b.backend.setRenderYMirror(true);
    b.backend.setOutputYMirror(true);
    b.backend.setOutputXMirror(true);
    b.backend.setOutputRotate(270);
    const Bytes picture = TestI420(1280, 720, 4);
    ASSERT_EQ(b.backend.processFrame(picture.data(), 1280, 720, kZVPixelI420, kZVPixelRGBA32, true,
                                     false),
              0);
    ASSERT_EQ(b.output.frames, 1);
    ASSERT_EQ(b.output.width, 180);
    ASSERT_EQ(b.output.height, 320);

    // The crop is taken from the 32-bit conversion, so the crop, rotation and mirror are compared
    // in B, G, R, A order.
    const Bytes cropped = SubRect(I420ToBgra(picture, 1280, 720), 1280, 100, 50, 640, 360);
    Bytes rotated(640 * 360 * 4), mirrored(640 * 360 * 4);
    libyuv::ARGBRotate(cropped.data(), 640 * 4, rotated.data(), 360 * 4, 640, 360,
                       libyuv::kRotate90);
    libyuv::ARGBMirror(rotated.data(), 360 * 4, mirrored.data(), 360 * 4, 360, 640);
    const Bytes expected = Scale(mirrored, 360, 640, 180, 320);
    EXPECT_LE(MaxDifference(b.output.picture, expected), kScaleTolerance);
    // Output in GDI+'s memory order: B, G, R, then an opaque A.
    EXPECT_EQ(b.output.picture[3], 255);
}

TEST(GdiplusPreprocessor, I420OutputIsTheScaledPictureThroughArgbToI420) {
    // The expectation scales in 32 bits before ARGBToI420, so the I420 output must follow that
    // order within the scale tolerance. For 640 x 360, U starts at 230400 and V at 288000, in a
    // 345600-byte buffer.
    OffscreenBackend b(640, 360);
    const Bytes picture = TestI420(1280, 720, 5);
    ASSERT_EQ(
        b.backend.processFrame(picture.data(), 1280, 720, kZVPixelI420, kZVPixelI420, true, false),
        0);
    ASSERT_EQ(b.output.frames, 1);
    EXPECT_EQ(b.output.format, kZVPixelI420);
    const Bytes scaled = Scale(I420ToBgra(picture, 1280, 720), 1280, 720, 640, 360);
    Bytes expected(640 * 360 * 3 / 2);
    uint8_t* y = expected.data();
    libyuv::ARGBToI420(scaled.data(), 640 * 4, y, 640, y + 640 * 360, 320, y + 640 * 360 * 5 / 4,
                       320, 640, 360);
    // The tolerance is checked byte by byte over all three planes, not per pixel.
    int worst = 0;
    for (size_t i = 0; i < expected.size(); i++)
        worst = std::max(worst, std::abs(int{expected[i]} - int{b.output.picture[i]}));
    EXPECT_LE(worst, kScaleTolerance);

    // Formats other than I420 and B, G, R, A hand nothing over; no output
    // format asks for nothing.
    for (int format : {kZVPixelRGB24, kZVPixelYUY2, kZVPixelNone}) {
        // The return value is not checked here; only the unchanged frame count is.
        b.backend.processFrame(picture.data(), 1280, 720, kZVPixelI420, format, true, false);
        EXPECT_EQ(b.output.frames, 1) << format;
    }
}

TEST(GdiplusPreprocessor, EveryInputFormatConvertsAsItsLibyuvCall) {
    // A single noise buffer of w*h*4 bytes is large enough for every format below. In libyuv, RAW
    // is R, G, B in memory and RGB24 is B, G, R. The unnamed 42 is expected to convert like
    // kZVPixelRGB24, and both BGR24 values like RGB24ToARGB.
    const int w = 64, h = 48;
    const Bytes source = Noise(w * h * 4, 6);
    const uint8_t* s = source.data();
    const int plane = w * h;
    using Convert = std::function<void(uint8_t*)>;
    const struct {
        int format;
        Convert reference;
    } cases[] = {
        {kZVPixelI420,
         [&](uint8_t* out) {
             libyuv::I420ToARGB(s, w, s + plane, w / 2, s + plane * 5 / 4, w / 2, out, w * 4, w, h);
         }},
        {kZVPixelNV12,
         [&](uint8_t* out) { libyuv::NV12ToARGB(s, w, s + plane, w, out, w * 4, w, h); }},
        {kZVPixelNV21,
         [&](uint8_t* out) { libyuv::NV21ToARGB(s, w, s + plane, w, out, w * 4, w, h); }},
        {kZVPixelYUY2, [&](uint8_t* out) { libyuv::YUY2ToARGB(s, w * 2, out, w * 4, w, h); }},
        {kZVPixelRGB24, [&](uint8_t* out) { libyuv::RAWToARGB(s, w * 3, out, w * 4, w, h); }},
        {42, [&](uint8_t* out) { libyuv::RAWToARGB(s, w * 3, out, w * 4, w, h); }},
        {kZVPixelRGBA32, [&](uint8_t* out) { libyuv::ABGRToARGB(s, w * 4, out, w * 4, w, h); }},
        {kZVPixelBGR24, [&](uint8_t* out) { libyuv::RGB24ToARGB(s, w * 3, out, w * 4, w, h); }},
        {kZVPixelBGR24Alt, [&](uint8_t* out) { libyuv::RGB24ToARGB(s, w * 3, out, w * 4, w, h); }},
        {kZVPixelBGRA32,
         [&](uint8_t* out) {
             // B, G, R, A input is copied as is, except that its alpha is forced to opaque.
             memcpy(out, s, plane * 4);
             for (int i = 0; i < plane; i++)
                 out[i * 4 + 3] = 255;  // its own alpha becomes opaque
         }},
        {kZVPixelYV12,
         [&](uint8_t* out) {
             // YV12 is read with the same call as I420, but with the two chroma plane pointers
             // swapped, since V comes first.
             libyuv::I420ToARGB(s, w, s + plane * 5 / 4, w / 2, s + plane, w / 2, out, w * 4, w, h);
         }},
    };
    for (const auto& c : cases) {
        OffscreenBackend b(w, h);
        ASSERT_EQ(b.backend.processFrame(s, w, h, c.format, kZVPixelRGBA32, true, false), 0);
        ASSERT_EQ(b.output.frames, 1) << c.format;
        Bytes expected(plane * 4);
        c.reference(expected.data());
        EXPECT_EQ(MaxDifference(b.output.picture, expected, true), 0) << "format " << c.format;
    }
}

TEST(GdiplusPreprocessor, RefusesNullAndUnusablePicturesWithALogLine) {
    peers::TempDir dir;
    // The working folder is switched to the temp dir, so the back end's run log is written there
    // and read back below.
    peers::WorkingFolder here(dir.path());
    OffscreenBackend b(32, 32);
    // The buffer is 34 x 34, so the 33 x 32 call below does not read past the end; that call is
    // refused because of its odd width, not because of a short buffer.
    const Bytes picture = TestI420(34, 34, 7);
    EXPECT_EQ(b.backend.processFrame(nullptr, 32, 32, kZVPixelI420, kZVPixelRGBA32, true, true),
              -1);
    // Sizes the conversions cannot take.
    EXPECT_EQ(
        b.backend.processFrame(picture.data(), 0, 32, kZVPixelI420, kZVPixelRGBA32, true, true),
        -1);
    EXPECT_EQ(
        b.backend.processFrame(picture.data(), 33, 32, kZVPixelI420, kZVPixelRGBA32, true, true),
        -1);
    EXPECT_EQ(b.output.frames, 0);
    const std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_NE(log.find("inData is NULL, can't process!"), std::string::npos) << log;
}

// Process runs the picture through a back end whose output size equals its own, with the beauty
// flag (the last processFrame argument) on.
class GdiplusBeauty : public ::testing::Test {
protected:
    // The picture after the back end with these settings (beauty flag on),
    // as B, G, R, A at its own size.
    Bytes Process(const Bytes& bgra, int w, int h, int style, int beauty, int whiteness) {
        OffscreenBackend b(w, h);
        b.backend.setBeautyStyle(style);
        b.backend.setBeautyLevel(beauty);
        b.backend.setWhitenessLevel(whiteness);
        EXPECT_EQ(
            b.backend.processFrame(bgra.data(), w, h, kZVPixelBGRA32, kZVPixelRGBA32, true, true),
            0);
        return b.output.picture;
    }
    // Opaque forces alpha to 255, because B, G, R, A input comes out with opaque alpha; otherwise
    // an untouched picture could not compare equal.
    Bytes Opaque(int w, int h, uint32_t seed) {
        Bytes bgra = Noise(static_cast<size_t>(w) * h * 4, seed);
        for (size_t i = 3; i < bgra.size(); i += 4)
            bgra[i] = 255;
        return bgra;
    }
};

TEST_F(GdiplusBeauty, LevelsThatChangeNothingLeaveThePictureAlone) {
    const Bytes picture = Opaque(64, 64, 8);
    const Bytes small = Opaque(24, 24, 9);
    // Level 0 with whiteness 0 must return the exact input bytes.
    EXPECT_EQ(Process(picture, 64, 64, 0, 0, 0), picture);
    EXPECT_EQ(Process(picture, 64, 64, 1, 3, 0), picture);   // a 1 x 1 blur only copies
    EXPECT_EQ(Process(picture, 64, 64, -1, 9, 9), picture);  // style off
    EXPECT_EQ(Process(small, 24, 24, 1, 9, 9), small);       // too small
    EXPECT_NE(Process(picture, 64, 64, 1, 5, 0), picture);

    // Without the beauty flag nothing is applied.
    OffscreenBackend b(64, 64);
    b.backend.setBeautyStyle(1);
    b.backend.setBeautyLevel(9);
    b.backend.processFrame(picture.data(), 64, 64, kZVPixelBGRA32, kZVPixelRGBA32, true, false);
    EXPECT_EQ(b.output.picture, picture);
}

// cloning keeps the input intact for Process. Size 3 x 3 with sigma 0 lets OpenCV derive sigma
// from the kernel size. The blur covers alpha too, but an all-255 channel stays 255. Style 0 and
// style 1 with level 5 are both expected to blur.
TEST_F(GdiplusBeauty, BeautyFiveIsAThreeByThreeGaussianBlurWithReflectedBorders) {
    const Bytes picture = Opaque(64, 40, 10);
    cv::Mat expected = cv::Mat(40, 64, CV_8UC4, const_cast<uint8_t*>(picture.data())).clone();
    cv::GaussianBlur(expected, expected, cv::Size(3, 3), 0, 0, cv::BORDER_REFLECT_101);
    const Bytes got = Process(picture, 64, 40, 0, 5, 0);
    EXPECT_EQ(got, Bytes(expected.data, expected.data + expected.total() * 4));
}

TEST_F(GdiplusBeauty, WhitenessMapsColoursThroughItsCurveAndKeepsAlpha) {
    // Colour bytes cycle through (i*7) % 256, so many input values are hit; every fourth byte is
    // alpha at 255.
    Bytes picture(64 * 64 * 4);
    for (size_t i = 0; i < picture.size(); i++)
        picture[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : (i * 7) % 256);
    for (int whiteness : {1, 4, 9}) {
        Bytes expected = picture;
        for (size_t i = 0; i < expected.size(); i++) {
            if (i % 4 == 3)
                continue;
            // The curve's exponent is 1 - whiteness/20, and an exponent below 1 brightens. For
            // whiteness 4 and a byte of 128: 255 * (128/255)^0.8 is about 146.9, which rounds to
            // 147.
            const double curve = 255.0 * std::pow(picture[i] / 255.0, 1.0 - whiteness / 20.0);
            expected[i] = static_cast<uint8_t>(std::lround(curve));
        }
        EXPECT_EQ(Process(picture, 64, 64, 0, 0, whiteness), expected) << whiteness;
    }
}

// Pictures drawn into a 640 x 480 window on a private Xvfb and read back.
class GdiplusWindow : public ::testing::Test {
protected:
    // DISPLAY is set before the back end is created, so its own display connection also goes to
    // this private server.
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        screen_.reset(new peers::XScreen(xvfb_.display()));
        ASSERT_TRUE(screen_->ok());
        window_ = screen_->CreateWindow(0, 0, kWidth, kHeight, 0x4080c0, "preview");
        screen_->Map(window_);
        backend_.reset(new CZVMGDIPlusPreprocessor());
        // The back end draws into the 640 x 480 window at those sizes.
        backend_->setRender(window_, kWidth, kHeight, 0, 0);
    }
    void TearDown() override {
        backend_.reset();  // its display connection goes before the server
        screen_.reset();
    }
    // No output format is requested, so only the window is drawn; the whole window is then read
    // back.
    Bytes Draw(const Bytes& i420, int w, int h) {
        EXPECT_EQ(
            backend_->processFrame(i420.data(), w, h, kZVPixelI420, kZVPixelNone, true, false), 0);
        return screen_->ReadWindow(window_, 0, 0, kWidth, kHeight);
    }

    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;
    peers::Xvfb xvfb_{800, 600};
    std::unique_ptr<peers::XScreen> screen_;
    uint64_t window_ = 0;
    std::unique_ptr<CZVMGDIPlusPreprocessor> backend_;
};

// Fit mode scales 1280 x 720 by min(640/1280, 480/720) = 0.5, giving 640 x 360 and (480 - 360) / 2
// = 60 rows of black above and below.
TEST_F(GdiplusWindow, FitModeCentresThePictureBetweenBlackBars) {
    const Bytes picture = TestI420(1280, 720, 11);
    const Bytes shown = Draw(picture, 1280, 720);
    ASSERT_EQ(shown.size(), size_t{kWidth} * kHeight * 4);
    const Bytes expected = Scale(I420ToBgra(picture, 1280, 720), 1280, 720, 640, 360);
    EXPECT_LE(MaxDifference(SubRect(shown, kWidth, 0, 60, 640, 360), expected), kScaleTolerance);
    EXPECT_TRUE(AllBlack(SubRect(shown, kWidth, 0, 0, 640, 60)));
    EXPECT_TRUE(AllBlack(SubRect(shown, kWidth, 0, 420, 640, 60)));

    // A new size repaints the bars: 480 x 480 leaves 80 columns each side.
    const Bytes square = TestI420(480, 480, 12);
    // The 480 x 480 square fits at scale 1 and leaves (640 - 480) / 2 = 80 columns each side.
    // Those columns must now be black, so the earlier picture's pixels there must have been
    // painted over.
    const Bytes reshown = Draw(square, 480, 480);
    EXPECT_LE(
        MaxDifference(SubRect(reshown, kWidth, 80, 0, 480, 480), I420ToBgra(square, 480, 480)),
        kScaleTolerance);
    EXPECT_TRUE(AllBlack(SubRect(reshown, kWidth, 0, 0, 80, 480)));
    EXPECT_TRUE(AllBlack(SubRect(reshown, kWidth, 560, 0, 80, 480)));
}

TEST_F(GdiplusWindow, FillModeStretchesTheMiddleColumnsOverTheWindow) {
    // Fill mode scales by max(640/1280, 480/720) = 2/3. Only 640 / (2/3) = 960 source columns fit,
    // so 160 are cut from each side.
    backend_->setRenderMode(kZVRenderModeFill);
    const Bytes picture = TestI420(1280, 720, 13);
    const Bytes shown = Draw(picture, 1280, 720);
    const Bytes middle = SubRect(I420ToBgra(picture, 1280, 720), 1280, 160, 0, 960, 720);
    EXPECT_LE(MaxDifference(shown, Scale(middle, 960, 720, 640, 480)), kScaleTolerance);
}

// A previewed camera at the encode size: the window shows the mirrored
// 32-bit picture, and the encoder still gets the camera's own samples,
// mirrored.
TEST_F(GdiplusWindow, PreviewIsDrawnWhileTheOutputComesFromTheCameraPlanes) {
    // The output is requested at the window size, so nothing is scaled. The I420 output must be
    // exactly the mirrored planes, while the window shows the mirrored 32-bit picture within the
    // scale tolerance.
    Output output;
    backend_->setOutputFrameSize(kWidth, kHeight);
    backend_->setListener(&output);
    backend_->setRenderYMirror(true);
    const Bytes picture = TestI420(kWidth, kHeight, 16);
    ASSERT_EQ(backend_->processFrame(picture.data(), kWidth, kHeight, kZVPixelI420, kZVPixelI420,
                                     true, false),
              0);
    ASSERT_EQ(output.frames, 1);
    EXPECT_EQ(
        MaxByteDifference(output.picture, peers::TurnedI420(picture.data(), kWidth, kHeight,
                                                            peers::YuvLayout::kI420, true, false)),
        0);
    Bytes mirrored(size_t{kWidth} * kHeight * 4);
    libyuv::ARGBMirror(I420ToBgra(picture, kWidth, kHeight).data(), kWidth * 4, mirrored.data(),
                       kWidth * 4, kWidth, kHeight);
    EXPECT_LE(MaxDifference(screen_->ReadWindow(window_, 0, 0, kWidth, kHeight), mirrored),
              kScaleTolerance);
}

TEST_F(GdiplusWindow, RotationNinetyLaysTheUprightPictureOutAsPortrait) {
    // A 90-degree turn makes the picture 720 x 1280. Fit scales it by min(640/720, 480/1280) =
    // 0.375 to 270 x 480, centred at (640 - 270) / 2 = 185, which leaves black from 0 to 185 and
    // from 455 to 640.
    backend_->setRenderRotate(90);
    const Bytes picture = TestI420(1280, 720, 14);
    const Bytes shown = Draw(picture, 1280, 720);
    Bytes rotated(1280 * 720 * 4);
    libyuv::ARGBRotate(I420ToBgra(picture, 1280, 720).data(), 1280 * 4, rotated.data(), 720 * 4,
                       1280, 720, libyuv::kRotate90);
    // 720 x 1280 fitted into 640 x 480: 270 columns from x = 185.
    EXPECT_LE(MaxDifference(SubRect(shown, kWidth, 185, 0, 270, 480),
                            Scale(rotated, 720, 1280, 270, 480)),
              kScaleTolerance);
    EXPECT_TRUE(AllBlack(SubRect(shown, kWidth, 0, 0, 185, 480)));
    EXPECT_TRUE(AllBlack(SubRect(shown, kWidth, 455, 0, 185, 480)));
}

}  // namespace
