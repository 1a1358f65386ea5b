// The raw PCM play inputs of the facade: a decoded player's PCM waits in a
// byte ring until the engine pulls it, 20 ms at a time, through one of
// twenty slot callbacks, each of which fades its first blocks in. Every
// slot acquisition restarts the fade of all twenty slots.
//
// Locking: the map and the rings are guarded by the raw-input lock, which
// the slot callbacks take on the engine's threads and which no one holds
// across an engine call. Closing an input takes it out of the map, then
// unregisters its slot (the engine waits for a running call of it), and
// only then frees the ring and the id copy the callback reads.
#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "basic/log/zvlog.h"

namespace {

constexpr int kSlots = ZVCQuorAudioEngine::kRawInputSlots;
// The fade: a block's samples are divided by the slot's divisor, which
// falls with the progress until the progress reaches this figure.
constexpr int kFadeEnd = 800;
constexpr int kFadeStartDivisor = 100;
// Bytes of a block that advance the progress by one.
constexpr int kFadeBytesPerStep = 96;
// What a raw input may carry: 16-bit samples, one or two channels, rates
// whose 20-ms block fits the engine's pull.
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;
constexpr int kBits = 16;

// Read and written by the slot callbacks on the engine's threads; reset by
// an acquisition under the raw-input lock.
std::array<std::atomic<int>, kSlots> g_fade_divisor{};
std::array<std::atomic<int>, kSlots> g_fade_progress{};
// Guarded by the facade's raw-input lock.
std::array<bool, kSlots> g_slot_used{};
std::atomic<int> g_calls_for_player_zero{0};

// Bytes in 20 ms of the format.
int BlockBytes(int sample_rate, int channels, int bits) {
    return channels * bits * sample_rate / 400;
}

}  // namespace

template <int kSlot>
int ZVCQuorAudioEngine::RawInputSlotCallback(int, int16_t* samples, int* length,
                                             quor::AudioFormat* format, void* user) {
    return RawInputSlot(kSlot, samples, length, format, user);
}

template <size_t... kSlot>
std::array<quor::DataCallback, sizeof...(kSlot)> ZVCQuorAudioEngine::MakeSlotCallbacks(
    std::index_sequence<kSlot...>) {
    return {{&RawInputSlotCallback<static_cast<int>(kSlot)>...}};
}

quor::DataCallback ZVCQuorAudioEngine::SlotCallback(int slot) {
    static const auto callbacks = MakeSlotCallbacks(std::make_index_sequence<kSlots>());
    return callbacks[static_cast<size_t>(slot)];
}

int ZVCQuorAudioEngine::RawInputSlot(int slot, int16_t* samples, int* length,
                                     quor::AudioFormat* format, void* user) {
    const auto* id = static_cast<const uint64_t*>(user);
    if (id == nullptr || samples == nullptr || length == nullptr || format == nullptr)
        return -1;
    if (*id == 0) {
        ZVLOG(ZVLOG_DEBUG, "shen me gui%d", slot);
        ++g_calls_for_player_zero;
    }
    const int capacity = *length;
    const int result = GetInstance()->popAudioData(*id, samples, length, &format->sample_rate,
                                                   &format->channels, &format->bits_per_sample);
    const int divisor = g_fade_divisor[static_cast<size_t>(slot)].load();
    int progress = g_fade_progress[static_cast<size_t>(slot)].load();
    if (divisor == 0 || progress >= kFadeEnd)
        return result;
    // The fade runs whether or not a block came: the engine plays its
    // buffer either way. Never past the buffer the engine gave.
    const int bytes = std::min(*length, capacity);
    for (int i = 0; i < bytes / 2; ++i)
        samples[i] = static_cast<int16_t>(samples[i] / divisor);
    progress += *length / kFadeBytesPerStep;
    g_fade_progress[static_cast<size_t>(slot)] = progress;
    g_fade_divisor[static_cast<size_t>(slot)] = (kFadeEnd - progress) * divisor / kFadeEnd;
    return result;
}

void ZVCQuorAudioEngine::OpenRawAudioInputMode(uint64_t player_id, int sample_rate, int channels,
                                               int bits) {
    std::lock_guard<std::mutex> guard(lock_);
    CloseRawInputLocked(player_id);
    if (sample_rate < kMinRate || sample_rate > kMaxRate || channels < 1 || channels > 2 ||
        bits != kBits) {
        ZVLOG(ZVLOG_ERROR, "OpenRawAudioInputMode: unsupported format %d Hz, %d ch, %d bits",
              sample_rate, channels, bits);
        return;
    }
    RawInput entry;
    entry.sample_rate = sample_rate;
    entry.channels = channels;
    entry.bits = bits;
    entry.container = std::make_unique<ZVCloud::XPContainer>();
    if (!entry.container->Init(false, false, 0))
        entry.container.reset();
    entry.id_copy = std::make_unique<uint64_t>(player_id);
    const uint64_t* id_copy = entry.id_copy.get();
    int slot = -1;
    {
        std::lock_guard<std::mutex> raw_guard(raw_lock_);
        for (size_t free = 0; free < g_slot_used.size() && slot < 0; ++free) {
            if (g_slot_used[free])
                continue;
            g_slot_used[free] = true;
            slot = static_cast<int>(free);
        }
        if (slot >= 0) {
            // Every slot's fade restarts, not only the new one's.
            for (size_t each = 0; each < g_slot_used.size(); ++each) {
                g_fade_progress[each] = 0;
                g_fade_divisor[each] = kFadeStartDivisor;
            }
        } else {
            ZVLOG(ZVLOG_ERROR, "no idle pcm play callback found!\n");
        }
        entry.slot = slot;
        raw_inputs_[player_id] = std::move(entry);
    }
    if (data_ != nullptr && slot >= 0)
        data_->RegisterCallback(quor::kDataRawPlayInput, SlotCallback(slot),
                                const_cast<uint64_t*>(id_copy));
}

