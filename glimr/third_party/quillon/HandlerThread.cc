/*
 * Runs a looper on its own thread and hands it to other threads: Run builds the thread's looper
 * and queue, publishes it under mutex_ and notifies cond_, and getLooper waits on cond_ until the
 * looper appears or the thread is no longer starting or running. quit() makes the queue quit so
 * that Looper::loop returns and the thread can finish.
 */
#include "quillon/HandlerThread.h"

#include "quillon/Logger.h"
#include "quillon/Looper.h"
#include "quillon/MessageQueue.h"

namespace qln {

HandlerThread::HandlerThread(const std::string& name) : Thread(nullptr, name) {
    // Without this hook, a getLooper caller would wait forever on a thread that ends before
    // publishing a looper.
    setFinishedHook([this] { wakeLooperWaiters(); });
}

HandlerThread::~HandlerThread() {
    quit();
    join();
    std::lock_guard<std::mutex> lock(mutex_);
    looper_.reset();
}

void HandlerThread::Run() {
    QLN_LOGD("HandlerThread::Run()");
    Looper::SetupQueue(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        looper_ = Looper::currentLooper();
    }
    cond_.notify_all();
    onLooperPrepared();
    Looper::loop();
}

void HandlerThread::wakeLooperWaiters() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cond_.notify_all();
}

std::shared_ptr<Looper> HandlerThread::getLooper() {
    auto starting_or_running = [this] {
        int32_t s = state();
        return s == kStateStarting || s == kStateRunning;
    };
    if (!starting_or_running())
        return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return !starting_or_running() || looper_ != nullptr; });
    return looper_;
}

bool HandlerThread::quit() {
    std::shared_ptr<Looper> looper = getLooper();
    if (!looper)
        return false;
    std::shared_ptr<MessageQueue> queue = looper->queue();
    return queue ? queue->Quit(false) : false;
}

}  // namespace qln
