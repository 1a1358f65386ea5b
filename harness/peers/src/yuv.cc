/*
 * Builds a planar Y, U, V copy of a YUV 4:2:0 frame given in one of four layouts, optionally
 * mirrored left to right and/or turned upside down. Each plane, luma or chroma, is described by
 * its start, size, row stride and sample step, so that planar and interleaved chroma are read the
 * same way. Every plane is appended with the same turn, and the chroma planes are reordered so
 * that U always comes before V.
 */
#include "peers/yuv.h"

#include <cstddef>

namespace peers {

namespace {

// One plane of the source: its first sample, size, row stride and the
// distance between neighbouring samples (2 for interleaved chroma).
struct Plane {
    const uint8_t* first;
    int width;
    int height;
    int stride;
    int step;
};

// Walks the output in order and maps each position back to a source sample. Mirroring reverses
// columns, upside_down reverses rows, and both together give a half turn. For example, with width
// 4 and mirror, output column 0 reads source column 3.
void AppendTurned(const Plane& plane, bool mirror, bool upside_down, std::vector<uint8_t>* out) {
    for (int row = 0; row < plane.height; row++) {
        const int from_row = upside_down ? plane.height - 1 - row : row;
        for (int column = 0; column < plane.width; column++) {
            const int from_column = mirror ? plane.width - 1 - column : column;
            out->push_back(plane.first[static_cast<size_t>(from_row) * plane.stride +
                                       static_cast<size_t>(from_column) * plane.step]);
        }
    }
}

}  // namespace

std::vector<uint8_t> TurnedI420(const uint8_t* data, int width, int height, YuvLayout layout,
                                bool mirror, bool upside_down) {
    const size_t luma = static_cast<size_t>(width) * height;
    // The chroma planes are half the width and half the height, and integer division drops an odd
    // last row or column.
    const int chroma_width = width / 2, chroma_height = height / 2;
    const bool interleaved = layout == YuvLayout::kNV12 || layout == YuvLayout::kNV21;
    const bool v_first = layout == YuvLayout::kYV12 || layout == YuvLayout::kNV21;
    // Interleaved chroma is a single area after luma, with width bytes per row and alternating
    // samples. The first plane takes the even bytes and the second the odd ones. In planar layouts
    // the second plane starts luma/4 after the first; for 4x2, luma is 8 and the second plane
    // starts at 10.
    const Plane first_chroma =
        interleaved ? Plane{data + luma, chroma_width, chroma_height, width, 2}
                    : Plane{data + luma, chroma_width, chroma_height, chroma_width, 1};
    const Plane second_chroma =
        interleaved ? Plane{data + luma + 1, chroma_width, chroma_height, width, 2}
                    : Plane{data + luma + luma / 4, chroma_width, chroma_height, chroma_width, 1};
    std::vector<uint8_t> out;
    out.reserve(luma * 3 / 2);
    AppendTurned({data, width, height, width, 1}, mirror, upside_down, &out);
    // When V is stored first (YV12, NV21), the planes are swapped so the output is always Y, then
    // U, then V.
    AppendTurned(v_first ? second_chroma : first_chroma, mirror, upside_down, &out);
    AppendTurned(v_first ? first_chroma : second_chroma, mirror, upside_down, &out);
    return out;
}

}  // namespace peers
