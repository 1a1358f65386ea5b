// The stand-in library's exports: the engine's four and the stand-in's own
// microphone addition and stall. Nothing else is visible outside the library.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quor_engine.h"
#include "quor_standin.h"
#include "standin_engine.h"

// extern "C" keeps the names unmangled, and default visibility exports them even when the library
// hides everything else.
#define QUOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Atomic so that SetLogFunc can replace it without a lock.
std::atomic<QuorLogFunc> g_log{nullptr};
// The newest instance, for the microphone additions.
std::mutex g_instance_lock;
// Only the newest instance: creating a second one replaces this pointer, and destroying the older
// one then leaves it alone.
quor_standin::Engine* g_instance = nullptr;

constexpr const char* kVersion = "quor stand-in 1.0";

}  // namespace

QUOR_EXPORT void QUOR_WinDLL_SetLogFunc(QuorLogFunc log) {
    g_log = log;
}

QUOR_EXPORT void QUOR_WinDLL_GetVersion(char* text, int capacity) {
    if (text == nullptr || capacity <= 0)
        return;
    // Copies at most capacity-1 characters, then always terminates. For example, capacity 5 gives
    // "quor", and capacity 1 gives an empty string.
    std::strncpy(text, kVersion, static_cast<size_t>(capacity) - 1);
    text[capacity - 1] = '\0';
}

QUOR_EXPORT quor::IInstance* QUOR_WinDLL_CreateInstance() {
    try {
        // The instance is fully built before it is published, so the mix and stall calls never see
        // a half-made engine.
        auto* engine = new quor_standin::Engine(std::getenv("PAVOK_QUOR_SCRIPT"));
        std::lock_guard<std::mutex> guard(g_instance_lock);
        g_instance = engine;
        return engine;
    } catch (...) {
        return nullptr;
    }
}

QUOR_EXPORT void QUOR_WinDLL_DestroyInstance(quor::IInstance* instance) {
    auto* engine = static_cast<quor_standin::Engine*>(instance);
    {
        std::lock_guard<std::mutex> guard(g_instance_lock);
        // Cleared only when this is the published instance, so destroying an older instance leaves
        // a newer one reachable.
        if (g_instance == engine)
            g_instance = nullptr;
    }
    delete engine;
}

int quor_standin_mix_input(const int16_t* samples, int frames, int sample_rate, int channels) {
    std::lock_guard<std::mutex> guard(g_instance_lock);
    if (g_instance == nullptr)
        return 0;
    // Held under g_instance_lock for the whole call, so DestroyInstance waits until MixInput
    // returns.
    return g_instance->MixInput(samples, frames, sample_rate, channels);
}

int quor_standin_stall(int every_ms, int stall_ms) {
    std::lock_guard<std::mutex> guard(g_instance_lock);
    if (g_instance == nullptr)
        return 0;
    g_instance->SetStall(every_ms, stall_ms);
    return 1;
}
