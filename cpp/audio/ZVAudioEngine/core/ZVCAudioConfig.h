// The audio side of the push session's settings: the microphone test (the
// engine records and the recorded AAC plays back at once on a test
// player), device names and the system-voice request, all handed to the
// engine facade.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVIAudioCallback.h"
#include "basic/ZVCMessageLoopEx.h"

class ZVCAudioConfig : public ZVIAudioRecordCallback {
public:
    ZVCAudioConfig();
    ~ZVCAudioConfig() override;

    std::string micDeviceName(int index);
    std::string speakerDeviceName(int index);
    void openSystemVoiceInput(const char* first, const char* second, uint8_t flag);
    // Starts the microphone test, ending a running one first.
    void startMicTest();
    void stopMicTest();

    // The engine's recorded frames during the test: played back on the
    // test player from the configuration's own loop.
    void onRecordAAC(const uint8_t* data, int length, int64_t time_ms) override;
    void onRecordPCM(const int16_t* data, int length, int sample_rate, int channels,
                     int64_t time_ms) override;

    bool micTestRunning();

private:
    std::mutex lock_;
    // Guarded by lock_.
    uint64_t test_record_id_ = 0;
    uint64_t test_play_id_ = 0;
    ZVCMessageLoopEx loop_;
};
