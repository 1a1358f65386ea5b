// The event record and its three operations; see xpevent.h.
#include "xpevent.h"

#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <new>

#include "basic/log/zvlog.h"

// The record behind the opaque handle; xpevent_create builds it with `{}`, so every counter and
// flag starts at zero or false, and valid only becomes true once every primitive is initialised.
struct xpevent {
    pthread_mutex_t mutex;
    struct {
        int waiters;
        pthread_mutex_t critical_section;
        sem_t semaphore;  // counting, starts at 0
        struct {
            pthread_mutex_t lock;
            pthread_cond_t cond;
            bool set;  // auto-reset
        } event;
    } cond;
    bool valid;
    bool signalled;
};

namespace {

// Initialises the condition part in a fixed order: semaphore, critical section, event lock, then
// condition variable. On a failure it jumps to the label that undoes only what was already made.
// event->mutex is not touched here, so the caller must destroy it.
bool create_cond(xpevent* event) {
    event->cond.waiters = 0;
    if (sem_init(&event->cond.semaphore, 0, 0) != 0)
        return false;
    if (pthread_mutex_init(&event->cond.critical_section, nullptr) != 0)
        goto fail_semaphore;
    if (pthread_mutex_init(&event->cond.event.lock, nullptr) != 0)
        goto fail_section;
    if (pthread_cond_init(&event->cond.event.cond, nullptr) != 0)
        goto fail_event_lock;
    event->cond.event.set = false;
    return true;

// The labels fall through. A failure at the condition variable destroys the event lock, then the
// section, then the semaphore, in reverse order of creation.
fail_event_lock:
    pthread_mutex_destroy(&event->cond.event.lock);
fail_section:
    pthread_mutex_destroy(&event->cond.critical_section);
fail_semaphore:
    sem_destroy(&event->cond.semaphore);
    return false;
}

// The shared reply for a null event: the same code goes into errno and the return value, so
// callers can test either one.
int illegal_argument() {
    ZVLOG(ZVLOG_ERROR, "illegal argument!");
    errno = EINVAL;
    return EINVAL;
}

}  // namespace

xpevent* xpevent_create() {
    // The nothrow form of new yields null instead of throwing when memory runs out.
    auto* event = new (std::nothrow) xpevent{};
    if (event == nullptr) {
        ZVLOG(ZVLOG_ERROR, "out of memory!");
        return nullptr;
    }
    // The outer mutex is made before the condition part, and each failure undoes what already
    // succeeded before the record is deleted.
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        delete event;
        ZVLOG(ZVLOG_ERROR, "failed to create mutex for new event!");
        return nullptr;
    }
    if (!create_cond(event)) {
        pthread_mutex_destroy(&event->mutex);
        delete event;
        ZVLOG(ZVLOG_ERROR, "failed to create cond for new event!");
        return nullptr;
    }
    event->valid = true;
    return event;
}

int xpevent_signal(xpevent* event) {
    if (event == nullptr)
        return illegal_argument();
    pthread_mutex_lock(&event->mutex);
    // The waiter count is read under the critical section, and the post happens under the outer
    // mutex only. With no waiters nothing is posted, so signals that nobody takes never raise the
    // semaphore count. The signalled flag is set in either case.
    pthread_mutex_lock(&event->cond.critical_section);
    const int waiters = event->cond.waiters;
    pthread_mutex_unlock(&event->cond.critical_section);
    if (waiters > 0)
        sem_post(&event->cond.semaphore);
    event->signalled = true;
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

int xpevent_destory(xpevent* event) {
    if (event == nullptr)
        return illegal_argument();
    // Callers must make sure no thread still uses the event. Every primitive is destroyed and the
    // record is freed, so the handle is dangling afterwards.
    pthread_mutex_destroy(&event->mutex);
    sem_destroy(&event->cond.semaphore);
    pthread_cond_destroy(&event->cond.event.cond);
    pthread_mutex_destroy(&event->cond.event.lock);
    pthread_mutex_destroy(&event->cond.critical_section);
    delete event;
    return 0;
}
