/*
 * Turns tasks and messages into queue entries with an absolute due time. post wraps a task in an
 * obtained message with code 0 and no delay. SendMessageAtTime converts the delay to nanoseconds
 * and adds it to nowNanos with saturation. It then targets the message at this handler and hands
 * it to the queue the handler still weakly refers to.
 */
#include "quillon/Handler.h"

#include "quillon/Clock.h"
#include "quillon/Logger.h"
#include "quillon/Looper.h"
#include "quillon/MessageQueue.h"

namespace qln {

namespace {

constexpr int64_t kNanosPerMilli = 1000000;

}  // namespace

Handler::Handler(const std::shared_ptr<Looper>& looper) {
    if (looper) {
        looper_ = looper;
        queue_ = looper->queue();
    }
}

bool Handler::post(std::function<void()> task) {
    std::shared_ptr<Message> message = Message::obtain();
    message->code = 0;
    message->task = std::move(task);
    return SendMessageAtTime(message, 0);
}

bool Handler::SendMessageAtTime(const std::shared_ptr<Message>& message, int64_t delay_ms) {
    if (!message)
        return false;
    if (delay_ms < 0)
        delay_ms = 0;
    // Any delay above INT64_MAX / 1000000 milliseconds would overflow the multiplication, so it
    // becomes INT64_MAX, and the saturating add then caps the due time.
    int64_t delay_ns =
        delay_ms > INT64_MAX / kNanosPerMilli ? INT64_MAX : delay_ms * kNanosPerMilli;
    int64_t when = saturatingAdd(nowNanos(), delay_ns);

    std::shared_ptr<MessageQueue> queue = queue_.lock();
    if (!queue) {
        QLN_LOGD(" SendMessageAtTime() called with no queue");
        return false;
    }
    // A queued message is refused below anyway; leave its target alone while
    // the looper thread may be reading it.
    if (message->isInUse())
        return false;
    // weak_from_this is empty when the handler is not owned by a shared_ptr, so such a handler
    // cannot send.
    std::shared_ptr<Handler> self = weak_from_this().lock();
    if (!self)
        return false;
    message->target = std::move(self);
    return queue->EnqueueMessage(message, when);
}

void Handler::handleMessage(const std::shared_ptr<Message>&) {}

}  // namespace qln
