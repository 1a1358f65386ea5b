// The push session's tables: resolution sizes, quality presets, the
// controller's resolution index and the event routes. Every value here is
// part of the SDK's behaviour towards hosts, so each lives in one table.
#include "ZVLivePushConfig.h"

#include "qos/ZVCQoSCore.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

struct ResolutionEntry {
    int resolution;
    ZVSVideoSize size;
};

// 1-5 landscape 4:3, 50-54 portrait, 101-105 landscape 16:9, 201-205
// portrait. 480 x 272 keeps the encoder's 16-line alignment.
constexpr ResolutionEntry kResolutionSizes[] = {
    {1, {320, 240}},   {2, {480, 360}},   {3, {640, 480}},   {4, {960, 720}},   {5, {1280, 960}},
    {50, {240, 320}},  {51, {360, 480}},  {52, {480, 640}},  {53, {720, 960}},  {54, {960, 1280}},
    {101, {320, 180}}, {102, {480, 272}}, {103, {640, 360}}, {104, {960, 540}}, {105, {1280, 720}},
    {201, {180, 320}}, {202, {272, 480}}, {203, {360, 640}}, {204, {540, 960}}, {205, {720, 1280}},
};
constexpr ZVSVideoSize kFallbackSize = {640, 480};

// Fields a preset writes; the resolution by ratio 4:3 / 16:9.
struct PresetRow {
    int preset;
    int32_t strategy;
    int32_t resolution43;
    int32_t resolution169;
    int32_t bitrateMin;
    int32_t bitrateFix;
    int32_t bitrateMax;
    int32_t bitrate;
    int32_t fps;
    int32_t gop;
    int32_t encodeMode;
    int32_t profile;
    int32_t rateControl;
};

// Preset 7 tunes the encoder for still pictures at half again the
// controller's starting bitrate of 960 x 540 at 10 fps, fixed, with no
// quality strategy.
constexpr int32_t kStillPreset = 7;
constexpr int32_t kStillWidth = 960;
constexpr int32_t kStillHeight = 540;
constexpr int32_t kStillFps = 10;

constexpr PresetRow kPresets[] = {
    {1, 0, 2, 102, 200, 350, 450, 400, 15, 3, 2, 1, 1},
    {2, 0, 3, 103, 400, 600, 800, 600, 15, 3, 2, 1, 1},
    {3, 0, 4, 104, 600, 1000, 1200, 1000, 15, 3, 2, 1, 1},
    {5, 0, 1, 101, 150, 200, 300, 200, 15, 1, 2, 1, 1},
    {6, 0, 1, 101, 100, 300, 400, 300, 15, 1, 0, 1, 1},
    // Bitrates of the still preset are computed (below).
    {kStillPreset, -1, 104, 104, 0, 0, 0, 0, kStillFps, 6, 1, 1, 2},
};

// Standard side lengths a size snaps to before the index lookup.
constexpr int kSnapLengths[] = {180, 240, 270, 320, 360, 480, 540, 640, 720, 960, 1280};

struct IndexEntry {
    int width;
    int height;
    int index;
};

// The quality controller's resolution vocabulary by exact size.
constexpr IndexEntry kQoSIndices[] = {
    {360, 640, 0},  {540, 960, 1},  {720, 1280, 2}, {640, 360, 3},  {960, 540, 4},  {1280, 720, 5},
    {320, 480, 6},  {180, 320, 7},  {270, 480, 8},  {320, 180, 9},  {480, 270, 10}, {240, 320, 11},
    {360, 480, 12}, {480, 640, 13}, {320, 240, 14}, {480, 360, 15}, {640, 480, 16},
};

struct EventEntry {
    int internalId;
    ZVSPushEventRoute route;
};

