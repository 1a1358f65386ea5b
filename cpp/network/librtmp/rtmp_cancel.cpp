/*
 * Shares one mutex between a connection's owning thread and a stopping thread, guarding the flags
 * and the client and lookup pointers. cancel() closes the client only while a wait is marked;
 * abort() closes it whatever is under way.
 */
#include "network/librtmp/rtmp_cancel.h"

#include <chrono>

#include "basic/networks/ZVCNameLookup.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"

// The client is closed, and the lookup abandoned, under the lock: the
// owner's detach and endLookup, which come before either is deleted, wait
// for that to return.

void RTMPCancel::cancel() {
    std::lock_guard<std::mutex> guard(mutex_);
    cancelled_ = true;
    // Closing only inside a beginWait/endWait bracket lets a write in progress finish.
    if (waiting_ && client_)
        client_->close();
    if (lookup_)
        lookup_->abandon();
}

void RTMPCancel::abort() {
    std::lock_guard<std::mutex> guard(mutex_);
    cancelled_ = true;
    aborted_ = true;
    if (client_)
        client_->close();
    if (lookup_)
        lookup_->abandon();
}

bool RTMPCancel::waitFinished(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A finished() that came before this wait makes it return true at once.
    return finishedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return finished_; });
}

bool RTMPCancel::cancelled() {
    std::lock_guard<std::mutex> guard(mutex_);
    return cancelled_;
}

void RTMPCancel::attach(CZVSyncNetClientWrapper* client) {
    std::lock_guard<std::mutex> guard(mutex_);
    client_ = client;
    // Covers an abort that came between connections: the new client is closed before any step uses
    // it.
    if (aborted_ && client_)
        client_->close();
}

void RTMPCancel::detach(CZVSyncNetClientWrapper* client) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (client_ == client)
        client_ = nullptr;
}

bool RTMPCancel::beginWait() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Checking and marking under one lock means a cancel() cannot slip in between and miss the
    // wait.
    if (cancelled_)
        return false;
    waiting_ = true;
    return true;
}

void RTMPCancel::endWait() {
    std::lock_guard<std::mutex> guard(mutex_);
    waiting_ = false;
}

bool RTMPCancel::beginLookup(ZVCNameLookup* lookup) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (cancelled_)
        return false;
    lookup_ = lookup;
    return true;
}

void RTMPCancel::endLookup() {
    std::lock_guard<std::mutex> guard(mutex_);
    lookup_ = nullptr;
}

void RTMPCancel::finished() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        finished_ = true;
    }
    finishedChanged_.notify_all();
}
