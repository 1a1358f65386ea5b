// What the stand-in offers beyond the engine's contract: sound mixed into
// its recording, as a system-sound hook would add it, and stalls of its
// clock thread. Not part of the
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
// Makes the running instance's clock thread pause `stall_ms` after every
// `every_ms` of ticks (0: never), as the script's "stall" line does. 1 when
// an instance exists, else 0.
__attribute__((visibility("default"))) int quor_standin_stall(int every_ms, int stall_ms);
}
