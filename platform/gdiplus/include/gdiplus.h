// Our layer in place of the GDI+ calls of the SDK's CPU video preprocessor:
// 32-bit ARGB bitmaps (B, G, R, A in memory, rows top-down), stretched
// drawing between them, filled rectangles, the eight rotate-flip values,
// reading rows back, and presenting a bitmap into an X window with
// per-pixel alpha over what the window shows.
//
// Error rule: every call returns a Status; Ok is 0, anything else says why
// nothing (or only part) was done. A bitmap that could not be made reports
// its Status through status() and refuses every later call with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace gdiplus {

enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    // The window system refused (no display, a window that is gone).
    Win32Error = 7,
    // Startup was not called, or Shutdown came first.
    GdiplusNotInitialized = 18,
};

// Rotation clockwise first, then, for the FlipX values, a left-right flip.
// Its type is int, as the value often comes from a setting or a table: any
// int is then a value of it, and RotateFlip refuses those outside the list
// (without a fixed type, 8 and beyond would not be values of it at all).
enum RotateFlipType : int {
    RotateNoneFlipNone = 0,
    Rotate90FlipNone = 1,
    Rotate180FlipNone = 2,
    Rotate270FlipNone = 3,
    RotateNoneFlipX = 4,
    Rotate90FlipX = 5,
    Rotate180FlipX = 6,
    Rotate270FlipX = 7,
};

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Largest side of a bitmap: keeps width * height * 4 far inside 32 bits.
constexpr int32_t kMaxSide = 16384;

// Counted: the layer is ready from the first Startup to the last Shutdown.
// The first one also readies Xlib for threads (XInitThreads). *token
// receives a value to hand back to Shutdown.
Status Startup(uintptr_t* token);
void Shutdown(uintptr_t token);

class Bitmap {
public:
    // An owned bitmap, rows of exactly width * 4 bytes, every pixel 0
    // (transparent black).
    Bitmap(int32_t width, int32_t height);
    // A bitmap over caller memory of `stride` bytes a row (at least
    // width * 4); the memory must outlive the bitmap, which never frees it.
    Bitmap(int32_t width, int32_t height, int32_t stride, uint8_t* scan0);
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    // A PNG or JPEG file decoded into an owned bitmap (straight alpha; JPEG
    // pixels opaque). A file that is missing, of another kind, broken or
    // larger than kMaxSide a side gives a bitmap whose status says so.
    static std::unique_ptr<Bitmap> FromFile(const std::string& path);

    Status status() const { return status_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t stride() const { return stride_; }
    uint8_t* scan0() { return scan0_; }
    const uint8_t* scan0() const { return scan0_; }

    // Rotates and flips in place; the 90 and 270 values exchange width and
    // height. A bitmap over caller memory gets owned memory for its new
    // pixels (the caller's stay as they were).
    Status RotateFlip(RotateFlipType type);
    // The pixels as rows of width * 4 bytes, top-down, into *out.
    Status ReadRows(std::string* out) const;

private:
    explicit Bitmap(Status failed) : status_(failed) {}

    Status status_ = Ok;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t stride_ = 0;
    std::unique_ptr<uint8_t[]> owned_;
    uint8_t* scan0_ = nullptr;
};

// Draws `source` (a rectangle inside src) stretched over `dest` in dst,
// bilinear; the parts of `dest` outside dst are clipped. A source
// rectangle that leaves src is InvalidParameter; empty rectangles draw
// nothing and are Ok.
Status DrawImage(Bitmap* dst, const Rect& dest, const Bitmap& src, const Rect& source);
// Sets the pixels of `rect` (clipped to the bitmap) to `argb`
// (0xAARRGGBB; stored as B, G, R, A).
Status FillRectangle(Bitmap* dst, const Rect& rect, uint32_t argb);
// Composites the whole bitmap onto the X window `window` at (0, 0),
// source-over with its per-pixel alpha, through the layer's own display
// connection ($DISPLAY, opened on first use). Window 0 presents nothing
// and is Ok; a window that is gone is Win32Error.
Status Present(uint64_t window, const Bitmap& bitmap);

}  // namespace gdiplus
