/*
 * Keeps a thread's pending messages in a singly linked list sorted by due time: head_ owns the
 * chain through each message's next, and tail_ points at the last message for cheap appends.
 * EnqueueMessage may run on any thread and signals the looper only when a new head arrives while
 * next() is blocked. next() runs on the looper thread and waits through Looper::poll until the
 * head is due. The queue holds its looper weakly while the looper owns the queue, and every
 * dropped or removed message is recycled outside mutex_.
 */
#include "quillon/MessageQueue.h"

#include <climits>

#include "quillon/Clock.h"
#include "quillon/Logger.h"
#include "quillon/Looper.h"

namespace qln {

namespace {

// Recycles every message of a detached chain, one by one (a long chain
// released through its links would recurse once per message).
void recycleChain(std::shared_ptr<Message> chain) {
    // The rest of the chain is moved out first because recycle resets next.
    while (chain) {
        std::shared_ptr<Message> rest = std::move(chain->next);
        chain->recycle();
        chain = std::move(rest);
    }
}

// Whole milliseconds from now until `when`, truncated toward zero.
int64_t remainingMillis(int64_t when, int64_t now) {
    int64_t diff;
    // Example: a head due in 2,500,000 ns gives 2 ms; one due in 999,999 ns gives 0 and counts as
    // due. An overflowing difference saturates to a very long wait or to -1.
    if (__builtin_sub_overflow(when, now, &diff))
        return when > now ? INT64_MAX / 1000000 : -1;
    return diff / 1000000;
}

}  // namespace

MessageQueue::MessageQueue(bool quit_allowed) : quit_allowed_(quit_allowed) {
    std::shared_ptr<Looper> looper = Looper::currentLooper();
    // A queue built on a thread without a looper makes one, with quitting allowed, and installs it
    // as the thread's looper.
    if (!looper) {
        looper = std::make_shared<Looper>(true);
        Looper::setCurrentLooper(looper);
    }
    looper_ = looper;
}

MessageQueue::~MessageQueue() {
    std::shared_ptr<Message> chain;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        chain = std::move(head_);
        tail_ = nullptr;
    }
    recycleChain(std::move(chain));
}

bool MessageQueue::EnqueueMessage(const std::shared_ptr<Message>& message, int64_t when) {
    if (!message || !message->target)
        return false;
    // Fails for a message that is already queued, being dispatched or resting in the pool, since
    // each of these carries the in-use bit.
    if (!message->claim())
        return false;

    std::shared_ptr<Looper> to_wake;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (quitting_) {
            // Unlocked first because recycle releases the payload and the task, whose destructors
            // may post to this queue.
            lock.unlock();
            message->recycle();
            return false;
        }
        // kNoTime means now, and such a message always goes to the front.
        if (!head_ || when == Message::kNoTime || when < head_->when) {
            if (when == Message::kNoTime)
                when = nowNanos();
            message->when = when;
            message->next = std::move(head_);
            head_ = message;
            if (!message->next)
                tail_ = message.get();
            // Only a new head can shorten the loop's wait, and only a blocked loop needs the event
            // signalled.
            if (blocked_)
                to_wake = looper_.lock();
        } else if (when >= tail_->when) {
            message->when = when;
            tail_->next = message;
            tail_ = message.get();
        } else {
            message->when = when;
            Message* prev = head_.get();
            // Example: with due times 5 and 10, a message due at 7 stops at 5, whose next is due
            // at 10, and goes between them.
            while (prev->next && prev->next->when <= when)
                prev = prev->next.get();
            message->next = std::move(prev->next);
            prev->next = message;
        }
    }
    if (to_wake)
        to_wake->wake();
    return true;
}