bool ZVCQuorAudioEngine::CloseRawInputLocked(uint64_t player_id) {
    RawInput entry;
    {
        std::lock_guard<std::mutex> raw_guard(raw_lock_);
        auto found = raw_inputs_.find(player_id);
        if (found == raw_inputs_.end())
            return false;
        entry = std::move(found->second);
        raw_inputs_.erase(found);
    }
    // Returns once a running call of the slot has returned: after it no
    // callback reads the id copy or looks the player up.
    if (data_ != nullptr && entry.slot >= 0)
        data_->UnregisterCallback(quor::kDataRawPlayInput, SlotCallback(entry.slot));
    if (entry.container)
        entry.container->UnInit();
    entry.container.reset();
    entry.id_copy.reset();
    if (entry.slot >= 0) {
        std::lock_guard<std::mutex> raw_guard(raw_lock_);
        g_slot_used[static_cast<size_t>(entry.slot)] = false;
    }
    return true;
}

bool ZVCQuorAudioEngine::CloseRawAudioInputMode(uint64_t player_id) {
    std::lock_guard<std::mutex> guard(lock_);
    return CloseRawInputLocked(player_id);
}

void ZVCQuorAudioEngine::pushAudioData(uint64_t player_id, const uint8_t* data, int length,
                                       int* buffered_ms) {
    std::lock_guard<std::mutex> raw_guard(raw_lock_);
    auto found = raw_inputs_.find(player_id);
    if (found == raw_inputs_.end()) {
        ZVLOG(ZVLOG_ERROR, "pushAudioData: no audio info with playID = %llu\n",
              static_cast<unsigned long long>(player_id));
        return;
    }
    RawInput& entry = found->second;
    if (!entry.container) {
        ZVLOG(ZVLOG_ERROR, "pushAudioData: no audio buf found with playID = %llu\n",
              static_cast<unsigned long long>(player_id));
        return;
    }
    if (data != nullptr && length > 0)
        entry.container->DataIn(data, length);
    if (buffered_ms != nullptr)
        *buffered_ms = static_cast<int>(static_cast<int64_t>(entry.container->fill()) * 1000 /
                                        (entry.sample_rate * entry.channels * entry.bits / 8));
}

int ZVCQuorAudioEngine::popAudioData(uint64_t player_id, int16_t* buffer, int* length,
                                     int* sample_rate, int* channels, int* bits) {
    std::lock_guard<std::mutex> raw_guard(raw_lock_);
    auto found = raw_inputs_.find(player_id);
    if (found == raw_inputs_.end()) {
        ZVLOG(ZVLOG_ERROR, "popAudioData: no audio info with playID = %llu\n",
              static_cast<unsigned long long>(player_id));
        return -1;
    }
    if (buffer == nullptr || length == nullptr)
        return -1;
    const RawInput& entry = found->second;
    const int capacity = *length;
    const int block = BlockBytes(entry.sample_rate, entry.channels, entry.bits);
    if (sample_rate != nullptr)
        *sample_rate = entry.sample_rate;
    if (channels != nullptr)
        *channels = entry.channels;
    if (bits != nullptr)
        *bits = entry.bits;
    *length = block;
    if (!entry.container) {
        ZVLOG(ZVLOG_ERROR, "data container is NULL\n");
        return -1;
    }
    if (block > capacity) {
        ZVLOG(ZVLOG_ERROR, "popAudioData: block of %d bytes exceeds the buffer of %d", block,
              capacity);
        *length = capacity;
        return -1;
    }
    if (entry.container->fill() < block)
        return -1;
    const int read = entry.container->DataOut(reinterpret_cast<uint8_t*>(buffer), block);
    if (read < block) {
        ZVLOG(ZVLOG_ERROR,
              "return data len is less than needed. len = %d, needed len = %d, playID = %llu\n",
              read, block, static_cast<unsigned long long>(player_id));
        return -1;
    }
    return 0;
}

void ZVCQuorAudioEngine::CloseAllRawInputsLocked() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> raw_guard(raw_lock_);
        for (const auto& [id, entry] : raw_inputs_)
            ids.push_back(id);
    }
    for (uint64_t id : ids)
        CloseRawInputLocked(id);
}

void ZVCQuorAudioEngine::RawInputSlotForTesting(int slot, int* divisor, int* progress, bool* used) {
    std::lock_guard<std::mutex> raw_guard(raw_lock_);
    *divisor = g_fade_divisor[static_cast<size_t>(slot)].load();
    *progress = g_fade_progress[static_cast<size_t>(slot)].load();
    *used = g_slot_used[static_cast<size_t>(slot)];
}

int ZVCQuorAudioEngine::RawInputSlotOfForTesting(uint64_t player_id) {
    std::lock_guard<std::mutex> raw_guard(raw_lock_);
    auto found = raw_inputs_.find(player_id);
    return found == raw_inputs_.end() ? -2 : found->second.slot;
}
