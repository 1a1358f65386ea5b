// The OpenGL back end's context utilities and filter base, drawn with
// Mesa's software renderer through GLX on the display named by DISPLAY, or
// on an Xvfb of the program's own when that cannot be opened. Pictures are
// read back from the filters' frame buffers and compared with what the
// test uploaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GLSupport.h"
#include "PictureSupport.h"
#include "common/CGlutUtils.h"
#include "common/COpenGlUtils.h"
#include "filter/CBaseFilter.h"
#include "filter/CFilterManage.h"
#include "filter/CZVCRenderer.h"
#include "filter/CZVMOpenGLPreprocessor.h"
#include "filter/ZVCGPUWatermarkFilter.h"
#include "libyuv.h"
#include "peers/files.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"
#include "winlist.h"

// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <GL/freeglut.h>
#include <X11/Xlib.h>

namespace {

using namespace preprocessor_test;

// Counts matches of part in text, restarting each search one character after the last hit, so
// matches may overlap: "aa" occurs 3 times in "aaaa". An empty part matches at every position,
// which gives text.size() + 1.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// A picture whose every byte depends on its place, so a shear or a shift
// of rows shows.
Bytes Pattern(int width, int height, int channels) {
    // The size is computed in size_t so that width × height × channels cannot overflow int. Byte i
    // is (7i + i/13) mod 256: bytes 0 to 3 are 0, 7, 14 and 21, and byte 13 is 91 + 1 = 92. Each
    // step adds 7 or 8, so neighbouring bytes always differ.
    Bytes bytes(static_cast<size_t>(width) * height * channels);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 13) & 0xff);
    return bytes;
}

// Reads the R, G, B, A pixels of a filter's frame buffer.
Bytes ReadFrameBuffer(const CBaseFilter& filter) {
    // The buffer holds outputWidth × outputHeight pixels of four bytes each, the R, G, B, A layout
    // readPixels fills; a 64 × 32 filter gives 8192 bytes.
    Bytes pixels(static_cast<size_t>(filter.outputWidth()) * filter.outputHeight() * 4);
    COpenGlUtils::readPixels(pixels.data(), nullptr, static_cast<int>(filter.frameBuffer()), -1,
                             filter.outputWidth(), filter.outputHeight());
    return pixels;
}

// This test must be the first in the process to reach the support check.
TEST(GlutSupport, RunsOncePerProcessAndKeepsTheVersionOfItsContext) {
    // The working folder is a fresh temporary one, so the run log read below holds only this
    // test's lines and every count starts from zero.
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    // No support check has run yet in this process, so the recorded version text is still "0.0".
    EXPECT_EQ(CGlutUtils::GetGLVersion(), "0.0");
    {
        // The first back end runs the support check, and the braces destroy it before the second
        // one is made.
        CZVMOpenGLPreprocessor first;
        EXPECT_TRUE(first.isAvailable());
    }
    // freeglut ended again by the check that started it.
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
    // A second back end finds the check already done, so the log below shows each of the check's
    // messages exactly once.
    CZVMOpenGLPreprocessor second;
    EXPECT_TRUE(second.isAvailable());
    const std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_EQ(CountOf(log, "^^^^SDK support"), 1u) << log;
    EXPECT_EQ(CountOf(log, "GLUT has not be Inited! init!"), 1u) << log;

    // The version is read again from a fresh context. It must be at least 2 and must match the
    // "major.minor" text that the check recorded.
    GLContext context;
    ASSERT_TRUE(context.ok());
    int major = 0;
    int minor = 0;
    COpenGlUtils::parseVersionText(reinterpret_cast<const char*>(glGetString(GL_VERSION)), &major,
                                   &minor);
    EXPECT_GE(major, 2);
    EXPECT_EQ(CGlutUtils::GetGLVersion(), std::to_string(major) + "." + std::to_string(minor));
}

TEST(GlVersion, TextGivesSingleDigitMajorAndMinor) {
    struct Case {
        const char* text;
        int major;
        int minor;
    };
    // The parser takes one digit before the dot and one after it. So "10.2" gives no major, "3.12"
    // gives no minor, and a leading "-" loses the major. Empty and null text both give 0 and 0.
    const Case cases[] = {
        {"1.4", 1, 4},      {"4.5 (Compatibility Profile) Mesa 22.3.6", 4, 5},
        {"2.1 Mesa", 2, 1}, {"10.2", 0, 2},  // beyond one digit: no version this code knows
        {"3.12", 3, 0},     {"-1.3", 0, 3},
        {"", 0, 0},         {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting both outputs at -5 shows that they are written for every input, even null.
        int major = -5;
        int minor = -5;
        COpenGlUtils::parseVersionText(c.text, &major, &minor);
        EXPECT_EQ(major, c.major) << (c.text ? c.text : "(none)");
        EXPECT_EQ(minor, c.minor) << (c.text ? c.text : "(none)");
    }
    // A context that reports only "1.4" is too old for the back end.
    EXPECT_FALSE(CGlutUtils::VersionSupported(1));
    // VersionSupported takes the major number: 0 and 1 are refused, and 2 is the lowest value
    // accepted here.
    EXPECT_FALSE(CGlutUtils::VersionSupported(0));
    EXPECT_TRUE(CGlutUtils::VersionSupported(2));
}

TEST(GlutContext, HiddenWindowIsUnmappedFoundByNameAndCurrent) {
    // No GL context belongs to this thread before InitGLContext, so the status starts false.
    EXPECT_FALSE(CGlutUtils::GetGLContextStatus());
    int window_id = -1;
    HWND window = 0;
    // InitGLContext fills in both the freeglut window id and the native window handle. The window
    // is looked up below by the title given here.
    ASSERT_TRUE(CGlutUtils::InitGLContext(&window_id, &window, true, "filter-4242-1"));
    EXPECT_GT(window_id, 0);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(CGlutUtils::GetGLContextStatus());

    // winlist_get_title returns an allocated string, which must be handed back through
    // winlist_free.
    char* title = winlist_get_title(window);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "filter-4242-1");
    winlist_free(title);
    // A separate Xlib connection reads the window's attributes, so this check does not go through
    // freeglut's own display.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display, static_cast<Window>(window), &attributes));
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    XCloseDisplay(display);

    // A second call on a thread that has its window makes none.
    int same_id = window_id;
    HWND same_window = window;
    // The new title is ignored: the id and the handle passed in come back unchanged.
    ASSERT_TRUE(CGlutUtils::InitGLContext(&same_id, &same_window, true, "filter-4242-2"));
    EXPECT_EQ(same_id, window_id);
    EXPECT_EQ(same_window, window);

    // Destroying the only window resets the id to -1. With no window left, freeglut is ended, so
    // its init state reads 0.
    CGlutUtils::DestroyGLContext(&window_id);
    EXPECT_EQ(window_id, -1);
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
}

TEST(GlutContext, DestroyWithoutWindowStillEndsGlut) {
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    int window_id = -1;
    // Freeglut was never started, so the destroy only logs a message and changes nothing.
    CGlutUtils::DestroyGLContext(&window_id);
    EXPECT_NE(peers::ReadText(dir.File("melvoFilter-run.log"))
                  .find("GLUT has not be Inited! don't destroy"),
              std::string::npos);

    // GLContext starts freeglut. Destroying with id -1 still ends it, and the id is left at -1.
    GLContext context;
    ASSERT_TRUE(context.ok());
    ASSERT_NE(glutGet(GLUT_INIT_STATE), 0);
    int no_window = -1;
    CGlutUtils::DestroyGLContext(&no_window);
    EXPECT_EQ(no_window, -1);
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
}

