#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "quillon/Message.h"

namespace qln {

class Looper;
class MessageQueue;

// The posting end of a looper's queue: any thread hands tasks or coded
// messages through it to the looper's thread. Always owned through a shared
// pointer (every message it sends holds it). It refers to the looper and its
// queue weakly: once the thread is gone its sends fail.
class Handler : public std::enable_shared_from_this<Handler> {
public:
    explicit Handler(const std::shared_ptr<Looper>& looper);
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Runs `task` on the looper thread as soon as possible.
    bool post(std::function<void()> task);
    // Queues `message` due `delay_ms` milliseconds from now (a negative delay
    // counts as 0). False when there is no queue, the queue has quit, or the
    // message is already queued.
    bool SendMessageAtTime(const std::shared_ptr<Message>& message, int64_t delay_ms);

    // Called on the looper thread for messages without a task.
    virtual void handleMessage(const std::shared_ptr<Message>& message);

    std::shared_ptr<MessageQueue> queue() const { return queue_.lock(); }

private:
    std::weak_ptr<Looper> looper_;
    std::weak_ptr<MessageQueue> queue_;
};

// A handler for task-only traffic: its handleMessage does nothing.
class WorkHandler : public Handler {
public:
    using Handler::Handler;
};

}  // namespace qln
