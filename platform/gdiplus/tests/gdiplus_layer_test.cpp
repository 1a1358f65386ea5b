// The GDI+ layer: the rotate-flip values against their meaning (rotation
// clockwise, then a left-right flip), drawing and filling with clipping,
// and presentation into a window on a private Xvfb (opaque pixels replace,
// translucent ones are composited over what the window showed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include "gdiplus.h"
#include "peers/files.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

namespace {

// Every pixel of a width x height bitmap carries its own coordinates.
uint32_t Tag(int x, int y) {
    // The tag is opaque, with x in the green byte and y in the blue byte, so each pixel of a
    // bitmap up to 256 a side is distinct; for example (3, 2) gives 0xff000302.
    return 0xff000000u | static_cast<uint32_t>(x << 8) | static_cast<uint32_t>(y);
}

// Reads the four bytes at column x of row y through the stride as one uint32_t, the same way the
// tags were stored, so results compare directly with Tag; on a little-endian host they also match
// the 0xAARRGGBB colours given to FillRectangle.
uint32_t PixelAt(const gdiplus::Bitmap& bitmap, int x, int y) {
    uint32_t value;
    memcpy(&value, bitmap.scan0() + y * bitmap.stride() + x * 4, 4);
    return value;
}

// Each test of the fixture runs between its own Startup and Shutdown; the ASSERT in SetUp stops
// the test when Startup fails.
class GdiplusLayer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(gdiplus::Startup(&token_), gdiplus::Ok); }
    void TearDown() override { gdiplus::Shutdown(token_); }
    // A token of zero makes Shutdown return at once, which lets a test shut down early and leave
    // TearDown's call harmless.
    uintptr_t token_ = 0;
};

