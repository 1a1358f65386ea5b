#include "quillon/WorkThread.h"

#include <condition_variable>
#include <mutex>

#include "quillon/Handler.h"
#include "quillon/Looper.h"

namespace qln {

namespace {

// Completion of one waiting call. The posted task holds a Signal: the waiter
// is released when the task has run, and also when the task is dropped
// unrun (the queue quit and recycled it), since the Signal then dies with it.
struct Completion {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cond.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [this] { return done; });
    }
};

struct Signal {
    explicit Signal(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
    ~Signal() { completion->finish(); }
    std::shared_ptr<Completion> completion;
};

}  // namespace

WorkThread::WorkThread(const std::string& name) : HandlerThread(name) {}

WorkThread::~WorkThread() {
    // Stop the thread before this object starts to come apart.
    quit();
    join();
    handler_.reset();
}

void WorkThread::start(std::shared_ptr<Handler> handler) {
    if (!handler)
        handler = std::make_shared<WorkHandler>(getLooper());
    handler_ = std::move(handler);
}

void WorkThread::post(Task task) {
    if (handler_ && state() == kStateRunning)
        handler_->post(std::move(task));
}

void WorkThread::postAndWait(Task task) {
    if (!handler_ || state() != kStateRunning)
        return;
    auto completion = std::make_shared<Completion>();
    auto signal = std::make_shared<Signal>(completion);
    bool posted = handler_->post([task = std::move(task), signal]() {
        if (task)
            task();
        signal->completion->finish();
    });
    signal.reset();
    if (!posted)
        return;
    completion->wait();
}

void WorkThread::flush() {
    postAndWait(nullptr);
}

}  // namespace qln
