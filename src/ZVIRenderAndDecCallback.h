// What the render-and-decode object hands its player: pictures and sound.
// Slot order: destructor, onVideoData, onAudioData, onAudioPlayData.
#pragma once

#include <cstdint>

// Implemented by the player: pictures and sound of the play. Data is
// valid only during the call.
class ZVIRenderAndDecCallback {
public:
    virtual ~ZVIRenderAndDecCallback() = default;
    // Format 2: I420, length width x height x 3 / 2; format 3: 4 bytes a
    // pixel, length width x height x 4. The result is not read.
    virtual bool onVideoData(const uint8_t* data, int length, int width, int height,
                             int format) = 0;
    // Decoded sound of the stream, 16-bit PCM, time in ms as two halves.
    virtual bool onAudioData(const uint8_t* data, int length, int sampleRate, int channels,
                             int timeLow, int timeHigh) = 0;
    // What the audio engine plays out.
    virtual bool onAudioPlayData(const uint8_t* data, int length, int sampleRate, int channels,
                                 int timeLow, int timeHigh) = 0;
};
