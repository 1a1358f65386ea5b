// The play-out to a sound device through SDL2, used when the script names
// no play-out file. Where no device opens (no sound card, no driver) the
// mix goes nowhere.
#pragma once

#include <cstdint>

namespace quor_standin {

class SdlPlayout {
public:
    SdlPlayout() = default;
    ~SdlPlayout();
    SdlPlayout(const SdlPlayout&) = delete;
    SdlPlayout& operator=(const SdlPlayout&) = delete;

    // Opens the default output device at (rate, 1 channel, 16 bits) on the
    // first call; false, then and later, when none opens.
    bool Open(int sample_rate);
    // Queues mono samples for the device; a block is dropped while the
    // device lags more than its cap behind.
    void Write(const int16_t* samples, int count);
    // Frees what SDL keeps for the calling thread (its error text): called
    // by the thread that opened and fed the device before it ends, since
    // SDL frees it by itself only for threads of its own.
    void LeaveThread();

private:
    bool tried_ = false;
    bool subsystem_ = false;
    uint32_t device_ = 0;
    int sample_rate_ = 0;
};

}  // namespace quor_standin
