// Test pictures, picture comparisons and the output listener shared by the
// preprocessor's back-end tests (GDI+, OpenGL, Direct3D).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "CZVMAbstractVideoPreprocessor.h"
#include "libyuv.h"

namespace preprocessor_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// An I420 picture with smooth gradients under noise, so that a shift, swapped
// planes and a wrong filter all show.
inline Bytes TestI420(int width, int height, uint32_t seed) {
    Bytes picture = Noise(static_cast<size_t>(width) * height * 3 / 2, seed);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            picture[y * width + x] = static_cast<uint8_t>(
                (x * 255 / width + y * 64 / height + picture[y * width + x] % 32) & 0xff);
    return picture;
}

inline Bytes Scale(const Bytes& bgra, int width, int height, int to_width, int to_height) {
    Bytes out(static_cast<size_t>(to_width) * to_height * 4);
    libyuv::ARGBScale(bgra.data(), width * 4, width, height, out.data(), to_width * 4, to_width,
                      to_height, libyuv::kFilterBilinear);
    return out;
}

inline Bytes SubRect(const Bytes& bgra, int width, int x, int y, int w, int h) {
    Bytes out(static_cast<size_t>(w) * h * 4);
    for (int row = 0; row < h; row++)
        memcpy(&out[static_cast<size_t>(row) * w * 4], &bgra[((y + row) * width + x) * 4],
               static_cast<size_t>(w) * 4);
    return out;
}

// The largest difference of the colour bytes (every byte when `alpha`)
// between two 4-byte-pixel pictures of the same size; 1000 when the sizes
// differ.
inline int MaxDifference(const Bytes& a, const Bytes& b, bool alpha = false) {
    if (a.size() != b.size() || a.empty())
        return 1000;
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (!alpha && i % 4 == 3)
            continue;
        worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
    }
    return worst;
}

// Every byte, for pictures of any layout.
inline int MaxByteDifference(const Bytes& a, const Bytes& b) {
    return MaxDifference(a, b, true);
}

inline bool AllBlack(const Bytes& bgra) {
    for (size_t i = 0; i < bgra.size(); i++)
        if (i % 4 != 3 && bgra[i] != 0)
            return false;
    return !bgra.empty();
}

// Keeps the last picture or texture a back end handed over.
class Output : public CZVIVideoPreprocessorListener {
public:
    int onPreprocessorEvent(int, int) override { return 0; }
    void onProcessedFrame(const uint8_t* data, int w, int h, int f, int64_t time_ms) override {
        const size_t size =
            f == 1 ? static_cast<size_t>(w) * h * 3 / 2 : static_cast<size_t>(w) * h * 4;
        picture.assign(data, data + size);
        width = w;
        height = h;
        format = f;
        time = time_ms;
        frames++;
    }
    void onProcessedTexture(unsigned int name, int w, int h, int64_t) override {
        texture = name;
        width = w;
        height = h;
        textures++;
    }

    Bytes picture;
    unsigned int texture = 0;
    int width = 0, height = 0, format = 0, frames = 0, textures = 0;
    int64_t time = 0;
};

}  // namespace preprocessor_test
