// Decoded images.
#pragma once

#include <cstdint>

namespace bx {
struct AllocatorI;
}

namespace bimg {

// The largest picture the layer takes, as a texture (frame buffers and the
// back buffer included) or from the decoder: 16384 pixels a side, and 4096 x
// 4096 pixels in all (64 MiB in RGBA8), room for any effect resource and for
// 4K video frames. The decoder refuses a larger picture from its header,
// before any of it is decoded: a file of a few hundred bytes can announce a
// picture of tens of millions of pixels.
constexpr uint32_t kMaxTextureSide = 16384;
constexpr uint64_t kMaxTexturePixels = uint64_t(4096) * 4096;

// Same numbers as the graphics kit's texture formats.
struct TextureFormat {
    enum Enum { Unknown = 26, R8 = 29, R32F = 40, RG8 = 41, BGRA8 = 58, RGBA8 = 59, Count = 96 };
};

struct Orientation {
    enum Enum { R0, R90, R180, R270, HFlip, HFlipR90, HFlipR270, VFlip };
};

// One block from m_allocator holds the record and its pixels; rows are
// top first, tightly packed.
struct ImageContainer {
    bx::AllocatorI* m_allocator;
    void* m_data;
    TextureFormat::Enum m_format;
    Orientation::Enum m_orientation;
    uint32_t m_size;
    uint32_t m_offset;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_depth;
    uint16_t m_numLayers;
    uint8_t m_numMips;
    bool m_hasAlpha;
    bool m_cubeMap;
    bool m_ktx;
    bool m_ktxLE;
    bool m_srgb;
};

void imageFree(ImageContainer* _imageContainer);

}  // namespace bimg
