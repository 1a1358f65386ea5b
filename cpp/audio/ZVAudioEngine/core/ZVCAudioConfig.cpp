// See ZVCAudioConfig.h.
#include "audio/ZVAudioEngine/core/ZVCAudioConfig.h"

#include <vector>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

// Logs the sink's address cut to 32 bits, then installs it as the engine singleton's
// test-microphone record callback. Passing null removes it.
void SetEngineTestSink(ZVIAudioRecordCallback* sink) {
    ZVLOG(ZVLOG_DEBUG, "m_TestMicRecordCB: 0x%08X",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(sink)));
    ZVCQuorAudioEngine::GetInstance()->SetTestMicRecordCallback(sink);
}

}  // namespace

ZVCAudioConfig::ZVCAudioConfig() = default;

// The test stops before the loop quits. Any queued task that still runs finds test_play_id_ at
// zero and plays nothing.
ZVCAudioConfig::~ZVCAudioConfig() {
    stopMicTest();
    loop_.quit();
    loop_.join();
}

std::string ZVCAudioConfig::micDeviceName(int index) {
    return ZVCQuorAudioEngine::GetInstance()->MicDeviceName(index);
}

std::string ZVCAudioConfig::speakerDeviceName(int index) {
    return ZVCQuorAudioEngine::GetInstance()->SpeakerDeviceName(index);
}

void ZVCAudioConfig::openSystemVoiceInput(const char* first, const char* second, uint8_t flag) {
    ZVCQuorAudioEngine::GetInstance()->OpenSystemVoiceInput(first, second, flag);
}

void ZVCAudioConfig::startMicTest() {
    // stopMicTest takes lock_ itself, so it has to run before the guard below. It stops the ids of
    // a running test instead of overwriting them.
    stopMicTest();
    auto* engine = ZVCQuorAudioEngine::GetInstance();
    std::lock_guard<std::mutex> guard(lock_);
    // Both ids come from one tick. For example, tick 5000 gives player 5000 and recorder 5001.
    test_play_id_ = static_cast<uint64_t>(zvf_getsystemtick());
    engine->StartAudioPlay(test_play_id_);
    // Never the play id: both are engine ids of one test.
    test_record_id_ = test_play_id_ + 1;
    // The sink is installed before recording starts, so the first recorded frame already reaches
    // onRecordAAC. Recording is 48000 Hz mono.
    SetEngineTestSink(this);
    engine->StartAudioRecord(test_record_id_, 48000, 1, nullptr);
}

void ZVCAudioConfig::stopMicTest() {
    auto* engine = ZVCQuorAudioEngine::GetInstance();
    std::lock_guard<std::mutex> guard(lock_);
    // An id of zero means that side is not running. A second stop, or a stop before any start,
    // does nothing, and the sink is cleared before the recorder stops.
    if (test_record_id_ != 0) {
        SetEngineTestSink(nullptr);
        engine->StopAudioRecord(test_record_id_);
        test_record_id_ = 0;
    }
    if (test_play_id_ != 0) {
        engine->StopAudioPlay(test_play_id_);
        test_play_id_ = 0;
    }
}

bool ZVCAudioConfig::micTestRunning() {
    std::lock_guard<std::mutex> guard(lock_);
    return test_record_id_ != 0;
}

// The bytes are copied into the task, so playback on the loop does not read data after this call
// returns.
void ZVCAudioConfig::onRecordAAC(const uint8_t* data, int length, int64_t) {
    if (data == nullptr || length <= 0)
        return;
    std::vector<uint8_t> frame(data, data + length);
    loop_.postTask([this, frame = std::move(frame)] {
        // The play id is read when the task runs, not when it is posted. A task queued before
        // stopMicTest therefore plays nothing.
        uint64_t play_id = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            play_id = test_play_id_;
        }
        if (play_id == 0)
            return;
        int cache = 0;
        ZVCQuorAudioEngine::GetInstance()->PlayAudioData(play_id, 48000, 1, frame.data(),
                                                         static_cast<int>(frame.size()), &cache);
    });
}

// PCM frames are ignored; only the AAC path feeds the test player.
void ZVCAudioConfig::onRecordPCM(const int16_t*, int, int, int, int64_t) {}
