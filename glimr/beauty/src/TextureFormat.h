#pragma once

#include "GlimrTypes.h"
#include "bgfx/bgfx.h"

// The graphics kit's texture format for an input image format: 1 RGBA8,
// 4 R8, 5 RG8, every other code BGRA8.
bgfx::TextureFormat::Enum toBgfxTextureFormat(int format);
