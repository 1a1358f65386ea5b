#pragma once

#include <cstdint>
#include <string>

// Frames-per-second counter over the local clock (timeutil::localTimeMillis).
// Belongs to one thread.
class FPS {
public:
    // Starts counting frames for the average; the one-second window goes on.
    void reset();
    // Counts a frame in the current one-second window.
    void tick();
    // Counts a frame for `name` (a new name resets the counter first) and
    // returns the current figure.
    int32_t tick(const char* name);
    // Frames since reset per second of elapsed time (not a number, or
    // infinite, within the millisecond of the reset).
    float averageFps();
    int64_t totalFrames() const { return static_cast<int64_t>(frames_); }
    int32_t fps() const { return fps_; }
    bool windowComplete() const { return window_complete_; }

private:
    float frames_ = 0;
    int64_t start_ = 0;
    std::string name_;
    float average_ = 0;
    int32_t fps_ = 0;
    int64_t window_start_ = 0;
    int32_t window_frames_ = 0;
    int32_t last_window_frames_ = 0;
    bool window_complete_ = false;
};