TEST_F(GdiplusLayer, RotateFlipTurnsClockwiseThenMirrorsLeftToRight) {
    // Where the source pixel (x, y) lands, for each value.
    struct Case {
        // swap says whether width and height exchange; to_x and to_y give where the source pixel
        // (x, y) lands in the result, from the source width w and height h. For Rotate90FlipNone
        // with w = 5, h = 3, (0, 0) goes to (2, 0): top-left becomes top-right of the 3-wide
        // result.
        gdiplus::RotateFlipType type;
        bool swap;
        int (*to_x)(int x, int y, int w, int h);
        int (*to_y)(int x, int y, int w, int h);
    };
    const Case cases[] = {
        {gdiplus::RotateNoneFlipNone, false, [](int x, int, int, int) { return x; },
         [](int, int y, int, int) { return y; }},
        {gdiplus::Rotate90FlipNone, true, [](int, int y, int, int h) { return h - 1 - y; },
         [](int x, int, int, int) { return x; }},
        {gdiplus::Rotate180FlipNone, false, [](int x, int, int w, int) { return w - 1 - x; },
         [](int, int y, int, int h) { return h - 1 - y; }},
        {gdiplus::Rotate270FlipNone, true, [](int, int y, int, int) { return y; },
         [](int x, int, int w, int) { return w - 1 - x; }},
        {gdiplus::RotateNoneFlipX, false, [](int x, int, int w, int) { return w - 1 - x; },
         [](int, int y, int, int) { return y; }},
        {gdiplus::Rotate90FlipX, true, [](int, int y, int, int) { return y; },
         [](int x, int, int, int) { return x; }},
        // Upside down.
        {gdiplus::Rotate180FlipX, false, [](int x, int, int, int) { return x; },
         [](int, int y, int, int h) { return h - 1 - y; }},
        {gdiplus::Rotate270FlipX, true, [](int, int y, int, int h) { return h - 1 - y; },
         [](int x, int, int w, int) { return w - 1 - x; }},
    };
    // Unequal sides make a missed width-height swap fail the size checks below.
    const int w = 5, h = 3;
    for (const Case& c : cases) {
        // The memory is tagged afresh for each value, so every case starts from the unrotated
        // layout.
        std::vector<uint32_t> memory(w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                memory[y * w + x] = Tag(x, y);
        // The bitmap lies over the vector with a stride of exactly w * 4; RotateFlip moves the
        // result into owned memory, which is what the check on memory[1] relies on.
        gdiplus::Bitmap bitmap(w, h, w * 4, reinterpret_cast<uint8_t*>(memory.data()));
        ASSERT_EQ(bitmap.RotateFlip(c.type), gdiplus::Ok);
        // << c.type names the failing value in the message; ASSERT stops at the first wrong size,
        // as pixel checks would then read out of range.
        ASSERT_EQ(bitmap.width(), c.swap ? h : w) << c.type;
        ASSERT_EQ(bitmap.height(), c.swap ? w : h) << c.type;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                EXPECT_EQ(PixelAt(bitmap, c.to_x(x, y, w, h), c.to_y(x, y, w, h)), Tag(x, y))
                    << "value " << c.type << " source " << x << "," << y;
        // The caller's memory is never written.
        EXPECT_EQ(memory[1], Tag(1, 0));
    }
    // 8 is one past Rotate270FlipX; the int-based enum can hold it, and RotateFlip's range check
    // refuses it before any pixel is read.
    gdiplus::Bitmap bitmap(2, 2);
    EXPECT_EQ(bitmap.RotateFlip(static_cast<gdiplus::RotateFlipType>(8)),
              gdiplus::InvalidParameter);
}

TEST_F(GdiplusLayer, BitmapsRefuseBadSizesAndDrawingClips) {
    // A zero side and a side of kMaxSide + 1 both fail the size check, so neither bitmap gets
    // pixels.
    EXPECT_EQ(gdiplus::Bitmap(0, 5).status(), gdiplus::InvalidParameter);
    EXPECT_EQ(gdiplus::Bitmap(gdiplus::kMaxSide + 1, 1).status(), gdiplus::InvalidParameter);
    uint8_t memory[16];
    // Width 2 needs a stride of at least 8 bytes; 4 is refused, and memory is never read.
    EXPECT_EQ(gdiplus::Bitmap(2, 2, 4, memory).status(), gdiplus::InvalidParameter);

    // An owned bitmap starts with every byte 0, so any pixel the fill misses reads 0.
    gdiplus::Bitmap canvas(8, 8);
    // A fill half outside touches only the inside.
    ASSERT_EQ(gdiplus::FillRectangle(&canvas, {-4, 6, 6, 10}, 0xff102030u), gdiplus::Ok);
    // The fill {-4, 6, 6, 10} clips to x from max(-4, 0) = 0 to min(2, 8) = 2 and y from 6 to
    // min(16, 8) = 8, so only x 0..1 of rows 6..7 change.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(PixelAt(canvas, x, y), (x < 2 && y >= 6) ? 0xff102030u : 0u) << x << "," << y;

    // A 2x2 source doubled into a 4x4 rectangle at (6, -2): only its inner
    // 2x2 corner lands, and a flat colour stays flat under the filter.
    gdiplus::Bitmap source(2, 2);
    ASSERT_EQ(gdiplus::FillRectangle(&source, {0, 0, 2, 2}, 0xff808080u), gdiplus::Ok);
    gdiplus::Bitmap target(8, 8);
    // The destination spans x 6..9 and y -2..1; clipping leaves x 6..7 and y 0..1, which
    // ARGBScaleClip reaches at offset (0, 2) inside the 4x4 scaled rectangle.
    ASSERT_EQ(gdiplus::DrawImage(&target, {6, -2, 4, 4}, source, {0, 0, 2, 2}), gdiplus::Ok);
    // (libyuv's bilinear rows may round a flat 128 down by one.)
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            const uint32_t pixel = PixelAt(target, x, y);
            const bool inside = x >= 6 && y < 2;
            // Each of the four bytes is checked: the top one (alpha) must be about 255 and the
            // colour bytes about 128 inside the drawn corner, everything elsewhere 0.
            for (int shift = 0; shift < 32; shift += 8)
                EXPECT_NEAR((pixel >> shift) & 0xff, inside ? (shift == 24 ? 255 : 128) : 0, 2)
                    << x << "," << y;
        }
    }
    // A source starting at x 1 with width 2 ends at 3, past the 2-wide source, so the draw is
    // refused and target stays as it was.
    EXPECT_EQ(gdiplus::DrawImage(&target, {0, 0, 4, 4}, source, {1, 0, 2, 2}),
              gdiplus::InvalidParameter);

    std::string rows;
    ASSERT_EQ(target.ReadRows(&rows), gdiplus::Ok);
    ASSERT_EQ(rows.size(), 8u * 8 * 4);
    // ReadRows packs rows of 8 * 4 bytes; byte (0 * 8 + 6) * 4 + 3 is the alpha of pixel (6, 0),
    // inside the drawn corner, while pixel (5, 0) lies just outside it.
    EXPECT_NEAR(static_cast<uint8_t>(rows[(0 * 8 + 6) * 4 + 3]), 255, 2);
    EXPECT_EQ(static_cast<uint8_t>(rows[(0 * 8 + 5) * 4 + 3]), 0);
}

