// The real-time audio engine's binding as the SDK's facade sees it: the
// four exports, the instance's interface query and the interfaces by id,
// with their operations in slot order. Our own header; the stand-in in
// this folder implements it.
//
// Error rule: operations returning int give 0 on success and the engine's
// own non-zero code otherwise.
#pragma once

#include <cstdint>

namespace quor {

// Interface ids.
constexpr const char* kMainInterfaceId = "quor_qt";
constexpr const char* kDataInterfaceId = "quor_do";
constexpr const char* kJitterInterfaceId = "quor_JitterInfo";
constexpr const char* kStatInterfaceId = "quor_engine_stat_interface_id";

// Data callback kinds.
enum DataKind : int {
    kDataRecordIdle = 2,  // registered while recording
    kDataRawPlayInput = 3,
    kDataPlayMix = 4,
    kDataRecordPcm = 6,
};

// Device event kinds and directions.
enum DeviceEvent : int { kDeviceArrived = 0, kDeviceRemoved = 1, kDeviceStateChanged = 2 };
enum DeviceDirection : int { kDirectionSpeaker = 0, kDirectionMic = 1 };

constexpr int kDeviceRecordSize = 1024;  // name in the first half, UTF-8 id in the second
constexpr int kPlayInfoRecordSize = 32;
constexpr int kStatisticsRecordSize = 104;
constexpr int kRecordBlockSamples = 1024;  // one AAC frame

struct AudioFormat {
    int sample_rate;
    int channels;
    int bits_per_sample;
};

// Called on engine threads with 16-bit samples; `length` is the block's
// byte count (a raw play input writes the length it filled). Returns 0,
// or -1 for a missing buffer.
using DataCallback = int (*)(int unused, int16_t* samples, int* length, AudioFormat* format,
                             void* user);

class CNetworkSink {
public:
    virtual int SendNetPacket(const uint8_t* data, int length, int unused1, int unused2) = 0;
    virtual int OnNetEvent(int unused) = 0;
    virtual ~CNetworkSink() = default;
};

class IDeviceNotification {
public:
    virtual int OnDeviceArrived(int direction, void* unused, const wchar_t* device_id) = 0;
    virtual int OnDeviceRemoved(int direction, void* unused, const wchar_t* device_id) = 0;
    virtual int OnDeviceStateChanged(int direction, void* unused, const wchar_t* device_id) = 0;
    virtual int OnDeviceOther(int unused1, int unused2, int unused3, int unused4) = 0;
};

// The first five operations are common; get level follows set volume and
// one further operation on the speaker, three on the microphone.
class IDeviceControl {
public:
    virtual int GetDeviceCount(int* count) = 0;
    virtual int GetDeviceRecord(int index, char* record /* kDeviceRecordSize */) = 0;
    virtual void SelectDevice(int index /* -1: the system default */) = 0;
    virtual int GetVolume(int* volume) = 0;
    virtual void SetVolume(int volume) = 0;

protected:
    ~IDeviceControl() = default;
};

class ISpeakerControl : public IDeviceControl {
public:
    virtual int SetMuted(bool muted) = 0;
    virtual int GetLevel(int* level) = 0;
};

class IMicControl : public IDeviceControl {
public:
    virtual int SetMuted(bool muted) = 0;
    virtual int SetBoost(bool boost) = 0;
    virtual int GetBoost(bool* boost) = 0;
    virtual int GetLevel(int* level) = 0;
};

class IMainInterface {
public:
    virtual int Initialise() = 0;
    virtual int Uninitialise() = 0;
    virtual void SetNetworkSink(CNetworkSink* sink) = 0;
    virtual void SetCaptureOptionPair(int first, int second) = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual void SetRecordFormat(int sample_rate, int channels) = 0;
    virtual void SetEncoderOption(int option, int value) = 0;
    virtual void SetEncodeBitrate(int bits_per_second, int unused) = 0;
    virtual int GetSpeakerControl(ISpeakerControl** control) = 0;
    virtual int GetMicControl(IMicControl** control) = 0;
    virtual void EnableMic(bool enabled) = 0;
    virtual bool IsMicEnabled() = 0;
    virtual void SetActive(bool active) = 0;
    virtual void SetDeviceNotification(IDeviceNotification* notification) = 0;
    virtual void ClearNotifications() = 0;
    virtual int PlayNetworkFrame(const uint8_t* frame, int length, uint32_t player_low,
                                 uint32_t player_high, int* cache_figure, int unused) = 0;
    virtual void SwitchA(bool on) = 0;
    virtual void SwitchB(bool on) = 0;
    virtual void SwitchC(bool on) = 0;
    virtual void SwitchD(bool on) = 0;
    virtual int EnableAGC(bool on) = 0;
    virtual int GetPlayInfoCount(int* count) = 0;
    virtual int GetPlayInfo(void* records /* kPlayInfoRecordSize each */, int* count) = 0;
    virtual int GetStatistics(void* record /* kStatisticsRecordSize */) = 0;

protected:
    ~IMainInterface() = default;
};

class IDataInterface {
public:
    virtual int RegisterCallback(int kind, DataCallback callback, void* user) = 0;
    // Returns once the calls of that registration that are running have
    // returned.
    virtual int UnregisterCallback(int kind, DataCallback callback) = 0;
    virtual int StopKind(int kind) = 0;
    virtual int SetFormat(int kind, const AudioFormat* format) = 0;

protected:
    ~IDataInterface() = default;
};

class CQUORJitterCtrl {
public:
    virtual void SetFirstParameter(int value) = 0;
    virtual void SetRange(int low, int high, int step) = 0;

protected:
    ~CQUORJitterCtrl() = default;
};

class CQUOREngieStatInterface {
public:
    virtual int Reserved() = 0;

protected:
    ~CQUOREngieStatInterface() = default;
};

class IInstance {
public:
    // 0 and the interface, or non-zero and null for an unknown id.
    virtual int QueryInterface(const char* id, void** out) = 0;

protected:
    ~IInstance() = default;
};

}  // namespace quor

using QuorLogFunc = void (*)(const char* text);
using QuorSetLogFuncFn = void (*)(QuorLogFunc log);
using QuorGetVersionFn = void (*)(char* text, int capacity);
using QuorCreateInstanceFn = quor::IInstance* (*)();
using QuorDestroyInstanceFn = void (*)(quor::IInstance* instance);
