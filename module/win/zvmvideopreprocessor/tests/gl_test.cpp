// The OpenGL back end's context utilities and filter base, drawn with
// Mesa's software renderer through GLX on the display named by DISPLAY, or
// on an Xvfb of the program's own when that cannot be opened. Pictures are
// read back from the filters' frame buffers and compared with what the
// test uploaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CGlutUtils.h"
#include "common/COpenGlUtils.h"
#include "filter/CBaseFilter.h"
#include "peers/files.h"
#include "peers/xvfb.h"
#include "winlist.h"

// After GoogleTest: Xlib's macros (None, Bool) would break its templates.
#include <GL/freeglut.h>
#include <X11/Xlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// A picture whose every byte depends on its place, so a shear or a shift
// of rows shows.
Bytes Pattern(int width, int height, int channels) {
    Bytes bytes(static_cast<size_t>(width) * height * channels);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 13) & 0xff);
    return bytes;
}

// A hidden freeglut window whose context is current for the test's life.
class GLContext {
public:
    explicit GLContext(const char* name = "zvm-gl-test") {
        ok_ = CGlutUtils::InitGLContext(&window_id_, &window_, true, name);
    }
    ~GLContext() { CGlutUtils::DestroyGLContext(&window_id_); }
    bool ok() const { return ok_ && window_id_ > 0; }
    int windowId() const { return window_id_; }
    HWND window() const { return window_; }

private:
    int window_id_ = -1;
    HWND window_ = 0;
    bool ok_ = false;
};

// Reads the R, G, B, A pixels of a filter's frame buffer.
Bytes ReadFrameBuffer(const CBaseFilter& filter) {
    Bytes pixels(static_cast<size_t>(filter.outputWidth()) * filter.outputHeight() * 4);
    COpenGlUtils::readPixels(pixels.data(), nullptr, static_cast<int>(filter.frameBuffer()), -1,
                             filter.outputWidth(), filter.outputHeight());
    return pixels;
}

// This test must be the first in the process to reach the support check.
TEST(GlutSupport, RunsOncePerProcessAndKeepsTheVersionOfItsContext) {
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    EXPECT_EQ(CGlutUtils::GetGLVersion(), "0.0");
    ASSERT_TRUE(CGlutUtils::GetSDKSupport());
    // freeglut ended again by the check that started it.
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
    EXPECT_TRUE(CGlutUtils::GetSDKSupport());
    const std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_EQ(CountOf(log, "^^^^SDK support"), 1u) << log;
    EXPECT_EQ(CountOf(log, "GLUT has not be Inited! init!"), 1u) << log;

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
    const Case cases[] = {
        {"1.4", 1, 4},
        {"4.5 (Compatibility Profile) Mesa 22.3.6", 4, 5},
        {"2.1 Mesa", 2, 1},
        {"10.2", 0, 2},  // beyond one digit: no version this code knows
        {"3.12", 3, 0},
        {"-1.3", 0, 3},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        int major = -5;
        int minor = -5;
        COpenGlUtils::parseVersionText(c.text, &major, &minor);
        EXPECT_EQ(major, c.major) << (c.text ? c.text : "(none)");
        EXPECT_EQ(minor, c.minor) << (c.text ? c.text : "(none)");
    }
    // A context that reports only "1.4" is too old for the back end.
    EXPECT_FALSE(CGlutUtils::VersionSupported(1));
    EXPECT_FALSE(CGlutUtils::VersionSupported(0));
    EXPECT_TRUE(CGlutUtils::VersionSupported(2));
}

TEST(GlutContext, HiddenWindowIsUnmappedFoundByNameAndCurrent) {
    EXPECT_FALSE(CGlutUtils::GetGLContextStatus());
    int window_id = -1;
    HWND window = 0;
    ASSERT_TRUE(CGlutUtils::InitGLContext(&window_id, &window, true, "filter-4242-1"));
    EXPECT_GT(window_id, 0);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(CGlutUtils::GetGLContextStatus());

    char* title = winlist_get_title(window);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "filter-4242-1");
    winlist_free(title);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display, static_cast<Window>(window), &attributes));
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    XCloseDisplay(display);

    // A second call on a thread that has its window makes none.
    int same_id = window_id;
    HWND same_window = window;
    ASSERT_TRUE(CGlutUtils::InitGLContext(&same_id, &same_window, true, "filter-4242-2"));
    EXPECT_EQ(same_id, window_id);
    EXPECT_EQ(same_window, window);

    CGlutUtils::DestroyGLContext(&window_id);
    EXPECT_EQ(window_id, -1);
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
}

TEST(GlutContext, DestroyWithoutWindowStillEndsGlut) {
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    int window_id = -1;
    CGlutUtils::DestroyGLContext(&window_id);
    EXPECT_NE(peers::ReadText(dir.File("melvoFilter-run.log"))
                  .find("GLUT has not be Inited! don't destroy"),
              std::string::npos);

    GLContext context;
    ASSERT_TRUE(context.ok());
    ASSERT_NE(glutGet(GLUT_INIT_STATE), 0);
    int no_window = -1;
    CGlutUtils::DestroyGLContext(&no_window);
    EXPECT_EQ(no_window, -1);
    EXPECT_EQ(glutGet(GLUT_INIT_STATE), 0);
}

