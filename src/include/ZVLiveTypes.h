// What the pusher's and the player's public headers share: the window and
// rectangle types and the render settings.
//
// A public header: it needs no other header of the SDK but the window
// types' own (module/include, shipped beside it) and no X11 header.
#pragma once

#include <cstdint>

#include "zv_win_types.h"

// How a picture fills the render window: fit shows all of it, centred,
// with black bars on the free sides (the default); fill covers the window
// and cuts what overflows evenly off both sides. Any other value is kept
// and changes nothing.
enum ZVERenderMode {
    ZVE_RENDER_MODE_FIT = 1,
    ZVE_RENDER_MODE_FILL = 2,
};

enum ZVEVideoRotation {
    ZVE_VIDEO_ROTATION_0 = 0,
    ZVE_VIDEO_ROTATION_90 = 1,
    ZVE_VIDEO_ROTATION_180 = 2,
    ZVE_VIDEO_ROTATION_270 = 3,
};
