// A transport listener that keeps every event with its parameters and
// counts the ready calls, for the uploader's tests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network/ZVINotifyCallback.h"

class RecordingListener : public ZVINotifyCallback {
public:
    struct Event {
        int id;
        std::map<std::string, std::string> params;
    };
    // Appends under the mutex, so events arriving on another thread don't race the test's reads;
    // the vector keeps them in arrival order.
    void onNotifyEvent(int eventId, const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back({eventId, params});
    }
    void onUploadReady(bool ready) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // Only true calls are counted; a false call leaves the count unchanged.
        readyCalls_ += ready ? 1 : 0;
    }
    // Returns a copy taken under the lock, so callers iterate without holding the mutex while new
    // events keep arriving.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    std::vector<int> Ids() {
        std::vector<int> ids;
        for (const auto& e : Events())
            ids.push_back(e.id);
        return ids;
    }
    // Counts one snapshot, so events with ids 3, 5, 3 give Count(3) == 2.
    int Count(int id) {
        int n = 0;
        for (const auto& e : Events())
            n += e.id == id;
        return n;
    }
    int ReadyCalls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return readyCalls_;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    int readyCalls_ = 0;
};
