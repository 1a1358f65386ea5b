// Picture steps the back ends share: which input pictures they all take
// and, for the two CPU-side ones (GDI+ and Direct3D), the conversion of any
// input layout to B, G, R, A and the output buffer handed to the listener.
// Stateless except for the output buffer, which belongs to one picture
// thread.
#pragma once

#include <cstdint>
#include <vector>

namespace picture_layout {

// Sides in 1..max_side; layouts whose chroma is halved need even sides: a
// picture of them is width * height * 3 / 2 bytes (* 2 for YUY2), and the
// conversions of odd sides would read chroma rows and columns it lacks.
bool AcceptsInput(int width, int height, int format, int max_side);

// Converts a picture of any input layout to width * height B, G, R, A
// pixels at `bgra` (alpha as the layout gives it). False when the
// conversion refuses the picture.
bool ToBGRA(const uint8_t* data, int width, int height, int format, uint8_t* bgra);

// Whether a picture of this layout has the planes of an I420 picture,
// perhaps in another order or interleaved (I420, YV12, NV12, NV21): one the
// output can be taken from without a conversion.
bool HasI420Planes(int format);

// The buffer handed to the listener, sized by output layout and reused while
// size and layout stay.
class OutputBuffer {
public:
    // Sizes the buffer for a width x height picture of `format` and fills
    // I420 and 32-bit layouts from `bgra`; other layouts are sized but left
    // unfilled. Returns the buffer.
    const uint8_t* Fill(const uint8_t* bgra, int width, int height, int format);
    // Sizes the buffer for a width x height I420 picture and fills it from
    // `bgra` turned left to right (`mirror`) and upside down as asked,
    // without turning the 32-bit picture first. For even sides the bytes
    // equal those of turning first: every 2 x 2 block of pixels whose
    // chroma is averaged stays one block, only mirrored. Returns the
    // buffer.
    const uint8_t* FillTurnedI420(const uint8_t* bgra, int width, int height, bool mirror,
                                  bool upside_down);
    // The same from the planes of a picture of even sides in a layout
    // HasI420Planes takes: its own samples, only moved, so nothing is lost
    // in a round trip through 32 bits. Null for any other layout.
    const uint8_t* FillTurnedFromPlanes(const uint8_t* data, int width, int height, int format,
                                        bool mirror, bool upside_down);

private:
    uint8_t* Size(int width, int height, int format);

    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> unmirrored_;  // the I420 picture before the mirror
    int key_[3] = {0, 0, 0};           // width, height, format the buffer is sized for
};

}  // namespace picture_layout
