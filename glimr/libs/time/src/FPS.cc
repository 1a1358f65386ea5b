/*
 * Counts frames two ways. tick() keeps a per-second figure, taken from windows that close only
 * after more than a second. tick(name) also adds to a since-reset total that averageFps() divides
 * by the elapsed time. A new or empty name restarts that total, but the window carries on.
 */
#include "FPS.h"

#include "TimeTrace.h"

void FPS::reset() {
    frames_ = 0;
    start_ = timeutil::localTimeMillis();
    window_start_ = start_;
}

void FPS::tick() {
    ++window_frames_;
    int64_t now = timeutil::localTimeMillis();
    int64_t elapsed = now - window_start_;
    // A window closes on the first tick more than 1000 ms after it opened. For example, with a
    // window opened at 0 and ticks at 500 and 1001, the tick at 1001 closes it with a figure of 2
    // and opens the next window.
    if (elapsed <= 1000) {
        // Also a clock stepped backwards: keep the last figure.
        fps_ = last_window_frames_;
        return;
    }
    window_start_ = now;
    last_window_frames_ = window_frames_;
    window_frames_ = 0;
    window_complete_ = true;
    fps_ = last_window_frames_;
}

int32_t FPS::tick(const char* name) {
    if (name == nullptr)
        name = "";
    if (name_.empty() || name_ != name) {
        name_ = name;
        reset();
    }
    frames_ += 1.0f;
    tick();
    return fps_;
}

float FPS::averageFps() {
    int64_t elapsed = timeutil::localTimeMillis() - start_;
    average_ = frames_ * 1000.0f / static_cast<float>(static_cast<double>(elapsed));
    return average_;
}
