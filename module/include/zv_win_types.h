// The few window-system types the capture sources' interfaces keep from
// their original platform, and the SDK's public headers hand to hosts: a
// window handle is an X window id (0 for none), a rectangle is four signed
// 32-bit edges, right and bottom one past the last pixel.
//
// The one definition: a header on its own, for the lowest layer that needs
// it and for hosts alike (it needs no other header).
#pragma once

#include <cstdint>

using HWND = uint64_t;

struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
static_assert(sizeof(RECT) == 16, "RECT keeps its four 32-bit edges");
