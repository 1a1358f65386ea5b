// The door between a session and its host's callback object. Every call
// into the host passes it, holding what it read (the callback and the user
// data) for the call's length. Whoever changes that waits until the calls
// under way that began before the change have returned: a callback set,
// even the one set already (so the host may free the old one once
// setCallback returns), the media closed by a stop, the door shut for good
// when the session ends.
//
// Two calls are never waited for:
// - the calling thread's own: a host that swaps its callback or lets go of
//   the session from inside a callback is that call, which goes on only
//   once the change returns;
// - a call whose thread waits inside a change of its own for the calling
//   thread, directly or through other such waits (thread B waits for C's
//   call, C waits for A's, and A is the caller): the two could never both
//   wait. Such a call may still be running when the change returns. A
//   waiting thread that does not wait back is waited for, chain or not.
// Each waiting thread records which threads it waits for, so whoever comes
// to close a circle is the one that does not wait; the waits never form
// one. A change made outside every host call has no call anyone could
// wait for, so it waits for every call of other threads that began before
// it.
//
// All doors share one lock, since whether a call may be waited for
// depends on what its thread does at another door. The calls run outside
// the lock. The list of calls under way at a door holds one entry per
// thread inside its host, a handful at most, and so does the list of
// waiting threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// What every door shares: the lock, the calls under way and which threads
// are waiting inside a change, for which others.
class ZVCHostCalls {
public:
    // Media calls (pictures and sound) pass only while the media are open;
    // events pass whenever there is a callback.
    enum class Kind { Event, Media };

    // Whether the calling thread is inside a call into a host, of any door.
    static bool insideAnyCall();
    // Threads waiting inside a change now, at every door; for tests.
    static int WaitingForTesting();

protected:
    ZVCHostCalls() = default;
    ~ZVCHostCalls() = default;
    ZVCHostCalls(const ZVCHostCalls&) = delete;
    ZVCHostCalls& operator=(const ZVCHostCalls&) = delete;

    static std::mutex& lock();
    // Under the lock: records a call of this thread; returns its serial.
    uint64_t enter(Kind kind);
    // Ends the call `serial` (takes the lock).
    void leave(uint64_t serial);
    // Under the lock held by `held`: waits until no call of another thread
    // that entered before now is under way (of the media calls only, when
    // `mediaOnly`), but for those the rule above lets go.
    void waitForEarlierCalls(std::unique_lock<std::mutex>& held, bool mediaOnly);

private:
    struct Entry {
        uint64_t serial;
        std::thread::id thread;
        Kind kind;
    };

    // Whether `entry` entered by the serial `before` (and is a media call,
    // when `mediaOnly`).
    static bool earlierCall(const Entry& entry, uint64_t before, bool mediaOnly);
    // Under the lock: whether `thread` has a call here that entered by the
    // serial `before` (a media call, when `mediaOnly`).
    bool callUnderWay(std::thread::id thread, uint64_t before, bool mediaOnly) const;
    // Under the lock: whether `from` waits inside a change for `target`,
    // directly or through threads that wait in their turn.
    static bool waitsFor(std::thread::id from, std::thread::id target);

    uint64_t serial_ = 0;  // of the latest call to enter
    std::vector<Entry> calls_;
};

template <typename HostCallback>
class ZVCHostGate : public ZVCHostCalls {
public:
    ZVCHostGate() = default;

    // Runs call(callback, userData) as one call into the host and returns
    // its result; `whenClosed` without a call while the door is closed to
    // `kind`, false without a callback.
    template <typename Call>
    bool pass(Kind kind, bool whenClosed, Call&& call);

    // Stores both, then waits for the earlier calls, like any change, even
    // when both are what was set already: a host that clears its callback
    // from two threads (its user-interface thread and an event handler), or
    // once more after a circle of let-gos to be sure, frees the object as
    // soon as its own clear returned.
    void setCallback(HostCallback* callback, void* userData);
    // Closing waits for the media calls under way.
    void openMedia(bool open);
    // Closed to every call from now on; waits for the calls under way.
    void shut();

    bool hasCallback();

private:
    HostCallback* callback_ = nullptr;
    void* userData_ = nullptr;
    bool mediaOpen_ = false;
    bool shut_ = false;
};

template <typename HostCallback>
template <typename Call>
bool ZVCHostGate<HostCallback>::pass(Kind kind, bool whenClosed, Call&& call) {
    HostCallback* callback = nullptr;
    void* userData = nullptr;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> held(lock());
        if (shut_ || (kind == Kind::Media && !mediaOpen_))
            return whenClosed;
        if (callback_ == nullptr)
            return false;
        callback = callback_;
        userData = userData_;
        serial = enter(kind);
    }
    struct Leave {
        ZVCHostGate* gate;
        uint64_t serial;
        ~Leave() { gate->leave(serial); }
    } leave{this, serial};
    return call(callback, userData);
}

template <typename HostCallback>
void ZVCHostGate<HostCallback>::setCallback(HostCallback* callback, void* userData) {
    std::unique_lock<std::mutex> held(lock());
    callback_ = callback;
    userData_ = userData;
    waitForEarlierCalls(held, false);
}

template <typename HostCallback>
void ZVCHostGate<HostCallback>::openMedia(bool open) {
    std::unique_lock<std::mutex> held(lock());
    mediaOpen_ = open;
    if (!open)
        waitForEarlierCalls(held, true);
}

template <typename HostCallback>
void ZVCHostGate<HostCallback>::shut() {
    std::unique_lock<std::mutex> held(lock());
    shut_ = true;
    waitForEarlierCalls(held, false);
}

template <typename HostCallback>
bool ZVCHostGate<HostCallback>::hasCallback() {
    std::lock_guard<std::mutex> held(lock());
    return callback_ != nullptr;
}
