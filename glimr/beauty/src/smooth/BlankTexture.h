#pragma once

#include "bgfx/bgfx.h"

namespace glimr {

// One 1 x 1 BGRA8 texture of (0, 0, 0, 0) that samplers fall back to when
// their image is missing: made on first request and shared by every
// renderer. A texel of alpha 0 tells a program that there is no image.
// Render thread only.
bgfx::TextureHandle getBlankTexture();

// Destroys the blank texture. The graphics kit reuses handles once it is
// started again, so the SDK calls this before the kit shuts down: a handle
// kept across a restart would name somebody else's texture.
void releaseBlankTexture();

}  // namespace glimr