// A reconnect (11016) leaves the capturing state alone: the preview still
// runs, and the next push and snapshots must keep their picture.
constexpr EventEntry kEventRoutes[] = {
    {11001, {1001, ZVEPushEventAction::PassOn}},
    {11002, {1002, ZVEPushEventAction::PassOn}},
    {11003, {1101, ZVEPushEventAction::PassOn}},
    {11005, {3003, ZVEPushEventAction::PassOn}},
    {11006, {3002, ZVEPushEventAction::PassOn}},
    {11012, {-1307, ZVEPushEventAction::PassOn}},
    {11013, {3005, ZVEPushEventAction::PassOn}},
    {11016, {1102, ZVEPushEventAction::PassOn}},
    {-1301, {-1301, ZVEPushEventAction::ClearCapturing}},
    {-1308, {-1308, ZVEPushEventAction::ClearCapturing}},
    {1009, {1009, ZVEPushEventAction::AudioOnly}},
    {1010, {1010, ZVEPushEventAction::CameraAvailable}},
    {1005, {1005, ZVEPushEventAction::ResolutionChange}},
};

int snapLength(int length) {
    if (length <= kSnapLengths[0])
        return kSnapLengths[0];
    constexpr std::size_t last = std::size(kSnapLengths) - 1;
    if (length >= kSnapLengths[last])
        return kSnapLengths[last];
    std::size_t upper = 1;
    while (kSnapLengths[upper] <= length)
        ++upper;
    const int lower = kSnapLengths[upper - 1];
    // The lower length wins a tie.
    return length - lower <= kSnapLengths[upper] - length ? lower : kSnapLengths[upper];
}

void writePresetRow(ZVSPushConfigParam& config, const PresetRow& row, int ratio) {
    config._autoAdjustStrategy = row.strategy;
    if (ratio == 0)
        config._videoResolution = row.resolution43;
    else if (ratio == 1)
        config._videoResolution = row.resolution169;
    // The still preset has one size for every ratio.
    if (row.preset == kStillPreset)
        config._videoResolution = row.resolution169;
    config._videoBitrateMin = row.bitrateMin;
    config._videoBitrateFix = row.bitrateFix;
    config._videoBitrateMax = row.bitrateMax;
    config._videoBitrate = row.bitrate;
    config._videoFps = row.fps;
    config._videoGop = row.gop;
    config._videoEncodeMode = row.encodeMode;
    config._videoProfile = row.profile;
    config._videoRateControl = row.rateControl;
}

}  // namespace

ZVSVideoSize zvVideoResolutionSize(int resolution) {
    for (const ResolutionEntry& entry : kResolutionSizes) {
        if (entry.resolution == resolution)
            return entry.size;
    }
    return kFallbackSize;
}

void zvApplyVideoQualityPreset(ZVSPushConfigParam& config, int preset, int ratio) {
    const auto row = std::find_if(std::begin(kPresets), std::end(kPresets),
                                  [preset](const PresetRow& r) { return r.preset == preset; });
    if (row == std::end(kPresets))
        return;
    writePresetRow(config, *row, ratio);
    if (preset != kStillPreset)
        return;
    const int32_t bitrate = 3 * zvQoSDefaultBitrate(kStillWidth, kStillHeight, kStillFps) / 2;
    config._videoBitrateMin = bitrate;
    config._videoBitrateFix = bitrate;
    config._videoBitrateMax = bitrate;
    config._videoBitrate = bitrate;
}

int zvQoSResolutionIndex(int width, int height) {
    const int snappedWidth = snapLength(width);
    const int snappedHeight = snapLength(height);
    for (const IndexEntry& entry : kQoSIndices) {
        if (entry.width == snappedWidth && entry.height == snappedHeight)
            return entry.index;
    }
    return -1;
}

ZVSPushEventRoute zvRoutePushEvent(int internalId) {
    for (const EventEntry& entry : kEventRoutes) {
        if (entry.internalId == internalId)
            return entry.route;
    }
    return ZVSPushEventRoute{internalId, ZVEPushEventAction::PassOn};
}

ZVSBitrateBounds zvResolutionChangeBitrates(int32_t bitrate) {
    constexpr int32_t kHeadroom = 300;
    constexpr int32_t kFloorGap = 200;
    constexpr int32_t kLowestMin = 150;
    return ZVSBitrateBounds{std::max(bitrate - kFloorGap, kLowestMin), bitrate,
                            bitrate + kHeadroom};
}

uint32_t zvRecordDurationLimit(uint64_t seconds) {
    constexpr uint64_t kNoLimit = 0xFFFFFFFFu;
    return static_cast<uint32_t>(std::min(seconds, kNoLimit));
}
