// The loader of the outside system-sound hook service: loads it from the
// SDK's folder, hands it the audio engine's instance and performs hook
// requests (the whole system, one process, or one process with a further
// text). Its own lock guards its state, so the engine facade may call it
// under the engine lock while a volume change comes from another thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "audiohook.h"

class CAudioACcompany {
public:
    // What the host asked to capture: the whole system when the first text
    // is empty.
    struct Request {
        std::string first;
        std::string second;
        uint8_t flag = 1;
        bool operator==(const Request& other) const {
            return first == other.first && second == other.second && flag == other.flag;
        }
    };
    enum HookKind { kNone = 0, kSystem = 1, kProcess = 2, kProcessEx = 3 };

    CAudioACcompany() = default;
    ~CAudioACcompany();
    CAudioACcompany(const CAudioACcompany&) = delete;
    CAudioACcompany& operator=(const CAudioACcompany&) = delete;

    // Loads and binds the service once; false when it cannot be loaded.
    bool InitAudioHookModule();
    // A new engine instance: stored, and handed to the service when loaded.
    void SetEngineInstance(void* instance);
    // Hooks what the request names; false when nothing new was hooked.
    bool ApplyRequest(const Request& request);
    // Unhooks and forgets the instance in the service; the state clears.
    void Unhook();
    // Unhooks and unloads the service.
    void Release();
    // The volume of the hooked sound, to both of the service's setters.
    void SetVolume(int volume);

    int hook_kind();
    bool hooked();

private:
    struct EntryPoints {
        SetQuorInstanceFn set_quor_instance = nullptr;
        HookProcessFn hook_process = nullptr;
        HookProcessExFn hook_process_ex = nullptr;
        SystemHookabledFn system_hookabled = nullptr;
        HookSystemFn hook_system = nullptr;
        UnhookFn unhook = nullptr;
        IsCurrentXpHookSystemFn is_current_xp_hook_system = nullptr;
        IsCurrentHookSystemFn is_current_hook_system = nullptr;
        GetLevelFn get_level = nullptr;
        MuteFn mute = nullptr;
        SetAccompanyVolumeFn set_accompany_hook_volume = nullptr;
        SetAccompanyVolumeFn set_accompany_system_volume = nullptr;
        GetAccompanyVolumeFn get_accompany_hook_volume = nullptr;
        GetAccompanyVolumeFn get_accompany_system_volume = nullptr;
        EnableAccompanyFn enable_accompany = nullptr;
        IsAccompanyEnableFn is_accompany_enable = nullptr;
    };

    static void AudioHookLogFunc(const char* text);
    void UnhookLocked();

    std::mutex lock_;
    // Guarded by lock_.
    void* module_ = nullptr;
    bool hooked_ = false;
    void* engine_instance_ = nullptr;
    int hook_kind_ = kNone;
    EntryPoints entries_;
};