TEST(FilterGeometry, RotationCropAndMirrorsBendTheTextureCoordinates) {
    // A default CropRect must behave as no crop at all.
    const CropRect none;
    const CropRect whole{0, 0, 640, 480, 640, 480};
    // Left 64 and right 128 of 640, top 48 and bottom 96 of 480.
    const CropRect part{64, 48, 448, 336, 640, 480};
    struct Case {
        const char* name;
        int rotation;
        CropRect crop;
        bool x_mirror;
        bool y_mirror;
        ZVQuad expected;
    };
    // Each quad is four (s, t) pairs. For part, s runs from 64 / 640 = 0.1 to (64 + 448) / 640 =
    // 0.8, and t from 48 / 480 = 0.1 to (48 + 336) / 480 = 0.8. x_mirror turns each t into 1 − t
    // and y_mirror each s into 1 − s, so the mirrored crop runs from 0.9 to 0.2. Only 90, 180 and
    // 270 turn the quad. 360, −90 and a crop with a negative x all give the standard quad.
    const Case cases[] = {
        {"standard", 0, none, false, false, {0, 0, 1, 0, 0, 1, 1, 1}},
        {"90", 90, none, false, false, {1, 0, 1, 1, 0, 0, 0, 1}},
        {"180", 180, none, false, false, {1, 1, 0, 1, 1, 0, 0, 0}},
        {"270", 270, none, false, false, {0, 1, 0, 0, 1, 1, 1, 0}},
        {"360", 360, none, false, false, {0, 0, 1, 0, 0, 1, 1, 1}},
        {"-90 does not turn", -90, none, false, false, {0, 0, 1, 0, 0, 1, 1, 1}},
        {"whole crop", 0, whole, false, false, {0, 0, 1, 0, 0, 1, 1, 1}},
        {"crop", 0, part, false, false, {0.1f, 0.1f, 0.8f, 0.1f, 0.1f, 0.8f, 0.8f, 0.8f}},
        {"upside down", 0, none, true, false, {0, 1, 1, 1, 0, 0, 1, 0}},
        {"left to right", 0, none, false, true, {1, 0, 0, 0, 1, 1, 0, 1}},
        {"crop then mirrors",
         0,
         part,
         true,
         true,
         {0.9f, 0.9f, 0.2f, 0.9f, 0.9f, 0.2f, 0.2f, 0.2f}},
        {"negative crop x ignored",
         0,
         CropRect{-1, 0, 10, 10, 20, 20},
         false,
         false,
         {0, 0, 1, 0, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        const ZVQuad got =
            CBaseFilter::ComputeTextureCoordinates(c.rotation, c.crop, c.x_mirror, c.y_mirror);
        // Floats are compared within 1e-6, because 0.1 and 0.8 have no exact float form.
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_NEAR(got[i], c.expected[i], 1e-6) << c.name << " value " << i;
    }

    // The setters take effect when the filter's tasks run, not before.
    CBaseFilter filter;
    // These setters only queue work. runPendingTasks applies it, and until then the coordinates
    // stay standard.
    filter.setRotation(90);
    filter.setCrop(&part);
    filter.setYMirror(true);
    EXPECT_EQ(filter.textureCoordinates(), CBaseFilter::kStandardTextureCoordinates);
    filter.runPendingTasks();
    EXPECT_EQ(filter.textureCoordinates(),
              CBaseFilter::ComputeTextureCoordinates(90, part, false, true));
    // A null crop clears the earlier one. With rotation and mirror also reset, the quad is back to
    // standard.
    filter.setCrop(nullptr);
    filter.setRotation(0);
    filter.setYMirror(false);
    filter.runPendingTasks();
    EXPECT_EQ(filter.textureCoordinates(), CBaseFilter::kStandardTextureCoordinates);
}

TEST(FilterBase, ShaderHeaderFollowsTheContextVersion) {
    GLContext context;
    ASSERT_TRUE(context.ok());
    int major = 0;
    int minor = 0;
    // getGL150Version reports the context's version. Contexts before 3.2 get the old shader header
    // and all later ones the new header.
    COpenGlUtils::getGL150Version(&major, &minor);
    const bool old_gl = major < 3 || (major == 3 && minor < 2);
    const std::string header = old_gl ? CBaseFilter::kOldGLHeader : CBaseFilter::kNewGLHeader;

    CBaseFilter filter;
    ASSERT_TRUE(filter.Init());
    // rfind(header, 0) == 0 holds only when the source begins with the header.
    EXPECT_EQ(filter.vertexSource().rfind(header, 0), 0u);
    EXPECT_EQ(filter.fragmentSource().rfind(header, 0), 0u);
    EXPECT_GT(filter.program(), 0u);
    filter.Release();

    // A program that does not compile fails Init, with the compiler's words.
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    CBaseFilter broken(CBaseFilter::kDefaultVertexShader, "void main() { not glsl }\n");
    EXPECT_FALSE(broken.Init());
    // Only the fragment source is broken here. The log must carry both the shader loader's message
    // and Init's own failure line.
    const std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_NE(log.find("Load Shader Failed, Compilation ["), std::string::npos) << log;
    EXPECT_NE(log.find("onInit Failed!"), std::string::npos) << log;
}

TEST(FilterBase, SizeChangeRemakesTheFrameBufferAndSameSizeDoesNothing) {
    GLContext context;
    ASSERT_TRUE(context.ok());
    CBaseFilter filter;
    ASSERT_TRUE(filter.Init());
    // The first size change makes a frame buffer and its texture.
    filter.onOutputSizeChanged(64, 32);
    const GLuint first_texture = filter.texture();
    EXPECT_TRUE(glIsFramebuffer(filter.frameBuffer()));
    EXPECT_TRUE(glIsTexture(first_texture));

    // This viewport was not set by the filter. A repeat of the same size must leave it and the
    // texture untouched, so that call returns without doing anything.
    glViewport(1, 2, 3, 4);
    filter.onOutputSizeChanged(64, 32);
    std::array<GLint, 4> viewport{};
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, (std::array<GLint, 4>{1, 2, 3, 4}));
    EXPECT_EQ(filter.texture(), first_texture);

    // A new size deletes the old texture and sets the viewport to the whole new size, 0, 0, 48,
    // 16.
    filter.onOutputSizeChanged(48, 16);
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, (std::array<GLint, 4>{0, 0, 48, 16}));
    EXPECT_FALSE(glIsTexture(first_texture));

    // Without a frame buffer only the size and the viewport change.
    CBaseFilter window_filter;
    ASSERT_TRUE(window_filter.Init());
    // setNoFrameBuffer(true) comes before the size change, so no frame buffer or texture is ever
    // made, and both names stay 0.
    window_filter.setNoFrameBuffer(true);
    window_filter.onOutputSizeChanged(20, 10);
    EXPECT_EQ(window_filter.outputWidth(), 20);
    EXPECT_EQ(window_filter.outputHeight(), 10);
    EXPECT_EQ(window_filter.frameBuffer(), 0u);
    EXPECT_EQ(window_filter.texture(), 0u);
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, (std::array<GLint, 4>{0, 0, 20, 10}));

    // Release leaves no GL object behind.
    const GLuint program = filter.program();
    const GLuint frame_buffer = filter.frameBuffer();
    const GLuint texture = filter.texture();
    const GLuint depth = filter.depthRenderBuffer();
    filter.Release();
    window_filter.Release();
    EXPECT_FALSE(glIsProgram(program));
    EXPECT_FALSE(glIsFramebuffer(frame_buffer));
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_FALSE(glIsRenderbuffer(depth));
}

