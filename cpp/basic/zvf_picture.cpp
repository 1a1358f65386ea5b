/*
 * Converts an I420 frame laid out as Y plane, then U, then V quarter planes into ARGB, four bytes
 * per pixel.
 */
#include <libyuv/convert_argb.h>

#include "basic/zvf_util.h"

bool zvf_i420_to_rgb32(const uint8_t* frame, int width, int height, uint8_t* out) {
    const uint8_t* y = frame;
    const uint8_t* u = frame + width * height;
    const uint8_t* v = frame + width * height * 5 / 4;
    libyuv::I420ToARGB(y, width, u, width / 2, v, width / 2, out, width * 4, width, height);
    return true;
}
