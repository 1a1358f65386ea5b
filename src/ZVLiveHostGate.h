// The door between a session and its host's callback object. Every call
// into the host passes it, holding what it read (the callback and the user
// data) for the call's length. Whoever changes that waits until the calls
// under way that began before the change have returned: a new callback (so
// the host may free the old one once setCallback returns), the media closed
// by a stop, the door shut for good when the session ends. A thread's own
// call is never waited for: a host that swaps its callback or lets go of
// the session from inside a callback is that call, which goes on only once
// the change returns.
//
// The calls run outside the lock. The list of calls under way holds one
// entry per thread inside the host, a handful at most.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

template <typename HostCallback>
class ZVCHostGate {
public:
    // Media calls (pictures and sound) pass only while the media are open;
    // events pass whenever there is a callback.
    enum class Kind { Event, Media };

    ZVCHostGate() = default;
    ZVCHostGate(const ZVCHostGate&) = delete;
    ZVCHostGate& operator=(const ZVCHostGate&) = delete;

    // Runs call(callback, userData) as one call into the host and returns
    // its result; `whenClosed` without a call while the door is closed to
    // `kind`, false without a callback.
    template <typename Call>
    bool pass(Kind kind, bool whenClosed, Call&& call);

    // Stores both, then waits for the calls still using the previous ones
    // (none when nothing changed).
    void setCallback(HostCallback* callback, void* userData);
    // Closing waits for the media calls under way.
    void openMedia(bool open);
    // Closed to every call from now on; waits for the calls under way.
    void shut();

    bool hasCallback();
    // Whether the calling thread is inside a call of this door.
    bool insideCall();

private:
    struct Entry {
        uint64_t serial;
        std::thread::id thread;
        Kind kind;
    };

    void leave(uint64_t serial);
    // Waits until no call of another thread that entered before now is
    // under way (of the media calls only, when `mediaOnly`).
    void waitForEarlierCalls(std::unique_lock<std::mutex>& lock, bool mediaOnly);

    std::mutex mutex_;
    std::condition_variable left_;
    HostCallback* callback_ = nullptr;
    void* userData_ = nullptr;
    bool mediaOpen_ = false;
    bool shut_ = false;
    uint64_t serial_ = 0;  // of the latest call to enter
    std::vector<Entry> calls_;
};

template <typename HostCallback>
template <typename Call>
bool ZVCHostGate<HostCallback>::pass(Kind kind, bool whenClosed, Call&& call) {
    HostCallback* callback = nullptr;
    void* userData = nullptr;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_ || (kind == Kind::Media && !mediaOpen_))
            return whenClosed;
        if (callback_ == nullptr)
            return false;
        callback = callback_;
        userData = userData_;
        serial = ++serial_;
        calls_.push_back({serial, std::this_thread::get_id(), kind});
    }
    struct Leave {
        ZVCHostGate* gate;
        uint64_t serial;
        ~Leave() { gate->leave(serial); }
    } leave{this, serial};
    return call(callback, userData);
}

template <typename HostCallback>
void ZVCHostGate<HostCallback>::leave(uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.erase(std::find_if(calls_.begin(), calls_.end(),
                              [&](const Entry& entry) { return entry.serial == serial; }));
    // Told under the lock: a waiter that sees the call gone may end the
    // session, door included, as soon as it has the lock.
    left_.notify_all();
}

template <typename HostCallback>
void ZVCHostGate<HostCallback>::waitForEarlierCalls(std::unique_lock<std::mutex>& lock,
                                                    bool mediaOnly) {
    const uint64_t before = serial_;
    const std::thread::id self = std::this_thread::get_id();
    left_.wait(lock, [&] {
        return std::none_of(calls_.begin(), calls_.end(), [&](const Entry& entry) {
            return entry.serial <= before && entry.thread != self &&
                   (!mediaOnly || entry.kind == Kind::Media);
        });
    });
}

template <typename HostCallback>
void ZVCHostGate<HostCallback>::setCallback(HostCallback* callback, void* userData) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (callback == callback_ && userData == userData_)
        return;
    callback_ = callback;
    userData_ = userData;
    waitForEarlierCalls(lock, false);
}

template <typename HostCallback>
void ZVCHostGate<HostCallback>::openMedia(bool open) {
    std::unique_lock<std::mutex> lock(mutex_);
    mediaOpen_ = open;
    if (!open)
        waitForEarlierCalls(lock, true);
}

template <typename HostCallback>
void ZVCHostGate<HostCallback>::shut() {
    std::unique_lock<std::mutex> lock(mutex_);
    shut_ = true;
    waitForEarlierCalls(lock, false);
}

template <typename HostCallback>
bool ZVCHostGate<HostCallback>::hasCallback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_ != nullptr;
}

template <typename HostCallback>
bool ZVCHostGate<HostCallback>::insideCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const Entry& entry) { return entry.thread == self; });
}
