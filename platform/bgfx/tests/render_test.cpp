// The layer on OpenGL (Mesa, EGL surfaceless): pixels drawn, read back and
// delivered as screen shots.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <bgfx/bgfx.h>
#include <bx/math.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "layer_support.h"

namespace {

using namespace layer_test;

// Every row and column differs, and so do the four channels.
std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
    // Builds a w*h picture with 4 bytes per pixel, rows top first. Values wrap modulo 256 through
    // the uint8_t casts. Example: pixel (2, 1) gets 2*7+1*3 = 17, 1*11+5 = 16, 2*13+1 = 27 and
    // 255-2-2 = 251.
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p[(size_t(y) * w + x) * 4];
            px[0] = uint8_t(x * 7 + y * 3);
            px[1] = uint8_t(y * 11 + 5);
            px[2] = uint8_t(x * 13 + y * y);
            // For the largest picture used here, 64x32, x + 2y peaks at 63 + 62 = 125, so alpha
            // stays between 130 and 255 and never wraps.
            px[3] = uint8_t(255 - x - y * 2);
        }
    }
    return p;
}

// Takes the vector by value and returns the changed copy, so the caller's picture is left as it
// was. Swapping bytes 0 and 2 of each 4-byte pixel turns B, G, R, A order into R, G, B, A and
// back.
std::vector<uint8_t> swapRedBlue(std::vector<uint8_t> p) {
    for (size_t i = 0; i < p.size(); i += 4) {
        std::swap(p[i], p[i + 2]);
    }
    return p;
}

// Returns the address of pixel (x, y) in a row-major buffer of width w with 4 bytes per pixel; for
// w = 16, pixel (3, 2) starts at (2*16 + 3)*4 = 140.
const uint8_t* pixel(const std::vector<uint8_t>& p, uint32_t w, uint32_t x, uint32_t y) {
    return &p[(size_t(y) * w + x) * 4];
}

// Each test calls start() before anything else. TearDown then releases the quad, shuts the layer
// down and fails the test if the callback recorded any fatal report.
class GlLayer : public ::testing::Test {
protected:
    // Initialises the layer with cb as its callback, then builds the quad, the sampler and colour
    // uniforms and the copy and solid programs that the helpers below need. An ASSERT_* inside a
    // void helper only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well.
    void start(uint32_t w, uint32_t h, bgfx::RendererType::Enum type = bgfx::RendererType::OpenGL) {
        bgfx::Init init;
        init.type = type;
        init.resolution.width = w;
        init.resolution.height = h;
        init.resolution.reset = 0x4000;
        init.callback = &cb;
        // The message shows the first fatal report collected during init; the empty check keeps it
        // from indexing an empty list.
        ASSERT_TRUE(bgfx::init(init)) << (cb.fatals.empty() ? "" : cb.fatals[0].second);
        // Created only after init succeeded, since its buffers belong to the running layer.
        quad = std::make_unique<Quad>();
        sampler = bgfx::createUniform("s_texColor", bgfx::UniformType::Sampler);
        color = bgfx::createUniform("u_color", bgfx::UniformType::Vec4);
        copy = makeProgram(kVsQuad, "vs_quad", kFsCopy, "fs_copy");
        solid = makeProgram(kVsQuad, "vs_quad", kFsColor, "fs_color");
        ASSERT_TRUE(bgfx::isValid(copy));
        ASSERT_TRUE(bgfx::isValid(solid));
    }
    void TearDown() override {
        // The quad goes first so that its buffers are destroyed while the layer is still running.
        quad.reset();
        bgfx::shutdown();
        // gtest evaluates the streamed message only when the expectation fails, so fatals[0] is
        // read only when the list is not empty.
        EXPECT_TRUE(cb.fatals.empty()) << cb.fatals[0].second;
    }

    // One node pass: draws `texture` over the whole of `fb` on `view`.
    void copyPass(bgfx::ViewId view, bgfx::TextureHandle texture, bgfx::FrameBufferHandle fb,
                  uint16_t w, uint16_t h, uint64_t state = kDefaultNodeState) {
        // Runs a complete frame. The touch marks the view as used, the texture goes to stage 0
        // through s_texColor, and the closing frame() executes the pass, so a readBack called
        // afterwards schedules its read in the next frame.
        bgfx::touch(view);
        bgfx::setTexture(0, sampler, texture);
        bgfx::setViewRect(view, 0, 0, w, h);
        bgfx::setViewFrameBuffer(view, fb);
        quad->bind();
        bgfx::setState(state);
        bgfx::submit(view, copy);
        bgfx::frame();
    }

    // Queues one draw of the quad in u_color with the given state. It sets no view rectangle or
    // target and calls no frame(): the caller sets those and ends the frame. A transform set just
    // before the call applies to this draw.
    void solidDraw(bgfx::ViewId view, const float rgba[4], uint64_t state) {
        bgfx::setUniform(color, rgba);
        quad->bind();
        bgfx::setState(state);
        bgfx::submit(view, solid);
    }

    // pic must hold w*h*4 bytes in B, G, R, A order. bgfx::copy takes its own copy, so pic may go
    // away right after the call. The texture has no mips and one layer.
    static bgfx::TextureHandle upload(const std::vector<uint8_t>& pic, uint16_t w, uint16_t h,
                                      uint64_t flags = 0) {
        return bgfx::createTexture2D(w, h, false, 1, bgfx::TextureFormat::BGRA8, flags,
                                     bgfx::copy(pic.data(), uint32_t(pic.size())));
    }