std::shared_ptr<Message> MessageQueue::next() {
    std::shared_ptr<Looper> looper = looper_.lock();
    if (!looper)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!alive_)
            return nullptr;
    }

    int timeout_ms = 0;
    for (;;) {
        // A zero wait would only reset the wake event; skipping it saves a
        // system call per message, and a wake left signalled merely makes
        // the next real wait return at once for one more look.
        if (timeout_ms != 0)
            looper->poll(timeout_ms);

        std::lock_guard<std::mutex> lock(mutex_);
        int64_t now = nowNanos();
        if (head_) {
            int64_t remaining = remainingMillis(head_->when, now);
            if (remaining <= 0) {
                blocked_ = false;
                std::shared_ptr<Message> message = std::move(head_);
                head_ = std::move(message->next);
                if (!head_)
                    tail_ = nullptr;
                // Sets the in-use bit again for the time of dispatch; recycle keeps it set
                // afterwards.
                message->flags.fetch_or(Message::kFlagInUse, std::memory_order_acq_rel);
                return message;
            }
            // The wait takes an int; a longer one simply waits again.
            timeout_ms = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
        } else {
            timeout_ms = -1;
        }
        // Checked after the head, so messages still due when the queue quits are delivered before
        // next() returns nullptr.
        if (quitting_) {
            alive_ = false;
            return nullptr;
        }
        // Set under the lock before waiting, so any enqueue of a new head from then on signals the
        // wake event.
        blocked_ = true;
    }
}

bool MessageQueue::Quit(bool safe) {
    if (!quit_allowed_) {
        QLN_LOGW("This thread not allowed to quit!");
        return false;
    }
    std::shared_ptr<Message> dropped;
    std::shared_ptr<Looper> looper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quitting_)
            return false;
        quitting_ = true;
        if (safe) {
            int64_t now = nowNanos();
            // Example: with due times 1, 2 and 9 at now 5, the walk stops at 2 and drops 9; a head
            // due after now drops the whole chain.
            if (head_ && head_->when > now) {
                dropped = std::move(head_);
            } else if (head_) {
                Message* last_due = head_.get();
                while (last_due->next && last_due->next->when <= now)
                    last_due = last_due->next.get();
                dropped = std::move(last_due->next);
            }
        } else {
            dropped = std::move(head_);
        }
        resetTailLocked();
        looper = looper_.lock();
    }
    // Wakes the loop so that a blocked next() sees quitting_.
    if (looper)
        looper->wake();
    // Outside the lock: a dropped task's destructor may post or wait.
    recycleChain(std::move(dropped));
    return true;
}

bool MessageQueue::hasMessages(const std::shared_ptr<Handler>& handler, int32_t code,
                               const std::shared_ptr<void>& payload) {
    if (!handler)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Message* m = head_.get(); m != nullptr; m = m->next.get()) {
        // A null payload matches any payload.
        if (m->target == handler && m->code == code && (!payload || m->payload == payload))
            return true;
    }
    return false;
}

template <typename Match>
void MessageQueue::removeIf(Match match) {
    std::shared_ptr<Message> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<Message>* link = &head_;
        while (*link) {
            if (match(**link)) {
                std::shared_ptr<Message> m = std::move(*link);
                *link = std::move(m->next);
                m->next = std::move(removed);
                removed = std::move(m);
            } else {
                link = &(*link)->next;
            }
        }
        // A full walk is needed, since any message, the tail included, may have been removed.
        resetTailLocked();
    }
    recycleChain(std::move(removed));
}

void MessageQueue::resetTailLocked() {
    tail_ = head_.get();
    while (tail_ != nullptr && tail_->next)
        tail_ = tail_->next.get();
}

void MessageQueue::removeMessages(const std::shared_ptr<Handler>& handler, int32_t code,
                                  const std::shared_ptr<void>& payload) {
    if (!handler)
        return;
    removeIf([&](const Message& m) {
        return m.target == handler && m.code == code && (!payload || m.payload == payload);
    });
}

void MessageQueue::removeHandlerMessages(const std::shared_ptr<Handler>& handler,
                                         const std::shared_ptr<void>& payload) {
    if (!handler)
        return;
    removeIf([&](const Message& m) {
        return m.target == handler && (!payload || m.payload == payload);
    });
}

}  // namespace qln
