#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "quillon/Message.h"

namespace qln {

class Handler;
class Looper;

// The time-ordered list of pending messages of one looper thread. Any thread
// may enqueue, query, remove or quit; only the looper thread takes messages
// (next).
class MessageQueue {
public:
    // Attaches to the calling thread's looper, giving the thread one (that
    // allows quitting) when it has none.
    explicit MessageQueue(bool quit_allowed);
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Queues `message` due at `when` (nanoseconds of nowNanos; the minimum
    // int64 means "now, ahead of everything"). False when the message is
    // already queued, has no target, or the queue has quit (the message is
    // then recycled).
    bool EnqueueMessage(const std::shared_ptr<Message>& message, int64_t when);

    // The next due message, waiting for it; empty once the queue has quit and
    // delivered what it kept.
    std::shared_ptr<Message> next();

    // safe: messages already due are still delivered, later ones dropped;
    // otherwise every pending message is dropped. False when quitting is not
    // allowed or already happened.
    bool Quit(bool safe);

    // A message matches when its target is `handler`, its code is `code`
    // and, when `payload` is set, its payload is that object.
    bool hasMessages(const std::shared_ptr<Handler>& handler, int32_t code,
                     const std::shared_ptr<void>& payload);
    void removeMessages(const std::shared_ptr<Handler>& handler, int32_t code,
                        const std::shared_ptr<void>& payload);
    // As removeMessages, whatever the code.
    void removeHandlerMessages(const std::shared_ptr<Handler>& handler,
                               const std::shared_ptr<void>& payload);

private:
    template <typename Match>
    void removeIf(Match match);
    void resetTailLocked();

    const bool quit_allowed_;
    std::mutex mutex_;
    std::shared_ptr<Message> head_;
    // Last message of the list: posting in due order (the common case)
    // appends without walking the list.
    Message* tail_ = nullptr;
    std::weak_ptr<Looper> looper_;
    bool quitting_ = false;
    bool blocked_ = false;
    bool alive_ = true;
};

}  // namespace qln