    // Vertices of 2 floats in clip space, drawn by kVsPos2.
    static bgfx::VertexLayout pos2Layout() {
        // One attribute, a 2-float position, so a vertex buffer in this layout is a flat array of
        // x, y pairs in clip space.
        bgfx::VertexLayout layout;
        layout.begin().add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float).end();
        return layout;
    }

    std::vector<uint8_t> readBack(bgfx::TextureHandle texture, uint32_t bytes) {
        // Prefilled with 0xab so that bytes the read never writes stay visible. readTexture
        // returns the number of the frame in which the data lands. Expecting that number from the
        // very next frame() means out is complete when this returns. bytes must match the
        // texture's size.
        std::vector<uint8_t> out(bytes, 0xab);
        const uint32_t ready = bgfx::readTexture(texture, out.data());
        EXPECT_EQ(ready, bgfx::frame());
        return out;
    }

    // Collects fatal reports as (code, message) pairs, traces and delivered screen shots for the
    // tests to inspect.
    KeepingCallback cb;
    std::unique_ptr<Quad> quad;
    // sampler is s_texColor, which every texture draw binds at stage 0; color is u_color, read by
    // the fs_color programs.
    bgfx::UniformHandle sampler, color;
    bgfx::ProgramHandle copy, solid;
};

TEST_F(GlLayer, CopyPassIntoFrameBufferIsBitIdentical) {
    ASSERT_NO_FATAL_FAILURE(start(64, 32));
    // Neither side is a power of two, and the picture differs from the 64x32 back buffer; each row
    // is 37*4 = 148 bytes.
    const uint16_t w = 37, h = 23;
    const std::vector<uint8_t> pic = picture(w, h);
    const bgfx::TextureHandle src = upload(pic, w, h, BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP);
    const bgfx::FrameBufferHandle bgra = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::BGRA8);
    const bgfx::FrameBufferHandle rgba = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::RGBA8);
    // The grey clear runs first, so the copy must overwrite every pixel or grey bytes would break
    // the comparison.
    bgfx::setViewClear(0, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0x303030ff);

    copyPass(0, src, bgra, w, h);
    // The BGRA target keeps the byte order of the upload, so the read must equal pic exactly.
    EXPECT_EQ(readBack(bgfx::getTexture(bgra), uint32_t(pic.size())), pic);

    // A second pass samples the first one's target: same bytes again, now
    // in R, G, B, A order.
    copyPass(0, bgfx::getTexture(bgra), rgba, w, h);
    // The RGBA target stores red first, so the same colours read back as pic with bytes 0 and 2 of
    // each pixel swapped.
    EXPECT_EQ(readBack(bgfx::getTexture(rgba), uint32_t(pic.size())), swapRedBlue(pic));
}

TEST_F(GlLayer, ReadTextureCompletesInsideTheNextFrameAfterItsDraws) {
    ASSERT_NO_FATAL_FAILURE(start(64, 32));
    const uint16_t w = 16, h = 8;
    const std::vector<uint8_t> pic = picture(w, h);
    const bgfx::TextureHandle src = upload(pic, w, h);
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::BGRA8);
    bgfx::setViewClear(0, BGFX_CLEAR_COLOR, 0x102030ff);
    bgfx::touch(0);
    bgfx::setViewRect(0, 0, 0, w, h);
    bgfx::setViewFrameBuffer(0, fb);
    // first is the number of the frame just run; its clear filled fb with 0x102030ff.
    const uint32_t first = bgfx::frame();  // the target holds the clear colour now

    std::vector<uint8_t> out(pic.size(), 0xab);
    // The read is scheduled for the next frame, numbered first + 1, and out stays untouched until
    // then.
    const uint32_t ready = bgfx::readTexture(bgfx::getTexture(fb), out.data());
    EXPECT_EQ(ready, first + 1);
    // The pass comes after the request but within the same frame.
    bgfx::touch(0);
    bgfx::setTexture(0, sampler, src);
    quad->bind();
    bgfx::setState(kDefaultNodeState);
    bgfx::submit(0, copy);
    EXPECT_EQ(out, std::vector<uint8_t>(pic.size(), 0xab)) << "read at the call";
    EXPECT_EQ(bgfx::frame(), ready);
    EXPECT_EQ(out, pic);
}

TEST_F(GlLayer, ScreenShotOfTheBackBufferComesTopRowFirstInBgra) {
    const uint16_t w = 40, h = 24;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const std::vector<uint8_t> pic = picture(w, h);
    const bgfx::TextureHandle src = upload(pic, w, h);
    bgfx::setViewClear(3, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0);
    bgfx::touch(3);
    bgfx::setTexture(0, sampler, src);
    bgfx::setViewRect(3, 0, 0, w, h);
    // An invalid frame buffer handle sends view 3 to the back buffer, whose size is the 40x24
    // resolution given to start().
    bgfx::setViewFrameBuffer(3, BGFX_INVALID_HANDLE);
    quad->bind();
    bgfx::setState(kDefaultNodeState);
    bgfx::submit(3, copy);
    // An invalid handle asks for the back buffer, and "3" is passed through unchanged as the
    // shot's path. The shot reaches cb only inside frame().
    bgfx::requestScreenShot(BGFX_INVALID_HANDLE, "3");
    EXPECT_TRUE(cb.shots.empty()) << "delivered before frame()";
    bgfx::frame();

    ASSERT_EQ(cb.shots.size(), 1u);
    const KeepingCallback::Shot& shot = cb.shots[0];
    EXPECT_EQ(shot.path, "3");
    EXPECT_EQ(shot.width, w);
    EXPECT_EQ(shot.height, h);
    // Rows are packed with no padding: 40*4 = 160 bytes per row and 40*24*4 = 3840 bytes in all.
    EXPECT_EQ(shot.pitch, w * 4u);
    EXPECT_EQ(shot.size, w * h * 4u);
    EXPECT_FALSE(shot.yflip);
    // yflip is false and the data equals the uploaded BGRA picture row for row, so row 0 of the
    // shot is the top row.
    EXPECT_EQ(shot.data, pic);
}

