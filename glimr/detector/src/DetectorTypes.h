#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace detector {

// What the recogniser hands the detector at set-up: paths complete (the
// resource root followed directly by the user data's model strings).
struct DetectorConfig {
    std::string trackerModelDir;
    std::string alignmentModelDir;
};

// The tracker's parameters, set as a whole. Only pointSetMask,
// extensionScale and imgScaleRatio change what a detection does.
struct FaceModelParam {
    int32_t tuning0 = 1;
    int32_t pointSetMask = 3;  // bit 0: build set 0; bit 1: build set 1
    int32_t tuning2 = 100;
    int32_t tuning3 = 999999;
    float tuning4 = 0.987f;
    float extensionScale = 3.0f;  // box scale of set 1
    float imgScaleRatio = 2.0f;   // the picture is divided by it before tracking
    int32_t imgWidth = 0;
    int32_t imgHeight = 0;
};
static_assert(sizeof(FaceModelParam) == 9 * 4, "nine 32-bit values");

// Picture formats of the detector's input.
enum InputFormat : int32_t {
    kInputFormat0 = 0,     // accepted, tracked as a black picture
    kInputFormat1 = 1,     // the same
    kInputFormatRGBA = 2,  // bytes R, G, B, A
    kInputFormatBGRA = 3,  // bytes B, G, R, A
};

// The recogniser's picture: four bytes a pixel. `stride` 0 means rows
// packed (width x 4 bytes).
struct InputImage {
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* pixels = nullptr;
    int32_t format = kInputFormatBGRA;
    int32_t stride = 0;
};

// The 24-bit picture the tracker receives: blue, green, red, rows packed,
// zero-filled at creation.
struct TrackImage {
    TrackImage(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 3, 0) {}

    int32_t format = 0;
    int32_t width;
    int32_t height;
    std::vector<uint8_t> pixels;
};

}  // namespace detector