// Each filter's frame buffer draws over all of its picture, whatever size
// another filter was given last.
TEST(FilterBase, FiltersOfOtherSizesDoNotClipEachOthersPictures) {
    GLContext context;
    ASSERT_TRUE(context.ok());
    CBaseFilter large;
    CBaseFilter small;
    ASSERT_TRUE(large.Init());
    ASSERT_TRUE(small.Init());
    large.onOutputSizeChanged(256, 256);
    small.onOutputSizeChanged(128, 64);
    // Each filter must own its depth render buffer rather than share one made at another size.
    EXPECT_NE(large.depthRenderBuffer(), small.depthRenderBuffer());

    // A 4 × 4 white picture of 64 bytes is uploaded through large and drawn over its 256 × 256
    // frame buffer.
    const Bytes white(4 * 4 * 4, 0xff);
    const int input = large.onDrawDataToTexture(white.data(), 4, 4, 6);
    ASSERT_GT(input, 0);
    // The viewport is set to large's full size, replacing the 128 × 64 one left by small's size
    // change. Any pixel that is not white then points at the frame buffer rather than the
    // viewport.
    glViewport(0, 0, 256, 256);
    large.onDrawToTexture(input);
    const Bytes pixels = ReadFrameBuffer(large);
    // Every byte, alpha included, must be 0xff.
    size_t not_white = 0;
    for (uint8_t b : pixels)
        not_white += b != 0xff;
    EXPECT_EQ(not_white, 0u);
    large.Release();
    small.Release();
}

// 24-bit rows whose length is no multiple of four are read as packed, and
// the unpack alignment the caller had is kept.
TEST(FilterBase, UploadsPackedRowsOfAnyWidth) {
    GLContext context;
    ASSERT_TRUE(context.ok());
    struct Case {
        int width;
        int format;
        int channels;
    };
    // Each case pairs a format number with the bytes per pixel of the picture built for it. Rows
    // of 642 × 3 = 1926 and 5 × 3 = 15 bytes are not multiples of four. 640 × 3 = 1920 is a
    // multiple of four, and 642 × 4 = 2568 uses four-byte pixels.
    for (const Case c : {Case{642, 4, 3}, Case{642, 6, 4}, Case{5, 7, 3}, Case{640, 4, 3}}) {
        const int height = 6;
        CBaseFilter filter;
        ASSERT_TRUE(filter.Init());
        filter.onOutputSizeChanged(c.width, height);
        const Bytes picture = Pattern(c.width, height, c.channels);
        const int input = filter.onDrawDataToTexture(picture.data(), c.width, height, c.format);
        ASSERT_GT(input, 0);
        GLint alignment = 0;
        // After the upload the unpack alignment must be back at 4, the GL default, so packed
        // reading does not carry over into later uploads.
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        EXPECT_EQ(alignment, 4);
        glViewport(0, 0, c.width, height);
        filter.onDrawToTexture(input);
        const Bytes pixels = ReadFrameBuffer(filter);
        size_t wrong = 0;
        // Only the first three channels are compared, since three-byte input has no alpha. Rows
        // are compared in upload order, so a shear or a flip would show.
        for (size_t p = 0; p < static_cast<size_t>(c.width) * height; p++) {
            for (int ch = 0; ch < 3; ch++)
                wrong += pixels[p * 4 + ch] != picture[p * c.channels + ch];
        }
        EXPECT_EQ(wrong, 0u) << "width " << c.width << " format " << c.format;
        filter.Release();
    }
    CBaseFilter filter;
    // A null picture is refused with -1, even on a filter that was never initialised.
    EXPECT_EQ(filter.onDrawDataToTexture(nullptr, 4, 4, 6), -1);
}

// ---- Pictures through the back end ----

// Red and blue exchanged in every 3- or 4-byte pixel.
Bytes SwapRedBlue(Bytes pixels, int channels) {
    // The bound i + 2 < size stops before a trailing partial pixel. With four channels, green and
    // alpha stay in place. The argument is taken by value, so the caller's bytes are unchanged.
    for (size_t i = 0; i + 2 < pixels.size(); i += channels)
        std::swap(pixels[i], pixels[i + 2]);
    return pixels;
}

Bytes ToRGBA(const Bytes& pixels, int channels) {
    if (channels == 4)
        return pixels;
    // The output is pre-filled with 0xff, so only R, G and B are copied and alpha ends up 255: 6
    // input bytes give 8.
    Bytes out(pixels.size() / 3 * 4, 0xff);
    for (size_t p = 0; p < pixels.size() / 3; p++)
        std::copy_n(&pixels[p * 3], 3, &out[p * 4]);
    return out;
}

// Within 2 of 255 per channel.
constexpr int kTolerance = 2;

// A picture in one input format and the R, G, B, A picture libyuv makes of it.
struct FormatCase {
    // format is the input format value passed to processFrame for this case.
    int format;
    Bytes input;
    Bytes expected;
    // swapped says whether the back end is expected to hold a colour swap filter for this format.
    bool swapped;
};

// The reference is always R, G, B, A bytes, made by libyuv from the same input. libyuv's ABGR
// names this byte order, so most cases need no reordering. The seed feeds TestI420 or Noise, so
// each case gets different bytes.
FormatCase MakeCase(int format, int width, int height, uint32_t seed) {
    const Bytes i420 = TestI420(width, height, seed);
    const size_t pixels = static_cast<size_t>(width) * height;
    const uint8_t* y = i420.data();
    const uint8_t* u = y + pixels;
    const uint8_t* v = u + pixels / 4;
    // In I420 the U and V planes follow Y, each a quarter of its size, with rows of width / 2
    // bytes. For 64 × 48, Y is 3072 bytes and U and V are 768 bytes each.
    const int half = width / 2;
    Bytes expected(pixels * 4);
    Bytes input;
    switch (format) {
        case kZVPixelI420:
            input = i420;
            libyuv::I420ToABGR(y, width, u, half, v, half, expected.data(), width * 4, width,
                               height);
            return {format, input, expected, false};
        case kZVPixelYV12:
            // YV12 holds the same planes with V first. The reference still comes from the I420
            // planes, so both formats must give the same picture.
            input = i420;
            std::copy(v, v + pixels / 4, input.begin() + pixels);
            std::copy(u, u + pixels / 4, input.begin() + pixels * 5 / 4);
            libyuv::I420ToABGR(y, width, u, half, v, half, expected.data(), width * 4, width,
                               height);
            return {format, input, expected, false};
        case kZVPixelNV12:
        case kZVPixelNV21: {
            // NV12 and NV21 are a Y plane followed by one interleaved chroma plane with rows of
            // width bytes, pixels × 3 / 2 bytes in all. The reference is converted back from that
            // very layout, so libyuv's own chroma rounding is what the output is compared with.
            input.resize(pixels * 3 / 2);
            uint8_t* uv = input.data() + pixels;
            if (format == kZVPixelNV12) {
                libyuv::I420ToNV12(y, width, u, half, v, half, input.data(), width, uv, width,
                                   width, height);
                libyuv::NV12ToABGR(input.data(), width, uv, width, expected.data(), width * 4,
                                   width, height);
            } else {
                libyuv::I420ToNV21(y, width, u, half, v, half, input.data(), width, uv, width,
                                   width, height);
                libyuv::NV21ToABGR(input.data(), width, uv, width, expected.data(), width * 4,
                                   width, height);
            }
            return {format, input, expected, true};
        }
        case kZVPixelYUY2: {
            input.resize(pixels * 2);
            // YUY2 packs two bytes per pixel. libyuv's ARGB is B, G, R, A in memory, so red and
            // blue are exchanged to get the R, G, B, A reference.
            libyuv::I420ToYUY2(y, width, u, half, v, half, input.data(), width * 2, width, height);
            Bytes bgra(pixels * 4);
            libyuv::YUY2ToARGB(input.data(), width * 2, bgra.data(), width * 4, width, height);
            return {format, input, SwapRedBlue(bgra, 4), true};
        }
        case kZVPixelRGBA32:
            // Four-byte input already in output order serves as its own reference.
            input = Noise(pixels * 4, seed);
            return {format, input, input, false};
        case kZVPixelBGRA32:
            input = Noise(pixels * 4, seed);
            // For B, G, R, A input the reference exchanges red and blue.
            return {format, input, SwapRedBlue(input, 4), true};
        case kZVPixelBGR24:
        case kZVPixelBGR24Alt:
            input = Noise(pixels * 3, seed);
            // Three-byte B, G, R input becomes R, G, B and then gains an alpha of 255.
            return {format, input, ToRGBA(SwapRedBlue(input, 3), 3), true};
        default:
            // Any other format, kZVPixelRGB24 among them here, is taken as three-byte R, G, B with
            // no swap.
            input = Noise(pixels * 3, seed);
            return {format, input, ToRGBA(input, 3), false};
    }
}

