/*
 * Maps an input image format code to the graphics kit's texture format, falling back to BGRA8 for
 * any code the switch does not name.
 */
#include "TextureFormat.h"

bgfx::TextureFormat::Enum toBgfxTextureFormat(int format) {
    switch (format) {
        case kImageFormatRGBA:
            return bgfx::TextureFormat::RGBA8;
        case kImageFormatR8:
            return bgfx::TextureFormat::R8;
        case kImageFormatRG8:
            return bgfx::TextureFormat::RG8;
        default:
            return bgfx::TextureFormat::BGRA8;
    }
}
