// See CAudioACcompany.h. The service is loaded once: a failed load is
// logged and never retried, and every later request then has no effect.
#include "audio/ZVAudioEngine/core/AudioEffect/quor/CAudioACcompany.h"

#include <dlfcn.h>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVSdkLibraryPath.h"
#include "basic/log/zvlog.h"

namespace {

constexpr const char* kLibrarySetting = "AudioHookLibrary";
constexpr const char* kDefaultLibrary = "libVEVerodOderAzazive.so";
// The code a failed load reports: "module not found".
constexpr unsigned kLoadFailureCode = 0x7E;

// dlsym yields null for a symbol the library lacks, so every resolved entry may be null and is
// checked before each call.
template <typename Fn>
Fn Resolve(void* module, const char* name) {
    return reinterpret_cast<Fn>(dlsym(module, name));
}

}  // namespace

// Release unhooks while the library is still loaded, then unloads it.
CAudioACcompany::~CAudioACcompany() {
    Release();
}

// It is static so it can be passed as a plain function pointer to the service's log setter. A null
// text is dropped.
void CAudioACcompany::AudioHookLogFunc(const char* text) {
    if (text != nullptr)
        ZVLOG(ZVLOG_DEBUG, "CAudioACcompany::AudioHookLogCB:: %s", text);
}

// Returns true at once when a module is already loaded, and under the lock, so two callers cannot
// both open it.
bool CAudioACcompany::InitAudioHookModule() {
    std::lock_guard<std::mutex> guard(lock_);
    if (module_ != nullptr)
        return true;
    if (ZVSdkOwnFolder().empty())
        return false;
    const std::string path = ZVSdkLibraryPath(kLibrarySetting, kDefaultLibrary);
    // RTLD_NOW binds all of the library's symbols at load, so unresolved dependencies fail here
    // rather than at a later call. RTLD_LOCAL keeps its symbols out of global lookup.
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
        // The logged code is the fixed constant, not a code from the failed load.
        ZVLOG(ZVLOG_DEBUG, "AudioHook Load VEVerodOderAzazive.dll Fail ErrorCode[0x%04X]",
              kLoadFailureCode);
        return false;
    }
    // Each entry is resolved on its own and a missing one stays null; the load counts as a success
    // even then. ApplyRequest refuses to hook without its four required entries.
    EntryPoints& e = entries_;
    e.set_quor_instance = Resolve<SetQuorInstanceFn>(module_, "SetQuorInstance");
    e.hook_process = Resolve<HookProcessFn>(module_, "HookProcess");
    e.hook_process_ex = Resolve<HookProcessExFn>(module_, "HookProcessEx");
    e.system_hookabled = Resolve<SystemHookabledFn>(module_, "SystemHookabled");
    e.hook_system = Resolve<HookSystemFn>(module_, "HookSystem");
    e.unhook = Resolve<UnhookFn>(module_, "Unhook");
    e.is_current_xp_hook_system =
        Resolve<IsCurrentXpHookSystemFn>(module_, "IsCurrentXpHookSystem");
    e.is_current_hook_system = Resolve<IsCurrentHookSystemFn>(module_, "IsCurrentHookSystem");
    e.get_level = Resolve<GetLevelFn>(module_, "GetLevel");
    e.mute = Resolve<MuteFn>(module_, "Mute");
    e.set_accompany_hook_volume = Resolve<SetAccompanyVolumeFn>(module_, "SetAccompanyHookVolume");
    e.set_accompany_system_volume =
        Resolve<SetAccompanyVolumeFn>(module_, "SetAccompanySystemVolume");
    e.get_accompany_hook_volume = Resolve<GetAccompanyVolumeFn>(module_, "GetAccompanyHookVolume");
    e.get_accompany_system_volume =
        Resolve<GetAccompanyVolumeFn>(module_, "GetAccompanySystemVolume");
    e.enable_accompany = Resolve<EnableAccompanyFn>(module_, "EnableAccompany");
    e.is_accompany_enable = Resolve<IsAccompanyEnableFn>(module_, "IsAccompanyEnable");
    if (auto set_log = Resolve<SetAudioHookLogFuncFn>(module_, "SetAudioHookLogFunc"))
        set_log(&AudioHookLogFunc);
    return true;
}

// The instance is kept even when no service is loaded, so ApplyRequest can hand it over later.
void CAudioACcompany::SetEngineInstance(void* instance) {
    std::lock_guard<std::mutex> guard(lock_);
    engine_instance_ = instance;
    if (entries_.set_quor_instance != nullptr)
        entries_.set_quor_instance(instance, 0);
}

bool CAudioACcompany::ApplyRequest(const Request& request) {
    std::lock_guard<std::mutex> guard(lock_);
    // Example: {"game", "", 1} is kProcess, {"game", "x", 0} is kProcessEx, and an empty first
    // text is kSystem whatever the second holds.
    const int kind = request.first.empty()    ? kSystem
                     : request.second.empty() ? kProcess
                                              : kProcessEx;
    // A different process of the same kind does not hook again.
    if (kind == hook_kind_)
        return false;
    const EntryPoints& e = entries_;
    // Without all four of these entries the request is refused before anything is unhooked.
    if (e.set_quor_instance == nullptr || e.hook_system == nullptr || e.hook_process == nullptr ||
        e.hook_process_ex == nullptr)
        return false;
    // The instance is handed over again and any current hook is removed before the new one is
    // installed.
    e.set_quor_instance(engine_instance_, 0);
    if (e.unhook != nullptr)
        e.unhook();
    if (kind == kSystem) {
        hooked_ = e.hook_system() != 0;
        if (hooked_)
            hook_kind_ = kSystem;
        return hooked_;
    }
    // Only the extended hook takes the request's flag; the plain process hook always gets 1.
    const int result = kind == kProcessEx ? e.hook_process_ex(request.first.c_str(),
                                                              request.second.c_str(), request.flag)
                                          : e.hook_process(request.first.c_str(), 1);
    hooked_ = result != 0;
    if (hooked_)
        hook_kind_ = kind;
    return hooked_;
}

// The caller must hold lock_. The state is reset even when the service has no unhook entry.
void CAudioACcompany::UnhookLocked() {
    if (entries_.unhook != nullptr)
        entries_.unhook();
    if (entries_.set_quor_instance != nullptr)
        entries_.set_quor_instance(nullptr, 0);
    hooked_ = false;
    hook_kind_ = kNone;
}

void CAudioACcompany::Unhook() {
    std::lock_guard<std::mutex> guard(lock_);
    UnhookLocked();
}

// The entries are cleared before dlclose, so no pointer into the unloaded library is kept.
void CAudioACcompany::Release() {
    std::lock_guard<std::mutex> guard(lock_);
    UnhookLocked();
    entries_ = EntryPoints();
    if (module_ != nullptr)
        dlclose(module_);
    module_ = nullptr;
}

// The same value goes to both setters, and a setter the library lacks is skipped.
void CAudioACcompany::SetVolume(int volume) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.set_accompany_hook_volume != nullptr)
        entries_.set_accompany_hook_volume(volume);
    if (entries_.set_accompany_system_volume != nullptr)
        entries_.set_accompany_system_volume(volume);
}

int CAudioACcompany::hook_kind() {
    std::lock_guard<std::mutex> guard(lock_);
    return hook_kind_;
}

bool CAudioACcompany::hooked() {
    std::lock_guard<std::mutex> guard(lock_);
    return hooked_;
}