TEST_F(GLBackend, EveryInputFormatGivesLibyuvsPictureAndSwapsOnlyBGROrders) {
    struct Size {
        int width;
        int height;
    };
    // I420 and BGR24 appear twice, so each runs again with a new seed after other formats have
    // gone through the back end.
    const int formats[] = {kZVPixelI420,   kZVPixelNV12,  kZVPixelNV21,   kZVPixelYUY2,
                           kZVPixelRGBA32, kZVPixelBGR24, kZVPixelBGRA32, kZVPixelBGR24Alt,
                           kZVPixelYV12,   kZVPixelRGB24, kZVPixelBGR24,  kZVPixelI420};
    uint32_t seed = 1;
    for (int format : formats) {
        for (const Size size : {Size{64, 48}, Size{642, 6}}) {
            // The 642-wide size, whose three-byte rows are not multiples of four, is tried only
            // with the packed 24-bit formats.
            const bool packed24 =
                format == kZVPixelBGR24 || format == kZVPixelBGR24Alt || format == kZVPixelRGB24;
            if (size.width == 642 && !packed24)
                continue;
            FormatCase c = MakeCase(format, size.width, size.height, seed++);
            ASSERT_EQ(backend_.processFrame(c.input.data(), size.width, size.height, format,
                                            kZVPixelRGBA32, false, false),
                      0);
            ASSERT_EQ(output_.width, size.width);
            EXPECT_LE(MaxDifference(output_.picture, c.expected), kTolerance)
                << "format " << format << " width " << size.width;
            // The colour swap filter must exist for exactly those formats that MakeCase marks as
            // swapped.
            EXPECT_EQ(backend_.filterManager()->colourSwapFilter() != nullptr, c.swapped)
                << "format " << format;
        }
    }
}

TEST_F(GLBackend, OddSidesOfHalvedChromaLayoutsAreRefused) {
    // Sized as the layout says, so that a conversion reading past the
    // picture shows under the address sanitizer.
    const struct {
        int format, width, height;
        size_t bytes;
    } refused[] = {
        {kZVPixelI420, 63, 47, 63 * 47 * 3 / 2}, {kZVPixelYV12, 64, 47, 64 * 47 * 3 / 2},
        {kZVPixelNV12, 64, 47, 64 * 47 * 3 / 2}, {kZVPixelNV21, 63, 48, 63 * 48 * 3 / 2},
        {kZVPixelYUY2, 63, 48, 63 * 48 * 2},
    };
    // Each case has an odd width or height in a layout whose chroma is halved: 63 × 47 in I420
    // gives 63 × 47 × 3 / 2 = 4441 bytes. YUY2 is refused for an odd width alone.
    for (const auto& c : refused) {
        SCOPED_TRACE(::testing::Message()
                     << "format " << c.format << " " << c.width << "x" << c.height);
        const Bytes picture = Noise(c.bytes, 5);
        EXPECT_EQ(backend_.processFrame(picture.data(), c.width, c.height, c.format, kZVPixelRGBA32,
                                        false, false),
                  -1);
    }
    // No refused picture reaches the listener.
    EXPECT_EQ(output_.frames, 0);
    // Packed layouts take any side.
    const Bytes rgb = Noise(63 * 47 * 3, 6);
    EXPECT_EQ(
        backend_.processFrame(rgb.data(), 63, 47, kZVPixelBGR24, kZVPixelRGBA32, false, false), 0);
    EXPECT_EQ(output_.frames, 1);
}

TEST_F(GLBackend, OutputFormatsI420TextureAndTheCallersBuffer) {
    const int w = 64;
    const int h = 48;
    FormatCase c = MakeCase(kZVPixelNV12, w, h, 7);
    // The I420 reference is made from the NV12 case's R, G, B, A reference. For 64 × 48 that is
    // 4608 bytes, with U starting at 3072 and V at 3840.
    Bytes expected_i420(static_cast<size_t>(w) * h * 3 / 2);
    libyuv::ABGRToI420(c.expected.data(), w * 4, expected_i420.data(), w,
                       expected_i420.data() + w * h, w / 2, expected_i420.data() + w * h * 5 / 4,
                       w / 2, w, h);

    ASSERT_EQ(backend_.processFrame(c.input.data(), w, h, kZVPixelNV12, kZVPixelI420, false, false),
              0);
    EXPECT_EQ(output_.format, kZVPixelI420);
    EXPECT_LE(MaxByteDifference(output_.picture, expected_i420), kTolerance);

    // A texture output hands the listener a texture name instead of bytes, and is counted in
    // textures.
    ASSERT_EQ(
        backend_.processFrame(c.input.data(), w, h, kZVPixelNV12, kZVPixelTexture, false, false),
        0);
    EXPECT_EQ(output_.textures, 1);
    EXPECT_GT(output_.texture, 0u);
    EXPECT_EQ(output_.width, w);

    // Without a listener the output replaces the caller's picture.
    backend_.setListener(nullptr);
    // frames is saved so the check below can show that nothing reached the old listener.
    const int frames = output_.frames;
    // The I420 output of 4608 bytes fits the NV12 buffer of the same size and overwrites it.
    Bytes in_place = c.input;
    ASSERT_EQ(
        backend_.processFrame(in_place.data(), w, h, kZVPixelNV12, kZVPixelI420, false, false), 0);
    EXPECT_EQ(output_.frames, frames);
    EXPECT_LE(MaxByteDifference(in_place, expected_i420), kTolerance);
    // An output larger than the caller's picture is not written there.
    Bytes small = c.input;
    // An R, G, B, A output needs 64 × 48 × 4 = 12288 bytes against the buffer's 4608, so the
    // buffer is left as it was.
    ASSERT_EQ(backend_.processFrame(small.data(), w, h, kZVPixelNV12, kZVPixelRGBA32, false, false),
              0);
    EXPECT_EQ(small, c.input);
}

