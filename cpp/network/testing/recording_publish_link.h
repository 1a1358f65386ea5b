// A publish link that records every message instead of sending it, for the
// send thread's and the uploader's table tests. Sends can be rationed (a
// send waits until the test allows it) or made to fail, and connects can
// fail; the state is shared with the test, which outlives the link.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/RTMPSendThread.h"

struct RecordedMessage {
    int type = 0;
    int channel = 0;
    uint32_t timeStamp = 0;
    int streamId = 0;
    std::string body;
};

struct RecordingLinkState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecordedMessage> messages;
    std::vector<std::string> addressUrls;  // one per connect
    bool failConnect = false;
    // Results of the next connects, in order; failConnect after them.
    std::deque<bool> connectScript;
    bool failSend = false;
    // Sends that fail before sends succeed again.
    int failNextSends = 0;
    // Sends left before a send waits; negative: no ration.
    int sendsAllowed = -1;
    bool closed = false;

    std::vector<std::string> AddressUrls() {
        std::lock_guard<std::mutex> guard(mutex);
        return addressUrls;
    }
    std::vector<RecordedMessage> Messages() {
        std::lock_guard<std::mutex> guard(mutex);
        return messages;
    }
    void Allow(int count) {
        std::lock_guard<std::mutex> guard(mutex);
        sendsAllowed = count;
        changed.notify_all();
    }
    // Ends every waiting send with a failure (the test's way out).
    void Release() {
        std::lock_guard<std::mutex> guard(mutex);
        failSend = true;
        sendsAllowed = -1;
        changed.notify_all();
    }
};

class RecordingPublishLink : public ZVIRtmpPublishLink {
public:
    explicit RecordingPublishLink(std::shared_ptr<RecordingLinkState> state)
        : state_(std::move(state)) {}

    static ZVRtmpPublishLinkFactory Factory(std::shared_ptr<RecordingLinkState> state) {
        return [state] { return std::make_unique<RecordingPublishLink>(state); };
    }

    bool connect(const char*, const char* addressUrl, bool, ZVIRtmpOwner*) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->addressUrls.emplace_back(addressUrl ? addressUrl : "");
        if (!state_->connectScript.empty()) {
            connected_ = state_->connectScript.front();
            state_->connectScript.pop_front();
        } else {
            connected_ = !state_->failConnect;
        }
        return connected_;
    }
    bool isConnected() override { return connected_; }
    int streamId() override { return 1; }
    bool send(RTMPPacket* packet) override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock,
                             [this] { return state_->sendsAllowed != 0 || state_->failSend; });
        if (state_->failSend)
            return false;
        if (state_->failNextSends > 0) {
            --state_->failNextSends;
            return false;
        }
        if (state_->sendsAllowed > 0)
            --state_->sendsAllowed;
        RecordedMessage m;
        m.type = packet->packetType;
        m.channel = packet->m_nChannel;
        m.timeStamp = packet->timeStamp;
        m.streamId = packet->streamId;
        m.body.assign(packet->body, packet->bodySize);
        state_->messages.push_back(std::move(m));
        state_->changed.notify_all();
        return true;
    }
    void connectInfo(int64_t* resolvedTime, int64_t* connectedTime,
                     std::string* serverAddress) override {
        *resolvedTime = 1;
        *connectedTime = 2;
        *serverAddress = "127.0.0.1:1935";
    }
    void close() override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->closed = true;
        connected_ = false;
    }

private:
    std::shared_ptr<RecordingLinkState> state_;
    bool connected_ = false;
};