TEST_F(GdiplusLayer, PresentCompositesOverTheWindowByAlpha) {
    peers::Xvfb xvfb(320, 240);
    // The layer's connection closes with the last shutdown, before the
    // server goes.
    struct ShutdownFirst {
        uintptr_t* token;
        // Locals are destroyed in reverse order, so this runs before xvfb's destructor even when
        // an ASSERT returns early; zeroing the token then turns TearDown's Shutdown into a no-op.
        ~ShutdownFirst() {
            gdiplus::Shutdown(*token);
            *token = 0;
        }
    } shutdown_first{&token_};
    ASSERT_TRUE(xvfb.ok());
    // Present opens its display connection from $DISPLAY on first use, so the variable must name
    // this server before the first Present.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    peers::XScreen screen(xvfb.display());
    ASSERT_TRUE(screen.ok());
    const uint64_t window = screen.CreateWindow(0, 0, 64, 32, 0x000000, "present");
    screen.Map(window);
    // The window's pixels before presenting are the base for the expected blend; the size check
    // confirms four bytes a pixel.
    const std::vector<uint8_t> before = screen.ReadWindow(window, 0, 0, 64, 32);
    ASSERT_EQ(before.size(), 64u * 32 * 4);

    // Left half opaque red, right half green at alpha 128, the last column
    // fully transparent.
    gdiplus::Bitmap back(64, 32);
    ASSERT_EQ(gdiplus::FillRectangle(&back, {0, 0, 32, 32}, 0xffff0000u), gdiplus::Ok);
    // The green fill is 31 wide, covering x 32..62, so column 63 keeps alpha 0.
    ASSERT_EQ(gdiplus::FillRectangle(&back, {32, 0, 31, 32}, 0x8000ff00u), gdiplus::Ok);
    ASSERT_EQ(gdiplus::Present(window, back), gdiplus::Ok);

    const std::vector<uint8_t> after = screen.ReadWindow(window, 0, 0, 64, 32);
    ASSERT_EQ(after.size(), before.size());
    // Sampling every fifth row and third column still reaches x = 63 (21 * 3), the transparent
    // column.
    for (int y = 0; y < 32; y += 5) {
        for (int x = 0; x < 64; x += 3) {
            const size_t at = (static_cast<size_t>(y) * 64 + x) * 4;
            int expected[3];
            if (x < 32) {
                // Opaque red replaces the old pixel outright; bytes 0, 1 and 2 are blue, green and
                // red.
                expected[0] = 0, expected[1] = 0, expected[2] = 255;
            } else if (x < 63) {
                // green premultiplied by 128/255, plus the old pixel by 127/255
                for (int c = 0; c < 3; c++)
                    expected[c] = (c == 1 ? 128 : 0) + before[at + c] * 127 / 255;
            } else {
                // Alpha 0 adds nothing under Over, so the old pixel must remain.
                for (int c = 0; c < 3; c++)
                    expected[c] = before[at + c];
            }
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(after[at + c], expected[c], 2) << x << "," << y << " channel " << c;
        }
    }

    // Window 0 returns Ok before the display is touched.
    EXPECT_EQ(gdiplus::Present(0, back), gdiplus::Ok);
    screen.Destroy(window);
    screen.Sync();
    // Once the destroy has reached the server, the window lookup or the trapped BadWindow reports
    // Win32Error instead of ending the process.
    EXPECT_EQ(gdiplus::Present(window, back), gdiplus::Win32Error);
}

