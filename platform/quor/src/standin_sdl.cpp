// SDL2 play-out of the stand-in's mix. The device is fed from the clock
// thread through SDL's queue (no callback of ours runs on SDL's thread);
// SDL plays silence whenever the queue runs dry, so a stopped engine
// sounds as silence, as a real device would.
#include "standin_sdl.h"

#include <SDL.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace quor_standin {
namespace {

// SDL's subsystem init and quit are counted but not safe to call from two
// threads at once; instances may be created and destroyed in parallel.
std::mutex& SubsystemLock() {
    static std::mutex lock;
    return lock;
}

// The device is allowed to lag this far behind the clock thread before
// blocks are dropped: a stalled device must not grow the queue without end.
constexpr int kMaxQueuedMs = 1000;
// Silence queued ahead of the first block, so that the device, which pulls
// in periods of its own, does not run dry between two of our ticks.
constexpr int kLeadMs = 40;

// SDL's audio brings up its event subsystem, which by default catches
// SIGINT and SIGTERM to turn them into a quit event that only an SDL
// program reads: in a host that is no SDL program, SIGTERM would be
// ignored. An engine inside a host leaves the host's signals alone, so the
// handlers are turned off for this initialisation; the host's own choice
// (none, or a value of its own) is put back afterwards.
bool InitAudioWithoutSignalHandlers() {
    const char* before = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    const std::string kept = before ? before : "";
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    bool ok = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (before)
        SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, kept.c_str(), SDL_HINT_OVERRIDE);
    else
        SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    return ok;
}

}  // namespace

SdlPlayout::~SdlPlayout() {
    std::lock_guard<std::mutex> guard(SubsystemLock());
    if (device_ != 0)
        SDL_CloseAudioDevice(device_);
    if (subsystem_)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlPlayout::Open(int sample_rate) {
    if (tried_)
        return device_ != 0;
    tried_ = true;
    std::lock_guard<std::mutex> guard(SubsystemLock());
    if (!InitAudioWithoutSignalHandlers())
        return false;
    subsystem_ = true;
    SDL_AudioSpec wanted = {};
    wanted.freq = sample_rate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 1;
    wanted.samples = 1024;
    SDL_AudioSpec obtained = {};
    // No allowed changes: SDL converts to whatever the device takes.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device_ == 0)
        return false;
    sample_rate_ = sample_rate;
    const std::vector<int16_t> lead(static_cast<size_t>(sample_rate) * kLeadMs / 1000, 0);
    SDL_QueueAudio(device_, lead.data(), static_cast<uint32_t>(lead.size() * 2));
    SDL_PauseAudioDevice(device_, 0);
    return true;
}

void SdlPlayout::LeaveThread() {
    if (tried_)
        SDL_TLSCleanup();
}

void SdlPlayout::Write(const int16_t* samples, int count) {
    if (device_ == 0 || count <= 0)
        return;
    const uint32_t cap = static_cast<uint32_t>(sample_rate_) * 2 * kMaxQueuedMs / 1000;
    if (SDL_GetQueuedAudioSize(device_) > cap)
        return;
    SDL_QueueAudio(device_, samples, static_cast<uint32_t>(count) * 2);
}

}  // namespace quor_standin
