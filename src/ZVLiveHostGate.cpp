#include "ZVLiveHostGate.h"

#include <algorithm>

namespace {

template <typename Item>
bool contains(const std::vector<Item>& items, const Item& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// A thread waiting inside a change for the earlier calls at one door.
struct Waiter {
    std::thread::id thread;
    const ZVCHostCalls* door;
    uint64_t before;  // the calls that entered by this serial count
    bool mediaOnly;
    // The threads whose calls it waits for: those of the earlier calls
    // but for its own and those whose threads wait for it.
    std::vector<std::thread::id> awaited;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<const Waiter*> waiters;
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

int ZVCHostCalls::WaitingForTesting() {
    Shared& state = shared();
    std::lock_guard<std::mutex> held(state.mutex);
    return static_cast<int>(state.waiters.size());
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

bool ZVCHostCalls::callUnderWay(std::thread::id thread, uint64_t before, bool mediaOnly) const {
    return std::any_of(calls_.begin(), calls_.end(), [&](const Entry& entry) {
        return entry.thread == thread && earlierCall(entry, before, mediaOnly);
    });
}

bool ZVCHostCalls::waitsFor(std::thread::id from, std::thread::id target) {
    const std::vector<const Waiter*>& waiters = shared().waiters;
    std::vector<std::thread::id> toVisit{from};
    std::vector<std::thread::id> visited;
    while (!toVisit.empty()) {
        const std::thread::id thread = toVisit.back();
        toVisit.pop_back();
        if (contains(visited, thread))
            continue;
        visited.push_back(thread);
        auto waiter = std::find_if(waiters.begin(), waiters.end(),
                                   [&](const Waiter* w) { return w->thread == thread; });
        if (waiter == waiters.end())
            continue;
        const Waiter& w = **waiter;
        for (std::thread::id awaited : w.awaited) {
            // A call it waited for that has returned holds it no more.
            if (!w.door->callUnderWay(awaited, w.before, w.mediaOnly))
                continue;
            if (awaited == target)
                return true;
            toVisit.push_back(awaited);
        }
    }
    return false;
}

bool ZVCHostCalls::earlierCall(const Entry& entry, uint64_t before, bool mediaOnly) {
    return entry.serial <= before && (!mediaOnly || entry.kind == Kind::Media);
}

void ZVCHostCalls::waitForEarlierCalls(std::unique_lock<std::mutex>& held, bool mediaOnly) {
    Shared& state = shared();
    Waiter self{std::this_thread::get_id(), this, serial_, mediaOnly, {}};
    // Decided once: a thread that waits for this one does so only through
    // threads that wait too, whose calls stay under way as long as this
    // one waits.
    for (const Entry& entry : calls_) {
        if (earlierCall(entry, self.before, mediaOnly) && entry.thread != self.thread &&
            !contains(self.awaited, entry.thread) && !waitsFor(entry.thread, self.thread))
            self.awaited.push_back(entry.thread);
    }
    auto awaitedCallUnderWay = [&] {
        return std::any_of(calls_.begin(), calls_.end(), [&](const Entry& entry) {
            return earlierCall(entry, self.before, mediaOnly) &&
                   contains(self.awaited, entry.thread);
        });
    };
    if (!awaitedCallUnderWay())
        return;
    state.waiters.push_back(&self);
    state.changed.wait(held, [&] { return !awaitedCallUnderWay(); });
    state.waiters.erase(std::find(state.waiters.begin(), state.waiters.end(), &self));
}
