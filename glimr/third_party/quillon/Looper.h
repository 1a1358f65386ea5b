#pragma once

#include <memory>
#include <mutex>

namespace qln {

class MessageQueue;

// The per-thread message loop: sleeps on a wake event until the head message
// of its queue is due, then dispatches it. The event behaves as a
// manual-reset event (an eventfd here): wake() signals it, the loop resets
// it after each wait.
class Looper {
public:
    // Results of pollInner.
    static constexpr int kPollWake = -1;
    static constexpr int kPollTimeout = -2;
    static constexpr int kPollError = -3;

    // Creates the wake event: a descriptor, or -1 with errno set. Replaceable
    // so that a failure can be reproduced; nullptr restores eventfd.
    using WakeEventFactory = int (*)();
    static void setWakeEventFactory(WakeEventFactory factory);

    explicit Looper(bool quit_allowed);
    ~Looper();
    Looper(const Looper&) = delete;
    Looper& operator=(const Looper&) = delete;

    // Gives the calling thread a looper with a queue; a thread that has one
    // keeps it.
    static void SetupQueue(bool quit_allowed);
    // The calling thread's looper; empty when it has none.
    static std::shared_ptr<Looper> currentLooper();
    // Runs the calling thread's loop until its queue quits, then clears the
    // thread's looper.
    static void loop();

    // Waits up to timeout_ms (negative: without limit) for a wake.
    int poll(int timeout_ms);
    int pollInner(int timeout_ms);
    void wake();

    std::shared_ptr<MessageQueue> queue() const { return queue_; }

private:
    friend class MessageQueue;
    static void setCurrentLooper(std::shared_ptr<Looper> looper);
    // Stand-in wait when the wake event could not be created: bounded so
    // that the loop neither spins nor sleeps past a due message for long.
    int pollWithoutEvent(int timeout_ms);

    std::mutex mutex_;
    std::shared_ptr<MessageQueue> queue_;
    int wake_fd_ = -1;
    const bool quit_allowed_;
    bool missing_event_logged_ = false;
};

}  // namespace qln