TEST_F(GLBackend, UnusableOutputSizesAreRefusedAndTheLastGoodOneStays) {
    const int w = 64;
    const int h = 48;
    FormatCase c = MakeCase(kZVPixelRGBA32, w, h, 9);
    // A valid 32 × 24 output is set first. Every refused size below must fall back to it.
    backend_.setOutputFrameSize(32, 24);
    ASSERT_EQ(
        backend_.processFrame(c.input.data(), w, h, kZVPixelRGBA32, kZVPixelRGBA32, false, false),
        0);
    ASSERT_EQ(output_.frames, 1);
    const struct {
        int width, height;
    } refused[] = {{-8, 24},
                   {32, 0},
                   {0, 0},
                   {CZVMOpenGLPreprocessor::kMaxSide + 2, 24},
                   {32, CZVMOpenGLPreprocessor::kMaxSide + 2}};
    // Negative, zero and over-kMaxSide sides are each refused with a log line, yet the frame is
    // still processed at 32 × 24.
    for (const auto& size : refused) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        backend_.setOutputFrameSize(size.width, size.height);
        ASSERT_EQ(backend_.processFrame(c.input.data(), w, h, kZVPixelRGBA32, kZVPixelRGBA32, false,
                                        false),
                  0);
        EXPECT_EQ(output_.width, 32);
        EXPECT_EQ(output_.height, 24);
        EXPECT_EQ(output_.picture.size(), 32u * 24 * 4);
    }
    // One good frame plus five refused settings give six frames and five log lines.
    EXPECT_EQ(output_.frames, 6);
    EXPECT_EQ(CountOf(Log(), "Output size param error!"), 5u);
}

TEST_F(GLBackend, CropBendsCoordinatesAtOnceAndTheSizeAtTheNextSizeChange) {
    const int w = 64;
    const int h = 48;
    FormatCase c = MakeCase(kZVPixelRGBA32, w, h, 11);
    ASSERT_EQ(
        backend_.processFrame(c.input.data(), w, h, kZVPixelRGBA32, kZVPixelRGBA32, false, false),
        0);
    // A negative x and a zero width are both refused before any crop filter exists.
    backend_.setCrop(-1, 0, 10, 10);
    backend_.setCrop(0, 0, 0, 10);
    EXPECT_EQ(CountOf(Log(), "Crop param error!"), 2u);
    EXPECT_EQ(backend_.filterManager()->cropFilter(), nullptr);

    // This is a valid crop in pixels of the 64 × 48 input. The crop filter's coordinates take it
    // at once, while the processing size stays 64.
    backend_.setCrop(8, 4, 32, 24);
    ASSERT_EQ(
        backend_.processFrame(c.input.data(), w, h, kZVPixelRGBA32, kZVPixelRGBA32, false, false),
        0);
    ASSERT_NE(backend_.filterManager()->cropFilter(), nullptr);
    const CropRect crop{8, 4, 32, 24, w, h};
    EXPECT_EQ(backend_.filterManager()->cropFilter()->textureCoordinates(),
              CBaseFilter::ComputeTextureCoordinates(0, crop, false, false));
    EXPECT_EQ(backend_.filterManager()->processingWidth(), w);
    EXPECT_EQ(output_.width, w);

    // A new input size takes the crop's size; the output shows the crop.
    FormatCase larger = MakeCase(kZVPixelRGBA32, w * 2, h * 2, 12);
    ASSERT_EQ(backend_.processFrame(larger.input.data(), w * 2, h * 2, kZVPixelRGBA32,
                                    kZVPixelRGBA32, false, false),
              0);
    EXPECT_EQ(backend_.filterManager()->processingWidth(), 32);
    EXPECT_EQ(backend_.filterManager()->processingHeight(), 24);
    ASSERT_EQ(output_.width, 32);
    ASSERT_EQ(output_.height, 24);
    // The 32 × 24 expected picture is cut from the 128 × 96 input at column 8 and row 4, so the
    // crop is kept in pixels, not as a fraction of the first size. Row 0 starts at byte (4 × 128 +
    // 8) × 4 = 2080.
    Bytes expected(32 * 24 * 4);
    for (int row = 0; row < 24; row++)
        std::copy_n(&larger.input[((4 + row) * w * 2 + 8) * 4], 32 * 4, &expected[row * 32 * 4]);
    EXPECT_LE(MaxDifference(output_.picture, expected), kTolerance);
}

TEST_F(GLBackend, SizeSetUpRunsOncePerSizeAndRotationTurnsTheOutput) {
    const int w = 64;
    const int h = 48;
    FormatCase c = MakeCase(kZVPixelI420, w, h, 3);
    // A null picture is refused with -1.
    EXPECT_EQ(backend_.processFrame(nullptr, w, h, kZVPixelI420, kZVPixelRGBA32, false, false), -1);
    // Three frames of one size run the size set-up once, so its log line appears once.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(
            backend_.processFrame(c.input.data(), w, h, kZVPixelI420, kZVPixelRGBA32, false, false),
            0);
    EXPECT_EQ(CountOf(Log(), "CFilterManage::Init width[64] height[48]"), 1u);

    // A quarter turn swaps the output sides to 48 × 64.
    backend_.setOutputRotate(90);
    ASSERT_EQ(
        backend_.processFrame(c.input.data(), w, h, kZVPixelI420, kZVPixelRGBA32, false, false), 0);
    EXPECT_EQ(output_.width, h);
    EXPECT_EQ(output_.height, w);
    // Turned a quarter: the output's first row is the input's last column,
    // top to bottom.
    Bytes first_row(output_.picture.begin(), output_.picture.begin() + h * 4);
    Bytes last_column(static_cast<size_t>(h) * 4);
    // Pixel (w − 1, row) of the reference lands at place row of the output's first row. Each pixel
    // is four bytes.
    for (int row = 0; row < h; row++)
        std::copy_n(&c.expected[(row * w + w - 1) * 4], 4, &last_column[row * 4]);
    EXPECT_LE(MaxDifference(first_row, last_column), kTolerance);

    // An explicit output size wins over the rotation.
    backend_.setOutputFrameSize(32, 24);
    ASSERT_EQ(
        backend_.processFrame(c.input.data(), w, h, kZVPixelI420, kZVPixelRGBA32, false, false), 0);
    EXPECT_EQ(output_.width, 32);
    EXPECT_EQ(output_.height, 24);

    // A new input size, 128 × 96, runs the set-up once more, with its own log line.
    FormatCase other = MakeCase(kZVPixelI420, w * 2, h * 2, 4);
    ASSERT_EQ(backend_.processFrame(other.input.data(), w * 2, h * 2, kZVPixelI420, kZVPixelRGBA32,
                                    false, false),
              0);
    EXPECT_EQ(CountOf(Log(), "CFilterManage::Init width[128] height[96]"), 1u);
}

