/*
 * Pairs each slot's pthread key with a record, in one process-wide map, of the value each thread
 * last set, keyed by slot address and thread id. A set writes the thread-local value, records it,
 * and may sweep, at most once per kSweepIntervalMs. Values whose thread id is missing from the
 * live-thread snapshot are erased and collected under the registry lock, then passed to their
 * cleanup only after the lock is released, so a cleanup may itself take that lock.
 */
#include "basic/ZVCTlsSlot.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "basic/zv_system.h"

namespace {

struct SlotValues {
    ZVCTlsSlot::Cleanup cleanup = nullptr;
    std::unordered_map<uint32_t, void*> by_thread;
};

// Never destroyed: threads may log (and so set slots) while the process
// exits.
struct SlotRegistry {
    std::mutex lock;
    std::unordered_map<const ZVCTlsSlot*, SlotValues> slots;
    bool swept_once = false;
    uint64_t last_sweep_ms = 0;
};

SlotRegistry& Registry() {
    static SlotRegistry* registry = new SlotRegistry;
    return *registry;
}

// Under the registry's lock; the cleanups run after it is released.
void CollectEnded(SlotRegistry& registry, std::vector<std::pair<ZVCTlsSlot::Cleanup, void*>>* out) {
    std::set<uint32_t> live = zvf_live_thread_ids();
    if (live.empty())
        return;  // the snapshot failed: better to keep everything
    for (auto& slot : registry.slots) {
        auto& values = slot.second.by_thread;
        for (auto it = values.begin(); it != values.end();) {
            if (live.count(it->first)) {
                ++it;
                continue;
            }
            // Null values, and values of slots without a cleanup, are forgotten without any call.
            if (slot.second.cleanup && it->second)
                out->emplace_back(slot.second.cleanup, it->second);
            it = values.erase(it);
        }
    }
}

void RunCleanups(const std::vector<std::pair<ZVCTlsSlot::Cleanup, void*>>& ended) {
    for (const auto& entry : ended)
        entry.first(entry.second);
}

}  // namespace

ZVCTlsSlot::ZVCTlsSlot(Cleanup cleanup) : cleanup_(cleanup) {
    // The key has no destructor, so the values of ended threads are reached only through the
    // sweep.
    pthread_key_create(&key_, nullptr);
}

ZVCTlsSlot::~ZVCTlsSlot() {
    SlotRegistry& registry = Registry();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        // The record goes before the key is deleted. A set racing with this would record the slot
        // again.
        registry.slots.erase(this);
    }
    pthread_key_delete(key_);
}

void ZVCTlsSlot::set(void* value) {
    pthread_setspecific(key_, value);
    SlotRegistry& registry = Registry();
    std::vector<std::pair<Cleanup, void*>> ended;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        SlotValues& values = registry.slots[this];
        // The cleanup is copied on each set because operator[] may have just made this entry.
        values.cleanup = cleanup_;
        // Setting null replaces the recorded value, and a null value is later skipped by the
        // cleanup.
        values.by_thread[zvf_current_thread_id()] = value;
        uint64_t now = zvf_tick_ms();
        // The first set only starts the clock, so the earliest sweep comes a full interval later.
        if (!registry.swept_once) {
            registry.swept_once = true;
            registry.last_sweep_ms = now;
        } else if (now - registry.last_sweep_ms >= kSweepIntervalMs) {
            registry.last_sweep_ms = now;
            CollectEnded(registry, &ended);
        }
    }
    RunCleanups(ended);
}

void ZVCTlsSlot::SweepEndedThreads() {
    SlotRegistry& registry = Registry();
    std::vector<std::pair<Cleanup, void*>> ended;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        CollectEnded(registry, &ended);
    }
    RunCleanups(ended);
}
