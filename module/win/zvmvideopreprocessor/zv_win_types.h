// The few window-system types the capture sources' interfaces keep from
// their original platform: a window handle is an X window id (0 for none),
// a rectangle is four signed 32-bit edges, right and bottom one past the
// last pixel.
#pragma once

#include <cstdint>

// The SDK's public header defines the same types under the same guard.
#ifndef ZV_WIN_TYPES_DEFINED
#define ZV_WIN_TYPES_DEFINED
using HWND = uint64_t;

struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
#endif
static_assert(sizeof(RECT) == 16, "RECT keeps its four 32-bit edges");
