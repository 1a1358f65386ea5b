// The stand-in engine instance: every interface the facade asks for, a
// clock thread that records, encodes and mixes in real time while started,
// and the scripted devices, device events and failures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quor_engine.h"
#include "standin_codec.h"
#include "standin_script.h"
#include "standin_sdl.h"
#include "standin_wav.h"

namespace quor_standin {

using Clock = std::chrono::steady_clock;

// The call log: one flushed line per operation.
class CallLog {
public:
    ~CallLog();
    void Open(const std::string& path, Clock::time_point origin);
    // In a member function the implicit this counts as argument 1, so format(printf, 3, 4) checks
    // the arguments from the fourth position on against the string given as format.
    void Write(const char* operation, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    // Keeps lines from different threads apart. The engine runs a clock thread and an event thread
    // alongside the caller's own thread.
    std::mutex lock_;
    // Null until Open has run, so a log that is never opened has no file to write to.
    FILE* file_ = nullptr;
    Clock::time_point origin_;
};

// The two control classes hold an Engine* and are declared first, because Engine holds them by
// value in mic_control_ and speaker_control_ and so needs them complete.
class Engine;

// One direction's device control.
class MicControl final : public quor::IMicControl {
public:
    // A non-owning back pointer. Engine builds this in its own member initialiser as
    // mic_control_{this}, so the control lives exactly as long as its engine.
    explicit MicControl(Engine* engine) : engine_(engine) {}
    int GetDeviceCount(int* count) override;
    int GetDeviceRecord(int index, char* record) override;
    void SelectDevice(int index) override;
    int GetVolume(int* volume) override;
    void SetVolume(int volume) override;
    int SetMuted(bool muted) override;
    // Boost exists only for the microphone direction; SpeakerControl has no counterpart.
    int SetBoost(bool boost) override;
    int GetBoost(bool* boost) override;
    int GetLevel(int* level) override;

private:
    Engine* engine_;
};

class SpeakerControl final : public quor::ISpeakerControl {
public:
    // Has the same shape as MicControl without boost; it stands for direction 0 in Engine's device
    // calls.
    explicit SpeakerControl(Engine* engine) : engine_(engine) {}
    int GetDeviceCount(int* count) override;
    int GetDeviceRecord(int index, char* record) override;
    void SelectDevice(int index) override;
    int GetVolume(int* volume) override;
    void SetVolume(int volume) override;
    int SetMuted(bool muted) override;
    int GetLevel(int* level) override;

private:
    Engine* engine_;
};

// One object implements all five interfaces. QUOR_WinDLL_DestroyInstance relies on this when it
// static_casts the IInstance pointer it receives back to Engine before deleting it.
class Engine final : public quor::IInstance,
                     public quor::IMainInterface,
                     public quor::IDataInterface,
                     public quor::CQUORJitterCtrl,
                     public quor::CQUOREngieStatInterface {
public:
    // Receives getenv's result for the script variable, so it is null when that variable is unset.
    // A throw from here is caught in QUOR_WinDLL_CreateInstance, which then returns null.
    explicit Engine(const char* script_path);
    ~Engine();
    // Copying is barred because both controls and both threads hold this instance's address; a
    // copy would still point them at the original.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int QueryInterface(const char* id, void** out) override;

    int Initialise() override;
    int Uninitialise() override;
    void SetNetworkSink(quor::CNetworkSink* sink) override;
    void SetCaptureOptionPair(int first, int second) override;
    int Start() override;
    int Stop() override;
    void SetRecordFormat(int sample_rate, int channels) override;
    void SetEncoderOption(int option, int value) override;
    void SetEncodeBitrate(int bits_per_second, int unused) override;
    int GetSpeakerControl(quor::ISpeakerControl** control) override;
    int GetMicControl(quor::IMicControl** control) override;
    void EnableMic(bool enabled) override;
    bool IsMicEnabled() override;
    void SetActive(bool active) override;
    void SetDeviceNotification(quor::IDeviceNotification* notification) override;
    void ClearNotifications() override;
    int PlayNetworkFrame(const uint8_t* frame, int length, uint32_t player_low,
                         uint32_t player_high, int* cache_figure, int unused) override;
    void SwitchA(bool on) override;
    void SwitchB(bool on) override;
    void SwitchC(bool on) override;
    void SwitchD(bool on) override;
    int EnableAGC(bool on) override;
    int GetPlayInfoCount(int* count) override;
    int GetPlayInfo(void* records, int* count) override;
    int GetStatistics(void* record) override;

    int RegisterCallback(int kind, quor::DataCallback callback, void* user) override;
    int UnregisterCallback(int kind, quor::DataCallback callback) override;
    int StopKind(int kind) override;
    int SetFormat(int kind, const quor::AudioFormat* format) override;

    void SetFirstParameter(int value) override;
    void SetRange(int low, int high, int step) override;

    int Reserved() override;

    // Device controls, by direction (0 speaker, 1 microphone).
    int DeviceCount(int direction, int* count);
    int DeviceRecord(int direction, int index, char* record);
    void SelectDevice(int direction, int index);
    int DeviceVolume(int direction, int* volume);
    void SetDeviceVolume(int direction, int volume);
    int DeviceLevel(int direction, int* level);
    // The format attribute works as in CallLog::Write: this is argument 1 and format is argument
    // 3.
    void Note(const char* operation, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A fail line may only name operations that IsFailableOperation accepts, so those are the only
    // names that can match here.
    int Failure(const char* operation);

    // Reached from quor_standin_mix_input while that function holds g_instance_lock, so
    // DestroyInstance cannot delete the instance in the middle of this call.
    int MixInput(const int16_t* samples, int frames, int sample_rate, int channels);
    // The clock thread's stall (the script's "stall" line, or later).
    void SetStall(int every_ms, int stall_ms);

private:
    // Atomic so that SetStall can change the stall from another thread without taking lock_.
    std::atomic<int> stall_every_ms_{0};
    std::atomic<int> stall_ms_{0};
    // Stored through shared_ptr in registrations_. running and removed let an entry be marked gone
    // while a call into it is still in progress, and callbacks_done_ is the condition variable
    // kept beside them.
    struct Registration {
        int kind;
        quor::DataCallback callback;
        void* user;
        int running = 0;  // calls in progress, guarded by callbacks_lock_
        bool removed = false;
    };
    // One per entry in players_, keyed by a 64-bit id. Each player has its own decoder, and
    // decoder_failed records that it could not be used.
    struct Player {
        std::unique_ptr<AacDecoder> decoder;
        bool decoder_failed = false;
        std::deque<int16_t> buffered;  // mix format
        bool playing = false;
        uint32_t frames = 0;
    };
    struct Device {
        std::string name;
        std::string id;
    };

    void LoadScriptFile(const char* script_path);
    void ClockThread();
    void EventThread();
    void Capture(int64_t tick);
    void Mix();
    void ProcessBlock(int16_t* block, int rate, int channels, int bitrate);
    // Calls `call` for each live registration of `kind` with the
    // registration counted as running.
    template <typename Call>
    void ForEachRegistration(int kind, Call call);
    void FireEvent(const ScriptEvent& event);
    std::string NewDeviceId(int direction);

    // script_usable_ starts true; LoadScript reports an unusable script by returning false with a
    // reason.
    Script script_;
    bool script_usable_ = true;
    Clock::time_point created_;
    CallLog calls_;
    MicControl mic_control_{this};
    SpeakerControl speaker_control_{this};

    // A lock of its own, separate from lock_, so checking for a scripted failure does not wait on
    // the engine state lock.
    std::mutex failures_lock_;
    std::vector<ScriptFailure> failures_;  // guarded by failures_lock_

    // Engine state, guarded by lock_.
    std::mutex lock_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool started_ = false;
    bool active_ = false;
    bool mic_enabled_ = false;
    bool agc_ = false;
    bool switches_[4] = {};
    quor::CNetworkSink* sink_ = nullptr;
    quor::IDeviceNotification* notification_ = nullptr;
    // Defaults until SetRecordFormat and SetEncodeBitrate are called: 48000 Hz, one channel, 64000
    // bits per second.
    int record_rate_ = 48000;
    int record_channels_ = 1;
    int bitrate_ = 64000;
    int jitter_first_ = 120;
    int jitter_low_ = 400;
    int jitter_high_ = 500;
    std::map<uint64_t, Player> players_;
    std::vector<Device> devices_[2];
    // -1 means no device is selected in that direction.
    int selected_[2] = {-1, -1};
    int volume_[2] = {100, 100};
    int level_[2] = {0, 0};
    int next_device_number_ = 0;
    std::deque<int16_t> mix_input_;  // microphone additions, mix format
    uint32_t blocks_recorded_ = 0;
    uint32_t frames_sent_ = 0;
    uint32_t frames_played_ = 0;
    uint64_t start_generation_ = 0;

    // Callback registrations.
    std::mutex callbacks_lock_;
    std::condition_variable callbacks_done_;
    // The sink the clock thread sends to, and its sends in progress.
    quor::CNetworkSink* sending_sink_ = nullptr;
    // Guarded by callbacks_lock_, not lock_: the sink the clock thread sends to is kept apart from
    // sink_.
    int sink_sends_ = 0;
    std::vector<std::shared_ptr<Registration>> registrations_;
    std::thread::id clock_thread_id_;

    // Only the clock thread touches these.
    std::vector<int16_t> mic_wav_;  // mix format, loaded at creation
    double mic_position_ = 0.0;
    double tone_phase_ = 0.0;
    std::vector<int16_t> pending_;  // recorded samples, interleaved
    std::unique_ptr<AacEncoder> encoder_;
    int encoder_rate_ = 0;
    int encoder_channels_ = 0;
    int encoder_bitrate_ = 0;
    // Each tick's work buffers, kept from tick to tick.
    std::vector<int32_t> mix_sum_;
    std::vector<int16_t> mix_pulled_;
    std::vector<int16_t> mix_mono_;
    std::vector<int16_t> mix_block_;
    std::unique_ptr<WavWriter> playout_;
    // Without a play-out file: the device, opened at the first start.
    std::unique_ptr<SdlPlayout> device_playout_;

    // Declared last, so these are destroyed first. A std::thread still joinable at destruction
    // calls std::terminate, so both must have been joined by then.
    std::thread clock_;
    std::thread events_;
};

}  // namespace quor_standin
