#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace qln {

class Handler;

// A unit of work (a task) or a coded notification for a looper thread. Always
// owned through shared pointers; recycled messages rest in a process-wide
// pool of one.
class Message : public std::enable_shared_from_this<Message> {
public:
    using Task = std::function<void()>;

    static constexpr int32_t kFlagInUse = 1;
    static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

    // Use obtain(); public only for std::make_shared.
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    static std::shared_ptr<Message> obtain();
    static std::shared_ptr<Message> obtain(const std::shared_ptr<Handler>& handler);
    static std::shared_ptr<Message> obtain(const std::shared_ptr<Handler>& handler, int32_t code);
    static std::shared_ptr<Message> obtain(const std::shared_ptr<Handler>& handler, int32_t code,
                                           std::shared_ptr<void> payload);
    static std::shared_ptr<Message> obtain(const std::shared_ptr<Handler>& handler, int32_t code,
                                           int32_t param1, int32_t param2);
    static std::shared_ptr<Message> obtain(const std::shared_ptr<Handler>& handler, int32_t code,
                                           int32_t param1, int32_t param2,
                                           std::shared_ptr<void> payload);
    static std::shared_ptr<Message> obtain(const std::shared_ptr<Handler>& handler, int32_t code,
                                           Task task);
    static std::shared_ptr<Message> obtain(const std::shared_ptr<Handler>& handler, Task task);
    // Copies code, parameters, payload, target and task of `other`.
    static std::shared_ptr<Message> obtain(const Message& other);

    // Copies flags (without the in-use bit), code, parameters and payload.
    void copyFrom(const Message& other);
    // Sends this message through its target at once; false without target.
    bool sendToTarget();
    // Clears the message and puts it into the pool (or releases it when the
    // pool is full).
    void recycle();
    // recycle(), unless the message is queued or being dispatched.
    void recycleIfIdle();

    bool isInUse() const { return (flags.load(std::memory_order_acquire) & kFlagInUse) != 0; }

    int32_t code = 0;
    int32_t param1 = 0;
    int32_t param2 = 0;
    std::shared_ptr<void> payload;
    std::shared_ptr<Handler> target;
    Task task;
    // Due time in nanoseconds of nowNanos(); written on every enqueue. Guarded
    // by the queue the message is in.
    int64_t when = kNoTime;
    // Link to the following message of a queue or of the pool.
    std::shared_ptr<Message> next;
    // Atomic so that two threads enqueueing the same message cannot both
    // claim it.
    std::atomic<int32_t> flags{0};

private:
    friend class MessageQueue;
    // Sets the in-use bit; false when it was already set.
    bool claim() {
        return (flags.fetch_or(kFlagInUse, std::memory_order_acq_rel) & kFlagInUse) == 0;
    }
};

}  // namespace qln