TEST_F(GlLayer, ClipSpaceYUpLandsOnTheTopRows) {
    const uint16_t w = 16, h = 16;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::BGRA8);
    bgfx::setViewClear(0, BGFX_CLEAR_COLOR, 0x000000ff);
    bgfx::setViewRect(0, 0, 0, w, h);
    bgfx::setViewFrameBuffer(0, fb);
    // The quad squeezed into the upper half of clip space (y 0..1).
    const float model[16] = {1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0.5f, 0, 1};
    bgfx::setTransform(model);
    const float white[4] = {1, 1, 1, 1};
    solidDraw(0, white, kDefaultNodeState);
    bgfx::frame();
    const std::vector<uint8_t> out = readBack(bgfx::getTexture(fb), w * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        // Row 0 of the read-back is the top, so rows 0..7 must be white and rows 8..15 black.
        // Channel 1 is green in both BGRA and RGBA and is 255 for white; the quad covers column 3
        // in full.
        const uint8_t expected = y < h / 2 ? 255 : 0;
        EXPECT_EQ(pixel(out, w, 3, y)[1], expected) << "row " << y;
    }
}

TEST_F(GlLayer, CullingJudgesWindingWithClipSpaceYUp) {
    const uint16_t w = 16, h = 16;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::RGBA8);
    // Bottom left, top, bottom right: clockwise with y up.
    const float clockwise[] = {-1, -1, 0, 1, 1, -1};
    const bgfx::VertexLayout layout = pos2Layout();
    // makeRef refers to clockwise without copying it, so the array must stay alive while the layer
    // uses it; it lives until the test ends.
    const bgfx::VertexBufferHandle vb =
        bgfx::createVertexBuffer(bgfx::makeRef(clockwise, sizeof(clockwise)), layout);
    const bgfx::ProgramHandle program = makeProgram(kVsPos2, "vs_pos2", kFsColor, "fs_color");
    const float white[4] = {1, 1, 1, 1};
    // Three frames: no culling, culling clockwise, culling counter-clockwise. The black clear in
    // each frame removes the previous triangle, so a culled draw reads 0.
    for (const uint64_t cull : {uint64_t(0), BGFX_STATE_CULL_CW, BGFX_STATE_CULL_CCW}) {
        bgfx::setViewClear(0, BGFX_CLEAR_COLOR, 0x000000ff);
        bgfx::setViewRect(0, 0, 0, w, h);
        bgfx::setViewFrameBuffer(0, fb);
        bgfx::setUniform(color, white);
        bgfx::setVertexBuffer(0, vb);
        bgfx::setState(kDefaultNodeState | cull);
        bgfx::submit(0, program);
        bgfx::frame();
        const std::vector<uint8_t> out = readBack(bgfx::getTexture(fb), w * h * 4);
        // Pixel (8, 12) has its centre at clip (0.0625, -0.5625). At that height the triangle
        // spans x = -0.78 to 0.78, so the pixel is inside. Channel 0 is red in this RGBA target,
        // and only CULL_CW must hide the triangle.
        EXPECT_EQ(pixel(out, w, 8, 12)[0], cull == BGFX_STATE_CULL_CW ? 0 : 255) << cull;
    }
    bgfx::destroy(program);
    bgfx::destroy(vb);
}

TEST_F(GlLayer, ViewWithoutClearKeepsItsContentUnderALineOverlay) {
    const uint16_t w = 64, h = 32;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const std::vector<uint8_t> pic = picture(w, h);
    const bgfx::TextureHandle src = upload(pic, w, h);
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::BGRA8);
    bgfx::setViewClear(0, BGFX_CLEAR_COLOR, 0x303030ff);
    // View 1 never clears, so what view 0 copied in the previous frame stays under the lines.
    bgfx::setViewClear(1, BGFX_CLEAR_NONE, 0x303030ff);
    copyPass(0, src, fb, w, h);

    // A horizontal line through the centre of row 8 and a vertical one
    // through the centre of column 10, drawn in place on view 1.
    const float rowY = 1.0f - (8 + 0.5f) * 2.0f / h;
    const float colX = -1.0f + (10 + 0.5f) * 2.0f / w;
    const float lines[] = {-1, rowY, 1, rowY, colX, 1, colX, -1};
    // Index pairs (0, 1) and (2, 3) give the horizontal and the vertical line.
    const uint16_t indices[] = {0, 1, 2, 3};
    const bgfx::VertexLayout layout = pos2Layout();
    const bgfx::VertexBufferHandle vb =
        bgfx::createVertexBuffer(bgfx::makeRef(lines, sizeof(lines)), layout);
    const bgfx::IndexBufferHandle ib =
        bgfx::createIndexBuffer(bgfx::makeRef(indices, sizeof(indices)));
    const bgfx::ProgramHandle lineProgram = makeProgram(kVsPos2, "vs_pos2", kFsColor, "fs_color");
    const float red[4] = {1, 0, 0, 1};
    bgfx::touch(1);
    bgfx::setViewRect(1, 0, 0, w, h);
    bgfx::setViewFrameBuffer(1, fb);
    bgfx::setUniform(color, red);
    bgfx::setVertexBuffer(0, vb);
    bgfx::setIndexBuffer(ib);
    // PT_LINES turns each index pair into one line. The default node state blends ONE, ZERO, as
    // checked in the blend test, so line pixels become pure red.
    bgfx::setState(kDefaultNodeState | BGFX_STATE_PT_LINES);
    bgfx::submit(1, lineProgram);
    bgfx::frame();

    const std::vector<uint8_t> out = readBack(bgfx::getTexture(fb), uint32_t(pic.size()));
    // Red (1, 0, 0, 1) in this BGRA target's byte order.
    const uint8_t lineBgra[4] = {0, 0, 255, 255};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // The end columns 0 and 63 of the row and the end rows 0 and 31 of the column are not
            // required to be red.
            const bool onRow = y == 8 && x >= 1 && x + 1 < w;
            const bool onColumn = x == 10 && y >= 1 && y + 1 < h;
            const uint8_t* got = pixel(out, w, x, y);
            if (onRow || onColumn) {
                ASSERT_EQ(0, std::memcmp(got, lineBgra, 4)) << x << "," << y;
            } else if (y != 8 && x != 10) {
                ASSERT_EQ(0, std::memcmp(got, pixel(pic, w, x, y), 4)) << x << "," << y;
            }
        }
    }
    bgfx::destroy(lineProgram);
    bgfx::destroy(vb);
    bgfx::destroy(ib);
}

