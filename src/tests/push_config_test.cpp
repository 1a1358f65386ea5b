/*
 * Checks the pusher's pure configuration helpers through tables of cases: quality presets,
 * resolution codes and their pixel sizes, sizes snapped to an index, event routing, bitrate bounds
 * after a size change, and the record-duration limit. Each loop sets SCOPED_TRACE so that a
 * failure names its row. The preset tests begin from markedConfig. Because no preset writes its
 * values, a field a preset skips keeps its mark, and sameConfig can show that a preset with no row
 * left everything alone.
 */
#include "ZVLivePushConfig.h"
#include "ZVLivePusher.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// One expected preset row: the preset and ratio passed in, the resolution code written, that
// code's pixel size, the three bitrate bounds, frame rate, gop and strategy. It also holds the
// index the size maps to, or -1 where it has none.
struct PresetCase {
    int preset;
    int ratio;
    int resolution;
    int width;
    int height;
    int32_t min;
    int32_t fix;
    int32_t max;
    int32_t fps;
    int32_t gop;
    int32_t strategy;
    int qosIndex;
};

// Starts from a configuration that no preset writes, so that a value left
// alone shows.
ZVSPushConfigParam markedConfig() {
    ZVSPushConfigParam config;
    config._autoAdjustStrategy = 9;
    config._videoResolution = 205;
    config._videoBitrateMin = 11;
    config._videoBitrateFix = 12;
    config._videoBitrateMax = 13;
    config._videoBitrate = 14;
    config._videoFps = 21;
    config._videoGop = 22;
    config._videoEncodeMode = 23;
    config._videoProfile = 24;
    config._videoRateControl = 25;
    return config;
}

// Compares thirteen fields, including _qosResolution and _enableAutoAdjust, which markedConfig
// leaves at their defaults, so a write to either would also break equality.
bool sameConfig(const ZVSPushConfigParam& a, const ZVSPushConfigParam& b) {
    return a._autoAdjustStrategy == b._autoAdjustStrategy && a._qosResolution == b._qosResolution &&
           a._videoResolution == b._videoResolution && a._videoBitrateMin == b._videoBitrateMin &&
           a._videoBitrateFix == b._videoBitrateFix && a._videoBitrateMax == b._videoBitrateMax &&
           a._videoBitrate == b._videoBitrate && a._enableAutoAdjust == b._enableAutoAdjust &&
           a._videoEncodeMode == b._videoEncodeMode && a._videoGop == b._videoGop &&
           a._videoFps == b._videoFps && a._videoProfile == b._videoProfile &&
           a._videoRateControl == b._videoRateControl;
}

}  // namespace

// Within a preset, the ratio picks the code: preset 2 gives 103 (640x360) for ratio 1 and 3
// (640x480) for ratio 0. Ratio 7 keeps markedConfig's 205, and preset 7 gives 104 for both ratio 0
// and ratio 5.
TEST(PushConfig, PresetsWriteTheirRowAndPickTheSizeByRatio) {
    const PresetCase cases[] = {
        {2, 1, 103, 640, 360, 400, 600, 800, 15, 3, 0, 3},
        {2, 0, 3, 640, 480, 400, 600, 800, 15, 3, 0, 16},
        {1, 1, 102, 480, 272, 200, 350, 450, 15, 3, 0, 10},
        {3, 0, 4, 960, 720, 600, 1000, 1200, 15, 3, 0, -1},
        // Any other ratio keeps the resolution in force.
        {5, 7, 205, 720, 1280, 150, 200, 300, 15, 1, 0, 2},
        {6, 1, 101, 320, 180, 100, 300, 400, 15, 1, 0, 9},
        // Still pictures: one size for every ratio, a fixed bitrate, no
        // quality strategy.
        {7, 0, 104, 960, 540, 154, 154, 154, 10, 6, -1, 4},
        {7, 5, 104, 960, 540, 154, 154, 154, 10, 6, -1, 4},
    };
    for (const PresetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "preset " << c.preset << " ratio " << c.ratio);
        ZVSPushConfigParam config = markedConfig();
        zvApplyVideoQualityPreset(config, c.preset, c.ratio);
        EXPECT_EQ(config._videoResolution, c.resolution);
        const ZVSVideoSize size = zvVideoResolutionSize(config._videoResolution);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        EXPECT_EQ(config._videoBitrateMin, c.min);
        EXPECT_EQ(config._videoBitrateFix, c.fix);
        EXPECT_EQ(config._videoBitrateMax, c.max);
        EXPECT_EQ(config._videoFps, c.fps);
        EXPECT_EQ(config._videoGop, c.gop);
        EXPECT_EQ(config._autoAdjustStrategy, c.strategy);
        // The index is computed from the pixel size, not read from the config, so 640x360 must map
        // to 3 and 960x720 to none.
        EXPECT_EQ(zvQoSResolutionIndex(size.width, size.height), c.qosIndex);
        // Encode mode is 1 for preset 7, 0 for preset 6 and 2 for the rest, and rate control is 2
        // only for preset 7. Profile and auto-adjust come out 1 for every row.
        EXPECT_EQ(config._videoEncodeMode, c.preset == 7 ? 1 : (c.preset == 6 ? 0 : 2));
        EXPECT_EQ(config._videoRateControl, c.preset == 7 ? 2 : 1);
        EXPECT_EQ(config._videoProfile, 1);
        EXPECT_EQ(config._enableAutoAdjust, 1);
    }
}

