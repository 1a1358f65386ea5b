/*
 * Implements the per-thread loop. SetupQueue creates a thread's looper and its queue; loop pulls
 * messages from MessageQueue::next and runs each message's task or its target's handleMessage;
 * pollInner is the wait that next uses between messages. Each thread's looper sits in a
 * thread-local shared pointer. The wake descriptor comes from a replaceable factory, and without a
 * descriptor the loop falls back to short, bounded sleeps.
 */
#include "quillon/Looper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "quillon/Handler.h"
#include "quillon/Logger.h"
#include "quillon/MessageQueue.h"

namespace qln {

namespace {

thread_local std::shared_ptr<Looper> t_current_looper;

int createEventFd() {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}
// Atomic so that the factory may be replaced from any thread; each new looper reads it once.
std::atomic<Looper::WakeEventFactory> g_event_factory{nullptr};

// Longest sleep of a looper without wake event: the delay a new message may
// see, and the rate at which such a loop looks at its queue.
constexpr int kEventlessPollMs = 10;

}  // namespace

void Looper::setWakeEventFactory(WakeEventFactory factory) {
    g_event_factory.store(factory, std::memory_order_release);
}

Looper::Looper(bool quit_allowed) : quit_allowed_(quit_allowed) {
    WakeEventFactory factory = g_event_factory.load(std::memory_order_acquire);
    wake_fd_ = factory != nullptr ? factory() : createEventFd();
    // The looper stays usable: a negative descriptor sends every wait to pollWithoutEvent.
    if (wake_fd_ < 0)
        QLN_LOGE("Could not create pipe!  errno=%d", errno);
}

Looper::~Looper() {
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

void Looper::SetupQueue(bool quit_allowed) {
    if (t_current_looper)
        return;
    std::shared_ptr<Looper> looper = std::make_shared<Looper>(quit_allowed);
    // The looper must be current before the queue is built, because the MessageQueue constructor
    // attaches to the current looper and would otherwise create another one.
    setCurrentLooper(looper);
    if (!looper->queue_) {
        looper->queue_ = std::make_shared<MessageQueue>(quit_allowed);
        QLN_LOGD("Looper queue setup...");
    }
}

std::shared_ptr<Looper> Looper::currentLooper() {
    return t_current_looper;
}

void Looper::setCurrentLooper(std::shared_ptr<Looper> looper) {
    t_current_looper = std::move(looper);
}

void Looper::loop() {
    // The local copy holds the looper until the loop returns.
    std::shared_ptr<Looper> looper = t_current_looper;
    if (!looper) {
        QLN_LOGD("No Looper, Looper::prepare() wasn't called on this thread.");
        return;
    }
    std::shared_ptr<MessageQueue> queue = looper->queue_;
    if (queue) {
        for (;;) {
            std::shared_ptr<Message> message = queue->next();
            if (!message)
                break;
            // A task takes precedence over the target; a message with neither is simply recycled.
            if (message->task) {
                message->task();
            } else if (message->target) {
                message->target->handleMessage(message);
            }
            message->recycle();
        }
    }
    t_current_looper.reset();
}

int Looper::poll(int timeout_ms) {
    int result;
    do {
        result = pollInner(timeout_ms);
    } while (result == 0);
    return result;
}

int Looper::pollInner(int timeout_ms) {
    if (wake_fd_ < 0)
        return pollWithoutEvent(timeout_ms);

    struct pollfd pfd = {wake_fd_, POLLIN, 0};
    int n = ::poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    // Saved at once, before the lock or logging can overwrite errno.
    int error = errno;

    std::lock_guard<std::mutex> lock(mutex_);
    if (n > 0 && (pfd.revents & POLLIN) != 0) {
        uint64_t count;
        // Manual reset: drain the counter; EAGAIN only means it is already 0.
        while (read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        return kPollWake;
    }
    if (n == 0)
        return kPollTimeout;
    if (n > 0)
        error = EBADF;  // POLLERR or POLLNVAL on our own descriptor
    QLN_LOGW("Poll failed with an unexpected error, errno=%d", error);
    return kPollError;
}

int Looper::pollWithoutEvent(int timeout_ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!missing_event_logged_) {
            missing_event_logged_ = true;
            QLN_LOGW("Poll failed with an unexpected error, errno=%d", EBADF);
        }
    }
    // Waits are capped at kEventlessPollMs: a negative or a 50 ms timeout sleeps 10 ms, a 3 ms one
    // sleeps 3 ms; passing the remainder back lets an interrupted sleep finish.
    int wait_ms = timeout_ms < 0 || timeout_ms > kEventlessPollMs ? kEventlessPollMs : timeout_ms;
    struct timespec delay = {0, static_cast<long>(wait_ms) * 1000000};
    while (nanosleep(&delay, &delay) < 0 && errno == EINTR) {
    }
    // Returns kPollError even after a full sleep; next() looks at its queue again either way.
    return kPollError;
}

void Looper::wake() {
    uint64_t one = 1;
    ssize_t n;
    do {
        // Each write adds one to the eventfd counter and is retried when a signal interrupts it.
        n = write(wake_fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // A full counter (EAGAIN) is still a signalled event.
    if (n < 0 && errno != EAGAIN)
        QLN_LOGW("Could not write wake signal, errno=%d", errno);
}

}  // namespace qln
