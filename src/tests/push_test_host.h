// The push tests' host: a ZVLivePusherCallback that keeps what the SDK
// hands it (events with their parameters in order, the newest preview
// picture, the recorded sound up to a bound) for the test to look through.
#pragma once

#include "ZVLivePusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class RecordingHost : public ZVLivePusherCallback {
public:
    struct Event {
        int id;
        std::map<std::string, std::string> params;
        std::vector<std::string> keys;
    };
    // Ten seconds of 48 kHz mono: enough for any measure, bounded.
    static constexpr size_t kKeptSamples = 480000;

    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void*) override {
        Event event{eventId, {}, {}};
        for (int i = 0; i < paramCount; ++i) {
            event.params[paramKeys[i]] = paramValues[i];
            event.keys.push_back(paramKeys[i]);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(event));
    }
    int onVideoDataCallback(const unsigned char* data, int length, int width, int height,
                            void*) override {
        std::lock_guard<std::mutex> guard(mutex_);
        picture_.assign(data, data + length);
        picture_width_ = width;
        picture_height_ = height;
        ++pictures_;
        return 0;
    }
    int onAudioDataCallback(const unsigned char* data, int length, int sampleRate, int channels,
                            int, int, void*) override {
        std::lock_guard<std::mutex> guard(mutex_);
        sample_rate_ = sampleRate;
        channels_ = channels;
        const size_t count = static_cast<size_t>(length) / sizeof(int16_t);
        const size_t room = kKeptSamples - std::min(kKeptSamples, samples_.size());
        const size_t kept = std::min(count, room);
        const size_t at = samples_.size();
        samples_.resize(at + kept);
        std::memcpy(samples_.data() + at, data, kept * sizeof(int16_t));
        ++sound_blocks_;
        return 0;
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    std::vector<int> Ids() {
        std::vector<int> ids;
        for (const Event& event : Events())
            ids.push_back(event.id);
        return ids;
    }
    int Count(int id) {
        int count = 0;
        for (const Event& event : Events())
            count += event.id == id;
        return count;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
    }
    // The newest picture (4 bytes a pixel) and its size.
    std::vector<uint8_t> Picture(int* width, int* height) {
        std::lock_guard<std::mutex> guard(mutex_);
        *width = picture_width_;
        *height = picture_height_;
        return picture_;
    }
    std::vector<int16_t> Samples(int* sampleRate, int* channels) {
        std::lock_guard<std::mutex> guard(mutex_);
        *sampleRate = sample_rate_;
        *channels = channels_;
        return samples_;
    }
    int Pictures() { return pictures_.load(); }
    int SoundBlocks() { return sound_blocks_.load(); }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<uint8_t> picture_;
    int picture_width_ = 0;
    int picture_height_ = 0;
    std::vector<int16_t> samples_;
    int sample_rate_ = 0;
    int channels_ = 0;
    std::atomic<int> pictures_{0};
    std::atomic<int> sound_blocks_{0};
};

// A status report as the host gets it: the keys in their order, the
// server it publishes to, the encode size and key-frame interval, and the
// speed as the sum of both bitrates.
inline void ExpectStatus(RecordingHost::Event status, int port, int width, int height,
                         int gopSeconds) {
    const std::vector<std::string> keys = {
        "CODEC_CACHE", "CACHE_SIZE", "AUDIO_BITRATE", "VIDEO_BITRATE", "NET_SPEED",
        "VIDEO_FPS",   "SERVER_IP",  "VIDEO_WIDTH",   "VIDEO_HEIGHT",  "VIDEO_GOP"};
    EXPECT_EQ(status.keys, keys);
    EXPECT_EQ(status.params["SERVER_IP"], "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(status.params["VIDEO_WIDTH"], std::to_string(width));
    EXPECT_EQ(status.params["VIDEO_HEIGHT"], std::to_string(height));
    EXPECT_EQ(status.params["VIDEO_GOP"], std::to_string(gopSeconds));
    EXPECT_EQ(
        std::stoll(status.params["NET_SPEED"]),
        std::stoll(status.params["AUDIO_BITRATE"]) + std::stoll(status.params["VIDEO_BITRATE"]));
}
