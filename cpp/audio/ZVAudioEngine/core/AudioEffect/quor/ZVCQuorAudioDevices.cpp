// The facade's devices and volumes: listing and selecting through the
// engine's two device controls, and re-selecting the chosen device, by its
// engine id, when the engine reports a device change. Events arrive on an
// engine thread and only post a task; the adjustment runs on the facade's
// task loop under the engine lock.
#include <algorithm>
#include <cstring>
#include <string>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

// A record holds a name in its first half and a UTF-8 id in its second. Each half is read up to
// its first NUL or its end, so an unterminated field is cut at the half boundary.
constexpr int kNameBytes = quor::kDeviceRecordSize / 2;
// A device count from the engine above this is no list of devices: the
// facade walks at most this many records.
constexpr int kMaxDevices = 256;

// The engine's device count of one side, within [0, kMaxDevices].
int EngineDeviceCount(quor::IDeviceControl* control, int* result) {
    // count starts at 0, so a control that does not write it reports no devices. Example: -3
    // becomes 0 and 1000 becomes 256.
    int count = 0;
    *result = control->GetDeviceCount(&count);
    return std::clamp(count, 0, kMaxDevices);
}

std::string RecordName(const char* record) {
    return std::string(record, strnlen(record, kNameBytes));
}

// The id is widened so it can be compared with the wide ids of device events and with side.id.
std::wstring RecordId(const char* record) {
    return zvf_utf8_to_wstring(
        std::string(record + kNameBytes, strnlen(record + kNameBytes, kNameBytes)));
}

}  // namespace

// Each record is read and logged even when the count call returned nonzero; that case then returns
// 0.
int ZVCQuorAudioEngine::DeviceCount(DeviceSide& side, const char* label) {
    if (side.control == nullptr)
        return 0;
    int result = 0;
    const int count = EngineDeviceCount(side.control, &result);
    for (int index = 0; index < count; ++index) {
        char record[quor::kDeviceRecordSize] = {};
        side.control->GetDeviceRecord(index, record);
        ZVLOG(ZVLOG_DEBUG, "%s Device: %s", label, RecordName(record).c_str());
    }
    return result != 0 ? 0 : count;
}

// The index is passed to the engine unchecked; a nonzero result from the record read gives an
// empty name.
std::string ZVCQuorAudioEngine::DeviceName(DeviceSide& side, int index) {
    if (side.control == nullptr)
        return std::string();
    char record[quor::kDeviceRecordSize] = {};
    if (side.control->GetDeviceRecord(index, record) != 0)
        return std::string();
    return RecordName(record);
}

// Selecting the current index again does nothing. The id is updated only when the record can be
// read; otherwise the previous id stays.
void ZVCQuorAudioEngine::SelectDevice(DeviceSide& side, int index) {
    if (side.control == nullptr || index == side.selected)
        return;
    side.selected = index;
    side.control->SelectDevice(index);
    char record[quor::kDeviceRecordSize] = {};
    if (side.control->GetDeviceRecord(index, record) == 0)
        side.id = RecordId(record);
}

int ZVCQuorAudioEngine::MicDeviceCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return DeviceCount(mic_, "Microphone");
}

int ZVCQuorAudioEngine::SpeakerDeviceCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return DeviceCount(speaker_, "Speaker");
}

std::string ZVCQuorAudioEngine::MicDeviceName(int index) {
    std::lock_guard<std::mutex> guard(lock_);
    return DeviceName(mic_, index);
}

std::string ZVCQuorAudioEngine::SpeakerDeviceName(int index) {
    std::lock_guard<std::mutex> guard(lock_);
    return DeviceName(speaker_, index);
}

void ZVCQuorAudioEngine::SelectMicDevice(int index) {
    std::lock_guard<std::mutex> guard(lock_);
    SelectDevice(mic_, index);
}

void ZVCQuorAudioEngine::SelectSpeakerDevice(int index) {
    std::lock_guard<std::mutex> guard(lock_);
    SelectDevice(speaker_, index);
}

// A missing control and a failed read both return 0, so they cannot be told apart from a real
// volume of 0.
int ZVCQuorAudioEngine::MicVolume() {
    std::lock_guard<std::mutex> guard(lock_);
    int volume = 0;
    if (mic_.control == nullptr || mic_.control->GetVolume(&volume) != 0)
        return 0;
    return volume;
}

int ZVCQuorAudioEngine::SpeakerVolume() {
    std::lock_guard<std::mutex> guard(lock_);
    int volume = 0;
    if (speaker_.control == nullptr || speaker_.control->GetVolume(&volume) != 0)
        return 0;
    return volume;
}

