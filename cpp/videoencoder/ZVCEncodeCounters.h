// What both encoder engines count per delivered frame: groups and frames
// for the record's indices, the decode time kept strictly increasing, and
// the measured bitrate (a window closed on a key frame after more than a
// second) and frame rate (a window closed after more than two seconds).
// Used under its engine's mutex; the measured values are read without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "network/ZVSMediaPacket.h"

class ZVCEncodeCounters {
public:
    // Everything back to zero; the windows start now.
    void reset();
    // Fills the record's indices and times for one frame of `bytes` bytes
    // and counts it. `first_gop` is the number the first group gets (the
    // software engine counts from 1, the hardware engine from 0).
    void deliver(ZVSNALPacket* record, bool key, size_t bytes, int64_t pts, int64_t dts,
                 uint64_t first_gop);
    uint64_t frames() const { return frame_index_; }
    uint32_t bitrate() const { return bitrate_.load(); }
    uint32_t fps() const { return fps_.load(); }
    int windowFrames() const { return window_frames_.load(); }

private:
    uint64_t gops_ = 0;
    uint64_t gop_frame_ = 0;
    uint64_t frame_index_ = 0;
    uint64_t window_bytes_ = 0;
    uint64_t bitrate_since_ = 0;
    uint64_t fps_since_ = 0;
    std::atomic<int> window_frames_{0};
    bool have_dts_ = false;
    uint64_t last_dts_ = 0;
    std::atomic<uint32_t> bitrate_{0};
    std::atomic<uint32_t> fps_{0};
};