TEST_F(GlLayer, PointSizeComesFromTheStateWord) {
    const uint16_t w = 64, h = 32;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::RGBA8);
    bgfx::setViewClear(1, BGFX_CLEAR_COLOR, 0x000000ff);
    bgfx::setViewRect(1, 0, 0, w, h);
    bgfx::setViewFrameBuffer(1, fb);
    // One point on the pixel corner (20, 10): size 4 covers columns 18..21
    // and rows 8..11.
    const float point[] = {-1.0f + 20.0f * 2 / w, 1.0f - 10.0f * 2 / h};
    const bgfx::VertexLayout layout = pos2Layout();
    const bgfx::DynamicVertexBufferHandle vb =
        bgfx::createDynamicVertexBuffer(bgfx::copy(point, sizeof(point)), layout);
    const bgfx::ProgramHandle pointProgram = makeProgram(kVsPos2, "vs_pos2", kFsColor, "fs_color");
    const float green[4] = {0, 1, 0, 1};
    bgfx::setUniform(color, green);
    bgfx::setVertexBuffer(0, vb);
    bgfx::setState(kDefaultNodeState | BGFX_STATE_PT_POINTS | BGFX_STATE_POINT_SIZE(4));
    bgfx::submit(1, pointProgram);
    bgfx::frame();
    const std::vector<uint8_t> out = readBack(bgfx::getTexture(fb), w * h * 4);
    int lit = 0;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const bool inside = x >= 18 && x <= 21 && y >= 8 && y <= 11;
            // Green is channel 1 in this RGBA target, and a pixel counts as lit only at the full
            // 255.
            const bool isLit = pixel(out, w, x, y)[1] == 255;
            EXPECT_EQ(isLit, inside) << x << "," << y;
            lit += isLit;
        }
    }
    // 4 columns by 4 rows give 16 pixels.
    EXPECT_EQ(lit, 16);
    bgfx::destroy(pointProgram);
    bgfx::destroy(vb);
}

TEST_F(GlLayer, R32FUploadReadBackAndSamplingKeepTheValues) {
    ASSERT_NO_FATAL_FAILURE(start(64, 32));
    const float values[8] = {0.0f, 0.1f, 0.25f, 0.5f, 0.6f, 0.75f, 0.9f, 1.0f};
    // The mask pattern: an R32F texture with a frame buffer over it, filled
    // by a 2-D update with the default pitch.
    bgfx::TextureHandle mask =
        bgfx::createTexture2D(8, 1, false, 1, bgfx::TextureFormat::R32F, 0, nullptr);
    bgfx::Attachment attachment;
    attachment.init(mask, bgfx::Access::ReadWrite, 0, 1, 0, BGFX_RESOLVE_NONE);
    // The final false leaves mask owned by the test. Destroying maskFb does not destroy it, so
    // both are destroyed at the end.
    const bgfx::FrameBufferHandle maskFb = bgfx::createFrameBuffer(1, &attachment, false);
    ASSERT_TRUE(bgfx::isValid(maskFb));
    // Writes all 8x1 texels of mip 0 from (0, 0), with the pitch argument left at its default.
    bgfx::updateTexture2D(mask, 0, 0, 0, 0, 8, 1, bgfx::copy(values, sizeof(values)));
    // 8 floats make 32 bytes. R32F must read back bit for bit, so memcmp is used rather than a
    // tolerance.
    std::vector<uint8_t> raw = readBack(mask, sizeof(values));
    EXPECT_EQ(0, std::memcmp(raw.data(), values, sizeof(values)));

    // The fragment program maps a sampled red value r to (r, r*r, 1 - r, 0.5 + 0.5*r).
    const char fsCurve[] = R"(pavok-shader 1 fragment
uniform sampler2D s_texColor;
---
in vec2 v_texcoord0;
out vec4 o_color;
void main() {
    float r = texture(s_texColor, v_texcoord0).r;
    o_color = vec4(r, r * r, 1.0 - r, 0.5 + 0.5 * r);
}
)";
    const bgfx::ProgramHandle curve = makeProgram(kVsQuad, "vs_quad", fsCurve, "fs_curve");
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(8, 1, bgfx::TextureFormat::RGBA8);
    bgfx::touch(0);
    // Point filtering with clamping lets each of the 8 target pixels take exactly one mask texel,
    // with no mixing between neighbours.
    bgfx::setTexture(0, sampler, mask, BGFX_SAMPLER_POINT | BGFX_SAMPLER_UVW_CLAMP);
    bgfx::setViewRect(0, 0, 0, 8, 1);
    bgfx::setViewFrameBuffer(0, fb);
    quad->bind();
    bgfx::setState(kDefaultNodeState);
    bgfx::submit(0, curve);
    bgfx::frame();
    const std::vector<uint8_t> out = readBack(bgfx::getTexture(fb), 8 * 4);
    for (int i = 0; i < 8; ++i) {
        const float r = values[i];
        const float expected[4] = {r, r * r, 1.0f - r, 0.5f + 0.5f * r};
        for (int c = 0; c < 4; ++c) {
            // The RGBA8 target rounds to steps of 1/255, so one step plus a small epsilon is
            // allowed. For r = 0.6 the bytes are near 153, 92, 102 and 204.
            EXPECT_NEAR(out[i * 4 + c] / 255.0f, expected[c], 1.0f / 255.0f + 1e-6f)
                << "texel " << i << " channel " << c;
        }
    }
    bgfx::destroy(curve);
    bgfx::destroy(mask);
    bgfx::destroy(maskFb);
}

