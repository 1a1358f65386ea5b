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

inline bool isYuvFormat(int32_t format) {
    return format == kGRFormatNV12 || format == kGRFormatI420;
}

// The SDK's frame record; also taken by the exported recognition calls.
struct GRFrame {
    int32_t width;
    int32_t height;
    int32_t dataSize;  // bytes of the frame's own buffer (0 when not recorded)
    int32_t rotation;  // carried along unchanged; part of the pool key
    uint8_t* data[3];  // plane 0 (packed pixels or Y), 1 (U or UV), 2 (V)
    int32_t stride[3];
    int32_t plane0Size;
    int32_t reserved[2];  // left untouched here
    int32_t format;       // GRFormat
    int32_t flags;        // 0 in frames made here
};

// Frames of equal width, height, format and rotation are recycled through
// a process-wide pool (one thread at a time, like everything here).
// Each takes a free frame of its key from the pool first. An NV12 frame is
// one buffer: Y at data[0], interleaved UV at data[0] + plane0Size.
GRFrame* allocNV12Frame(int width, int height, int rotation);
GRFrame* allocPackedFrame(int width, int height, int format, int rotation);
// Puts a frame back in the pool (nothing for null).
void releaseFrame(GRFrame* frame);
// Frees every pooled frame and empties the pool.
void releaseShared();
// Free frames held by the pool, for tests and checks.
int pooledFrameCount();

}  // namespace grimg
