/*
 * Manages the life of messages. obtain takes a cleared message from the one-slot pool or makes a
 * new one, and the overloads fill in target, code, parameters, payload and task by building on one
 * another. recycle clears a message and returns it to the pool. The in-use bit in flags ties this
 * to MessageQueue: claim sets it on enqueue, recycle leaves it set while a message waits in the
 * pool, and only obtain clears it.
 */
#include "quillon/Message.h"

#include <mutex>

#include "quillon/Handler.h"

namespace qln {

namespace {

// Recycled messages waiting to be obtained again: at most kCapacity of them.
// Never destroyed, so threads that recycle while the process exits find it
// intact.
struct MessagePool {
    static constexpr int kCapacity = 1;
    std::mutex mutex;
    std::shared_ptr<Message> head;
    int count = 0;
};

MessagePool& Pool() {
    static MessagePool* pool = new MessagePool;
    return *pool;
}

}  // namespace

std::shared_ptr<Message> Message::obtain() {
    MessagePool& pool = Pool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.head) {
            std::shared_ptr<Message> m = std::move(pool.head);
            pool.head = std::move(m->next);
            m->next.reset();
            // Clears the in-use bit that recycle left set, so a queue can claim the message again.
            m->flags.store(0, std::memory_order_release);
            // recycle does not clear when, so it is reset here.
            m->when = kNoTime;
            --pool.count;
            return m;
        }
    }
    return std::make_shared<Message>();
}

std::shared_ptr<Message> Message::obtain(const std::shared_ptr<Handler>& handler) {
    std::shared_ptr<Message> m = obtain();
    m->target = handler;
    return m;
}

std::shared_ptr<Message> Message::obtain(const std::shared_ptr<Handler>& handler, int32_t code) {
    std::shared_ptr<Message> m = obtain(handler);
    m->code = code;
    return m;
}

std::shared_ptr<Message> Message::obtain(const std::shared_ptr<Handler>& handler, int32_t code,
                                         std::shared_ptr<void> payload) {
    std::shared_ptr<Message> m = obtain(handler, code);
    m->payload = std::move(payload);
    return m;
}

std::shared_ptr<Message> Message::obtain(const std::shared_ptr<Handler>& handler, int32_t code,
                                         int32_t param1, int32_t param2) {
    std::shared_ptr<Message> m = obtain(handler, code);
    m->param1 = param1;
    m->param2 = param2;
    return m;
}

std::shared_ptr<Message> Message::obtain(const std::shared_ptr<Handler>& handler, int32_t code,
                                         int32_t param1, int32_t param2,
                                         std::shared_ptr<void> payload) {
    std::shared_ptr<Message> m = obtain(handler, code, param1, param2);
    m->payload = std::move(payload);
    return m;
}

std::shared_ptr<Message> Message::obtain(const std::shared_ptr<Handler>& handler, int32_t code,
                                         Task task) {
    std::shared_ptr<Message> m = obtain(handler, code);
    m->task = std::move(task);
    return m;
}

std::shared_ptr<Message> Message::obtain(const std::shared_ptr<Handler>& handler, Task task) {
    return obtain(handler, 0, std::move(task));
}

std::shared_ptr<Message> Message::obtain(const Message& other) {
    std::shared_ptr<Message> m =
        obtain(other.target, other.code, other.param1, other.param2, other.payload);
    m->task = other.task;
    return m;
}

void Message::copyFrom(const Message& other) {
    // Dropping the in-use bit keeps claim from refusing this message just because the source was
    // queued.
    flags.store(other.flags.load(std::memory_order_acquire) & ~kFlagInUse,
                std::memory_order_release);
    code = other.code;
    param1 = other.param1;
    param2 = other.param2;
    payload = other.payload;
}

bool Message::sendToTarget() {
    if (!target)
        return false;
    std::shared_ptr<Message> self = weak_from_this().lock();
    if (!self)
        return false;
    // The local reference keeps the handler alive for the call even if the message's target is
    // cleared meanwhile.
    std::shared_ptr<Handler> handler = target;
    return handler->SendMessageAtTime(self, 0);
}

void Message::recycle() {
    // Marked in use so that claim refuses a pooled message and recycleIfIdle skips it until obtain
    // hands it out again.
    flags.store(kFlagInUse, std::memory_order_release);
    code = 0;
    param1 = 0;
    param2 = 0;
    // Released outside the pool's lock: their destructors may do anything.
    payload.reset();
    target.reset();
    task = nullptr;
    next.reset();

    std::shared_ptr<Message> self = weak_from_this().lock();
    // A message not owned by a shared pointer is cleared but not pooled.
    if (!self)
        return;
    MessagePool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // When the pool is full the message is not kept; self, declared before the lock, then drops
    // its reference after the lock is released.
    if (pool.count < MessagePool::kCapacity) {
        next = std::move(pool.head);
        pool.head = std::move(self);
        ++pool.count;
    }
}

void Message::recycleIfIdle() {
    if (!isInUse())
        recycle();
}

}  // namespace qln