TEST_F(GlLayer, BlendModesGiveTheFormulasValues) {
    ASSERT_NO_FATAL_FAILURE(start(16, 16));
    // Destination (0x40, 0x80, 0xbf, 0x99) from the clear; source from u_color.
    const float dst[4] = {0x40 / 255.0f, 0x80 / 255.0f, 0xbf / 255.0f, 0x99 / 255.0f};
    const float src[4] = {0.8f, 0.3f, 0.1f, 0.45f};
    const float sa = src[3];
    const float da = dst[3];
    // Each case uses result = src*factorSrc + dst*factorDst on all four channels. Example: for
    // SRC_ALPHA, DST_ALPHA in red, 0.8*0.45 + 0.251*0.6 = 0.511, about byte 130.
    struct Case {
        const char* name;
        uint64_t blend;
        float factorSrc, factorDst;  // same factors for colour and alpha
    } cases[] = {
        {"ONE, ZERO", BGFX_STATE_BLEND_FUNC(BGFX_STATE_BLEND_ONE, BGFX_STATE_BLEND_ZERO), 1, 0},
        {"SRC_ALPHA, DST_ALPHA",
         BGFX_STATE_BLEND_FUNC(BGFX_STATE_BLEND_SRC_ALPHA, BGFX_STATE_BLEND_DST_ALPHA), sa, da},
        {"SRC_ALPHA, INV_SRC_ALPHA",
         BGFX_STATE_BLEND_FUNC(BGFX_STATE_BLEND_SRC_ALPHA, BGFX_STATE_BLEND_INV_SRC_ALPHA), sa,
         1 - sa},
    };
    // kDefaultNodeState must be exactly RGB and alpha writes with ONE, ZERO blending, so a draw
    // with it overwrites the target.
    EXPECT_EQ(cases[0].blend | BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A, kDefaultNodeState);
    for (const Case& c : cases) {
        const bgfx::FrameBufferHandle fb =
            bgfx::createFrameBuffer(16, 16, bgfx::TextureFormat::RGBA8);
        // A fresh frame buffer and clear for each case keep one case's result from becoming the
        // next case's destination.
        bgfx::setViewClear(4, BGFX_CLEAR_COLOR, 0x4080bf99);
        bgfx::touch(4);
        bgfx::setViewRect(4, 0, 0, 16, 16);
        bgfx::setViewFrameBuffer(4, fb);
        solidDraw(4, src, BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A | c.blend);
        bgfx::frame();
        const std::vector<uint8_t> out = readBack(bgfx::getTexture(fb), 16 * 16 * 4);
        for (int ch = 0; ch < 4; ++ch) {
            // Clamped at 1 like the fixed-point target. Pixel (7, 9) is a pixel that the
            // full-target quad covers.
            const float expected = std::min(1.0f, src[ch] * c.factorSrc + dst[ch] * c.factorDst);
            EXPECT_NEAR(pixel(out, 16, 7, 9)[ch] / 255.0f, expected, 1.0f / 255.0f + 1e-6f)
                << c.name << " channel " << ch;
        }
        bgfx::destroy(fb);
    }
}

TEST_F(GlLayer, UniformCreatedAgainWithMoreElementsIsEnlarged) {
    ASSERT_NO_FATAL_FAILURE(start(16, 16));
    const bgfx::UniformHandle one = bgfx::createUniform("u_param", bgfx::UniformType::Vec4, 1);
    // Creating u_param again with 2 elements returns the same handle index and raises its size to
    // 2, as info.num shows below.
    const bgfx::UniformHandle two = bgfx::createUniform("u_param", bgfx::UniformType::Vec4, 2);
    EXPECT_EQ(one.idx, two.idx);
    bgfx::UniformInfo info;
    bgfx::getUniformInfo(one, info);
    EXPECT_STREQ(info.name, "u_param");
    EXPECT_EQ(info.num, 2);

    // The output is u_param[1] plus u_param[0] times 0.0, so only the second element shows in the
    // colour.
    const char fsParam[] = R"(pavok-shader 1 fragment
uniform vec4 u_param[2];
---
out vec4 o_color;
void main() {
    o_color = u_param[1] + u_param[0] * 0.0;
}
)";
    const bgfx::ProgramHandle program = makeProgram(kVsQuad, "vs_quad", fsParam, "fs_param");
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(4, 4, bgfx::TextureFormat::RGBA8);
    // drawWith sets num elements of u_param from values through the handle one, draws one full
    // frame into fb and returns its 4x4 RGBA bytes.
    auto drawWith = [&](const float* values, uint16_t num) {
        bgfx::touch(0);
        bgfx::setViewRect(0, 0, 0, 4, 4);
        bgfx::setViewFrameBuffer(0, fb);
        bgfx::setUniform(one, values, num);
        quad->bind();
        bgfx::setState(kDefaultNodeState);
        bgfx::submit(0, program);
        bgfx::frame();
        return readBack(bgfx::getTexture(fb), 4 * 4 * 4);
    };
    const float both[8] = {0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.4f, 0.6f, 0.8f};
    std::vector<uint8_t> out = drawWith(both, 2);
    // u_param[1] = (0.2, 0.4, 0.6, 0.8) times 255 gives 51, 102, 153 and 204.
    EXPECT_EQ(out[0], 51);
    EXPECT_EQ(out[1], 102);
    EXPECT_EQ(out[2], 153);
    EXPECT_EQ(out[3], 204);
    // One element set: the second keeps its value.
    const float first[4] = {1, 1, 1, 1};
    // Only element 0 changes to ones. The output stays at 51 .. 204, so element 1 kept its value
    // from the previous frame.
    out = drawWith(first, 1);
    EXPECT_EQ(out[0], 51);
    EXPECT_EQ(out[3], 204);
    bgfx::destroy(program);
    // one and two share an index; each create is matched by one destroy.
    bgfx::destroy(one);
    bgfx::destroy(two);
}

