// The image frame record: the SDK's own frames, and what the exported
// recognition calls take (GlimrTypes.h includes it).
#pragma once

#include <cstdint>

namespace grimg {

// Pixel formats of GRFrame::format.
enum GRFormat : int32_t {
    kGRFormatRGBA = 2,  // four bytes per pixel: R, G, B, A
    kGRFormatBGRA = 3,  // four bytes per pixel: B, G, R, A
    kGRFormatNV12 = 4,  // Y plane, then interleaved U and V at half size
    kGRFormatI420 = 5,  // Y, U and V planes, U and V at half size
};

// An image frame: the SDK's own frames, and what the standalone recognition
// calls take (the caller's planes stay the caller's and must outlive the
// call).
struct GRFrame {
    int32_t width;
    int32_t height;
    int32_t dataSize;  // bytes of the frame's own buffer (0 when not recorded)
    int32_t rotation;  // orientation word, carried along unchanged
    uint8_t* data[3];  // plane 0 (packed pixels or Y), 1 (U or UV), 2 (V)
    int32_t stride[3];
    int32_t plane0Size;
    int32_t reserved[2];
    int32_t format;  // GRFormat
    int32_t flags;   // 0 in frames the SDK makes
};

}  // namespace grimg
