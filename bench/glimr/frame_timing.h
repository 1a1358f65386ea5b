// What the glimr benchmarks share: the clock, a frame loop timed after its
// warm-up, and the picture they feed (fixed bytes without flat areas, so
// that no pass can skip work on it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace glimr_bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds a frame: `frame` runs `warmUp` times untimed, then `frames`
// times timed; `finish` (a read-back that waits for the last pass) counts
// with the timed frames.
template <class Frame, class Finish>
double msPerFrame(int warmUp, int frames, const Frame& frame, const Finish& finish) {
    for (int i = 0; i < warmUp; ++i)
        frame();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i)
        frame();
    finish();
    return millisecondsSince(start) / frames;
}

template <class Frame>
double msPerFrame(int warmUp, int frames, const Frame& frame) {
    return msPerFrame(warmUp, frames, frame, [] {});
}

// Adds `rounds` pairs to `samples` (a peers::Comparison): each round
// times `frames` runs of `subject`, then as many of `reference`, in
// milliseconds a frame.
template <class Samples, class Subject, class Reference>
void timeAgainst(Samples& samples, int rounds, int frames, const Subject& subject,
                 const Reference& reference) {
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < frames; ++i)
            subject();
        const double subjectMs = millisecondsSince(start) / frames;
        start = Clock::now();
        for (int i = 0; i < frames; ++i)
            reference();
        samples.Add(subjectMs, millisecondsSince(start) / frames);
    }
}

inline std::vector<uint8_t> patternPicture(int width, int height) {
    std::vector<uint8_t> picture(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t(i * 7 + i / 4096);
    return picture;
}

}  // namespace glimr_bench