void ZVCQuorAudioEngine::SetMicVolume(int volume) {
    std::lock_guard<std::mutex> guard(lock_);
    if (mic_.control != nullptr)
        mic_.control->SetVolume(volume);
}

void ZVCQuorAudioEngine::SetSpeakerVolume(int volume) {
    std::lock_guard<std::mutex> guard(lock_);
    if (speaker_.control != nullptr)
        speaker_.control->SetVolume(volume);
}

// The status of GetLevel is ignored. The cast holds only if mic_.control points at an IMicControl,
// as the speaker's cast needs an ISpeakerControl.
int ZVCQuorAudioEngine::MicVolumeIndication() {
    std::lock_guard<std::mutex> guard(lock_);
    int level = 0;
    if (mic_.control != nullptr)
        static_cast<quor::IMicControl*>(mic_.control)->GetLevel(&level);
    return level;
}

int ZVCQuorAudioEngine::SpeakerVolumeIndication() {
    std::lock_guard<std::mutex> guard(lock_);
    int level = 0;
    if (speaker_.control != nullptr)
        static_cast<quor::ISpeakerControl*>(speaker_.control)->GetLevel(&level);
    return level;
}

// Runs on the task loop.
void ZVCQuorAudioEngine::AdjustDevice(DeviceSide& side, int kind, const std::wstring& id,
                                      bool rescan_on_state_change) {
    // This runs on the task loop, so the engine lock is held here and not on the engine thread
    // that raised the event.
    std::lock_guard<std::mutex> guard(lock_);
    if (side.control == nullptr)
        return;
    // With no remembered id the default device (-1) is used, and it is applied to the engine only
    // while it is running.
    if (side.id.empty()) {
        side.selected = -1;
        if (running_count_ > 0)
            side.control->SelectDevice(-1);
        return;
    }
    // On arrival, and on a state change where rescanning is asked, the list is searched for the
    // remembered id. When the id is found, its index becomes the selection; when it is absent,
    // nothing changes.
    if (kind == quor::kDeviceArrived ||
        (kind == quor::kDeviceStateChanged && rescan_on_state_change)) {
        int result = 0;
        const int count = EngineDeviceCount(side.control, &result);
        for (int index = 0; index < count; ++index) {
            char record[quor::kDeviceRecordSize] = {};
            if (side.control->GetDeviceRecord(index, record) != 0 || RecordId(record) != side.id)
                continue;
            side.selected = index;
            if (running_count_ > 0)
                side.control->SelectDevice(index);
            ZVLOG(ZVLOG_DEBUG, "adjustMicDevice Device: %s, IndexID:%d", RecordName(record).c_str(),
                  index);
            return;
        }
        return;
    }
    // A removal matters only when it is the remembered device; its id is kept so a later arrival
    // can select it again.
    if (kind == quor::kDeviceRemoved && id == side.id) {
        // The default is what the engine now uses and what the next start
        // selects again.
        side.selected = -1;
        if (running_count_ > 0)
            side.control->SelectDevice(-1);
    }
}

// Events for any other direction are dropped. The result is 0 in every case.
int ZVCQuorAudioEngine::PostDeviceEvent(int kind, int direction, const wchar_t* device_id) {
    if (direction != quor::kDirectionSpeaker && direction != quor::kDirectionMic)
        return 0;
    // The id is copied so the task never reads the caller's pointer after the callback returns; a
    // null id becomes empty.
    std::wstring id = device_id != nullptr ? device_id : L"";
    // The task captures this, so the facade must outlive every task it posts.
    tasks_.postTask([this, kind, direction, id] {
        // Only the microphone rescans on a state change; the speaker ignores state changes.
        if (direction == quor::kDirectionMic)
            AdjustDevice(mic_, kind, id, true);
        else
            AdjustDevice(speaker_, kind, id, false);
    });
    return 0;
}

int ZVCQuorAudioEngine::OnDeviceArrived(int direction, void*, const wchar_t* device_id) {
    return PostDeviceEvent(quor::kDeviceArrived, direction, device_id);
}

int ZVCQuorAudioEngine::OnDeviceRemoved(int direction, void*, const wchar_t* device_id) {
    return PostDeviceEvent(quor::kDeviceRemoved, direction, device_id);
}

int ZVCQuorAudioEngine::OnDeviceStateChanged(int direction, void*, const wchar_t* device_id) {
    return PostDeviceEvent(quor::kDeviceStateChanged, direction, device_id);
}

// Other engine events are ignored and reported as handled with 0.
int ZVCQuorAudioEngine::OnDeviceOther(int, int, int, int) {
    return 0;
}
