// Pixels through the engine on OpenGL (Mesa, no display): the input
// transform and read-back renderers against libyuv's rotation and mirror,
// the crop renderer, and the display renderer's alpha.
#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>

#include <cstring>
#include <vector>

#include "DisplayRenderer.h"
#include "EngineTestSupport.h"
#include "MVPRenderer.h"
#include "ReadTextureRenderer.h"
#include "SimpleRenderer.h"

namespace {

using bgfx::TextureFormat;
using engine_test::EngineTest;
using fusion::FrameBuffer;
using fusion::FrameBufferPool;

// Every pool call in these tests shares FrameBufferPool::getInstance().
FrameBufferPool& pool() {
    return *FrameBufferPool::getInstance();
}

// B, G, R, A bytes with an asymmetric pattern: every pixel differs.
std::vector<uint8_t> picture(int w, int h, uint8_t alpha = 255) {
    // Only the blue byte keeps the pattern's value. Green and red are overwritten from the column
    // and the row, and alpha with the given value.
    std::vector<uint8_t> out = glimr_test::pattern(size_t(w) * size_t(h) * 4, uint32_t(w * h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &out[(size_t(y) * size_t(w) + size_t(x)) * 4];
            px[1] = uint8_t(x * 5);
            px[2] = uint8_t(y * 7);
            px[3] = alpha;
        }
    }
    return out;
}

// Takes the vector by value and swaps bytes 0 and 2 of each pixel, turning libyuv's B, G, R, A
// order into the R, G, B, A order of the RGBA8 read-back target.
std::vector<uint8_t> bgraToRgba(std::vector<uint8_t> pixels) {
    for (size_t i = 0; i < pixels.size(); i += 4)
        std::swap(pixels[i], pixels[i + 2]);
    return pixels;
}

// Screen shots of the back buffer, B, G, R, A, rows top first.
class ShotCallback : public engine_test::FatalFails {
public:
    void screenShot(const char*, uint32_t, uint32_t, uint32_t, const void* data, uint32_t size,
                    bool) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Keeps only the last shot; callers clear it before they request one.
        shot.assign(bytes, bytes + size);
    }

    std::vector<uint8_t> shot;
};

class Pixels : public EngineTest {
protected:
    void SetUp() override {
        callback_ = &callback;
        // The back buffer is 48x32, the size of the picture whose screen shot
        // DisplayKeepsOrDropsTheAlpha compares byte for byte.
        start(bgfx::RendererType::OpenGL, 48, 32);
    }

    FrameBuffer* upload(const std::vector<uint8_t>& bgra, int w, int h) {
        FrameBuffer* in = pool().obtain(w, h, TextureFormat::BGRA8);
        in->updateTexture(bgra.data(), uint32_t(bgra.size()), w, h);
        return in;
    }
    std::vector<uint8_t> readBack(const FrameBuffer* buffer) {
        std::vector<uint8_t> out(size_t(buffer->width) * buffer->height * 4);
        bgfx::readTexture(buffer->getTexture(), out.data(), 0);
        // bgfx fills the read-back memory only after a frame is submitted, hence the frame()
        // before returning.
        bgfx::frame();
        return out;
    }

    ShotCallback callback;
};