TEST_F(GlLayer, OrthographicProjectionFromMtxOrthoMirrorsThePicture) {
    const uint16_t w = 32, h = 16;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const std::vector<uint8_t> pic = picture(w, h);
    const bgfx::TextureHandle src = upload(pic, w, h);
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::BGRA8);
    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float proj[16];
    // Left 1 and right -1 swap the x axis. proj[0] = 2/(right - left) = 2/(-2) = -1. With
    // homogeneousDepth false, as the last test expects, proj[10] = 1/(1000 - 0) and proj[14] =
    // -near/(far - near) = 0.
    bx::mtxOrtho(proj, 1.0f, -1.0f, -1.0f, 1.0f, 0.0f, 1000.0f, 0.0f,
                 bgfx::getCaps()->homogeneousDepth);
    EXPECT_FLOAT_EQ(proj[0], -1.0f);
    EXPECT_FLOAT_EQ(proj[10], 0.001f);
    EXPECT_FLOAT_EQ(proj[14], 0.0f);
    // View 2 gets an identity view matrix and the mirrored projection; the identity model
    // transform is for the copy pass's draw.
    bgfx::setViewTransform(2, identity, proj);
    bgfx::setTransform(identity, 1);
    copyPass(2, src, fb, w, h);
    const std::vector<uint8_t> out = readBack(bgfx::getTexture(fb), uint32_t(pic.size()));
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Negating x flips columns only. Output column x holds source column w - 1 - x, so
            // column 0 holds column 31, and rows stay in place.
            ASSERT_EQ(0, std::memcmp(pixel(out, w, x, y), pixel(pic, w, w - 1 - x, y), 4))
                << x << "," << y;
        }
    }
}

TEST_F(GlLayer, OverrideInternalDrawsFromAndIntoTheHostsTexture) {
    const uint16_t w = 8, h = 4;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const std::vector<uint8_t> pic = picture(w, h);  // read as RGBA
    GLuint host = 0;
    // A texture made directly through GL, outside the layer, with immutable storage of one level
    // filled with the picture.
    glCreateTextures(GL_TEXTURE_2D, 1, &host);
    glTextureStorage2D(host, 1, GL_RGBA8, w, h);
    glTextureSubImage2D(host, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pic.data());

    const bgfx::TextureHandle wrapped = bgfx::createTexture2D(
        w, h, false, 1, bgfx::TextureFormat::RGBA8, BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP);
    // One frame runs between creating the handle and overriding it.
    bgfx::frame();
    // overrideInternal returns the GL name now behind wrapped, and from then on the layer samples
    // host for that handle.
    EXPECT_EQ(bgfx::overrideInternal(wrapped, host), host);
    EXPECT_EQ(bgfx::getInternalTexture(wrapped), host);
    // A name that is not a GL texture is refused with 0. The copy below still reads pic, so
    // wrapped keeps host after the refusal.
    EXPECT_EQ(bgfx::overrideInternal(wrapped, 987654u), 0u) << "not a texture";

    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::RGBA8);
    copyPass(0, wrapped, fb, w, h);
    EXPECT_EQ(readBack(bgfx::getTexture(fb), w * h * 4), pic);

    // A frame buffer over a second host texture that owns the wrapping
    // texture: drawing lands in the host's texture, which outlives both.
    GLuint hostTarget = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &hostTarget);
    glTextureStorage2D(hostTarget, 1, GL_RGBA8, w, h);
    const bgfx::TextureHandle targetTex =
        bgfx::createTexture2D(w, h, false, 1, bgfx::TextureFormat::RGBA8, 0);
    bgfx::frame();
    ASSERT_EQ(bgfx::overrideInternal(targetTex, hostTarget), hostTarget);
    bgfx::Attachment attachment;
    attachment.init(targetTex, bgfx::Access::ReadWrite, 0, 1, 0, BGFX_RESOLVE_NONE);
    // The true argument makes hostFb own targetTex, so destroying hostFb also destroys that
    // handle. hostTarget, the GL texture behind it, must survive.
    const bgfx::FrameBufferHandle hostFb = bgfx::createFrameBuffer(1, &attachment, true);
    copyPass(0, wrapped, hostFb, w, h);
    std::vector<uint8_t> drawn(pic.size());
    // copyPass ended with frame(), so the draw has run and hostTarget can be read straight through
    // GL.
    glGetTextureImage(hostTarget, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(drawn.size()),
                      drawn.data());
    EXPECT_EQ(drawn, pic);

    bgfx::destroy(hostFb);
    bgfx::destroy(wrapped);
    // After this frame both host names must still be textures: destroying the handles does not
    // delete them, and the test deletes them itself.
    bgfx::frame();
    EXPECT_TRUE(glIsTexture(host));
    EXPECT_TRUE(glIsTexture(hostTarget));
    glDeleteTextures(1, &host);
    glDeleteTextures(1, &hostTarget);
}

