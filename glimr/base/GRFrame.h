#pragma once

#include <cstdint>

#include "GlimrFrame.h"

namespace grimg {

inline bool isYuvFormat(int32_t format) {
    return format == kGRFormatNV12 || format == kGRFormatI420;
}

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
