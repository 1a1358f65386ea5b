#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quillon/HandlerThread.h"

namespace qln {

class Handler;

// A handler thread with its own posting handler. Use: Start(), then start().
// Before that, and after its loop has finished, the posting calls do nothing.
class WorkThread : public HandlerThread {
public:
    using Task = std::function<void()>;

    explicit WorkThread(const std::string& name);
    ~WorkThread() override;

    // Binds `handler` for posting; an empty one means a WorkHandler on this
    // thread's looper (waiting for the looper).
    void start(std::shared_ptr<Handler> handler = nullptr);

    // Queues `task`; dropped while the thread is not running.
    void post(Task task);
    // Queues `task` and returns once it has run, or at once when it cannot
    // run any more (the thread is not running, or its queue quit before
    // running it). Not to be called on the work thread itself.
    void postAndWait(Task task);
    // Returns once every task posted before it has run (or can no longer run).
    void flush();

    std::shared_ptr<Handler> getHandler() const { return handler_; }

private:
    std::shared_ptr<Handler> handler_;
};

}  // namespace qln
