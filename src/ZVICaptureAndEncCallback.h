// What the pusher gives the capture-and-encode object: the pictures, sound
// and encoded frames of a push, and whether it takes encoded output now.
// Data passed by pointer is valid only during the call. The pusher also
// implements ZVINotifyCallback, through which the object raises camera,
// snapshot and screen-size events.
#pragma once

#include <cstdint>

#include "network/ZVSMediaPacket.h"

class ZVICaptureAndEncCallback {
public:
    virtual ~ZVICaptureAndEncCallback() = default;
    // A camera picture as 32-bit pixels B, G, R, A (alpha 255), length
    // width x height x 4, rows top-first; on the object's loop thread.
    virtual void didCaptureVideo(const uint8_t* picture, int length, int width, int height) = 0;
    // A processed I420 picture, while isOutputReady answers true; on the
    // preprocessor's thread.
    virtual void didProcessVideo(const uint8_t* picture, int width, int height) = 0;
    // Recorded PCM; on the audio engine's thread.
    virtual void didCaptureAudio(const uint8_t* pcm, int length, int sample_rate, int channels,
                                 int64_t time_ms) = 0;
    // One encoded access unit; on the encoder's thread.
    virtual void didEncVideo(const ZVSNALPacket* frame) = 0;
    // One AAC frame; on the audio engine's thread.
    virtual void didEncAudio(const ZVSAudioPacket* frame) = 0;
    // True while the pusher takes encoded output (its uploader is ready or
    // a local recording runs); asked from the preprocessor's and the screen
    // thread.
    virtual bool isOutputReady() = 0;
};
