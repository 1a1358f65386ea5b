/*
 * Hands the host's settings to its MP4Encoder and opens or closes its recording; start sets size,
 * time scale and frame rate before each open.
 */
#include "recorder/ZVCMuxer.h"

ZVCMuxer::ZVCMuxer(MP4Encoder::Clock clock) : encoder_(std::move(clock)) {}

void ZVCMuxer::setVideoSize(int width, int height) {
    width_ = width;
    height_ = height;
}

int ZVCMuxer::start(const char* path) {
    if (path == nullptr)
        return 0;
    // The path is kept even when the open below fails.
    path_ = path;
    encoder_.setVideoSize(width_, height_);
    encoder_.setVideoTimeScale(kVideoTimeScale);
    encoder_.setFrameRate(kFrameRate);
    return encoder_.open(path, max_duration_s_) ? 1 : 0;
}

void ZVCMuxer::stop() {
    encoder_.close();
}