TEST_F(GlLayer, ViewClearRunsOncePerFrameBeforeTheViewsFirstDraw) {
    const uint16_t w = 16, h = 8;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::RGBA8);
    // In this RGBA target 0x0000ffff stores R 0, G 0, B 0xff and A 0xff.
    bgfx::setViewClear(0, BGFX_CLEAR_COLOR, 0x0000ffff);  // blue
    bgfx::setViewRect(0, 0, 0, w, h);
    bgfx::setViewFrameBuffer(0, fb);
    // Two draws on view 0 in one frame, each covering one half: the second
    // does not clear away the first.
    const float left[16] = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.5f, 0, 0, 1};
    const float right[16] = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
    const float red[4] = {1, 0, 0, 1};
    const float green[4] = {0, 1, 0, 1};
    bgfx::setTransform(left);
    solidDraw(0, red, kDefaultNodeState);
    bgfx::setTransform(right);
    solidDraw(0, green, kDefaultNodeState);
    bgfx::frame();
    std::vector<uint8_t> out = readBack(bgfx::getTexture(fb), w * h * 4);
    // Red surviving at column 2 shows that the second draw did not clear the view again; column 13
    // is pure green.
    EXPECT_EQ(pixel(out, w, 2, 3)[0], 255);
    EXPECT_EQ(pixel(out, w, 13, 3)[1], 255);
    EXPECT_EQ(pixel(out, w, 13, 3)[2], 0);

    // Next frame: the view's first draw clears again (the left half goes
    // blue under a right-half draw).
    bgfx::setTransform(right);
    solidDraw(0, green, kDefaultNodeState);
    bgfx::frame();
    out = readBack(bgfx::getTexture(fb), w * h * 4);
    // Only the right half is drawn in this frame, so column 2 reads the blue clear: R 0, B 255.
    EXPECT_EQ(pixel(out, w, 2, 3)[0], 0);
    EXPECT_EQ(pixel(out, w, 2, 3)[2], 255);
}

TEST_F(GlLayer, ATouchedViewIsClearedInsideFrameNotAtTheTouch) {
    const uint16_t w = 16, h = 8;
    ASSERT_NO_FATAL_FAILURE(start(w, h));
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(w, h, bgfx::TextureFormat::RGBA8);
    bgfx::setViewClear(2, BGFX_CLEAR_COLOR, 0xff0000ff);  // red
    bgfx::setViewRect(2, 0, 0, w, h);
    bgfx::setViewFrameBuffer(2, fb);
    // View 1 draws into the same fb without clearing.
    bgfx::setViewClear(1, BGFX_CLEAR_NONE);
    bgfx::setViewRect(1, 0, 0, w, h);
    bgfx::setViewFrameBuffer(1, fb);

    bgfx::touch(2);
    // Submitting an invalid program draws nothing and only marks view 2 as used.
    bgfx::submit(2, BGFX_INVALID_HANDLE);  // draws nothing: a touch
    const float green[4] = {0, 1, 0, 1};
    // Views run in id order, so view 1's green draw executes before view 2's clear, although it
    // was queued after the touch.
    solidDraw(1, green, kDefaultNodeState);  // lands before view 2's clear
    std::vector<uint8_t> out(w * h * 4, 0);
    // The returned frame number is not checked. out is filled by the frame() below, after both
    // views ran, as the read test above established.
    bgfx::readTexture(bgfx::getTexture(fb), out.data());
    bgfx::frame();
    // Red with no green: view 2's clear ran inside frame() and covered the green draw. A clear at
    // the touch would have left green.
    EXPECT_EQ(pixel(out, w, 5, 5)[0], 255);
    EXPECT_EQ(pixel(out, w, 5, 5)[1], 0);
}

TEST_F(GlLayer, ShaderErrorsGiveInvalidHandles) {
    ASSERT_NO_FATAL_FAILURE(start(16, 16));
    // Not our format: refused with a trace, not a fatal error.
    EXPECT_FALSE(bgfx::isValid(bgfx::createShader(shaderMemory("void main() {}"))));
    // Null memory is refused the same way.
    EXPECT_FALSE(bgfx::isValid(bgfx::createShader(nullptr)));
    EXPECT_TRUE(cb.fatals.empty());
    EXPECT_TRUE(cb.traced("not a shader of this layer"));

    // Our format, broken GLSL: the kit's fatal report.
    const char broken[] = "pavok-shader 1 fragment\n---\nvoid main() { o_color = 1; }\n";
    EXPECT_FALSE(bgfx::isValid(bgfx::createShader(shaderMemory(broken))));
    ASSERT_EQ(cb.fatals.size(), 1u);
    EXPECT_EQ(cb.fatals[0].first, bgfx::Fatal::InvalidShader);
    EXPECT_NE(cb.fatals[0].second.find("o_color"), std::string::npos) << cb.fatals[0].second;
    // Clearing the expected fatal keeps TearDown's empty-list check from failing.
    cb.fatals.clear();

    // Two vertex shaders make no program.
    const bgfx::ShaderHandle vs1 = makeShader(kVsQuad, "a");
    const bgfx::ShaderHandle vs2 = makeShader(kVsQuad, "b");
    // The false argument leaves both shaders to the test, which destroys them.
    EXPECT_FALSE(bgfx::isValid(bgfx::createProgram(vs1, vs2, false)));
    bgfx::destroy(vs1);
    bgfx::destroy(vs2);
    // A missing shader file reaches createShader as null memory, then a
    // program from an invalid shader: invalid, not a crash.
    EXPECT_FALSE(bgfx::isValid(
        bgfx::createProgram(bgfx::createShader(nullptr), makeShader(kFsCopy, "fs_copy"), true)));
    // Submitting the invalid program draws nothing.
    bgfx::submit(0, BGFX_INVALID_HANDLE);
    // The frame runs with the invalid submit in it and must record no fatal for TearDown to find.
    bgfx::frame();
}