// A solid NV12 picture of this grey.
Bytes SolidNV12(int width, int height, uint8_t luma) {
    // The chroma bytes are 128, so the picture is grey. Only the first width × height bytes, the Y
    // plane, get the luma.
    Bytes picture(static_cast<size_t>(width) * height * 3 / 2, 128);
    std::fill_n(picture.begin(), width * height, luma);
    return picture;
}

// After the output changes size while pictures flow, every output pixel
// shows the current picture, none an earlier one.
TEST_F(GLBackend, OutputSizeChangesWhilePicturesFlowLeaveNoStalePixels) {
    const int w = 128;
    const int h = 96;
    // Run 0 changes the output size at frame 3 and run 1 changes the rotation. Each run uses a
    // fresh back end, so the first run's settings do not carry into the second.
    for (int run = 0; run < 2; run++) {
        CZVMOpenGLPreprocessor backend;
        Output output;
        backend.setRender(0, 0, 0, 0, 0);
        backend.setListener(&output);
        for (int frame = 0; frame < 8; frame++) {
            if (frame == 3) {
                if (run == 0)
                    backend.setOutputFrameSize(w / 2, h / 2);
                else
                    backend.setOutputRotate(90);
            }
            // Luma rises by 25 each frame, from 40 to 215, so a pixel left over from the previous
            // frame differs by more than kTolerance.
            const uint8_t luma = static_cast<uint8_t>(40 + frame * 25);
            Bytes picture = SolidNV12(w, h, luma);
            ASSERT_EQ(backend.processFrame(picture.data(), w, h, kZVPixelNV12, kZVPixelRGBA32,
                                           false, false),
                      0);
            Bytes one(4);
            Bytes bgra(4);
            const uint8_t uv[2] = {128, 128};
            // libyuv converts one pixel of this luma with neutral chroma into B, G, R, A, so
            // bgra[2 - ch] is the expected R, G or B.
            libyuv::NV12ToARGB(&luma, 1, uv, 2, bgra.data(), 4, 1, 1);
            int worst = 0;
            // Every output pixel, whatever the output's size after the change, is held to the
            // current frame's grey.
            for (size_t p = 0; p < output.picture.size(); p += 4)
                for (int ch = 0; ch < 3; ch++)
                    worst =
                        std::max(worst, std::abs(int{output.picture[p + ch]} - int{bgra[2 - ch]}));
            EXPECT_LE(worst, kTolerance) << "run " << run << " frame " << frame;
        }
    }
}

TEST_F(GLBackend, ReleaseFromAnotherThreadUsesAShareContextAndLeavesTheBackendInert) {
    const int w = 64;
    const int h = 48;
    FormatCase c = MakeCase(kZVPixelNV12, w, h, 5);
    // The first frame is drawn here, so the back end's context belongs to this thread when another
    // thread releases it.
    ASSERT_EQ(
        backend_.processFrame(c.input.data(), w, h, kZVPixelNV12, kZVPixelRGBA32, false, false), 0);
    std::thread teardown([this] { backend_.release(); });
    teardown.join();
    const std::string log = Log();
    EXPECT_NE(log.find("GLContext changed! create share context"), std::string::npos) << log;
    EXPECT_NE(log.find("Make share GLContext"), std::string::npos) << log;
    EXPECT_NE(log.find("delete share context"), std::string::npos) << log;
    // After the release the filter manager is gone. processFrame still returns 0 but delivers
    // nothing.
    EXPECT_EQ(backend_.filterManager(), nullptr);
    const int frames = output_.frames;
    EXPECT_EQ(
        backend_.processFrame(c.input.data(), w, h, kZVPixelNV12, kZVPixelRGBA32, false, false), 0);
    EXPECT_EQ(output_.frames, frames);
}

// Sends one picture through a back end without a window, on the calling
// thread, and checks that its listener got libyuv's picture.
void ExpectDrawn(CZVMOpenGLPreprocessor& backend, const Output& output, const FormatCase& c,
                 int width, int height) {
    const int frames = output.frames;
    ASSERT_EQ(
        backend.processFrame(c.input.data(), width, height, c.format, kZVPixelRGBA32, false, false),
        0);
    ASSERT_EQ(output.frames, frames + 1);
    EXPECT_LE(MaxDifference(output.picture, c.expected), kTolerance);
}

TEST_F(GLBackend, AfterAReleaseFromAnotherThreadTheNextBackendDrawsOnThePictureThread) {
    const int w = 64;
    const int h = 48;
    const FormatCase c = MakeCase(kZVPixelNV12, w, h, 11);
    // One frame is drawn here, then the back end is released on a thread that is joined at once.
    ExpectDrawn(backend_, output_, c, w, h);
    std::thread([this] { backend_.release(); }).join();

    // The released chain's context is still current here until this
    // thread lets go of it; the next back end must find a working context.
    for (int round = 0; round < 2; round++) {
        // Two back ends in turn, each drawing twice, show that both the first and the later frames
        // find a working context.
        CZVMOpenGLPreprocessor next;
        Output next_output;
        next.setRender(0, 0, 0, 0, 0);
        next.setListener(&next_output);
        ExpectDrawn(next, next_output, c, w, h);
        ExpectDrawn(next, next_output, c, w, h);
    }
    // Every hidden window is gone: the last one ended freeglut.
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
}

TEST_F(GLBackend, BackendsOnTwoThreadsOutliveEachOthersRelease) {
    const int w = 64;
    const int h = 48;
    const FormatCase c = MakeCase(kZVPixelI420, w, h, 12);
    // The promises order the steps: the other thread draws, then this thread draws and releases,
    // then the other thread draws again and releases.
    std::promise<void> other_drew;
    std::promise<void> this_released;
    std::thread other([&] {
        CZVMOpenGLPreprocessor backend;
        Output output;
        backend.setRender(0, 0, 0, 0, 0);
        backend.setListener(&output);
        ExpectDrawn(backend, output, c, w, h);
        other_drew.set_value();
        this_released.get_future().wait();
        ExpectDrawn(backend, output, c, w, h);
        backend.release();
    });
    other_drew.get_future().wait();
    ExpectDrawn(backend_, output_, c, w, h);
    backend_.release();
    // The other thread's window keeps freeglut and its display alive.
    EXPECT_NE(glutGet(GLUT_INIT_STATE), 0);
    this_released.set_value();
    other.join();
    // Freeglut is ended only once both back ends are released.
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
}

TEST_F(GLBackend, APictureThreadThatEndsAfterAReleaseFromElsewhereLeavesNothing) {
    const int w = 64;
    const int h = 48;
    const FormatCase c = MakeCase(kZVPixelRGBA32, w, h, 13);
    std::promise<void> drew;
    std::promise<void> released;
    // The picture thread draws on backend_ and then waits, keeping its hidden window, until this
    // thread has released the back end.
    std::thread pictures([&] {
        ExpectDrawn(backend_, output_, c, w, h);
        drew.set_value();
        released.get_future().wait();
    });
    drew.get_future().wait();
    backend_.release();
    EXPECT_EQ(backend_.filterManager(), nullptr);
    // Its hidden window waits for the picture thread, which ends it.
    EXPECT_NE(glutGet(GLUT_INIT_STATE), 0);
    released.set_value();
    pictures.join();
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
}

// ---- Rendering into a window ----

