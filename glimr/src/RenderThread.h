// The manager's render thread and the handler that posts to it. Neither is
// in a namespace: the manager's exported header names them by forward
// declaration only.
#pragma once

#include <memory>

#include "quillon/Handler.h"
#include "quillon/HandlerThread.h"

// The looper thread "RenderThread" on which one manager runs all of its
// instance's graphics work.
class RenderThread : public qln::HandlerThread {
public:
    RenderThread();
    // Quits the queue (pending tasks are dropped) and joins.
    ~RenderThread() override;
    void onLooperPrepared() override {}
};

// Posts the manager's tasks. Every message it sends carries its own task, so
// it handles none itself.
class RenderHandler : public qln::Handler {
public:
    explicit RenderHandler(const std::shared_ptr<qln::Looper>& looper) : qln::Handler(looper) {}
    void handleMessage(const std::shared_ptr<qln::Message>& /*message*/) override {}
};
