// The SDK's single, process-wide entry to the outside real-time audio
// engine: binds the library, starts and stops recorders and players on it,
// hands its encoded frames and PCM to the record sink and the player
// callback, and feeds it received AAC as engine frames.
//
// One engine lock guards the maps, the interfaces, the flags and every
// call into the engine. The engine's threads call SendNetPacket and the
// data callbacks without it: they read the sinks, the muted flag and the
// skip counter, which are atomics. The raw play inputs (decoded players'
// PCM, pulled by the engine through one of twenty slot callbacks) have a
// lock of their own, which the slot callbacks take and which is never held
// across an engine call; so an unregister that waits for running slot
// callbacks may be called with the engine lock held, and a closed input's
// container is freed only once its slot callback can no longer run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "audio/ZVAudioEngine/core/AudioEffect/AudioFileReader/XPContainer.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/CAudioACcompany.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVIAudioCallback.h"
#include "audio/ZVAudioEngine/core/AudioUtil/ZVCAudioTimeline.h"
#include "basic/ZVCMessageLoopEx.h"
#include "quor_engine.h"

// The engine's speech callback, never handed to it.
class CSpeechNotify {
public:
    virtual int OnSpeech(int /*unused1*/, int /*unused2*/, int /*unused3*/) { return 0; }
    virtual ~CSpeechNotify() = default;
};

