// The push session's configuration and the pure rules around it: the sizes
// of the resolution values, the quality presets, the quality controller's
// resolution index of a size, and how the events of the session's components
// reach the host. Kept apart from the session so that each rule is a table
// that can be read, and tested, on its own.
#pragma once

#include <cstdint>

// Encode settings of one session. 32-bit fields in this order; bitrates in
// kbit/s, the key-frame interval in seconds.
struct ZVSPushConfigParam {
    int32_t _autoAdjustStrategy = 0;  // -1: no quality strategy
    int32_t _qosResolution = 16;      // quality controller's resolution index
    int32_t _videoResolution = 3;     // ZVEVideoResolution of the encode size
    int32_t _videoBitrateMin = 200;
    int32_t _videoBitrateFix = 500;
    int32_t _videoBitrateMax = 800;
    int32_t _videoBitrate = 500;
    int32_t _enableAutoAdjust = 1;
    int32_t _videoEncodeMode = 0;  // 0 and 2 normal, 1 still-picture tuning
    int32_t _videoGop = 1;
    int32_t _videoFps = 15;
    int32_t _videoProfile = 1;  // 1 baseline, 2 main, 3 high
    int32_t _videoRateControl = 1;
};
static_assert(sizeof(ZVSPushConfigParam) == 13 * 4, "thirteen 32-bit fields");

struct ZVSVideoSize {
    int width;
    int height;
};

// Width and height of a ZVEVideoResolution value; 640 x 480 for values
// outside the table.
ZVSVideoSize zvVideoResolutionSize(int resolution);

// Writes the values of a quality preset into the configuration. The ratio
// picks 4:3 (0) or 16:9 (1) and leaves the resolution as it is otherwise.
// Presets outside 1..7, and 4, write nothing: the caller re-applies the
// configuration as it stands.
void zvApplyVideoQualityPreset(ZVSPushConfigParam& config, int preset, int ratio);

// The quality controller's index of a size after snapping each side to the
// nearest standard length; -1 for a snapped size the controller does not
// know.
int zvQoSResolutionIndex(int width, int height);

// What the session does with an event one of its components raised.
enum class ZVEPushEventAction {
    PassOn,            // translated id goes to the host
    ClearCapturing,    // the camera could not be used; passed on
    AudioOnly,         // the camera went away; passed on
    CameraAvailable,   // reopen the camera while previewing; passed on
    ResolutionChange,  // screen size or controller notice; kept inside
};

struct ZVSPushEventRoute {
    int publicId;
    ZVEPushEventAction action;
};

// The public id and the session's own step for an internal event id. Ids
// the table does not name pass unchanged.
ZVSPushEventRoute zvRoutePushEvent(int internalId);

// Bitrate bounds after the captured screen changed size: the new bitrate
// is fixed, the maximum 300 above it, the minimum 200 below but not under
// 150.
struct ZVSBitrateBounds {
    int32_t min;
    int32_t fix;
    int32_t max;
};
ZVSBitrateBounds zvResolutionChangeBitrates(int32_t bitrate);

// A recording duration in seconds as the recorder takes it: 32 bits, with
// anything larger meaning no limit rather than its low bits.
uint32_t zvRecordDurationLimit(uint64_t seconds);