TEST(FilterGeometry, RotationCropAndMirrorsBendTheTextureCoordinates) {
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
        {"crop then mirrors", 0, part, true, true, {0.9f, 0.9f, 0.2f, 0.9f, 0.9f, 0.2f, 0.2f, 0.2f}},
        {"negative crop x ignored", 0, CropRect{-1, 0, 10, 10, 20, 20}, false, false,
         {0, 0, 1, 0, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        const ZVQuad got =
            CBaseFilter::ComputeTextureCoordinates(c.rotation, c.crop, c.x_mirror, c.y_mirror);
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_NEAR(got[i], c.expected[i], 1e-6) << c.name << " value " << i;
    }

    // The setters take effect when the filter's tasks run, not before.
    CBaseFilter filter;
    filter.setRotation(90);
    filter.setCrop(&part);
    filter.setYMirror(true);
    EXPECT_EQ(filter.textureCoordinates(), CBaseFilter::kStandardTextureCoordinates);
    filter.runPendingTasks();
    EXPECT_EQ(filter.textureCoordinates(),
              CBaseFilter::ComputeTextureCoordinates(90, part, false, true));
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
    COpenGlUtils::getGL150Version(&major, &minor);
    const bool old_gl = major < 3 || (major == 3 && minor < 2);
    const std::string header = old_gl ? CBaseFilter::kOldGLHeader : CBaseFilter::kNewGLHeader;

    CBaseFilter filter;
    ASSERT_TRUE(filter.Init());
    EXPECT_EQ(filter.vertexSource().rfind(header, 0), 0u);
    EXPECT_EQ(filter.fragmentSource().rfind(header, 0), 0u);
    EXPECT_GT(filter.program(), 0u);
    filter.Release();

    // A program that does not compile fails Init, with the compiler's words.
    peers::TempDir dir;
    peers::WorkingFolder here(dir.path());
    CBaseFilter broken(CBaseFilter::kDefaultVertexShader, "void main() { not glsl }\n");
    EXPECT_FALSE(broken.Init());
    const std::string log = peers::ReadText(dir.File("melvoFilter-run.log"));
    EXPECT_NE(log.find("Load Shader Failed, Compilation ["), std::string::npos) << log;
    EXPECT_NE(log.find("onInit Failed!"), std::string::npos) << log;
}

TEST(FilterBase, SizeChangeRemakesTheFrameBufferAndSameSizeDoesNothing) {
    GLContext context;
    ASSERT_TRUE(context.ok());
    CBaseFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.onOutputSizeChanged(64, 32);
    const GLuint first_texture = filter.texture();
    EXPECT_TRUE(glIsFramebuffer(filter.frameBuffer()));
    EXPECT_TRUE(glIsTexture(first_texture));

    glViewport(1, 2, 3, 4);
    filter.onOutputSizeChanged(64, 32);
    std::array<GLint, 4> viewport{};
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, (std::array<GLint, 4>{1, 2, 3, 4}));
    EXPECT_EQ(filter.texture(), first_texture);

    filter.onOutputSizeChanged(48, 16);
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    EXPECT_EQ(viewport, (std::array<GLint, 4>{0, 0, 48, 16}));
    EXPECT_FALSE(glIsTexture(first_texture));

    // Without a frame buffer only the size and the viewport change.
    CBaseFilter window_filter;
    ASSERT_TRUE(window_filter.Init());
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
    EXPECT_NE(large.depthRenderBuffer(), small.depthRenderBuffer());

    const Bytes white(4 * 4 * 4, 0xff);
    const int input = large.onDrawDataToTexture(white.data(), 4, 4, 6);
    ASSERT_GT(input, 0);
    glViewport(0, 0, 256, 256);
    large.onDrawToTexture(input);
    const Bytes pixels = ReadFrameBuffer(large);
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
    for (const Case c : {Case{642, 4, 3}, Case{642, 6, 4}, Case{5, 7, 3}, Case{640, 4, 3}}) {
        const int height = 6;
        CBaseFilter filter;
        ASSERT_TRUE(filter.Init());
        filter.onOutputSizeChanged(c.width, height);
        const Bytes picture = Pattern(c.width, height, c.channels);
        const int input = filter.onDrawDataToTexture(picture.data(), c.width, height, c.format);
        ASSERT_GT(input, 0);
        GLint alignment = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        EXPECT_EQ(alignment, 4);
        glViewport(0, 0, c.width, height);
        filter.onDrawToTexture(input);
        const Bytes pixels = ReadFrameBuffer(filter);
        size_t wrong = 0;
        for (size_t p = 0; p < static_cast<size_t>(c.width) * height; p++) {
            for (int ch = 0; ch < 3; ch++)
                wrong += pixels[p * 4 + ch] != picture[p * c.channels + ch];
        }
        EXPECT_EQ(wrong, 0u) << "width " << c.width << " format " << c.format;
        filter.Release();
    }
    CBaseFilter filter;
    EXPECT_EQ(filter.onDrawDataToTexture(nullptr, 4, 4, 6), -1);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Mesa's driver keeps allocations past its unload when the last GLX
    // display closes; kept loaded, they carry its name and the leak
    // checker's suppression list can tell them from ours.
    dlopen(MESA_DRIVER_PATH, RTLD_NOW | RTLD_NODELETE);
    std::unique_ptr<peers::Xvfb> server;
    Display* display = XOpenDisplay(nullptr);
    if (display) {
        XCloseDisplay(display);
    } else {
        server = std::make_unique<peers::Xvfb>(1280, 720);
        if (!server->ok()) {
            fprintf(stderr, "no display and no Xvfb\n");
            return 1;
        }
        setenv("DISPLAY", server->display().c_str(), 1);
    }
    int result = RUN_ALL_TESTS();
    winlist_close();
    return result;
}
