// Image decoding: PNG and JPEG. Thread-safe.
#pragma once

#include <cstdint>

#include "bimg.h"

namespace bx {
class Error;
}

namespace bimg {

// Largest width or height, and largest number of pixels, accepted: those of
// the largest texture.
constexpr uint32_t kMaxImageSide = kMaxTextureSide;
constexpr uint64_t kMaxImagePixels = kMaxTexturePixels;

// Decodes a PNG or JPEG file held in memory and converts it to _dstFormat:
// RGBA8 or BGRA8 (Count gives RGBA8). Returns null, with _err set, on data
// that is not a supported image or is damaged, on a picture larger than
// the limits above (judged from the header, before decoding), and on another
// target format. Free with imageFree.
ImageContainer* imageParse(bx::AllocatorI* _allocator, const void* _data, uint32_t _size,
                           TextureFormat::Enum _dstFormat = TextureFormat::Count,
                           bx::Error* _err = nullptr);

}  // namespace bimg