TEST_F(Pixels, RotationAndMirrorMatchLibyuv) {
    const int w = 48, h = 32;
    const std::vector<uint8_t> src = picture(w, h);
    struct Case {
        int rotation;
        bool flip;
        libyuv::RotationMode mode;
    } cases[] = {
        {0, false, libyuv::kRotate0},     {90, false, libyuv::kRotate90},
        {180, false, libyuv::kRotate180}, {270, false, libyuv::kRotate270},
        {0, true, libyuv::kRotate0},      {90, true, libyuv::kRotate90},
        {270, true, libyuv::kRotate270},
    };
    for (const Case& c : cases) {
        fusion::MVPRenderer input(&engine_, "mvpRenderer", "vs_yuv2rgb", "fs_simple", 2);
        fusion::ReadTextureRenderer reader(&engine_, "readTexture");
        fusion::LinkedRenderGraph chain(&engine_, "");
        chain.append(&input)->append(&reader);
        chain.updateGraph();
        ASSERT_TRUE(chain.init());

        const bool turned = c.rotation == 90 || c.rotation == 270;
        // 90 and 270 swap the sides, so 48x32 comes out as 32x48.
        const int ow = turned ? h : w, oh = turned ? w : h;
        input.setInputTransform(w, h, c.rotation, c.flip);
        reader.setReadSize(ow, oh);
        std::vector<uint8_t> got(size_t(ow) * oh * 4);
        // Two frames: the picture read after the first comes from the second
        // render's pass too.
        for (int frame = 0; frame < 2; ++frame) {
            chain.setInput(fusion::FrameBufferRef(upload(src, w, h)));
            chain.render();
            reader.read(got.data());
            bgfx::frame();
        }
        // The graph's result is the read-back node's input, passed on.
        ASSERT_NE(chain.getOutput(), nullptr);
        EXPECT_EQ(chain.getOutput()->width, ow);

        std::vector<uint8_t> want(got.size()), turnedPicture(got.size());
        // Strides are bytes per row: w*4 for the source and ow*4 for the turned picture.
        libyuv::ARGBRotate(src.data(), w * 4, turnedPicture.data(), ow * 4, w, h, c.mode);
        if (c.flip)
            libyuv::ARGBMirror(turnedPicture.data(), ow * 4, want.data(), ow * 4, ow, oh);
        else
            want = turnedPicture;
        // The reader's target is RGBA8, so the BGRA reference is converted before the comparison.
        EXPECT_EQ(got, bgraToRgba(want)) << c.rotation << (c.flip ? " flipped" : "");
        chain.clear();
    }
}

TEST_F(Pixels, CropTakesTheCentredBandOfTheInput) {
    const int w = 64, h = 32;
    const std::vector<uint8_t> src = picture(w, h);
    fusion::CropRenderer crop(&engine_, "crop");
    ASSERT_TRUE(crop.init());
    crop.setCropType(1);
    FrameBuffer* in = upload(src, w, h);
    FrameBuffer* out = pool().obtain(16, 32, TextureFormat::BGRA8);
    crop.setInput(in);
    crop.setOutput(fusion::FrameBufferRef::retain(out));
    // 16x32 of 64x32: a quarter of the width, columns 24 to 39.
    crop.updateCropSize(16, 32);
    // The 16x32 output has aspect 1/2, so of the 64x32 input a band 16 wide is kept: (64 - 16) / 2
    // = 24 columns on the left, and 24 / 64 = 0.375.
    EXPECT_FLOAT_EQ(crop.cropLeft(), 0.375f);
    crop.render();
    const std::vector<uint8_t> got = readBack(out);
    // Each output row must equal source row y from column 24 on: 16 pixels of 4 bytes.
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(&got[size_t(y) * 16 * 4], &src[(size_t(y) * w + 24) * 4], 16 * 4), 0)
            << "row " << y;
    in->release();
    out->release();
}

TEST_F(Pixels, DisplayKeepsOrDropsTheAlpha) {
    const std::vector<uint8_t> src = picture(48, 32, 128);
    for (bool keep : {true, false}) {
        fusion::DisplayRenderer display(&engine_, "display");
        ASSERT_TRUE(display.init());
        display.SetAlphaEnable(keep);
        display.setDisplaySize(48, 32);
        FrameBuffer* in = upload(src, 48, 32);
        FrameBuffer* assigned = pool().obtain(16, 16, TextureFormat::BGRA8);  // not drawn into
        display.setInput(in);
        display.setOutput(fusion::FrameBufferRef::retain(assigned));
        display.render();
        callback.shot.clear();
        bgfx::requestScreenShot(BGFX_INVALID_HANDLE, "display");
        bgfx::frame();
        // The shot is of the 48x32 back buffer, the same size as the picture.
        ASSERT_EQ(callback.shot.size(), src.size());
        std::vector<uint8_t> want = src;
        // With alpha dropped, every alpha byte of the 128-alpha picture must read 255.
        if (!keep)
            for (size_t i = 3; i < want.size(); i += 4)
                want[i] = 255;
        EXPECT_EQ(callback.shot, want) << (keep ? "kept" : "dropped");
        in->release();
        assigned->release();
    }
}

}  // namespace