class ZVCQuorAudioEngine : public quor::CNetworkSink,
                           public CSpeechNotify,
                           public quor::IDeviceNotification {
public:
    // Default jitter parameters (play type 1).
    static constexpr int kJitterFirst = 120;
    static constexpr int kJitterLow = 400;
    static constexpr int kJitterHigh = 500;

    static ZVCQuorAudioEngine* GetInstance();

    int InitEngine();
    void UnInitEngine();
    bool QueryEngineInterface(const char* id, void** out);

    bool StartAudioRecord(uint64_t record_id, int sample_rate, int channels, void* unused_sink);
    int StopAudioRecord(uint64_t record_id);
    bool StartAudioPlay(uint64_t player_id);
    void StopAudioPlay(uint64_t player_id);
    void PlayAudioData(uint64_t player_id, int sample_rate, int channels, const uint8_t* data,
                       int length, int* cache_figure);

    void EnableMic(bool enabled);
    void SetMute(bool muted);
    void SetPlayerCallback(std::weak_ptr<ZVIAudioPlayerCallback> callback);
    int GetPlayStatistics();
    int GetPlayCacheFigure();

    // The render-and-decode object writes these before a play starts and
    // reads them back for its status report.
    void SetJitterParameters(int first, int low, int high);
    void GetJitterParameters(int* first, int* low, int* high);

    // System voice: the sound of the system or of one process, captured by
    // the hook service into the recording while recording runs. An empty
    // first text asks for the whole system.
    void OpenSystemVoiceInput(const char* first, const char* second, uint8_t flag);
    void CloseSystemVoiceInput();
    // Marks the request on (volume above 0) or off, without hooking or
    // unhooking, and hands the volume to the service.
    void SetSystemVoiceVolume(int volume);

    // Raw PCM play inputs: a decoded player's sound, pulled by the engine
    // in 20-ms blocks through one of twenty slots.
    static constexpr int kRawInputSlots = 20;
    void OpenRawAudioInputMode(uint64_t player_id, int sample_rate, int channels, int bits);
    bool CloseRawAudioInputMode(uint64_t player_id);
    // Appends PCM; a block that does not fit is refused whole. `buffered_ms`
    // receives what is held, in milliseconds.
    void pushAudioData(uint64_t player_id, const uint8_t* data, int length, int* buffered_ms);
    // Takes one 20-ms block into `buffer`, whose size `length` gives on the
    // way in; 0, or -1 with nothing taken.
    int popAudioData(uint64_t player_id, int16_t* buffer, int* length, int* sample_rate,
                     int* channels, int* bits);

    // Devices and volumes.
    int MicDeviceCount();
    int SpeakerDeviceCount();
    std::string MicDeviceName(int index);
    std::string SpeakerDeviceName(int index);
    void SelectMicDevice(int index);
    void SelectSpeakerDevice(int index);
    int MicVolume();
    int SpeakerVolume();
    void SetMicVolume(int volume);
    void SetSpeakerVolume(int volume);
    int MicVolumeIndication();
    int SpeakerVolumeIndication();

    // The record sink and the microphone test's sink.
    void SetAudioRecordCallback(ZVIAudioRecordCallback* sink);
    void SetTestMicRecordCallback(ZVIAudioRecordCallback* sink);

    // CNetworkSink: one engine frame of the recording, stamped by the
    // recording's sample count (ZVCAudioTimeline), not by its arrival.
    int SendNetPacket(const uint8_t* data, int length, int unused1, int unused2) override;
    int OnNetEvent(int unused) override;

    // IDeviceNotification: posted to the task loop.
    int OnDeviceArrived(int direction, void* unused, const wchar_t* device_id) override;
    int OnDeviceRemoved(int direction, void* unused, const wchar_t* device_id) override;
    int OnDeviceStateChanged(int direction, void* unused, const wchar_t* device_id) override;
    int OnDeviceOther(int unused1, int unused2, int unused3, int unused4) override;

    // The clock that anchors the recording's stamps (milliseconds;
    // zvf_gettimems when empty), with a fresh time line. Set while no
    // frame is being delivered.
    using Clock = std::function<uint64_t()>;
    void SetClockForTesting(Clock clock);

    int SystemVoiceHookKindForTesting();
    bool SystemVoiceRequestedForTesting() const { return voice_requested_.load(); }

    // Users of the engine (recorders plus players), for tests.
    unsigned RunningCountForTesting();
    // A slot's fade state and whether it is lent, for tests.
    void RawInputSlotForTesting(int slot, int* divisor, int* progress, bool* used);
    int RawInputSlotOfForTesting(uint64_t player_id);

private:
    ZVCQuorAudioEngine();
    ~ZVCQuorAudioEngine() override;

    struct PlayerState {
        int sequence = 0;  // used as 16 bits
        uint32_t time_stamp = 0;
    };
    struct RawInput {
        int sample_rate = 0;
        int channels = 0;
        int bits = 0;
        std::unique_ptr<ZVCloud::XPContainer> container;
        int slot = -1;  // -1: no slot was free
        // The registration's user data: lives until the slot is unregistered.
        std::unique_ptr<uint64_t> id_copy;
    };
    struct DeviceSide {
        quor::IDeviceControl* control = nullptr;
        int selected = -1;
        std::wstring id;
    };

    static int RecordIdleCallback(int unused, int16_t* samples, int* length,
                                  quor::AudioFormat* format, void* user);
    static int RecordPcmCallback(int unused, int16_t* samples, int* length,
                                 quor::AudioFormat* format, void* user);
    static int PlayMixCallback(int unused, int16_t* samples, int* length, quor::AudioFormat* format,
                               void* user);

    template <int kSlot>
    static int RawInputSlotCallback(int unused, int16_t* samples, int* length,
                                    quor::AudioFormat* format, void* user);
    template <size_t... kSlot>
    static std::array<quor::DataCallback, sizeof...(kSlot)> MakeSlotCallbacks(
        std::index_sequence<kSlot...>);
    static quor::DataCallback SlotCallback(int slot);
    static int RawInputSlot(int slot, int16_t* samples, int* length, quor::AudioFormat* format,
                            void* user);
    // Takes the entry out of the map, unregisters its slot and frees it;
    // needs the engine lock.
    bool CloseRawInputLocked(uint64_t player_id);
    void CloseAllRawInputsLocked();

    bool LoadLibrary();
    void BindInterfaces();
    bool StartEngineLocked();
    void StopEngineLocked();
    int DeviceCount(DeviceSide& side, const char* label);
    std::string DeviceName(DeviceSide& side, int index);
    void SelectDevice(DeviceSide& side, int index);
    void AdjustDevice(DeviceSide& side, int kind, const std::wstring& id,
                      bool rescan_on_state_change);
    int PostDeviceEvent(int kind, int direction, const wchar_t* device_id);

    std::mutex lock_;  // the engine lock

    // Guarded by lock_.
    bool mic_enabled_ = true;
    void* library_ = nullptr;
    QuorCreateInstanceFn create_instance_ = nullptr;
    QuorDestroyInstanceFn destroy_instance_ = nullptr;
    quor::IInstance* instance_ = nullptr;
    quor::IMainInterface* main_ = nullptr;
    quor::IDataInterface* data_ = nullptr;
    quor::CQUORJitterCtrl* jitter_ = nullptr;
    quor::CQUOREngieStatInterface* stat_ = nullptr;
    bool recording_ = false;
    std::map<uint64_t, PlayerState> players_;
    std::map<uint64_t, int> recorders_;
    int jitter_first_ = kJitterFirst;
    int jitter_low_ = kJitterLow;
    int jitter_high_ = kJitterHigh;
    unsigned running_count_ = 0;
    DeviceSide mic_;
    DeviceSide speaker_;
    CAudioACcompany accompany_;
    CAudioACcompany::Request voice_request_;
    // Written also by SetSystemVoiceVolume, which takes no engine lock.
    std::atomic<bool> voice_requested_{false};

    // Read by the engine's threads without the engine lock.
    std::atomic<bool> muted_{false};
    std::atomic<int> skip_blocks_{0};
    std::atomic<int> record_rate_{0};
    std::atomic<int> record_channels_{0};
    std::atomic<ZVIAudioRecordCallback*> record_sink_{nullptr};
    std::atomic<ZVIAudioRecordCallback*> test_sink_{nullptr};
    ZVCAudioTimeline record_timeline_;
    Clock clock_;  // set by tests only, before frames flow
    std::mutex player_callback_lock_;
    std::weak_ptr<ZVIAudioPlayerCallback> player_callback_;  // guarded by player_callback_lock_

    // Taken by the slot callbacks on the engine's threads; never held
    // across an engine call. Taken after the engine lock, never before.
    std::mutex raw_lock_;
    std::map<uint64_t, RawInput> raw_inputs_;  // guarded by raw_lock_

    ZVCMessageLoopEx tasks_;
};
