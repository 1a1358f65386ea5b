/*
 * Moves pictures between the pixel formats callers bring and the 32-bit B, G, R, A layout used for
 * processing, mostly through libyuv. Inputs are first checked for size and side parity. Results go
 * out through an OutputBuffer, which keeps one byte vector and reallocates it only when width,
 * height or format change, so the returned pointer stays valid until a call with a different
 * shape. Turning upside down happens inside the conversion itself; mirroring may need a second
 * scratch vector. PlanesAt gives the Y, U and V positions for every I420 step.
 */
#include "common/CPictureLayout.h"

#include <algorithm>
#include <cstring>

#include "CZVMAbstractVideoPreprocessor.h"
#include "basic/zvf_util.h"
#include "libyuv.h"

namespace picture_layout {

namespace {

// An I420 picture's planes at `base`: chroma planes of (width + 1) / 2
// columns and rows, so odd sides stay inside the buffer; for even sides the
// whole is width * height * 3 / 2.
template <typename Byte>
struct PlanesAt {
    // With a null base only the sizes are set, which is how Size uses it. For 5 x 3: chroma_width
    // is 3, pixels 15 and chroma 6, so U starts at 15 and V at 21, 27 bytes in all.
    PlanesAt(Byte* base, int width, int height)
        : chroma_width((width + 1) / 2),
          pixels(static_cast<size_t>(width) * height),
          chroma(static_cast<size_t>(chroma_width) * ((height + 1) / 2)),
          y(base),
          u(base ? base + pixels : nullptr),
          v(base ? base + pixels + chroma : nullptr) {}
    int chroma_width;
    size_t pixels;
    size_t chroma;
    Byte* y;
    Byte* u;
    Byte* v;
};
using I420Planes = PlanesAt<uint8_t>;
using SourcePlanes = PlanesAt<const uint8_t>;

}  // namespace

// Both sides must lie in 1..max_side. Formats with halved chroma also need both sides even, so 641
// x 480 is refused for I420 but accepted for BGRA32 when max_side allows it.
bool AcceptsInput(int width, int height, int format, int max_side) {
    if (width <= 0 || height <= 0 || width > max_side || height > max_side)
        return false;
    const bool halved_chroma = format == kZVPixelI420 || format == kZVPixelNV12 ||
                               format == kZVPixelNV21 || format == kZVPixelYUY2 ||
                               format == kZVPixelYV12;
    return !halved_chroma || (width % 2 == 0 && height % 2 == 0);
}

// libyuv's ARGB is the byte order B, G, R, A. Every branch writes width * 4 bytes per row, so
// `bgra` must hold width * height * 4 bytes. A libyuv return of 0 means success.
bool ToBGRA(const uint8_t* data, int width, int height, int format, uint8_t* bgra) {
    const size_t pixels = static_cast<size_t>(width) * height;
    const int stride = width * 4;
    // NV12 and NV21 keep one interleaved chroma plane right after luma, read with a row stride of
    // width bytes.
    const uint8_t* chroma = data + pixels;
    switch (format) {
        case kZVPixelI420:
            return zvf_i420_to_rgb32(data, width, height, bgra);
        case kZVPixelNV12:
            return libyuv::NV12ToARGB(data, width, chroma, width, bgra, stride, width, height) == 0;
        case kZVPixelNV21:
            return libyuv::NV21ToARGB(data, width, chroma, width, bgra, stride, width, height) == 0;
        case kZVPixelYUY2:
            return libyuv::YUY2ToARGB(data, width * 2, bgra, stride, width, height) == 0;
        case kZVPixelRGBA32:
            // RGBA32 input holds R, G, B, A bytes, which libyuv calls ABGR.
            return libyuv::ABGRToARGB(data, width * 4, bgra, stride, width, height) == 0;
        case kZVPixelBGR24:
        case kZVPixelBGR24Alt:
            // libyuv's RGB24 is B, G, R in memory.
            return libyuv::RGB24ToARGB(data, width * 3, bgra, stride, width, height) == 0;
        case kZVPixelBGRA32:
            memcpy(bgra, data, pixels * 4);
            return true;
        case kZVPixelYV12:
            // V before U: the same conversion with the planes exchanged.
            return libyuv::I420ToARGB(data, width, data + pixels * 5 / 4, width / 2, chroma,
                                      width / 2, bgra, stride, width, height) == 0;
        default:  // R, G, B bytes
            return libyuv::RAWToARGB(data, width * 3, bgra, stride, width, height) == 0;
    }
}

// These are the formats with a whole luma plane followed by quarter-size chroma, which
// FillTurnedFromPlanes can turn without going through BGRA. YUY2 interleaves luma with chroma, so
// it is left out.
bool HasI420Planes(int format) {
    return format == kZVPixelI420 || format == kZVPixelYV12 || format == kZVPixelNV12 ||
           format == kZVPixelNV21;
}

uint8_t* OutputBuffer::Size(int width, int height, int format) {
    const I420Planes planes(nullptr, width, height);
    const size_t pixels = planes.pixels;
    const int key[3] = {width, height, format};
    // When the shape matches the last call, the vector is reused as it is, old contents included.
    // A new shape reallocates it zero-filled, which invalidates pointers returned before.
    if (!std::equal(key, key + 3, key_)) {
        size_t size;
        switch (format) {
            case kZVPixelI420:
                // I420 holds luma, both chroma planes and four spare bytes, so 640 x 480 gives
                // 307200 + 2 * 76800 + 4 = 460804.
                size = pixels + 2 * planes.chroma + 4;
                break;
            case kZVPixelRGB24:
                size = pixels * 3;
                break;
            case kZVPixelYUY2:
                size = pixels * 2;
                break;
            default:
                size = pixels * 4;
                break;
        }
        bytes_.assign(size, 0);
        std::copy(key, key + 3, key_);
    }
    return bytes_.data();
}

// Only I420 and RGBA32 are written. Any other format gets back the buffer sized for it, holding
// whatever it already held.
const uint8_t* OutputBuffer::Fill(const uint8_t* bgra, int width, int height, int format) {
    const I420Planes out(Size(width, height, format), width, height);
    if (format == kZVPixelI420)
        libyuv::ARGBToI420(bgra, width * 4, out.y, width, out.u, out.chroma_width, out.v,
                           out.chroma_width, width, height);
    else if (format == kZVPixelRGBA32)
        // In memory order B, G, R, A, as the encoder takes it.
        memcpy(out.y, bgra, out.pixels * 4);
    return bytes_.data();
}

const uint8_t* OutputBuffer::FillTurnedI420(const uint8_t* bgra, int width, int height, bool mirror,
                                            bool upside_down) {
    const I420Planes out(Size(width, height, kZVPixelI420), width, height);
    // A negative height reads the rows from the last: upside down for free.
    const int rows = upside_down ? -height : height;
    if (!mirror) {
        libyuv::ARGBToI420(bgra, width * 4, out.y, width, out.u, out.chroma_width, out.v,
                           out.chroma_width, width, rows);
        return bytes_.data();
    }
    // Mirroring the I420 picture moves a third of the bytes the 32-bit one
    // would.
    unmirrored_.resize(out.pixels + 2 * out.chroma);
    const I420Planes in(unmirrored_.data(), width, height);
    libyuv::ARGBToI420(bgra, width * 4, in.y, width, in.u, in.chroma_width, in.v, in.chroma_width,
                       width, rows);
    // The rows were already flipped during conversion, so the mirror uses the plain height.
    libyuv::I420Mirror(in.y, width, in.u, in.chroma_width, in.v, in.chroma_width, out.y, width,
                       out.u, out.chroma_width, out.v, out.chroma_width, width, height);
    return bytes_.data();
}

const uint8_t* OutputBuffer::FillTurnedFromPlanes(const uint8_t* data, int width, int height,
                                                  int format, bool mirror, bool upside_down) {
    // Interleaved or 32-bit formats and odd sides answer null without writing anything.
    if (!HasI420Planes(format) || width % 2 != 0 || height % 2 != 0)
        return nullptr;
    const I420Planes out(Size(width, height, kZVPixelI420), width, height);
    const SourcePlanes in(data, width, height);
    const int rows = upside_down ? -height : height;
    if (format == kZVPixelI420 || format == kZVPixelYV12) {
        // YV12 is I420 with the chroma planes exchanged.
        const uint8_t* u = format == kZVPixelYV12 ? in.v : in.u;
        const uint8_t* v = format == kZVPixelYV12 ? in.u : in.v;
        // For a negative row count, libyuv reads the rows from the last one, so the picture is
        // flipped while it is mirrored or copied.
        if (mirror)
            libyuv::I420Mirror(in.y, width, u, in.chroma_width, v, in.chroma_width, out.y, width,
                               out.u, out.chroma_width, out.v, out.chroma_width, width, rows);
        else
            libyuv::I420Copy(in.y, width, u, in.chroma_width, v, in.chroma_width, out.y, width,
                             out.u, out.chroma_width, out.v, out.chroma_width, width, rows);
        return bytes_.data();
    }
    // Interleaved chroma is parted into planes first (upside down as it
    // goes), then mirrored as I420.
    if (mirror)
        unmirrored_.resize(out.pixels + 2 * out.chroma);
    // Without mirroring, the parted planes are the output itself, so NV12 or NV21 converts
    // straight into it. With mirroring, they go to unmirrored_ first.
    const I420Planes parted = mirror ? I420Planes(unmirrored_.data(), width, height) : out;
    const auto part = format == kZVPixelNV12 ? libyuv::NV12ToI420 : libyuv::NV21ToI420;
    part(in.y, width, in.u, width, parted.y, width, parted.u, parted.chroma_width, parted.v,
         parted.chroma_width, width, rows);
    // The rows were already flipped while the chroma was parted, so the mirror uses the plain
    // height.
    if (mirror)
        libyuv::I420Mirror(parted.y, width, parted.u, parted.chroma_width, parted.v,
                           parted.chroma_width, out.y, width, out.u, out.chroma_width, out.v,
                           out.chroma_width, width, height);
    return bytes_.data();
}

}  // namespace picture_layout