// Presets with no row, including 0 and 4, which lie between rows, must leave every compared field
// exactly as markedConfig set it.
TEST(PushConfig, PresetsOutsideTheTableAndTheReapplyPresetChangeNothing) {
    for (int preset : {0, 4, 8, -1, 1000}) {
        SCOPED_TRACE(preset);
        ZVSPushConfigParam config = markedConfig();
        zvApplyVideoQualityPreset(config, preset, 1);
        EXPECT_TRUE(sameConfig(config, markedConfig()));
    }
}

// Codes with a row map to their size in either orientation, such as 54 for 960x1280. The codes 0,
// 6, 100 and -3 have no row and fall back to 640x480, the same size code 3 has.
TEST(PushConfig, ResolutionValuesOutsideTheTableMean640x480) {
    const struct {
        int resolution;
        int width;
        int height;
    } cases[] = {{1, 320, 240},   {5, 1280, 960},   {54, 960, 1280}, {102, 480, 272},
                 {201, 180, 320}, {205, 720, 1280}, {0, 640, 480},   {6, 640, 480},
                 {100, 640, 480}, {-3, 640, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        const ZVSVideoSize size = zvVideoResolutionSize(c.resolution);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
    }
}

// Both sides snap to a standard length before the lookup: 630x350 becomes 640x360 (index 3) and
// 1000x560 becomes 960x540 (index 4). A width of 4000 snaps down to 1280, so 4000x720 finds index
// 5, while 2000x100 becomes 1280x180, which has no index.
TEST(PushConfig, SizesSnapToTheNearestStandardLengthBeforeTheIndexLookup) {
    const struct {
        int width;
        int height;
        int index;
    } cases[] = {
        {630, 350, 3},
        {1000, 560, 4},
        {2000, 100, -1},  // 1280 x 180 has no index
        {640, 480, 16},
        {100, 320, 7},
        {1280, 5000, -1},
        {4000, 720, 5},
        // 420 lies midway between 360 and 480: a tie takes the lower.
        {640, 420, 3},
        {640, 421, 16},
        {480, 290, 10},
        {0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_EQ(zvQoSResolutionIndex(c.width, c.height), c.index);
    }
}

// Internal ids in the 11000 range are renamed to public ids, and -1301 and -1308 clear the
// capturing state. The ids 1009, 1010 and 1005 get their own actions, and any id with no entry,
// such as 424242, passes on unchanged.
TEST(PushConfig, ComponentEventsReachTheHostUnderTheirPublicIds) {
    using A = ZVEPushEventAction;
    const struct {
        int internalId;
        int publicId;
        ZVEPushEventAction action;
    } cases[] = {
        {11001, 1001, A::PassOn},
        {11002, 1002, A::PassOn},
        {11003, 1101, A::PassOn},
        {11005, 3003, A::PassOn},
        {11006, 3002, A::PassOn},
        {11012, -1307, A::PassOn},
        {11013, 3005, A::PassOn},
        // A reconnect keeps the preview's state.
        {11016, 1102, A::PassOn},
        {-1301, -1301, A::ClearCapturing},
        {-1308, -1308, A::ClearCapturing},
        {1009, 1009, A::AudioOnly},
        {1010, 1010, A::CameraAvailable},
        {1005, 1005, A::ResolutionChange},
        {1003, 1003, A::PassOn},
        {1012, 1012, A::PassOn},
        {ZVE_PUSH_EVT_STATUS, ZVE_PUSH_EVT_STATUS, A::PassOn},
        {424242, 424242, A::PassOn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.internalId);
        const ZVSPushEventRoute route = zvRoutePushEvent(c.internalId);
        EXPECT_EQ(route.publicId, c.publicId);
        EXPECT_EQ(route.action, c.action);
    }
}

// The rows fit min = max(150, bitrate - 200), fix = bitrate and max = bitrate + 300. So 1000 gives
// 800/1000/1300, and 300 gives a min of 150 because 100 is under the floor. A bitrate of 1 leaves
// min at 150, above its fix of 1.
TEST(PushConfig, ScreenSizeChangeBoundsKeepAFloorUnderTheNewBitrate) {
    const struct {
        int32_t bitrate;
        ZVSBitrateBounds bounds;
    } cases[] = {{300, {150, 300, 600}},
                 {1000, {800, 1000, 1300}},
                 {351, {151, 351, 651}},
                 {1, {150, 1, 301}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitrate);
        const ZVSBitrateBounds bounds = zvResolutionChangeBitrates(c.bitrate);
        EXPECT_EQ(bounds.min, c.bounds.min);
        EXPECT_EQ(bounds.fix, c.bounds.fix);
        EXPECT_EQ(bounds.max, c.bounds.max);
    }
}

// Durations that fit in 32 bits pass unchanged, 0 included; larger ones saturate at 0xFFFFFFFF
// instead of keeping their low bits.
TEST(PushConfig, RecordDurationsBeyond32BitsMeanNoLimit) {
    EXPECT_EQ(zvRecordDurationLimit(0), 0u);
    EXPECT_EQ(zvRecordDurationLimit(3600), 3600u);
    EXPECT_EQ(zvRecordDurationLimit(0xFFFFFFFFull), 0xFFFFFFFFu);
    // Its low 32 bits would be 1 second.
    EXPECT_EQ(zvRecordDurationLimit(0x100000001ull), 0xFFFFFFFFu);
    EXPECT_EQ(zvRecordDurationLimit(UINT64_MAX), 0xFFFFFFFFu);
}
