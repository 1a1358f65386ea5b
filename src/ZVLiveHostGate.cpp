#include "ZVLiveHostGate.h"

#include <algorithm>

namespace {

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // Threads inside a host call that wait inside a change (a new callback,
    // media closed, a door shut). Another such thread does not wait for
    // their calls: each would wait for the other.
    std::vector<std::thread::id> waitingInside;
};

// Never freed: SDK threads may pass a door while the process exits.
Shared& shared() {
    static Shared* const state = new Shared;
    return *state;
}

// Calls into hosts this thread is inside, at every door.
thread_local int t_callsInside = 0;

}  // namespace

bool ZVCHostCalls::insideAnyCall() {
    return t_callsInside > 0;
}

std::mutex& ZVCHostCalls::lock() {
    return shared().mutex;
}

uint64_t ZVCHostCalls::enter(Kind kind) {
    calls_.push_back({++serial_, std::this_thread::get_id(), kind});
    ++t_callsInside;
    return serial_;
}

void ZVCHostCalls::leave(uint64_t serial) {
    Shared& state = shared();
    std::lock_guard<std::mutex> held(state.mutex);
    calls_.erase(std::find_if(calls_.begin(), calls_.end(),
                              [&](const Entry& entry) { return entry.serial == serial; }));
    --t_callsInside;
    // Told under the lock: a waiter that sees the call gone may end the
    // session, door included, as soon as it has the lock.
    state.changed.notify_all();
}

void ZVCHostCalls::waitForEarlierCalls(std::unique_lock<std::mutex>& held, bool mediaOnly) {
    Shared& state = shared();
    const uint64_t before = serial_;
    const std::thread::id self = std::this_thread::get_id();
    const bool inside = insideAnyCall();
    auto waitingInside = [&](std::thread::id thread) {
        return std::find(state.waitingInside.begin(), state.waitingInside.end(), thread) !=
               state.waitingInside.end();
    };
    auto earlierCallUnderWay = [&] {
        return std::any_of(calls_.begin(), calls_.end(), [&](const Entry& entry) {
            return entry.serial <= before && entry.thread != self &&
                   (!mediaOnly || entry.kind == Kind::Media) &&
                   !(inside && waitingInside(entry.thread));
        });
    };
    if (!earlierCallUnderWay())
        return;
    if (!inside) {
        state.changed.wait(held, [&] { return !earlierCallUnderWay(); });
        return;
    }
    // Whoever waits for this thread's call from inside a call of its own
    // stops waiting for it now.
    state.waitingInside.push_back(self);
    state.changed.notify_all();
    state.changed.wait(held, [&] { return !earlierCallUnderWay(); });
    state.waitingInside.erase(
        std::find(state.waitingInside.begin(), state.waitingInside.end(), self));
}
