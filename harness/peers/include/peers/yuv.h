// YUV pictures laid out as cameras give them, turned sample by sample: the
// reference for a road that hands a camera's picture to the encoder
// mirrored or upside down without converting it.
#pragma once

#include <cstdint>
#include <vector>

namespace peers {

// How the planes of a 4:2:0 picture of even sides lie after its luma
// plane: I420 (U then V plane), YV12 (V then U), NV12 (U, V interleaved),
// NV21 (V, U interleaved).
enum class YuvLayout { kI420, kYV12, kNV12, kNV21 };

// The I420 picture (Y, U, V planes, chroma of width / 2 x height / 2) of a
// width x height picture of `layout` at `data`, turned left to right
// (`mirror`) and top to bottom (`upside_down`) as asked.
std::vector<uint8_t> TurnedI420(const uint8_t* data, int width, int height, YuvLayout layout,
                                bool mirror, bool upside_down);

}  // namespace peers
