// Pictures come from effect resources on disk: any bytes must decode or be
// refused cleanly.
#include <bimg/decode.h>
#include <bx/allocator.h>
#include <bx/error.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bx::DefaultAllocator allocator;
    if (size > UINT32_MAX) {
        return 0;
    }
    for (bimg::TextureFormat::Enum format :
         {bimg::TextureFormat::RGBA8, bimg::TextureFormat::BGRA8}) {
        bx::Error err;
        bimg::ImageContainer* image =
            bimg::imageParse(&allocator, data, uint32_t(size), format, &err);
        if (image != nullptr) {
            // Nothing larger than the largest texture is decoded.
            if (uint64_t(image->m_width) * image->m_height > bimg::kMaxImagePixels) {
                __builtin_trap();
            }
            // Touch every byte the record claims.
            const auto* pixels = static_cast<const volatile uint8_t*>(image->m_data);
            uint8_t sum = 0;
            for (uint32_t i = 0; i < image->m_size; ++i) {
                sum = uint8_t(sum + pixels[i]);
            }
            (void)sum;
        }
        bimg::imageFree(image);
    }
    return 0;
}