// R rises left to right, G top to bottom; B 0, A 255.
Bytes Gradient(int width, int height) {
    // The buffer is pre-filled with 0xff so alpha is 255, and blue is then set to 0.
    Bytes rgba(static_cast<size_t>(width) * height * 4, 0xff);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            // x × 255 / (width − 1) runs from 0 at the left edge to 255 at the right: x = 320 of
            // 640 gives 127. Width and height must both be above 1.
            p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
            p[2] = 0;
        }
    }
    return rgba;
}

// Renders into a mapped X window and reads its pixels back from the screen.
class GLRender : public ::testing::Test {
protected:
    static constexpr int kSide = 400;
    static constexpr int kPictureWidth = 640;
    static constexpr int kPictureHeight = 480;

    void SetUp() override {
        here_ = std::make_unique<peers::WorkingFolder>(dir_.path());
        ASSERT_TRUE(screen_.ok());
        // A kSide × kSide window, mapped so that its contents can be read back.
        window_ = screen_.CreateWindow(0, 0, kSide, kSide, 0x00ff00, "render target");
        screen_.Map(window_);
    }
    void TearDown() override {
        // The back end goes first, while the window it draws into still exists.
        backend_.reset();
        screen_.Destroy(window_);
    }
    // Renders the gradient once with these settings; the window's pixels
    // (B, G, R, 255, rows top-first).
    Bytes Render(int mode, const std::function<void(CZVMOpenGLPreprocessor&)>& configure = {}) {
        // A new back end is made for each call. make_unique builds it before the assignment
        // destroys the previous one.
        backend_ = std::make_unique<CZVMOpenGLPreprocessor>();
        backend_->setRender(window_, kSide, kSide, 0, 0);
        backend_->setRenderMode(mode);
        if (configure)
            configure(*backend_);
        Bytes picture = Gradient(kPictureWidth, kPictureHeight);
        // Two identical frames are sent, and the window is read only after both and a sync with
        // the X server.
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(backend_->processFrame(picture.data(), kPictureWidth, kPictureHeight,
                                             kZVPixelRGBA32, kZVPixelNone, true, false),
                      0);
        screen_.Sync();
        return screen_.ReadWindow(window_, 0, 0, kSide, kSide);
    }
    // Window pixels are four bytes each, in rows kSide pixels wide.
    static const uint8_t* At(const Bytes& bgra, int x, int y) {
        return &bgra[(static_cast<size_t>(y) * kSide + x) * 4];
    }
    // Values below 3 in B, G and R count as black; alpha is ignored.
    static bool Black(const uint8_t* p) { return p[0] < 3 && p[1] < 3 && p[2] < 3; }
    // Rows (or columns) that are black all across.
    static int BlackRows(const Bytes& bgra, bool columns) {
        int count = 0;
        for (int i = 0; i < kSide; i++) {
            bool all = true;
            // A line is counted only when all kSide of its pixels are black. The inner loop stops
            // at the first pixel that is not.
            for (int j = 0; j < kSide && all; j++)
                all = Black(columns ? At(bgra, i, j) : At(bgra, j, i));
            count += all;
        }
        return count;
    }

    peers::TempDir dir_;
    std::unique_ptr<peers::WorkingFolder> here_;
    peers::XScreen screen_{getenv("DISPLAY")};
    uint64_t window_ = 0;
    std::unique_ptr<CZVMOpenGLPreprocessor> backend_;
};

TEST_F(GLRender, FitModeLetterboxesAndFillModeCropsToTheWindow) {
    const Bytes fit = Render(kZVRenderModeFit);
    ASSERT_EQ(fit.size(), static_cast<size_t>(kSide) * kSide * 4);
    // 640 x 480 in 400 x 400: 400 x 300 at y 50, black above and below.
    EXPECT_TRUE(Black(At(fit, 200, 49))) << peers::ReadText(dir_.File("melvoFilter-run.log"));
    // The last picture row drawn is 349 and the first black row below it is 350, leaving 50 black
    // rows above and 50 below.
    EXPECT_FALSE(Black(At(fit, 399, 50)));
    EXPECT_FALSE(Black(At(fit, 399, 349)));
    EXPECT_TRUE(Black(At(fit, 200, 350)));
    EXPECT_EQ(BlackRows(fit, false), 100);
    // Upright and not mirrored: red rises to the right, green downwards.
    EXPECT_LT(At(fit, 2, 200)[2], 10);
    EXPECT_GT(At(fit, 397, 200)[2], 245);
    EXPECT_LT(At(fit, 200, 51)[1], 10);
    EXPECT_GT(At(fit, 200, 348)[1], 245);

    const Bytes fill = Render(kZVRenderModeFill);
    // Fill mode leaves no black row or column.
    EXPECT_EQ(BlackRows(fill, false), 0);
    EXPECT_EQ(BlackRows(fill, true), 0);
    // Scaled to 533 x 400, 66 columns cut on each side: the window's edges
    // show the picture's columns 80 and 559.
    EXPECT_NEAR(At(fill, 0, 200)[2], 80 * 255 / 639, 5);
    EXPECT_NEAR(At(fill, 399, 200)[2], 559 * 255 / 639, 5);
    EXPECT_LT(At(fill, 200, 0)[1], 5);
    EXPECT_GT(At(fill, 200, 399)[1], 250);
}

TEST_F(GLRender, AReleaseFromAnotherThreadLeavesTheNextRendererWorking) {
    // The first frame, drawn in fit mode with a non-black centre, is the reference.
    const Bytes first = Render(kZVRenderModeFit);
    ASSERT_FALSE(Black(At(first, 200, 200)));
    std::thread([this] { backend_->release(); }).join();
    // The window's context was current here until the next renderer's.
    const Bytes next = Render(kZVRenderModeFit);
    // The next renderer must draw the same window within kTolerance.
    EXPECT_LE(MaxByteDifference(next, first), kTolerance);
}

TEST_F(GLRender, RotationsTurnTheLayoutAndMirrorsActAsSeen) {
    for (int rotation : {90, 270}) {
        const Bytes turned = Render(kZVRenderModeFit, [rotation](CZVMOpenGLPreprocessor& b) {
            b.setRenderRotate(rotation);
        });
        // Turned, 480 x 640 fits as 300 x 400 at x 50.
        EXPECT_EQ(BlackRows(turned, true), 100) << rotation;
        EXPECT_EQ(BlackRows(turned, false), 0) << rotation;
        // Red now runs from top to bottom (or back), green across.
        const int top = At(turned, 200, 2)[2];
        const int bottom = At(turned, 200, 397)[2];
        EXPECT_GT(std::abs(top - bottom), 200) << rotation;
    }

    const Bytes left_right =
        Render(kZVRenderModeFit, [](CZVMOpenGLPreprocessor& b) { b.setRenderYMirror(true); });
    EXPECT_GT(At(left_right, 2, 200)[2], 245);
    EXPECT_LT(At(left_right, 397, 200)[2], 10);
    EXPECT_LT(At(left_right, 200, 51)[1], 10);

    const Bytes upside_down =
        Render(kZVRenderModeFit, [](CZVMOpenGLPreprocessor& b) { b.setRenderXMirror(true); });
    EXPECT_GT(At(upside_down, 200, 51)[1], 245);
    EXPECT_LT(At(upside_down, 200, 348)[1], 10);
    EXPECT_LT(At(upside_down, 2, 200)[2], 10);
}

