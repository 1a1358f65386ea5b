// The recording front the pusher owns: keeps the host's settings (maximum
// file duration, declared video size) and hands the stream's frames to its
// MP4Encoder.
#pragma once

#include <cstdint>
#include <string>

#include "recorder/MP4Encoder.h"

class ZVCMuxer {
public:
    explicit ZVCMuxer(MP4Encoder::Clock clock = MP4Encoder::Clock());

    // Seconds; values outside 60..7200 mean one unlimited file.
    void setMaxDuration(int64_t seconds) { max_duration_s_ = seconds; }
    void setVideoSize(int width, int height);
    // Opens the first file of the recording; 1 when it was created, else 0
    // (a path not ending in ".mp4", a folder that is missing or closed).
    int start(const char* path);
    void stop();

    MP4Encoder::WriteResult writeVideo(const uint8_t* data, int size, bool key_frame,
                                       int64_t pts_ms) {
        return encoder_.writeH264Nalu(data, size, key_frame, pts_ms);
    }
    MP4Encoder::WriteResult writeAudio(const uint8_t* data, int size, int64_t timestamp_ms) {
        return encoder_.writeAACSample(data, size, timestamp_ms);
    }
    MP4Encoder& encoder() { return encoder_; }
    const std::string& path() const { return path_; }

private:
    static constexpr int kVideoTimeScale = 90000;
    static constexpr int kFrameRate = 15;

    MP4Encoder encoder_;
    std::string path_;
    int64_t max_duration_s_ = 60;
    int width_ = 320;
    int height_ = 240;
};
