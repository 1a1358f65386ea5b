/*
 * Keeps one lazily made transparent texture in a function-local static handle. getBlankTexture
 * creates it whenever the handle is invalid, and releaseBlankTexture destroys it and resets the
 * handle, so the next request makes a fresh one.
 */
#include "BlankTexture.h"

namespace glimr {

namespace {

bgfx::TextureHandle& blankHandle() {
    static bgfx::TextureHandle handle = BGFX_INVALID_HANDLE;
    return handle;
}

}  // namespace

bgfx::TextureHandle getBlankTexture() {
    bgfx::TextureHandle& handle = blankHandle();
    if (!bgfx::isValid(handle)) {
        static const uint8_t kTransparentBlack[4] = {0, 0, 0, 0};
        handle = bgfx::createTexture2D(1, 1, false, 1, bgfx::TextureFormat::BGRA8, 0,
                                       bgfx::copy(kTransparentBlack, sizeof(kTransparentBlack)));
    }
    return handle;
}

void releaseBlankTexture() {
    bgfx::TextureHandle& handle = blankHandle();
    if (bgfx::isValid(handle))
        bgfx::destroy(handle);
    handle = BGFX_INVALID_HANDLE;
}

}  // namespace glimr
