// What the pusher's and the player's public headers share: the window and
// rectangle types and the render settings.
//
// A public header: it needs no other header of the SDK and no X11 header.
#pragma once

#include <cstdint>

// The same definitions as the capture sources' own: whichever header comes
// first defines them.
#ifndef ZV_WIN_TYPES_DEFINED
#define ZV_WIN_TYPES_DEFINED
// An X11 window id; 0 is no window.
using HWND = uint64_t;
// A rectangle in pixels: four signed 32-bit edges, right and bottom one
// past the last pixel.
struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
#endif

// How a picture fills the render window.
enum ZVERenderMode {
    ZVE_RENDER_MODE_FILL = 0,
    ZVE_RENDER_MODE_FIT = 1,
};

enum ZVEVideoRotation {
    ZVE_VIDEO_ROTATION_0 = 0,
    ZVE_VIDEO_ROTATION_90 = 1,
    ZVE_VIDEO_ROTATION_180 = 2,
    ZVE_VIDEO_ROTATION_270 = 3,
};