TEST_F(GlLayer, FrameBufferAndItsTextureMayBeDestroyedInEitherOrder) {
    ASSERT_NO_FATAL_FAILURE(start(16, 16));
    // The pool's order: the attachment texture first, then the frame buffer
    // that owns it.
    bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(8, 8, bgfx::TextureFormat::BGRA8);
    // getTexture returns the handle of the texture that the frame buffer created and owns.
    bgfx::TextureHandle tex = bgfx::getTexture(fb);
    const GLuint name = GLuint(bgfx::getInternalTexture(tex));
    ASSERT_NE(name, 0u);
    // With the texture handle destroyed first, the GL texture stays alive while fb still uses it.
    // Destroying fb then deletes it at once, and the stale handle maps to GL name 0.
    bgfx::destroy(tex);
    EXPECT_TRUE(glIsTexture(name)) << "still attached";
    bgfx::destroy(fb);
    EXPECT_FALSE(glIsTexture(name));
    EXPECT_EQ(bgfx::getInternalTexture(tex), 0u);

    // A frame buffer that does not own its texture leaves it usable.
    tex = bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::RGBA8, 0);
    bgfx::Attachment attachment;
    attachment.init(tex, bgfx::Access::ReadWrite, 0, 1, 0, BGFX_RESOLVE_NONE);
    fb = bgfx::createFrameBuffer(1, &attachment, false);
    // In this RGBA8 target 0x11223344 stores the bytes 0x11, 0x22, 0x33 and 0x44.
    bgfx::setViewClear(0, BGFX_CLEAR_COLOR, 0x11223344);
    bgfx::touch(0);
    bgfx::setViewRect(0, 0, 0, 8, 8);
    bgfx::setViewFrameBuffer(0, fb);
    bgfx::frame();
    bgfx::destroy(fb);
    // Read after fb is gone: the texture still holds the clear.
    const std::vector<uint8_t> out = readBack(tex, 8 * 8 * 4);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[3], 0x44);
    bgfx::destroy(tex);
    // A "does not exist" trace marks a handle destroyed twice. tex must have been destroyed only
    // by the call above, not also through fb.
    EXPECT_FALSE(cb.traced("does not exist")) << "a handle was destroyed twice";
}

TEST_F(GlLayer, StatsCountObjectsUntilTheLayerFreesThem) {
    ASSERT_NO_FATAL_FAILURE(start(16, 8));
    // The fixture's quad, its two uniforms, and two programs of two shaders
    // each (their shaders name the same two uniforms).
    EXPECT_EQ(liveObjects(), (LiveObjects{{"dynamicVertexBuffers", 0},
                                          {"frameBuffers", 0},
                                          {"indexBuffers", 1},
                                          {"programs", 2},
                                          {"shaders", 4},
                                          {"textures", 0},
                                          {"uniforms", 2},
                                          {"vertexBuffers", 1}}));
    // getStats reports the resolution passed to start(), 16 by 8.
    EXPECT_EQ(bgfx::getStats()->width, 16);
    EXPECT_EQ(bgfx::getStats()->height, 8);
    expectStatsFollowEveryObject();
}

TEST_F(GlLayer, UnavailableRendererTypesRunOpenGLAndTheLayerRestarts) {
    // Direct3D11 is requested; the layer runs OpenGL instead and reports the fallback through a
    // trace.
    ASSERT_NO_FATAL_FAILURE(start(16, 16, bgfx::RendererType::Direct3D11));
    EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::OpenGL);
    EXPECT_TRUE(cb.traced("not available"));
    const bgfx::Caps* caps = bgfx::getCaps();
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->rendererType, bgfx::RendererType::OpenGL);
    // Depth runs 0..1 and the origin is not bottom left, matching the mtxOrtho and read-back
    // expectations above.
    EXPECT_FALSE(caps->homogeneousDepth);
    EXPECT_FALSE(caps->originBottomLeft);
    // This init must fail, and it must record no fatal, because TearDown checks the list.
    EXPECT_FALSE(bgfx::init(bgfx::Init())) << "already running";

    // After a shutdown the layer starts again.
    quad.reset();
    // Same order as TearDown: the quad is dropped before shutdown, after which no renderer type is
    // reported.
    bgfx::shutdown();
    EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::Count);
    // start() builds the quad, uniforms and programs afresh, and TearDown later shuts this second
    // run down.
    ASSERT_NO_FATAL_FAILURE(start(8, 8));
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(8, 8, bgfx::TextureFormat::RGBA8);
    bgfx::setViewClear(0, BGFX_CLEAR_COLOR, 0x01020304);
    bgfx::touch(0);
    bgfx::setViewRect(0, 0, 0, 8, 8);
    bgfx::setViewFrameBuffer(0, fb);
    bgfx::frame();
    // Byte 3 is alpha in RGBA8: 0x04 from the clear 0x01020304.
    EXPECT_EQ(readBack(bgfx::getTexture(fb), 8 * 8 * 4)[3], 0x04);
}

}  // namespace