// ---- Image files ----

bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 lets libpng take packed rows of width * 4 bytes.
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

// Every pixel gets the same colour, so lossy compression barely shifts the decoded centre.
bool WriteJpeg(const std::string& path, int width, int height, const uint8_t rgb[3]) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    for (int x = 0; x < width; x++)
        memcpy(&row[x * 3], rgb, 3);
    while (info.next_scanline < info.image_height) {
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    fclose(file);
    return true;
}

TEST(GdiplusFiles, PngAndJpegDecodeToBgraRowsAndBadFilesAreRefused) {
    peers::TempDir dir;
    // A PNG whose every pixel differs, with alpha.
    const int w = 7;
    const int h = 5;
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = static_cast<uint8_t>(i * 5 + 1);
    ASSERT_TRUE(WritePng(dir.File("a.png"), w, h, rgba));
    std::unique_ptr<gdiplus::Bitmap> png = gdiplus::Bitmap::FromFile(dir.File("a.png"));
    ASSERT_EQ(png->status(), gdiplus::Ok);
    ASSERT_EQ(png->width(), w);
    ASSERT_EQ(png->height(), h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const uint8_t* want = &rgba[(y * w + x) * 4];
            const uint8_t* got = png->scan0() + y * png->stride() + x * 4;
            // The file holds R, G, B, A and the bitmap B, G, R, A: bytes 0 and 2 swap, green and
            // alpha stay.
            ASSERT_EQ(got[0], want[2]) << x << "," << y;
            ASSERT_EQ(got[1], want[1]) << x << "," << y;
            ASSERT_EQ(got[2], want[0]) << x << "," << y;
            ASSERT_EQ(got[3], want[3]) << x << "," << y;
        }
    }

    const uint8_t orange[3] = {220, 120, 30};
    ASSERT_TRUE(WriteJpeg(dir.File("b.jpg"), 33, 17, orange));
    std::unique_ptr<gdiplus::Bitmap> jpeg = gdiplus::Bitmap::FromFile(dir.File("b.jpg"));
    ASSERT_EQ(jpeg->status(), gdiplus::Ok);
    ASSERT_EQ(jpeg->width(), 33);
    ASSERT_EQ(jpeg->height(), 17);
    // Pixel (16, 8) is the centre of 33 x 17; the tolerance of 4 absorbs JPEG's loss, while alpha
    // must be exactly 255.
    const uint8_t* centre = jpeg->scan0() + 8 * jpeg->stride() + 16 * 4;
    EXPECT_NEAR(centre[0], orange[2], 4);
    EXPECT_NEAR(centre[1], orange[1], 4);
    EXPECT_NEAR(centre[2], orange[0], 4);
    EXPECT_EQ(centre[3], 255);

    // Missing, not an image, cut short, wider than the layer allows.
    ASSERT_TRUE(peers::WriteText(dir.File("text.png"), "not an image at all"));
    std::string cut = peers::ReadText(dir.File("b.jpg"));
    ASSERT_TRUE(peers::WriteText(dir.File("cut.jpg"), cut.substr(0, cut.size() / 3)));
    // A side of kMaxSide + 1 is refused after the header is read, before any pixel memory is
    // taken.
    ASSERT_TRUE(WritePng(dir.File("wide.png"), gdiplus::kMaxSide + 1, 1,
                         std::vector<uint8_t>((gdiplus::kMaxSide + 1) * 4, 9)));
    // missing.png fails to open; text.png carries an image name but no image signature, so its
    // contents decide.
    for (const char* name : {"missing.png", "text.png", "cut.jpg", "wide.png"})
        EXPECT_NE(gdiplus::Bitmap::FromFile(dir.File(name))->status(), gdiplus::Ok) << name;
}

}  // namespace
