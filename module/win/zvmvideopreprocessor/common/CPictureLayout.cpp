#include "common/CPictureLayout.h"

#include <algorithm>
#include <cstring>

#include "CZVMAbstractVideoPreprocessor.h"
#include "basic/zvf_util.h"
#include "libyuv.h"

namespace picture_layout {

bool AcceptsInput(int width, int height, int format, int max_side) {
    if (width <= 0 || height <= 0 || width > max_side || height > max_side)
        return false;
    const bool halved_chroma = format == kZVPixelI420 || format == kZVPixelNV12 ||
                               format == kZVPixelNV21 || format == kZVPixelYUY2 ||
                               format == kZVPixelYV12;
    return !halved_chroma || (width % 2 == 0 && height % 2 == 0);
}

bool ToBGRA(const uint8_t* data, int width, int height, int format, uint8_t* bgra) {
    const size_t pixels = static_cast<size_t>(width) * height;
    const int stride = width * 4;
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
            return libyuv::ABGRToARGB(data, width * 4, bgra, stride, width, height) == 0;
        case kZVPixelBGR24:
        case kZVPixelBGR24Alt:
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

uint8_t* OutputBuffer::Size(int width, int height, int format) {
    // I420 chroma planes of (width + 1) / 2 columns, so odd sides stay
    // inside the buffer; for even sides this is width * height * 3 / 2.
    const size_t pixels = static_cast<size_t>(width) * height;
    const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    const int key[3] = {width, height, format};
    if (!std::equal(key, key + 3, key_)) {
        size_t size;
        switch (format) {
            case kZVPixelI420:
                size = pixels + 2 * chroma + 4;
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

const uint8_t* OutputBuffer::Fill(const uint8_t* bgra, int width, int height, int format) {
    const size_t pixels = static_cast<size_t>(width) * height;
    const int chroma_width = (width + 1) / 2;
    const size_t chroma = static_cast<size_t>(chroma_width) * ((height + 1) / 2);
    uint8_t* y = Size(width, height, format);
    if (format == kZVPixelI420)
        libyuv::ARGBToI420(bgra, width * 4, y, width, y + pixels, chroma_width, y + pixels + chroma,
                           chroma_width, width, height);
    else if (format == kZVPixelRGBA32)
        // In memory order B, G, R, A, as the encoder takes it.
        memcpy(y, bgra, pixels * 4);
    return bytes_.data();
}

const uint8_t* OutputBuffer::FillTurnedI420(const uint8_t* bgra, int width, int height, bool mirror,
                                            bool upside_down) {
    const size_t pixels = static_cast<size_t>(width) * height;
    const int chroma_width = (width + 1) / 2;
    const size_t chroma = static_cast<size_t>(chroma_width) * ((height + 1) / 2);
    uint8_t* out = Size(width, height, kZVPixelI420);
    // A negative height reads the rows from the last: upside down for free.
    const int rows = upside_down ? -height : height;
    if (!mirror) {
        libyuv::ARGBToI420(bgra, width * 4, out, width, out + pixels, chroma_width,
                           out + pixels + chroma, chroma_width, width, rows);
        return bytes_.data();
    }
    // Mirroring the I420 picture moves a third of the bytes the 32-bit one
    // would.
    unmirrored_.resize(pixels + 2 * chroma);
    uint8_t* y = unmirrored_.data();
    libyuv::ARGBToI420(bgra, width * 4, y, width, y + pixels, chroma_width, y + pixels + chroma,
                       chroma_width, width, rows);
    libyuv::I420Mirror(y, width, y + pixels, chroma_width, y + pixels + chroma, chroma_width, out,
                       width, out + pixels, chroma_width, out + pixels + chroma, chroma_width,
                       width, height);
    return bytes_.data();
}

}  // namespace picture_layout
