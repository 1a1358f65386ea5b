// A pusher or a player behind one face, so that a case runs for both, with
// a host that logs every event (arrival time and "EVT_MSG") and counts the
// calls that come once the test said the host let go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZVLivePlayer.h"
#include "ZVLivePusher.h"

namespace session_host {

using Clock = std::chrono::steady_clock;

// Every event a session raised, and every call of any kind that came late.
class EventLog {
public:
    struct Event {
        int id;
        Clock::time_point time;
        std::string message;
    };
    void Add(int id, int count, const char** keys, const char** values) {
        Called();
        std::string message;
        for (int i = 0; i < count; ++i)
            if (std::string(keys[i]) == "EVT_MSG")
                message = values[i];
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({id, Clock::now(), message});
    }
    std::vector<Event> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> Of(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const Event& event : events_)
            if (event.id == id)
                out.push_back(event);
        return out;
    }
    // Every call into the host comes through here (pictures and sound too).
    void Called() {
        if (gone_.load())
            late_.fetch_add(1);
    }
    // From now on the host counts as gone: any call is late.
    void MarkGone() { gone_ = true; }
    int LateCalls() const { return late_.load(); }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::atomic<bool> gone_{false};
    std::atomic<int> late_{0};
};

class PushHost : public ZVLivePusherCallback {
public:
    void onEventCallback(int eventId, int count, const char** keys, const char** values,
                         void*) override {
        log.Add(eventId, count, keys, values);
    }
    int onVideoDataCallback(const unsigned char*, int, int, int, void*) override {
        log.Called();
        return 0;
    }
    int onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        log.Called();
        return 0;
    }
    EventLog log;
};

class PlayHost : public ZVLivePlayerCallback {
public:
    void onEventCallback(int eventId, int count, const char** keys, const char** values,
                         void*) override {
        log.Add(eventId, count, keys, values);
    }
    bool onVideoDataCallback(const unsigned char*, int, int, int, int, void*) override {
        log.Called();
        return true;
    }
    bool onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        log.Called();
        return true;
    }
    bool onAudioPlayDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        log.Called();
        return true;
    }
    EventLog log;
};

class Session {
public:
    virtual ~Session() = default;
    virtual void Start(const std::string& url) = 0;
    virtual void Stop() = 0;
    // Destroys the exported handle, the session's last owner.
    virtual void Destroy() = 0;
    virtual EventLog& Log() = 0;
    // The name of the thread that carries its connection, as the system
    // lists it (15 characters of it).
    virtual const char* StreamThread() const = 0;
};

// A push without capture; `nearest` asks the upload-address service first.
class PushSession : public Session {
public:
    explicit PushSession(bool nearest = false) : pusher_(std::make_unique<ZVLivePusher>()) {
        pusher_->setCallback(&host_, nullptr);
        pusher_->setNearestIP(nearest);
    }
    void Start(const std::string& url) override { ASSERT_TRUE(pusher_->startPush(url.c_str())); }
    void Stop() override { pusher_->stopPush(); }
    void Destroy() override { pusher_.reset(); }
    EventLog& Log() override { return host_.log; }
    const char* StreamThread() const override { return "rtmp_send_threa"; }

private:
    PushHost host_;
    std::unique_ptr<ZVLivePusher> pusher_;
};

// A play of `type` (ZVE_PLAY_TYPE_LOW_DELAY asks the play-address service
// first).
class PlaySession : public Session {
public:
    explicit PlaySession(ZVEPlayType type = ZVE_PLAY_TYPE_NORMAL)
        : type_(type), player_(std::make_unique<ZVLivePlayer>()) {
        player_->setCallback(&host_, nullptr);
    }
    void Start(const std::string& url) override { player_->startPlay(url.c_str(), type_); }
    void Stop() override { player_->stopPlay(); }
    void Destroy() override { player_.reset(); }
    EventLog& Log() override { return host_.log; }
    const char* StreamThread() const override { return "rtmp_recv_threa"; }

private:
    PlayHost host_;
    ZVEPlayType type_;
    std::unique_ptr<ZVLivePlayer> player_;
};

inline std::unique_ptr<Session> MakeSession(bool publish) {
    if (publish)
        return std::make_unique<PushSession>();
    return std::make_unique<PlaySession>();
}

}  // namespace session_host