TEST_F(GLRender, FillColourPaintsTheWindowAndANullWindowIsRefused) {
    // renderByBrush takes red, green and blue as fractions. The bytes read back are B, G, R: 255
    // for blue 1.0, 63 for green 0.25 and 127 for red 0.5, which is 255 × fraction truncated.
    EXPECT_TRUE(CZVCRenderer::renderByBrush(window_, 0.5f, 0.25f, 1.0f));
    screen_.Sync();
    const Bytes painted = screen_.ReadWindow(window_, 0, 0, kSide, kSide);
    ASSERT_FALSE(painted.empty());
    for (size_t p = 0; p < painted.size(); p += 4) {
        ASSERT_EQ(painted[p + 0], 255) << p;
        ASSERT_EQ(painted[p + 1], 63) << p;
        ASSERT_EQ(painted[p + 2], 127) << p;
    }
    // A null window handle is refused and logged.
    EXPECT_FALSE(CZVCRenderer::renderByBrush(0, 1, 1, 1));
    EXPECT_NE(peers::ReadText(dir_.File("melvoFilter-run.log")).find("hWnd is null!"),
              std::string::npos);
}

// ---- Watermark ----

// A 200 x 100 PNG: left half opaque red, right half blue at alpha 128.
bool WriteMark(const std::string& path) {
    const int w = 200;
    const int h = 100;
    Bytes rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            const bool left = x < w / 2;
            p[0] = left ? 255 : 0;
            p[1] = 0;
            p[2] = left ? 0 : 255;
            p[3] = left ? 255 : 128;
        }
    }
    // libpng's simplified write API needs the png_image zeroed with its version set. A row stride
    // of 0 lets libpng take the stride from the width, and a nonzero return means success.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

TEST_F(GLBackend, WatermarkIsPlacedSizedAndBlendedInItsOwnColours) {
    const int w = 1280;
    const int h = 720;
    const uint8_t grey = 100;
    // Every byte, alpha included, is 100.
    Bytes picture(static_cast<size_t>(w) * h * 4, grey);
    auto run = [&] {
        // Each run sends a fresh copy of the grey picture, so the source itself stays unmarked.
        Bytes copy = picture;
        ASSERT_EQ(
            backend_.processFrame(copy.data(), w, h, kZVPixelRGBA32, kZVPixelRGBA32, false, false),
            0);
    };
    auto at = [&](int x, int y) { return &output_.picture[(static_cast<size_t>(y) * w + x) * 4]; };
    auto near = [](const uint8_t* p, int r, int g, int b) {
        return std::abs(p[0] - r) <= kTolerance && std::abs(p[1] - g) <= kTolerance &&
               std::abs(p[2] - b) <= kTolerance;
    };
    auto marked = [&] {
        size_t count = 0;
        for (size_t p = 0; p < output_.picture.size(); p += 4)
            count += output_.picture[p] != grey || output_.picture[p + 2] != grey;
        return count;
    };
    const std::string mark = dir_.File("mark.png");
    ASSERT_TRUE(WriteMark(mark));
    run();
    // The mark is set at position 0.25, 0.5 with width 0.2.
    backend_.setWaterMark(mark.c_str(), 0.25f, 0.5f, 0.2f);
    run();
    ASSERT_EQ(output_.width, w);
    // 0.2 of 1280 wide (256), 0.2 x 0.5 x 16/9 of 720 high (128), from
    // (320, 360).
    EXPECT_TRUE(near(at(322, 362), 255, 0, 0));
    // The mark covers x 320 to 575 and y 360 to 487. Its red left half ends at x 447, so (440,
    // 485) is still red.
    EXPECT_TRUE(near(at(440, 485), 255, 0, 0));
    const int blended_red = grey * 127 / 255;  // green the same: the mark has none
    // Blue at alpha 128 gives (255 × 128 + 100 × 127) / 255 = 177, while red and green give 100 ×
    // 127 / 255 = 49.
    const int blended_blue = (255 * 128 + grey * 127) / 255;
    EXPECT_TRUE(near(at(573, 362), blended_red, blended_red, blended_blue))
        << int{at(573, 362)[0]} << " " << int{at(573, 362)[2]};
    // Points a few pixels past each edge, at 317, 579, 357 and 491, stay grey.
    for (const auto& outside :
         {std::pair{317, 400}, std::pair{579, 400}, std::pair{400, 357}, std::pair{400, 491}})
        EXPECT_TRUE(near(at(outside.first, outside.second), grey, grey, grey))
            << outside.first << "," << outside.second;
    // About 256 × 128 = 32768 pixels are marked, allowing four pixels along each side.
    EXPECT_NEAR(static_cast<double>(marked()), 256.0 * 128.0, 256.0 * 4 + 128.0 * 4);

    // The same file elsewhere is refused and the mark stays.
    backend_.setWaterMark(mark.c_str(), 0.0f, 0.0f, 0.2f);
    run();
    EXPECT_TRUE(near(at(322, 362), 255, 0, 0));
    EXPECT_TRUE(near(at(5, 5), grey, grey, grey));
    EXPECT_NE(Log().find("Same water mark!"), std::string::npos);

    // A missing file is refused too.
    const std::string missing = dir_.File("missing.png");
    // A file that does not exist is refused and logged, and the old mark stays.
    backend_.setWaterMark(missing.c_str(), 0.1f, 0.1f, 0.2f);
    run();
    EXPECT_NE(Log().find("WaterMark [" + missing + "] don't exist"), std::string::npos);
    EXPECT_TRUE(near(at(322, 362), 255, 0, 0));

    // x 1.5 is drawn at 1.0: past the picture's right edge.
    const std::string other = dir_.File("other.png");
    ASSERT_TRUE(WriteMark(other));
    // A new file at x 1.5 replaces the mark. The filter stays active, but none of the mark lands
    // in the picture.
    backend_.setWaterMark(other.c_str(), 1.5f, 0.5f, 0.2f);
    run();
    EXPECT_EQ(marked(), 0u);
    ASSERT_NE(backend_.filterManager()->watermarkFilter(), nullptr);
    EXPECT_TRUE(backend_.filterManager()->watermarkFilter()->active());

    // A null path removes the watermark filter altogether.
    backend_.setWaterMark(nullptr, 0, 0, 0);
    run();
    EXPECT_EQ(backend_.filterManager()->watermarkFilter(), nullptr);
    EXPECT_EQ(marked(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // EnsureDisplay reports through ok whether a display is available. Its result is kept in a
    // local, so it lasts until main returns.
    bool ok = false;
    const auto server = preprocessor_test::EnsureDisplay(1280, 720, &ok);
    if (!ok) {
        fprintf(stderr, "no display and no Xvfb\n");
        return 1;
    }
    // All tests run on the thread that RunOnOwnThread provides, and their result becomes main's
    // return value.
    return preprocessor_test::RunOnOwnThread([] {
        int result = RUN_ALL_TESTS();
        // A window that a release elsewhere left to this thread keeps
        // freeglut open, and freeglut closes its display when the process
        // exits: end it while the Xvfb this program may have started still
        // runs.
        if (glutGet(GLUT_INIT_STATE)) {
            // The destroy runs in a temporary folder so its log lines go there. Id -1 ends
            // freeglut without needing a window, as DestroyWithoutWindowStillEndsGlut shows.
            peers::TempDir dir;
            peers::WorkingFolder here(dir.path());
            int no_window = -1;
            CGlutUtils::DestroyGLContext(&no_window);
        }
        // winlist_close runs last, after freeglut has been ended.
        winlist_close();
        return result;
    });
}
