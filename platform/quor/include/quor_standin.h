// What the stand-in offers beyond the engine's contract: sound mixed into
// its recording, as a system-sound hook would add it. Not part of the
// facade's binding.
#pragma once

#include <cstdint>

extern "C" {
// Queues interleaved 16-bit samples at (rate, channels) to be added to the
// microphone of the running instance. Returns the samples queued (0 when
// no instance exists or the queue is full).
__attribute__((visibility("default"))) int quor_standin_mix_input(const int16_t* samples,
                                                                  int frames, int sample_rate,
                                                                  int channels);
}
