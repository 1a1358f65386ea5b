// The frame conversion and scaling cache against direct libyuv calls on the
// same frames.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <cstring>
#include <vector>

#include "GlimrTestSupport.h"
#include "ImagePrefixProcessor.h"

namespace {

using grimg::GRFrame;
using grimg::ImagePrefixProcessor;

// Tightly packed four-byte pixels: each row is exactly width * 4 bytes.
struct Packed {
    int width, height;
    std::vector<uint8_t> pixels;
};

struct Nv12 {
    int width, height;
    std::vector<uint8_t> y, uv;  // uv rows of 2 * ((width + 1) / 2) bytes
    // Rounds the width up to even: a width of 33 gives 34 bytes, which is 17 U/V pairs.
    int uvStride() const { return (width + 1) / 2 * 2; }
};

Packed picture(int w, int h, uint32_t seed) {
    // The pattern fills every byte; the loop then overwrites channels 0, 1 and 3 and leaves
    // channel 2 as pattern noise.
    Packed p{w, h, glimr_test::pattern(size_t(w) * size_t(h) * 4, seed)};
    // Smooth gradients make scaling and chroma mistakes visible.
    for (int row = 0; row < h; ++row) {
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p.pixels[(size_t(row) * size_t(w) + size_t(x)) * 4];
            // The guard keeps a one-pixel width or height from dividing by zero.
            px[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
            px[1] = uint8_t(row * 255 / (h > 1 ? h - 1 : 1));
            px[3] = 255;
        }
    }
    return p;
}

Packed scaled(const Packed& from, int w, int h) {
    Packed out{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
    // kFilterNone samples the nearest point; the tests compare byte for byte, so every expected
    // scaled image is built with this call.
    libyuv::ARGBScale(from.pixels.data(), from.width * 4, from.width, from.height,
                      out.pixels.data(), w * 4, w, h, libyuv::kFilterNone);
    return out;
}

Nv12 toNv12(const Packed& from, bool bgra) {
    Nv12 out{from.width, from.height, {}, {}};
    out.y.resize(size_t(from.width) * size_t(from.height));
    out.uv.resize(size_t(out.uvStride()) * size_t((from.height + 1) / 2));
    (bgra ? libyuv::ARGBToNV12 : libyuv::ABGRToNV12)(from.pixels.data(), from.width * 4,
                                                     out.y.data(), from.width, out.uv.data(),
                                                     out.uvStride(), from.width, from.height);
    return out;
}

void expectPacked(const GRFrame* got, const Packed& want, int format, const char* what) {
    ASSERT_NE(got, nullptr) << what;
    EXPECT_EQ(got->width, want.width) << what;
    EXPECT_EQ(got->height, want.height) << what;
    EXPECT_EQ(got->format, format) << what;
    for (int row = 0; row < want.height; ++row) {
        // Rows are addressed through the frame's own stride, which may exceed width * 4; only
        // width * 4 bytes of each row are compared.
        ASSERT_EQ(
            std::memcmp(got->data[0] + row * got->stride[0],
                        &want.pixels[size_t(row) * size_t(want.width) * 4], size_t(want.width) * 4),
            0)
            << what << " row " << row;
    }
}

void expectNv12(const GRFrame* got, const Nv12& want, const char* what) {
    ASSERT_NE(got, nullptr) << what;
    EXPECT_EQ(got->format, grimg::kGRFormatNV12) << what;
    ASSERT_EQ(got->width, want.width) << what;
    ASSERT_EQ(got->height, want.height) << what;
    for (int row = 0; row < want.height; ++row)
        ASSERT_EQ(std::memcmp(got->data[0] + row * got->stride[0],
                              &want.y[size_t(row) * size_t(want.width)], size_t(want.width)),
                  0)
            << what << " Y row " << row;
    // (height + 1) / 2 chroma rows, each uvStride bytes, so the last pair of an odd width is
    // checked as well.
    for (int row = 0; row < (want.height + 1) / 2; ++row)
        ASSERT_EQ(
            std::memcmp(got->data[1] + row * got->stride[1],
                        &want.uv[size_t(row) * size_t(want.uvStride())], size_t(want.uvStride())),
            0)
            << what << " UV row " << row;
}

class PrefixProcessor : public ::testing::Test {
protected:
    // Empties the shared frame pool after each test, so pooled counts seen in one test do not
    // carry into the next.
    void TearDown() override { grimg::releaseShared(); }
};

TEST(ScaledSize, DividesByAtMostTheScaleAndKeepsTheShortSide) {
    struct Case {
        float scale;
        int w, h, target;
        int outW, outH;
        float factor;
    } cases[] = {
        {4.0f, 1280, 720, 180, 320, 180, 4.0f},  {4.0f, 1280, 720, 360, 640, 360, 2.0f},
        {1.0f, 1280, 720, 180, 1280, 720, 1.0f}, {4.0f, 100, 100, 180, 180, 180, 100.0f / 180.0f},
        {4.0f, 1279, 720, 0, 320, 180, 4.0f},  // 319.75 is cut to 319, then made even
        {4.0f, 720, 1280, 360, 360, 640, 2.0f},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        float f = 0;
        // Worked: with target 0, 1279 / 4 = 319.75 is cut to 319 and made even as 320. A target
        // limits the short side: 720 with target 360 is a factor of 2, below the scale of 4, and
        // 100 with target 180 gives 100/180, an enlargement.
        grimg::computeScaledSize(c.scale, c.w, c.h, c.target, &w, &h, &f);
        EXPECT_EQ(w, c.outW) << c.w << "x" << c.h << " target " << c.target;
        EXPECT_EQ(h, c.outH) << c.w << "x" << c.h << " target " << c.target;
        EXPECT_NEAR(f, c.factor, 1e-4) << c.w << "x" << c.h << " target " << c.target;
    }
}

TEST_F(PrefixProcessor, FourByteSourcesGiveWhatLibyuvGives) {
    for (int format : {grimg::kGRFormatRGBA, grimg::kGRFormatBGRA}) {
        const Packed src = picture(1280, 720, 1);
        ImagePrefixProcessor processor;
        processor.setSource(src.pixels.data(), 1280, 720, format);
        // With scale and target left at 0, id 0 comes out at 320x180 and id 1 at 640x360, as the
        // expectations below show.
        processor.process(0, grimg::kGRFormatRGBA, true, 0, 0);
        processor.process(1, grimg::kGRFormatNV12, true, 0, 0);
        // Face detection: 320x180 in the source's byte order.
        expectPacked(processor.getResult(0), scaled(src, 320, 180), format, "id 0");
        // Segmentation: 640x360 NV12, converted by the source's byte order.
        expectNv12(processor.getResult(1),
                   toNv12(scaled(src, 640, 360), format == grimg::kGRFormatBGRA), "id 1");
    }
}

TEST_F(PrefixProcessor, YuvSourcesAreConvertedOnceAndScaled) {
    const Packed rgba = picture(640, 360, 2);
    const Nv12 nv12 = toNv12(rgba, false);
    // An I420 copy of the same picture.
    std::vector<uint8_t> u(320 * 180), v(320 * 180);
    std::vector<uint8_t> uvCopy = nv12.uv;
    // De-interleaves the NV12 chroma into separate U and V planes of 320x180.
    libyuv::SplitUVPlane(uvCopy.data(), 640, u.data(), 320, v.data(), 320, 320, 180);

    for (int format : {grimg::kGRFormatNV12, grimg::kGRFormatI420}) {
        GRFrame frame = {};
        frame.width = 640;
        frame.height = 360;
        frame.format = format;
        frame.data[0] = const_cast<uint8_t*>(nv12.y.data());
        frame.stride[0] = 640;
        if (format == grimg::kGRFormatNV12) {
            frame.data[1] = const_cast<uint8_t*>(nv12.uv.data());
            frame.stride[1] = 640;
        } else {
            frame.data[1] = u.data();
            frame.data[2] = v.data();
            frame.stride[1] = frame.stride[2] = 320;
        }
        Packed converted{640, 360, std::vector<uint8_t>(640 * 360 * 4)};
        // NV12ToABGR and I420ToABGR write R, G, B, A in memory, which is why the result is tagged
        // RGBA.
        if (format == grimg::kGRFormatNV12)
            libyuv::NV12ToABGR(nv12.y.data(), 640, nv12.uv.data(), 640, converted.pixels.data(),
                               640 * 4, 640, 360);
        else
            libyuv::I420ToABGR(nv12.y.data(), 640, u.data(), 320, v.data(), 320,
                               converted.pixels.data(), 640 * 4, 640, 360);

        ImagePrefixProcessor processor;
        processor.setSourceFrame(&frame);
        processor.process(0, grimg::kGRFormatRGBA, true, 0, 0);
        processor.process(1, grimg::kGRFormatNV12, true, 0, 0);
        // The converted copy holds R, G, B, A and is tagged so.
        expectPacked(processor.getResult(0), scaled(converted, 320, 180), grimg::kGRFormatRGBA,
                     "id 0");
        // 640x360 needs no scaling for segmentation: the source itself.
        EXPECT_EQ(processor.getResult(1)->data[0], nv12.y.data());
    }
}

TEST_F(PrefixProcessor, AYuvSourceSmallerThanTheTargetIsEnlarged) {
    const Nv12 nv12 = toNv12(picture(100, 100, 3), false);
    GRFrame frame = {};
    frame.width = frame.height = 100;
    frame.format = grimg::kGRFormatNV12;
    frame.data[0] = const_cast<uint8_t*>(nv12.y.data());
    frame.data[1] = const_cast<uint8_t*>(nv12.uv.data());
    frame.stride[0] = frame.stride[1] = 100;
    ImagePrefixProcessor processor;
    processor.setSourceFrame(&frame);
    processor.process(1, grimg::kGRFormatNV12, true, 0, 0);

    Packed converted{100, 100, std::vector<uint8_t>(100 * 100 * 4)};
    libyuv::NV12ToABGR(nv12.y.data(), 100, nv12.uv.data(), 100, converted.pixels.data(), 400, 100,
                       100);
    // The expectation converts to R, G, B, A, scales 100x100 up to 360x360 without filtering, and
    // converts back to NV12; the result must match that byte for byte.
    expectNv12(processor.getResult(1), toNv12(scaled(converted, 360, 360), false), "enlarged");
}

TEST_F(PrefixProcessor, UnitScaleGivesTheSourceAndTheCachedCopy) {
    const Packed src = picture(1280, 720, 4);
    ImagePrefixProcessor processor;
    processor.setOption(1.0f);
    processor.setSource(src.pixels.data(), 1280, 720, grimg::kGRFormatBGRA);
    processor.process(0, grimg::kGRFormatRGBA, true, 0, 0);
    processor.process(1, grimg::kGRFormatNV12, true, 0, 0);
    // At a scale of 1 the packed result is the caller's buffer itself.
    EXPECT_EQ(processor.getResult(0)->data[0], src.pixels.data());
    expectNv12(processor.getResult(1), toNv12(src, true), "full-size copy");
}

TEST_F(PrefixProcessor, EqualRequestsShareOneFrameAndRequestsKeepTheirSettings) {
    const Packed src = picture(640, 480, 5);
    ImagePrefixProcessor processor;
    processor.setSource(src.pixels.data(), 640, 480, grimg::kGRFormatRGBA);
    EXPECT_EQ(processor.getResult(0), nullptr);  // no request yet
    // Worked: 640x480 with target 120 gives 480 / 120 = 4, no more than the scale of 4, so the
    // result is 160x120.
    processor.process(0, grimg::kGRFormatRGBA, false, 4.0f, 120);
    processor.process(7, grimg::kGRFormatRGBA, false, 4.0f, 120);
    // Registered again with other settings: the first ones stay.
    processor.process(0, grimg::kGRFormatRGBA, true, 2.0f, 400);
    ASSERT_NE(processor.getResult(0), nullptr);
    // Ids registered with equal settings get the same frame pointer.
    EXPECT_EQ(processor.getResult(0), processor.getResult(7));
    EXPECT_EQ(processor.getResult(0)->width, 160);
    EXPECT_EQ(processor.getResult(3), nullptr);  // never registered
}

TEST_F(PrefixProcessor, SteadyFramesReuseTheirBuffersAndANewSizeReplacesTheCopy) {
    const Packed src = picture(1280, 720, 6);
    ImagePrefixProcessor processor;
    auto frame = [&](const Packed& p) {
        processor.setSource(p.pixels.data(), p.width, p.height, grimg::kGRFormatRGBA);
        processor.process(0, grimg::kGRFormatRGBA, true, 0, 0);
        processor.process(1, grimg::kGRFormatNV12, true, 0, 0);
    };
    frame(src);
    const uint8_t* small = processor.getResult(0)->data[0];
    const uint8_t* segment = processor.getResult(1)->data[0];
    for (int i = 0; i < 3; ++i) {
        frame(src);
        EXPECT_EQ(processor.getResult(0)->data[0], small);
        EXPECT_EQ(processor.getResult(1)->data[0], segment);
    }
    // The full-size NV12 copy (and the scaling work frame) wait in the pool.
    const int pooled = grimg::pooledFrameCount();
    const Packed other = picture(960, 540, 7);
    // 960x540 with target 180 gives a factor of 3, so the output is again 320x180 and reuses the
    // earlier buffer.
    frame(other);
    // The old copy waits in the pool; the results of the last frame are
    // taken again for the same output sizes.
    EXPECT_EQ(grimg::pooledFrameCount(), pooled + 1);
    EXPECT_EQ(processor.getResult(0)->data[0], small);
    expectPacked(processor.getResult(0), scaled(other, 320, 180), grimg::kGRFormatRGBA, "new");
}

TEST_F(PrefixProcessor, OddWidthsKeepEveryChromaPair) {
    const Packed src = picture(33, 17, 8);
    ImagePrefixProcessor processor;
    processor.setOption(1.0f);
    processor.setSource(src.pixels.data(), 33, 17, grimg::kGRFormatBGRA);
    processor.process(5, grimg::kGRFormatNV12, true, 0, 0);
    // 33x17 needs 34-byte chroma rows and 9 chroma rows; the comparison covers the final odd
    // column.
    expectNv12(processor.getResult(5), toNv12(src, true), "33x17");
}

TEST(FramePool, SizesOfTheFramesAndReuseByKey) {
    struct Case {
        int w, h;
        int plane0Size, dataSize, uvStride;
    } cases[] = {
        // (101 * 91 / 2) * 4 = 18380, raised to 18400; 91 * 50 * 2 + 18400 = 27500 -> 27520.
        {181, 100, 18400, 27520, 182},
        {1280, 720, 922880, 1383680, 1280},
    };
    for (const Case& c : cases) {
        GRFrame* nv12 = grimg::allocNV12Frame(c.w, c.h, 90);
        EXPECT_EQ(nv12->format, grimg::kGRFormatNV12);
        EXPECT_EQ(nv12->rotation, 90);
        EXPECT_EQ(nv12->plane0Size, c.plane0Size) << c.w;
        EXPECT_EQ(nv12->dataSize, c.dataSize) << c.w;
        // Both planes share one allocation, with the chroma plane following plane 0 directly.
        EXPECT_EQ(nv12->data[1], nv12->data[0] + c.plane0Size) << c.w;
        EXPECT_EQ(nv12->stride[0], c.w);
        // The chroma stride is the width rounded up to even: 181 gives 182.
        EXPECT_EQ(nv12->stride[1], c.uvStride) << c.w;
        grimg::releaseFrame(nv12);
        // The same key takes it back; another rotation does not.
        EXPECT_EQ(grimg::allocNV12Frame(c.w, c.h, 90), nv12);
        GRFrame* rotated = grimg::allocNV12Frame(c.w, c.h, 0);
        EXPECT_NE(rotated, nv12);
        grimg::releaseFrame(nv12);
        grimg::releaseFrame(rotated);
    }
    GRFrame* packed = grimg::allocPackedFrame(7, 3, grimg::kGRFormatBGRA, 0);
    // Seven pixels of 4 bytes give a 28-byte stride, and 28 * 3 rows = 84 bytes.
    EXPECT_EQ(packed->stride[0], 28);
    EXPECT_EQ(packed->plane0Size, 84);
    grimg::releaseFrame(packed);
    // Two frames from each of the two cases plus the packed frame: 2 * 2 + 1 = 5.
    EXPECT_EQ(grimg::pooledFrameCount(), 5);
    grimg::releaseShared();
    EXPECT_EQ(grimg::pooledFrameCount(), 0);
}

}  // namespace
